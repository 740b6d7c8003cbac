/*
 * Builds a message from the positional words or, failing that, from standard input, and leaves it
 * in the mailbox of the named session. Unlike commands that fall back to the newest session, this
 * one requires --session.
 */
#include "cli/steer_command.h"

#include <iterator>

#include <fmt/format.h>

#include "base/unicode.h"
#include "cli/options.h"
#include "log/mailbox.h"

namespace brelk {

Status cmd_steer(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::istream& in = args.in;
  std::ostream& err = args.err;
  auto config = load_command_config(cli.options);
  if (!config) return config.take_error();
  auto it = cli.options.find("session");
  if (it == cli.options.end()) return Error("steer: нужен --session <ID>");
  const std::string& id = it->second;

  std::string message;
  for (const auto& word : cli.positional) {
    // Comparing addresses finds the first word even when it is empty, so "" and "a" join as " a".
    if (!message.empty() || &word != &cli.positional.front()) message += ' ';
    message += word;
  }
  // Words that are all blank count as no message and lead to standard input; other words are
  // delivered untrimmed.
  if (trim(message).empty()) {
    // A read error keeps what was read.
    std::string piped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    message = std::string(trim(piped));
  }
  if (message.empty()) return Error("steer: пустое сообщение");

  if (auto st = deliver_mail(config->mail_dir, id, "human", "steer", message); !st) return st;
  err << fmt::format("[brelk] steer → {}\n", id) << std::flush;
  return {};
}

}  // namespace brelk
