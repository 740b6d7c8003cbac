/*
 * Covers address parsing in both directions and a real bind on loopback. Accepted texts are
 * printed again and compared with their canonical form, so the parser and text() are checked
 * together.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(SocketAddress, NumericFormsParseAndPrintCanonically) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"127.0.0.1:7420", "127.0.0.1:7420"},
      {"127.0.0.2:0", "127.0.0.2:0"},
      {"[::1]:7420", "[::1]:7420"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[::ffff:127.0.0.1]:7420", "[::ffff:127.0.0.1]:7420"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.in);
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(parsed->text(), c.text);
  }
}

TEST(SocketAddress, HostNamesAndMalformedTextsAreRefused) {
  for (const char* in :
       {"localhost:7420", "7420", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:74a0",
        "::1:7420", "[::1]7420", "[::1]", "1.2.3:80", "127.000.0.1:80", ""}) {
    EXPECT_FALSE(parse_socket_address(in)) << in;
  }
}

TEST(TcpListener, PortZeroReportsThePortTheSystemChose) {
  auto address = parse_socket_address("127.0.0.1:0");
  ASSERT_TRUE(address);
  auto listener = TcpListener::bind(*address);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_NE(listener->local_address().port, 0);
  EXPECT_EQ(listener->local_address().ip, address->ip);

  // The port is taken while the first listener holds it.
  auto second = TcpListener::bind(listener->local_address());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_code(), EADDRINUSE);
}

}  // namespace
}  // namespace brelk
