// The session routes of a real `brelk serve` on 127.0.0.1, with its SQLite
// store and transcripts in a temp dir.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "store/store_open.h"
#include "tests/support/raw_http.h"
#include "tests/support/running_child.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Exercises create, lookup, list and delete of sessions over HTTP and compares the answers byte
// for byte with what lies on disk. Each test gets a server process of its own over a fresh home
// directory; requests go through call(), while the helpers look past the server at the transcript
// files and the store rows. Tests also change the sessions directory behind the server's back,
// since its answers have to follow the files and not only its memory. restart() separates what was
// stored from what was merely remembered.
const std::string kHyphenated = "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";

class SessionsTest : public ::testing::Test {
 protected:
  explicit SessionsTest() : serve_(std::make_unique<ServeProcess>(ServeOptions{.home = home_.path()})) {}

  fs::path sessions_dir() const { return home_.path() / "data" / "sessions"; }

  RawResponse call(std::string_view method, const std::string& target, const std::string& body = "") {
    return api_call(*serve_, method, target, body);
  }
  // Leaves the status unchecked, so refusals and repeats can be tested through it; create_id() is
  // the one that insists on success.
  RawResponse create(const std::string& body) { return call("POST", "/v1/sessions", body); }

  // The command id must be new to this server: a repeat would answer 200 and fail the check. The
  // extra text is pasted in before the closing brace, so it has to begin with a comma, as in
  // ,"context_budget":5000.
  std::string create_id(const std::string& command_id, const std::string& extra = "") {
    auto r = create(R"({"command_id":")" + command_id + R"(","surface":"tui")" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(json::parse(r.body).at("id").as_string());
  }

  // Stops the server in an orderly way and starts another over the same home. A failed assertion
  // here leaves only this helper, not the test that called it.
  void restart() {
    int status = serve_->stop();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serve_->stderr_text();
    // make_unique runs before the assignment drops the old object, so without this reset the new
    // server would start while the old ServeProcess still exists.
    serve_.reset();
    serve_ = std::make_unique<ServeProcess>(ServeOptions{.home = home_.path()});
  }

  // Reads the database directly, beside the running server. A store that fails to open is reported
  // and gives an empty set.
  std::set<std::string> stored_session_ids() {
    auto opened = open_store(home_.path() / "data" / "surface-api");
    EXPECT_TRUE(opened) << opened.error().message();
    std::set<std::string> ids;
    if (opened)
      for (const auto& [id, s] : opened->store.sessions) ids.insert(id);
    return ids;
  }

  std::set<std::string> transcript_names() {
    std::set<std::string> names;
    // directory_iterator throws on a missing directory, and a missing one simply means no
    // transcripts yet.
    if (!fs::exists(sessions_dir())) return names;
    for (const auto& e : fs::directory_iterator(sessions_dir())) {
      // Attachment directories lie beside the transcripts, so names are picked by extension.
      if (e.path().extension() == ".jsonl") names.insert(e.path().filename().string());
    }
    return names;
  }

  // Declared before serve_ on purpose: the constructor needs its path to start the server, and
  // members are destroyed in reverse, so the directory outlasts the process working in it.
  TempDir home_;
  std::unique_ptr<ServeProcess> serve_;
};

struct IdCase {
  std::string text;    // as sent in a body
  std::string in_url;  // percent-encoded for a path segment
  bool valid;
};

// The first five entries are one UUID written in five ways; the sixth is the form of two numbers
// joined by a hyphen. The refused ones are near misses: a third number, a side left empty, a UUID
// one digit short, a brace never closed. kHyphenated has to stay above this table, as both are
// initialised in order of definition.
const std::vector<IdCase> kIds = {
    {"0b5b2c1e3d4f4a5b8c6d7e8f9a0b1c2d", "0b5b2c1e3d4f4a5b8c6d7e8f9a0b1c2d", true},
    {kHyphenated, kHyphenated, true},
    {"0B5B2C1E-3D4F-4A5B-8C6D-7E8F9A0B1C2D", "0B5B2C1E-3D4F-4A5B-8C6D-7E8F9A0B1C2D", true},
    {"{" + kHyphenated + "}", "%7B" + kHyphenated + "%7D", true},
    {"URN:Uuid:" + kHyphenated, "URN:Uuid:" + kHyphenated, true},
    {"1700000000-4242", "1700000000-4242", true},
    {"1-2-3", "1-2-3", false},
    {"-12", "-12", false},
    {"12-", "12-", false},
    {"abc", "abc", false},
    {"0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2", "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2", false},
    {"{" + kHyphenated, "%7B" + kHyphenated, false},
};

TEST_F(SessionsTest, OneIdentifierRuleForEveryRoute) {
  for (const auto& c : kIds) {
    // The five spellings of one UUID must each answer 201 and not the 200 of a repeat, so command
    // ids are told apart as they are written.
    auto created = create(R"({"command_id":")" + c.text + R"(","surface":"web"})");
    EXPECT_EQ(created.status, c.valid ? 201 : 400) << c.text << " " << created.body;
    if (!c.valid) {
      EXPECT_EQ(created.body,
                R"({"error":{"code":"invalid","message":"invalid command_id or surface"}})");
    }
    // A valid id gets 404 here even though a create has just used it: it was the command's id, and
    // the session received one of its own. The 400 for the others shows that the form is checked
    // before the lookup.
    for (std::string_view method : {"GET", "DELETE"}) {
      auto r = call(method, "/v1/sessions/" + c.in_url);
      EXPECT_EQ(r.status, c.valid ? 404 : 400) << method << " " << c.text;
      EXPECT_EQ(r.body, c.valid ? R"({"error":{"code":"not_found","message":"session not found"}})"
                                : R"({"error":{"code":"invalid","message":"invalid session id"}})")
          << method << " " << c.text;
    }
  }
}

// The limit counts bytes, not letters: forty two-byte letters make exactly 80 and pass, while the
// same forty after an "x" make 81 and are refused.
TEST_F(SessionsTest, SurfaceIsOneToEightyBytes) {
  const std::string two_byte_letter = "\xd0\xb6";
  struct Case {
    std::string surface;
    int status;
  } cases[] = {
      {std::string(80, 's'), 201},
      {std::string(81, 's'), 400},
      {"", 400},
      {[&] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += two_byte_letter;
         return s;
       }(),
       201},
      {[&] {
         std::string s = "x";
         for (int i = 0; i < 40; ++i) s += two_byte_letter;
         return s;
       }(),
       400},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case takes a new command id, 1-1 to 1-5. With a shared one the later creates would be
    // judged as repeats of the first.
    auto r = create(R"({"command_id":"1-)" + std::to_string(++n) + R"(","surface":")" + c.surface +
                    "\"}");
    EXPECT_EQ(r.status, c.status) << c.surface.size() << " " << r.body;
  }
  // Bodies that do not fit the request never reach the checks above.
  for (std::string body : {R"({"surface":"tui"})", R"({"command_id":5,"surface":"tui"})",
                           R"({"command_id":"1-9","surface":"tui","context_budget":-1})",
                           R"({"command_id":"1-9","surface":"tui","context_budget":1.5})", "[]"}) {
    auto r = create(body);
    // Only the class of the status is fixed here, since the bodies fail at different points: a
    // missing field, a wrong type, a negative or fractional budget, an array.
    EXPECT_GE(r.status, 400) << body;
    EXPECT_LT(r.status, 500) << body;
    EXPECT_NE(r.status, 201) << body;
  }
  // Two of the five surfaces were accepted, so two files: no refused create left a transcript
  // behind.
  EXPECT_TRUE(transcript_names().size() == 2u);
}

TEST_F(SessionsTest, CreateIsIdempotentByCommandId) {
  // The unknown field is accepted, and the repeats below leave it out without being taken for a
  // different payload.
  auto first = create(R"({"command_id":"1-1","surface":"tui","ignored":true})");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/json");
  const std::string id(json::parse(first.body).at("id").as_string());
  EXPECT_EQ(first.body, R"({"id":")" + id + R"(","surface":"tui","state":"idle","run_id":null})");
  // A random version-4 UUID, lower case, hyphenated.
  ASSERT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout index 14 opens the third group, which holds the version, and index 19
  // opens the fourth, whose first digit carries the variant.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(sessions_dir() / (id + ".jsonl")));

  // Holds the same facts as the first answer but with its keys in alphabetical order. Bodies are
  // compared as text, so the two orders need separate expectations.
  const std::string repeat_body = R"({"id":")" + id +
                                  R"(","run_id":null,"state":"idle","surface":"tui"})";
  // An absent budget, null and 0 all mean the same, so none of these differs from the first
  // request.
  for (std::string body :
       {R"({"command_id":"1-1","surface":"tui"})",
        R"({"command_id":"1-1","surface":"tui","context_budget":0})",
        R"({"command_id":"1-1","surface":"tui","context_budget":null,"context_target":0})"}) {
    auto r = create(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, repeat_body) << body;
  }
  // Changing the surface, the budget or the target under a used command id is a conflict, and no
  // session is made for it.
  for (std::string body : {R"({"command_id":"1-1","surface":"web"})",
                           R"({"command_id":"1-1","surface":"tui","context_budget":5000})",
                           R"({"command_id":"1-1","surface":"tui","context_target":10})"}) {
    auto r = create(body);
    EXPECT_EQ(r.status, 409) << body;
    EXPECT_EQ(
        r.body,
        R"({"error":{"code":"idempotency_conflict","message":"command_id reused with different payload"}})");
  }

  auto budgeted = create(R"({"command_id":"1-2","surface":"web","context_budget":5000})");
  ASSERT_EQ(budgeted.status, 201);
  const std::string id2(json::parse(budgeted.body).at("id").as_string());
  EXPECT_EQ(budgeted.body,
            R"({"id":")" + id2 +
                R"(","surface":"web","state":"idle","run_id":null,"context_budget":5000})");
  // Leaving the budget out does not mean "as before": it reads as no budget, which differs from
  // the 5000 first sent.
  EXPECT_EQ(create(R"({"command_id":"1-2","surface":"web"})").status, 409);
  auto again = create(R"({"command_id":"1-2","surface":"web","context_budget":5000})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"context_budget":5000,"id":")" + id2 +
                            R"(","run_id":null,"state":"idle","surface":"web"})");
  EXPECT_EQ(transcript_names().size(), 2u);

  // The records outlive the process: rows in the store, the answer to a repeat.
  restart();
  EXPECT_EQ(stored_session_ids(), (std::set<std::string>{id, id2}));
  auto after = create(R"({"command_id":"1-1","surface":"tui"})");
  EXPECT_EQ(after.status, 200);
  // The repeat must give the very same text after the restart, so the original id was found again
  // and no new one was drawn.
  EXPECT_EQ(after.body, repeat_body);
}

TEST_F(SessionsTest, SimultaneousCreatesWithOneCommandIdMakeOneSession) {
  for (int round = 0; round < 5; ++round) {
    const std::string body = R"({"command_id":"7-)" + std::to_string(round) + R"(","surface":"tui"})";
    // Sized before the threads start, so each thread can write to its own element without the
    // vector moving underneath it.
    std::vector<RawResponse> replies(4);
    std::vector<std::thread> threads;
    for (auto& reply : replies) threads.emplace_back([&] { reply = create(body); });
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    int created = 0;
    for (const auto& r : replies) {
      ASSERT_TRUE(r.status == 201 || r.status == 200) << r.status << r.body;
      created += r.status == 201;
      ids.insert(std::string(json::parse(r.body).at("id").as_string()));
    }
    // One request makes the session and answers 201; the other three must wait for or find it and
    // answer 200 with the same id.
    EXPECT_EQ(created, 1);
    EXPECT_EQ(ids.size(), 1u);
  }
  EXPECT_EQ(transcript_names().size(), 5u);
}

TEST_F(SessionsTest, LookupAdoptsATranscriptAndAnswers404OnceItIsGone) {
  const std::string id = "1700000000-4242";
  write_transcript(sessions_dir() / (id + ".jsonl"), {meta(), user("Fix the build"), answer("ok")});
  // The first lookup meets a file the server has not seen, the second a session it has already
  // adopted; both must answer alike. The title comes from the first user message.
  for (int i = 0; i < 2; ++i) {
    auto r = call("GET", "/v1/sessions/" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              R"({"id":")" + id +
                  R"(","surface":"local","title":"Fix the build","state":"idle","run_id":null})");
  }
  const std::string titled = "1700000000-4343";
  // A title and a surface in the meta record win over the first message and over the "local" given
  // above.
  write_transcript(sessions_dir() / (titled + ".jsonl"), {meta("", "Named", "web"), user("x")});
  EXPECT_EQ(call("GET", "/v1/sessions/" + titled).body,
            R"({"id":")" + titled +
                R"(","surface":"web","title":"Named","state":"idle","run_id":null})");

  const std::string created = create_id("1-1");
  EXPECT_EQ(call("GET", "/v1/sessions/" + created).status, 200);
  fs::remove(sessions_dir() / (created + ".jsonl"));
  fs::remove(sessions_dir() / (id + ".jsonl"));
  // A directory bearing the transcript's name must not pass for one, even for a session that was
  // adopted earlier.
  fs::create_directory(sessions_dir() / (id + ".jsonl"));
  for (const std::string& gone : {created, id}) {
    auto r = call("GET", "/v1/sessions/" + gone);
    EXPECT_EQ(r.status, 404) << gone;
  }
}

TEST_F(SessionsTest, ListMergesDiskAndMemory) {
  auto empty = call("GET", "/v1/sessions");
  EXPECT_EQ(empty.status, 200) << serve_->stderr_text();
  EXPECT_EQ(empty.body, R"({"sessions":[]})");

  // A session nobody has written to yet is not listed.
  create_id("1-1", R"(,"context_budget":5000)");
  // Copied in while the server runs; two with one modification time.
  for (std::string id : {"1700000000-1", "1700000000-2"}) {
    auto path = sessions_dir() / (id + ".jsonl");
    write_transcript(path, {meta(), user("task " + id)});
    // Equal times force the order to be settled by id: 1700000000-2 is expected ahead of
    // 1700000000-1. The same 1000 comes back as updated_at.
    set_mtime(path, 1000);
  }
  auto listed = call("GET", "/v1/sessions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto sessions = json::parse(listed.body).at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 2u) << listed.body;
  EXPECT_EQ(sessions[0].at("id"), "1700000000-2");
  EXPECT_EQ(
      json::serialize(sessions[1]),
      R"({"id":"1700000000-1","run_id":null,"state":"idle","surface":"local","title":"task 1700000000-1","updated_at":1000})")
      << listed.body;

  // A transcript removed by hand leaves the list although memory has it.
  fs::remove(sessions_dir() / "1700000000-2.jsonl");
  auto again = json::parse(call("GET", "/v1/sessions").body).at("sessions").as_array();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].at("id"), "1700000000-1");
  // The listed session was taken into memory: its lookup needs no transcript
  // facts of its own to answer with the listed ones.
  EXPECT_EQ(
      call("GET", "/v1/sessions/1700000000-1").body,
      R"({"id":"1700000000-1","surface":"local","title":"task 1700000000-1","updated_at":1000,"state":"idle","run_id":null})");
}

TEST_F(SessionsTest, DeleteRemovesFilesMemoryAndRows) {
  const std::string id = create_id("1-1");
  fs::create_directories(sessions_dir() / (id + ".attachments"));
  std::ofstream(sessions_dir() / (id + ".attachments") / "a.txt") << "a";
  // A link to a directory outside: the link goes, what it points to stays.
  fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  fs::create_directory_symlink(outside, sessions_dir() / (id + ".out"));
  fs::create_directories(sessions_dir() / (id + ".attach"));
  // A link nested inside a directory that is itself deleted: the recursive removal must drop it
  // without descending into its target.
  fs::create_directory_symlink(outside, sessions_dir() / (id + ".attach") / "inner");

  auto r = call("DELETE", "/v1/sessions/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"deleted":")" + id + "\"}");
  for (const char* suffix : {".jsonl", ".out", ".attachments", ".attach"}) {
    // symlink_status looks at the entry itself. A plain exists() follows links and would call a
    // dangling one absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sessions_dir() / (id + suffix)))) << suffix;
  }
  EXPECT_TRUE(fs::is_regular_file(outside / "keep.txt"));
  EXPECT_EQ(call("GET", "/v1/sessions/" + id).status, 404);
  EXPECT_EQ(call("DELETE", "/v1/sessions/" + id).status, 404);
  EXPECT_EQ(call("GET", "/v1/sessions").body, R"({"sessions":[]})");
  // The command id still answers what its create answered.
  EXPECT_EQ(create(R"({"command_id":"1-1","surface":"tui"})").status, 200);

  restart();
  // The repeated create above answered 200 without bringing the session back, so no row may be
  // found after the restart.
  EXPECT_TRUE(stored_session_ids().empty());
  EXPECT_EQ(call("GET", "/v1/sessions").body, R"({"sessions":[]})");
}

TEST_F(SessionsTest, DeleteOfWhatIsLeftAndOfWhatIsHeld) {
  const std::string leftover = "1700000000-5";
  // Only attachments are left of this session, with no transcript, and that is still enough for a
  // delete to succeed.
  fs::create_directories(sessions_dir() / (leftover + ".attachments"));
  EXPECT_EQ(call("DELETE", "/v1/sessions/" + leftover).status, 200);
  EXPECT_FALSE(fs::exists(sessions_dir() / (leftover + ".attachments")));

  // Another process holding the transcript's writer.
  const std::string held = "1700000000-6";
  RunningChild writer(
      {std::string(BRELK_BINARY_DIR) + "/brelk-test-log-writer", "hold", sessions_dir().string(), held});
  // The line tells that the writer holds the transcript. A delete sent before it could win the
  // race and find nothing held.
  ASSERT_EQ(writer.read_line(), "ok");
  auto busy = call("DELETE", "/v1/sessions/" + held);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"error":{"code":"busy","message":"session is running"}})");
  // The refusal must come before anything is removed.
  EXPECT_TRUE(fs::is_regular_file(sessions_dir() / (held + ".jsonl")));

  // The server's own writer of a session it created does not count.
  const std::string own = create_id("1-1");
  EXPECT_EQ(call("DELETE", "/v1/sessions/" + own).status, 200);
}

}  // namespace
}  // namespace brelk::testing
