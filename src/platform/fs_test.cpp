/*
 * Exercises the file functions on real files in temporary directories, comparing contents,
 * permission bits, error texts and leftovers. Many cases make a call fail on purpose and then
 * check that the old file survived and no temp stayed behind. Two small helpers support this: one
 * reads a path's own mode without following links, the other counts the process's open descriptors
 * to reveal one that was not closed. The messages compared are the exact Russian sentences built
 * by the code under test, so changing a wording there means changing it here.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_error.h"
#include "platform/own_directory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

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

// The exclusive create fails on the busy temp before any cleanup is set up, so neither the temp
// nor the target is touched.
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
  // The directory opens, and the failure comes from the read. The expected text is English, so the
  // test depends on an environment whose messages are in English.
  auto directory = read_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory");
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  ASSERT_TRUE(write_file(dir.path() / "bin", "\xff\xfe"));
  EXPECT_FALSE(read_text_file(dir.path() / "bin"));
}

// Runs the steps of a replacement one by one, so each can be seen to fail on its own: the
// exclusive create on an existing name, the rename from a missing one.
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
  // The temp was moved away by the first rename, so the second finds no source.
  auto missing = rename_path(temp, target);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_TRUE(remove_file(target));
  EXPECT_FALSE(remove_file(target));
}

// No file access is involved, so the directory /x need not exist.
TEST(Fs, UniqueTempNamesDiffer) {
  EXPECT_NE(unique_temp_path("/x/config.toml"), unique_temp_path("/x/config.toml"));
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

// 200003 bytes exceed the 65536-byte copy buffer, so at least four reads are needed, and the "end"
// marker shows that the tail arrived in order.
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
  // Exactly the source and the target; a third entry would be a forgotten temp.
  EXPECT_EQ(std::distance(names, std::filesystem::directory_iterator{}), 2);
}

// The two sources fail at different points: the directory opens and is refused by its type, the
// absent file fails to open. Both happen before a temp is created.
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
  // The old target and the directory made above.
  EXPECT_EQ(std::distance(names, std::filesystem::directory_iterator{}), 2);
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

// Uses lstat, so a link reports its own mode and not its target's. Zero means nothing could be
// examined, and none of the expected modes is zero.
unsigned own_mode(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Under an ordinary umask the private makers give 0700 and 0600, and narrow
// what they find with wider bits; a link is never followed to narrow its
// target.
std::size_t open_descriptors() {
  // The iteration holds a descriptor of its own that is counted too. It adds the same amount to
  // each count, so two counts can be compared.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whatever the target is, it ends up the renamed file, nothing it pointed
// to is touched, and the replaced file's handle is let go.
TEST(Fs, RenameFreeingLaterReplacesEveryKindOfTargetAndLetsTheOldFileGo) {
  TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere";
  ASSERT_TRUE(write_file(elsewhere, "kept").ok());
  // Each entry puts one kind of target at the given path. The large file has 3 MiB, above the 1
  // MiB from which the close moves to a thread; the small one stays below it.
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  } targets[] = {
      {"none", [](const auto&) {}},
      {"a small file", [](const auto& p) { ASSERT_TRUE(write_file(p, "old").ok()); }},
      {"a large file",
       [](const auto& p) { ASSERT_TRUE(write_file(p, std::string(3 << 20, 'o')).ok()); }},
      {"a link", [&](const auto& p) { std::filesystem::create_symlink(elsewhere, p); }},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target.what);
    const auto from = dir.path() / "new";
    const auto to = dir.path() / "target";
    ASSERT_TRUE(write_file(from, "new").ok());
    target.make(to);
    // Counted after the target is made and before the rename, so only a handle left by the call
    // itself can change the number.
    const std::size_t before = open_descriptors();
    ASSERT_TRUE(rename_path_freeing_later(from, to).ok());
    EXPECT_EQ(*read_file(to), "new");
    EXPECT_FALSE(std::filesystem::exists(from));
    // In the link case this shows that the link was replaced and the file behind it was not
    // written.
    EXPECT_EQ(*read_file(elsewhere), "kept");
    // For the large file the close happens on a detached thread, so the count is polled, not read
    // once.
    EXPECT_TRUE(wait_until([&] { return open_descriptors() == before; }));
    std::filesystem::remove(to);
  }
}

// The target still has its name after the failure, so its handle is closed before the call returns
// and the descriptor count can be compared at once, without waiting.
TEST(Fs, AFailedRenameFreeingLaterKeepsTheTarget) {
  TempDir dir;
  const auto to = dir.path() / "target";
  ASSERT_TRUE(write_file(to, std::string(3 << 20, 'o')).ok());
  const std::size_t before = open_descriptors();
  auto renamed = rename_path_freeing_later(dir.path() / "missing", to);
  ASSERT_FALSE(renamed.ok());
  EXPECT_TRUE(renamed.error().is_not_found());
  EXPECT_EQ(read_file(to)->size(), std::size_t{3} << 20);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(PrivateFiles, AreTheUsersAloneWhateverTheUmaskAndNarrowWhatTheyFind) {
  // The umask belongs to the whole process, so it is set to a known value here and restored before
  // the checks.
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  const auto fresh = dir.path() / "a" / "b";
  ASSERT_TRUE(make_private_directories(fresh));
  const auto open_dir = dir.path() / "open";
  ASSERT_TRUE(make_directories(open_dir, 0755));
  ASSERT_TRUE(make_private_directories(open_dir));
  const auto open_file = dir.path() / "open.txt";
  ASSERT_TRUE(write_file(open_file, "x"));
  // The file exists by now, so the mode given to open has no effect; the 0600 expected below comes
  // from narrowing the open file.
  ASSERT_TRUE(write_file(open_file, "y", kPrivateFileMode));
  const auto store = dir.path() / "store";
  ASSERT_TRUE(ensure_private_file(store));
  const auto target = dir.path() / "target.txt";
  ASSERT_TRUE(write_file(target, "z"));
  ::chmod(target.c_str(), 0644);
  std::filesystem::create_symlink(target, dir.path() / "link");
  // A link is skipped, so its target must keep the 0644 set above.
  keep_private(dir.path() / "link");
  ::umask(old_mask);

  const std::pair<std::filesystem::path, unsigned> cases[] = {
      {dir.path() / "a", 0700}, {fresh, 0700}, {open_dir, 0700},
      {open_file, 0600},        {store, 0600}, {target, 0644},
  };
  for (const auto& [path, mode] : cases) EXPECT_EQ(own_mode(path), mode) << path;
}

// Works on an invented path, since building the error touches no file.
TEST(PathError, NamesTheFileAndKeepsTheCode) {
  const Error e = path_error(FileAction::kWrite, "/d/s.jsonl", ENOSPC);
  EXPECT_EQ(e.message(), "не удалось записать /d/s.jsonl: " + system_reason(ENOSPC));
  EXPECT_EQ(e.os_code(), ENOSPC);
  EXPECT_EQ(e.debug_form(), "\"" + e.message() + "\"");
}

// Folders are made down from the first one missing, with the mode asked
// for; a file in the way is named whatever lies below it.
TEST(MakeDirectories, MakesWhatIsMissingAndNamesAFileInTheWay) {
  TempDir dir;
  const auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(make_directories(deep, 0750));
  EXPECT_TRUE(path_is_directory(deep));
  ASSERT_TRUE(file_mode(dir.path() / "a"));
  // Tests for extra bits instead of equality, because the umask may have removed some of 0750.
  EXPECT_EQ(*file_mode(dir.path() / "a") & ~0750u, 0u);  // nothing the mode left out
  EXPECT_TRUE(make_directories(deep, 0750));
  // The empty last part gives the path a trailing slash, which must not stop the directory from
  // being made.
  EXPECT_TRUE(make_directories(dir.path() / "a" / "b" / "d" / "", 0750));
  EXPECT_TRUE(path_is_directory(dir.path() / "a" / "b" / "d"));
  // For the root, mkdir fails, but the path is a directory and so counts as success.
  EXPECT_TRUE(make_directories("/", 0750));

  ASSERT_TRUE(write_file(dir.path() / "a" / "f", "x"));
  // asked is the directory requested, named is the path the message must contain. For a/f/g/h the
  // recursion climbs to a/f, finds a file there, and that error is passed down unchanged.
  struct Case {
    std::filesystem::path asked;
    std::filesystem::path named;
  };
  const Case cases[] = {
      {dir.path() / "a" / "f", dir.path() / "a" / "f"},
      {dir.path() / "a" / "f" / "g", dir.path() / "a" / "f"},
      {dir.path() / "a" / "f" / "g" / "h", dir.path() / "a" / "f"},
  };
  for (const Case& c : cases) {
    auto made = make_directories(c.asked, 0750);
    ASSERT_FALSE(made.ok()) << c.asked;
    EXPECT_EQ(made.error().message(),
              "не удалось создать каталог " + c.named.string() + ": " + system_reason(ENOTDIR));
  }
}

// A file opened where the system refuses says so in the sentence that
// names it; a missing one stays "not found" for the callers that look.
TEST(OpenRegularFile, ASystemRefusalIsTheSentenceNamingTheFile) {
  TempDir dir;
  // The parent directory "none" is missing as well, which also gives ENOENT.
  const auto missing = dir.path() / "none" / "s.jsonl";
  auto opened = open_regular_file(missing, O_RDONLY);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "не удалось открыть " + missing.string() + ": " + system_reason(ENOENT));
  EXPECT_TRUE(opened.error().is_not_found());
  EXPECT_TRUE(opened.error().names_path());
  // The error names its path already, so about_file must not add it a second time.
  EXPECT_EQ(about_file(opened.error(), missing).message(), opened.error().message());
}

// The file goes into the directory only when it is one itself: made when
// missing, private, and never reached through a link, to a directory or
// to nothing.
TEST(WriteNewFileInDirectory, NeverWritesThroughALinkInPlaceOfTheDirectory) {
  TempDir dir;
  const auto own = dir.path() / "s.attachments";
  // The directory does not exist yet, so this call covers creating both it and the file.
  ASSERT_TRUE(write_new_file_in_directory(own, "a.txt", "своё", kPrivateFileMode));
  EXPECT_EQ(own_mode(own), 0700u);
  EXPECT_EQ(own_mode(own / "a.txt"), 0600u);
  EXPECT_EQ(*read_file(own / "a.txt"), "своё");
  // The same name again is refused, as an exclusive create is.
  EXPECT_FALSE(write_new_file_in_directory(own, "a.txt", "x", kPrivateFileMode));

  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  // The second target is never created, which makes its link dangling. mkdir reports EEXIST for
  // such a link too, so the refusal has to come from the open that follows.
  const std::filesystem::path targets[] = {elsewhere, dir.path() / "nothing"};
  for (const auto& target : targets) {
    const auto link = dir.path() / ("link-" + target.filename().string());
    std::filesystem::create_directory_symlink(target, link);
    auto written = write_new_file_in_directory(link, "b.txt", "чужое", kPrivateFileMode);
    ASSERT_FALSE(written) << target;
    EXPECT_EQ(written.error().message(),
              link.string() + ": символическая ссылка — через ссылки не открываю");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
  // Together with the next check this shows that nothing was written or created through either
  // link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nothing"));

  // A regular file in the directory's place fails the open with ENOTDIR. It is not a link, so the
  // error keeps that system code instead of giving the link message.
  const auto file = dir.path() / "plain";
  ASSERT_TRUE(write_file(file, ""));
  auto into_file = write_new_file_in_directory(file, "c.txt", "x", kPrivateFileMode);
  ASSERT_FALSE(into_file);
  EXPECT_EQ(into_file.error().os_code(), ENOTDIR);
}

}  // namespace
}  // namespace brelk
