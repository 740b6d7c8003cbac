/*
 * Loads the tickets once per call and hands them to one of four helpers chosen by the first
 * positional word; with no word it lists them. Listing and searching take the vector by value and
 * move the matches out of it, while showing and counting only read it. Helpers write results to
 * the stream they are given and return failures as a `Status`, leaving the error text to the
 * caller. An empty list or search is a normal result, but a ticket to show that cannot be found,
 * or is ambiguous, is an error.
 */
#include "cli/tickets_command.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/quoted_value.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/options.h"
#include "runtime/tickets.h"

namespace brelk {

namespace {

bool has(const OptionMap& options, const std::string& name) { return options.contains(name); }

// Closed tickets are dropped first unless `all` is set, so without it the `status` filter sees
// only open ones. A ticket must then pass each filter that was given.
Status list_tickets(const OptionMap& options, std::vector<Ticket> tickets, std::ostream& out) {
  const bool all = has(options, "all");
  std::vector<Ticket> kept;
  for (Ticket& t : tickets) {
    if (!all && !t.is_open()) continue;
    // The pairs point into `t`, so `t` may be moved from only after the filter loop has ended.
    const std::pair<const char*, const std::string*> filters[] = {{"target", &t.target},
                                                                  {"kind", &t.kind},
                                                                  {"status", &t.status},
                                                                  {"family", &t.family}};
    bool keep = true;
    for (const auto& [name, field] : filters) {
      auto it = options.find(name);
      // A case-insensitive substring test, not equality: the value "1" keeps target "run1" and
      // drops "run".
      if (it != options.end() && !contains_ci(*field, it->second)) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(std::move(t));
  }
  if (kept.empty()) {
    out << "(нет тикетов)\n";
    return {};
  }
  if (has(options, "weight")) {
    // Weights compare as text, so "5" comes before "10". Equal weights go by hits, highest first,
    // and the stable sort leaves full ties in load order.
    std::stable_sort(kept.begin(), kept.end(), [](const Ticket& a, const Ticket& b) {
      if (a.weight != b.weight) return a.weight > b.weight;
      return ticket_hits_value(a.hits) > ticket_hits_value(b.hits);
    });
  } else {
    // The name settles equal hits, so the order of tickets with different names does not depend on
    // how they were loaded.
    std::stable_sort(kept.begin(), kept.end(), [](const Ticket& a, const Ticket& b) {
      auto ha = ticket_hits_value(a.hits), hb = ticket_hits_value(b.hits);
      if (ha != hb) return ha > hb;
      return a.name < b.name;
    });
  }
  for (const Ticket& t : kept) {
    // The symptom is clipped by characters, not bytes, so Cyrillic text is not cut inside a
    // letter. Hits are printed as stored, even when they are not a number.
    out << terminal_line(fmt::format("{} | {} {} | {} | hits {} | {}", t.name, t.status, t.kind,
                                     t.target, t.hits, clip_chars(ticket_symptom(t.text), 90)))
        << '\n';
  }
  return {};
}

// Of the options only `all` matters here; the list filters are not applied. `words[0]` is the
// subcommand itself, hence the check for two words, and words after the needle are ignored.
Status grep_tickets(const OptionMap& options, const std::vector<std::string>& words,
                    std::vector<Ticket> tickets, std::ostream& out) {
  if (words.size() < 2) return Error("нужно что искать");
  const std::string& needle = words[1];
  const bool all = has(options, "all");
  std::vector<Ticket> found;
  for (Ticket& t : tickets) {
    // The match runs before the move, as the body of the `if` needs an intact ticket.
    if ((all || t.is_open()) && ticket_grep_match(t, needle)) found.push_back(std::move(t));
  }
  std::stable_sort(found.begin(), found.end(), [](const Ticket& a, const Ticket& b) {
    return ticket_hits_value(a.hits) > ticket_hits_value(b.hits);
  });
  if (found.empty()) out << "(нет совпадений)\n";
  for (const Ticket& t : found) {
    out << terminal_line(fmt::format("{} | {} {} | hits {} | {}", t.name, t.status, t.kind, t.hits,
                                     clip_chars(ticket_symptom(t.text), 100)))
        << '\n';
  }
  return {};
}

// Tries `query` as a name prefix, and searches the tickets only if no name starts with it, so a
// prefix hit hides matches in texts. Closed tickets are considered in both passes.
Status show_ticket(const OptionMap& options, const std::vector<std::string>& words,
                   const std::vector<Ticket>& tickets, std::ostream& out) {
  if (words.size() < 2) return Error("нужно имя тикета (можно префикс)");
  const std::string& query = words[1];
  // Pointers into `tickets`, which stays unchanged for the whole call.
  std::vector<const Ticket*> candidates;
  for (const Ticket& t : tickets) {
    if (t.name.starts_with(query)) candidates.push_back(&t);
  }
  if (candidates.empty()) {
    for (const Ticket& t : tickets) {
      if (ticket_grep_match(t, query)) candidates.push_back(&t);
    }
  }
  if (candidates.empty()) return Error(fmt::format("тикет не найден: {}", query));
  if (candidates.size() > 1) {
    // The candidates go to `out` as a normal listing, and the error that follows carries only
    // their number.
    for (const Ticket* t : candidates) {
      out << terminal_line(fmt::format("{} | {} | {}", t->name, t->status, t->target)) << '\n';
    }
    return Error(fmt::format("под {} подходит {} тикетов — уточни",
                             quoted_value(query, Quote::kGuillemets), candidates.size()));
  }
  const Ticket& t = *candidates.front();
  if (has(options, "full")) out << fmt::format("# {}\n", t.path.string());
  out << terminal_text(t.text);
  return {};
}

// Only open tickets are grouped. One without a target is counted under the empty string and gets a
// row with a blank name.
void ticket_stats(const std::vector<Ticket>& tickets, std::ostream& out) {
  std::map<std::string, std::size_t> per_target;
  std::size_t open = 0;
  for (const Ticket& t : tickets) {
    if (!t.is_open()) continue;
    ++open;
    ++per_target[t.target];
  }
  out << fmt::format("всего {} | открытых {} | закрытых {}\n", tickets.size(), open,
                     tickets.size() - open);
  out << "\nоткрытые по target:\n";
  // The map gives byte order; a stable sort by count keeps it for ties.
  std::vector<std::pair<std::string, std::size_t>> rows(per_target.begin(), per_target.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // Three is a minimum width: a count of 1000 is printed whole and shifts its row by one column.
  for (const auto& [target, count] : rows)
    out << fmt::format("  {:>3}  {}\n", count, terminal_line(target));
}

}  // namespace

Status cmd_tickets(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  auto config = load_command_config(cli.options);
  if (!config) return config.take_error();
  const std::vector<std::string>& words = cli.positional;
  std::vector<Ticket> tickets = load_tickets(config->tickets_dir);
  Status result;
  if (words.empty()) {
    // Moving is fine because just one branch runs and `tickets` is not used after it.
    result = list_tickets(cli.options, std::move(tickets), out);
  } else if (words[0] == "stats") {
    ticket_stats(tickets, out);
  } else if (words[0] == "show") {
    result = show_ticket(cli.options, words, tickets, out);
  } else if (words[0] == "grep") {
    result = grep_tickets(cli.options, words, std::move(tickets), out);
  } else {
    // Words that are not subcommands end here, including one typed after a plain flag: `--target
    // tui` leaves "tui" as the first positional word.
    result = Error(fmt::format("неизвестная подкоманда tickets: {}", words[0]));
  }
  // Reached on failure too, so the candidates listed by `show` are flushed before the caller gets
  // the error.
  out << std::flush;
  return result;
}

}  // namespace brelk
