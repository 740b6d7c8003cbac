/*
 * Turns the command line into one call of a command function and its outcome into an exit code.
 * Help is answered first, without looking at the environment; for other input the context is
 * resolved once and handed to the chosen command with the remaining words.
 */
#include "agent_main.h"

#include <fmt/format.h>

#include "agent_family.h"
#include "agent_follow.h"
#include "agent_mail.h"

namespace brelk::agent {

int agent_main(const std::vector<std::string>& args, const EnvLookup& env, AgentIo& io) {
  if (args.empty()) {
    io.out << agent_help_text() << '\n' << std::flush;
    return 1;
  }
  if (args[0] == "-h" || args[0] == "--help") {
    io.out << agent_help_text() << '\n' << std::flush;
    return 0;
  }
  const AgentContext context = resolve_agent_context(env);
  const std::string& command = args[0];
  const std::vector<std::string> words(args.begin() + 1, args.end());

  // Starts as the error for an unknown command, so a word that matches no branch needs no final
  // else.
  CommandResult result = Error(fmt::format("agent: неизвестная команда {}", command));
  if (command == "start") {
    result = cmd_start(context, words, io);
  } else if (command == "wait") {
    result = cmd_wait(context, words, io);
  } else if (command == "status") {
    result = cmd_status(context, words, io);
  } else if (command == "result") {
    result = cmd_result(context, words, io);
  } else if (command == "ask") {
    result = cmd_ask(context, words, io);
  } else if (command == "send") {
    result = cmd_send(context, words, io);
  } else if (command == "broadcast") {
    result = cmd_broadcast(context, words, io);
  } else if (command == "peers") {
    result = cmd_peers(context, io);
  } else if (command == "list") {
    result = cmd_list(context, io);
  } else if (command == "kill") {
    result = cmd_kill(context, words, io);
  }
  if (!result) {
    // Output already written is flushed before the error text, which keeps the two in order when
    // both streams reach the same place.
    io.out << std::flush;
    io.err << result.error().message() << '\n' << std::flush;
    return 1;
  }
  return *result;
}

}  // namespace brelk::agent
