#include "config/config_in_force.h"

#include <utility>

#include "config/cfg.h"

namespace brelk {

ConfigInForce::ConfigInForce(Config loaded)
    : loaded_(std::make_shared<const Config>(std::move(loaded))), current_(loaded_) {}

void ConfigInForce::reset(Config loaded) {
  std::lock_guard lock(mutex_);
  loaded_ = std::make_shared<const Config>(std::move(loaded));
  current_ = loaded_;
}

ConfigSnapshot ConfigInForce::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

ConfigSnapshot ConfigInForce::reload() {
  std::optional<Config> fresh = reload_config(*loaded_);
  std::lock_guard lock(mutex_);
  if (fresh) current_ = std::make_shared<const Config>(std::move(*fresh));
  return current_;
}

ConfigSnapshot ConfigInForce::for_run(const Config& run) {
  std::optional<Config> fresh = reload_config(*loaded_);
  // A file that cannot be read leaves the run with the configuration it has.
  if (!fresh) return std::make_shared<const Config>(run);
  Config turn = *fresh;
  {
    std::lock_guard lock(mutex_);
    current_ = std::make_shared<const Config>(std::move(*fresh));
  }
  // A running run keeps the budget and target it started with.
  turn.context_budget = run.context_budget;
  turn.context_target = run.context_target;
  turn.path = run.path;
  if (run.model_overridden) {
    turn.model = run.model;
    turn.model_overridden = true;
  }
  return std::make_shared<const Config>(std::move(turn));
}

}  // namespace brelk
