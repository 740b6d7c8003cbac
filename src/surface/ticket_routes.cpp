/*
 * Answers HTTP requests from the ticket files of one directory. Each handler takes the directory
 * from the loaded config, then does its file work in a lambda on the blocking pool. The list and
 * the single lookup both go through load_tickets, so a requested name is only compared with loaded
 * names and never becomes part of a path.
 */
#include "surface/ticket_routes.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "api/routes.h"
#include "base/text.h"
#include "http/api_error.h"
#include "http/blocking_reply.h"
#include "platform/fs.h"
#include "runtime/tickets.h"
#include "surface/route_binding.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using boost::asio::awaitable;

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The finished reply object beside its two sort keys, so sorting need not read values back out of
// the JSON.
struct Listed {
  std::uint64_t mtime = 0;
  std::string name;
  json::object item;
};

}  // namespace

json::array ticket_list(const fs::path& tickets_dir) {
  std::vector<Listed> listed;
  for (Ticket& t : load_tickets(tickets_dir)) {
    Listed l;
    l.mtime = mtime_seconds(t.path);
    l.name = t.name;
    l.item = json::object{
        {"name", t.name},
        {"status", std::move(t.status)},
        {"kind", std::move(t.kind)},
        {"target", std::move(t.target)},
        {"family", std::move(t.family)},
        {"weight", std::move(t.weight)},
        {"hits", ticket_hits_value(t.hits)},
        {"symptom", clip_chars(ticket_symptom(t.text), kTicketSymptomChars)},
        {"mtime", l.mtime},
    };
    listed.push_back(std::move(l));
  }
  // With c at time 50 and b and a both at 90, the order is a, b, c. The name breaks ties, so equal
  // times do not leave the order to std::sort, which is not stable.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.name < b.name;
  });
  json::array out;
  out.reserve(listed.size());
  for (Listed& l : listed) out.push_back(std::move(l.item));
  return out;
}

bool is_valid_ticket_name(std::string_view name) {
  // The empty test must come first, as front() needs a character. "a.b" passes, "a..b" and ".a" do
  // not.
  if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::optional<TicketText> find_ticket(const fs::path& tickets_dir, const std::string& name) {
  // Checked again here: the name reaches no directory unless it passes.
  if (!is_valid_ticket_name(name)) return std::nullopt;
  for (Ticket& t : load_tickets(tickets_dir)) {
    if (t.name == name) return TicketText{std::move(t.name), std::move(t.text)};
  }
  return std::nullopt;
}

namespace {

awaitable<HttpResponse> list_tickets(ServerState& state, const RouteRequest&) {
  const fs::path dir = state.config.loaded().tickets_dir;
  // The lambda may refer to dir because the coroutine frame keeps it alive across the co_await.
  co_return co_await blocking_reply(state.blocking.get(), [&dir] {
    return HttpResponse::json(200, json::object{{"tickets", ticket_list(dir)}});
  });
}

awaitable<HttpResponse> get_ticket(ServerState& state, const RouteRequest& r) {
  const std::string name = r.param("name");
  // find_ticket gives none for a refused name too; testing here lets the client hear "invalid"
  // instead of "not found", and spares the pool the job.
  if (!is_valid_ticket_name(name)) {
    co_return api_error(error_code::kInvalid, "invalid ticket name").response();
  }
  const fs::path dir = state.config.loaded().tickets_dir;
  co_return co_await blocking_reply(state.blocking.get(), [&dir, &name] {
    auto found = find_ticket(dir, name);
    if (!found) return api_error(error_code::kNotFound, "ticket not found").response();
    return HttpResponse::json(
        200, json::object{{"body", std::move(found->body)}, {"name", std::move(found->name)}});
  });
}

}  // namespace

std::vector<RouteSpec> ticket_routes(const std::shared_ptr<ServerState>& state) {
  return {
      {"GET", route::kTickets, with_state(state, list_tickets)},
      {"GET", route::kTicket, with_state(state, get_ticket)},
  };
}

}  // namespace brelk
