/*
 * Exercises the client side against a listener in the same process: a full exchange, a silent peer
 * and a port with no listener. The exchange needs a second thread because both sides block.
 */
#include "platform/tcp.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/platform/loopback_listener.h"

namespace brelk {
namespace {

using namespace std::chrono_literals;

TEST(Tcp, BytesTravelBothWaysAndTheEndOfStreamReadsAsZero) {
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  std::thread server([&] {
    auto conn = listener->accept();
    ASSERT_TRUE(conn.ok());
    char buf[16];
    auto n = conn->receive(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    // `conn` closes when this lambda ends, and that gives the client its end of stream.
    ASSERT_TRUE(conn->send_all(std::string(buf, *n) + "!").ok());
  });
  auto client = connect_loopback(listener->port(), 1s);
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE(client->send_all("ping").ok());
  std::string got;
  char buf[16];
  // TCP keeps no message boundaries, so the reply may arrive in pieces; read until 0.
  for (;;) {
    auto n = client->receive(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  server.join();
  EXPECT_EQ(got, "ping!");
}

TEST(Tcp, ReceiveTimeoutEndsTheWaitWithAnError) {
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener.ok());
  // The system completes the connection without an accept call, so the client connects and then
  // waits for bytes nobody sends.
  auto client = connect_loopback(listener->port(), 1s);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client->set_receive_timeout(50ms).ok());
  char buf[4];
  auto n = client->receive(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_FALSE(n.error().message().empty());
}

TEST(Tcp, ConnectingToAClosedPortIsRefused) {
  // The port was released on return, so nothing listens on it and the system refuses the
  // connection.
  auto port = free_loopback_port();
  ASSERT_TRUE(port.ok());
  auto client = connect_loopback(*port, 1s);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().os_code(), ECONNREFUSED);
}

}  // namespace
}  // namespace brelk
