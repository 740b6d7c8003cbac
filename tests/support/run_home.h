// Test helper: a command home whose configuration points at a scripted model
// server, with its own sessions, mail, tools and skills directories and the
// API key in the environment, and readers of the transcripts it leaves.
#ifndef BRELK_TESTS_SUPPORT_RUN_HOME_H_
#define BRELK_TESTS_SUPPORT_RUN_HOME_H_

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log/log_read.h"
#include "log/rec.h"
#include "log/session_id.h"
#include "platform/fs.h"
#include "tests/support/command_home.h"
#include "tests/support/model_server.h"

namespace brelk::testing {

// A home whose configuration points at `server`, with an empty tools
// directory and the API key in the environment.
struct RunHome : CommandHome {
  explicit RunHome(const ModelServer& server, const std::string& extra = "") {
    configure(server, extra);
    options.env["BRELK_API_KEY"] = "test-key";
  }
  void configure(const ModelServer& server, const std::string& extra = "") {
    std::filesystem::create_directories(dir() / "tools");
    std::string toml = fmt::format(
        "base_url = \"{}\"\nmodel = \"test-model\"\nsessions_dir = \"{}\"\nmail_dir = \"{}\"\n"
        "tools_dir = \"{}\"\nskills_dir = \"{}\"\n{}",
        server.base_url(), sessions().string(), mail().string(), (dir() / "tools").string(),
        (dir() / "skills").string(), extra);
    if (!write_file(file(), toml)) throw std::runtime_error("config not written");
  }
  std::filesystem::path sessions() const { return dir() / "data" / "sessions"; }
  std::filesystem::path mail() const { return dir() / "data" / "mail"; }
  std::vector<Rec> records(const std::string& id) const {
    auto r = read_log_lines(sessions() / (id + ".jsonl"), std::cerr);
    return r ? *r : std::vector<Rec>{};
  }
  // The only session's id.
  std::string only_session() const {
    auto ids = list_session_ids(sessions());
    if (ids.size() != 1)
      throw std::runtime_error("expected one session, got " + std::to_string(ids.size()));
    return ids[0];
  }
};

inline std::vector<std::string> kinds(const std::vector<Rec>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.emplace_back(r.kind_name());
  return out;
}

inline const Rec::Done* last_done(const std::vector<Rec>& records) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (auto* d = it->get_if<Rec::Done>()) return d;
  }
  return nullptr;
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_RUN_HOME_H_
