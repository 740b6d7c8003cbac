/*
 * Drives the review command through a ReviewHome, which installs an audit tool, writes the session
 * to be reviewed and reads the records back. The tests pin down one order of work: the marker goes
 * into the reviewed session's log, then the `<id>-review` log gets its meta and replay records,
 * then the audit runs, then the prompt is recorded and sent. How far a refused review got can
 * therefore be read from the length of that log: two records mean it stopped at the audit or at
 * the template. The ReviewCommand tests judge what is on disk and on standard error, while the
 * ReviewRun tests add a scripted model server to see the answer and the request.
 */
#include "cli/review_command.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "cli/review_prompt.h"
#include "tests/support/model_server.h"
#include "tests/support/review_home.h"
#include "tests/support/running_child.h"

namespace brelk {
namespace {

using testing::ReviewHome;

// The search resumes one character after the start of the last match, so overlapping matches
// count: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The result points into `records`, so the caller has to keep the vector in a named variable for
// as long as it uses the pointer. It is null when no user record exists, which the callers assert
// before reading it.
const Rec::User* first_user(const std::vector<Rec>& records) {
  for (const Rec& r : records) {
    if (const auto* u = r.get_if<Rec::User>()) return u;
  }
  return nullptr;
}

// The exit code is left unchecked here, since the home's default address has no scripted model
// behind it; what counts is everything written before the model is asked.
TEST(ReviewCommand, MarksTheSessionWritesTheHeaderAndThePrompt) {
  ReviewHome home;
  // `$1` is the transcript path the command hands to the audit. The two extra `echo` calls add
  // blank lines at the end, which the expected audit text below does not have.
  home.install_audit_script("echo \"РАЗБОР $1\"; echo; echo");
  // This ticket must come out as one list line made of the file name without its extension, the
  // kind, the target, the hits and the symptom text: `- a | defect | run | hits 2 | падает
  // сборка`.
  ASSERT_TRUE(write_file(home.tickets() / "a.md",
                         "---\nstatus: open\nkind: defect\ntarget: run\nhits: 2\n---\n"
                         "## Симптом / что повторяется\nпадает сборка\n")
                  .ok());
  // A closed ticket has to stay out of the prompt, so the expected list holds only `a`.
  ASSERT_TRUE(write_file(home.tickets() / "b.md", "---\nstatus: closed\n---\n").ok());
  const auto fixture = home.write_session("17-4", 3);

  // The command reads the clock itself, somewhere between these two readings, so the date in its
  // prompt equals at least one of them.
  const std::string day_before = utc_date_text(unix_now());
  auto r = home.review("17-4");
  const std::string day_after = utc_date_text(unix_now());

  // The reviewed session gains the marker and nothing else.
  const auto reviewed = home.records("17-4");
  ASSERT_EQ(reviewed.size(), fixture.size() + 1);
  const auto* marker = reviewed.back().get_if<Rec::Review>();
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->review_id, "17-4-review");
  EXPECT_EQ(marker->turns, 3u);
  EXPECT_EQ(marker->text, "саморевью · 3 хода");

  const auto review = home.records("17-4-review");
  // A lower bound only: what follows the prompt depends on how the model call ends, and this test
  // does not pin that down.
  ASSERT_GE(review.size(), 3u) << r.err;
  ASSERT_TRUE(review[0].is<Rec::Meta>());
  // Comparing with a Meta that has nothing but its time set requires every other field to hold its
  // default, so the review carries no parent.
  EXPECT_EQ(*review[0].get_if<Rec::Meta>(), (Rec::Meta{.ts = review[0].ts()}));
  const auto* replay = review[1].get_if<Rec::Replay>();
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(replay->session, "17-4");
  EXPECT_EQ(replay->lines, reviewed.size());  // the marker is replayed too
  const auto* prompt = review[2].get_if<Rec::User>();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->source, "review");
  EXPECT_TRUE(prompt->parts.empty());
  const ReviewPromptValues values{.session = "17-4",
                                  .audit = "РАЗБОР " + home.transcript("17-4").string(),
                                  .tickets = "- a | defect | run | hits 2 | падает сборка",
                                  .tickets_dir = home.tickets().string(),
                                  .date = day_before};
  // The first comparison reports nothing, because a changed date alone is no failure. If the texts
  // differ, the second one repeats the check with the later date and reports any other difference
  // as well.
  if (prompt->text != fill_review_prompt(kReviewPromptTemplate, values)) {  // past midnight
    auto later = values;
    later.date = day_after;
    EXPECT_EQ(prompt->text, fill_review_prompt(kReviewPromptTemplate, later));
  }
  // Once the command has ended, no `.jsonl.tmp` may remain beside the review log.
  EXPECT_FALSE(path_exists(home.sessions() / "17-4-review.jsonl.tmp"));

  EXPECT_EQ(count_of(r.err, "лог перезаписан"), 0u) << r.err;
  EXPECT_NE(r.err.find(fmt::format("[brelk] ревью 17-4-review → http://127.0.0.1:9/v1 (test-model)\n")),
            std::string::npos)
      << r.err;
}

// The session has one turn and is reviewed twice. The second run must replace all of the review
// log except the meta record, while the reviewed session collects one marker from each run.
TEST(ReviewCommand, ASecondReviewRewritesTheReviewLogKeepingItsMeta) {
  ReviewHome home;
  home.install_audit_script("echo разбор");
  home.write_session("5-1", 1);

  auto first = home.review("5-1");
  const auto first_review = home.records("5-1-review");
  ASSERT_GE(first_review.size(), 3u) << first.err;
  EXPECT_EQ(count_of(first.err, "лог перезаписан"), 0u) << first.err;
  // Stands in for what the first run appended.
  {
    // The block ends the life of this writer before the second review starts; a log still held
    // open would make that review fail as already open for writing.
    auto log = open_session_log(home.sessions(), "5-1-review", "", std::nullopt);
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE(append_record(**log, testing::answer("старый ответ")).ok());
  }

  auto second = home.review("5-1");
  EXPECT_EQ(count_of(second.err,
                     "[brelk] 5-1-review: лог перезаписан, прошлый прогон ревью этой "
                     "сессии потерян\n"),
            1u)
      << second.err;
  const auto reviewed = home.records("5-1");
  const auto review = home.records("5-1-review");
  ASSERT_GE(review.size(), 3u);
  EXPECT_EQ(review[0], first_review[0]);
  const auto* replay = review[1].get_if<Rec::Replay>();
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(replay->lines, reviewed.size());
  // The first marker has become part of the session by now. With N records in the fixture, the
  // first review replays N + 1 lines and the second N + 2.
  EXPECT_EQ(replay->lines, first_review[1].get_if<Rec::Replay>()->lines + 1);
  std::size_t prompts = 0;
  for (const Rec& rec : review) {
    if (rec.is<Rec::User>()) ++prompts;
    if (const auto* a = rec.get_if<Rec::Assistant>()) {
      EXPECT_NE(a->text, "старый ответ");
    }
  }
  // A count of one shows that the first run's prompt went away together with its answer.
  EXPECT_EQ(prompts, 1u);
  // Both reviews left their marker.
  EXPECT_EQ(reviewed[reviewed.size() - 2].get_if<Rec::Review>()->turns, 1u);
  // The second review still says one turn, so the first marker was not counted as a turn. The
  // Russian noun follows the number, "1 ход" here against "3 хода" for three turns.
  EXPECT_EQ(reviewed.back().get_if<Rec::Review>()->text, "саморевью · 1 ход");
}

TEST(ReviewCommand, ASessionWithoutTranscriptIsRefusedAndNothingIsCreated) {
  ReviewHome home;
  home.install_audit_script("echo разбор");
  auto r = home.review("9-9");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("Error: \"сессии 9-9 нет: {}\"\n", home.transcript("9-9").string()));
  // `is_empty` throws for a path that does not exist, so the directory itself has to be there,
  // with no log or lock file left in it.
  EXPECT_TRUE(std::filesystem::is_empty(home.sessions()));

  // A directory in its place is no transcript either.
  ASSERT_TRUE(make_directories(home.transcript("9-8")).ok());
  auto d = home.review("9-8");
  EXPECT_EQ(d.exit_code, 1);
  EXPECT_NE(d.err.find("сессии 9-8 нет"), std::string::npos) << d.err;
}

// With no audit installed the review log already holds its meta and replay records, but no prompt.
// The message is matched at the end of standard error because the header line comes before it.
TEST(ReviewCommand, NoAuditToolFailsAfterTheHeaderBeforeThePrompt) {
  ReviewHome home;
  home.write_session("3-3", 2);
  auto r = home.review("3-3");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("Error: \"тул audit не найден в реестре — собери: brelk build\"\n"))
      << r.err;
  const auto review = home.records("3-3-review");
  ASSERT_EQ(review.size(), 2u);
  EXPECT_TRUE(review[0].is<Rec::Meta>());
  EXPECT_TRUE(review[1].is<Rec::Replay>());
}

TEST(ReviewCommand, AFailingAuditEndsTheReviewWithItsCodeAndTrimmedOutput) {
  ReviewHome home;
  // The doubled backslashes leave `\n` for the shell's `printf`. The output thus has blank lines
  // and spaces around the message, and the error must show it trimmed at both ends.
  home.install_audit_script("printf '\\n\\n  сломалось на строке 3\\n\\n'; exit 2");
  home.write_session("3-4", 2);
  auto r = home.review("3-4");
  // The audit's own code, 2, appears only in the message; the command itself ends with 1.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("Error: \"audit вернул код 2: сломалось на строке 3\"\n")) << r.err;
  EXPECT_EQ(home.records("3-4-review").size(), 2u);
}

TEST(ReviewCommand, ACustomPromptFileReplacesTheTemplate) {
  ReviewHome home;
  home.install_audit_script("echo РАЗБОР");
  home.write_session("4-4", 1);
  const auto prompt_file = home.dir() / "review.md";
  home.write_config(fmt::format("review_prompt = \"{}\"\n", prompt_file.string()));

  // Missing: refused after the audit ran.
  auto missing = home.review("4-4");
  EXPECT_EQ(missing.exit_code, 1);
  // Only the start of the message is matched, up to the colon after the path; the reason that
  // follows is left open.
  EXPECT_NE(missing.err.find(fmt::format("Error: \"review_prompt {}: ", prompt_file.string())),
            std::string::npos)
      << missing.err;
  // The refusal comes before the prompt is recorded, so meta and replay are all there is.
  EXPECT_EQ(home.records("4-4-review").size(), 2u);

  // SESSION stands here twice to show that each occurrence is filled in a custom file too.
  ASSERT_TRUE(write_file(prompt_file, "{{SESSION}}|{{AUDIT}}|{{TICKETS}}|{{SESSION}}").ok());
  // This run starts over the two-record log the refused one left. Its result is dropped, since
  // only the recorded prompt matters.
  home.review("4-4");
  const auto review = home.records("4-4-review");
  const auto* prompt = first_user(review);
  ASSERT_NE(prompt, nullptr);
  // The newline printed by `echo` is gone from the audit part, and a home without tickets yields a
  // fixed phrase in place of an empty list.
  EXPECT_EQ(prompt->text, "4-4|РАЗБОР|(открытых тикетов нет)|4-4");
}

// The real tool's wording is not pinned down. It is enough that no placeholder is left and that
// the prompt does not mention "тул audit", the words of the error for a tool that was not found.
TEST(ReviewCommand, TheRealAuditToolServesTheReview) {
  ReviewHome home;
  home.install_real_audit();
  home.write_session("6-6", 3);
  auto r = home.review("6-6");
  const auto review = home.records("6-6-review");
  const auto* prompt = first_user(review);
  ASSERT_NE(prompt, nullptr) << r.err;
  EXPECT_EQ(prompt->text.find("{{"), std::string::npos);
  EXPECT_EQ(prompt->text.find("тул audit"), std::string::npos);
}

TEST(ReviewCommand, NoApiKeyStopsBeforeAnythingIsWritten) {
  ReviewHome home;
  home.install_audit_script("echo разбор");
  const auto fixture = home.write_session("7-7", 1);
  // The home keeps the key in this file, so removing it takes the key away. The check must come
  // before the marker is written, which is why the session below still has its original number of
  // records.
  ASSERT_TRUE(remove_file(home.dotenv()).ok());
  auto r = home.review("7-7");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ключ не найден"), std::string::npos) << r.err;
  EXPECT_EQ(home.records("7-7").size(), fixture.size());
  EXPECT_FALSE(path_exists(home.transcript("7-7-review")));
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

// Failing to write the marker is only a notice, and the review goes on. The replay then covers
// exactly the fixture's records, without the extra line a marker would add.
TEST(ReviewCommand, ASessionHeldByAnotherWriterIsReviewedWithoutItsMarker) {
  testing::ReviewHome home;
  home.install_audit_script("echo разбор");
  const auto fixture = home.write_session("2-2", 2);
  testing::RunningChild writer({std::string(BRELK_BINARY_DIR) + "/brelk-test-log-writer", "hold",
                                home.sessions().string(), "2-2"});
  // The helper prints "ok" once it holds the log. Without this wait the review could open the
  // session first and write its marker.
  ASSERT_EQ(writer.read_line(), "ok");

  auto r = home.review("2-2");
  // The notice is checked in two pieces, its start here and its end below, so whatever stands
  // between them in the parentheses stays free.
  EXPECT_NE(r.err.find("[brelk] ревью 2-2-review: маркер в журнал сессии не записан (session 2-2 is "
                       "already open for writing"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(") — продолжаю\n"), std::string::npos) << r.err;
  EXPECT_EQ(home.records("2-2").size(), fixture.size());
  const auto review = home.records("2-2-review");
  ASSERT_GE(review.size(), 3u) << r.err;
  EXPECT_EQ(review[1].get_if<Rec::Replay>()->lines, fixture.size());
  EXPECT_EQ(review[2].get_if<Rec::User>()->source, "review");
}

TEST(ReviewCommand, AReviewInProgressMakesASecondOneFailBeforeItTouchesTheLog) {
  testing::ReviewHome home;
  home.install_audit_script("echo разбор");
  home.write_session("2-3", 1);
  // A first complete review gives the log contents that could be lost; an empty or absent log
  // would not show whether the second attempt had rewritten anything.
  home.review("2-3");
  const auto before = home.records("2-3-review");
  ASSERT_GE(before.size(), 3u);
  testing::RunningChild holder({std::string(BRELK_BINARY_DIR) + "/brelk-test-log-writer", "hold",
                                home.sessions().string(), "2-3-review"});
  ASSERT_EQ(holder.read_line(), "ok");

  auto r = home.review("2-3");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: \"session 2-3-review is already open for writing"), std::string::npos)
      << r.err;
  // Whole records are compared, not just their number, so a log rewritten to the same length would
  // be noticed.
  EXPECT_EQ(home.records("2-3-review"), before);
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

std::vector<std::string> kind_names(const std::vector<Rec>& records) {
  std::vector<std::string> out;
  for (const Rec& r : records) out.emplace_back(r.kind_name());
  return out;
}

TEST(ReviewRun, ReviewsAFixtureSessionAgainstTheModelServer) {
  // One scripted reply is enough: it is plain text without tool calls, so the review ends after a
  // single request.
  testing::ModelServer server(R"([{"kind": "text", "content": "Тикетов нет: сессия прошла ровно."}])");
  testing::ReviewHome home(server.base_url());
  home.install_audit_script("echo 'таймлайн: [1] run ls'");
  home.write_session("1-1", 2);

  auto r = home.review("1-1");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Тикетов нет: сессия прошла ровно.\n"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.err, "лог перезаписан"), 0u);

  const auto review = home.records("1-1-review");
  ASSERT_GE(review.size(), 5u);
  // Only the first three kinds are fixed. Between them and the closing `done` the test looks for
  // the answer and leaves other records open.
  EXPECT_EQ(kind_names({review.begin(), review.begin() + 3}),
            (std::vector<std::string>{"meta", "replay", "user"}));
  // The review log stands for the session by a replay record and not by copies, so the first
  // assistant record found here is the review's own answer.
  const auto* answer = [&]() -> const Rec::Assistant* {
    for (const Rec& rec : review) {
      if (const auto* a = rec.get_if<Rec::Assistant>()) return a;
    }
    return nullptr;
  }();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->text, "Тикетов нет: сессия прошла ровно.");
  const auto* done = review.back().get_if<Rec::Done>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, "ok");

  // The model saw the replayed session before the prompt, which it got in
  // the system role.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].json_body();
  const auto& messages = body.at("messages").as_array();
  const std::string& prompt = review[2].get_if<Rec::User>()->text;
  std::optional<std::size_t> task_at, prompt_at;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i].as_object();
    // Content need not be a string, for instance in a message that only carries tool calls, and
    // `as_string` would throw on it.
    if (!m.at("content").is_string()) continue;
    // If the session's task text occurs more than once, the last index is kept, so the comparison
    // below holds for the earlier ones too.
    if (m.at("content").as_string() == "почини сборку") task_at = i;
    if (m.at("content").as_string() == prompt) {
      prompt_at = i;
      EXPECT_EQ(m.at("role").as_string(), "system");
    }
  }
  // Both indexes must have been found before they are dereferenced in the next check.
  ASSERT_TRUE(task_at && prompt_at);
  EXPECT_LT(*task_at, *prompt_at);
  EXPECT_NE(prompt.find("таймлайн: [1] run ls"), std::string::npos);
}

TEST(ReviewRun, TheSecondReviewKeepsOnlyItsOwnRun) {
  // The replies are used up in order, the first by the first review and the second by the next
  // one.
  testing::ModelServer server(R"([{"kind": "text", "content": "первый разбор"},
                                  {"kind": "text", "content": "второй разбор"}])");
  testing::ReviewHome home(server.base_url());
  home.install_audit_script("echo разбор");
  home.write_session("1-2", 1);

  auto first = home.review("1-2");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // `auto` copies the record, so it outlives the temporary vector that `records` returns.
  const auto first_meta = home.records("1-2-review").front();
  auto second = home.review("1-2");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(count_of(second.err,
                     "[brelk] 1-2-review: лог перезаписан, прошлый прогон ревью этой "
                     "сессии потерян\n"),
            1u)
      << second.err;

  const auto review = home.records("1-2-review");
  EXPECT_EQ(review.front(), first_meta);
  std::vector<std::string> answers;
  std::size_t dones = 0;
  for (const Rec& rec : review) {
    if (const auto* a = rec.get_if<Rec::Assistant>()) answers.push_back(a->text.value_or(""));
    if (rec.is<Rec::Done>()) ++dones;
  }
  EXPECT_EQ(answers, std::vector<std::string>{"второй разбор"});
  EXPECT_EQ(dones, 1u);
  // The second marker is written before the replay is recorded, so the count equals the session's
  // final length, with both markers included.
  EXPECT_EQ(review[1].get_if<Rec::Replay>()->lines, home.records("1-2").size());
}

}  // namespace
}  // namespace brelk
