#include "platform/pipe_reader.h"

#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(PipeReader, KeepsTheTailAndClosesAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  PipeReader reader(fds[0]);
  std::string out;
  // Nothing written yet: a read takes nothing and the pipe stays open.
  reader.read_available(out, 8);
  EXPECT_TRUE(reader.open());
  EXPECT_EQ(out, "");
  ASSERT_EQ(::write(fds[1], "0123456789abc", 13), 13);
  EXPECT_TRUE(reader.wait_and_read(std::chrono::seconds(30), out, 8));
  EXPECT_EQ(out, "56789abc");
  ::close(fds[1]);
  EXPECT_FALSE(reader.wait_and_read(std::chrono::seconds(30), out, 8));
  EXPECT_FALSE(reader.open());
  EXPECT_EQ(out, "56789abc");
}

}  // namespace
}  // namespace brelk
