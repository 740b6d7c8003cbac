#include "runtime/tickets.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode.h"
#include "platform/directory.h"
#include "platform/fs.h"

namespace brelk {

namespace {

// Calls `line` with each line of `text`: split at line feeds, a carriage
// return before the feed dropped, no empty line after a final feed. Stops
// when `line` returns false.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view one = text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                            : end - start);
    if (end != std::string_view::npos && one.ends_with('\r')) one.remove_suffix(1);
    if (!line(one)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// The stem of a "*.md" name, or nothing: the extension follows the last dot,
// and a name whose only dot leads has none.
std::optional<std::string_view> md_stem(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (name.substr(dot + 1) != "md") return std::nullopt;
  return name.substr(0, dot);
}

}  // namespace

std::vector<Ticket> load_tickets(const std::filesystem::path& dir) {
  std::vector<Ticket> tickets;
  auto names = list_directory(dir);
  if (!names) return tickets;
  for (const std::string& entry : *names) {
    auto stem = md_stem(entry);
    if (!stem) continue;
    std::filesystem::path path = dir / entry;
    // Only a regular file named in the directory is a ticket: a link could
    // hand out any file the core may read, to the routes and the prompts. A
    // directory or a FIFO fails the read like an unreadable file does.
    auto text = read_regular_file(path);
    if (!text || !is_valid_utf8(*text)) continue;
    Ticket t;
    t.name = is_valid_utf8(*stem) ? std::string(*stem) : "?";
    t.path = std::move(path);
    t.status = ticket_header_value(*text, "status");
    t.kind = ticket_header_value(*text, "kind");
    t.target = ticket_header_value(*text, "target");
    t.family = ticket_header_value(*text, "family");
    t.weight = ticket_header_value(*text, "weight");
    t.hits = ticket_header_value(*text, "hits");
    t.text = std::move(*text);
    tickets.push_back(std::move(t));
  }
  std::stable_sort(tickets.begin(), tickets.end(),
                   [](const Ticket& a, const Ticket& b) { return a.name < b.name; });
  return tickets;
}

std::string ticket_header_value(std::string_view text, std::string_view key) {
  const std::string prefix = fmt::format("{}:", key);
  std::string value;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with(prefix)) return true;
    value = std::string(trim(line.substr(prefix.size())));
    return false;
  });
  return value;
}

std::string ticket_symptom(std::string_view text) {
  bool after_heading = false;
  std::string symptom;
  for_each_line(text, [&](std::string_view line) {
    std::string_view lead = trim_start(line);
    if (!after_heading) {
      after_heading = lead.starts_with("## Симптом");
      return true;
    }
    if (lead.empty() || lead.starts_with("## ")) return true;
    symptom = std::string(trim(line));
    return false;
  });
  return symptom;
}

std::uint64_t ticket_hits_value(std::string_view hits) {
  std::string_view digits = trim(hits);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
  return to_lower(haystack).find(to_lower(needle)) != std::string::npos;
}

bool ticket_grep_match(const Ticket& ticket, std::string_view needle) {
  return contains_ci(ticket.name, needle) || contains_ci(ticket.text, needle);
}

std::optional<std::string> print_open_ticket(const Ticket& t) {
  if (!t.is_open()) return std::nullopt;
  std::string block = fmt::format("=== {} ===\nstatus: {} | kind: {} | target: {} | hits: {}\n", t.name,
                                  t.status, t.kind, t.target, t.hits);
  std::string symptom = ticket_symptom(t.text);
  if (!symptom.empty()) block += fmt::format("симптом: {}\n", symptom);
  return block;
}

std::optional<std::string> format_open_ticket(const Ticket& t) {
  if (!t.is_open()) return std::nullopt;
  return fmt::format("- {} | {} | {} | hits {} | {}", t.name, t.kind, t.target, t.hits,
                     clip_chars(ticket_symptom(t.text), 140));
}

std::string open_tickets_block(std::span<const Ticket> tickets, OpenTicketFormat format) {
  std::string block;
  for (const Ticket& t : tickets) {
    auto line = format(t);
    if (!line) continue;
    if (!block.empty()) block += '\n';
    block += *line;
  }
  return block.empty() ? "(открытых тикетов нет)" : block;
}

}  // namespace brelk
