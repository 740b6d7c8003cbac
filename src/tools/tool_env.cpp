#include "tools/tool_env.h"

#include "base/unicode.h"
#include "config/locations.h"
#include "log/session_paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "tools/session_cwd.h"

namespace brelk {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return to_valid_utf8(p.string()); }

// "<parent of sessions_dir>/<name>", or `bare` when sessions_dir has none.
// A trailing separator does not make sessions_dir its own parent.
std::string beside_sessions(const std::string& sessions_dir, const char* name, const char* bare) {
  auto parent = parent_of(sessions_dir);
  if (!parent || parent->empty()) return bare;
  return path_text(*parent / name);
}

}  // namespace

std::optional<std::string> privileged_helper_path() {
  std::string candidate = "/usr/local/bin/brelk-priv";
  if (auto v = env_var("BRELK_PRIV")) {
    if (v->empty()) return std::nullopt;
    if (is_valid_utf8(*v)) candidate = *v;
  }
  if (!path_exists(candidate) || path_is_directory(candidate)) return std::nullopt;
  return candidate;
}

EnvList tool_environment(const ToolSession& session, const Config& config) {
  EnvList env;
  env.emplace_back("BRELK_SESSION", session.id);
  env.emplace_back("BRELK_CONFIG", path_text(config_file_path()));
  env.emplace_back("BRELK_MAIL_DIR", path_text(config.mail_dir));
  env.emplace_back("BRELK_SESSIONS_DIR", path_text(config.sessions_dir));
  if (!session.parent.empty()) env.emplace_back("BRELK_PARENT", session.parent);
  if (env_var("BRELK_ASKPASS_DISABLED")) env.emplace_back("BRELK_ASKPASS_DISABLED", "1");
  // BRELK_ASKPASS_SOCK and SUDO_ASKPASS need the askpass shim directory,
  // which this platform does not have: both are always left out.
  if (config.approval_timeout_seconds != 0) {
    env.emplace_back("BRELK_APPROVAL_SOCK",
                     beside_sessions(config.sessions_dir, "approval.sock", "brelk-approval.sock"));
  }
  if (auto priv = privileged_helper_path()) env.emplace_back("BRELK_PRIV", *priv);
  env.emplace_back("BRELK_CWD", path_text(session_cwd(session.transcript)));
  env.emplace_back("BRELK_CONTEXT_PATH",
                   path_text(session_output_dir(session.transcript) / "LIVE_CONTEXT.json"));
  return env;
}

}  // namespace brelk
