// Open pages learn when the provider or the model in force changes,
// whoever changed it: this server's routes, another process of this
// program, an edit by hand. The configuration file is looked at every
// `period`; when its stamp moved and the active provider or the model now
// reads differently, {"active_provider","model","type":"settings.updated"}
// goes out on the global stream.
#ifndef BRELK_SURFACE_SETTINGS_WATCH_H_
#define BRELK_SURFACE_SETTINGS_WATCH_H_

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "surface/server_state.h"

namespace brelk {

inline constexpr std::chrono::milliseconds kSettingsWatchPeriod{1000};

// Runs until cancelled.
boost::asio::awaitable<void> watch_settings(std::shared_ptr<ServerState> state,
                                            std::chrono::milliseconds period);

}  // namespace brelk

#endif  // BRELK_SURFACE_SETTINGS_WATCH_H_
