/*
 * Talks to a running core over its HTTP API to open a pairing invitation and to list or revoke
 * paired devices. Both commands follow the same path: answer help, build a client from the
 * options, send one request, then print the reply. Replies are read through small helpers that
 * replace missing or mistyped fields with a default, so an odd reply still prints instead of
 * failing.
 */
#include "cli/pair_command.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/routes.h"
#include "base/terminal_text.h"
#include "tui/api_client.h"

namespace brelk {

namespace json = boost::json;

const std::string_view kPairUsage =
    "brelk pair [--config PATH] [--endpoint URL] [--token-file PATH]\n"
    "  открыть приглашение: код на 5 минут и адрес для приложения\n";

const std::string_view kClientsUsage =
    "brelk clients            — подключённые устройства\n"
    "  brelk clients revoke <id>  — отозвать (токен перестаёт работать сразу)\n";

namespace {

// The parser strips only pairs of dashes, so "--h" gets here as "h" while "-h" is a positional
// word.
bool wants_help(const CliOptions& cli) {
  return cli.options.contains("help") || cli.options.contains("h");
}

CliClientOptions client_options(const CliOptions& cli) {
  CliClientOptions o;
  o.config = config_option(cli.options);
  // Assigned only when given, so that otherwise the default of CliClientOptions stays in place.
  if (auto file = option_value(cli.options, "token-file")) o.token_file = *file;
  o.endpoint = option_value(cli.options, "endpoint");
  return o;
}

// Returns null both when v is not an object and when the name is absent, so callers need a single
// check. The pointer leads into v and must not outlive it.
const json::value* member(const json::value& v, std::string_view name) {
  const json::object* o = v.if_object();
  return o ? o->if_contains(name) : nullptr;
}

// As printed: what a device claimed (its name) or the core sent is shown
// with its control characters visible, never obeyed by the terminal.
std::string text_or_question_mark(const json::value& v, std::string_view name) {
  const json::value* m = member(v, name);
  return m && m->is_string() ? terminal_line(m->get_string()) : std::string("?");
}

// Anything but a non-negative integer counts as 0.
std::uint64_t seconds_left(const json::value& reply) {
  const json::value* m = member(reply, "seconds_left");
  if (!m) return 0;
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tested. A
  // fraction such as 61.5 is neither and gives 0.
  if (m->is_uint64()) return m->get_uint64();
  if (m->is_int64() && m->get_int64() >= 0) return static_cast<std::uint64_t>(m->get_int64());
  return 0;
}

// Only an integer above zero counts as used; 0, -1, 1.5, null or a missing field mean the device
// has not signed in yet.
bool was_used(const json::value& client) {
  const json::value* m = member(client, "last_seen");
  if (!m) return false;
  return (m->is_uint64() && m->get_uint64() > 0) || (m->is_int64() && m->get_int64() > 0);
}

}  // namespace

boost::asio::awaitable<Status> cmd_pair(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  if (wants_help(cli)) {
    out << kPairUsage;
    co_return Status();
  }
  auto made = cli_api_client(client_options(cli));
  if (!made) co_return made.error();
  auto reply = co_await request_json(made->client, "POST", std::string(route::kPairStart),
                                     json::value(json::object()));
  if (!reply) co_return Error(fmt::format("ядро не ответило: {}", reply.error().message()));

  const std::uint64_t seconds = seconds_left(*reply);
  out << fmt::format("Код пейринга: {}\n", text_or_question_mark(*reply, "code"));
  // Minutes are not split into hours: 299 prints as 4:59, 65 as 1:05 and 3600 as 60:00.
  out << fmt::format("Действует {}:{:02}.\n", seconds / 60, seconds % 60);
  // The addresses are optional. If the field is missing or is no array, the code and its validity
  // are still printed; elements that aren't strings are skipped.
  if (const json::value* endpoints = member(*reply, "endpoints"); endpoints && endpoints->is_array()) {
    for (const auto& e : endpoints->get_array()) {
      if (e.is_string()) out << fmt::format("Адрес: {}\n", terminal_line(e.get_string()));
    }
  }
  out << "Введите адрес и код в приложении — токен оно получит само.\n";
  co_return Status();
}

boost::asio::awaitable<Status> cmd_clients(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  if (wants_help(cli)) {
    out << kClientsUsage;
    co_return Status();
  }
  auto made = cli_api_client(client_options(cli));
  if (!made) co_return made.error();

  if (!cli.positional.empty() && cli.positional[0] == "revoke") {
    // Checked before any request is made, so a forgotten id sends nothing to the core.
    if (cli.positional.size() < 2) co_return clients_revoke_missing_id();
    const std::string& id = cli.positional[1];
    // Encoded, so an id with "/" or ".." can never name another route.
    auto reply = co_await request_json(made->client, "DELETE",
                                       route::fill(route::kClient, encode_path_segment(id)));
    if (!reply) co_return Error(fmt::format("отзыв не удался: {}", reply.error().message()));
    out << fmt::format("отозвано: {}\n", id);
    co_return Status();
  }

  auto reply = co_await request_json(made->client, "GET", std::string(route::kClients));
  if (!reply) co_return Error(fmt::format("ядро не ответило: {}", reply.error().message()));
  const json::value* clients = member(*reply, "clients");
  // A named object, so that the reference below can bind to it without copying and stays valid
  // through the loop.
  const json::array empty;
  const json::array& list = clients && clients->is_array() ? clients->get_array() : empty;
  // A missing or mistyped "clients" field ends up here too, and reads as no devices.
  if (list.empty()) out << "подключённых устройств нет\n";
  for (const auto& c : list) {
    out << fmt::format("{} · {} · создан {}\n", text_or_question_mark(c, "name"),
                       text_or_question_mark(c, "id"), was_used(c) ? "использовался" : "ещё не входил");
  }
  co_return Status();
}

}  // namespace brelk
