// audit <transcript.jsonl>: prints the analysis of one session for a review.
#include <iostream>
#include <string>

#include "audit.h"
#include "log/log_read.h"
#include "log/session_paths.h"
#include "platform/fs.h"

// The report is printed only after the transcript has been read, so the refusals leave standard
// output empty.
int main(int argc, char** argv) {
  using namespace brelk;
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kAuditHelp;
    return 0;
  }
  if (argc != 2) {
    std::cerr << "использование: audit <транскрипт.jsonl>\n";
    return 2;
  }
  const std::filesystem::path path = argv[1];
  // Checked before reading so that an absent file gets its own message.
  if (!path_is_file(path)) {
    std::cerr << "audit: транскрипта нет: " << path.string() << "\n";
    return 1;
  }
  auto records = read_log_lines(path, std::cerr);
  if (!records) {
    std::cerr << "audit: " << path.string() << ": " << records.error().message() << "\n";
    return 1;
  }
  // Replayed sessions are looked up beside the transcript. A bare name such as "1-1.jsonl" has an
  // empty parent path, which here means the working directory.
  std::filesystem::path sessions_dir = path.parent_path();
  if (sessions_dir.empty()) sessions_dir = ".";
  const std::string name = path.filename().string();
  const std::string id(transcript_id_of(name).value_or(name));
  std::cout << audit_report(id, read_session_log(std::move(*records), sessions_dir, 0, std::cerr))
            << std::flush;
  return 0;
}
