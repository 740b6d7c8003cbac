// The configuration a test's `brelk serve` runs with when its runs talk to
// the scripted model server: the model's address, no memory program, no
// automatic review, and a tools directory of the test's own.
#ifndef BRELK_TESTS_SUPPORT_SERVE_CONFIG_H_
#define BRELK_TESTS_SUPPORT_SERVE_CONFIG_H_

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/fs.h"

namespace brelk::testing {

// <home>/config/config.toml (the ServeProcess layout); `extra` is appended
// as TOML lines before the [memory] table.
inline void write_serve_config(const std::filesystem::path& home, const std::string& model_base_url,
                               const std::string& extra = "") {
  const std::filesystem::path tools = home / "tools";
  if (!make_directories(tools) || !make_directories(home / "config")) {
    throw std::runtime_error("cannot make the test's directories");
  }
  std::string text = "base_url = \"" + model_base_url + "\"\nmodel = \"test-model\"\n" +
                     "tools_dir = \"" + tools.string() + "\"\nreview_idle_seconds = 0\n" + extra +
                     "\n[memory]\nenabled = false\n";
  if (!write_file(home / "config" / "config.toml", text))
    throw std::runtime_error("cannot write config");
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SERVE_CONFIG_H_
