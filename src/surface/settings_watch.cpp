/*
 * Polls the configuration file and announces a changed provider or model on the global channel.
 * Each round compares the file's stamp first and reloads the settings only if it moved. File work
 * goes through run_blocking, and the loop has no exit of its own.
 */
#include "surface/settings_watch.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "async/blocking.h"
#include "base/unicode.h"
#include "config/cfg.h"
#include "config/locations.h"
#include "platform/fs.h"

namespace brelk {

namespace {

// The global stream's message type for a change of the settings in force.
constexpr std::string_view kSettingsUpdated = "settings.updated";

// What pages show of the settings: the active provider and the model in force.
struct Shown {
  std::string active_provider;
  std::string model;
  bool operator==(const Shown&) const = default;
};

// The provider is trimmed, so an edit of the spaces around it is no change; the model is compared
// as it stands.
Shown shown_now(ConfigInForce& in_force) {
  const ConfigSnapshot config = in_force.reload();
  return Shown{std::string(trim(config->active_provider)), config->model};
}

}  // namespace

boost::asio::awaitable<void> watch_settings(std::shared_ptr<ServerState> state,
                                            std::chrono::milliseconds period) {
  const std::filesystem::path path = state->config.loaded().path ? *state->config.loaded().path
                                                                 : config_file_path();
  struct Look {
    std::optional<FileStamp> stamp;
    Shown shown;
  };
  // Braces evaluate left to right, so the stamp is taken before the settings. A write between the
  // two leaves an old stamp, and the next round looks again; the other order could miss it.
  auto look = [&] { return Look{file_stamp(path), shown_now(state->config)}; };
  Look last = co_await run_blocking(state->blocking.get(), look);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const std::optional<FileStamp> stamp = co_await run_blocking(state->blocking.get(),
                                                                 [&] { return file_stamp(path); });
    if (stamp == last.stamp) continue;
    Look now = co_await run_blocking(state->blocking.get(), look);
    const bool changed = now.shown != last.shown;
    // Stored even when nothing shown changed, or an unrelated edit would cause a reload every
    // round.
    last = std::move(now);
    if (!changed) continue;
    state->global_channel.send(boost::json::object{{"active_provider", last.shown.active_provider},
                                                   {"model", last.shown.model},
                                                   {"type", kSettingsUpdated}});
  }
}

}  // namespace brelk
