#include "platform/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

TEST(Fs, ReplaceAtomicallyWritesAndLeavesNoTemp) {
  TempDir dir;
  auto target = dir.path() / "a.txt";
  ASSERT_TRUE(write_file(target, "old"));
  auto temp = unique_temp_path(target);
  ASSERT_TRUE(replace_file_atomically(target, temp, "new"));
  EXPECT_EQ(*read_file(target), "new");
  EXPECT_FALSE(path_exists(temp));
}

TEST(Fs, ReplaceRefusesAnExistingTempAndKeepsTarget) {
  TempDir dir;
  auto target = dir.path() / "a.txt";
  ASSERT_TRUE(write_file(target, "old"));
  auto temp = dir.path() / "busy.tmp";
  ASSERT_TRUE(write_file(temp, "someone else's"));
  EXPECT_FALSE(replace_file_atomically(target, temp, "new"));
  EXPECT_EQ(*read_file(target), "old");
  EXPECT_EQ(*read_file(temp), "someone else's");
}

TEST(Fs, SecretFilesAreOwnerOnly) {
  TempDir dir;
  auto target = dir.path() / ".env";
  ASSERT_TRUE(replace_secret_file_atomically(target, unique_temp_path(target), "K=v\n"));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Fs, ReadErrorsCarryTheSystemDescription) {
  TempDir dir;
  auto missing = read_file(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  auto directory = read_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory");
  ASSERT_TRUE(write_file(dir.path() / "bin", "\xff\xfe"));
  EXPECT_FALSE(read_text_file(dir.path() / "bin"));
}

TEST(Fs, ReplacementStepsReportedApart) {
  TempDir dir;
  auto temp = dir.path() / "k.tmp";
  ASSERT_TRUE(write_new_file_synced(temp, "K=v\n", 0600));
  struct stat st;
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exclusive: an existing file is never reused.
  EXPECT_FALSE(write_new_file_synced(temp, "other", 0600));
  EXPECT_EQ(*read_file(temp), "K=v\n");

  auto target = dir.path() / "k";
  ASSERT_TRUE(write_file(target, "old"));
  ASSERT_TRUE(rename_path(temp, target));
  EXPECT_EQ(*read_file(target), "K=v\n");
  EXPECT_FALSE(path_exists(temp));
  auto missing = rename_path(temp, target);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_TRUE(remove_file(target));
  EXPECT_FALSE(remove_file(target));
}

TEST(Fs, UniqueTempNamesDiffer) {
  EXPECT_NE(unique_temp_path("/x/config.toml"), unique_temp_path("/x/config.toml"));
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

TEST(Fs, CopyAtomicallyReplacesBytesAndPermissions) {
  TempDir dir;
  auto source = dir.path() / "built";
  auto target = dir.path() / "installed";
  ASSERT_TRUE(write_file(source, std::string(200000, 'x') + "end"));
  ASSERT_EQ(::chmod(source.c_str(), 0751), 0);
  ASSERT_TRUE(write_file(target, "old"));
  ASSERT_TRUE(copy_file_atomically(source, target));
  EXPECT_EQ(*read_file(target), std::string(200000, 'x') + "end");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  auto names = std::filesystem::directory_iterator(dir.path());
  EXPECT_EQ(std::distance(names, std::filesystem::directory_iterator{}), 2);
}

TEST(Fs, FailedCopyKeepsTheOldFileAndLeavesNoTemp) {
  TempDir dir;
  auto target = dir.path() / "installed";
  ASSERT_TRUE(write_file(target, "old"));
  std::filesystem::create_directory(dir.path() / "a-directory");
  for (auto source : {dir.path() / "a-directory", dir.path() / "absent"}) {
    EXPECT_FALSE(copy_file_atomically(source, target)) << source;
    EXPECT_EQ(*read_file(target), "old");
  }
  auto names = std::filesystem::directory_iterator(dir.path());
  EXPECT_EQ(std::distance(names, std::filesystem::directory_iterator{}), 2);
}

}  // namespace
}  // namespace brelk
