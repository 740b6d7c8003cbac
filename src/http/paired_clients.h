// The devices paired with this server, as authentication reads them: only
// the SHA-256 digest of each device token is kept, never the token. Streams
// opened with a device's token watch the list and end once the device is
// gone from it.
#ifndef BRELK_HTTP_PAIRED_CLIENTS_H_
#define BRELK_HTTP_PAIRED_CLIENTS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/wake_signal.h"

namespace brelk {

struct Client {
  std::string id;
  std::string name;
  std::string token_sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_seen;  // none when absent or null
};

// The client list behind its blocking lock (held only for short walks,
// never across a wait), and the signals of those watching it.
struct PairedClients {
  std::mutex lock;
  std::vector<Client> clients;

  // Changes the list under the lock, then wakes every watcher. Every change
  // once serving has begun goes through here (claim, revoke, reload).
  void change(const std::function<void(std::vector<Client>&)>& edit);

  // Whether a device of that token digest is in the list now.
  bool holds(std::string_view token_sha256);

  // Wakes `signal` on every later change while it lives; the list keeps it
  // weakly, so a watcher that is gone costs nothing.
  void watch(const std::shared_ptr<WakeSignal>& signal);

 private:
  std::vector<std::weak_ptr<WakeSignal>> watchers_;  // under `lock`
};

// Returns once no device of that token digest is in the list: at once when
// there is none now, else at the change that removes the last one.
// Cancellable.
boost::asio::awaitable<void> until_revoked(std::shared_ptr<PairedClients> clients,
                                           std::string token_sha256);

}  // namespace brelk

#endif  // BRELK_HTTP_PAIRED_CLIENTS_H_
