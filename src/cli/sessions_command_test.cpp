// `brelk sessions` through the real program.
#include "cli/sessions_command.h"

#include <gtest/gtest.h>

#include "tests/support/command_home.h"

namespace brelk {
namespace {

using testing::CommandHome;

TEST(SessionsCommand, ListsTranscriptIdsSorted) {
  CommandHome home;
  auto sessions = home.dir() / "sessions";
  ASSERT_TRUE(write_file(home.file(), "sessions_dir = \"" + sessions.string() + "\"\n"));
  // A directory, a lock and a review log share their stem with a real transcript, yet that id must
  // be printed once.
  ASSERT_TRUE(make_directories(sessions / "1700000000-2.out"));
  for (const char* name : {"1700000001-5.jsonl", "1700000000-2.jsonl", "1700000000-2.lock",
                           "1700000000-2-review.log", "notes.txt", "b.jsonl"}) {
    ASSERT_TRUE(write_file(sessions / name, ""));
  }
  auto out = home.run("sessions", {});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // Files were created out of order, so this also checks the sorting; "b" shows that an id need
  // not have the numeric form.
  EXPECT_EQ(out.out, "1700000000-2\n1700000001-5\nb\n");
  EXPECT_EQ(out.err, "");
}

// A sessions directory that was never created is a normal state: success, with nothing on either
// stream.
TEST(SessionsCommand, AMissingDirectoryListsNothing) {
  CommandHome home;
  ASSERT_TRUE(write_file(home.file(), "sessions_dir = \"" + (home.dir() / "none").string() + "\"\n"));
  auto out = home.run("sessions", {});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out + out.err, "");
}

TEST(SessionsCommand, AnUnreadableConfigurationIsTheError) {
  CommandHome home;
  // A number where a path string is expected makes loading the configuration fail.
  ASSERT_TRUE(write_file(home.file(), "sessions_dir = 5\n"));
  auto out = home.run("sessions", {});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  // Only the prefix is compared, which leaves the wording of the configuration error free to
  // change.
  EXPECT_TRUE(out.err.starts_with("Error: ")) << out.err;
}

}  // namespace
}  // namespace brelk
