// The configuration record: every key of config.toml with its type and
// built-in default, read from a parsed TOML document by deserialize_config.
// Plain values without locks; copies are handed out by value.
#ifndef BRELK_CONFIG_CONFIG_H_
#define BRELK_CONFIG_CONFIG_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "platform/fs.h"

namespace brelk {

enum class RecallMode { kAlways, kSession, kOff };

// "always", "session", "off".
std::string_view recall_mode_text(RecallMode mode);
// Exactly one of the three text forms, case-sensitive.
std::optional<RecallMode> parse_recall_mode(std::string_view text);

// The [memory] table. The member defaults are those of a table that is
// present; a file without [memory] gets Config's default (cmd "memory").
struct Memory {
  std::string cmd;
  bool enabled = true;
  RecallMode recall = RecallMode::kAlways;
  bool retain = true;
  std::uint64_t timeout_seconds = 60;
  std::vector<std::string> tag;
};

// The memory settings in force, copied out of a fresh read (memory_settings);
// the receiver owns its copy.
using MemorySettings = Memory;

// One [providers.<name>] profile; complete when base_url and model are not
// blank.
struct Provider {
  std::string base_url;
  std::string model;
  std::string key_env;
};

// One [models.<slug>] override; 0 means not set.
struct ModelProfile {
  std::uint64_t context_budget = 0;
  std::uint64_t context_target = 0;
};

// Tables are ordered by the bytes of their keys; lookups are case-sensitive.
// A default-constructed Config holds the literal defaults only: the five
// directory keys and `shell` are computed by deserialize_config.
struct Config {
  std::string base_url;
  std::string model;
  std::optional<std::string> subagent_model;
  std::string key_env = "BRELK_API_KEY";
  std::map<std::string, Provider> providers;
  std::string active_provider;
  std::map<std::string, boost::json::value> body_patch;
  std::map<std::string, std::string> headers;
  bool stream_usage = true;
  std::uint64_t ctx_window = 1000000;
  std::uint64_t context_budget = 0;
  std::map<std::string, ModelProfile> models;
  std::uint64_t keep_results = 5;
  std::uint64_t context_reserve = 8192;
  std::uint64_t context_target = 0;
  std::uint64_t max_result_chars = 24000;
  std::uint64_t timeout_seconds = 120;
  std::uint64_t max_process_chars = 40000;
  std::optional<std::string> system_prompt;
  std::string sessions_dir;
  std::string tools_dir;
  bool reduce_output = true;
  bool attachments = true;
  std::uint64_t max_attachment_bytes = 33554432;
  std::vector<std::string> shell;
  std::string tickets_dir;
  std::string skills_dir;
  std::uint64_t review_min_turns = 20;
  std::uint64_t review_idle_seconds = 600;
  std::uint64_t approval_timeout_seconds = 300;
  std::uint32_t max_turns = 200;
  std::uint64_t stream_idle_seconds = 120;
  std::optional<std::string> review_prompt;
  bool instance_git = false;
  std::string mail_dir;
  Memory memory{.cmd = "memory"};

  // The file this record was read from; not a key of the file.
  std::optional<std::filesystem::path> path;
  // That file's change stamp, looked at just before it was read for this
  // record at start; none when it was not read. Not a key of the file.
  std::optional<FileChangeStamp> read_stamp;
  // Set when a run put another model in place of `model` (a sub-agent's
  // subagent_model); re-reads then keep `model`. Not a key of the file.
  bool model_overridden = false;
};

// Builds a Config from the root table of a parsed document. Unknown keys are
// skipped; the first value of the wrong type fails the whole read with a
// message that names its position and key path. Absent directory keys take
// their defaults from the environment as it is now. `path` stays none.
Result<Config> deserialize_config(const toml::table& root);

// The profile whose slug is the longest byte-wise prefix of `model`.
std::optional<ModelProfile> model_profile_for(const std::map<std::string, ModelProfile>& models,
                                              std::string_view model);

}  // namespace brelk

#endif  // BRELK_CONFIG_CONFIG_H_
