// Tickets: Markdown files directly in the tickets directory, each recording
// one shortcoming of the harness. Review sessions write them with the model's
// own file tools; the core only reads them. Pure functions apart from
// `load_tickets`, which reads the directory afresh on every call.
#ifndef BRELK_RUNTIME_TICKETS_H_
#define BRELK_RUNTIME_TICKETS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelk {

struct Ticket {
  std::string name;  // file name without ".md"; "?" when not UTF-8
  std::filesystem::path path;
  std::string status;
  std::string kind;
  std::string target;
  std::string family;
  std::string weight;
  std::string hits;
  std::string text;  // the whole file

  bool is_open() const { return status == "open"; }
};

// The "*.md" files of `dir` that read as UTF-8 text, sorted by name in byte
// order. A directory that cannot be listed gives none; never fails.
std::vector<Ticket> load_tickets(const std::filesystem::path& dir);

// The rest of the first line that starts with "<key>:", trimmed; empty when
// no line does. Lines end at line feeds, a carriage return before one dropped.
std::string ticket_header_value(std::string_view text, std::string_view key);

// The first line after the "## Симптом" heading that is neither blank nor a
// "## " heading, trimmed; empty when there is none.
std::string ticket_symptom(std::string_view text);

// `hits` as a number for sorting: trimmed unsigned decimal with an optional
// "+"; anything else is 0.
std::uint64_t ticket_hits_value(std::string_view hits);

// Whether lower-cased `haystack` contains lower-cased `needle`.
bool contains_ci(std::string_view haystack, std::string_view needle);

// `needle` in the ticket's name or, else, its text, ignoring letter case.
bool ticket_grep_match(const Ticket& ticket, std::string_view needle);

// The block of an open ticket for the self-improvement prompt; nothing for
// one that is not open.
std::optional<std::string> print_open_ticket(const Ticket& ticket);

// The one-line form of an open ticket for the review prompt, symptom clipped
// to 140 characters; nothing for one that is not open.
std::optional<std::string> format_open_ticket(const Ticket& ticket);

// The open tickets, each in `format`, joined by line feeds, or
// "(открытых тикетов нет)" when none is open.
using OpenTicketFormat = std::optional<std::string> (*)(const Ticket&);
std::string open_tickets_block(std::span<const Ticket> tickets,
                               OpenTicketFormat format = format_open_ticket);

}  // namespace brelk

#endif  // BRELK_RUNTIME_TICKETS_H_
