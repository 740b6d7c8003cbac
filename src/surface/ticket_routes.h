// The read-only ticket routes: GET /v1/tickets lists the tickets of the
// tickets directory with their header fields, a short symptom and the file's
// time, newest first; GET /v1/tickets/{name} gives one ticket's whole text.
// Nothing is cached: every request reads the directory again, on the
// blocking pool.
#ifndef BRELK_SURFACE_TICKET_ROUTES_H_
#define BRELK_SURFACE_TICKET_ROUTES_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

// Symptoms longer than this many characters are clipped, "…" appended.
inline constexpr std::size_t kTicketSymptomChars = 200;

// The list of GET /v1/tickets: one object per ticket, newest first, equal
// times by name in byte order.
boost::json::array ticket_list(const std::filesystem::path& tickets_dir);

// A name a ticket can be asked for by: ASCII letters, digits, ".", "_" and
// "-", not starting with "." and without "..".
bool is_valid_ticket_name(std::string_view name);

struct TicketText {
  std::string name;
  std::string body;
};

// The ticket of exactly that name, or none (also for a refused name).
std::optional<TicketText> find_ticket(const std::filesystem::path& tickets_dir, const std::string& name);

std::vector<RouteSpec> ticket_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_TICKET_ROUTES_H_
