// One request to the desk agent: a new connection through the forward, one
// compact JSON line each way (the request's keys in ascending order, the
// launch's token added), then the connection is closed.
#ifndef BRELK_DESK_DESK_REQUEST_H_
#define BRELK_DESK_DESK_REQUEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "desk_cli.h"

namespace brelk::desk {

// The reply object when its `ok` is the boolean true; else the error text.
Result<boost::json::object> desk_request(const DeskOptions& options, boost::json::object request);

// The same exchange with an agent already reachable on 127.0.0.1:`local_port`.
Result<boost::json::object> exchange_with_agent(std::uint16_t local_port,
                                                const boost::json::object& request,
                                                const std::optional<std::string>& token);

// The request line as sent: compact, keys sorted, `token` added when there
// is one, a line feed at the end.
std::string request_line(boost::json::object request, const std::optional<std::string>& token);

// What one reply line (as received, line feed included) means.
Result<boost::json::object> read_reply(const std::string& address, std::string_view line);

}  // namespace brelk::desk

#endif  // BRELK_DESK_DESK_REQUEST_H_
