/*
 * Checks where failures land among transcript messages and how one is written as JSON. Small
 * builders make messages and events, and a table of cases runs them through place_run_errors,
 * comparing only the resulting indexes. A separate test covers the written form.
 */
#include "surface/run_errors.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brelk {
namespace {

// Without a via the message counts as typed by a person and can open a run; "report" as via keeps
// it from doing so.
TranscriptMessage said(std::string role, std::string text,
                       std::optional<std::string> via = std::nullopt) {
  TranscriptMessage m;
  m.role = std::move(role);
  m.content = std::move(text);
  m.via = std::move(via);
  return m;
}

// The text must equal that of a user message in the case, since runs are matched to messages by
// text and not by the constant message id.
Event applied(std::string run, std::string text) {
  return Event{.run_id = std::move(run),
               .type = "message.applied",
               .fields = boost::json::object{{"message_id", "m"}, {"text", std::move(text)}}};
}

// The error is a JSON value rather than a string so that a case can pass null, as a run that ended
// without an error text has it.
Event finished(std::string run, std::string status, boost::json::value error) {
  return Event{
      .run_id = std::move(run),
      .type = "run.finished",
      .fields = boost::json::object{{"error", std::move(error)}, {"status", std::move(status)}}};
}

// Keeps the order of the errors, so a case also checks the sorting; the run ids, statuses and
// texts are not compared here.
std::vector<std::size_t> places(const std::vector<RunError>& errors) {
  std::vector<std::size_t> out;
  for (const RunError& e : errors) out.push_back(e.before);
  return out;
}

// One row of the table: `before` lists the expected index of each error, and is empty when no run
// counts as failed.
struct Case {
  const char* name;
  std::vector<Event> events;
  std::vector<TranscriptMessage> messages;
  std::vector<std::size_t> before;
};

TEST(RunErrors, EachFailureGoesAfterItsRunsMessages) {
  // In the repeated-text case run b has no later twin, so it is found at 2; no run starts after
  // it, and its error goes to 3, the message count. In the case typed elsewhere, "снова" was
  // applied once but stands at 0 and 1: the search from the end picks 1, and the error goes before
  // "после" at 2. The report case gives 3 because the report at 1 is not taken for a start.
  const std::vector<Case> cases = {
      {"two failed runs each under its own message",
       {applied("a", "раз"), finished("a", "error", "HTTP 500"), applied("b", "два"),
        finished("b", "error", "HTTP 401")},
       {said("user", "раз"), said("user", "два")},
       {1, 2}},
      {"a run's answers and tools stay above its failure",
       {applied("a", "раз"), finished("a", "error", "boom"), applied("b", "два"),
        finished("b", "ok", nullptr)},
       {said("user", "раз"), said("assistant", "шаг"), said("tool", "вывод"), said("user", "два"),
        said("assistant", "ответ")},
       {3}},
      {"the same text twice: counted from the end",
       {applied("a", "снова"), finished("a", "ok", nullptr), applied("b", "снова"),
        finished("b", "error", "boom")},
       {said("user", "снова"), said("assistant", "да"), said("user", "снова")},
       {3}},
      {"an earlier message of that text, typed elsewhere, is passed over",
       {applied("a", "снова"), finished("a", "error", "boom"), applied("b", "после"),
        finished("b", "ok", nullptr)},
       {said("user", "снова"), said("user", "снова"), said("user", "после")},
       {2}},
      {"a sub-agent's report does not end the run",
       {applied("a", "раз"), finished("a", "error", "boom")},
       {said("user", "раз"), said("user", "отчёт", "report"), said("assistant", "итог")},
       {3}},
      {"a stop the user asked for, an ok run and a failure without text are no errors",
       {applied("a", "раз"), finished("a", "cancelled", "cancelled"), applied("b", "два"),
        finished("b", "ok", nullptr), applied("c", "три"), finished("c", "error", nullptr)},
       {said("user", "раз"), said("user", "два"), said("user", "три")},
       {}},
      {"a run whose message the transcript lacks goes last",
       {applied("a", "пропал"), finished("a", "error", "boom")},
       {said("user", "другое")},
       {1}},
  };
  for (const Case& c : cases) {
    // The case's name is printed on a mismatch, as all the cases share this one line.
    EXPECT_EQ(places(place_run_errors(c.events, c.messages)), c.before) << c.name;
  }
}

TEST(RunErrors, TheErrorIsWrittenAsAMessageOfItsOwnRole) {
  const auto errors = place_run_errors({applied("a", "раз"), finished("a", "error", "HTTP 500 x")},
                                       {said("user", "раз")});
  // An assertion rather than an expectation, so the test stops before errors[0] is read from an
  // empty list.
  ASSERT_EQ(errors.size(), 1u);
  // Compares the whole text, so the sorted key order is checked along with the values.
  EXPECT_EQ(run_error_json(errors[0]),
            R"({"content":"HTTP 500 x","role":"error","run_id":"a","status":"error"})");
}

}  // namespace
}  // namespace brelk
