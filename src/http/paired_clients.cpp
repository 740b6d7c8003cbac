#include "http/paired_clients.h"

#include <algorithm>

#include "base/digest.h"

namespace brelk {

void PairedClients::change(const std::function<void(std::vector<Client>&)>& edit) {
  std::vector<std::shared_ptr<WakeSignal>> woken;
  {
    std::lock_guard<std::mutex> g(lock);
    edit(clients);
    std::erase_if(watchers_, [&](const std::weak_ptr<WakeSignal>& w) {
      auto signal = w.lock();
      if (!signal) return true;
      woken.push_back(std::move(signal));
      return false;
    });
  }
  // Woken outside the lock: a wake-up may run the watcher's check at once,
  // which takes the lock again.
  for (auto& signal : woken) signal->wake();
}

bool PairedClients::holds(std::string_view token_sha256) {
  std::lock_guard<std::mutex> g(lock);
  return std::any_of(clients.begin(), clients.end(),
                     [&](const Client& c) { return constant_time_equal(c.token_sha256, token_sha256); });
}

void PairedClients::watch(const std::shared_ptr<WakeSignal>& signal) {
  std::lock_guard<std::mutex> g(lock);
  std::erase_if(watchers_, [](const std::weak_ptr<WakeSignal>& w) { return w.expired(); });
  watchers_.push_back(signal);
}

boost::asio::awaitable<void> until_revoked(std::shared_ptr<PairedClients> clients,
                                           std::string token_sha256) {
  auto signal = co_await WakeSignal::make();
  // Watching before the first look: a change between the look and the
  // wait still wakes it.
  clients->watch(signal);
  while (clients->holds(token_sha256)) {
    if (!co_await signal->wait()) co_return;
  }
}

}  // namespace brelk
