/*
 * Checks the two pure address rules of `serve` with tables of addresses, without opening a socket.
 * The first table pins the edges of each private range through is_private_address. The second runs
 * check_listen_address over combinations of the two flags and compares complete messages, so a
 * change of wording there has to be made here too. Both tables get their addresses through addr.
 */
#include "cli/serve_command.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

// A text that does not parse records a failure and yields a default address, so the caller's loop
// can go on without dereferencing an error.
SocketAddress addr(const char* text) {
  auto a = parse_socket_address(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : SocketAddress{};
}

TEST(ServeListenRule, PrivateRanges) {
  struct Case {
    const char* address;
    bool is_private;
  } cases[] = {
      {"10.1.2.3:1", true},
      {"11.0.0.1:1", false},
      {"172.16.0.1:1", true},
      {"172.31.255.255:1", true},
      {"172.32.0.1:1", false},
      {"172.15.0.1:1", false},
      {"192.168.1.5:1", true},
      {"192.169.0.1:1", false},
      {"169.254.9.9:1", true},
      {"127.8.8.8:1", true},
      {"100.64.0.1:1", true},
      {"100.127.255.1:1", true},
      {"100.128.0.1:1", false},
      {"100.63.0.1:1", false},
      {"0.0.0.0:1", false},
      {"8.8.8.8:1", false},
      {"[::1]:1", true},
      {"[::]:1", false},
      {"[fc00::1]:1", true},
      {"[fdff::1]:1", true},
      {"[fe80::1]:1", false},
      {"[::ffff:10.0.0.1]:1", true},
      {"[::ffff:8.8.8.8]:1", false},
      {"[::ffff:127.0.0.1]:1", true},
      {"[::10.0.0.1]:1", false},
      {"[2001:db8::1]:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_private_address(addr(c.address).ip), c.is_private) << c.address;
  }
}

TEST(ServeListenRule, DecisionsAndTheirTexts) {
  const std::string loopback_refusal =
      "ядро слушает только loopback (сейчас --listen {}). Для доступа с другого устройства добавь "
      "--allow-remote (в приватной сети: tailnet/WireGuard/LAN) — см. docs/pairing.md";
  const std::string warning =
      "[brelk] ВНИМАНИЕ: слушаю {} — API доступен по сети с одним bearer-токеном. Снаружи пускай "
      "только приватную сеть (tailnet/WireGuard) или TLS.";
  const std::string public_refusal =
      "адрес {} не в приватной сети: слушать его значит выставить API с единственным bearer-токеном "
      "в открытую сеть. Возьми адрес tailnet-а/ WireGuard (100.64/10, 10/8, 192.168/16) либо "
      "запусти с --insecure-public осознанно (и лучше с TLS: --tls-cert/--tls-key)";
  // Takes the template by value, so each template can be filled again for another row. The text
  // must contain "{}", whose two characters are replaced.
  auto with = [](std::string text, const std::string& value) {
    return text.replace(text.find("{}"), 2, value);
  };
  struct Case {
    const char* address;
    bool allow_remote, insecure_public;
    std::string error, warning;
  } cases[] = {
      {"127.0.0.1:7420", false, false, "", ""},
      {"127.0.0.2:7420", false, false, "", ""},
      {"[::1]:7420", false, false, "", ""},
      {"[::ffff:127.0.0.1]:7420", false, false, with(loopback_refusal, "[::ffff:127.0.0.1]:7420"), ""},
      {"[::ffff:127.0.0.1]:7420", true, false, "", with(warning, "[::ffff:127.0.0.1]:7420")},
      {"192.168.1.5:7420", false, false, with(loopback_refusal, "192.168.1.5:7420"), ""},
      {"192.168.1.5:7420", true, false, "", with(warning, "192.168.1.5:7420")},
      {"0.0.0.0:7420", true, false, with(public_refusal, "0.0.0.0"), ""},
      {"0.0.0.0:7420", true, true, "", with(warning, "0.0.0.0:7420")},
      {"0.0.0.0:7420", false, true, with(loopback_refusal, "0.0.0.0:7420"), ""},
      {"[2001:db8::1]:80", true, false, with(public_refusal, "2001:db8::1"), ""},
  };
  for (const auto& c : cases) {
    auto d = check_listen_address(addr(c.address), c.allow_remote, c.insecure_public);
    if (c.error.empty()) {
      // Has to be fatal, because the next line reads the value, which exists only on success.
      ASSERT_TRUE(d) << c.address << ": " << d.error().message();
      EXPECT_EQ(d->warning, c.warning) << c.address;
    } else {
      ASSERT_FALSE(d) << c.address;
      EXPECT_EQ(d.error().message(), c.error) << c.address;
    }
  }
}

}  // namespace
}  // namespace brelk
