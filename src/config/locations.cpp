/*
 * Turns environment variables, the executable's position and a Config into paths. Two readers set
 * the rules for blanks: env_text hands back the raw value, while env_nonempty trims it and treats
 * blank as unset, so the choice between them decides what a padded variable does. config_file_path
 * and data_dir take the first source that counts, and the directory defaults build on data_dir.
 * The rest is path arithmetic around parent_of, which works on the text of a path alone.
 */
#include "config/locations.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;

// A variable that is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const std::string& name) {
  auto value = env_var(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// APPDATA counts only when set and not empty.
std::optional<std::string> appdata() {
  auto value = env_text("APPDATA");
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// "a/b/" names the same place as "a/b"; its last component is "b".
fs::path without_trailing_separators(const fs::path& p) {
  // A lone "/" is kept, as the loop stops at one character.
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::optional<fs::path> exe_dir() {
  auto exe = current_exe_file();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

}  // namespace

std::optional<std::string> env_nonempty(const std::string& name) {
  auto value = env_text(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // The view points into the local value, so a copy is returned.
  return std::string(trimmed);
}

std::string home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    auto value = env_text(name);
    if (value && !value->empty()) return *value;
  }
  return ".";
}

fs::path config_file_path() {
  // An empty value is taken as well: it gives an empty path, and BRELK_CONFIG_DIR is then not
  // looked at.
  if (auto file = env_text("BRELK_CONFIG")) return *file;
  std::string dir;
  // This names the directory itself, so no "/brelk" is added: "/cd" gives "/cd/config.toml".
  if (auto d = env_nonempty("BRELK_CONFIG_DIR")) {
    dir = *d;
  } else if (auto a = appdata()) {
    dir = fmt::format("{}/brelk", *a);
  } else {
    auto base = env_nonempty("XDG_CONFIG_HOME");
    dir = fmt::format("{}/brelk", base ? *base : fmt::format("{}/.config", home_dir()));
  }
  return fmt::format("{}/config.toml", dir);
}

std::string data_dir() {
  if (auto d = env_nonempty("BRELK_DATA_DIR")) return *d;
  if (auto a = appdata()) return fmt::format("{}/brelk", *a);
  auto base = env_nonempty("XDG_DATA_HOME");
  return fmt::format("{}/brelk", base ? *base : fmt::format("{}/.local/share", home_dir()));
}

std::string default_sessions_dir() { return fmt::format("{}/sessions", data_dir()); }
std::string default_mail_dir() { return fmt::format("{}/mail", data_dir()); }
std::string default_skills_dir() { return fmt::format("{}/skills", data_dir()); }
std::string default_tickets_dir() { return fmt::format("{}/tickets", data_dir()); }

std::string default_tools_dir() {
  if (auto dir = exe_dir()) {
    fs::path beside = *dir / "tools";
    if (path_is_directory(beside)) return to_valid_utf8(beside.native());
  }
  return fmt::format("{}/tools", data_dir());
}

std::vector<std::string> default_shell() { return {"sh", "-c"}; }

fs::path dotenv_path(const Config& config) {
  fs::path file = without_trailing_separators(config.path ? *config.path : config_file_path());
  fs::path name = file.filename();
  // For ".." the name is appended, not replaced: "/a/.." would otherwise become "/a/.env", which
  // lies in another directory.
  if (name.empty() || name == "..") return file / ".env";
  return file.replace_filename(".env");
}

std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path p = without_trailing_separators(path);
  // "/" has no parent to give, but a bare name does: "tools" yields the empty path, not none.
  if (p.empty() || (p.has_root_path() && p.relative_path().empty())) return std::nullopt;
  return p.parent_path();
}

fs::path parent_or_dot(const fs::path& path) { return parent_of(path).value_or("."); }

fs::path tool_bin_dir(const Config& config) {
  auto parent = parent_of(config.tools_dir);
  auto exe = exe_dir();
  // Tools shipped beside the executable: never link into the installation.
  if (parent && exe && without_trailing_separators(*parent) == without_trailing_separators(*exe)) {
    // With sessions in "/inst/sessions" this is "/inst/bin".
    return parent_or_dot(config.sessions_dir) / "bin";
  }
  // An empty tools_dir has no parent and gives "./bin"; "tools" gives "bin".
  return parent.value_or(".") / "bin";
}

Result<fs::path> repo_root_from_tools_dir(const fs::path& tools_dir) {
  // Just the immediate parent is tried; there is no search further up.
  auto root = parent_of(tools_dir);
  if (!root) return Error("не могу определить репозиторий из tools_dir");
  if (path_exists(*root / ".git")) return *root;
  return Error(fmt::format("в {} нет .git — улучшению нужен репозиторий исходников", root->string()));
}

}  // namespace brelk
