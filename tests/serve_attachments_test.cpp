// Uploads and downloads of session files through a real `brelk serve` on
// 127.0.0.1, with its SQLite store and sessions directory in a temp dir.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/fs.h"
#include "store/store_open.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Each test drives the server over HTTP as a client would, then checks the reply against the files
// and, in places, the store that the server left in the temp home. The fixture starts a server
// before each test; tests that need another configuration, a restart or a scripted model replace
// it on the same home, so earlier data stays in place. A session has to exist before an upload to
// it can succeed, and the attachment id and path in an upload's reply feed the later downloads,
// messages and file checks. Command ids tie repeats together: the same id with the same content is
// one upload.
const std::string kCommand = "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
const std::string kOtherCommand = "1b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";

// The smallest header image_dimensions reads: signature and IHDR.
std::string png(std::uint32_t width, std::uint32_t height) {
  std::string d = "\x89PNG\r\n\x1a\n";
  // The explicit lengths here and below are needed because the literals hold NUL bytes; without
  // them the string would end at the first one. The 0x0d is the chunk's length, 13: four bytes of
  // width, four of height and the five appended last.
  d += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {width, height}) {
    // Most significant byte first, as PNG stores integers: 640 is 0x280 and becomes 00 00 02 80.
    for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  d += std::string("\x08\x06\0\0\0", 5);
  return d;
}

// Keeps the unreserved URL characters and writes every other byte as % and two hex digits, so
// "a/b.png" becomes "a%2Fb.png" and a slash or control character reaches the server as part of the
// value. Works byte by byte, so UTF-8 text is encoded too.
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up don't turn negative and index before the start of the hex
  // table.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a mismatch
// in the comparison and not as an error of its own.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AttachmentsTest : public ::testing::Test {
 protected:
  // An empty argument writes no configuration and leaves one from an earlier call in place. Stop
  // or reset a running server before calling this: the new process is built before the assignment
  // destroys the old one, and the two would overlap on the same home.
  void start(const std::string& config_toml = "") {
    if (!config_toml.empty()) {
      fs::create_directories(home_.path() / "config");
      std::ofstream(home_.path() / "config" / "config.toml") << config_toml;
    }
    serve_ = std::make_unique<ServeProcess>(ServeOptions{.home = home_.path()});
  }
  void SetUp() override { start(); }

  // The server again, its runs talking to a scripted model that answers once.
  void start_with_model() {
    // The old server goes first so that two never share the home. The model server must come up
    // before the configuration is written, since its address goes into it, and the configuration
    // before the server that reads it.
    serve_.reset();
    model_ = std::make_unique<ModelServer>(R"([{"kind":"text","content":"ok"}])");
    write_serve_config(home_.path(), model_->base_url());
    serve_ = std::make_unique<ServeProcess>(
        ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()});
  }

  fs::path sessions_dir() const { return home_.path() / "data" / "sessions"; }

  // Asks the current server for its token on each call, so requests made after a restart carry the
  // new process's token.
  std::vector<std::pair<std::string, std::string>> auth() const {
    return {{"Authorization", "Bearer " + serve_->token()}};
  }

  std::string create_session(const std::string& command_id) {
    return create_web_session(*serve_, command_id);
  }

  // Only the filename is percent-encoded. The session and command ids go into the URL as they are,
  // so test values for them must hold no characters special to a URL.
  RawResponse upload(const std::string& session, const std::string& command_id,
                     const std::string& filename, const std::string& body) {
    return http_request(serve_->port(), "POST",
                        "/v1/sessions/" + session + "/attachments?command_id=" + command_id +
                            "&filename=" + percent_encode(filename),
                        auth(), body);
  }

  RawResponse download(const std::string& session, const std::string& path) {
    return http_request(serve_->port(), "GET",
                        "/v1/sessions/" + session + "/file?path=" + percent_encode(path), auth());
  }

  // Expects a body shaped like {"error":{"code":"..."}}. Anything else makes the parse or a lookup
  // throw, which fails the test, so call it on error replies only.
  static std::string error_code(const RawResponse& r) {
    return std::string(json::parse(r.body).at("error").at("code").as_string());
  }

  // Members are destroyed in reverse order: the server stops first, then the model it may be
  // talking to, and the directory both depend on goes last.
  TempDir home_;
  std::unique_ptr<ModelServer> model_;
  std::unique_ptr<ServeProcess> serve_;
};

TEST_F(AttachmentsTest, UploadIsStoredRepeatedAndServedBack) {
  const std::string session = create_session(kOtherCommand);
  const std::string image = png(640, 480);
  auto first = upload(session, kCommand, "photo.PNG", image);
  ASSERT_EQ(first.status, 201) << first.body;
  json::object reply = json::parse(first.body).as_object();
  std::vector<std::string> keys;
  // The JSON object keeps the order in which its keys were parsed, so this comparison pins the
  // order of the reply's fields as well as their names.
  for (const auto& kv : reply) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attachment_id", "bytes", "mime", "name", "path"}));
  EXPECT_EQ(reply.at("bytes").to_number<std::uint64_t>(), image.size());
  EXPECT_EQ(reply.at("mime").as_string(), "image/png");
  EXPECT_EQ(reply.at("name").as_string(), "photo.PNG");
  const std::string path(reply.at("path").as_string());
  const std::string attachment_id(reply.at("attachment_id").as_string());
  // The stored file is named by the attachment id and not by the client's name; only the extension
  // is carried over, with its case.
  EXPECT_EQ(fs::path(path), sessions_dir() / (session + ".attachments") / (attachment_id + ".PNG"));
  EXPECT_EQ(read_bytes(path), image);

  auto repeat = upload(session, kCommand, "photo.PNG", image);
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.body, first.body);
  // One pair changes the name alone and the other the bytes alone, so each difference by itself
  // has to be enough for a conflict under a used command id.
  for (auto [name, bytes] : {std::pair{"other.PNG", image}, std::pair{"photo.PNG", png(1, 1)}}) {
    auto conflict = upload(session, kCommand, name, bytes);
    EXPECT_EQ(conflict.status, 409) << name;
    EXPECT_EQ(error_code(conflict), "idempotency_conflict");
  }
  // One new upload, one repeat and two conflicts have been sent by now, and only the first may
  // have left a file.
  EXPECT_EQ(std::distance(fs::directory_iterator(sessions_dir() / (session + ".attachments")),
                          fs::directory_iterator()),
            1);

  auto served = download(session, path);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, image);
  EXPECT_EQ(served.header("content-type"), "image/png");
  EXPECT_EQ(served.header("cache-control"), "private, max-age=3600");

  // The row survives a restart: the repeat still answers the first reply.
  ASSERT_EQ(WEXITSTATUS(serve_->stop()), 0) << serve_->stderr_text();
  auto opened = open_store(home_.path() / "data" / "surface-api");
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->store.attachments[session].size(), 1u);
  // The width comes from the PNG header, so the store keeps what was read from the image at upload
  // time.
  EXPECT_EQ(opened->store.attachments[session].begin()->second.part.width, 640u);
  start();
  EXPECT_EQ(upload(session, kCommand, "photo.PNG", image).body, first.body);
}

TEST_F(AttachmentsTest, ImageWhoseHeaderDoesNotMatchLeavesNothing) {
  const std::string session = create_session(kOtherCommand);
  auto r = upload(session, kCommand, "photo.png", "just some text");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_code(r), "invalid_image");
  const fs::path dir = sessions_dir() / (session + ".attachments");
  // Both outcomes are accepted: the directory was not made, or it was made and holds no leftover
  // file.
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
  // Nothing was recorded: the same command id is free for a good upload.
  EXPECT_EQ(upload(session, kCommand, "photo.png", png(2, 3)).status, 201);
}

TEST_F(AttachmentsTest, RefusesBadIdsAndNamesBeforeAnyLookup) {
  // No session has this id, so a lookup would answer 404. Getting 400 for the cases below shows
  // that the ids and the name are checked first.
  const std::string unknown = "2b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
  struct Case {
    std::string session;
    std::string command_id;
    std::string filename;
  } cases[] = {
      {unknown, kCommand, ""},        {unknown, kCommand, std::string(256, 'a')},
      {unknown, kCommand, "a/b.png"}, {unknown, kCommand, "a\\b.png"},
      {unknown, "abc", "a.png"},      {"not-an-id", kCommand, "a.png"},
  };
  for (const Case& c : cases) {
    auto r = upload(c.session, c.command_id, c.filename, "x");
    EXPECT_EQ(r.status, 400) << c.filename;
    EXPECT_EQ(error_code(r), "invalid");
  }
  // A query that does not fit the record is the HTTP layer's plain refusal.
  auto missing = http_request(serve_->port(), "POST",
                              "/v1/sessions/" + unknown + "/attachments?command_id=" + kCommand, auth(),
                              "x");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.header("content-type"), "application/json");
  // Valid names reach the lookup.
  for (const std::string& name : {std::string(255, 'a'), std::string(".."), std::string("con:1?.txt")}) {
    // A 404 here means the name and the command id passed their checks and only the session was
    // missing. 255 characters is the longest name tried that passes, against 256 refused above.
    EXPECT_EQ(upload(unknown, "1700000000-1234", name, "x").status, 404) << name;
  }
}

TEST_F(AttachmentsTest, NamesKeepTheirCaseAndLoseControlCharacters) {
  const std::string session = create_session(kOtherCommand);
  // An extension is kept as written, even a lone dot, but "x.tar-gz" gets no suffix, its extension
  // holding a hyphen. The tab and line feed in the last name are dropped, giving "abc.log" in the
  // reply.
  struct Case {
    std::string filename;
    std::string suffix;  // of the stored file after the id
    std::string mime;
    std::string name;
  } cases[] = {
      {"notes.TXT", ".TXT", "text/plain", "notes.TXT"},
      {"data.json", ".json", "application/json", "data.json"},
      {"Makefile", "", "application/octet-stream", "Makefile"},
      {"report.", ".", "application/octet-stream", "report."},
      {"x.tar-gz", "", "application/octet-stream", "x.tar-gz"},
      {"a\tb\nc.log", ".log", "text/plain", "abc.log"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh command id for each case, from 1700000000-1000 upwards; reusing one with another
    // name would be answered as a conflict.
    const std::string command = "1700000000-" + std::to_string(1000 + n++);
    auto r = upload(session, command, c.filename, "content");
    ASSERT_EQ(r.status, 201) << c.filename << r.body;
    json::object reply = json::parse(r.body).as_object();
    const std::string id(reply.at("attachment_id").as_string());
    EXPECT_EQ(fs::path(std::string(reply.at("path").as_string())).filename().string(), id + c.suffix)
        << c.filename;
    EXPECT_EQ(reply.at("mime").as_string(), c.mime) << c.filename;
    EXPECT_EQ(reply.at("name").as_string(), c.name) << c.filename;
  }
}

TEST_F(AttachmentsTest, TheConfiguredCeilingHolds) {
  serve_.reset();
  start("max_attachment_bytes = 10\n");
  const std::string session = create_session(kOtherCommand);
  const std::string unknown = "2b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
  // The ceiling is inclusive: 10 bytes pass and 11 are refused.
  EXPECT_EQ(upload(session, kCommand, "a.bin", std::string(10, 'x')).status, 201);
  // The unknown session gets 413 as well, so the size is judged before the session is looked up.
  // The small upload further down, to the same unknown session, gets the 404.
  for (const std::string& target : {session, unknown}) {
    auto r = upload(target, kOtherCommand, "b.bin", std::string(11, 'x'));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(error_code(r), "too_large");
  }
  // A chunked body is measured as it arrives.
  const std::string chunked = "POST /v1/sessions/" + session +
                              "/attachments?command_id=" + kOtherCommand +
                              "&filename=c.bin HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                              serve_->token() +
                              "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                              "6\r\nxxxxxx\r\n6\r\nxxxxxx\r\n0\r\n\r\n";
  auto r = send_raw(serve_->port(), chunked);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(error_code(r), "too_large");
  EXPECT_EQ(upload(unknown, kOtherCommand, "b.bin", "small").status, 404);
  // A bad name is refused on the head, before the body is measured.
  EXPECT_EQ(upload(session, kOtherCommand, "a/b.bin", std::string(11, 'x')).status, 400);

  serve_.reset();
  start("max_attachment_bytes = 0\n");
  // A ceiling of zero means that only an empty body fits, not that there is no limit. The 201 also
  // shows that the refused uploads with this command id left no record, or it would have been a
  // conflict.
  EXPECT_EQ(upload(session, kOtherCommand, "empty.bin", "").status, 201);
  EXPECT_EQ(upload(session, "1700000000-1", "one.bin", "x").status, 413);
}

TEST_F(AttachmentsTest, FirstUploadToASessionTakenInFromDisk) {
  const std::string id = "1700000000-4242";
  // This session was not created through the API: its transcript is put on disk while the server
  // runs, and the GET has to find it before the upload is tried.
  write_transcript(sessions_dir() / (id + ".jsonl"), {meta(), user("hi")});
  ASSERT_EQ(http_request(serve_->port(), "GET", "/v1/sessions/" + id, auth()).status, 200);
  auto r = upload(id, kCommand, "notes.md", "# hi");
  EXPECT_EQ(r.status, 201) << r.body;
}

TEST_F(AttachmentsTest, DownloadStaysInsideTheSessionsOwnDirectories) {
  const std::string session = create_session(kOtherCommand);
  const std::string other = create_session("1700000000-7");
  auto notes = upload(session, kCommand, "notes.MD", "# notes");
  ASSERT_EQ(notes.status, 201);
  const fs::path notes_path(std::string(json::parse(notes.body).at("path").as_string()));
  auto foreign = upload(other, kCommand, "x.txt", "theirs");
  const fs::path foreign_path(std::string(json::parse(foreign.body).at("path").as_string()));

  // The session's second servable directory, beside its attachments. The link inside it leads to a
  // file outside, to show that the path's target counts and not only where the link sits.
  const fs::path out = sessions_dir() / (session + ".out");
  fs::create_directories(out / "sub");
  std::ofstream(out / "result.bin") << "bin";
  std::ofstream(home_.path() / "outside.txt") << "secret";
  fs::create_symlink(home_.path() / "outside.txt", out / "link.txt");

  auto served = download(session, notes_path.string());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "# notes");
  EXPECT_EQ(served.header("content-type"), "text/plain; charset=utf-8");

  // The climbing path goes from the .out directory through sessions and data up to the home, where
  // outside.txt does exist, hence 403. A missing file outside gives 404 instead, and so do
  // directories, even the session's own. An empty code marks rows whose body is file content and
  // not error JSON.
  struct Case {
    std::string path;
    int status;
    std::string code;
  } cases[] = {
      {(out / "result.bin").string(), 200, ""},
      {fs::relative(out / "result.bin", fs::current_path()).string(), 200, ""},
      {foreign_path.string(), 403, "forbidden"},
      {(sessions_dir() / (session + ".jsonl")).string(), 403, "forbidden"},
      {(out / ".." / ".." / ".." / "outside.txt").string(), 403, "forbidden"},
      {(out / ".." / "missing.txt").string(), 404, "not_found"},
      {(out / "link.txt").string(), 403, "forbidden"},
      {out.string(), 404, "not_found"},
      {(out / "sub").string(), 404, "not_found"},
      {"", 400, "invalid"},
  };
  for (const Case& c : cases) {
    auto r = download(session, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(error_code(r), c.code) << c.path;
    }
  }
  EXPECT_EQ(download("not-an-id", notes_path.string()).status, 400);
  EXPECT_EQ(download(session, (out / "result.bin").string()).header("content-type"),
            "application/octet-stream");
}

TEST_F(AttachmentsTest, AMessageCarriesItsUploadsInOrder) {
  start_with_model();
  const std::string session = create_session(kOtherCommand);
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  // The names run against alphabetical order and the sizes differ, so sorting by name would be
  // noticed. The explicit std::string gives both tuples the same type, which the braced list
  // needs.
  for (auto [command, name, size] :
       {std::tuple{kCommand, "b.png", 7u}, std::tuple{std::string("1700000000-9"), "a.png", 5u}}) {
    auto r = upload(session, command, name, png(size, size));
    ASSERT_EQ(r.status, 201) << r.body;
    ids.emplace_back(json::parse(r.body).at("attachment_id").as_string());
    paths.emplace_back(json::parse(r.body).at("path").as_string());
  }
  auto headers = auth();
  headers.push_back({"Content-Type", "application/json"});
  auto posted = http_request(serve_->port(), "POST", "/v1/sessions/" + session + "/messages", headers,
                             R"({"command_id":"1700000000-3","text":"look","attachment_ids":[")" +
                                 ids[0] + R"(",")" + ids[1] + R"("]})");
  ASSERT_EQ(posted.status, 202) << posted.body;
  // The 202 only says the message was accepted. Waiting for the model's request lets the run get
  // as far as using the uploads before anything is checked.
  auto requests = model_->wait_for_requests(1);
  ASSERT_FALSE(requests.empty());
  const std::string& request = requests.front().body;
  EXPECT_NE(request.find("look"), std::string::npos);
  std::size_t images = 0;
  for (auto at = request.find(R"("type":"image_url")"); at != std::string::npos;
       at = request.find(R"("type":"image_url")", at + 1)) {
    ++images;
  }
  EXPECT_EQ(images, 2u) << request;

  // The user record holds both parts, in the order the message named them.
  std::ifstream transcript(sessions_dir() / (session + ".jsonl"));
  std::string line;
  // Without this flag a transcript with no user record would pass, since the checks in the loop
  // would not run.
  bool seen = false;
  while (std::getline(transcript, line)) {
    // The run goes on writing; a last line without its line feed is still
    // being written.
    if (transcript.eof()) break;
    json::value record = json::parse(line);
    const json::value* kind = record.as_object().if_contains("kind");
    if (!kind || *kind != "user") continue;
    const json::array& parts = record.at("parts").as_array();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].at("path").as_string(), paths[0]);
    EXPECT_EQ(parts[1].at("path").as_string(), paths[1]);
    seen = true;
  }
  EXPECT_TRUE(seen);
}

// A link planted where the session's uploads go, to a directory elsewhere or
// to nothing, is never written through: the upload is refused as a failed
// store is, nothing lands outside, and no upload is recorded.
TEST_F(AttachmentsTest, AnUploadNeverGoesThroughALinkInPlaceOfTheSessionsDirectory) {
  const std::string session = create_session(kOtherCommand);
  const fs::path uploads = sessions_dir() / (session + ".attachments");
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    fs::path target;
  } cases[] = {
      {"a directory elsewhere", elsewhere},
      {"nothing", home_.path() / "missing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the link itself and not its target, and does nothing in the first round, when the
    // path does not exist yet. The new link could not be made while the old one stood.
    fs::remove(uploads);
    fs::create_directory_symlink(c.target, uploads);
    const std::string command = "1700000000-" + std::to_string(++n);
    auto r = upload(session, command, "notes.txt", "через ссылку");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(error_code(r), "storage");
    EXPECT_NE(r.body.find(uploads.string()), std::string::npos) << r.body;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // For the dangling link, the server must not have created the missing target either.
    if (c.target != elsewhere) {
      EXPECT_FALSE(fs::exists(c.target));
    }
    EXPECT_TRUE(fs::is_symlink(uploads));
  }
  // With the link gone the session's own directory is made and used.
  fs::remove(uploads);
  auto r = upload(session, "1700000000-9", "notes.txt", "своя");
  ASSERT_EQ(r.status, 201) << r.body;
  // symlink_status does not follow links, so this holds only for a real directory and not for a
  // link to one.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(uploads)));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The server is shut down before the test opens its store directly.
  serve_.reset();
  auto opened = open_store(home_.path() / "data" / "surface-api");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ASSERT_EQ(opened->store.attachments.count(session), 1u);
  // Just the last upload is recorded; the two refused ones left no row.
  EXPECT_EQ(opened->store.attachments.at(session).size(), 1u);
}

}  // namespace
}  // namespace brelk::testing
