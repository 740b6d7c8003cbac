// `brelk sweep`: removes old by-products of sessions from the sessions
// directory (tool output dumps and context mirrors in `<id>.out`, and, when
// asked, attached files), keeping whatever an unfinished session refers to.
// Single-threaded, no locks; the report goes to `out`.
#ifndef BRELK_CLI_SWEEP_H_
#define BRELK_CLI_SWEEP_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"
#include "platform/fs.h"

namespace brelk {

struct SweepCandidate {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// Category name -> entries in the order found; byte order of the names is
// the print order.
using SweepCandidates = std::map<std::string, std::vector<SweepCandidate>>;

// What the transcripts of unfinished sessions protect.
struct SweepProtection {
  std::set<std::string> unfinished;   // session ids
  std::set<std::string> attachments;  // part paths as stored, and their canonical forms
  std::set<std::string> dumps;        // "<prefix>.out/<name>"
};

struct SweepRequest {
  std::uint64_t threshold_seconds = 30 * 86400ull;
  std::int64_t now_ns = 0;  // the system clock, since the Unix epoch
  bool dry_run = false;
  bool attachments = false;
  // Removes one file; the report counts only the removals it reports done.
  std::function<Status(const std::filesystem::path&)> remove = remove_file;
};

// "--older-than" in seconds: unsigned decimal days, optional leading "+",
// times 86400 saturating.
Result<std::uint64_t> parse_sweep_threshold(std::string_view days);

// Adds every "<prefix>.out/<name>.txt" named in `body` to `dumps`.
void scan_dump_references(std::string_view body, std::set<std::string>& dumps);

SweepProtection gather_sweep_protection(const std::filesystem::path& sessions_dir);

// Appends `path` with its size (0 when unreadable) under `category`.
void add_sweep_candidate(SweepCandidates& candidates, const std::string& category,
                         const std::filesystem::path& path);

// Every file below `dir` (links not followed) that is not a referenced
// attachment, under "вложения".
void collect_sweep_candidates(const std::filesystem::path& dir, const SweepProtection& protection,
                              SweepCandidates& candidates);

// Lists, removes (unless a dry run) and reports.
void run_sweep(const std::filesystem::path& sessions_dir, const SweepRequest& request,
               std::ostream& out);

Status cmd_sweep(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_SWEEP_H_
