// A scripted stand-in for the desk agent on the target side: listens on
// 127.0.0.1, reads one request line per connection, records it and answers
// with the reply the test set (written as is, so a test can send broken
// replies, or nothing at all), then waits for the client to close; after a
// reply without a line feed it closes the connection itself.
#ifndef BRELK_DESK_TESTS_FAKE_AGENT_H_
#define BRELK_DESK_TESTS_FAKE_AGENT_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "tests/support/platform/loopback_listener.h"

namespace brelk::desk::testing {

class FakeAgent {
 public:
  FakeAgent();
  ~FakeAgent();

  std::uint16_t port() const { return listener_.port(); }
  // The bytes written after each request; none closes without a reply.
  void set_reply(std::optional<std::string> reply);
  // The request lines received so far, without their line feeds.
  std::vector<std::string> requests() const;

 private:
  void serve();

  LoopbackListener listener_;
  mutable std::mutex mutex_;
  std::optional<std::string> reply_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brelk::desk::testing

#endif  // BRELK_DESK_TESTS_FAKE_AGENT_H_
