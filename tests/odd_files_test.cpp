// Files that are not what they seem, met by the real program: links, FIFOs and
// directories where a transcript or a mail message should be. Nothing outside
// the data directory is read, written or created, nothing waits on a FIFO, and
// a refused transcript is named with the reason in the error.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fs.h"
#include "tests/support/model_server.h"
#include "tests/support/run_home.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::ModelServer;

// The tests match these reasons word for word behind the path, so a new wording in the program has
// to be repeated here.
constexpr std::string_view kLinkRefused = "символическая ссылка — через ссылки не открываю";
constexpr std::string_view kNotRegular = "не обычный файл (каталог, канал или устройство) — не открываю";

// The transcripts are planted before the first command runs.
struct OddHome : testing::RunHome {
  // create_directories accepts a directory that is already there and throws when it fails, so no
  // test plants files into a missing one.
  explicit OddHome(const ModelServer& server) : RunHome(server) { fs::create_directories(sessions()); }
};

// Looks at the entry itself, neither following a link nor opening the FIFO, which could block. A
// missing path gives false, so this also checks that the FIFO is still there.
bool is_a_fifo(const fs::path& p) { return fs::symlink_status(p).type() == fs::file_type::fifo; }

TEST(OddFiles, TranscriptsThatAreNotRegularFilesAreRefusedByEveryCommand) {
  ModelServer server(R"([])");
  OddHome home(server);
  TempDir outside;
  const fs::path target = outside.path() / "precious.txt";
  // With no line end at the end, even a lone one appended through the link would show in the
  // comparison below.
  const std::string precious = "чужие данные без перевода строки";
  ASSERT_TRUE(write_file(target, precious));
  // Never created: opening the dangling link for writing with creation would make this file
  // outside the data directory.
  const fs::path nowhere = outside.path() / "nowhere.jsonl";
  fs::create_symlink(target, home.sessions() / "link.jsonl");
  fs::create_symlink(nowhere, home.sessions() / "dangling.jsonl");
  // Nothing ever writes to this FIFO, so a command that opened it for reading in the usual
  // blocking way would hang instead of failing.
  ASSERT_EQ(::mkfifo((home.sessions() / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directory(home.sessions() / "dir.jsonl");

  // Both links share a reason: the refusal rests on the link itself, whether or not its target
  // exists.
  struct Case {
    std::string id;
    std::string_view reason;
  } cases[] = {{"link", kLinkRefused},
               {"dangling", kLinkRefused},
               {"fifo", kNotRegular},
               {"dir", kNotRegular}};
  const std::vector<std::vector<std::string>> commands = {{"show"},
                                                          {"log"},
                                                          {"run", "задача"},
                                                          {"run", "--detach", "задача"}};
  for (const Case& c : cases) {
    const fs::path path = home.sessions() / (c.id + ".jsonl");
    // A copy, since the command name is taken off and the session put in its place: {"run",
    // "--detach", "задача"} becomes run with --session link --detach задача.
    for (std::vector<std::string> args : commands) {
      const std::string command = args.front();
      args.erase(args.begin());
      args.insert(args.begin(), {"--session", c.id});
      SCOPED_TRACE(fmt::format("{} {}", command, fmt::join(args, " ")));
      ChildResult r = home.run(command, args);
      EXPECT_EQ(r.exit_code, 1);
      // Equality, not a search: the refusal is all that the command prints, even when a detached
      // run was asked for.
      EXPECT_EQ(r.err, "Error: " + debug_quoted(path.string() + ": " + std::string(c.reason)) + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(*read_file(target), precious);
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  // The directory's full listing, so a file created there under any name fails the test, not just
  // the dangling link's target.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside.path()), {}),
            std::vector<fs::path>{target});
  EXPECT_TRUE(is_a_fifo(home.sessions() / "fifo.jsonl"));
  EXPECT_TRUE(fs::is_empty(home.sessions() / "dir.jsonl"));
  // Both forms of run were refused before anything was asked of the model.
  EXPECT_TRUE(server.requests().empty());

  // The listing names them without opening any.
  ChildResult listed = home.run("sessions", {});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
}

// A record that holds a bad value of 100 MB: every command that meets it says
// what is wrong in a few lines, naming the value by its start and its size.
TEST(OddFiles, AHugeBadValueIsQuotedByItsStartAndSize) {
  ModelServer server(R"([])");
  OddHome home(server);
  // 100 << 20 is 104857600 bytes, one per character, so the note below reads "… (104857600 байт)".
  const std::string huge(std::size_t{100} << 20, 'x');
  const std::string size_note = fmt::format("… ({} байт)", huge.size());
  const std::string meta = R"({"kind":"meta","ts":1,"model":"","parent":""})";
  const std::string user = R"({"kind":"user","ts":1,"text":"задача","source":"cli","parts":[]})";
  // One record has text where the time should be a number, the other an unknown kind. Each is
  // written between two good records, so it is neither the first line nor an unfinished last one.
  struct Case {
    std::string id;
    std::string record;
  } cases[] = {
      {"1-1", R"({"kind":"user","ts":")" + huge + R"(","text":"a","source":"cli","parts":[]})"},
      {"1-2", R"({"kind":")" + huge + R"(","ts":1})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(
        write_file(home.sessions() / (c.id + ".jsonl"), meta + "\n" + c.record + "\n" + user + "\n"));
    for (std::string command : {"show", "log", "run"}) {
      SCOPED_TRACE(command + " " + c.id);
      std::vector<std::string> args = {"--session", c.id};
      if (command == "run") args.push_back("ещё");
      ChildResult r = home.run(command, args);
      // The message on failure is cut as well; otherwise a program that did quote the whole value
      // would flood the test's own output.
      EXPECT_LT(r.err.size(), 2000u) << r.err.substr(0, 2000);
      EXPECT_NE(r.err.find(size_note), std::string::npos) << r.err.substr(0, 2000);
      EXPECT_LT(r.out.size(), 2000u);
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(OddFiles, FifoDirectoryAndLinkInTheMailboxArePassedOverWhileRealMailArrives) {
  ModelServer server(R"([{"kind": "text", "content": "Принято."}])");
  OddHome home(server);
  TempDir outside;
  const fs::path foreign = outside.path() / "message.json";
  // A well-formed letter, so only the link can be the reason to pass it over. Its text differs
  // from the real one's, so that the checks can tell which was read.
  const std::string foreign_text = R"({"ts":5,"from":"human","kind":"steer","text":"чужое письмо"})";
  ASSERT_TRUE(write_file(foreign, foreign_text));

  const fs::path inbox = home.mail() / "s" / "new";
  const fs::path children = home.mail() / "s" / "children";
  fs::create_directories(inbox);
  fs::create_directories(children);
  // The numbers put the three odd entries before the real letter in name order: a reader going by
  // name that blocked or gave up at one of them would never deliver 03-real.json.
  ASSERT_EQ(::mkfifo((inbox / "00-fifo.json").c_str(), 0600), 0);
  fs::create_directory(inbox / "01-dir.json");
  fs::create_symlink(foreign, inbox / "02-link.json");
  ASSERT_TRUE(write_file(inbox / "03-real.json",
                         R"({"ts":5,"from":"human","kind":"steer","text":"настоящее письмо"})"));
  // A child whose process-id file is a FIFO is not one to wait for.
  ASSERT_EQ(::mkfifo((children / "c1").c_str(), 0600), 0);

  ChildResult r = home.run("run", {"--session", "s", "задача"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("жду подагентов"), std::string::npos) << r.out;

  // Collects each delivered letter from the transcript: exactly one is expected, so neither the
  // foreign letter nor a second copy of the real one may be there.
  std::vector<std::string> steers;
  for (const Rec& rec : home.records("s")) {
    if (auto* s = rec.get_if<Rec::Steer>()) steers.push_back(s->text);
  }
  EXPECT_EQ(steers, std::vector<std::string>{"настоящее письмо"});
  const auto requests = server.requests();
  // Has to stop the test on a mismatch, because the next lines index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("настоящее письмо"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("чужое письмо"), std::string::npos);

  // The odd entries stay as they were planted, neither consumed nor replaced, while the real
  // letter has left the directory.
  EXPECT_TRUE(is_a_fifo(inbox / "00-fifo.json"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(inbox / "01-dir.json")));
  EXPECT_TRUE(fs::is_symlink(inbox / "02-link.json"));
  EXPECT_FALSE(fs::exists(inbox / "03-real.json"));
  EXPECT_TRUE(is_a_fifo(children / "c1"));
  EXPECT_EQ(*read_file(foreign), foreign_text);
}

TEST(OddFiles, AWorkingContextFileThatIsNotRegularIsRefusedAndNothingOutsideIsTouched) {
  TempDir outside;
  const fs::path target = outside.path() / "precious.json";
  const std::string precious = "чужой файл";
  ASSERT_TRUE(write_file(target, precious));
  struct Case {
    std::string id;
    std::string_view reason;
  } cases[] = {{"link", kLinkRefused}, {"fifo", kNotRegular}};
  // Each case has its own server and home, but the outside directory is shared, so its listing is
  // checked once after both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A reply is ready, so a failed run can't be put down to a model with nothing to say.
    ModelServer server(R"([{"kind": "text", "content": "Готово."}])");
    OddHome home(server);
    const fs::path context = home.sessions() / (c.id + ".out") / "LIVE_CONTEXT.json";
    fs::create_directories(context.parent_path());
    if (c.id == "link") {
      fs::create_symlink(target, context);
    } else {
      ASSERT_EQ(::mkfifo(context.c_str(), 0600), 0);
    }
    ChildResult r = home.run("run", {"--session", c.id, "задача"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // Only the end is compared: here other output comes before the error, and the leading line end
    // makes sure the error starts a line of its own.
    EXPECT_TRUE(r.err.ends_with(
        "\nError: " + debug_quoted(context.string() + ": " + std::string(c.reason)) + "\n"))
        << r.err;
    EXPECT_EQ(*read_file(target), precious);
  }
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside.path()), {}),
            std::vector<fs::path>{target});
}

}  // namespace
}  // namespace brelk
