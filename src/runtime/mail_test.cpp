/*
 * Exercises mail delivery and the wait for sub-agents against real directories, log files and
 * child processes. The fixture opens the log of session "p" and creates its inbox; tests then
 * place files there, register children through a transcript and a pid file, and run deliver or the
 * wait. Results are read from the steer records, the names left in the inbox and archive, and the
 * lines the sink received. Where shell children change files during a wait, a gate file or a short
 * sleep sets the order.
 */
#include "runtime/mail.h"

#include <iostream>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include "log/children.h"
#include "log/log_read.h"
#include "log/mailbox.h"
#include "model/project.h"
#include "platform/directory.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "tests/support/running_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Directory order is unspecified, so names are sorted to compare; a directory that cannot be
// listed counts as empty.
std::vector<std::string> sorted_names(const fs::path& dir) {
  auto names = list_directory(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

class MailTest : public ::testing::Test {
 protected:
  // The inbox path must match the one SessionMail builds from mail_dir and the id "p". The archive
  // directory is not created here, as deliver makes it when it first needs it.
  void SetUp() override {
    config_.sessions_dir = (dir_.path() / "sessions").string();
    config_.mail_dir = (dir_.path() / "mail").string();
    auto opened = open_session_log(config_.sessions_dir, "p", "", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    log_ = std::move(*opened);
    inbox_ = dir_.path() / "mail" / "p" / "new";
    archive_ = dir_.path() / "mail" / "p" / "read";
    ASSERT_TRUE(make_directories(inbox_).ok());
  }

  void put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(write_file(inbox_ / name, content).ok());
  }

  std::vector<Rec::Steer> steers() const {
    std::vector<Rec::Steer> out;
    auto records = load_session_records(*log_, std::cerr).value();
    for (const auto& r : records) {
      if (const auto* s = r.get_if<Rec::Steer>()) out.push_back(*s);
    }
    return out;
  }

  // Drives the coroutine on a private io_context; run returns once it has ended, so the locals the
  // lambda captures by reference outlive it. An exception reaches the completion handler and fails
  // the test there. The default limit of 60 s stops a wait that would not end by itself.
  ChildWait wait(SessionMail& mail, ChildWaitTiming timing = {10ms, 60s}) {
    ChildWait outcome = ChildWait::kFinish;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          outcome = co_await mail.wait_for_children(config_, out_, timing);
        },
        [](std::exception_ptr e) { ASSERT_FALSE(e); });
    io.run();
    return outcome;
  }

  // A child session of "p" whose pid file names `pid`.
  void add_child(const std::string& id, long pid) {
    // The child counts as running while its pid is alive and its transcript has no end record, so
    // the transcript holds just the meta record that names its parent.
    testing::write_transcript(fs::path(config_.sessions_dir) / (id + ".jsonl"), {testing::meta("p")});
    ASSERT_TRUE(write_child_pid_file(config_.mail_dir, "p", id, static_cast<std::uint32_t>(pid)).ok());
  }

  // Declared first and so destroyed last, after the log that lives inside the directory.
  TempDir dir_;
  Config config_;
  std::unique_ptr<SessionLog> log_;
  fs::path inbox_;
  fs::path archive_;
  std::vector<std::string> lines_;
  // Called with each line the wait prints, for tests that act on one.
  std::function<void(std::string_view)> on_line_;
  OutputSink out_{[this](std::string_view line) {
    lines_.emplace_back(line);
    if (on_line_) on_line_(line);
  }};
};

TEST(MailboxNames, OnlyAnExactJsonExtensionCounts) {
  TempDir dir;
  // The near misses cover a wrong case, a leading dot, no dot at all and a temporary name whose
  // last extension is "tmp".
  for (std::string name :
       {"b.json", "a.json", "x.JSON", ".json", "c.json.tmp", "d.b.json", "note.txt", "json"}) {
    ASSERT_TRUE(write_file(dir.path() / name, "{}").ok());
  }
  EXPECT_EQ(mailbox_message_names(dir.path()),
            (std::vector<std::string>{"a.json", "b.json", "d.b.json"}));
  EXPECT_TRUE(mailbox_message_names(dir.path() / "missing").empty());
}

TEST_F(MailTest, DeliveryRecordsGoodMessagesDeletesInvalidOnesAndLeavesTheRest) {
  // Written out of name order, so that the report of c1 coming first proves the sort. 001 is the
  // array form of a message; 003 does not parse and 004 lacks a text, so both are deleted, while
  // the blank 005 is archived without a record.
  put("002-human.json", R"({"ts":5,"from":"human","kind":"steer","text":"  stop that  "})");
  put("001-c1.json", R"([7,"c1","report","child done"])");
  put("003-bad.json", "{not json");
  put("004-short.json", R"({"ts":5,"from":"human","kind":"steer"})");
  put("005-blank.json", R"({"ts":5,"from":"human","kind":"ask","text":" \n "})");
  put("006-writer.tmp", R"({"ts":5,"from":"human","kind":"steer","text":"half"})");
  put("notes.txt", "not mail");
  SessionMail mail(config_.mail_dir, "p");
  mail.deliver(*log_);

  auto got = steers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from, "c1");
  EXPECT_EQ(got[0].via, "report");
  EXPECT_EQ(got[0].text, "child done");
  EXPECT_EQ(got[1].from, "human");
  EXPECT_EQ(got[1].via, "steer");
  EXPECT_EQ(got[1].text, "  stop that  ");
  // The time of delivery, not the message's own.
  EXPECT_GT(got[0].ts, 1000000000u);

  EXPECT_EQ(sorted_names(inbox_), (std::vector<std::string>{"006-writer.tmp", "notes.txt"}));
  EXPECT_EQ(sorted_names(archive_),
            (std::vector<std::string>{"001-c1.json", "002-human.json", "005-blank.json"}));

  mail.deliver(*log_);
  EXPECT_EQ(steers().size(), 2u);

  // What the next request shows the model of the human's message.
  auto records = load_session_records(*log_, std::cerr).value();
  auto messages = *project_session(records, config_, std::nullopt);
  // The projection prefixes the text and keeps its own two leading spaces, hence three after the
  // bracket.
  EXPECT_EQ(messages.back(), boost::json::value({{"role", "user"},
                                                 {"content", "[сообщение от человека]   stop that  "}}));
}

TEST_F(MailTest, MessagesWrittenByTheMailboxWriterArriveInWritingOrder) {
  for (std::string text : {"one", "two", "three"}) {
    // deliver goes by file name alone, so the writer has to give later messages names that sort
    // later.
    ASSERT_TRUE(deliver_mail(config_.mail_dir, "p", "human", "steer", text).ok());
  }
  SessionMail mail(config_.mail_dir, "p");
  EXPECT_TRUE(mail.has_deliverable_mail());
  mail.deliver(*log_);
  auto got = steers();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "one");
  EXPECT_EQ(got[1].text, "two");
  EXPECT_EQ(got[2].text, "three");
  EXPECT_FALSE(mail.has_deliverable_mail());
}

TEST_F(MailTest, WithoutAnInboxNothingIsDeliveredAndTheWaitFinishes) {
  fs::remove_all(inbox_);
  SessionMail mail(config_.mail_dir, "p");
  mail.deliver(*log_);
  EXPECT_TRUE(steers().empty());
  // No child is registered, so the first pass returns before a notice is printed.
  EXPECT_EQ(wait(mail), ChildWait::kFinish);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(MailTest, AMessageThatCannotBeArchivedIsRecordedOnceAndDoesNotResume) {
  // A file where the archive directory should be: the move fails.
  ASSERT_TRUE(write_file(archive_, "in the way").ok());
  put("001.json", R"({"ts":5,"from":"human","kind":"steer","text":"hello"})");
  SessionMail mail(config_.mail_dir, "p");
  mail.deliver(*log_);
  // The first delivery recorded the message and, unable to move it, removed it from the inbox, so
  // this one must find nothing to record.
  mail.deliver(*log_);
  ASSERT_EQ(steers().size(), 1u);
  EXPECT_FALSE(mail.has_deliverable_mail());
  EXPECT_EQ(wait(mail), ChildWait::kFinish);
}

TEST_F(MailTest, EntriesDeliveryCannotTakeNeverBringTheRunBack) {
  ASSERT_TRUE(make_directories(inbox_ / "dir.json").ok());
  put("bad.json", "not json at all");
  put("blank.json", R"({"ts":5,"from":"human","kind":"steer","text":"   "})");
  put("other.txt", R"({"ts":5,"from":"human","kind":"steer","text":"txt"})");
  // The test's own process serves as a child that is certain to be alive.
  add_child("c1", current_pid());
  SessionMail mail(config_.mail_dir, "p");
  EXPECT_FALSE(mail.has_deliverable_mail());
  // A child is running, so only the time limit ends this wait.
  EXPECT_EQ(wait(mail, {10ms, 200ms}), ChildWait::kFinish);
  // Poll after poll sees the same count, so it is printed once before the release notice.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "[brelk] жду подагентов: работает 1",
                        "[brelk] подагенты ещё работают — отпускаю родителя, они отсоединены"}));
}

// A FIFO would block the reader for ever, a link would deliver a file from
// elsewhere: both are passed over like unreadable entries and left alone,
// while the ordinary message beside them arrives.
TEST_F(MailTest, FifosAndLinksAmongTheMessagesArePassedOverWithoutWaiting) {
  const fs::path outside = dir_.path() / "outside.json";
  const std::string message = R"({"ts":5,"from":"human","kind":"steer","text":"from elsewhere"})";
  ASSERT_TRUE(write_file(outside, message).ok());
  // These names sort before the real message, so a reader that opened the FIFO would hang before
  // reaching it.
  ASSERT_EQ(::mkfifo((inbox_ / "00-fifo.json").c_str(), 0600), 0);
  fs::create_symlink(outside, inbox_ / "01-link.json");
  put("02-real.json", R"({"ts":5,"from":"human","kind":"steer","text":"real"})");
  SessionMail mail(config_.mail_dir, "p");
  mail.deliver(*log_);
  ASSERT_EQ(steers().size(), 1u);
  EXPECT_EQ(steers()[0].text, "real");
  EXPECT_FALSE(mail.has_deliverable_mail());
  EXPECT_EQ(sorted_names(inbox_), (std::vector<std::string>{"00-fifo.json", "01-link.json"}));
  EXPECT_EQ(*read_file(outside), message);
}

TEST_F(MailTest, WaitReportsTheRunningCountOnlyWhenItChanges) {
  testing::RunningChild first({"/bin/sleep", "60"});
  testing::RunningChild second({"/bin/sleep", "60"});
  add_child("c1", first.pid());
  add_child("c2", second.pid());
  // c3 has an end record and is not counted, so the first figure is two.
  testing::write_transcript(fs::path(config_.sessions_dir) / "c3.jsonl",
                            {testing::meta("p"), testing::done("ok")});
  SessionMail mail(config_.mail_dir, "p");

  // c1 finishes once the wait has reported two; the wait then goes on with one.
  const fs::path gate = dir_.path() / "gate";
  // The gate opens from inside the notice, so c1 cannot end before the count of two has been seen.
  on_line_ = [&](std::string_view line) {
    if (line == "[brelk] жду подагентов: работает 2") std::ofstream(gate) << "open";
  };
  std::string done_line = testing::lines_of({testing::done("ok")});
  testing::RunningChild finisher({"/bin/sh", "-c",
                                  "while [ ! -e '" + gate.string() +
                                      "' ]; do sleep 0.01; done; printf '%s' '" + done_line + "' >> '" +
                                      (fs::path(config_.sessions_dir) / "c1.jsonl").string() + "'"});
  EXPECT_EQ(wait(mail, {10ms, 5s}), ChildWait::kFinish);
  // c2 keeps sleeping, so the 5 s limit ends the wait; the size check guards front and back
  // against an empty vector.
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(lines_.front(), "[brelk] жду подагентов: работает 2");
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "[brelk] жду подагентов: работает 2"), 1);
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "[brelk] жду подагентов: работает 1"), 1);
  EXPECT_EQ(lines_.back(), "[brelk] подагенты ещё работают — отпускаю родителя, они отсоединены");
}

TEST_F(MailTest, AReportArrivingDuringTheWaitResumesAndTheNextWaitFinishes) {
  auto child_log = fs::path(config_.sessions_dir) / "c1.jsonl";
  std::string done_line = testing::lines_of({testing::done("ok")});
  done_line.pop_back();
  std::string report = R"({"ts":9,"from":"c1","kind":"report","text":"всё сделано"})";
  // The report is written under a name the inbox scan ignores and then renamed, so the wait cannot
  // read half of it.
  std::string post = "printf '%s' '" + report + "' > '" + (inbox_ / "m.tmp").string() + "'; mv '" +
                     (inbox_ / "m.tmp").string() + "' '" + (inbox_ / "0001-c1.json").string() + "'";
  // Reports first, then records its end, then lingers like a process that
  // is still shutting down.
  testing::RunningChild child({"/bin/sh", "-c",
                               "sleep 0.5; " + post + "; printf '%s\\n' '" + done_line + "' >> '" +
                                   child_log.string() + "'; exec sleep 60"});
  // The shell sleeps half a second before it writes, which leaves time to create the transcript it
  // appends to. exec keeps the pid, so the one registered here stays alive.
  add_child("c1", child.pid());
  SessionMail mail(config_.mail_dir, "p");

  // The safety stop is far away: only the report can end this wait.
  EXPECT_EQ(wait(mail, {500ms, 120s}), ChildWait::kResume);
  EXPECT_EQ(lines_, (std::vector<std::string>{"[brelk] жду подагентов: работает 1"}));
  mail.deliver(*log_);
  auto got = steers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "c1");
  EXPECT_EQ(got[0].via, "report");
  EXPECT_EQ(got[0].text, "всё сделано");

  // Its log says done although its process still runs.
  EXPECT_EQ(wait(mail, {500ms, 120s}), ChildWait::kFinish);
  // last_reported starts at zero in each wait, so the line may come a second time if the end
  // record was not yet written at the first count.
  for (const auto& line : lines_) EXPECT_EQ(line, "[brelk] жду подагентов: работает 1");
  // The report went to the archive, so the second wait did not resume on it.
  EXPECT_EQ(steers().size(), 1u);
}

}  // namespace
}  // namespace brelk
