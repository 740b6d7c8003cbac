// Messages through mailboxes with the real program: the file a message
// becomes, questions answered from another process, and who gets what.
#include "agent_mail.h"

#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_family.h"
#include "agent_test_home.h"
#include "base/time.h"
#include "platform/directory.h"
#include "tests/support/running_child.h"

namespace brelk::agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentHome;

// A folder that does not exist gives an empty list, so tests can poll for a mailbox before it is
// made. Sorting makes the comparison independent of the listing order.
std::vector<std::string> names_in(const fs::path& dir) {
  auto names = list_directory(dir);
  std::vector<std::string> out = names ? *names : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

std::string msg_json(std::uint64_t ts, const std::string& from, const std::string& kind,
                     const std::string& text) {
  return serialize_msg(Msg{ts, from, kind, text});
}

// In the file name each Cyrillic letter of the sender becomes one underscore, so "Иван-7" turns
// into "____-7", while the message itself keeps the true name. Without a session the sender is
// "human" in both places.
TEST(AgentMail, AMessageFileHasItsExactNameAndBytes) {
  AgentHome home;
  struct Case {
    std::string session;
    std::string from;
    std::string name_sender;
  } cases[] = {{"Иван-7", "Иван-7", "____-7"}, {"", "human", "human"}};
  for (const auto& c : cases) {
    home.as(c.session);
    // The times before and after the run bracket both stamps of the message: the ts in seconds and
    // the nanoseconds in the file name, which are divided by 1000000000 to compare.
    const std::uint64_t before = unix_now();
    auto r = home.run({"send", "to-1", "строка\n\"кавычки\"\t\x01 ё"});
    const std::uint64_t after = unix_now();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "отправлено to-1\n");
    const fs::path box = home.mail() / "to-1" / "new";
    auto names = names_in(box);
    ASSERT_EQ(names.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(names[0], m, std::regex("([0-9]{20})-" + c.name_sender + "-([0-9]+)\\.json")))
        << names[0];
    const std::uint64_t nanos = std::stoull(m[1]);
    EXPECT_GE(nanos / 1000000000, before);
    EXPECT_LE(nanos / 1000000000, after);

    auto bytes = *read_file(box / names[0]);
    auto msg = parse_msg(bytes);
    ASSERT_TRUE(msg) << bytes;
    EXPECT_EQ(
        bytes,
        fmt::format(R"({{"ts":{},"from":"{}","kind":"steer","text":"строка\n\"кавычки\"\t\u0001 ё"}})",
                    msg->ts, c.from));
    EXPECT_GE(msg->ts, before);
    EXPECT_LE(msg->ts, after);
    // Cleared so that the next case again finds exactly one file in the same mailbox.
    fs::remove_all(home.mail());
  }
}

TEST(AgentMail, AskIsAnsweredByASendFromTheAddressee) {
  AgentHome home;
  home.as("A");
  std::map<std::string, std::string> env(home.options.env.begin(), home.options.env.end());
  // The question runs in a process of its own because it blocks until the reply comes. It gets the
  // home's environment, so both sides work on the same mail folder.
  brelk::testing::RunningChild ask({BRELK_AGENT_EXE, "ask", "B", "какой", "цвет?", "--timeout", "60"},
                                   env);

  const fs::path inbox_b = home.mail() / "B" / "new";
  // The question is written beside its final name first; only the renamed
  // entry is whole.
  auto delivered = [&] {
    auto names = names_in(inbox_b);
    return !names.empty() && names[0].ends_with(".json") && names.size() == 1;
  };
  // Waits at most 1000 times 10 ms, about ten seconds, for the child to start and deliver its
  // question.
  for (int i = 0; i < 1000 && !delivered(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto asked = names_in(inbox_b);
  ASSERT_EQ(asked.size(), 1u);
  auto question = parse_msg(*read_file(inbox_b / asked[0]));
  ASSERT_TRUE(question);
  EXPECT_EQ(question->kind, "ask");
  EXPECT_EQ(question->from, "A");
  EXPECT_EQ(question->text, "какой цвет?");

  // Neither another session's steer nor a question counts as the answer.
  AgentHome::put(home.mail() / "A" / "new" / "00000000000000000001-C-1.json",
                 msg_json(unix_now() + 5, "C", "steer", "не то"));
  // Both decoys sort ahead of the real reply and are stamped later than the question, so neither
  // order nor time rules them out: the first fails only on its sender, this one only on its kind.
  AgentHome::put(home.mail() / "A" / "new" / "00000000000000000002-B-1.json",
                 msg_json(unix_now() + 5, "B", "ask", "встречный"));
  // The reply is an ordinary send made as B; its sender and its kind "steer" are what the waiting
  // process looks for.
  home.as("B");
  auto sent = home.run({"send", "A", "синий"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;

  EXPECT_EQ(ask.read_line(), "синий");
  EXPECT_EQ(ask.wait(), 0);
  // The decoys remain in place, and only the accepted reply moves to the read folder.
  EXPECT_EQ(
      names_in(home.mail() / "A" / "new"),
      (std::vector<std::string>{"00000000000000000001-C-1.json", "00000000000000000002-B-1.json"}));
  auto moved = names_in(home.mail() / "A" / "read");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(parse_msg(*read_file(home.mail() / "A" / "read" / moved[0]))->text, "синий");
}

// With a timeout of 0 the mailbox is searched exactly once, so the reply has to be there before
// the question is asked. That makes the one-second limit testable without waiting.
TEST(AgentMail, AnAnswerFromTheAskSecondCountsOneFromASecondBeforeDoesNot) {
  AgentHome home;
  home.as("A");
  const fs::path inbox = home.mail() / "A" / "new";
  // Retried when the ask happens to fall into the next second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(home.mail());
    const std::uint64_t second = unix_now();
    AgentHome::put(inbox / "00000000000000000005-B-1.json",
                   msg_json(second, "B", "steer", "тот же миг"));
    auto r = home.run({"ask", "B", "вопрос", "--timeout", "0"});
    // If the clock has moved on, the question may carry a later second than the prepared reply,
    // and refusing it would be correct. Such a run proves nothing and is repeated from a clean
    // folder.
    if (unix_now() != second) continue;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "тот же миг\n");
    break;
  }

  fs::remove_all(home.mail());
  // Each file tests one rule: this one does not parse and is deleted, the next is a second too
  // old, the third is recent enough but still has its .tmp ending, and the last comes from another
  // sender with another kind.
  AgentHome::put(inbox / "00000000000000000001-x-1.json", "{битый");
  AgentHome::put(inbox / "00000000000000000002-B-1.json",
                 msg_json(unix_now() - 1, "B", "steer", "старый"));
  AgentHome::put(inbox / "00000000000000000003-B-1.json.tmp",
                 msg_json(unix_now() + 9, "B", "steer", "недописан"));
  AgentHome::put(inbox / "00000000000000000004-D-1.json", msg_json(1, "D", "report", "отчёт"));
  auto r = home.run({"ask", "B", "вопрос", "--timeout", "0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The two counted messages are B's old one and D's report. The broken file was deleted during
  // the search, and the .tmp file is not listed as a message.
  EXPECT_EQ(r.err, "agent ask: B не ответил за 0s — ответа нет, действуй сам (в ящике ждёт 2 сообщ.)\n");
  EXPECT_EQ(names_in(inbox), (std::vector<std::string>{"00000000000000000002-B-1.json",
                                                       "00000000000000000003-B-1.json.tmp",
                                                       "00000000000000000004-D-1.json"}));
  // The question stays with the addressee even though the asker gave up waiting.
  EXPECT_EQ(names_in(home.mail() / "B" / "new").size(), 1u);

  // An empty mailbox adds no count.
  home.as("E");
  // E has no mailbox folder at all, which counts as zero waiting messages and leaves out the
  // bracketed part.
  r = home.run({"ask", "B", "вопрос", "--timeout", "0"});
  EXPECT_EQ(r.err, "agent ask: B не ответил за 0s — ответа нет, действуй сам\n");
}

TEST(AgentMail, TheAddresseeOfAnAsk) {
  AgentHome home;
  // The folder alone, without any message, is enough to make the word "box" an addressee.
  fs::create_directories(home.mail() / "box");
  // Makes P the parent of A through the mail folder, so a case with an empty parent still reaches
  // P.
  home.write_pid_file("P", "A", "1");
  struct Case {
    std::string name;
    std::string session, parent;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string to;  // whose mailbox gets the question; empty: none
    std::string question;
    std::string err;
  } cases[] = {
      {"one word naming no mailbox asks the parent",
       "A",
       "",
       {"ask", "слово", "--timeout", "0"},
       "",
       "P",
       "слово",
       "agent ask: P не ответил за 0s — ответа нет, действуй сам\n"},
      {"one word naming a mailbox is the addressee",
       "A",
       "",
       {"ask", "box", "--timeout", "0"},
       " из stdin \n",
       "box",
       "из stdin",
       "agent ask: box не ответил за 0s — ответа нет, действуй сам\n"},
      {"--parent without a parent",
       "root",
       "",
       {"ask", "--parent"},
       "",
       "",
       "",
       "agent ask: некого спрашивать (нет адресата и нет BRELK_PARENT)\n"},
      {"asking oneself",
       "A",
       "",
       {"ask", "A", "вопрос"},
       "",
       "",
       "",
       "agent ask: некого спрашивать (нет адресата и нет BRELK_PARENT)\n"},
      {"an empty question",
       "A",
       "Q",
       {"ask", "--parent", " "},
       "\n",
       "",
       "",
       "agent ask: пустой вопрос\n"},
      {"no own session",
       "",
       "",
       {"ask", "X", "вопрос"},
       "",
       "",
       "",
       "agent ask: не знаю свою сессию (нет BRELK_SESSION)\n"},
      {"a path as addressee",
       "A",
       "",
       {"ask", "../x", "вопрос"},
       "",
       "",
       "",
       "agent ask: недопустимый id подагента: ../x\n"},
  };
  for (const auto& c : cases) {
    home.as(c.session, c.parent);
    home.options.stdin_text = c.stdin_text;
    // Kept to show that a refused question creates no new mailbox.
    auto before = list_mailbox_ids(home.mail());
    auto r = home.run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.to.empty()) {
      EXPECT_EQ(list_mailbox_ids(home.mail()), before) << c.name;
      continue;
    }
    auto asked = scan_mailbox(home.mail(), c.to);
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0].msg.text, c.question) << c.name;
    EXPECT_EQ(asked[0].msg.from, c.session) << c.name;
    EXPECT_EQ(asked[0].msg.kind, "ask") << c.name;
    // Only the inner folder goes, so the next case starts without old questions while the mailbox
    // itself still exists.
    fs::remove_all(home.mail() / c.to / "new");
  }
}

TEST(AgentMail, BroadcastReachesSiblingsThenTheParent) {
  AgentHome home;
  // Written out of order on purpose: the expected line "B C P" shows siblings sorted by name, the
  // sender left out and the parent last.
  for (const char* kid : {"A", "C", "B"}) home.write_pid_file("P", kid, "1");
  home.as("A");
  auto r = home.run({"broadcast", "всем", "привет"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "отправлено 3: B C P\n");
  for (const char* to : {"B", "C", "P"}) {
    auto got = scan_mailbox(home.mail(), to);
    ASSERT_EQ(got.size(), 1u) << to;
    // The ts is copied from the received message, so the comparison covers only the other three
    // fields.
    EXPECT_EQ(got[0].msg, (Msg{got[0].msg.ts, "A", "steer", "всем привет"}));
  }
  EXPECT_TRUE(scan_mailbox(home.mail(), "A").empty());

  home.as("root");
  r = home.run({"broadcast", "эхо"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "отправлено 0: братьев и родителя нет\n");
  r = home.run({"broadcast", " "});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "agent broadcast: пустой текст\n");
}

TEST(AgentMail, AMailboxThatCannotBeMadeFailsTheSend) {
  AgentHome home;
  // A plain file occupies the place of the folder, so making the directory fails before any
  // message is written.
  AgentHome::put(home.mail() / "to" / "new", "a file where the directory should be");
  auto r = home.run({"send", "to", "текст"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("agent: ящик to: ")) << r.err;
  EXPECT_EQ(r.out, "");
  // The empty text is refused before the mailbox is touched, so this error appears instead of the
  // one about the folder.
  r = home.run({"send", "to", ""});
  EXPECT_EQ(r.err, "agent send: пустой текст\n");
}

}  // namespace
}  // namespace brelk::agent
