/*
 * Runs the parser over a table of argument lists, with either a small strict set or the lenient
 * set the commands share. A row gives the expected options and positional words, or the expected
 * error text.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

// Names keep their dashes here because the parser compares whole arguments; the dashes go only
// when the option is stored.
const OptionSet kStrict{{"--config", "--session"}, {"--allow-remote"}, true};

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  // Picks the set: kStrict when true, else lenient_option_set().
  bool strict;
  OptionMap options;
  std::vector<std::string> positional;
  // When this is set, the options and positional columns are not compared.
  std::string error;  // empty when the parse succeeds
};

TEST(ParseCliOptions, Table) {
  // The name is printed when a row fails, so it should say which rule the row covers.
  const ParseCase cases[] = {
      {"value option takes the next argument whatever it is",
       {"--session", "--new", "x"},
       false,
       {{"session", "--new"}},
       {"x"},
       ""},
      {"trailing value option fails", {"x", "--session"}, false, {}, {}, "missing value for --session"},
      {"lenient set turns unknown options into flags",
       {"--new", "a", "--new", "b", "--target", "T"},
       false,
       {{"new", "1"}, {"target", "1"}},
       {"a", "b", "T"},
       ""},
      {"lenient duplicates keep the later value",
       {"--config", "a.toml", "--config", "b.toml"},
       false,
       {{"config", "b.toml"}},
       {},
       ""},
      {"single dash words, a lone dash and empty args are positional",
       {"-h", "-", "", "-x"},
       false,
       {},
       {"-h", "-", "", "-x"},
       ""},
      {"dash pairs are stripped",
       {"----x", "---y", "--"},
       false,
       {{"x", "1"}, {"-y", "1"}, {"", "1"}},
       {},
       ""},
      {"no equals form", {"--name=value"}, false, {{"name=value", "1"}}, {}, ""},
      {"strict: unknown option", {"--listen"}, true, {}, {}, "unknown option --listen"},
      {"strict: flag", {"--allow-remote", "pos"}, true, {{"allow-remote", "1"}}, {"pos"}, ""},
      {"strict: duplicate names the second occurrence",
       {"--config", "a", "--config", "b"},
       true,
       {},
       {},
       "duplicate option --config"},
      {"strict: options are matched as written",
       {"----config", "b"},
       true,
       {},
       {},
       "unknown option ----config"},
      {"strict: missing value", {"--config"}, true, {}, {}, "missing value for --config"},
  };
  for (const auto& c : cases) {
    auto r = parse_cli_options(c.args, c.strict ? kStrict : lenient_option_set());
    // A failed parse holds no result to compare, so the row ends after the message check.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    // ASSERT stops the test at the first row that fails to parse, since reading r-> below needs a
    // value.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->options, c.options) << c.name;
    // Compares order as well as content, so positional words must come out as they were typed.
    EXPECT_EQ(r->positional, c.positional) << c.name;
  }
}

}  // namespace
}  // namespace brelk
