// `brelk config key=value …` through the real program.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using testing::brelk_exe;
using testing::ChildOptions;
using testing::run_child;

// The comments and spacing are part of the fixture: comparing whole files shows whether an edit
// keeps them.
const std::string kOriginal = "# mine\nmodel = \"m0\"  # keep\nmax_turns = 9\n";

// Runs the program against a config.toml in a temporary home. googletest builds a new fixture for
// each test, so the file is absent until a test writes it, and tests can't see each other's edits.
class ConfigCommand : public ::testing::Test {
 protected:
  ConfigCommand() : file_(home_.path() / "config.toml") {
    options_.env = {{"HOME", home_.path().string()},
                    {"PATH", "/usr/bin:/bin"},
                    {"BRELK_CONFIG", file_.string()}};
  }

  // Puts the program and the command word in front, so a test lists only the arguments after
  // `config`; an empty list asks for the view.
  testing::ChildResult config(std::vector<std::string> args) {
    args.insert(args.begin(), {brelk_exe(), "config"});
    return run_child(args, options_);
  }

  // Everything in the home directory, sorted because iteration order isn't fixed. It shows whether
  // an edit left another file beside the config.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay ahead of `file_`: members are initialised in the order they are declared, and
  // `file_` is built from this path.
  TempDir home_;
  fs::path file_;
  ChildOptions options_;
};

TEST_F(ConfigCommand, RefusedEditsNameTheFirstFailingKeyAndWriteNothing) {
  const std::string profiled = kOriginal + "active_provider = \"work\"\n";
  // The range cases sit one step outside a limit, such as 199 for a minimum of 200.
  // 18446744073709551616 is 2^64, one more than a 64-bit number holds, so it arrives as text and
  // is refused by type. The last case edits only max_turns and still fails, because the settings
  // are checked as they would stand together with what the file already holds.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Cases that give no third value start from kOriginal.
    std::string before = kOriginal;
  } cases[] = {
      {{"timeout_seconds=0"}, "timeout_seconds: вне диапазона 1..86400"},
      {{"max_result_chars=199"}, "max_result_chars: вне диапазона 200..1000000"},
      {{"ctx_window=999"}, "ctx_window: вне диапазона 1000..100000000"},
      {{"max_turns=100001"}, "max_turns: вне диапазона 0..100000"},
      {{"review_idle_seconds=86401"}, "review_idle_seconds: вне диапазона 0..86400"},
      {{"context_budget=100000001"}, "context_budget: вне диапазона 0..100000000"},
      {{"max_turns=-5"}, "max_turns: ожидается целое число"},
      {{"max_turns=5.0"}, "max_turns: ожидается целое число"},
      {{"max_turns=18446744073709551616"}, "max_turns: ожидается целое число"},
      {{"max_turns=5", "max_turns=x"}, "max_turns: ожидается целое число"},
      // max_turns sorts before model.
      {{"model=", "max_turns=-1"}, "max_turns: ожидается целое число"},
      {{"model=true"}, "model: ожидается строка"},
      {{"model=123"}, "model: ожидается строка"},
      {{"model= \t"}, "model: управляющие символы в значении недопустимы"},
      {{"model=  "}, "model: пустой slug"},
      {{"model=x"},
       "model: модель задаёт активный профиль «work» — меняй её в профиле" + std::string(26, ' ') +
           "(раздел «провайдеры»), либо переключись на другой",
       profiled},
      {{"memory_recall=Always"}, "memory_recall: ожидается always|session|off"},
      {{"memory_cmd=a\tb"}, "memory_cmd: управляющие символы в значении недопустимы"},
      {{"reduce_output=yes"}, "reduce_output: ожидается true/false"},
      {{"attachments=1"}, "attachments: ожидается true/false"},
      {{"memory_enabled=on"}, "memory_enabled: ожидается true/false"},
      {{"subagent_model=false"}, "subagent_model: ожидается строка"},
      {{"frobnicate=1"}, "неизвестный ключ настройки: frobnicate"},
      {{"max_turns"}, "ожидается ключ=значение, а не max_turns"},
      {{"max_turns=5", "oops"}, "ожидается ключ=значение, а не oops"},
      {{"context_target=5000"},
       "context_target задан, а context_budget = 0 (авто по окну): непонятно, с чем сравнивать "
       "цель — задай бюджет явно"},
      {{"context_budget=4000", "context_target=5000"}, "context_target 5000 больше context_budget 4000"},
      {{"max_turns=3"},
       "context_target задан, а context_budget = 0 (авто по окну): непонятно, с чем сравнивать "
       "цель — задай бюджет явно",
       kOriginal + "context_target = 5000\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from its own file content, so an edit that was wrongly written couldn't
    // affect the next one.
    ASSERT_TRUE(write_file(file_, c.before));
    auto r = config(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.front();
    EXPECT_EQ(r.out, "") << c.args.front();
    EXPECT_EQ(r.err, "Error: \"" + c.message + "\"\n") << c.args.front();
    // The file must match byte for byte, including when only one of several arguments was bad, as
    // in "max_turns=5" followed by "oops".
    EXPECT_EQ(*read_file(file_), c.before) << c.args.front();
    EXPECT_EQ(names(), std::vector<std::string>{"config.toml"}) << c.args.front();
  }
}

TEST_F(ConfigCommand, AcceptedEditsPrintThePathAndKeepTheFileFormat) {
  // In the second case the later "007" replaces "x" before any check, so the bad value does no
  // harm and 7 is written. Spaces around a model are trimmed, and a blank subagent_model adds no
  // line. context_target=5000 is accepted ahead of its budget of 8000 because the edits are judged
  // together, not one by one.
  struct Case {
    std::vector<std::string> args;
    std::string after;
  } cases[] = {
      {{"max_turns=+5"}, "# mine\nmodel = \"m0\"  # keep\nmax_turns = 5\n"},
      {{"max_turns=x", "max_turns=007"}, "# mine\nmodel = \"m0\"  # keep\nmax_turns = 7\n"},
      {{"model= m1 ", "subagent_model=  "}, "# mine\nmodel = \"m1\"  # keep\nmax_turns = 9\n"},
      {{"subagent_model= sub "}, kOriginal + "subagent_model = \"sub\"\n"},
      {{"review_idle_seconds=86400", "max_turns=100000", "reduce_output=false"},
       "# mine\nmodel = \"m0\"  # keep\nmax_turns = 100000\nreduce_output = false\n"
       "review_idle_seconds = 86400\n"},
      {{"context_target=5000", "context_budget=8000"},
       kOriginal + "context_budget = 8000\ncontext_target = 5000\n"},
      {{"memory_cmd=a=b"}, kOriginal + "\n[memory]\ncmd = \"a=b\"\n"},
      {{"memory_cmd="}, kOriginal + "\n[memory]\ncmd = \"\"\n"},
      // Creating [memory] keeps the program in force.
      {{"memory_recall=session", "memory_enabled=false"},
       kOriginal + "\n[memory]\ncmd = \"memory\"\nenabled = false\nrecall = \"session\"\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(file_, kOriginal));
    auto r = config(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args.front() << r.err;
    // The only output is the path of the written file; the new values aren't echoed.
    EXPECT_EQ(r.out, file_.string() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(*read_file(file_), c.after) << c.args.front();
  }
  // The view reads the file as it is now.
  auto view = config({});
  // The file is the one the last case left, so these values come from its edit.
  EXPECT_NE(view.out.find("\nmemory_enabled = false\nmemory_recall = session\n"), std::string::npos)
      << view.out;
  // memory_cmd closes the listing, and its value is the one written when [memory] was created.
  EXPECT_TRUE(view.out.ends_with("\nmemory_cmd = memory\n")) << view.out;
}

// Nothing has written the file yet, so the result holds the one edited line and no other settings.
// Zero is the lowest value max_turns accepts.
TEST_F(ConfigCommand, EditCreatesAMissingFile) {
  auto r = config({"max_turns=0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(*read_file(file_), "max_turns = 0\n");
}

}  // namespace
}  // namespace brelk
