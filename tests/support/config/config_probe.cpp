// Prints, one "name=value" line each, what the location and loading rules
// give in this process's environment. Used by the tests, which start it with
// an environment of their own; not installed.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/cfg.h"
#include "config/locations.h"
#include "platform/env.h"

namespace {

using brelk::Config;

// The reader splits at the first "=", so a value may itself hold "=", but a newline in one would
// break it over two lines.
void line(std::string_view name, std::string_view value) { fmt::print("{}={}\n", name, value); }

// Any third argument counts as a path, even an empty one; without it the result is nullopt, which
// leaves the choice of file to the config functions.
std::optional<std::filesystem::path> arg_path(int argc, char** argv) {
  if (argc > 2) return std::filesystem::path(argv[2]);
  return std::nullopt;
}

int print_locations() {
  line("config_file_path", brelk::config_file_path().string());
  line("data_dir", brelk::data_dir());
  line("sessions_dir", brelk::default_sessions_dir());
  line("mail_dir", brelk::default_mail_dir());
  line("skills_dir", brelk::default_skills_dir());
  line("tickets_dir", brelk::default_tickets_dir());
  line("tools_dir", brelk::default_tools_dir());
  line("home_dir", brelk::home_dir());
  // A default-constructed Config stands in here, so this command loads no configuration file and
  // cannot fail on a bad one.
  line("dotenv_path", brelk::dotenv_path(Config{}).string());
  return 0;
}

// A load error goes to stdout as an "error" line with exit code 1, so a test finds the message
// among the same values as a success.
int print_load(const std::optional<std::filesystem::path>& path) {
  auto config = brelk::load_config(path);
  if (!config) {
    line("error", config.error().message());
    return 1;
  }
  line("path", config->path ? config->path->string() : "(none)");
  line("sessions_dir", config->sessions_dir);
  line("tools_dir", config->tools_dir);
  line("tickets_dir", config->tickets_dir);
  line("skills_dir", config->skills_dir);
  line("mail_dir", config->mail_dir);
  line("model", config->model);
  line("tool_bin_dir", brelk::tool_bin_dir(*config).string());
  return 0;
}

int print_api_key(const std::optional<std::filesystem::path>& path) {
  auto config = brelk::load_config(path);
  if (!config) {
    line("error", config.error().message());
    return 1;
  }
  // A key that cannot be resolved is a result to report, not a failure of the probe: it prints
  // "error" yet exits with 0. Exit code 1 here means the configuration itself did not load.
  auto key = brelk::resolve_api_key(*config);
  if (key) {
    line("key", *key);
  } else {
    line("error", key.error().message());
  }
  return 0;
}

int print_memory_program(const std::optional<std::filesystem::path>& path) {
  auto config = brelk::load_config(path);
  if (!config) {
    line("error", config.error().message());
    return 1;
  }
  auto program = brelk::resolve_memory_program(*config, brelk::memory_settings(*config));
  line("memory_program", program ? program->string() : "(none)");
  return 0;
}

int print_export(const std::optional<std::filesystem::path>& path) {
  auto exported = brelk::export_config_path(path);
  if (!exported) {
    line("error", exported.error().message());
    // Printed after a failure too, so a test can see what the variable holds then. "(unset)" keeps
    // a missing variable apart from an empty one.
    line("BRELK_CONFIG", brelk::env_var("BRELK_CONFIG").value_or("(unset)"));
    return 1;
  }
  line("exported", exported->string());
  line("BRELK_CONFIG", brelk::env_var("BRELK_CONFIG").value_or("(unset)"));
  // Asked after the export, in the same process, so it shows what the location rules give with the
  // environment the export left behind.
  line("config_file_path", brelk::config_file_path().string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "locations") return print_locations();
  if (command == "load") return print_load(arg_path(argc, argv));
  if (command == "api-key") return print_api_key(arg_path(argc, argv));
  if (command == "memory-program") return print_memory_program(arg_path(argc, argv));
  if (command == "export") return print_export(arg_path(argc, argv));
  // The usage goes to stderr with exit code 2, which keeps stdout free of values and sets a wrong
  // command apart from a failed load or export.
  std::fprintf(stderr, "usage: config_probe locations|load|api-key|memory-program|export [path]\n");
  return 2;
}
