/*
 * Checks the pieces that keep the shell to one instance: the parsers of the port text and of the
 * show line, the listener, the second start, and the lock. The Listener fixture starts a real
 * listener, which publishes its port in a file; the fixture reads that file back, and the tests
 * reach the port over loopback TCP, by hand or through send_show_to_running_shell. ShowCounter
 * carries the listener's callbacks back to the test under a mutex, so a test waits for a show with
 * a time limit.
 */
#include "instance.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using namespace std::chrono_literals;

// Blanks around the number, one leading plus and leading zeros are accepted, so "065535" gives
// 65535. 65536 is one past what uint16_t holds and must give no port rather than wrap to 0.
TEST(InstancePort, PortTextTable) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"7420", 7420},      {" +7420 \r\n", 7420}, {"0", 0},
      {"065535", 65535},   {"65535", 65535},      {"65536", {}},
      {"-1", {}},          {"abc", {}},           {"", {}},
      {"+", {}},           {"74 20", {}},         {"++1", {}},
      {"99999999999", {}}, {"0x10", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_text(c.text), c.port) << c.text;
}

// The whole trimmed text is compared with case, and the newline is optional. A byte that is not
// valid UTF-8 just fails to match.
TEST(InstancePort, ShowLineTable) {
  struct Case {
    std::string bytes;
    bool show;
  } cases[] = {
      {"show\n", true},     {"  show \r\n", true}, {"show", true},        {"SHOW\n", false},
      {"show me\n", false}, {"", false},           {"sh\xffow\n", false}, {"\tshow\t", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_show_request(c.bytes), c.show) << c.bytes;
}

struct ShowCounter {
  std::mutex mutex;
  std::condition_variable cv;
  int shows = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++shows;
    cv.notify_all();
  }
  // The condition is tested before the first sleep, so a show that came before this call counts
  // too. Returns false when `limit` passes with fewer than `n` shows.
  bool wait_for(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return shows >= n; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return shows;
  }
};

GSocketConnection* connect_to(std::uint16_t port) {
  GSocketClient* client = g_socket_client_new();
  GSocketConnection* c = g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, nullptr);
  g_object_unref(client);
  return c;
}

// The result of the write is ignored, since the listener may close its end before 100000 bytes are
// through. A failed ASSERT leaves this helper, not the test that called it.
void send_and_close(std::uint16_t port, const std::string& bytes) {
  GSocketConnection* c = connect_to(port);
  ASSERT_NE(c, nullptr);
  if (!bytes.empty()) {
    g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(c)), bytes.data(), bytes.size(),
                              nullptr, nullptr, nullptr);
  }
  g_io_stream_close(G_IO_STREAM(c), nullptr, nullptr);
  g_object_unref(c);
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    port_file_ = dir_.path() / "app" / "instance.port";
    ASSERT_TRUE(start_instance_listener(port_file_, [this] { counter_.add(); }, {300ms, 256}));
    auto text = read_file(port_file_);
    ASSERT_TRUE(text.ok());
    auto port = parse_port_text(*text);
    ASSERT_TRUE(port);
    // parse_port_text would forgive blanks and a plus sign, so the text is compared as well: the
    // file holds bare digits.
    EXPECT_EQ(*text, std::to_string(*port));
    port_ = *port;
  }
  TempDir dir_;
  std::filesystem::path port_file_;
  std::uint16_t port_ = 0;
  ShowCounter counter_;
};

TEST_F(Listener, OnlyTheExactWordShowsAndEveryConnectionIsServed) {
  // The last entry would trim to the exact word; it is its length, 304 bytes, that must get it
  // ignored.
  for (const std::string& ignored : std::vector<std::string>{
           "SHOW\n", "show me\n", "", std::string(100000, 's'), "show" + std::string(300, ' ')}) {
    send_and_close(port_, ignored);
  }
  send_and_close(port_, "  show \r\n");
  ASSERT_TRUE(counter_.wait_for(1, 5s));
  // Leaves time for a wrong extra show to arrive before the count is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(counter_.count(), 1);
}

TEST_F(Listener, ASilentClientDoesNotHoldBackALaterShow) {
  GSocketConnection* silent = connect_to(port_);
  ASSERT_NE(silent, nullptr);
  auto before = std::chrono::steady_clock::now();
  send_and_close(port_, "show\n");
  EXPECT_TRUE(counter_.wait_for(1, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  g_object_unref(silent);
}

TEST_F(Listener, SecondStartSendsShowThroughThePortFile) {
  send_show_to_running_shell(port_file_);
  EXPECT_TRUE(counter_.wait_for(1, 5s));
}

// The calls return nothing to check: the test passes when each of them comes back.
TEST(SecondStart, BadPortFilesEndQuietly) {
  TempDir dir;
  auto file = dir.path() / "instance.port";
  send_show_to_running_shell(file);  // missing
  for (const char* text : {"abc", "70000", "-5", "", "\xff"}) {
    ASSERT_TRUE(write_file(file, text));
    send_show_to_running_shell(file);
  }
  // A port where nobody listens any more: a stale file of an earlier run.
  GSocket* s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the kernel pick a free port, which is read back from the bound socket.
  GSocketAddress* a = g_inet_socket_address_new(lo, 0);
  ASSERT_TRUE(g_socket_bind(s, a, FALSE, nullptr));
  GSocketAddress* bound = g_socket_get_local_address(s, nullptr);
  auto port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(a);
  g_object_unref(lo);
  g_object_unref(s);
  ASSERT_TRUE(write_file(file, std::to_string(port)));
  send_show_to_running_shell(file);
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  auto path = dir.path() / "run" / "single.lock";
  auto first = take_instance_lock(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->file);
  // The lock refuses a second holder even inside the same process.
  EXPECT_FALSE(take_instance_lock(path));
  first.reset();
  EXPECT_TRUE(take_instance_lock(path));
}

}  // namespace
}  // namespace brelk
