/*
 * Removes old by-products of sessions from their ".out" directories: context mirrors, tool output
 * dumps and, on request, attachments. run_sweep first reads every transcript it can through
 * gather_sweep_protection to learn what unfinished sessions still refer to, then collects
 * candidates by category, and only then removes and counts them. Nothing is removed while
 * directories are still being scanned. cmd_sweep turns the options into a SweepRequest; the
 * removal itself goes through request.remove.
 */
#include "cli/sweep.h"

#include <iostream>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/unicode.h"
#include "cli/options.h"
#include "log/log_read.h"
#include "log/session_paths.h"
#include "platform/directory.h"
#include "platform/file_slice.h"
#include "platform/fs.h"

namespace brelk {

namespace {

constexpr std::string_view kMirrorCategory = "зеркало ctx";
constexpr std::string_view kDumpCategory = "дампы";
constexpr std::string_view kAttachmentCategory = "вложения";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_referenced_attachment(const std::filesystem::path& path, const SweepProtection& p) {
  // Protected paths are stored as text from the records, so the path is brought to valid UTF-8
  // before the lookup.
  if (p.attachments.contains(to_valid_utf8(path.native()))) return true;
  // The same file reached through another spelling of the directory.
  auto canonical = canonical_path(path);
  return canonical && p.attachments.contains(canonical->native());
}

// Pads by characters, not bytes, because the labels are Cyrillic: "зеркало ctx" is 11 characters
// but 18 bytes, and needs one space to reach 12.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = count_chars(text); n < width; ++n) out += ' ';
  return out;
}

// A session is finished when a `done` record closes its latest run. A run
// started again after an earlier `done` (a resumed session, a review over a
// replayed prefix) is still going, however many `done` records precede it.
bool run_has_ended(const std::vector<Rec>& records) {
  // Walks back from the end, and the first record of a deciding kind settles the answer; other
  // kinds, such as usage, are skipped. A log with no deciding record counts as not ended, which
  // keeps its files protected.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->is<Rec::Done>()) return true;
    if (it->is<Rec::User>() || it->is<Rec::Assistant>() || it->is<Rec::ToolResult>() ||
        it->is<Rec::Started>()) {
      return false;
    }
  }
  return false;
}

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1000000.0; }

}  // namespace

Result<std::uint64_t> parse_sweep_threshold(std::string_view days) {
  const Error bad("--older-than ждёт число дней");
  // std::from_chars does not accept a leading plus, so one is removed here: "+7" gives 604800
  // seconds. "7d" and "1.5" are refused because the whole text must be consumed.
  if (days.starts_with('+')) days.remove_prefix(1);
  if (days.empty()) return bad;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(days.data(), days.data() + days.size(), value);
  if (ec != std::errc() || end != days.data() + days.size()) return bad;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Checked by division before multiplying, so a huge number of days becomes the largest threshold
  // and does not wrap round to a small one.
  return value > kMax / 86400 ? kMax : value * 86400;
}

// Finds mentions of dump files in free text by growing outwards from each ".out/". In "see
// /s/17-2.out/run-1.txt." the part before the marker is "17-2", since the slash stops it, and the
// name loses its closing full stop, so "17-2.out/run-1.txt" is stored.
void scan_dump_references(std::string_view body, std::set<std::string>& dumps) {
  constexpr std::string_view kMarker = ".out/";
  for (std::size_t at = body.find(kMarker); at != std::string_view::npos;
       at = body.find(kMarker, at + 1)) {
    std::size_t begin = at;
    while (begin > 0 &&
           (is_ascii_alnum(body[begin - 1]) || body[begin - 1] == '-' || body[begin - 1] == '_')) {
      --begin;
    }
    std::size_t name_begin = at + kMarker.size();
    std::size_t end = name_begin;
    while (end < body.size() &&
           (is_ascii_alnum(body[end]) || body[end] == '-' || body[end] == '.' || body[end] == '_')) {
      ++end;
    }
    std::string_view prefix = body.substr(begin, at - begin);
    std::string_view name = body.substr(name_begin, end - name_begin);
    while (name.ends_with('.')) name.remove_suffix(1);
    if (!prefix.empty() && name.size() > 3 && name.ends_with(".txt")) {
      dumps.insert(fmt::format("{}.out/{}", prefix, name));
    }
  }
}

SweepProtection gather_sweep_protection(const std::filesystem::path& sessions_dir) {
  SweepProtection p;
  auto names = list_directory(sessions_dir);
  // An unreadable directory yields empty protection.
  if (!names) return p;
  std::vector<std::filesystem::path> logs;
  for (const std::string& name : *names) {
    if (transcript_id_of(name)) logs.push_back(sessions_dir / name);
  }
  std::sort(logs.begin(), logs.end());
  for (const auto& path : logs) {
    std::string id(*transcript_id_of(path.filename().native()));
    // Ids that are not valid UTF-8 are skipped; run_sweep leaves their output directories alone
    // for the same reason.
    if (!is_valid_utf8(id)) continue;
    auto records = read_log_lines(path, std::cerr);
    if (!records) {
      // What cannot be read might still be running: protect it.
      p.unfinished.insert(id);
      continue;
    }
    std::vector<Rec> all = read_session_log(std::move(*records), sessions_dir, 0, std::cerr);
    // A finished session protects nothing; only references made by unfinished ones are gathered
    // below.
    if (run_has_ended(all)) continue;
    p.unfinished.insert(id);
    for (const Rec& r : all) {
      const auto* result = r.get_if<Rec::ToolResult>();
      if (!result) continue;
      for (const Part& part : result->parts) {
        // Both the path as recorded and its canonical form are stored, so a match does not depend
        // on how the directory was spelled.
        p.attachments.insert(part.path);
        if (auto canonical = canonical_path(part.path)) p.attachments.insert(canonical->native());
      }
      // The keys have the form "<id>.out/<name>", so a dump is also protected when the transcript
      // of a different session mentions it.
      scan_dump_references(result->body.text, p.dumps);
    }
  }
  return p;
}

void add_sweep_candidate(SweepCandidates& candidates, const std::string& category,
                         const std::filesystem::path& path) {
  auto st = stat_path(path);
  // When the size cannot be read the file still becomes a candidate, counted as 0 bytes.
  candidates[category].push_back({path, st ? st->size : 0});
}

// Collects files at any depth below an attachment directory. Symbolic links are not followed, so
// the walk stays inside the tree; a link is judged as an entry itself. Age is tested by the
// caller, once, on the top directory.
void collect_sweep_candidates(const std::filesystem::path& dir, const SweepProtection& protection,
                              SweepCandidates& candidates) {
  auto names = list_directory(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    std::filesystem::path path = dir / name;
    auto info = entry_info(path);
    if (!info) continue;
    if (info->is_directory && !info->is_symlink) {
      collect_sweep_candidates(path, protection, candidates);
    } else if (!is_referenced_attachment(path, protection)) {
      add_sweep_candidate(candidates, std::string(kAttachmentCategory), path);
    }
  }
}

void run_sweep(const std::filesystem::path& sessions_dir, const SweepRequest& request,
               std::ostream& out) {
  // The cut-off saturates at the epoch.
  constexpr std::uint64_t kNsPerSecond = 1000000000;
  std::int64_t cutoff = 0;
  // The condition means the threshold is no longer than the time since the epoch, which also keeps
  // the multiplication within 64 bits. With now at 10 s and a threshold of 3 s the cut-off is 7 s;
  // with 11 s it stays 0, and no file dated from the epoch onwards is old.
  if (request.now_ns > 0 &&
      request.threshold_seconds < static_cast<std::uint64_t>(request.now_ns) / kNsPerSecond + 1) {
    std::int64_t threshold_ns = static_cast<std::int64_t>(request.threshold_seconds * kNsPerSecond);
    cutoff = std::max<std::int64_t>(0, request.now_ns - threshold_ns);
  }
  // Gathered for all sessions before any directory is examined, because one session may refer to
  // another's files.
  SweepProtection protection = gather_sweep_protection(sessions_dir);
  SweepCandidates candidates;
  if (auto names = list_directory(sessions_dir)) {
    for (const std::string& name : *names) {
      auto stem = output_dir_id_of(name);
      if (!stem) continue;
      std::filesystem::path out_dir = sessions_dir / name;
      auto info = entry_info(out_dir);
      // Only real directories are entered; a symbolic link with a matching name could lead outside
      // sessions_dir.
      if (!info || !info->is_directory || info->is_symlink) continue;
      std::string id(*stem);
      if (!is_valid_utf8(id)) continue;
      const bool unfinished = protection.unfinished.contains(id);
      auto entries = list_directory(out_dir);
      if (!entries) continue;
      for (const std::string& raw : *entries) {
        std::filesystem::path path = out_dir / raw;
        auto entry = entry_info(path);
        if (!entry) continue;
        // A name that is not valid UTF-8 becomes empty, matches none of the branches below and is
        // left in place.
        std::string entry_name = is_valid_utf8(raw) ? raw : "";
        const bool old = entry->mtime_ns < cutoff;
        if (entry->is_directory && !entry->is_symlink && entry_name == "attach") {
          if (request.attachments && old) collect_sweep_candidates(path, protection, candidates);
        } else if (entry_name.ends_with(".txt")) {
          // Dumps are protected one by one through references, using the same key format that
          // scan_dump_references stores.
          if (old && !protection.dumps.contains(fmt::format("{}.out/{}", id, entry_name))) {
            add_sweep_candidate(candidates, std::string(kDumpCategory), path);
          }
        } else if (entry_name == "LIVE_CONTEXT.json") {
          // The mirror depends on the session's state, not on references: it stays for as long as
          // the session is unfinished.
          if (old && !unfinished) add_sweep_candidate(candidates, std::string(kMirrorCategory), path);
        }
      }
    }
  }
  std::uint64_t total_files = 0, total_bytes = 0;
  for (const auto& [category, entries] : candidates) {
    std::uint64_t files = 0, bytes = 0;
    // In a dry run every candidate is counted and request.remove is not called. Sizes were noted
    // during collection, since a removed file can no longer be measured.
    for (const SweepCandidate& c : entries) {
      // Only a removal that happened counts as one.
      if (!request.dry_run && !request.remove(c.path)) continue;
      ++files;
      bytes += c.size;
    }
    out << fmt::format("{} {:>5} файлов {:>8.1f} МБ\n", pad_right(category, 12), files,
                       megabytes(bytes));
    total_files += files;
    total_bytes += bytes;
  }
  if (!request.attachments) {
    out << "вложения не трогали: они данные человека (PDF, скриншоты). Нужно — добавь "
           "--attachments\n";
  }
  // The threshold is shown in whole days, turned back from seconds by integer division.
  out << fmt::format("{}: {} файлов, {:.1f} МБ (порог {} дней)\n",
                     request.dry_run ? "было бы убрано" : "убрано", total_files, megabytes(total_bytes),
                     request.threshold_seconds / 86400);
}

Status cmd_sweep(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  auto config = load_command_config(cli.options);
  if (!config) return config.take_error();
  SweepRequest request;
  // Without the option the threshold already set in SweepRequest stays in force.
  if (auto it = cli.options.find("older-than"); it != cli.options.end()) {
    auto seconds = parse_sweep_threshold(it->second);
    if (!seconds) return seconds.take_error();
    request.threshold_seconds = *seconds;
  }
  // The clock's own tick differs between platforms, so the time is converted to nanoseconds, the
  // unit of the file times it is compared with.
  request.now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  request.dry_run = cli.options.contains("dry-run");
  request.attachments = cli.options.contains("attachments");
  run_sweep(config->sessions_dir, request, out);
  out << std::flush;
  return {};
}

}  // namespace brelk
