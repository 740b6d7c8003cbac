/*
 * Keeps the closable connections in a doubly linked list threaded through the entries themselves,
 * oldest to newest. An entry joins at the newest end, and close_oldest takes from the other. The
 * table's mutex guards the links, the states and both counters, so the table must outlive its
 * entries.
 */
#include "http/connection_table.h"

#include <utility>

namespace brelk {

ConnectionTable::Entry::Entry(ConnectionTable& table, std::function<void()> close)
    : table_(table), close_(std::move(close)) {
  std::lock_guard lock(table_.mutex_);
  ++table_.open_;
}

ConnectionTable::Entry::~Entry() {
  std::lock_guard lock(table_.mutex_);
  if (state_ == State::kClosable) table_.take_off_list(*this);
  // An entry told to close stays in both counts until it is destroyed: with 4 entries and 3 of
  // them closing, open() gives 1.
  --table_.open_;
  if (state_ == State::kClosing) --table_.closing_;
}

void ConnectionTable::Entry::may_close() {
  std::lock_guard lock(table_.mutex_);
  if (state_ != State::kKept) return;
  older_ = table_.newest_;
  newer_ = nullptr;
  if (table_.newest_) table_.newest_->newer_ = this;
  table_.newest_ = this;
  if (!table_.oldest_) table_.oldest_ = this;
  state_ = State::kClosable;
}

bool ConnectionTable::Entry::must_keep() {
  std::lock_guard lock(table_.mutex_);
  if (state_ == State::kClosing) return false;
  if (state_ == State::kClosable) table_.take_off_list(*this);
  state_ = State::kKept;
  return true;
}

// The caller must hold the lock and set the new state itself.
void ConnectionTable::take_off_list(Entry& entry) {
  if (entry.older_) entry.older_->newer_ = entry.newer_;
  if (entry.newer_) entry.newer_->older_ = entry.older_;
  if (oldest_ == &entry) oldest_ = entry.newer_;
  if (newest_ == &entry) newest_ = entry.older_;
  entry.older_ = entry.newer_ = nullptr;
}

std::size_t ConnectionTable::open() const {
  std::lock_guard lock(mutex_);
  return open_ - closing_;
}

bool ConnectionTable::close_oldest() {
  std::lock_guard lock(mutex_);
  Entry* entry = oldest_;
  if (!entry) return false;
  take_off_list(*entry);
  entry->state_ = Entry::State::kClosing;
  ++closing_;
  entry->close_();
  return true;
}

}  // namespace brelk
