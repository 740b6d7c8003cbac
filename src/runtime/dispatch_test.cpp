/*
 * Runs the dispatch helpers on literal inputs and compares whole results, with no tool started.
 * The argument readers are fed through parse_call_arguments, so they see the same number and
 * object kinds that real call text yields.
 */
#include "runtime/dispatch.h"

#include <set>

#include <gtest/gtest.h>

namespace brelk {
namespace {

namespace fs = std::filesystem;

// A second copy of the wording, since the constants in dispatch.cpp have internal linkage; a
// change made on one side alone fails here.
const std::string kKillNote =
    "[процесс убит сигналом (exit -1): команда не завершилась сама — убийца снаружи или\n"
    "   обёртка совпала с собственным шаблоном]";
const std::string kSelfKillHint =
    "\n[похоже на `pkill -f`: шаблон встречается в тексте самой команды, обёртка\n"
    "   убивает себя и хвост `;`-цепочки не выполняется. Убивай по pid: `pgrep -f <шаблон>\n"
    "   | grep -v $$` → kill, либо сузь шаблон до `[p]attern`]";

TEST(DispatchTexts, KillNoteAndHintHaveTheirLengths) {
  // Lengths are in UTF-8 bytes, two for each Cyrillic letter, so they exceed the visible character
  // count.
  EXPECT_EQ(kKillNote.size(), 220u);
  EXPECT_EQ(kSelfKillHint.size(), 338u);
}

TEST(CallArguments, UnparsableTextIsAnEmptyObject) {
  EXPECT_EQ(parse_call_arguments("{\"command\": \"ls\""), boost::json::object());
  EXPECT_EQ(parse_call_arguments(""), boost::json::object());
  EXPECT_EQ(parse_call_arguments("[1]"), boost::json::value({1}));
  EXPECT_EQ(parse_call_arguments(R"({"a":1,"a":2})").at("a"), 2);
}

TEST(CallAttachDir, StaysInsideAttachAndKeepsIdsApart) {
  fs::path out = "/s/x.out";
  EXPECT_EQ(call_attach_dir(out, "call_1"), "/s/x.out/attach/call_1");
  // Special ids stand beside plain ones that look already escaped: "." maps to "%2E", so the id
  // "%2E" must land on "%252E". The NUL id needs its explicit length, without which it would be an
  // empty string and repeat the first entry.
  std::vector<std::string> ids = {"",   ".",  "..", "%",    "%2E", "%25", "a/b", "a%2Fb",
                                  "/", "../..", std::string("\0", 1), "%00", "call_1"};
  std::set<fs::path> dirs;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    fs::path dir = call_attach_dir(out, id);
    EXPECT_EQ(dir.parent_path(), "/s/x.out/attach");
    auto name = dir.filename().string();
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    dirs.insert(dir);
  }
  // A set drops repeats, so equal sizes prove that no two ids share a directory.
  EXPECT_EQ(dirs.size(), ids.size());
}

// 5 arrives as a signed integer and the 64-bit maximum as an unsigned one, so both integer
// branches of timeout_field run.
TEST(TimeoutField, OnlyNonNegativeIntegersCount) {
  struct Case {
    const char* args;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {R"({"timeout_seconds":5})", 5},     {R"({"timeout_seconds":0})", 0},
      {R"({"timeout_seconds":-3})", {}},   {R"({"timeout_seconds":2.5})", {}},
      {R"({"timeout_seconds":"5"})", {}},  {R"({})", {}},
      {R"([5])", {}},                      {R"({"timeout_seconds":18446744073709551615})", UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeout_field(parse_call_arguments(c.args)), c.want) << c.args;
  }
}

TEST(GenericToolArguments, StringsSplitArraysMapOthersRefuse) {
  using V = std::vector<std::string>;
  EXPECT_EQ(*generic_tool_arguments(parse_call_arguments(R"({"args":"a  b\tc"})")),
            (V{"a", "b", "c"}));
  EXPECT_EQ(*generic_tool_arguments(parse_call_arguments("{\"args\":\"\u00a0x\u2003y \"}")),
            (V{"x", "y"}));
  // Elements that are not strings come back as their JSON text, with object keys sorted: "k" is
  // given first but "b" is printed first.
  EXPECT_EQ(*generic_tool_arguments(
                parse_call_arguments(R"({"args":["x",1,true,null,{"k":2,"b":[1]}]})")),
            (V{"x", "1", "true", "null", R"({"b":[1],"k":2})"}));
  // Only a string value of args is split; an array element keeps its spaces.
  EXPECT_EQ(*generic_tool_arguments(parse_call_arguments(R"({"args":[" spaced  "]})")),
            (V{" spaced  "}));
  EXPECT_EQ(*generic_tool_arguments(parse_call_arguments("{}")), V{});
  EXPECT_EQ(*generic_tool_arguments(parse_call_arguments("not json")), V{});

  auto refused = generic_tool_arguments(parse_call_arguments(R"({"args":7})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "args: ожидался массив или строка, получено 7");
  refused = generic_tool_arguments(parse_call_arguments(R"({"args":{"z":1,"a":null}})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            R"(args: ожидался массив или строка, получено {"a":null,"z":1})");
}

// Whether the note replaces the text or follows it depends on bytes, and the separator is added
// even after a trailing newline, which gives the blank line in the second case. 124 is positive,
// so a nonzero exit by itself adds nothing.
TEST(KillNote, AddedOnlyForASignalDeath) {
  struct Case {
    std::int32_t exit;
    std::string text;
    std::uint64_t bytes;
    std::string command;
    std::string want;
  } cases[] = {
      {-1, "", 0, "sleep 9", kKillNote},
      {-1, "partial\n", 8, "sleep 9", "partial\n\n" + kKillNote},
      {-1, "", 0, "pgrep -f foo | xargs kill", kKillNote + kSelfKillHint},
      {-1, "x", 1, "pkill -f server; echo done", "x\n" + kKillNote + kSelfKillHint},
      {-1, "", 0, "pkill server", kKillNote},
      {0, "ok", 2, "pkill -f x", "ok"},
      {124, "late", 4, "sleep 9", "late"},
  };
  for (const auto& c : cases) {
    ExecResult r;
    r.exit = c.exit;
    r.text = c.text;
    r.bytes = c.bytes;
    r.ms = 17;
    add_kill_note(r, c.command);
    EXPECT_EQ(r.text, c.want) << c.command;
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.ms, 17u);
  }
}

}  // namespace
}  // namespace brelk
