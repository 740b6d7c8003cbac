// The family read from process-id files and logs: pid file contents,
// liveness by live process or log age, parents and siblings, and the
// commands list, peers and kill.
#include "agent_family.h"

#include <unistd.h>
#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_test_home.h"
#include "base/time.h"
#include "platform/spawn.h"

namespace brelk::agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentHome;

// Stands in pid files for a live process, since the test process is sure to outlast its own
// checks.
std::string own_pid() { return std::to_string(::getpid()); }

// The id of a process that has exited and been reaped.
std::string gone_pid() {
  SpawnRequest request;
  request.program = "/bin/true";
  request.argv0 = "true";
  auto child = spawn_child(request);
  if (!child) throw std::runtime_error("spawn");
  // Taken before the wait. Waiting then reaps the child; an unreaped one would remain as a zombie
  // and its pid would still exist.
  int pid = child->pid();
  (void)child->wait();
  return std::to_string(pid);
}

// The file clock may count from another epoch than the system clock, so the time has to be
// converted and not just copied.
void set_mtime(const fs::path& p, Clock::time_point t) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

TEST(AgentFamily, PidFileContents) {
  AgentHome home;
  // White space around the number and a single plus are accepted. The range is that of 32 unsigned
  // bits: 4294967295 passes and 4294967296 is refused, not wrapped. Zero is read as a number like
  // the others, since parsing does not judge whether a process can have it.
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"+123\n", 123u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each pass replaces the contents of the same pid file, so the rows do not depend on each
    // other.
    home.write_pid_file("P", "C", c.text);
    auto found = find_child_pid(home.mail(), "P", "C");
    EXPECT_EQ(found ? std::optional(found->pid) : std::nullopt, c.pid) << c.text;
  }
  EXPECT_FALSE(find_child_pid(home.mail(), "P", "other"));
}

TEST(AgentFamily, APidFileCountsWhileItsProcessLivesElseTheLogAgeDecides) {
  AgentHome home;
  // The caller is P with no parent set, so the pid files searched are those under P and then those
  // under the session asked about.
  home.as("P");
  const AgentContext ctx = home.context();
  const Clock::time_point now = Clock::now();

  // A live recorded process: alive however old the log is.
  home.write_log("live", "");
  // Five hours is far past the 90 s life span, so only the pid file can make this session alive.
  set_mtime(home.log("live"), now - std::chrono::hours(5));
  home.write_pid_file("P", "live", own_pid());
  EXPECT_TRUE(is_session_alive(ctx, "live", now));

  // A recorded process that is gone: dead even with a fresh log.
  home.write_log("crashed", "");
  home.write_pid_file("P", "crashed", gone_pid());
  EXPECT_FALSE(is_session_alive(ctx, "crashed", now));

  // No pid file anywhere: a log changed under 90 s ago.
  home.write_log("free", "");
  // The log's time is pinned and the clock passed in is moved around it, which tests the limit to
  // the microsecond without waiting.
  const auto written = Clock::now() - std::chrono::hours(1);
  set_mtime(home.log("free"), written);
  // One microsecond short of 90 s is 899999990 steps of 100 ns, just under the limit of 900000000;
  // 90 s reaches it and counts as dead. The negative row puts the clock before the log's time,
  // which is no sign of life either.
  struct Case {
    std::chrono::nanoseconds after;
    bool alive;
  } cases[] = {
      {std::chrono::seconds(0), true},
      {std::chrono::seconds(89), true},
      {std::chrono::seconds(90) - std::chrono::microseconds(1), true},
      {std::chrono::seconds(90), false},
      {std::chrono::seconds(91), false},
      {-std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    // The cast is needed because the system clock may tick in coarser units than nanoseconds, and
    // then there is no implicit conversion.
    auto at = written + std::chrono::duration_cast<Clock::duration>(c.after);
    EXPECT_EQ(is_session_alive(ctx, "free", at), c.alive) << c.after.count();
  }
  // With neither a pid file nor a log there is nothing to go by, and the answer is not alive.
  EXPECT_FALSE(is_session_alive(ctx, "no-log", now));
}

TEST(AgentFamily, OwnersSearchedAreTheParentOrSelfThenSelfThenTheChild) {
  AgentHome home;
  // An hour ahead of the log written next, so its age can never save a session here. Every "alive"
  // below must come from a pid file.
  const Clock::time_point later = Clock::now() + std::chrono::hours(1);
  home.write_log("B", "");
  home.write_pid_file("P", "B", own_pid());

  // BRELK_PARENT names P: the sibling's pid file there keeps it alive.
  home.as("A", "P");
  EXPECT_TRUE(is_session_alive(home.context(), "B", later));
  EXPECT_EQ(session_state(home.context(), "B", later), "работает");

  // The parent found only by the scan is not searched: the old log decides.
  home.as("A");
  // This file lets find_parent name P as the parent of A. The check for B still fails, because
  // is_session_alive uses only the parent given in the context.
  home.write_pid_file("P", "A", own_pid());
  EXPECT_FALSE(is_session_alive(home.context(), "B", later));
  EXPECT_EQ(session_state(home.context(), "B", later), "убит");

  // A session's own children directory, and the child's own.
  home.write_pid_file("A", "C", own_pid());
  EXPECT_TRUE(is_session_alive(home.context(), "C", later));
  // D is neither the caller's child nor its sibling. It is found by the last owner searched, the
  // session's own id.
  home.write_pid_file("D", "D", own_pid());
  EXPECT_TRUE(is_session_alive(home.context(), "D", later));
}

TEST(AgentFamily, StateWordsComeFromTheLastDoneRecord) {
  AgentHome home;
  home.write_log("ok", R"({"kind":"done","ts":1,"status":"ok"})"
                       "\n");
  // Two done records in one log: the later "error" must replace the earlier "ok".
  home.write_log("err", R"({"kind":"done","ts":1,"status":"ok"})"
                        "\n"
                        R"({"kind":"done","ts":2,"status":"error"})"
                        "\n");
  EXPECT_EQ(session_state(home.context(), "ok"), "готов");
  EXPECT_EQ(session_state(home.context(), "err"), "неудача (error)");
}

TEST(AgentFamily, ParentsSiblingsAndListings) {
  AgentHome home;
  // Three mailboxes claim "kid", its own among them. The scan must skip its own and pick a-parent,
  // which sorts before b-parent although it was written later.
  home.write_pid_file("b-parent", "kid", "1");
  home.write_pid_file("a-parent", "kid", "1");
  home.write_pid_file("kid", "kid", "1");
  home.write_pid_file("a-parent", "sister", "1");
  // A directory among the pid files is not a child, and neither is the next entry, whose name is
  // not UTF-8.
  fs::create_directories(home.mail() / "a-parent" / "children" / "not-a-child");
  fs::create_directories(home.mail() / "a-parent" / "children" / "\xff");
  EXPECT_EQ(find_parent(home.mail(), "kid"), "a-parent");
  EXPECT_EQ(find_parent(home.mail(), "orphan"), std::nullopt);
  EXPECT_EQ(find_parent(home.dir() / "none", "kid"), std::nullopt);
  EXPECT_EQ(list_children(home.mail(), "a-parent"), (std::vector<std::string>{"kid", "sister"}));
  EXPECT_EQ(list_mailbox_ids(home.mail()), (std::vector<std::string>{"a-parent", "b-parent", "kid"}));

  // No parent is given, so find_siblings has to scan for one and reaches a-parent.
  home.as("kid");
  Siblings found = find_siblings(home.context(), "kid");
  EXPECT_EQ(found.parent, "a-parent");
  EXPECT_EQ(found.ids, (std::vector<std::string>{"sister"}));

  const fs::path box = home.dir() / "box";
  // Only the first two names qualify. The others have no extension, a further one after "json", or
  // capital letters.
  for (const char* name : {"a.json", "a.b.json", ".json", "abc.json.tmp", "x.JSON", "json"}) {
    AgentHome::put(box / name, "{}");
  }
  // Listed below with the files, because list_message_files looks at names only.
  fs::create_directories(box / "dir.json");
  std::vector<std::string> names;
  for (const auto& p : list_message_files(box)) names.push_back(p.filename().string());
  // The function keeps the order the directory gives, which differs between file systems, so the
  // names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.b.json", "a.json", "dir.json"}));
}

TEST(AgentFamily, AgesInTreeLines) {
  // Pairs on both sides of each change of unit: 59 and 60 s, then 3599 and 3600 s. The last row
  // shows that a started hour is not rounded up.
  struct Case {
    std::uint64_t seconds;
    std::string text;
  } cases[] = {{0, "0 с назад"},       {59, "59 с назад"},  {60, "1 мин назад"},
               {3599, "59 мин назад"}, {3600, "1 ч назад"}, {7199, "1 ч назад"}};
  for (const auto& c : cases) EXPECT_EQ(age_text(c.seconds), c.text);
}

TEST(AgentFamily, ListShowsTheTreeAroundTheCaller) {
  AgentHome home;
  // Read before the program runs, so the record times below are never later than the clock it
  // uses.
  const std::uint64_t now = unix_now();
  home.write_pid_file("P", "A", own_pid());
  home.write_pid_file("P", "B", own_pid());
  // Doubled braces are literal ones in a format string. The age shown comes from the record's "ts"
  // and not from the file's time: 7300 / 3600 gives 2 hours, and a slow run cannot change that.
  home.write_log("B", fmt::format(R"({{"kind":"assistant","ts":{},"text":"x","tool_calls":[]}})"
                                  "\n",
                                  now - 7300));
  home.write_log("A", "");
  // C's process is gone, yet its done record makes it "готов". D has the same kind of pid file but
  // no log, and so ends as "убит".
  home.write_pid_file("A", "C", gone_pid());
  home.write_log(
      "C", fmt::format(
               R"({{"kind":"assistant","ts":{},"text":"первая строка\n  вторая   {}","tool_calls":[]}})"
               "\n"
               R"({{"kind":"done","ts":{},"status":"ok"}})"
               "\n",
               now - 10, std::string(120, 'z'), now - 5)
               .replace(0, 0, ""));
  home.write_pid_file("A", "D", gone_pid());
  home.as("A", "P");
  auto r = home.run({"list", "ignored"});
  // The tool read its clock somewhere between `now` and here; C's age in
  // seconds follows that reading.
  const std::uint64_t after = unix_now();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The line feed and the repeated spaces shrink to single ones. The opening words then take 21
  // characters with the trailing space, so 79 of the 120 letters fit into the preview's 100.
  const std::string preview = "первая строка вторая " + std::string(100 - 21, 'z');
  auto tree = [&](std::uint64_t child_age) {
    const std::vector<std::string> expected = {
        "дерево (> я, ^ родитель, = брат, - ребёнок)",
        "^ P: убит, ходов 0, запись 0 с назад",
        "  = B: работает, ходов 1, запись 2 ч назад",
        "> A: работает, ходов 0, запись 0 с назад",
        fmt::format("  - C: готов, ходов 1, запись {} с назад — {}", child_age, preview),
        "  - D: убит, ходов 0, запись 0 с назад",
    };
    std::string joined;
    for (const auto& line : expected) joined += line + "\n";
    return joined;
  };
  std::string expected = tree(5);
  // C's done record is 5 s old at `now`, and the age grows by one for each second the program
  // started later. Any age from 5 up to the second reading is accepted. If none matches,
  // `expected` stays at 5 and the failure prints a full tree to compare.
  for (std::uint64_t t = now; t <= after; ++t) {
    if (r.out == tree(5 + (t - now))) expected = r.out;
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");

  // Without a session the parent in the environment must not show up, and each part of the tree
  // prints its placeholder.
  home.as("");
  home.options.env["BRELK_PARENT"] = "P";
  r = home.run({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(
      r.out,
      "дерево (> я, ^ родитель, = брат, - ребёнок)\n  (родителя нет — корневая сессия)\n  (братьев нет)\n"
      "  (я — без BRELK_SESSION, себя в дереве не знаю)\n  (детей нет)\n");

  // A parent named by the environment without a mailbox of its own.
  home.as("lonely", "Q");
  r = home.run({"list"});
  EXPECT_EQ(
      r.out,
      "дерево (> я, ^ родитель, = брат, - ребёнок)\n^ Q: убит, ходов 0, запись 0 с назад\n  (братьев нет)\n"
      "> lonely: убит, ходов 0, запись 0 с назад\n  (детей нет)\n");
}

TEST(AgentFamily, PeersNameTheSiblingsWithOneSummaryLine) {
  AgentHome home;
  // Written as A, C, B so that the sorted output cannot come from the order of creation. The pid
  // inside does not matter to `peers`.
  home.write_pid_file("P", "A", "1");
  home.write_pid_file("P", "C", "1");
  home.write_pid_file("P", "B", "1");
  home.write_pid_file("Q", "solo", "1");
  // The last row sets the parent P for a session whose pid file is under Q. The environment wins
  // over the scan, and since "solo" is not among P's children, nobody is left out and all three
  // are siblings.
  struct Case {
    std::string session, parent, out, err;
  } cases[] = {
      {"A", "", "B\nC\n", "agent peers: родитель P, братьев 2\n"},
      {"solo", "", "", "agent peers: братьев нет (родитель Q)\n"},
      {"root", "", "", "agent peers: родитель не найден, братьев не определить\n"},
      {"solo", "P", "A\nB\nC\n", "agent peers: родитель P, братьев 3\n"},
  };
  for (const auto& c : cases) {
    home.as(c.session, c.parent);
    auto r = home.run({"peers", "x"});
    EXPECT_EQ(r.exit_code, 0) << c.session;
    EXPECT_EQ(r.out, c.out) << c.session;
    EXPECT_EQ(r.err, c.err) << c.session;
  }
}

TEST(AgentKill, EndsTheChildsProcessGroup) {
  AgentHome home;
  SpawnRequest request;
  request.program = "/bin/sh";
  request.argv0 = "sh";
  // The shell and its sleeping grandchild share the group it leads.
  const fs::path grandchild = home.dir() / "grandchild";
  // The shell writes the pid of its background `sleep` to a file and then waits, so it stays alive
  // as the leader of the group until the signal arrives.
  request.args = {"-c", "sleep 60 & echo $! >'" + grandchild.string() + "'; wait"};
  request.stdin_source = request.stdout_source = StreamSource::kNull;
  auto child = spawn_child(request);
  ASSERT_TRUE(child) << child.error().message();
  const std::string pid = std::to_string(child->pid());
  home.write_pid_file("me", "kid", pid);
  home.as("me");
  std::string sleeper;
  // Polls for up to 500 × 10 ms, about 5 s. The closing line feed shows that the pid was written
  // in full; without that check a cut-off number could be read.
  for (int i = 0; i < 500 && sleeper.empty(); ++i) {
    if (auto text = read_file(grandchild); text && text->ends_with("\n")) sleeper = *text;
    ::usleep(10000);
  }
  ASSERT_FALSE(sleeper.empty());

  auto r = home.run({"kill", "kid"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            fmt::format("agent kill: подагент kid остановлен (SIGTERM группе процессов {})\n", pid));
  // Besides giving the status, this reaps the shell. Until then its pid would still exist, and the
  // second `kill` below is about a process that is gone.
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->code);  // ended by the signal
  // The sleeper is the shell's child and not the test's, so it cannot be waited for and its end is
  // polled. std::stol stops at the line feed after the number.
  EXPECT_TRUE(brelk::testing::wait_process_gone(std::stol(sleeper)));

  // Now its pid file names a process that is gone.
  r = home.run({"kill", "kid"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("agent kill: подагент kid уже не работает (pid {})\n", pid));

  // The parent's children directory is the second place looked at.
  home.as("other", "me");
  r = home.run({"kill", "kid"});
  EXPECT_EQ(r.err, fmt::format("agent kill: подагент kid уже не работает (pid {})\n", pid));

  home.as("me");
  // No pid file for this id exists under the caller, and no parent is set, so the command has
  // nothing to signal.
  r = home.run({"kill", "stranger"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "agent kill: не знаю pid подагента stranger\n");
}

}  // namespace
}  // namespace brelk::agent
