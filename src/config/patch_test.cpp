/*
 * Runs patch_config_file on files in a temporary directory and compares the resulting bytes, and
 * in places the directory's entries and the file's mode. Edits are built as ConfigEdit values,
 * applied in order within one call and written as one replacement of the file. The cases cover
 * creation, refusal, the layout that survives an edit, the [memory] rule, two writers at once and
 * the leftovers of a killed writer.
 */
#include "config/patch.h"

#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

ConfigEdit set(std::vector<std::string> table, std::string key, TomlValue value) {
  return {ConfigEdit::Set{std::move(table), std::move(key), std::move(value)}};
}

// The entries of `dir` but the lock file, which edits leave beside the file.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != "config.toml.lock") out.push_back(e.path().filename());
  }
  // The iterator gives entries in no fixed order, so they are sorted for comparison with a list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PatchConfigFile, CreatesAMissingFileAndItsDirectory) {
  TempDir dir;
  auto path = dir.path() / "new" / "config.toml";
  auto r = patch_config_file(path, {set({}, "model", TomlValue{std::string("x")})});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, path);
  EXPECT_EQ(*read_file(path), "model = \"x\"\n");

  auto other = dir.path() / "other.toml";
  // A missing file counts as empty text, and removing a key that is not there is no error, so the
  // result is a new, empty file.
  ASSERT_TRUE(patch_config_file(other, {{ConfigEdit::RemoveKey{{}, "model"}}}));
  EXPECT_EQ(*read_file(other), "");
}

TEST(PatchConfigFile, RefusedEditsLeaveTheBytesAndNoTempFile) {
  TempDir dir;
  auto path = dir.path() / "config.toml";
  // The BOM and CRLF endings make a rewrite show up, as a successful edit drops the BOM and
  // changes some line endings.
  const std::string original = "\xEF\xBB\xBF# mine\r\n[memory]\r\ncmd = \"m\"  # prog\r\n";
  ASSERT_TRUE(write_file(path, original));
  // An empty list fails at once. The string for timeout_seconds passes the editor and fails when
  // the text is read back as a Config. cmd is a value, so nothing can be set under it. In the last
  // case the first edit is fine, but edits work on a document in memory, so it is dropped when the
  // second fails.
  struct Case {
    std::vector<ConfigEdit> edits;
    std::string message_start;
  } cases[] = {
      {{}, "нечего применять"},
      {{set({"memory"}, "timeout_seconds", TomlValue{std::string("soon")})},
       "правка дала нечитаемый конфиг, отменена: "},
      {{set({"memory", "cmd"}, "x", TomlValue{true})}, "[cmd] — не таблица, правка отменена"},
      {{set({}, "model", TomlValue{std::string("ok")}), {ConfigEdit::RemovePath{{}}}},
       "удаление всего документа — не правка"},
  };
  for (const auto& c : cases) {
    auto r = patch_config_file(path, c.edits);
    ASSERT_FALSE(r) << c.message_start;
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
    EXPECT_EQ(*read_file(path), original);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
  }
  // An empty list does not create a missing file either.
  EXPECT_FALSE(patch_config_file(dir.path() / "absent.toml", {}));
  EXPECT_FALSE(path_exists(dir.path() / "absent.toml"));
}

TEST(PatchConfigFile, ReportsUnreadableAndBrokenFiles) {
  TempDir dir;
  auto broken = dir.path() / "broken.toml";
  ASSERT_TRUE(write_file(broken, "model = \n"));
  auto r = patch_config_file(broken, {set({}, "model", TomlValue{std::string("x")})});
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with(broken.string() + ": конфиг не разбирается, правка отменена: "))
      << r.error().message();
  EXPECT_EQ(*read_file(broken), "model = \n");

  // A directory in place of the file fails on reading with something other than "not found", so it
  // is not taken for a missing, empty file.
  r = patch_config_file(dir.path(), {set({}, "model", TomlValue{std::string("x")})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), dir.path().string() + ": Is a directory");
}

TEST(PatchConfigFile, EditsKeepTheRestOfTheFile) {
  TempDir dir;
  auto path = dir.path() / "config.toml";
  ASSERT_TRUE(
      write_file(path, "\xEF\xBB\xBF# mine\r\nmodel = \"a\"   # why\r\n\r\n[memory]\r\ncmd = 'm'\r\n"));
  ASSERT_TRUE(patch_config_file(
      path, {set({}, "model", TomlValue{std::string("b")}), set({"memory"}, "enabled", TomlValue{false}),
             set({"providers", "work"}, "model", TomlValue{std::string("m1")})}));
  // The BOM goes, and lines holding a header or a key end in a bare newline, even cmd, which no
  // edit touches. The comment line and the blank line keep \r\n, and the quotes of 'm' and the
  // spaces before "# why" stay.
  EXPECT_EQ(*read_file(path),
            "# mine\r\nmodel = \"b\"   # why\n\r\n[memory]\ncmd = 'm'\nenabled = false\n"
            "\n[providers.work]\nmodel = \"m1\"\n");
}

TEST(PatchConfigFile, CreatingTheMemoryTableKeepsTheMemoryProgram) {
  TempDir dir;
  // A [memory.extra] header alone already makes a memory table, so the last case adds no cmd. In
  // the third, the missing [memory] is created first, with cmd, and the nested table comes after
  // it.
  struct Case {
    std::string before;
    ConfigEdit edit;
    std::string after;
  } cases[] = {
      {"model = \"m\"\n", set({"memory"}, "enabled", TomlValue{false}),
       "model = \"m\"\n\n[memory]\ncmd = \"memory\"\nenabled = false\n"},
      // The edit's own cmd wins, in the same place.
      {"", set({"memory"}, "cmd", TomlValue{std::string("recall-tool")}),
       "[memory]\ncmd = \"recall-tool\"\n"},
      {"", set({"memory", "extra"}, "k", TomlValue{std::int64_t{1}}),
       "[memory]\ncmd = \"memory\"\n\n[memory.extra]\nk = 1\n"},
      // A table that is there, with or without cmd, is left as it is.
      {"[memory]\nretain = true\n", set({"memory"}, "enabled", TomlValue{false}),
       "[memory]\nretain = true\nenabled = false\n"},
      {"[memory.extra]\nk = 1\n", set({"memory"}, "enabled", TomlValue{false}),
       "[memory]\nenabled = false\n[memory.extra]\nk = 1\n"},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / "config.toml";
    ASSERT_TRUE(write_file(path, c.before));
    auto r = patch_config_file(path, {c.edit});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*read_file(path), c.after) << c.before;
  }
  // What the loader makes of it: the program is still the one in force.
  auto path = dir.path() / "config.toml";
  ASSERT_TRUE(write_file(path, "# none yet\n"));
  ASSERT_TRUE(patch_config_file(path, {set({"memory"}, "recall", TomlValue{std::string("off")})}));
  auto text = *read_file(path);
  toml::table root = toml::parse(text);
  auto config = deserialize_config(root);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->memory.cmd, "memory");
  EXPECT_EQ(config->memory.recall, RecallMode::kOff);
}

TEST(PatchConfigFile, ConcurrentEditsInOneProcessLoseNothing) {
  TempDir dir;
  auto path = dir.path() / "config.toml";
  constexpr int kPerThread = 25;
  // The two prefixes keep the keys apart, a0 to a24 and b0 to b24. All 50 are there at the end
  // only if no writer replaced the file from a text read before the other's rename.
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      auto r = patch_config_file(
          path, {set({"headers"}, prefix + std::to_string(i), TomlValue{std::string("v")})});
      ASSERT_TRUE(r) << r.error().message();
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  auto text = *read_file(path);
  for (int i = 0; i < kPerThread; ++i) {
    // The " = " after the number matters: a bare "a1" would also be found in "a10".
    EXPECT_NE(text.find("a" + std::to_string(i) + " = "), std::string::npos) << i;
    EXPECT_NE(text.find("b" + std::to_string(i) + " = "), std::string::npos) << i;
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
}

// A writer killed between its temp file and the rename leaves the temp; a
// restarted process gets the same pid in a container. The next edit still
// works, removes the leftovers of its own pattern and nothing else, and keeps
// the file's mode.
TEST(PatchConfigFile, LeftoversOfAKilledEditNeitherBlockNorStay) {
  TempDir dir;
  auto path = dir.path() / "config.toml";
  ASSERT_TRUE(write_file(path, "model = \"a\"\n"));
  // Replacing puts a new file under the old name, so the mode survives only if it is copied to the
  // temp file before the rename.
  ASSERT_TRUE(set_file_mode(path, 0600));
  const std::string pid = std::to_string(::getpid());
  for (const std::string& name :
       {"config.toml.tmp" + pid + ".0", "config.toml.tmp" + pid + ".1",
        "config.toml.tmp" + pid + ".00ff00ff00ff00ff", std::string("config.toml.tmp1.0")}) {
    ASSERT_TRUE(write_file(dir.path() / name, "model = \"half"));
  }
  // These two names lack the "<pid>.<part>" tail, so they are not leftovers and have to stay.
  ASSERT_TRUE(write_file(dir.path() / "config.toml.tmp-notes", "mine"));
  ASSERT_TRUE(write_file(dir.path() / "config.toml.tmp", "mine too"));

  for (const char* model : {"b", "c"}) {
    auto r = patch_config_file(path, {set({}, "model", TomlValue{std::string(model)})});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*read_file(path), fmt::format("model = \"{}\"\n", model));
    EXPECT_EQ(file_mode(path), 0600u);
  }
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"config.toml", "config.toml.tmp", "config.toml.tmp-notes"}));
}

}  // namespace
}  // namespace brelk
