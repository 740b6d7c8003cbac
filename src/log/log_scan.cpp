#include "log/log_scan.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "log/log_lines.h"
#include "log/stored_line.h"
#include "platform/fs.h"
#include "platform/parallel.h"

namespace brelk {

namespace {

constexpr std::size_t kChunkBytes = 1 << 20;
// More parts than threads, so a thread the machine slows down holds up
// less of the scan.
constexpr std::size_t kMostParts = 16;
constexpr std::size_t kThreads = 4;

// What one part of the file held: the lines that start in it.
struct ScanPart {
  std::vector<Rec> records;
  std::size_t lines = 0;  // complete lines, empty ones too
  // The first line that does not parse: its number within the part and why.
  std::optional<std::size_t> bad_line;
  std::string bad_reason;
  std::optional<std::string> meta_parent;
  // The lines left in the file, numbered within the part until the parts
  // are joined.
  std::vector<StoredLine*> stored;
  // The file's last line when it has no line feed, and where it starts.
  std::optional<std::uint64_t> tail_start;
  std::string tail;
  Status read;
};

// Takes the lines that start at offsets in [begin, end). A line that starts
// before `begin` belongs to the part before; the part's last line may run
// past `end`.
void scan_part(const std::shared_ptr<const AppendFile>& file, std::uint64_t begin, std::uint64_t end,
               ScanPart& part) {
  // Left unfilled: only the pages a read writes are touched, so a small or
  // new transcript costs no megabyte of page faults.
  const auto chunk = std::make_unique_for_overwrite<char[]>(kChunkBytes);
  // Past the first line feed at or after begin - 1: where the part's first
  // line starts. The first part starts at the file's start.
  bool skipping = begin > 0;
  std::uint64_t offset = skipping ? begin - 1 : 0;
  std::uint64_t line_start = offset;
  std::string pending;  // the line still being read
  auto take = [&](std::string_view line) {
    ++part.lines;
    if (line.empty()) return true;
    auto rec = parse_rec_bytes(line);
    if (!rec) {
      part.bad_line = part.lines;
      part.bad_reason = rec.error().message();
      return false;
    }
    if (!part.meta_parent) {
      if (const auto* meta = rec->get_if<Rec::Meta>()) part.meta_parent = meta->parent;
    }
    if (StoredLine* stored = leave_large_text_in_file(*rec, file, line_start, line.size(), part.lines))
      part.stored.push_back(stored);
    part.records.push_back(std::move(*rec));
    return true;
  };
  for (;;) {
    auto n = file->read_at(offset, chunk.get(), kChunkBytes);
    if (!n) {
      part.read = n.take_error();
      return;
    }
    if (*n == 0) break;
    offset += *n;
    std::string_view data(chunk.get(), *n);
    for (;;) {
      const std::size_t newline = data.find('\n');
      if (newline == std::string_view::npos) {
        if (!skipping) pending.append(data);
        break;
      }
      if (skipping) {
        skipping = false;
      } else if (pending.empty()) {
        if (!take(data.substr(0, newline))) return;
      } else {
        pending.append(data.substr(0, newline));
        if (!take(pending)) return;
        pending.clear();
      }
      data.remove_prefix(newline + 1);
      line_start = offset - data.size();
      if (line_start >= end) return;  // the next line is the next part's
    }
  }
  if (!skipping && !pending.empty()) {
    part.tail_start = line_start;
    part.tail = std::move(pending);
  }
}

}  // namespace

StoredLine* leave_large_text_in_file(Rec& rec, const std::shared_ptr<const AppendFile>& file,
                                     std::uint64_t offset, std::uint64_t bytes, std::uint64_t line) {
  auto* result = rec.get_if<Rec::ToolResult>();
  if (!result || result->body.text.size() < kStoredTextBytes) return nullptr;
  Body& body = result->body;
  body.stored_size = body.text.size();
  auto stored = std::make_shared<StoredLine>(StoredLine{file, offset, bytes, line});
  StoredLine* numbered = stored.get();
  body.stored = std::move(stored);
  std::string().swap(body.text);
  return numbered;
}

Result<TranscriptScan> scan_transcript(const std::shared_ptr<const AppendFile>& file,
                                       std::size_t part_bytes) {
  const std::filesystem::path& path = file->path();
  // The size places the parts and ends the last complete line: without it
  // a read file would count as empty.
  const auto size = file->size();
  if (!size) return Error::storage(fmt::format("{}: cannot be looked at", path.string()));
  const std::size_t count = std::clamp<std::uint64_t>(*size / std::max<std::size_t>(part_bytes, 1), 1,
                                                      kMostParts);
  std::vector<ScanPart> parts(count);
  auto bound = [&](std::size_t i) { return i == count ? UINT64_MAX : *size / count * i; };
  run_in_parallel(count, kThreads,
                  [&](std::size_t i) { scan_part(file, bound(i), bound(i + 1), parts[i]); });

  TranscriptScan scan;
  bool tail_seen = false;
  std::size_t lines_before = 0;
  std::size_t records = 0;
  for (const ScanPart& part : parts) records += part.records.size();
  scan.records.reserve(records);
  for (ScanPart& part : parts) {
    if (!part.read) return part.read.take_error();
    if (part.bad_line) {
      const std::size_t line = lines_before + *part.bad_line;
      return Error::storage(fmt::format("corrupt session log {} at complete line {}: {}; {}",
                                        path.string(), line, part.bad_reason,
                                        not_a_record_advice(path, line)));
    }
    for (StoredLine* stored : part.stored) stored->line += lines_before;
    lines_before += part.lines;
    if (!scan.first_meta_parent) scan.first_meta_parent = std::move(part.meta_parent);
    std::move(part.records.begin(), part.records.end(), std::back_inserter(scan.records));
    if (part.tail_start) {
      tail_seen = true;
      scan.complete = *part.tail_start;
      scan.tail = std::move(part.tail);
    }
  }
  if (!tail_seen) scan.complete = *size;
  scan.lines = lines_before;
  return scan;
}

}  // namespace brelk
