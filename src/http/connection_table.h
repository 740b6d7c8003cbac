// The connections a server holds, as its accept loop sees them: how many
// are open, and which of them may be closed to make room when descriptors
// run short. Those are the connections that wait for a request head (a
// first one or the next on a kept-alive connection), those that read the
// body of a request that showed no token, and those that write a reply to
// a request without a valid token: none of them has anything under way
// that a client with a token asked for. The one that has waited longest is
// closed first, so a client that has just been accepted and sends its head
// at once is never the one closed.
//
// The accept loop and the connections run on different threads, so the
// table and the connection both claim an entry that may be closed, under
// one lock: the table to close it, the connection to keep it once its
// head has come. Whoever claims first decides, and a connection that has
// been kept is never closed.
#ifndef BRELK_HTTP_CONNECTION_TABLE_H_
#define BRELK_HTTP_CONNECTION_TABLE_H_

#include <cstddef>
#include <functional>
#include <mutex>

namespace brelk {

class ConnectionTable {
 public:
  // One connection's place in the table, owned by the connection and kept
  // at one address for as long as it is open. `close` is called (under the
  // table's lock, so it must only hand the work on) when the table closes
  // the connection; it must close the socket on the connection's own strand.
  class Entry {
   public:
    Entry(ConnectionTable& table, std::function<void()> close);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // From here on the connection may be closed to make room; nothing once
    // the table has claimed it.
    void may_close();
    // Something under way that must not be cut: true when the connection
    // is kept from here on, false when the table has already claimed it to
    // close (the close is on its way; the connection must give up).
    [[nodiscard]] bool must_keep();

   private:
    friend class ConnectionTable;
    enum class State { kKept, kClosable, kClosing };

    ConnectionTable& table_;
    std::function<void()> close_;
    Entry* older_ = nullptr;
    Entry* newer_ = nullptr;
    // Listed exactly while closable.
    State state_ = State::kKept;
  };

  // Connections open, less those already told to close.
  std::size_t open() const;
  // Closes the connection that has waited longest among those that may be
  // closed; false when there is none.
  bool close_oldest();

 private:
  void take_off_list(Entry& entry);

  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t closing_ = 0;
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
};

}  // namespace brelk

#endif  // BRELK_HTTP_CONNECTION_TABLE_H_
