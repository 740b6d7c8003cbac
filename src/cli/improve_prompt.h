// The instruction that starts a self-improvement session: one fixed text
// with the repository, the open tickets, the tickets directory, the
// instance directory and the date filled in.
#ifndef BRELK_CLI_IMPROVE_PROMPT_H_
#define BRELK_CLI_IMPROVE_PROMPT_H_

#include <filesystem>
#include <span>
#include <string>

#include "runtime/tickets.h"

namespace brelk {

// The unfilled text, the build tool's name already in its checking step.
std::string improve_prompt_template();

// The blocks of the open tickets in the given order, joined by one line
// feed; "(открытых тикетов нет)" when none is open.
inline std::string improve_tickets_block(std::span<const Ticket> tickets) {
  return open_tickets_block(tickets, print_open_ticket);
}

struct ImprovePromptValues {
  std::filesystem::path repo;
  std::string tickets;  // improve_tickets_block
  std::filesystem::path tickets_dir;
  std::filesystem::path instance;
  std::string date;  // "YYYY-MM-DD", UTC
};

// The template with "{{REPO}}", "{{TICKETS}}", "{{TICKETS_DIR}}",
// "{{INSTANCE}}" and "{{DATE}}" replaced everywhere, in that order: a value
// that itself holds a later placeholder has it filled as well.
std::string fill_improve_prompt(const ImprovePromptValues& values);

}  // namespace brelk

#endif  // BRELK_CLI_IMPROVE_PROMPT_H_
