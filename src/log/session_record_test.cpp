/*
 * Checks the state words by passing a one-field record through the JSON reader and writer, and
 * checks which states an interruption changes.
 */
#include "log/session_record.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json_struct.h"

namespace brelk {
namespace {

// The field list that read_record and write_record go through; as a template on the record type,
// it can serve a const record as well as a mutable one.
struct StateField {
  SessionState state = SessionState::kIdle;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("state", s.state, FieldRule::kRequired);
  }
};

TEST(SessionState, EveryNameReadsBackAsItsState) {
  // The states are listed by hand, so a new one is covered only once it is added here.
  for (SessionState state : {SessionState::kIdle, SessionState::kRunning, SessionState::kStopping,
                             SessionState::kInterrupted, SessionState::kError, SessionState::kFailed}) {
    // Compact, with no spaces, because the writer's output is compared with this text byte for
    // byte.
    const std::string json = R"({"state":")" + std::string(session_state_name(state)) + R"("})";
    JsonReader r(json);
    StateField read;
    read_record(r, read, "struct S");
    ASSERT_TRUE(r.ok()) << json;
    EXPECT_EQ(read.state, state);
    std::string written;
    JsonWriter w(written);
    write_record(w, read);
    EXPECT_EQ(written, json);
  }
}

TEST(SessionState, AnotherWordIsRefusedNamingTheStates) {
  // Only the case of the first letter differs from a valid name, which shows that matching is
  // exact in the JSON reader and in session_state_named alike.
  JsonReader r(R"({"state":"Idle"})");
  StateField read;
  read_record(r, read, "struct S");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(
      r.error().to_error().message().find(
          "unknown variant `Idle`, expected one of `idle`, `running`, `stopping`, `interrupted`, `error`, `failed`"),
      std::string::npos)
      << r.error().to_error().message();
  EXPECT_EQ(session_state_named("Idle"), std::nullopt);
}

TEST(SessionState, OnlyARunGoingIsInterrupted) {
  EXPECT_EQ(session_state_after(SessionState::kRunning, SessionStep::kRunInterrupted),
            SessionState::kInterrupted);
  EXPECT_EQ(session_state_after(SessionState::kStopping, SessionStep::kRunInterrupted),
            SessionState::kInterrupted);
  for (SessionState state : {SessionState::kIdle, SessionState::kError, SessionState::kFailed}) {
    EXPECT_EQ(session_state_after(state, SessionStep::kRunInterrupted), state);
  }
}

}  // namespace
}  // namespace brelk
