// Test helper for `tui-local`: a home whose configuration points at the
// scripted model server, with its own sessions, mail and tools directories
// and the API key in the environment.
#ifndef BRELK_TESTS_SUPPORT_TUI_TUI_LOCAL_HOME_H_
#define BRELK_TESTS_SUPPORT_TUI_TUI_LOCAL_HOME_H_

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log/log_read.h"
#include "log/session_paths.h"
#include "tests/support/command_home.h"
#include "tests/support/model_server.h"

namespace brelk::testing {

struct TuiLocalHome : CommandHome {
  explicit TuiLocalHome(const ModelServer& server, const std::string& extra = "") {
    std::filesystem::create_directories(dir() / "tools");
    const std::string toml = fmt::format(
        "# настройки для тестов\nbase_url = \"{}\"\nmodel = \"test-model\"\nsessions_dir = \"{}\"\n"
        "mail_dir = \"{}\"\ntools_dir = \"{}\"\nskills_dir = \"{}\"\n{}",
        server.base_url(), sessions().string(), mail().string(), (dir() / "tools").string(),
        (dir() / "skills").string(), extra);
    if (!write_file(file(), toml)) throw std::runtime_error("config not written");
    options.env["BRELK_API_KEY"] = "test-key";
  }

  std::filesystem::path sessions() const { return dir() / "data" / "sessions"; }
  std::filesystem::path mail() const { return dir() / "data" / "mail"; }

  std::vector<Rec> records(const std::string& id) const {
    std::ostringstream notices;
    auto r = read_log_lines(transcript_path(sessions(), id), notices);
    return r ? *r : std::vector<Rec>{};
  }
  std::vector<std::string> session_ids() const { return list_session_ids(sessions()); }

  // `tui-local` with `input` on standard input.
  ChildResult piped(const std::string& input, std::vector<std::string> args = {}) {
    options.stdin_text = input;
    return run("tui-local", std::move(args));
  }
};

// The texts of the `user` records, in order.
inline std::vector<std::string> user_texts(const std::vector<Rec>& records) {
  std::vector<std::string> texts;
  for (const Rec& r : records) {
    if (const auto* u = r.get_if<Rec::User>()) texts.push_back(u->text);
  }
  return texts;
}

inline std::vector<std::string> record_kinds(const std::vector<Rec>& records) {
  std::vector<std::string> kinds;
  for (const Rec& r : records) kinds.emplace_back(r.kind_name());
  return kinds;
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_TUI_TUI_LOCAL_HOME_H_
