/*
 * Checks that running out of descriptors is told as such on each route an error can take: from a
 * bare errno code, from a caught exception, and from a real event loop that fails to start. The
 * first two tests feed in made-up codes, while the last lowers the process's own limit and uses it
 * up. That limit is shared by the whole process, so the last test must put it back before it
 * asserts on the result.
 */
#include "platform/descriptor_shortage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "platform/fs.h"

namespace brelk {
namespace {

bool says_shortage(const std::string& text) {
  return text.find(kDescriptorShortageNote) != std::string::npos;
}

TEST(DescriptorShortageTest, EveryDescriptionOfAShortageSaysSo) {
  for (int code : {EMFILE, ENFILE}) {
    EXPECT_TRUE(says_shortage(system_reason(code))) << code;
    EXPECT_TRUE(says_shortage(errno_error(code).message())) << code;
    EXPECT_TRUE(says_shortage(path_error(FileAction::kOpen, "/d/s.jsonl", code).message())) << code;
  }
  // A full disk is the counter-example: the note must not be attached to just any system failure.
  EXPECT_FALSE(says_shortage(system_reason(ENOSPC)));
  EXPECT_FALSE(says_shortage(path_error(FileAction::kWrite, "/d/s.jsonl", ENOSPC).message()));
}

// Boost's and the standard library's system errors share no class beyond the standard exceptions,
// so each needs a case, as does an exception with no code at all.
TEST(DescriptorShortageTest, AnExceptionKeepsItsSystemCode) {
  struct Case {
    std::exception_ptr thrown;
    std::optional<int> code;
    bool shortage;
  } cases[] = {
      {std::make_exception_ptr(boost::system::system_error(
           boost::system::error_code(EMFILE, boost::system::system_category()), "epoll")),
       EMFILE, true},
      {std::make_exception_ptr(std::system_error(ENFILE, std::system_category(), "pipe")), ENFILE, true},
      {std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "open")), EACCES,
       false},
      {std::make_exception_ptr(std::runtime_error("no luck")), std::nullopt, false},
  };
  for (const Case& c : cases) {
    try {
      // Rethrowing brings back the stored exception's dynamic type, which error_of_exception needs
      // for its casts.
      std::rethrow_exception(c.thrown);
    } catch (const std::exception& e) {
      const Error error = error_of_exception(e);
      EXPECT_EQ(error.os_code(), c.code) << e.what();
      EXPECT_EQ(says_shortage(error.message()), c.shortage) << error.message();
      EXPECT_NE(error.message().find(e.what()), std::string::npos) << error.message();
    }
  }
}

// The process's descriptors all taken, as a loaded server's may be: the
// event loop cannot make the reactor its first timer needs.
TEST(DescriptorShortageTest, AnEventLoopWithoutDescriptorsSaysItRanOut) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> taken;
  rlimit low = before;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored later
  // without privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  std::optional<Error> failure;
  try {
    boost::asio::io_context loop(1);
    boost::asio::steady_timer timer(loop);
  } catch (const std::exception& e) {
    failure = error_of_exception(e);
  }
  // The descriptors are given back and the limit restored before the checks on the failure,
  // because a failed ASSERT leaves the test at once.
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(failure);
  // The limit hit is the process's own, hence EMFILE and not ENFILE.
  EXPECT_EQ(failure->os_code(), EMFILE);
  EXPECT_TRUE(says_shortage(failure->message())) << failure->message();
}

}  // namespace
}  // namespace brelk
