/*
 * Checks argument splitting, port reading and the window value through tables of inputs with their
 * expected results. No agent or connection is involved, and the last case chains the parser with
 * window_option.
 */
#include "desk_cli.h"

#include <gtest/gtest.h>

#include "base/json_write.h"

namespace brelk::desk {
namespace {

// One input with the three containers expected from it; the command word has no field because it
// must stay empty in each case.
struct ParseCase {
  std::vector<std::string> args;
  DeskOptions options;
  std::vector<std::string> flags;
  std::vector<std::string> free;
};

TEST(ParseDeskArgs, SplitsOptionsFlagsAndFreeArguments) {
  const ParseCase cases[] = {
      {{}, {}, {}, {}},
      // A value follows as the next argument unless that is an option.
      {{"--window", "2"}, {{"window", "2"}}, {}, {}},
      {{"--window", ""}, {{"window", ""}}, {}, {}},
      {{"--window", "-"}, {{"window", "-"}}, {}, {}},
      {{"--window"}, {}, {"window"}, {}},
      {{"--window", "--full"}, {}, {"window", "full"}, {}},
      // The equals form splits at the first "=" and may carry "--" values.
      {{"--window="}, {{"window", ""}}, {}, {}},
      {{"--json=[{\"a\":\"b=c\"}]"}, {{"json", "[{\"a\":\"b=c\"}]"}}, {}, {}},
      {{"--json=--x"}, {{"json", "--x"}}, {}, {}},
      {{"--a==b"}, {{"a", "=b"}}, {}, {}},
      // A later occurrence replaces an earlier one.
      {{"--port", "1", "--port", "2"}, {{"port", "2"}}, {}, {}},
      // "--" alone is the empty name; "-x" and "" are free arguments.
      {{"--"}, {}, {""}, {}},
      {{"--", "v"}, {{"", "v"}}, {}, {}},
      {{"-h", "", "word", "--full"}, {}, {"full"}, {"-h", "", "word"}},
      {{"x", "--help"}, {}, {"help"}, {"x"}},
  };
  for (const auto& c : cases) {
    DeskArgs got = parse_desk_args(c.args);
    // Brackets around each argument make empty ones visible in a failure message: {"-h", ""}
    // prints as [-h][].
    std::string what;
    for (const auto& a : c.args) what += "[" + a + "]";
    EXPECT_TRUE(got.command.empty()) << what;
    EXPECT_EQ(got.options, c.options) << what;
    EXPECT_EQ(got.flags, c.flags) << what;
    EXPECT_EQ(got.free, c.free) << what;
  }
}

TEST(AgentPort, ReadsADecimalNumberCutTowardZeroAndClamped) {
  // Unreadable texts fall back to 9227, while readable ones out of range are clamped: "abc" gives
  // 9227 but "-5" gives 0. "1e3" and ".5e1" show that exponents count, giving 1000 and 5.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"9227", 9227},  {"9227.9", 9227},   {"-5", 0},      {"70000", 65535}, {"abc", 9227},
      {"", 9227},      {"1e3", 1000},      {".5e1", 5},    {"7.", 7},        {"+80", 80},
      {"-0.9", 0},     {"65535.5", 65535}, {"inf", 65535}, {"-Infinity", 0}, {"NaN", 0},
      {" 80", 9227},   {"80 ", 9227},      {"0x50", 9227}, {"1e", 9227},     {".", 9227},
      {"1_000", 9227},
  };
  for (const auto& [text, port] : cases) {
    EXPECT_EQ(agent_port({{"port", text}}), port) << text;
  }
  // With no option at all the default applies, the same result as for unreadable text.
  EXPECT_EQ(agent_port({}), 9227);
}

TEST(WindowOption, IsTheTextWhenPresentEvenEmptyElseNull) {
  EXPECT_EQ(to_json_text(window_option({{"window", "Блокнот"}})), "\"Блокнот\"");
  EXPECT_EQ(to_json_text(window_option({{"window", ""}})), "\"\"");
  EXPECT_EQ(to_json_text(window_option({})), "null");
  // A bare --window lands in flags and not in options, so it reads as absent and gives null,
  // unlike the empty value above.
  EXPECT_EQ(to_json_text(window_option(parse_desk_args({"--window"}).options)), "null");
}

}  // namespace
}  // namespace brelk::desk
