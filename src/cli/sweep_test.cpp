// `brelk sweep` on fixture session trees, through the real program.
#include "cli/sweep.h"

#include <gtest/gtest.h>

#include "tests/support/command_home.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;

constexpr std::int64_t kOld = 1700000000;  // 2023: older than any threshold used here
// Expected whenever `--attachments` is absent, even if no file was removed; it stands between the
// category table and the summary line.
const std::string kNote =
    "вложения не трогали: они данные человека (PDF, скриншоты). Нужно — добавь --attachments\n";

// Builds a tool call record. `body` is the text in which dump references are looked for, and
// `parts` carries the stored attachment paths, so one record can protect files of both kinds.
Rec tool_result(std::string body, std::vector<Part> parts = {}) {
  return Rec::ToolResult{.ts = 1,
                         .call_id = "c",
                         .tool = "run",
                         .body = {std::move(body)},
                         .parts = std::move(parts)};
}

// Each test gets its own instance, and so builds its tree from nothing. Paths handed to the
// helpers are relative to the sessions directory, which the config written in `SetUp` names for
// the program under test.
class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_directories(sessions()));
    ASSERT_TRUE(write_file(home.file(), "sessions_dir = \"" + sessions().string() + "\"\n"));
  }
  std::filesystem::path sessions() const { return home.dir() / "sessions"; }
  std::filesystem::path at(const std::string& rel) const { return sessions() / rel; }
  // Leaves the file with an old modification time unless `old` is false. Creating a file also
  // refreshes the modification time of its directory, so a directory that must look old has to be
  // aged after the last `put` into it.
  void put(const std::string& rel, std::size_t size, bool old = true) {
    ASSERT_TRUE(make_directories(at(rel).parent_path()));
    ASSERT_TRUE(write_file(at(rel), std::string(size, 'x')));
    if (old) set_mtime(at(rel), kOld);
  }
  void age(const std::string& rel) { set_mtime(at(rel), kOld); }
  bool exists(const std::string& rel) const { return std::filesystem::exists(at(rel)); }

  // 1-1 finished; 2-2 running and referring to a dump and an attachment;
  // 3-3 an unreadable transcript; 4-4 a run resumed after an earlier done.
  void build_tree() {
    // A review record follows the `done`, and the session must still count as finished, since its
    // old dump and mirror are expected to go.
    write_transcript(at("1-1.jsonl"), {meta(), user("q"), tool_result("см. 2-2.out/kept.txt"),
                                       done("ok"), Rec::Review{.ts = 9, .review_id = "1-1-review"}});
    // Stored with another spelling of the same directory.
    std::string ref = (sessions() / "2-2.out" / "attach" / ".." / "attach" / "ref.png").string();
    // The full stop after `kept.txt` must not become part of the name. The part path goes through
    // `attach/../attach`, so `ref.png` is protected only if the stored path is also compared in
    // canonical form.
    write_transcript(at("2-2.jsonl"),
                     {meta(), user("q"),
                      tool_result("вывод в 2-2.out/kept.txt.",
                                  {Part{.kind = "image", .path = ref, .mime = "image/png"}})});
    // A directory in place of the transcript cannot be read as a file. Nothing then shows that 3-3
    // has finished, so its mirror has to stay.
    ASSERT_TRUE(make_directories(at("3-3.jsonl")));
    // The user record after `done` opens a new run, so finding a `done` somewhere in the
    // transcript is not enough to call the session finished.
    write_transcript(at("4-4.jsonl"),
                     {meta(), user("a"), done("ok"), user("b"), tool_result("4-4.out/again.txt")});

    put("1-1.out/LIVE_CONTEXT.json", 60000);
    put("1-1.out/a.txt", 1200000);
    put("1-1.out/fresh.txt", 10, false);
    // Neither the context mirror nor a `.txt` dump, so it stays however old it is.
    put("1-1.out/notes.md", 10);
    put("1-1.out/attach/x.pdf", 2000000);
    put("1-1.out/attach/sub/y.png", 500000);
    // Aged only now, after both attachments are written, because writing them refreshed these
    // directories. `attach` itself must be old for its contents to be swept.
    age("1-1.out/attach/sub");
    age("1-1.out/attach");
    put("2-2.out/LIVE_CONTEXT.json", 70000);
    put("2-2.out/kept.txt", 10);
    // The transcript of 2-2 does not name this dump, so it goes although the session is
    // unfinished. The mirror next to it needs no reference to be kept.
    put("2-2.out/gone.txt", 100000);
    put("2-2.out/attach/ref.png", 10);
    put("2-2.out/attach/other.png", 300000);
    age("2-2.out/attach");
    put("3-3.out/LIVE_CONTEXT.json", 10);
    put("4-4.out/LIVE_CONTEXT.json", 10);
    put("4-4.out/again.txt", 10);
    // A linked .out directory is never entered.
    put("elsewhere/LIVE_CONTEXT.json", 10);
    // The target has no `.out` suffix, so its old mirror could be reached only by following this
    // link.
    std::filesystem::create_directory_symlink(at("elsewhere"), at("5-5.out"));
  }

  CommandHome home;
};

// Sizes are in units of 1,000,000 bytes, rounded to one decimal. The dumps are 1,200,000 + 100,000
// = 1.3; the mirror's 60,000 shows as 0.1. The total is rounded from the byte sum, 1,360,000,
// which gives 1.4.
TEST_F(Sweep, RemovesOldByProductsOfFinishedSessionsOnly) {
  build_tree();
  auto r = home.run("sweep", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "дампы            2 файлов      1.3 МБ\n"
            "зеркало ctx      1 файлов      0.1 МБ\n" +
                kNote + "убрано: 3 файлов, 1.4 МБ (порог 30 дней)\n");
  for (const char* gone : {"1-1.out/LIVE_CONTEXT.json", "1-1.out/a.txt", "2-2.out/gone.txt"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  for (const char* kept :
       {"1-1.out/fresh.txt", "1-1.out/notes.md", "1-1.out/attach/x.pdf", "1-1.out/attach/sub/y.png",
        "2-2.out/LIVE_CONTEXT.json", "2-2.out/kept.txt", "2-2.out/attach/other.png",
        "3-3.out/LIVE_CONTEXT.json", "4-4.out/LIVE_CONTEXT.json", "4-4.out/again.txt",
        "elsewhere/LIVE_CONTEXT.json"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
}

// The real run after the dry one must print the same table, which shows that the dry run removed
// nothing. The attachments are 2,000,000 + 500,000 + 300,000 bytes, `y.png` in the nested
// directory included; `ref.png` is referenced and not counted.
TEST_F(Sweep, AttachmentsOnlyWithTheFlagAndDryRunRemovesNothing) {
  build_tree();
  auto r = home.run("sweep", {"--attachments", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "вложения         3 файлов      2.8 МБ\n"
            "дампы            2 файлов      1.3 МБ\n"
            "зеркало ctx      1 файлов      0.1 МБ\n"
            "было бы убрано: 6 файлов, 4.2 МБ (порог 30 дней)\n");
  EXPECT_TRUE(exists("1-1.out/a.txt"));
  EXPECT_TRUE(exists("1-1.out/attach/x.pdf"));

  r = home.run("sweep", {"--attachments"});
  EXPECT_EQ(r.out,
            "вложения         3 файлов      2.8 МБ\n"
            "дампы            2 файлов      1.3 МБ\n"
            "зеркало ctx      1 файлов      0.1 МБ\n"
            "убрано: 6 файлов, 4.2 МБ (порог 30 дней)\n");
  EXPECT_FALSE(exists("1-1.out/attach/x.pdf"));
  EXPECT_FALSE(exists("1-1.out/attach/sub/y.png"));
  // Only files are removed; a directory emptied by the sweep stays.
  EXPECT_TRUE(exists("1-1.out/attach/sub"));
  EXPECT_FALSE(exists("2-2.out/attach/other.png"));
  EXPECT_TRUE(exists("2-2.out/attach/ref.png"));
}

// The file is old, but `put` has just refreshed `attach`, and the age of that directory decides
// for what it holds.
TEST_F(Sweep, AFreshAttachDirectoryIsLeftAlone) {
  write_transcript(at("1-1.jsonl"), {meta(), done("ok")});
  put("1-1.out/attach/old.pdf", 10);  // the directory itself was just written
  auto r = home.run("sweep", {"--attachments"});
  EXPECT_EQ(r.out, "убрано: 0 файлов, 0.0 МБ (порог 30 дней)\n");
  EXPECT_TRUE(exists("1-1.out/attach/old.pdf"));
}

TEST_F(Sweep, AFailedRemovalIsNotCounted) {
  write_transcript(at("1-1.jsonl"), {meta(), done("ok")});
  put("1-1.out/b.txt", 700000);
  // Its name and age make it a dump candidate like any other, so it gets as far as the removal and
  // fails there.
  ASSERT_TRUE(make_directories(at("1-1.out/dir.txt")));  // unlink(2) refuses it, even for root
  age("1-1.out/dir.txt");

  // A dry run attempts no removal and so counts both candidates, while the real run below counts
  // the one that succeeded. The failure changes neither the exit code nor the error output.
  auto dry = home.run("sweep", {"--dry-run"});
  EXPECT_TRUE(dry.out.starts_with("дампы            2 файлов ")) << dry.out;
  EXPECT_TRUE(dry.out.find("было бы убрано: 2 файлов, ") != std::string::npos) << dry.out;

  auto r = home.run("sweep", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "дампы            1 файлов      0.7 МБ\n" + kNote +
                       "убрано: 1 файлов, 0.7 МБ (порог 30 дней)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(exists("1-1.out/dir.txt"));
  EXPECT_FALSE(exists("1-1.out/b.txt"));
}

TEST_F(Sweep, ThresholdOption) {
  write_transcript(at("1-1.jsonl"), {meta(), done("ok")});
  put("1-1.out/fresh.txt", 10, false);
  // The long number is 2^64, one more than the type holds: it is refused, not saturated.
  // Saturation applies only to the multiplication by 86400. A single leading plus is accepted, two
  // are not.
  for (const char* bad : {"7d", "-1", "", "1.5", "18446744073709551616", "++1"}) {
    auto r = home.run("sweep", {"--older-than", bad});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err, "Error: \"--older-than ждёт число дней\"\n") << bad;
  }
  EXPECT_TRUE(exists("1-1.out/fresh.txt"));

  // The largest threshold reaches back past the epoch: nothing is old.
  auto r = home.run("sweep", {"--older-than", "18446744073709551615"});
  // The summary converts the saturated seconds back to days: (2^64 - 1) / 86400 rounds down to
  // 213503982334601, not the number given.
  EXPECT_EQ(r.out, kNote + "убрано: 0 файлов, 0.0 МБ (порог 213503982334601 дней)\n");
  // Zero days: everything modified before the run is old.
  r = home.run("sweep", {"--older-than", "+0"});
  EXPECT_EQ(r.out, "дампы            1 файлов      0.0 МБ\n" + kNote +
                       "убрано: 1 файлов, 0.0 МБ (порог 0 дней)\n");
  EXPECT_FALSE(exists("1-1.out/fresh.txt"));
}

TEST_F(Sweep, EmptyOrMissingSessionsDirectory) {
  auto r = home.run("sweep", {});
  EXPECT_EQ(r.out, kNote + "убрано: 0 файлов, 0.0 МБ (порог 30 дней)\n");
  // `std::filesystem::remove` takes only an empty directory, which holds here because the test
  // puts nothing in it. The missing directory must then report like an empty one, with exit code
  // 0.
  std::filesystem::remove(sessions());
  r = home.run("sweep", {"--older-than", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kNote + "убрано: 0 файлов, 0.0 МБ (порог 3 дней)\n");
}

TEST(SweepDumpReferences, TakesPrefixAndTxtNameAroundEachOut) {
  struct Case {
    std::string body;
    std::set<std::string> want;
  } cases[] = {
      {"вывод: /s/1700-42.out/run_3.txt. дальше", {"1700-42.out/run_3.txt"}},
      {"a.out/x.txt и b_c.out/y-1.txt...", {"a.out/x.txt", "b_c.out/y-1.txt"}},
      {"ж.out/x.txt", {}},  // no prefix before the marker
      {"id.out/txt", {}},
      {"id.out/.txt", {"id.out/.txt"}},  // four characters are enough
      {"id.out/a.txt", {"id.out/a.txt"}},
      {"id.out/attach/a.txt", {}},  // the name stops at the slash
      {"id.out/a.txt.gz", {}},
      {"id.out/", {}},
      {"x.out/a.out/b.txt", {"a.out/b.txt"}},
  };
  // In the last case the name after the first marker is `a.out`, cut at the slash and without
  // `.txt`, so only the second marker yields an entry. In the first, the slash bounds the prefix
  // and the final full stop is dropped.
  for (const auto& c : cases) {
    // A fresh set for each case, since the scan adds to what the set already holds.
    std::set<std::string> got;
    scan_dump_references(c.body, got);
    EXPECT_EQ(got, c.want) << c.body;
  }
}

// 213503982334602 is the smallest number of days whose product with 86400 exceeds 64 bits, so the
// result is clamped to the maximum. Leading blanks are not skipped.
TEST(SweepThreshold, DaysToSecondsSaturating) {
  EXPECT_EQ(*parse_sweep_threshold("30"), 2592000u);
  EXPECT_EQ(*parse_sweep_threshold("+1"), 86400u);
  EXPECT_EQ(*parse_sweep_threshold("213503982334602"), UINT64_MAX);
  EXPECT_FALSE(parse_sweep_threshold(" 1"));
}

}  // namespace
}  // namespace brelk
