// A session's event stream (GET /v1/sessions/{id}/events) read frame by
// frame over one raw connection, for tests and benchmarks against a server
// on 127.0.0.1.
//
//   SessionEvents events(port, token, session);
//   boost::json::value requested = events.next("tool.requested");
#ifndef BRELK_TESTS_SUPPORT_SESSION_EVENTS_H_
#define BRELK_TESTS_SUPPORT_SESSION_EVENTS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "tests/support/raw_http.h"

namespace brelk::testing {

class SessionEvents {
 public:
  SessionEvents(int port, const std::string& token, const std::string& session, std::uint64_t after = 0)
      : connection_(port) {
    connection_.send("GET /v1/sessions/" + session + "/events?after=" + std::to_string(after) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  }

  // The global stream (GET /v1/events) instead: its "session.updated" messages.
  SessionEvents(int port, const std::string& token) : connection_(port) {
    connection_.send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                     "\r\n\r\n");
    // Nothing is replayed on this stream: only once its head is here is it
    // subscribed, and an update sent before would be missed.
    connection_.read_until("\r\n\r\n");
  }

  // Waits for the reply's head: from then on the stream is subscribed.
  // False when it did not come.
  bool wait_head() { return connection_.read_until("\r\n\r\n"); }

  // The next event of `type`; null when the stream ends first or none came
  // within a guard of three minutes in all.
  boost::json::value next(const std::string& type) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
      boost::json::value event = next_before(deadline);
      if (event.is_null() || event.at("type") == type.c_str()) return event;
    }
  }

  // The next event of any type; null when the stream ends first or none came
  // within the guard.
  boost::json::value next() { return next_before(std::chrono::steady_clock::now() + kGuard); }

  // Reads until the server has ended the stream's reply (its last chunk
  // came); false when the connection closed first or `guard_ms` passed in
  // all (keep-alive comments do not extend it).
  bool wait_end(int guard_ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
    for (;;) {
      if (connection_.received().find("\r\n0\r\n\r\n") != std::string::npos) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !connection_.read_some(static_cast<int>(left.count()))) return false;
    }
  }

 private:
  // Only a broken case meets it: it fails instead of hanging, since the
  // stream's keep-alive comments would extend a wait per read for ever.
  static constexpr std::chrono::minutes kGuard{3};

  boost::json::value next_before(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const std::string& seen = connection_.received();
      auto data = seen.find("\ndata: ", position_);
      auto end = data == std::string::npos ? std::string::npos : seen.find('\n', data + 7);
      if (end == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !connection_.read_some(static_cast<int>(left.count()))) return nullptr;
        continue;
      }
      position_ = end;
      return boost::json::parse(seen.substr(data + 7, end - data - 7));
    }
  }

  RawConnection connection_;
  std::size_t position_ = 0;
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SESSION_EVENTS_H_
