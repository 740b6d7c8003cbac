/*
 * Maps a session id to the files and directories that belong to it, and a directory entry's name
 * back to its id. The forward direction appends a fixed suffix to the id under the sessions
 * directory; the reverse strips it again. Nothing here touches the disk or checks the id, so
 * callers must have made sure it is a plain name.
 */
#include "log/session_paths.h"

#include <string>

namespace brelk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTranscript = ".jsonl";
constexpr std::string_view kTranscriptTemp = ".jsonl.tmp";
constexpr std::string_view kLock = ".lock";
constexpr std::string_view kOutput = ".out";
constexpr std::string_view kUploads = ".attachments";
constexpr std::string_view kOldUploads = ".attach";

fs::path named(const fs::path& sessions_dir, std::string_view id, std::string_view suffix) {
  // The suffix is appended as text because replace_extension would take part of a dotted id for an
  // extension: "a.b" has to become "a.b.jsonl", not "a.jsonl".
  std::string name(id);
  name += suffix;
  return sessions_dir / name;
}

std::optional<std::string_view> stem_for(std::string_view file_name, std::string_view suffix) {
  // Only the part from the last dot is compared, so "1-2.jsonl.tmp" is not a transcript and
  // `suffix` must contain a single dot. The result is a view into `file_name` and lives no longer
  // than it.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (file_name.substr(dot) != suffix) return std::nullopt;
  return file_name.substr(0, dot);
}

}  // namespace

fs::path transcript_path(const fs::path& sessions_dir, std::string_view id) {
  return named(sessions_dir, id, kTranscript);
}

fs::path transcript_temp_path(const fs::path& sessions_dir, std::string_view id) {
  return named(sessions_dir, id, kTranscriptTemp);
}

fs::path transcript_lock_path(const fs::path& sessions_dir, std::string_view id) {
  return named(sessions_dir, id, kLock);
}

fs::path session_output_dir(const fs::path& sessions_dir, std::string_view id) {
  return named(sessions_dir, id, kOutput);
}

fs::path session_uploads_dir(const fs::path& sessions_dir, std::string_view id) {
  return named(sessions_dir, id, kUploads);
}

fs::path session_output_dir(const fs::path& transcript) {
  fs::path out = transcript;
  out.replace_extension(kOutput);
  return out;
}

std::vector<fs::path> session_owned_paths(const fs::path& sessions_dir, std::string_view id) {
  std::vector<fs::path> out;
  // Both upload directory names are listed, the older one included, but the lock file is not. The
  // paths are returned whether or not they exist.
  for (std::string_view suffix : {kTranscript, kTranscriptTemp, kOutput, kUploads, kOldUploads}) {
    out.push_back(named(sessions_dir, id, suffix));
  }
  return out;
}

std::optional<std::string_view> transcript_id_of(std::string_view file_name) {
  return stem_for(file_name, kTranscript);
}

std::optional<std::string_view> output_dir_id_of(std::string_view file_name) {
  return stem_for(file_name, kOutput);
}

}  // namespace brelk
