/*
 * Tests the two text helpers directly, then the commands against a fake agent. A test sets the raw
 * reply line, runs a command and compares its exit code, both output streams and the request the
 * agent received. A reply stays in force for later runs until the next one is set, which is why
 * several runs may follow a single set_reply.
 */
#include "client_commands.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "desk_rig.h"
#include "fake_agent.h"
#include "fake_agent_suite.h"

namespace brelk::desk {
namespace {

namespace fs = std::filesystem;
using testing::DeskRig;
using testing::DeskRun;
using testing::FakeAgent;
using testing::FakeAgentSuite;
using testing::SshTarget;

TEST(PictureBase64, SkipsLineBreaksAndPaddingAnywhereAndRefusesOtherAlphabets) {
  // "+/+/" stands for 62, 63, 62, 63, which covers the last two digits of the alphabet and gives
  // bytes above 0x7F. The refused texts hold "-" and "_", the digits of the URL-safe alphabet, and
  // a space, which is not skipped as line breaks are.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"aGVsbG8=", "hello"},     {"aGVs\r\nbG8=\n", "hello"}, {"a=G=V=sbG8", "hello"},
      {"aGVsbG8", "hello"},      {"+/+/", "\xFB\xFF\xBF"},    {"", ""},
      {"aGV-bG8", std::nullopt}, {"aGV_bG8", std::nullopt},   {"aGV bG8", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decode_picture_base64(text), want) << text;
}

TEST(TextLines, SplitsAtLineFeedsDroppingTheCarriageReturnBeforeOne) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text_lines(""), V{});
  EXPECT_EQ(text_lines("a"), V{"a"});
  EXPECT_EQ(text_lines("a\n"), V{"a"});
  // The last carriage return has no line feed after it and so stays. The extra parentheses keep
  // the macro from splitting the list at its commas.
  EXPECT_EQ(text_lines("a\r\n\nb\r"), (V{"a", "", "b\r"}));
}

class ClientTest : public FakeAgentSuite {
 protected:
  // The last request line the agent received.
  std::string last_request() const {
    // An agent that received nothing gives an empty text, so the comparison fails instead of
    // back() being called on an empty list.
    auto all = agent_->requests();
    return all.empty() ? std::string() : all.back();
  }
  std::string local_address() { return fmt::format("127.0.0.1:{}", rig_->record()->local); }
};

TEST_F(ClientTest, RepliesThatAreNotASuccessBecomeTheirTexts) {
  // This run succeeds before the address is taken from the rig's record, because the expected
  // texts below contain it.
  agent_->set_reply("{\"ok\":true}\n");
  ASSERT_EQ(desk({"focus"}).code, 0);
  const std::string address = local_address();
  struct Case {
    std::optional<std::string> reply;
    std::string err;
  };
  const std::string closed = address +
                             ": агент закрыл соединение без ответа. Скорее всего он старой версии — "
                             "перезапусти: `desk launch`\n";
  // Only the boolean true counts as success: "true" in quotes and 1 are refusals, and so is JSON
  // that is not an object. A refusal without an error text gets a fixed phrase. No reply at all
  // and a line of mere white space both read as a closed connection.
  const Case cases[] = {
      {"{\"ok\":\"true\"}\n", "агент: без причины\n"},
      {"{\"ok\":false}\n", "агент: без причины\n"},
      {"{\"ok\":1,\"error\":\"x\"}\n", "агент: x\n"},
      {"{\"ok\":false,\"error\":\"окно не найдено: Блокнот\"}\n", "агент: окно не найдено: Блокнот\n"},
      {"[true]\n", "агент: без причины\n"},
      {std::nullopt, closed},
      {" \t \r\n", closed},
      // A line longer than any read buffer comes whole, also when the end
      // of the stream ends it.
      {"{\"ok\":false,\"error\":\"" + std::string(20000, 'z') + "\"}\n",
       "агент: " + std::string(20000, 'z') + "\n"},
      {"{\"ok\":false,\"error\":\"" + std::string(20000, 'z') + "\"}",
       "агент: " + std::string(20000, 'z') + "\n"},
  };
  for (const auto& c : cases) {
    agent_->set_reply(c.reply);
    auto r = desk({"focus"});
    const std::string what = c.reply.value_or("(none)").substr(0, 40);
    EXPECT_EQ(r.code, 1) << what;
    EXPECT_EQ(r.out, "");
    // A plain boolean check, since EXPECT_EQ would print both texts of 20000 characters on
    // failure; the message is cut to 200.
    EXPECT_TRUE(r.err == c.err) << what << " gave " << r.err.substr(0, 200);
  }
  agent_->set_reply("no json here\n");
  auto r = desk({"focus"});
  EXPECT_EQ(r.code, 1);
  // The middle of the message is not pinned, only its start and end. The reply's own line feed is
  // kept in the text, hence two at the end.
  EXPECT_TRUE(r.err.starts_with("агент ответил не JSON: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": no json here\n\n")) << r.err;
}

TEST_F(ClientTest, StatusAndFocusPrintTheReplysFields) {
  // Status prints the values as JSON, so a text pid keeps its quotes, and a missing field comes
  // out empty instead of the "0" that integer_or_zero gives.
  agent_->set_reply("{\"ok\":true,\"session\":99,\"pid\":\"x\"}\n");
  auto r = desk({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "агент на desktarget жив: сессия 99, pid \"x\"\n");
  EXPECT_EQ(last_request(), "{\"cmd\":\"ping\"}");

  agent_->set_reply("{\"ok\":true}\n");
  EXPECT_EQ(desk({"status"}).out, "агент на desktarget жив: сессия , pid \n");

  // One character over the limit of 60, and the last one takes two bytes; the expected text is the
  // first 60 and an ellipsis.
  const std::string title61 = std::string(60, 'a') + "Б";
  agent_->set_reply("{\"ok\":true,\"window\":\"" + title61 + "\"}\n");
  // An empty value after "=" is sent as an empty text, while a bare --window is sent as null.
  r = desk({"focus", "--window="});
  EXPECT_EQ(r.out, "в фокусе: " + std::string(60, 'a') + "…\n");
  EXPECT_EQ(last_request(), "{\"cmd\":\"focus\",\"window\":\"\"}");
  r = desk({"focus", "--window"});
  EXPECT_EQ(last_request(), "{\"cmd\":\"focus\",\"window\":null}");
}

TEST_F(ClientTest, AppsPrintsOneAlignedLinePerWindow) {
  // One title is exactly at the limit of 70 and must stay whole; the other is one character over
  // and must be clipped.
  const std::string t70(70, 'x');
  const std::string t71 = std::string(70, 'y') + "я";
  agent_->set_reply("{\"windows\":[{\"i\":0,\"name\":\"" + t70 +
                    "\",\"class\":\"Gtk\",\"pid\":5,\"x\":-32000,\"y\":0,\"w\":800,\"h\":600},"
                    "{\"i\":3,\"name\":\"" +
                    t71 +
                    "\",\"class\":\"K\",\"pid\":1.5,\"x\":\"1\",\"y\":2,\"w\":3,\"h\":4},"
                    "{\"i\":12,\"name\":\"Диалог\"},7],\"ok\":true}\n");
  auto r = desk({"apps"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The pid 1.5 and the quoted x become 0. The third window has only a number and a name, and the
  // bare 7 in the list still prints a row of defaults. Numbers are padded to two places, so 0, 3
  // and 12 line up.
  EXPECT_EQ(r.out, " 0. " + t70 + " [Gtk] pid=5 -32000,0 800x600\n" + " 3. " + std::string(70, 'y') +
                       "… [K] pid=0 0,2 3x4\n"
                       "12. Диалог [] pid=0 0,0 0x0\n"
                       " 0.  [] pid=0 0,0 0x0\n");
  EXPECT_EQ(last_request(), "{\"cmd\":\"apps\"}");

  // An empty list and an absent one must give the same error.
  for (const char* reply : {"{\"ok\":true,\"windows\":[]}\n", "{\"ok\":true}\n"}) {
    agent_->set_reply(reply);
    r = desk({"apps"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "агент не видит ни одного окна. Он точно в сессии пользователя? `desk launch` "
              "перезапускает его правильно\n");
  }
}

TEST_F(ClientTest, SnapWritesTheTreeAndSortedRefsAndPrintsTheirHead) {
  // Thirteen lines, one more than the command prints. The text goes inside a JSON string, so its
  // quotes and line breaks are written as escapes; the last break is therefore four characters
  // long when it is cut off below.
  std::string tree;
  for (int i = 1; i <= 13; ++i)
    tree += fmt::format("{}Button [e{}] \\\"кн{}\\\"\\r\\n", i % 2 ? "  " : "", i, i);
  tree.resize(tree.size() - 4);  // no line break after the last line
  agent_->set_reply(
      "{\"ok\":true,\"window\":\"Окно\",\"pid\":4,\"total\":120,\"kept\":13,\"ms\":43,"
      "\"tree\":\"" +
      tree +
      "\",\"refs\":[{\"path\":\"0/1\",\"addr\":\"e1\","
      "\"type\":\"Button\",\"name\":\"кн1\",\"aid\":\"\"}]}\n");
  auto r = desk({"snap", "--full", "--window", "Окно"});
  ASSERT_EQ(r.code, 0) << r.err;
  // --full is accepted but does not show in the request.
  EXPECT_EQ(last_request(), "{\"cmd\":\"snap\",\"window\":\"Окно\"}");
  const fs::path tree_path = host_dir() / "tree.txt";
  const fs::path refs_path = host_dir() / "refs.json";
  std::string want_tree;
  for (int i = 1; i <= 13; ++i) {
    want_tree += fmt::format("{}Button [e{}] \"кн{}\"{}", i % 2 ? "  " : "", i, i, i < 13 ? "\r\n" : "");
  }
  // The file keeps the carriage returns as sent, while the printed lines further down are without
  // them.
  EXPECT_EQ(DeskRig::read(tree_path), want_tree);
  // The reply gives the keys as path, addr, type, name, aid; the file must have them sorted.
  EXPECT_EQ(DeskRig::read(refs_path),
            "[{\"addr\":\"e1\",\"aid\":\"\",\"name\":\"кн1\",\"path\":\"0/1\",\"type\":\"Button\"}]");
  std::string want_out = "Окно — 120 узлов, адресов 13 (43 мс)\nдерево → " + tree_path.string() +
                         "\nадреса → " + refs_path.string() + "\n";
  for (int i = 1; i <= 12; ++i)
    want_out += fmt::format("{}Button [e{}] \"кн{}\"\n", i % 2 ? "  " : "", i, i);
  want_out += "… ещё 1 строк, читать: grep -n <слово> " + tree_path.string() + "\n";
  EXPECT_EQ(r.out, want_out);
  struct stat st {};
  ASSERT_EQ(::stat(host_dir().c_str(), &st), 0);
  // The state directory must be open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Twelve lines print whole; no refs at all store an empty table.
  std::string twelve_json, twelve_out;
  // Every line here ends with a break, also the twelfth. That last break must not count as a
  // thirteenth line, or the "ещё" line would appear.
  for (int i = 0; i < 12; ++i) twelve_json += "l\\n", twelve_out += "l\n";
  agent_->set_reply("{\"ok\":true,\"tree\":\"" + twelve_json + "\"}\n");
  r = desk({"snap"});
  EXPECT_EQ(r.out, " — 0 узлов, адресов 0 (0 мс)\nдерево → " + tree_path.string() + "\nадреса → " +
                       refs_path.string() + "\n" + twelve_out);
  EXPECT_EQ(DeskRig::read(refs_path), "[]");
  EXPECT_EQ(last_request(), "{\"cmd\":\"snap\",\"window\":null}");
}

TEST_F(ClientTest, ShotDecodesThePictureIntoTheAttachmentDirectory) {
  // The eight bytes of the PNG signature. The reply below carries them in Base64 broken by two
  // kinds of line break, which the decoder has to skip.
  const std::string png = "\x89PNG\r\n\x1a\n";
  agent_->set_reply("{\"ok\":true,\"png_base64\":\"iVBO\\r\\nRw0K\\nGgo=\",\"w\":640,\"h\":480}\n");
  // Neither level of this directory is made by the test, so the command has to create both.
  const fs::path attach = rig_->scratch() / "attach" / "call-1";
  // The file name holds the second of the shot, which may change during the run, so any time
  // between the two readings is accepted.
  const auto before = unix_now();
  auto r = desk({"shot"}, {{"BRELK_ATTACH_DIR", attach.string()}});
  const auto after = unix_now();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(last_request(), "{\"cmd\":\"shot\",\"focus_window\":true,\"window\":null}");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(attach)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  bool named_now = false;
  for (auto t = before; t <= after; ++t) named_now |= name == fmt::format("desk-{}.png", t);
  EXPECT_TRUE(named_now) << name;
  EXPECT_EQ(DeskRig::read(files[0]), png);
  EXPECT_EQ(r.out, files[0].string() + ": image/png 640x480 8 Б\n");

  // --out is taken as given, relative to the working directory; the picture
  // directory is still made.
  const fs::path work = rig_->scratch() / "work";
  fs::create_directories(work);
  r = desk({"shot", "--out", "pic.png", "--window", "1"}, {}, work);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(DeskRig::read(work / "pic.png"), png);
  EXPECT_EQ(r.out, "pic.png: image/png 640x480 8 Б\n");
  // BRELK_ATTACH_DIR is not passed in this run, so the directory is the one in the state tree.
  EXPECT_TRUE(fs::is_directory(rig_->state() / "shots"));

  // The first two replies fail in decoding, the other two have no text picture at all. In each
  // case the file named by --out must not appear.
  const std::pair<const char*, const char*> failures[] = {
      {"{\"ok\":true,\"png_base64\":\"iVBO-w0K\"}\n", "агент: не base64 в картинке\n"},
      {"{\"ok\":true,\"png_base64\":\"iVBO_w0K\"}\n", "агент: не base64 в картинке\n"},
      {"{\"ok\":true}\n", "агент не вернул картинку\n"},
      {"{\"ok\":true,\"png_base64\":5}\n", "агент не вернул картинку\n"},
  };
  for (const auto& [reply, err] : failures) {
    agent_->set_reply(reply);
    r = desk({"shot", "--out", (work / "bad.png").string()});
    EXPECT_EQ(r.code, 1) << reply;
    EXPECT_EQ(r.err, err);
    EXPECT_FALSE(fs::exists(work / "bad.png"));
  }
}

}  // namespace
}  // namespace brelk::desk
