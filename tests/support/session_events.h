// A session's event stream (GET /v1/sessions/{id}/events) read frame by
// frame over one raw connection, for tests and benchmarks against a server
// on 127.0.0.1.
//
//   SessionEvents events(port, token, session);
//   boost::json::value requested = events.next("tool.requested");
#ifndef BRELK_TESTS_SUPPORT_SESSION_EVENTS_H_
#define BRELK_TESTS_SUPPORT_SESSION_EVENTS_H_

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "tests/support/raw_http.h"

namespace brelk::testing {

class SessionEvents {
 public:
  SessionEvents(int port, const std::string& token, const std::string& session) : connection_(port) {
    connection_.send("GET /v1/sessions/" + session + "/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     "Authorization: Bearer " + token + "\r\n\r\n");
  }

  // The global stream (GET /v1/events) instead: its "session.updated" messages.
  SessionEvents(int port, const std::string& token) : connection_(port) {
    connection_.send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    // Nothing is replayed on this stream: only once its head is here is it
    // subscribed, and an update sent before would be missed.
    connection_.read_until("\r\n\r\n");
  }

  // The next event of `type`; null when the stream ends first.
  boost::json::value next(const std::string& type) {
    for (;;) {
      const std::string& seen = connection_.received();
      auto data = seen.find("\ndata: ", position_);
      auto end = data == std::string::npos ? std::string::npos : seen.find('\n', data + 7);
      if (end == std::string::npos) {
        if (!connection_.read_some(60000)) return nullptr;
        continue;
      }
      position_ = end;
      boost::json::value event = boost::json::parse(seen.substr(data + 7, end - data - 7));
      if (event.at("type") == type.c_str()) return event;
    }
  }

 private:
  RawConnection connection_;
  std::size_t position_ = 0;
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SESSION_EVENTS_H_
