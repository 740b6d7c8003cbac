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
  read_stamp_.reset();
}

ConfigSnapshot ConfigInForce::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

ConfigSnapshot ConfigInForce::reload() {
  const std::optional<FileStamp> stamp = loaded_->path ? file_stamp(*loaded_->path) : std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (!stamp) {
      read_stamp_.reset();
      current_ = loaded_;
      return current_;
    }
    if (read_stamp_ == stamp) return current_;
  }
  // The stamp taken before the read: a change during the read is seen next time.
  std::optional<Config> fresh = reload_config(*loaded_);
  ConfigSnapshot taken = fresh ? std::make_shared<const Config>(std::move(*fresh)) : loaded_;
  std::lock_guard lock(mutex_);
  read_stamp_ = stamp;
  current_ = taken;
  return taken;
}

ConfigSnapshot ConfigInForce::for_run(const Config& run) {
  Config turn = *reload();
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
