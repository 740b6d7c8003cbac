// The names a session owns in the sessions directory, all made from its id:
//   <id>.jsonl        the transcript
//   <id>.jsonl.tmp    a transcript being rewritten whole
//   <id>.lock         held by the transcript's one writer
//   <id>.out          tool output, the working-context mirror, per-call attachments
//   <id>.attachments  files uploaded through the API
//   <id>.attach       uploads as an earlier layout kept them
// Only this module spells them. The id must have passed check_session_id
// (log/session_id.h): it becomes part of a file name.
#ifndef BRELK_LOG_SESSION_PATHS_H_
#define BRELK_LOG_SESSION_PATHS_H_

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace brelk {

std::filesystem::path transcript_path(const std::filesystem::path& sessions_dir, std::string_view id);
std::filesystem::path transcript_temp_path(const std::filesystem::path& sessions_dir,
                                           std::string_view id);
std::filesystem::path transcript_lock_path(const std::filesystem::path& sessions_dir,
                                           std::string_view id);
std::filesystem::path session_output_dir(const std::filesystem::path& sessions_dir, std::string_view id);
std::filesystem::path session_uploads_dir(const std::filesystem::path& sessions_dir,
                                          std::string_view id);

// The output directory beside a transcript: "<id>.out" for "<id>.jsonl".
std::filesystem::path session_output_dir(const std::filesystem::path& transcript);

// Everything of the session but its lock file, in the order a deletion
// removes them: the transcript first, so the session is gone from listings
// before its files are.
std::vector<std::filesystem::path> session_owned_paths(const std::filesystem::path& sessions_dir,
                                                       std::string_view id);

// The id a name in the sessions directory stands for: the stem of
// "<id>.jsonl", or of "<id>.out". The extension follows the last dot; a
// name whose only dot leads it has none. The id is not checked.
std::optional<std::string_view> transcript_id_of(std::string_view file_name);
std::optional<std::string_view> output_dir_id_of(std::string_view file_name);

}  // namespace brelk

#endif  // BRELK_LOG_SESSION_PATHS_H_
