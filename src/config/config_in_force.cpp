#include "config/config_in_force.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "config/cfg.h"
#include "platform/path_watch.h"

namespace brelk {

namespace {

// A file changed within this long before it was looked at may change again
// under the same stamp: two writes within one tick of the file system's
// clock (two seconds on the coarsest) share their times. Such a stamp is not
// trusted, and the next reload reads the file again.
constexpr std::int64_t kSettledNs = 2'000'000'000;

bool settled(const FileChangeStamp& stamp, std::int64_t now) {
  return now - std::max(stamp.stamp.mtime_ns, stamp.ctime_ns) > kSettledNs;
}

}  // namespace

ConfigInForce::ConfigInForce(Config loaded, Clock now)
    : loaded_(std::make_shared<const Config>(std::move(loaded))),
      now_(std::move(now)),
      current_(loaded_) {
  adopt_load();
}

void ConfigInForce::adopt_load() {
  // The load read the file: unless its settled stamp has changed since,
  // the first look does not read it again.
  const std::optional<FileChangeStamp>& stamp = loaded_->read_stamp;
  read_stamp_ = stamp && settled(*stamp, now_()) ? stamp : std::nullopt;
  read_readable_ = read_stamp_.has_value();
}

std::int64_t ConfigInForce::system_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ConfigInForce::~ConfigInForce() = default;

void ConfigInForce::reset(Config loaded) {
  std::lock_guard looking(look_mutex_);
  std::lock_guard lock(mutex_);
  loaded_ = std::make_shared<const Config>(std::move(loaded));
  current_ = loaded_;
  adopt_load();
  look_stands_ = false;
  watch_.reset();
}

void ConfigInForce::watch_file() {
  std::lock_guard looking(look_mutex_);
  std::lock_guard lock(mutex_);
  if (loaded_->path) watch_ = std::make_unique<PathWatch>(*loaded_->path);
  look_stands_ = false;
}

ConfigSnapshot ConfigInForce::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

ConfigSnapshot ConfigInForce::current_if_unchanged() {
  std::optional<Read> kept = unchanged_read();
  return kept ? kept->snapshot : nullptr;
}

std::optional<ConfigInForce::Read> ConfigInForce::unchanged_read() {
  if (!loaded_->path) return Read{current(), false};  // no file to look at
  // The watch first: it is quiet only once a look has begun after the last
  // change it saw, and from its start to its end a look stands no more.
  if (!watch_ || !watch_->quiet()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!look_stands_) return std::nullopt;
  return Read{current_, read_readable_};
}

ConfigInForce::Read ConfigInForce::refresh(bool even_if_unchanged) {
  if (!even_if_unchanged) {
    if (std::optional<Read> kept = unchanged_read()) return *kept;
  }
  // One look at a time, from the watch to the result made current: a read
  // of an older version never replaces one of a newer.
  std::lock_guard looking(look_mutex_);
  // The look waited for may stand: many reads that came during one look
  // then make no look of their own.
  if (!even_if_unchanged) {
    if (std::optional<Read> kept = unchanged_read()) return *kept;
  }
  if (!loaded_->path) return {current(), false};
  const std::filesystem::path& file = *loaded_->path;
  {
    // What the watch saw so far is forgotten as it is set: until this look
    // ends, the last one stands no more.
    std::lock_guard lock(mutex_);
    look_stands_ = false;
  }
  // Set before the look: what changes from here on is the watch's to tell.
  if (watch_) watch_->arm();
  const std::optional<FileChangeStamp> seen = file_change_stamp(file);
  if (!seen) {
    // A missing file stays missing while its path is quiet; a failure of
    // another kind is looked at again.
    const bool missing = nothing_at(file);
    std::lock_guard lock(mutex_);
    read_stamp_.reset();
    read_readable_ = false;
    look_stands_ = missing;
    return {current_, false};
  }
  {
    std::lock_guard lock(mutex_);
    if (!even_if_unchanged && read_stamp_ == seen) {
      look_stands_ = true;
      return {current_, read_readable_};
    }
  }
  std::optional<Config> fresh = reload_config(*loaded_);
  std::lock_guard lock(mutex_);
  read_stamp_ = settled(*seen, now_()) ? seen : std::nullopt;
  read_readable_ = fresh.has_value();
  look_stands_ = read_stamp_.has_value();
  if (fresh) current_ = std::make_shared<const Config>(std::move(*fresh));
  return {current_, read_readable_};
}

ConfigSnapshot ConfigInForce::reload() { return refresh(false).snapshot; }

ConfigSnapshot ConfigInForce::for_run(const Config& run) {
  Read read = refresh(false);
  // A file that cannot be read leaves the run with the configuration it has.
  if (!read.readable) return std::make_shared<const Config>(run);
  Config turn = *read.snapshot;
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

Result<ConfigSnapshot> ConfigInForce::edit(const ConfigPlan& plan) {
  std::lock_guard lock(edit_mutex_);
  auto now = read_config_for_edit(*loaded_);
  if (!now) return now.take_error();
  auto change = plan(*now);
  if (!change) return change.take_error();
  Status written = write_config_change(*now, *change);
  ConfigSnapshot after = refresh(true).snapshot;
  if (!written) return written.take_error();
  return after;
}

}  // namespace brelk
