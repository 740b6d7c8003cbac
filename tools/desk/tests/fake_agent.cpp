/*
 * Answers scripted replies from one background thread that takes connections strictly one after
 * another. The mutex guards the reply, the request list and the stop flag, and is held just long
 * enough to copy or change them, not during socket calls, so a test can change the reply while a
 * client is connected.
 */
#include "fake_agent.h"

#include <chrono>
#include <stdexcept>

namespace brelk::desk::testing {
namespace {

LoopbackListener listen_or_throw() {
  auto l = listen_loopback(0);
  if (!l) throw std::runtime_error("listen: " + l.error().message());
  return std::move(*l);
}

}  // namespace

FakeAgent::FakeAgent() : listener_(listen_or_throw()), reply_("{\"ok\":true}\n") {
  // Started in the constructor body, when all members that serve() uses have been initialized.
  thread_ = std::thread([this] { serve(); });
}

FakeAgent::~FakeAgent() {
  {
    // The flag must be set before the connection below: otherwise serve() could accept it, still
    // see false and wait for a request instead of returning.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes the blocking accept.
  (void)connect_loopback(port(), std::chrono::seconds(1));
  thread_.join();
}

void FakeAgent::set_reply(std::optional<std::string> reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<std::string> FakeAgent::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeAgent::serve() {
  for (;;) {
    auto conn = listener_.accept();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (!conn) continue;
    (void)conn->set_receive_timeout(std::chrono::seconds(70));
    std::string line;
    char buf[4096];
    bool got_line = false;
    while (!got_line) {
      auto n = conn->receive(buf, sizeof buf);
      if (!n || *n == 0) break;
      line.append(buf, *n);
      if (auto nl = line.find('\n'); nl != std::string::npos) {
        line.resize(nl);
        got_line = true;
      }
    }
    if (!got_line) continue;
    std::optional<std::string> reply;
    {
      std::lock_guard lock(mutex_);
      // Stored before the reply is sent, so a client that has its answer can rely on requests()
      // already containing its line.
      requests_.push_back(line);
      reply = reply_;
    }
    if (!reply) continue;
    (void)conn->send_all(*reply);
    // A reply without a line feed ends with the end of the stream.
    if (!reply->ends_with('\n')) continue;
    // Stay until the client has read and closed.
    while (true) {
      // Whatever the client still sends is discarded; zero bytes or an error ends the wait, and
      // the next connection can be accepted.
      auto n = conn->receive(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }
}

}  // namespace brelk::desk::testing
