// The commands the API has carried out, by their client-made command id:
// session creates and posted messages share one space of ids, so an id is
// claimed here once, whichever session it names.
#ifndef BRELK_SURFACE_COMMAND_LEDGER_H_
#define BRELK_SURFACE_COMMAND_LEDGER_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace brelk {

class CommandLedger {
 public:
  CommandLedger() = default;
  CommandLedger(const CommandLedger&) = delete;
  CommandLedger& operator=(const CommandLedger&) = delete;

  // The commands of a store loaded at start-up.
  void load(std::map<std::string, boost::json::value> loaded) {
    std::lock_guard lock(mutex_);
    commands_ = std::move(loaded);
  }

  // What the command recorded, none when it is unknown.
  std::optional<boost::json::value> find(const std::string& command_id) const {
    std::lock_guard lock(mutex_);
    auto it = commands_.find(command_id);
    if (it == commands_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const std::string& command_id) const {
    std::lock_guard lock(mutex_);
    return commands_.contains(command_id);
  }
  // Records the command unless its id is taken; false when it was.
  bool claim(const std::string& command_id, boost::json::value payload) {
    std::lock_guard lock(mutex_);
    return commands_.try_emplace(command_id, std::move(payload)).second;
  }
  // Records the command, replacing what its id held.
  void put(const std::string& command_id, boost::json::value payload) {
    std::lock_guard lock(mutex_);
    commands_.insert_or_assign(command_id, std::move(payload));
  }
  // Forgets a claim whose write the store refused.
  void release(const std::string& command_id) {
    std::lock_guard lock(mutex_);
    commands_.erase(command_id);
  }
  std::map<std::string, boost::json::value> copy() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, boost::json::value> commands_;  // guarded by mutex_
};

}  // namespace brelk

#endif  // BRELK_SURFACE_COMMAND_LEDGER_H_
