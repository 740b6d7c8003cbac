/*
 * Tests the review hook at three depths: the text of the review record, the decision and launch
 * through an injected launcher, and a whole terminal run against a scripted model server. Tests
 * that start a child take its pid from the result or from the printed notice, and wait for that
 * process to go before they read what it wrote. The refusal tests count launcher calls or look for
 * files, to show that nothing was started.
 */
#include "runtime/review_launch.h"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "config/cfg.h"
#include "tests/support/model_server.h"
#include "tests/support/review_home.h"

namespace brelk {
namespace {

using testing::ReviewHome;

// Sets only the directories and the threshold. This Config steers the hook inside the test
// process; the child is pointed at the file in the launcher's config_file instead.
Config review_config(const ReviewHome& home, std::uint64_t min_turns) {
  Config config;
  config.sessions_dir = home.sessions().string();
  config.tools_dir = home.tools().string();
  config.tickets_dir = home.tickets().string();
  config.review_min_turns = min_turns;
  return config;
}

// The pid in "[brelk] ревью {id}: pid {pid}, лог {log}".
int printed_pid(const std::string& err) {
  // Gives -1 when no notice was printed. The 6 skips the characters of ": pid ", and stoi stops at
  // the comma, so ": pid 412, " yields 412.
  const auto at = err.find(": pid ");
  if (at == std::string::npos) return -1;
  return std::stoi(err.substr(at + 6));
}

// Waits for a detached review child; a generous guard, not a timing check.
void wait_for_child(int pid) {
  int tries = 0;
  // The counter grows only after a wait that ended with the process still there. A child gone by
  // the first wait leaves it at 0; the twelfth failed wait makes it 12 and ends the loop.
  while (!testing::wait_process_gone(pid) && ++tries < 12) {
  }
  // A fatal assertion in a helper returns from the helper only, so the calling test carries on
  // after this failure.
  ASSERT_LT(tries, 12) << "review child did not finish";
}

TEST(ReviewRecord, TitleTakesTheWordForTheCount) {
  // The noun follows the last digits: 1 but not 11 takes the first form, 2 to 4 but not 12 to 14
  // the second, the rest the third. So 21 and 101 go with 1, 22 and 122 with 2, and 111, 112 and
  // 114 with 5.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "ходов"},  {1, "ход"},    {2, "хода"},    {3, "хода"},    {4, "хода"},    {5, "ходов"},
      {11, "ходов"}, {12, "ходов"}, {14, "ходов"},  {20, "ходов"},  {21, "ход"},    {22, "хода"},
      {25, "ходов"}, {101, "ход"},  {111, "ходов"}, {112, "ходов"}, {114, "ходов"}, {122, "хода"},
  };
  for (const auto& [n, word] : cases) {
    const std::uint64_t before = unix_now();
    const Rec rec = review_session_id_and_title("17-4", n);
    const auto* review = rec.get_if<Rec::Review>();
    ASSERT_NE(review, nullptr);
    EXPECT_EQ(review->text, fmt::format("саморевью · {} {}", n, word)) << n;
    EXPECT_EQ(review->review_id, "17-4-review");
    EXPECT_EQ(review->turns, n);
    EXPECT_GE(review->ts, before);
  }
}

TEST(ReviewHook, ReviewsInTheBackgroundFromTheThresholdOn) {
  ReviewHome home;
  home.install_audit_script("echo РАЗБОР");
  home.write_session("8-1", 2);
  const auto log = home.sessions() / "8-1-review.log";
  // Filler that the review would not print: a '#' found after the run would mean that the old log
  // had survived.
  ASSERT_TRUE(write_file(log, std::string(10000, '#') + "\n").ok());
  int launches = 0;
  auto launcher = [&]() -> Result<ReviewLauncher> {
    ++launches;
    return ReviewLauncher{.exe = testing::brelk_exe(), .config_file = home.file()};
  };

  // Two turns against a minimum of 3: a success without a pid, and neither the stream nor the
  // launcher is touched.
  std::ostringstream below;
  auto none = maybe_spawn_review(review_config(home, 3), "8-1", launcher, below);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(below.str(), "");
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(path_exists(home.transcript("8-1-review")));

  std::ostringstream err;
  auto started = maybe_spawn_review(review_config(home, 2), "8-1", launcher, err);
  ASSERT_TRUE(started.ok()) << started.error().message();
  ASSERT_TRUE(started->has_value());
  const int pid = **started;
  // The notice has a fixed word form for any count, so it reads differently from the inflected
  // text of the review record checked further down.
  EXPECT_EQ(err.str(), fmt::format("[brelk] 2 ходов ≥ 2 — ревью в фоне\n"
                                   "[brelk] ревью 8-1: pid {}, лог {}\n",
                                   pid, log.string()));
  EXPECT_EQ(printed_pid(err.str()), pid);
  wait_for_child(pid);

  // The child was `brelk review --session 8-1` with the configuration
  // handed over, and wrote its progress into the truncated log.
  auto text = read_file(log);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find('#'), std::string::npos);
  EXPECT_NE(text->find("[brelk] ревью 8-1-review → http://127.0.0.1:9/v1 (test-model)\n"),
            std::string::npos)
      << *text;
  // The review leaves traces in two transcripts. The reviewed session gets a closing review
  // record, while the review's own session opens with a replay of 8-1 and a user message whose
  // source is the one review_candidate looks for.
  const auto reviewed = home.records("8-1");
  ASSERT_FALSE(reviewed.empty());
  EXPECT_EQ(reviewed.back().get_if<Rec::Review>()->text, "саморевью · 2 хода");
  const auto review = home.records("8-1-review");
  ASSERT_GE(review.size(), 3u) << *text;
  EXPECT_EQ(review[1].get_if<Rec::Replay>()->session, "8-1");
  EXPECT_EQ(review[2].get_if<Rec::User>()->source, "review");
}

TEST(ReviewHook, ZeroMinimumReviewsEveryRunAndAMissingTranscriptCountsNoTurns) {
  ReviewHome home;
  std::ostringstream err;
  auto launcher = [&]() -> Result<ReviewLauncher> {
    return ReviewLauncher{.exe = testing::brelk_exe(), .config_file = home.file()};
  };
  // No transcript exists for 8-0, yet the read succeeds with no records. Since 0 < 0 is false the
  // review starts, and it is the child that reports the missing session in its log.
  auto started = maybe_spawn_review(review_config(home, 0), "8-0", launcher, err);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(started->has_value());
  EXPECT_TRUE(err.str().starts_with("[brelk] 0 ходов ≥ 0 — ревью в фоне\n")) << err.str();
  wait_for_child(**started);
  auto text = read_file(home.sessions() / "8-0-review.log");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, fmt::format("Error: \"сессии 8-0 нет: {}\"\n", home.transcript("8-0").string()));
}

TEST(ReviewHook, ReviewAndImprovementSessionsAreNotReviewed) {
  for (const char* source : {"review", "improve"}) {
    ReviewHome home;
    std::string text;
    // Three assistant records against a minimum of 0 clear the threshold, so only the source of
    // the newest user message can hold the review back. The replies after that message show that
    // it need not be the last record.
    for (const Rec& r : {testing::meta(), testing::user("задача"), testing::answer("a"),
                         Rec(Rec::User{.ts = 1, .text = "инструкция", .source = source}),
                         testing::answer("b"), testing::answer("c")}) {
      serialize_rec(r, text);
      text += '\n';
    }
    ASSERT_TRUE(write_file(home.transcript("8-2"), text).ok());
    int launches = 0;
    std::ostringstream err;
    auto r = maybe_spawn_review(
        review_config(home, 0), "8-2",
        [&]() -> Result<ReviewLauncher> {
          // Being asked at all would show twice: in the count and as an error result.
          ++launches;
          return Error("unused");
        },
        err);
    ASSERT_TRUE(r.ok()) << source;
    EXPECT_FALSE(r->has_value()) << source;
    EXPECT_EQ(err.str(), "") << source;
    EXPECT_EQ(launches, 0) << source;
  }
}

TEST(ReviewHook, FailuresOfTheHookAreItsResult) {
  ReviewHome home;
  home.write_session("8-3", 1);

  std::ostringstream err;
  auto no_exe = maybe_spawn_review(
      review_config(home, 1), "8-3", [&]() -> Result<ReviewLauncher> { return Error("нет exe"); }, err);
  ASSERT_FALSE(no_exe.ok());
  EXPECT_EQ(no_exe.error().message(), "нет exe");

  // A program that does not exist fails in the parent, so the caller gets the system's message as
  // the result instead of a pid.
  auto missing = maybe_spawn_review(
      review_config(home, 1), "8-3",
      [&]() -> Result<ReviewLauncher> {
        return ReviewLauncher{.exe = home.dir() / "no-such-brelk", .config_file = home.file()};
      },
      err);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  // A transcript that opens but cannot be read.
  ASSERT_TRUE(make_directories(home.transcript("8-4")).ok());
  // The directory created at the transcript's path makes the read fail, and a minimum of 0 rules
  // out the threshold as the reason for stopping. The absent log shows that the hook returned
  // before spawn_review_process.
  auto unreadable = maybe_spawn_review(
      review_config(home, 0), "8-4",
      [&]() -> Result<ReviewLauncher> {
        return ReviewLauncher{.exe = testing::brelk_exe(), .config_file = home.file()};
      },
      err);
  EXPECT_FALSE(unreadable.ok());
  EXPECT_FALSE(path_exists(home.sessions() / "8-4-review.log"));
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

// A terminal run at the threshold starts a background review that runs to
// its own end with the second scripted reply.
TEST(ReviewHook, ARunAtTheThresholdIsReviewedInTheBackground) {
  // The run and its review child share this server: the run's single turn uses up the first reply
  // and leaves the second to the review.
  testing::ModelServer server(R"([{"kind": "text", "content": "сделано"},
                                  {"kind": "text", "content": "ревью: тикетов нет"}])");
  testing::ReviewHome home(server.base_url());
  home.write_config("review_min_turns = 1\n");
  home.install_audit_script("echo разбор");

  auto r = home.run("run", {"--session", "4-2", "сделай", "дело"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[brelk] 1 ходов ≥ 1 — ревью в фоне\n"), std::string::npos) << r.err;
  // The hook's result stays inside the run, so the pid has to be recovered from the error text.
  const int pid = printed_pid(r.err);
  ASSERT_GT(pid, 0) << r.err;
  EXPECT_NE(r.err.find(fmt::format("[brelk] ревью 4-2: pid {}, лог {}\n", pid,
                                   (home.sessions() / "4-2-review.log").string())),
            std::string::npos)
      << r.err;
  wait_for_child(pid);

  auto log = read_file(home.sessions() / "4-2-review.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("ревью: тикетов нет\n"), std::string::npos) << *log;
  const auto review = home.records("4-2-review");
  ASSERT_FALSE(review.empty());
  // A closing done record shows that the detached child finished its own run, not merely that it
  // started.
  const auto* done = review.back().get_if<Rec::Done>();
  ASSERT_NE(done, nullptr) << *log;
  EXPECT_EQ(done->status, "ok");
  EXPECT_EQ(home.records("4-2").back().get_if<Rec::Review>()->text, "саморевью · 1 ход");

  // One turn short of the threshold: nothing starts.
  testing::ModelServer quiet(R"([{"kind": "text", "content": "снова"}])");
  testing::ReviewHome other(quiet.base_url());
  other.write_config("review_min_turns = 2\n");
  auto below = other.run("run", {"--session", "4-3", "ещё"});
  ASSERT_EQ(below.exit_code, 0) << below.err;
  // Both notices contain this word, so its absence rules out the threshold line and the launch
  // line together.
  EXPECT_EQ(below.err.find("ревью"), std::string::npos) << below.err;
  EXPECT_FALSE(path_exists(other.sessions() / "4-3-review.log"));
}

}  // namespace
}  // namespace brelk
