/*
 * Asks the build tool for its metadata in the given directory and takes the output path from the
 * JSON, with an error for each way this can fail.
 */
#include "cli/build_tool.h"

#include <string>

#include <fmt/format.h>

#include "base/json_read.h"
#include "platform/spawn_wait.h"

namespace brelk {

Result<std::filesystem::path> build_target_dir(const std::filesystem::path& dir) {
  auto run = spawn_and_capture(std::string(kBuildTool),
                               {"metadata", "--format-version", "1", "--no-deps"}, dir);
  if (!run) return run.take_error();
  if (!run->status.success()) return Error(fmt::format("{} metadata упал", kBuildTool));
  auto doc = parse_json(run->out, JsonDuplicates::kKeepLast);
  if (!doc) return doc.take_error();
  // A document that isn't an object, lacks the key or holds a non-string such as 5 falls through
  // to the one error below.
  if (const auto* object = doc->if_object()) {
    if (const auto* target = object->if_contains("target_directory")) {
      if (const auto* text = target->if_string()) return std::filesystem::path(std::string(*text));
    }
  }
  return Error(fmt::format("{} metadata без target_directory", kBuildTool));
}

}  // namespace brelk
