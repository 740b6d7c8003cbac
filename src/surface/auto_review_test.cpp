/*
 * Runs the idle review against a transcript and a store on disk, with a small shell script as the
 * review program. Three traces are checked: the script's pid file shows that a child started, the
 * broadcast notices show what clients were told, and the transcript's last record shows the
 * marker. Some tests call the task directly, the last two let a finished run schedule it through
 * the configuration, and the rule for when a review is due is also tested alone.
 */
#include "surface/auto_review.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/unicode.h"
#include "tests/support/running_child.h"
#include "tests/support/store/store_test_db.h"
#include "tests/support/surface/run_test_fixture.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// A server state whose background reviews start a stand-in that prints
// its arguments and notes its pid.
struct ReviewFixture : RunFixture {
  // The defaults suit tests that call the task themselves: no model server is needed, and an idle
  // time of 0 keeps the configuration from scheduling a review.
  explicit ReviewFixture(const std::string& base_url = "http://127.0.0.1:9/v1",
                         const std::string& top = "review_idle_seconds = 0\n")
      : RunFixture(base_url, top) {
    const fs::path script = dir.path() / "review-standin";
    // "$$" is the shell's own pid, which is the pid of the child the server started. It is written
    // last, after the arguments have been printed.
    std::ofstream(script) << "#!/bin/sh\necho \"ревью $*\"\necho $$ > " << pid_file().string() << "\n";
    ::chmod(script.c_str(), 0755);
    state->review_launcher = ReviewLauncher{.exe = script, .config_file = dir.path() / "config.toml"};
  }

  fs::path pid_file() const { return dir.path() / "review.pid"; }
  bool review_started() const { return fs::exists(pid_file()); }

  // A session with `turns` answers in its transcript, its writer held by
  // the server or not.
  void session_with_turns(const std::string& id, std::uint64_t turns, bool with_writer = true) {
    add_session(id, with_writer);
    // Without a server writer the log is opened here and closed when this function returns, which
    // leaves the transcript free for the task to open.
    std::shared_ptr<SessionLog> log = with_writer
                                          ? writer(id)
                                          : std::move(*open_session_log(sessions(), id, "", "web"));
    // Each pair adds one turn, as it is the answers that count: a later test appends a lone answer
    // to 3 turns and gets 4.
    for (std::uint64_t i = 0; i < turns; ++i) {
      (void)append_record(*log, user("вопрос"));
      (void)append_record(*log, answer("ответ"));
    }
  }

  void review(const std::string& id, std::uint64_t idle, std::uint64_t min_turns) {
    // Checks made right after this call rely on the detached coroutine that collects the child
    // having finished too, not just the task.
    run_awaitable(auto_review_task(state, id, idle, min_turns));
  }

  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const Event& e : broadcast("s1")) {
      EXPECT_EQ(e.type, "notice");
      EXPECT_FALSE(e.run_id);
      out.push_back(std::string(e.fields.at("text").as_string()));
    }
    return out;
  }

  // The pointer leads into records_, so it holds only until the next call replaces them. It is
  // null when the last record is not a review, even if an earlier one is.
  const Rec::Review* marker(const std::string& id) {
    records_ = records(id);
    return records_.empty() ? nullptr : records_.back().get_if<Rec::Review>();
  }

 private:
  std::vector<Rec> records_;
};

TEST(AutoReview, ReviewsAtExactlyTheMinimumAndReapsTheChild) {
  ReviewFixture fx;
  fx.session_with_turns("s1", 2);
  // With no earlier review the gain is 2 - 0 = 2, just the minimum.
  fx.review("s1", 1, 2);

  EXPECT_EQ(fx.notices(), (std::vector<std::string>{"запущено саморевью сессии (фоном)"}));
  const Rec::Review* marker = fx.marker("s1");
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->text, "саморевью · 2 хода");
  EXPECT_EQ(marker->review_id, "s1-review");
  EXPECT_EQ(marker->turns, 2u);
  EXPECT_EQ(room_state(*fx.state, "s1").reviewed_turns, 2);
  EXPECT_EQ(query_rows(*fx.state->connection, "SELECT session_id, turns FROM reviews"),
            (std::vector<std::string>{"s1|2"}));

  auto log = read_file(fx.sessions() / "s1-review.log");
  ASSERT_TRUE(log.ok());
  // The line is the script's own output, so this checks both the child's arguments and that its
  // output goes to the session's review log.
  EXPECT_EQ(*log, "ревью review --session s1\n");
  auto pid = read_file(fx.pid_file());
  ASSERT_TRUE(pid.ok());
  // The server waited for its child by pid: no zombie is left.
  EXPECT_FALSE(fs::exists("/proc/" + std::string(trim(*pid))));
}

// With 3 turns after a review at 2 the gain is 1, short of the minimum of 2. One more answer makes
// it 4 - 2 = 2, and the review starts.
TEST(AutoReview, ALaterReviewNeedsTheMinimumMoreTurns) {
  ReviewFixture fx;
  fx.session_with_turns("s1", 3);
  with_room(*fx.state, "s1", [](LiveSession::State& room) { room.reviewed_turns = 2; });
  fx.review("s1", 0, 2);
  EXPECT_TRUE(fx.notices().empty());
  EXPECT_FALSE(fx.review_started());
  EXPECT_EQ(room_state(*fx.state, "s1").reviewed_turns, 2);

  (void)append_record(*fx.writer("s1"), answer("ещё"));
  fx.review("s1", 0, 2);
  EXPECT_EQ(fx.notices(), (std::vector<std::string>{"запущено саморевью сессии (фоном)"}));
  EXPECT_EQ(room_state(*fx.state, "s1").reviewed_turns, 4);
}

TEST(AutoReview, DueOnlyWithTheMinimumAndTheMinimumMore) {
  struct Case {
    std::uint64_t turns;
    std::int64_t last;
    std::uint64_t min_turns;
    bool due;
  };
  // The rows take both conditions to their edges: 39 turns after 20 gain 19 and are refused, 40
  // gain 20 and pass. A minimum of 0 refuses even 50 turns, and a last count of -5 works as 0.
  const Case cases[] = {
      {20, 0, 20, true}, {19, 0, 20, false},  {39, 20, 20, false}, {40, 20, 20, true},
      {50, 0, 0, false}, {45, 60, 20, false}, {80, 60, 20, true},  {1, -5, 1, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(review_due(c.turns, c.last, c.min_turns), c.due) << c.turns << " " << c.last;
}

TEST(AutoReview, ASessionThatIsNotIdleIsNotReviewed) {
  ReviewFixture fx;
  for (SessionState state : {SessionState::kRunning, SessionState::kStopping, SessionState::kInterrupted,
                             SessionState::kError}) {
    // Two turns against a minimum of 1 would be due, so only the state can stop the review.
    fx.session_with_turns("s1", 2);
    with_room(*fx.state, "s1", [&](LiveSession::State& room) { room.record->state = state; });
    fx.review("s1", 0, 1);
    EXPECT_FALSE(fx.review_started()) << session_state_name(state);
    EXPECT_TRUE(fx.notices().empty()) << session_state_name(state);
    // Lets go of the transcript before the next round adds the session again with a writer of its
    // own.
    with_room(*fx.state, "s1", [](LiveSession::State& room) { room.writer.reset(); });
  }
}

asio::awaitable<void> review_with_a_run_meanwhile(std::shared_ptr<ServerState> state) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, auto_review_task(state, "s1", 1, 1), asio::detached);
  // The task has noted the run count and sleeps when this resumes.
  co_await asio::post(executor, asio::use_awaitable);
  auto held = co_await state->sessions.open("s1")->hold();
  // Raises the counter as a starting run would, but leaves the session idle with enough turns, so
  // nothing except the comparison of counts can call the review off.
  ++held->runs_started;
}

TEST(AutoReview, ARunStartedDuringTheWaitCallsItOff) {
  ReviewFixture fx;
  fx.session_with_turns("s1", 2);
  run_awaitable(review_with_a_run_meanwhile(fx.state));
  EXPECT_FALSE(fx.review_started());
  EXPECT_TRUE(fx.notices().empty());
  EXPECT_EQ(fx.marker("s1"), nullptr);
}

// With the record gone as well, the task has no state to check and goes by the transcript alone.
TEST(AutoReview, WithoutAWriterTheTranscriptIsOpenedForTheMarkerAndClosed) {
  ReviewFixture fx;
  fx.session_with_turns("s1", 1, /*with_writer=*/false);
  // Unknown to the server's memory too.
  with_room(*fx.state, "s1", [](LiveSession::State& room) { room.record.reset(); });
  fx.review("s1", 0, 1);
  const Rec::Review* marker = fx.marker("s1");
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->text, "саморевью · 1 ход");
  // Opening succeeds only if the task has closed its own log, since a transcript held by another
  // writer cannot be opened, as the next test shows.
  EXPECT_TRUE(open_session_log(fx.sessions(), "s1", "", std::nullopt).ok());
  EXPECT_EQ(fx.notices(), (std::vector<std::string>{"запущено саморевью сессии (фоном)"}));
}

TEST(AutoReview, ATranscriptHeldElsewhereGetsNoMarkerButTheReviewStarts) {
  ReviewFixture fx;
  fx.session_with_turns("s1", 1, /*with_writer=*/false);
  RunningChild holder(
      {std::string(BRELK_BINARY_DIR) + "/brelk-test-log-writer", "hold", fx.sessions().string(), "s1"});
  // Waiting for this line makes sure the other process already holds the transcript when the
  // review begins.
  ASSERT_EQ(holder.read_line(), "ok");
  fx.review("s1", 0, 1);
  const auto notices = fx.notices();
  ASSERT_EQ(notices.size(), 2u);
  // Only the start of the text is compared, because the rest is the error's own message.
  EXPECT_EQ(notices[0].rfind("маркер ревью не записан: ", 0), 0u) << notices[0];
  EXPECT_EQ(notices[1], "запущено саморевью сессии (фоном)");
  EXPECT_EQ(fx.marker("s1"), nullptr);
  // The count was recorded before the marker was tried, so the failed marker does not undo it.
  EXPECT_EQ(room_state(*fx.state, "s1").reviewed_turns, 1);
}

TEST(AutoReview, AReviewThatCannotStartIsANotice) {
  ReviewFixture fx;
  fx.state->review_launcher->exe = fx.dir.path() / "no-such-program";
  fx.session_with_turns("s1", 1);
  fx.review("s1", 0, 1);
  const auto notices = fx.notices();
  // The marker went in without a notice, so the failed start is the only one.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("не удалось запустить авторевью: ", 0), 0u) << notices[0];
  // Counted all the same: the same turns are not tried again.
  EXPECT_EQ(room_state(*fx.state, "s1").reviewed_turns, 1);
}

TEST(AutoReview, OnlyAnOkRunSchedulesAReviewAfterItsIdleTime) {
  // The first request gets a text answer and the second an error with status 400, so the first run
  // ends well and the second fails.
  ModelServer model(
      R"([{"kind": "text", "content": "готово"}, {"kind": "status", "status": 400, "body": "no"}])");
  ReviewFixture fx(model.base_url(), "review_idle_seconds = 1\nreview_min_turns = 1\n");
  fx.add_session("s1");
  fx.run(fx.applied("s1", "r1", "сделай"));
  EXPECT_TRUE(fx.review_started());
  EXPECT_EQ(room_state(*fx.state, "s1").reviewed_turns, 1);

  // The file left by the first review would otherwise pass for a second one.
  fs::remove(fx.pid_file());
  fx.run(fx.applied("s1", "r2", "ещё раз"));
  // The session is idle again after the failed run, so its state is not what kept the review from
  // starting; the run's outcome is.
  EXPECT_EQ(room_record(*fx.state, "s1").state, SessionState::kIdle);
  EXPECT_FALSE(fx.review_started());
}

TEST(AutoReview, IdleSecondsZeroInTheFileStartsNoTask) {
  ModelServer model(R"([{"kind": "text", "content": "готово"}])");
  // Starts with settings under which the run would lead to a review, so only the edit below can
  // prevent it.
  ReviewFixture fx(model.base_url(), "review_idle_seconds = 1\nreview_min_turns = 1\n");
  fx.add_session("s1");
  // Read again at the run's end: the edit made meanwhile counts.
  auto text = read_file(fx.dir.path() / "config.toml");
  ASSERT_TRUE(text.ok());
  std::string edited = *text;
  // 23 is the length of the text searched for, so the whole setting is replaced and the rest of
  // the file stays as it was.
  edited.replace(edited.find("review_idle_seconds = 1"), 23, "review_idle_seconds = 0");
  ASSERT_TRUE(write_file(fx.dir.path() / "config.toml", edited));
  fx.run(fx.applied("s1", "r1", "сделай"));
  EXPECT_FALSE(fx.review_started());
  // An unset count shows that no task got as far as recording one, which the missing pid file
  // alone would not prove.
  EXPECT_FALSE(room_state(*fx.state, "s1").reviewed_turns);
}

}  // namespace
}  // namespace brelk
