/*
 * Works out each location from the environment on every call; nothing is cached or created on
 * disk. The lookups that must give a path fall back to the temporary directory, while the
 * connection file has no such fallback and yields none.
 */
#include "shell_paths.h"

#include <string>

#include "manifest.h"
#include "platform/env.h"

namespace fs = std::filesystem;

namespace brelk {

namespace {

std::optional<std::string> env_set(const char* name) {
  auto v = env_var(name);
  // An empty variable counts as unset; otherwise an empty HOME would give the relative path
  // .config, which depends on the working directory.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<fs::path> shell_data_dir() {
  std::optional<fs::path> base;
  if (auto a = env_set("APPDATA")) {
    base = *a;
  } else if (auto x = env_set("XDG_CONFIG_HOME")) {
    base = *x;
  } else if (auto h = env_set("HOME")) {
    base = fs::path(*h) / ".config";
  }
  if (!base) return std::nullopt;
  return *base / kShellManifest.identifier;
}

fs::path shell_temp_dir() {
  if (auto t = env_set("TMPDIR")) return *t;
  return "/tmp";
}

std::optional<fs::path> connection_file_path() {
  auto dir = shell_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "connection.json";
}

fs::path instance_port_path() {
  auto dir = shell_data_dir();
  return (dir ? *dir : shell_temp_dir()) / "instance.port";
}

fs::path single_instance_lock_path() {
  constexpr const char* kName = "brelk-desktop-single.lock";
  if (auto r = env_set("XDG_RUNTIME_DIR")) return fs::path(*r) / kName;
  auto dir = shell_data_dir();
  return (dir ? *dir : shell_temp_dir()) / kName;
}

}  // namespace brelk
