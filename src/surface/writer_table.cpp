/*
 * Keeps one last-used time per room under a single mutex. Both listings go through ordered(),
 * which returns shared pointers, so a caller can work on the rooms after the lock is released.
 */
#include "surface/writer_table.h"

#include <algorithm>
#include <utility>

namespace brelk {

void WriterTable::used(const std::shared_ptr<LiveSession>& room, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A repeated use replaces the time under the same id, so size() counts rooms and not uses.
  entries_.insert_or_assign(room->id(), Entry{room, now});
}

void WriterTable::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::vector<std::shared_ptr<LiveSession>> WriterTable::ordered(const Clock::time_point* before) const {
  std::lock_guard lock(mutex_);
  std::vector<const Entry*> picked;
  picked.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    // Strictly earlier: a room used exactly at the limit stays out.
    if (!before || entry.last_used < *before) picked.push_back(&entry);
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [](const Entry* a, const Entry* b) { return a->last_used < b->last_used; });
  std::vector<std::shared_ptr<LiveSession>> out;
  out.reserve(picked.size());
  for (const Entry* entry : picked) out.push_back(entry->room);
  return out;
}

std::vector<std::shared_ptr<LiveSession>> WriterTable::oldest_first() const { return ordered(nullptr); }

std::vector<std::shared_ptr<LiveSession>> WriterTable::unused_since(Clock::time_point before) const {
  return ordered(&before);
}

std::size_t WriterTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool WriterTable::room_for_one(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // With three rooms noted this asks for 2 more descriptors beside the 6 held.
  return descriptors_.room_for(entries_.size() * kDescriptorsEach, kDescriptorsEach, now);
}

}  // namespace brelk
