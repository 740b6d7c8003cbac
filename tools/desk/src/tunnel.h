// The local port forward to the agent's loopback port: one `ssh -N -L`
// process of its own session that outlives `desk`, recorded in tunnel.json
// of the state directory and reused while it is still our forward.
#ifndef BRELK_DESK_TUNNEL_H_
#define BRELK_DESK_TUNNEL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelk::desk {

struct TunnelState {
  std::string host;
  std::uint16_t local = 0;
  std::uint32_t pid = 0;
  std::uint16_t remote = 0;

  bool operator==(const TunnelState&) const = default;
};

// The record as stored: compact JSON, keys in ascending order, no line feed.
std::string tunnel_state_json(const TunnelState& state);
// Lenient: anything but an object with the four fields of the right types
// is no record.
std::optional<TunnelState> parse_tunnel_state(std::string_view text);

// The arguments after "ssh" of the forward.
std::vector<std::string> forward_arguments(std::uint16_t local, std::uint16_t remote,
                                           const std::string& host);

// Whether the recorded pid is, right now, our user's ssh forward with
// exactly the recorded ports and host. A pid reused by anything else is not.
bool is_recorded_forward(const TunnelState& state);

// Whether 127.0.0.1 accepts a connection on `port` within 400 ms.
bool port_accepts(std::uint16_t port);

// The local port of a working forward to `remote_port` on `host`: the
// recorded one when it still holds, else a new one (an old forward of ours
// is ended first). Waits up to `tunnel_open_limit()` for a new forward to
// come up.
Result<std::uint16_t> ensure_tunnel(const std::string& host, std::uint16_t remote_port);

}  // namespace brelk::desk

#endif  // BRELK_DESK_TUNNEL_H_
