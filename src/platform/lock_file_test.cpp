/*
 * Checks who can hold a LockFile's lock and when it goes away, seen from the same process, from
 * another process and past a spawned child. Most tests take the lock, show that a rival is
 * refused, then end the holder's life and show that the rival succeeds. Moving the holder into an
 * inner scope is how they release it, because LockFile has no unlock method and lets go by closing
 * its descriptor.
 */
#include "platform/lock_file.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/running_child.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// util-linux flock(1) in another process: exit 0 when it got the lock at once.
int flock_from_other_process(const std::filesystem::path& path) {
  // -E 7 gives a held lock its own exit code, so a test expecting 7 cannot pass because flock
  // failed for some other reason.
  return testing::run_child({"/usr/bin/flock", "-n", "-E", "7", path.string(), "true"}).exit_code;
}

TEST(LockFile, SecondLockFailsInSameProcessAndAfterRelease) {
  TempDir dir;
  auto path = dir.path() / "s.lock";
  auto first = LockFile::open(path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->try_lock_exclusive());

  // A separate open of the same path gets its own open file description, which is what flock ties
  // the lock to, so the two compete although one process owns both.
  auto second = LockFile::open(path);
  ASSERT_TRUE(second);
  auto refused = second->try_lock_exclusive();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), EWOULDBLOCK);
  EXPECT_EQ(flock_from_other_process(path), 7);

  { LockFile gone = std::move(*first); }
  // The refused lock stays usable: the same descriptor succeeds once the holder is closed.
  // Releasing leaves the lock file on disk.
  EXPECT_TRUE(second->try_lock_exclusive());
  EXPECT_TRUE(path_is_file(path));
}

TEST(LockFile, ADirectoryCarriesTheLockWhateverNameReachesIt) {
  TempDir dir;
  const auto data = dir.path() / "data";
  ASSERT_TRUE(make_private_directories(data));
  std::filesystem::create_directory_symlink(data, dir.path() / "alias");
  auto first = LockFile::open_directory(data);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->try_lock_exclusive());

  auto through_link = LockFile::open_directory(dir.path() / "alias");
  ASSERT_TRUE(through_link) << through_link.error().message();
  auto refused = through_link->try_lock_exclusive();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), EWOULDBLOCK);
  EXPECT_EQ(flock_from_other_process(data), 7);

  { LockFile gone = std::move(*first); }
  EXPECT_TRUE(through_link->try_lock_exclusive());
  // Unlike open(), open_directory() creates nothing, so a missing directory is an error.
  EXPECT_FALSE(LockFile::open_directory(dir.path() / "missing"));
}

TEST(LockFile, OtherProcessGetsTheLockOnlyAfterRelease) {
  TempDir dir;
  auto path = dir.path() / "s.lock";
  {
    auto lock = LockFile::open(path);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->try_lock_exclusive());
    EXPECT_EQ(flock_from_other_process(path), 7);
  }
  EXPECT_EQ(flock_from_other_process(path), 0);
}

TEST(LockFile, NotInheritedByASpawnedChild) {
  TempDir dir;
  auto path = dir.path() / "s.lock";
  auto lock = LockFile::open(path);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->try_lock_exclusive());
  // Close-on-exec descriptors are closed a moment after the spawn returns,
  // so wait for the child's own output.
  testing::RunningChild child({"/bin/sh", "-c", "echo started; exec sleep 30"});
  // The line can only come from the shell after its exec, when close-on-exec has already taken
  // effect. The sleep then keeps the child alive while the lock is tested.
  ASSERT_EQ(child.read_line(), "started");
  { LockFile gone = std::move(*lock); }
  // Had the child inherited the descriptor it would still hold the lock.
  EXPECT_EQ(flock_from_other_process(path), 0);
}

TEST(LockFile, OpeningKeepsExistingContent) {
  TempDir dir;
  auto path = dir.path() / "s.lock";
  ASSERT_TRUE(write_file(path, "keep"));
  // The temporary LockFile is closed at the end of this statement, before the content is read
  // back.
  ASSERT_TRUE(LockFile::open(path));
  EXPECT_EQ(*read_file(path), "keep");
  EXPECT_FALSE(LockFile::open(dir.path() / "missing" / "s.lock"));
}

}  // namespace
}  // namespace brelk
