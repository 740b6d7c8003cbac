// The devices paired with this server, as authentication reads them: only
// the SHA-256 digest of each device token is kept, never the token.
#ifndef BRELK_SURFACE_PAIRED_CLIENTS_H_
#define BRELK_SURFACE_PAIRED_CLIENTS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brelk {

struct Client {
  std::string id;
  std::string name;
  std::string token_sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_seen;  // none when absent or null
};

// The client list behind its blocking lock (held only for short walks,
// never across a wait).
struct PairedClients {
  std::mutex lock;
  std::vector<Client> clients;
};

}  // namespace brelk

#endif  // BRELK_SURFACE_PAIRED_CLIENTS_H_
