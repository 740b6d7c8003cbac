/*
 * Maps a command word to one call and turns the Status it returns into an exit code and an error
 * text. The commands written out here talk to the agent through desk_request, or to the machine
 * itself over ssh, and print what came back as short lines. They share no state in memory: the
 * host, the snapshot's refs and the token are looked up again for each command. The first failing
 * step ends a command, and its error travels up to desk_main unprinted.
 */
#include "desk_commands.h"

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "client_commands.h"
#include "deploy.h"
#include "desk_request.h"
#include "desk_state.h"
#include "platform/fs.h"
#include "remote.h"
#include "tunnel.h"

namespace brelk::desk {
namespace {

// A member as its JSON text; a missing one as nothing.
std::string json_text_of(const boost::json::object& reply, std::string_view key) {
  // The value is serialized, not unwrapped: the number 7 gives 7, while a string would keep its
  // quotes.
  auto it = reply.find(key);
  return it == reply.end() ? std::string() : to_json_text(it->value());
}

// Reads the address table kept for this host. A file that is missing, unreadable or not JSON
// counts as "no snapshot yet" and gives [], so `act` can still be sent.
boost::json::value snapshot_refs(const std::string& host) {
  auto text = read_file(desk_state_path(host) / "refs.json");
  if (!text) return boost::json::array();
  auto value = parse_json(*text, JsonDuplicates::kKeepLast);
  if (!value) return boost::json::array();
  return std::move(*value);
}

// An ok reply proves that tunnel, agent and token work together; its session and pid are what
// `status` and `launch` print.
Result<boost::json::object> ping(const DeskOptions& options) {
  return desk_request(options, {{"cmd", "ping"}});
}

}  // namespace

// Checks everything it can before sending: host first, then the presence of the text, its JSON
// syntax and its outer type. A missing host is therefore reported even when the actions are wrong
// too.
Status desk_act(const DeskArgs& args, std::ostream& out) {
  auto host = desk_target_host(args.options);
  if (!host) return host.take_error();
  std::string text;
  // --json wins over free words. In `act ignored '[...]'` the free words are "ignored" and the
  // array, so free[1] is the array; a single free word is not enough and ends in the error below.
  if (auto json = args.options.find("json"); json != args.options.end()) {
    text = json->second;
  } else if (args.free.size() >= 2) {
    text = args.free[1];
  } else {
    return Error("desk act: нужен --json '<массив действий>'");
  }
  auto actions = parse_json(text, JsonDuplicates::kKeepLast);
  if (!actions) return Error("desk act: не JSON: " + actions.error().message());
  if (!actions->is_array()) {
    return Error("desk act: ожидается массив действий, напр. [{\"click\":\"e3\"}]");
  }
  // Addresses such as e1 in the actions are entries of the stored table, so the table travels with
  // each request. The window is null when --window was not given.
  auto reply = desk_request(args.options, {{"cmd", "act"},
                                           {"window", window_option(args.options)},
                                           {"actions", std::move(*actions)},
                                           {"refs", snapshot_refs(*host)},
                                           {"focus_window", true}});
  if (!reply) return reply.take_error();
  auto results = reply->find("results");
  // A reply without a results array is still a success; there is just nothing to print.
  if (results == reply->end() || !results->value().is_array()) return {};
  for (const auto& item : results->value().as_array()) {
    // A result that is not a string, such as 5, still gets its line, a bare mark, so the lines
    // stay in step with the results.
    if (!item.is_string()) {
      print_line(out, "✓ ");
      continue;
    }
    std::string_view line = item.as_string();
    // Failure of a single action shows only in its text, which then starts with "ошибка". It
    // changes the mark, not the exit code: the exchange itself succeeded.
    print_line(out, (line.starts_with("ошибка") ? "✗ " : "✓ ") + std::string(line));
  }
  return {};
}

Status desk_focus(const DeskOptions& options, std::ostream& out) {
  auto reply = desk_request(options, {{"cmd", "focus"}, {"window", window_option(options)}});
  if (!reply) return reply.take_error();
  print_line(out, "в фокусе: " + clip_chars(text_or_empty(*reply, "window"), 60));
  return {};
}

// An agent that can't be reached through the tunnel is an answer to the question asked, so it goes
// to out with exit code 0. Once the tunnel is up, a failed ping is an error with exit code 1.
Status desk_status(const DeskOptions& options, std::ostream& out) {
  auto host = desk_target_host(options);
  if (!host) return host.take_error();
  if (auto tunnel = ensure_tunnel(*host, agent_port(options)); !tunnel) {
    print_line(out, fmt::format("агент на {} недоступен: {}", *host, tunnel.error().message()));
    return {};
  }
  auto reply = ping(options);
  if (!reply) return reply.take_error();
  print_line(out, fmt::format("агент на {} жив: сессия {}, pid {}", *host,
                              json_text_of(*reply, "session"), json_text_of(*reply, "pid")));
  return {};
}

// Works over ssh alone and needs neither tunnel nor token, so it does not depend on the agent
// answering. The system is probed first because stop_remote_agents has to be told which one it
// deals with.
Status desk_stop(const DeskOptions& options, std::ostream& out) {
  auto host = desk_target_host(options);
  if (!host) return host.take_error();
  auto os = remote_os(*host);
  if (!os) return os.take_error();
  if (auto s = stop_remote_agents(*host, *os); !s) return s;
  print_line(out, "агент остановлен на " + *host);
  return {};
}

// The order matters: the agent must be running before the tunnel and the ping can reach it. The
// "запущен" line is printed before the tunnel is tried, so after a later failure the user can see
// how far the launch got. The ping loads the token file afresh, so a token stored during the
// deploy is the one sent.
Status desk_launch(const DeskOptions& options, std::ostream& out) {
  auto host = desk_target_host(options);
  if (!host) return host.take_error();
  const auto port = agent_port(options);
  if (auto s = deploy_agent(*host, port); !s) return s;
  print_line(out, fmt::format("агент запущен на {}, порт {} (в сессии пользователя)", *host, port));
  if (auto tunnel = ensure_tunnel(*host, port); !tunnel) return tunnel.take_error();
  auto reply = ping(options);
  if (!reply) return reply.take_error();
  print_line(out, fmt::format("готов: сессия {}, pid {}", json_text_of(*reply, "session"),
                              json_text_of(*reply, "pid")));
  return {};
}

int desk_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    print_line(out, kDeskHelp);
    return 0;
  }
  // The command word is left out of the parse, so free[0] is the first free word after it.
  DeskArgs parsed = parse_desk_args({args.begin() + 1, args.end()});
  parsed.command = args[0];
  const auto& options = parsed.options;
  const std::string& word = parsed.command;
  Status result;
  if (word == "launch") {
    result = desk_launch(options, out);
  } else if (word == "stop") {
    result = desk_stop(options, out);
  } else if (word == "apps") {
    result = desk_apps(options, out);
  } else if (word == "snap") {
    result = desk_snap(options, out);
  } else if (word == "act") {
    result = desk_act(parsed, out);
  } else if (word == "shot") {
    result = desk_shot(options, out);
  } else if (word == "focus") {
    result = desk_focus(options, out);
  } else if (word == "status") {
    result = desk_status(options, out);
  } else {
    // Words are compared exactly, and this is the one path to exit code 2; no host has been looked
    // up yet.
    err << "desk: неизвестная команда " << word << '\n' << kDeskShortDescription << '\n' << std::flush;
    return 2;
  }
  if (!result) {
    // Flushing out first keeps progress lines ahead of the error when both streams end in the same
    // terminal.
    out << std::flush;
    err << result.error().message() << '\n' << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace brelk::desk
