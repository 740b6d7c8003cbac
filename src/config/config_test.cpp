/*
 * Pins down how TOML text becomes a Config, which values are refused and with what message, and
 * how model profiles and recall modes are looked up. Tests of accepted documents pass a string
 * through read, which parses it and hands the table to deserialize_config without touching a file.
 * Tests of refused values write config.toml in a temporary directory and go through load_config,
 * because the messages carry the file's path and the key's position. Several tests run a table of
 * cases and print the document or name on failure, so a new rule often needs just a new row.
 */
#include "config/config.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "config/cfg.h"
#include "config/locations.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A parse failure becomes an Error with its own wording, so a typo in a test's TOML reads
// differently from a refusal by deserialize_config.
Result<Config> read(const std::string& doc) {
  toml::table root;
  try {
    root = toml::parse(doc);
  } catch (const toml::parse_error& e) {
    return Error(std::string("test document does not parse: ") + std::string(e.description()));
  }
  return deserialize_config(root);
}

// A changed default must be changed here too. Directories are compared with the default_*_dir
// functions instead of literals, so the test holds whatever those return on the machine.
TEST(DeserializeConfig, EmptyDocumentGivesEveryDefault) {
  auto c = read("");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->base_url, "");
  EXPECT_EQ(c->model, "");
  EXPECT_EQ(c->subagent_model, std::nullopt);
  EXPECT_EQ(c->key_env, "BRELK_API_KEY");
  EXPECT_TRUE(c->providers.empty());
  EXPECT_EQ(c->active_provider, "");
  EXPECT_TRUE(c->body_patch.empty());
  EXPECT_TRUE(c->headers.empty());
  EXPECT_TRUE(c->stream_usage);
  EXPECT_EQ(c->ctx_window, 1000000u);
  EXPECT_EQ(c->context_budget, 0u);
  EXPECT_TRUE(c->models.empty());
  EXPECT_EQ(c->keep_results, 5u);
  EXPECT_EQ(c->context_reserve, 8192u);
  EXPECT_EQ(c->context_target, 0u);
  EXPECT_EQ(c->max_result_chars, 24000u);
  EXPECT_EQ(c->timeout_seconds, 120u);
  EXPECT_EQ(c->max_process_chars, 40000u);
  EXPECT_EQ(c->system_prompt, std::nullopt);
  EXPECT_EQ(c->sessions_dir, default_sessions_dir());
  EXPECT_EQ(c->tools_dir, default_tools_dir());
  EXPECT_TRUE(c->reduce_output);
  EXPECT_TRUE(c->attachments);
  // 32 MiB: 32 * 1024 * 1024 = 33554432.
  EXPECT_EQ(c->max_attachment_bytes, 33554432u);
  EXPECT_EQ(c->shell, (std::vector<std::string>{"sh", "-c"}));
  EXPECT_EQ(c->tickets_dir, default_tickets_dir());
  EXPECT_EQ(c->skills_dir, default_skills_dir());
  EXPECT_EQ(c->review_min_turns, 20u);
  EXPECT_EQ(c->review_idle_seconds, 600u);
  EXPECT_EQ(c->approval_timeout_seconds, 300u);
  EXPECT_EQ(c->max_turns, 200u);
  EXPECT_EQ(c->stream_idle_seconds, 120u);
  EXPECT_EQ(c->review_prompt, std::nullopt);
  EXPECT_FALSE(c->instance_git);
  EXPECT_EQ(c->mail_dir, default_mail_dir());
  EXPECT_EQ(c->memory.cmd, "memory");
  EXPECT_TRUE(c->memory.enabled);
  EXPECT_EQ(c->memory.recall, RecallMode::kAlways);
  EXPECT_TRUE(c->memory.retain);
  EXPECT_EQ(c->memory.timeout_seconds, 60u);
  EXPECT_TRUE(c->memory.tag.empty());
  // read works on text alone, so there is no file whose path could be recorded.
  EXPECT_EQ(c->path, std::nullopt);
}

// A missing [memory] table and an empty one differ: without the table cmd is "memory", while a
// table that leaves cmd out gives an empty cmd. The other fields keep their defaults either way,
// so `[memory]` alone yields cmd "", enabled true and retain true.
TEST(DeserializeConfig, MemoryProgramDependsOnWhetherTheTableExists) {
  struct Case {
    const char* doc;
    const char* cmd;
    bool enabled;
    bool retain;
  };
  const Case cases[] = {
      {"", "memory", true, true},
      {"[memory]\n", "", true, true},
      {"memory = { enabled = false }\n", "", false, true},
      {"[memory]\nretain = false\n", "", true, false},
      {"[memory]\ncmd = \"m\"\nunknown = 1\n", "m", true, true},
      {"[memory]\ncmd = \"\"\n", "", true, true},
  };
  for (const Case& c : cases) {
    auto config = read(c.doc);
    // ASSERT, not EXPECT: the lines below dereference the result, which holds no Config after a
    // failure.
    ASSERT_TRUE(config) << c.doc << config.error().message();
    EXPECT_EQ(config->memory.cmd, c.cmd) << c.doc;
    EXPECT_EQ(config->memory.enabled, c.enabled) << c.doc;
    EXPECT_EQ(config->memory.retain, c.retain) << c.doc;
    EXPECT_EQ(config->memory.timeout_seconds, 60u) << c.doc;
  }
}

// A mode is written as a string, or as a table whose single key is the mode's name with an empty
// table as its value. `[memory.recall]` followed by `off = {}` has the same structure as the
// inline form, so it must give the same mode.
TEST(DeserializeConfig, RecallAcceptsTheTextAndTheOneKeyTable) {
  struct Case {
    const char* doc;
    RecallMode mode;
  };
  const Case cases[] = {
      {"[memory]\nrecall = \"session\"\n", RecallMode::kSession},
      {"[memory]\nrecall = { session = {} }\n", RecallMode::kSession},
      {"[memory]\nrecall = \"off\"\n", RecallMode::kOff},
      {"[memory]\nrecall = { off = {} }\n", RecallMode::kOff},
      {"[memory.recall]\noff = {}\n", RecallMode::kOff},
      {"[memory]\nrecall = \"always\"\n", RecallMode::kAlways},
  };
  for (const Case& c : cases) {
    auto config = read(c.doc);
    ASSERT_TRUE(config) << c.doc << config.error().message();
    EXPECT_EQ(config->memory.recall, c.mode) << c.doc;
  }
}

// A key that is present beats its default even when empty or zero: shell = [] leaves no command
// instead of sh -c, and max_turns = 0 stays 0 instead of 200. subagent_model = "" is a set
// optional holding an empty string, distinct from the nullopt of a missing key.
TEST(DeserializeConfig, ValuesWrittenAreKeptEvenWhenEmpty) {
  auto c = read(
      "key_env = \"\"\nsessions_dir = \"\"\nshell = []\nmax_turns = 0\n"
      "subagent_model = \"\"\nctx_window = 9223372036854775807\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->key_env, "");
  EXPECT_EQ(c->sessions_dir, "");
  EXPECT_TRUE(c->shell.empty());
  EXPECT_EQ(c->max_turns, 0u);
  EXPECT_EQ(c->subagent_model, std::optional<std::string>(""));
  // TOML integers are signed 64-bit here, so 2^63 - 1 is the largest value a document can hold; it
  // must arrive unrounded.
  EXPECT_EQ(c->ctx_window, 9223372036854775807u);

  // The upper end of max_turns is 2^32 - 1 = 4294967295; one more is among the refused values
  // further down.
  auto top = read("max_turns = 4294967295\n");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->max_turns, 4294967295u);
}

// Keys match by exact case, so `Model` is unknown and model stays empty. `path` is ignored as well
// although Config has a field of that name: a document cannot set it.
TEST(DeserializeConfig, UnknownKeysAreIgnoredAtEveryLevel) {
  auto c = read(
      "Model = \"x\"\npath = \"/p\"\nextra = [1, \"a\", {}]\n"
      "[memory]\nfoo = 1\n"
      "[providers.w]\nbase_url = \"u\"\nweight = 3\n"
      "[models.m]\ncontext_target = 1000\ncolour = \"red\"\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->model, "");
  EXPECT_EQ(c->path, std::nullopt);
  // [memory] holds just an unknown key but still counts as present, so cmd is empty and not
  // "memory".
  EXPECT_EQ(c->memory.cmd, "");
  ASSERT_EQ(c->providers.count("w"), 1u);
  EXPECT_EQ(c->providers.at("w").base_url, "u");
  EXPECT_EQ(c->providers.at("w").model, "");
  EXPECT_EQ(c->providers.at("w").key_env, "");
  ASSERT_EQ(c->models.count("m"), 1u);
  EXPECT_EQ(c->models.at("m").context_budget, 0u);
  EXPECT_EQ(c->models.at("m").context_target, 1000u);
}

// Upper-case ASCII letters sort before lower-case ones: B is 0x42, a is 0x61, b is 0x62, so the
// headers come out as B, a, b although written b, B, a. An order blind to case would put a first
// and fail here.
TEST(DeserializeConfig, TablesAreOrderedByKeyBytes) {
  auto c = read(
      "[headers]\nb = \"2\"\nB = \"1\"\na = \"3\"\n"
      "[providers.zeta]\n[providers.Alpha]\n[providers.beta]\n");
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::string> headers, providers;
  for (const auto& [k, v] : c->headers) headers.push_back(k + "=" + v);
  for (const auto& [k, v] : c->providers) providers.push_back(k);
  EXPECT_EQ(headers, (std::vector<std::string>{"B=1", "a=3", "b=2"}));
  EXPECT_EQ(providers, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
}

// TOML kinds without a JSON counterpart need a rule: dates and date-times become their text, and
// an infinite number becomes null because JSON cannot write it.
TEST(DeserializeConfig, BodyPatchBecomesJsonOfTheSameKind) {
  auto c = read(
      "[body_patch]\nstream = false\ntemperature = 0.5\nn = -2\nname = \"x\"\n"
      "stop = [\"a\", 1]\nnested = { b = 1, a = { c = true } }\n"
      "when = 1979-05-27T07:32:00Z\nday = 1979-05-27\nbig = inf\n");
  ASSERT_TRUE(c) << c.error().message();
  boost::json::object got;
  // Gathering the entries into one object lets a single comparison cover them. Object equality in
  // Boost.JSON ignores key order, which is why the nested table's order is checked separately on
  // its serialised text.
  for (const auto& [k, v] : c->body_patch) got[k] = v;
  auto expected = boost::json::parse(
      R"({"stream":false,"temperature":0.5,"n":-2,"name":"x","stop":["a",1],)"
      R"("nested":{"a":{"c":true},"b":1},"when":"1979-05-27T07:32:00Z","day":"1979-05-27",)"
      R"("big":null})");
  EXPECT_EQ(boost::json::value(got), expected) << boost::json::serialize(got);
  // Nested tables come out in byte order of their keys.
  EXPECT_EQ(boost::json::serialize(c->body_patch.at("nested")), R"({"a":{"c":true},"b":1})");
}

// Each bad document, read through load_config: the message starts with the
// file's path, names the key path and its position.
TEST(LoadConfig, RefusedValuesNameTheFileAndTheKey) {
  struct Case {
    const char* doc;
    // Held with its backticks, so the match covers the whole key path: `memory.recall` is not
    // found in a message about `memory.recall.off`.
    const char* key;
  };
  // Floats are refused for integer keys even when whole, as 1.5e6 is, and 4294967296 is 2^32, one
  // past the largest max_turns. A bad array element is reported under the array's key, and a key
  // that needs quotes in TOML keeps them in the path. A recall table must have exactly one key, a
  // known mode, whose value is an empty table.
  const Case cases[] = {
      {"ctx_window = 1.5e6\n", "`ctx_window`"},
      {"ctx_window = \"1000000\"\n", "`ctx_window`"},
      {"keep_results = -1\n", "`keep_results`"},
      {"max_turns = 4294967296\n", "`max_turns`"},
      {"max_turns = -1\n", "`max_turns`"},
      {"stream_usage = \"true\"\n", "`stream_usage`"},
      {"model = 5\n", "`model`"},
      {"subagent_model = true\n", "`subagent_model`"},
      {"shell = \"sh -c\"\n", "`shell`"},
      {"shell = [\"sh\", 1]\n", "`shell`"},
      {"[headers]\nX-Trace = 1\n", "`headers.X-Trace`"},
      {"headers = \"x\"\n", "`headers`"},
      {"body_patch = 1\n", "`body_patch`"},
      {"providers = 3\n", "`providers`"},
      {"[providers.w]\nmodel = 1\n", "`providers.w.model`"},
      {"[models.\"v/x\"]\ncontext_budget = -5\n", "`models.\"v/x\".context_budget`"},
      {"memory = 1\n", "`memory`"},
      {"[memory]\ntimeout_seconds = -1\n", "`memory.timeout_seconds`"},
      {"[memory]\ntag = [\"a\", false]\n", "`memory.tag`"},
      {"[memory]\nenabled = \"yes\"\n", "`memory.enabled`"},
      {"[memory]\nrecall = \"Always\"\n", "`memory.recall`"},
      {"[memory]\nrecall = \"sometimes\"\n", "`memory.recall`"},
      {"[memory]\nrecall = {}\n", "`memory.recall`"},
      {"[memory]\nrecall = { off = {}, session = {} }\n", "`memory.recall`"},
      {"[memory]\nrecall = { off = 1 }\n", "`memory.recall.off`"},
      {"[memory]\nrecall = { off = { x = 1 } }\n", "`memory.recall.off`"},
      {"[memory]\nrecall = { Off = {} }\n", "`memory.recall.Off`"},
      {"[memory]\nrecall = 2\n", "`memory.recall`"},
      {"[memory]\nrecall = 1979-05-27\n", "`memory.recall`"},
  };
  TempDir dir;
  auto file = dir.path() / "config.toml";
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(file, c.doc));
    auto config = load_config(file);
    ASSERT_FALSE(config) << c.doc;
    const std::string& m = config.error().message();
    // Compared only up to the word for "line"; the next test checks exact positions.
    EXPECT_THAT(m, StartsWith(file.string() + ": строка ")) << c.doc;
    EXPECT_THAT(m, HasSubstr(c.key)) << c.doc;
  }
}

TEST(LoadConfig, ErrorsPointAtTheKeyAndTheFirstBadValueWritten) {
  TempDir dir;
  auto file = dir.path() / "config.toml";
  // `model` stands first in the file although `base_url` sorts first.
  ASSERT_TRUE(write_file(file, "# comment\nmodel = 1\nbase_url = 2\n"));
  auto config = load_config(file);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            file.string() + ": строка 2, столбец 1: ключ `model`: ожидается строка, а не целое число");

  ASSERT_TRUE(write_file(file, "[memory]\nrecall = \"Always\"\n"));
  config = load_config(file);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            file.string() +
                ": строка 2, столбец 1: ключ `memory.recall`: неизвестный режим «Always»: "
                "ожидается always, session или off");
}

TEST(ModelProfileFor, LongestBytePrefixWins) {
  // The budgets act as labels for the profile chosen: 1 for alpha, 2 for alpha/big.
  std::map<std::string, ModelProfile> models = {{"alpha", {1, 0}}, {"alpha/big", {2, 0}}};
  struct Case {
    const char* name;
    std::uint64_t budget;  // 0: no profile
  };
  // alpha/big-2 starts with both keys and the longer wins; alpha-mini starts only with alpha.
  // Alpha-mini differs in its first byte and alph is shorter than either key, so neither finds a
  // profile.
  const Case cases[] = {
      {"alpha/big-2", 2}, {"alpha/big", 2}, {"alpha-mini", 1}, {"alpha", 1},
      {"Alpha-mini", 0},  {"alph", 0},      {"", 0},
  };
  for (const Case& c : cases) {
    auto p = model_profile_for(models, c.name);
    EXPECT_EQ(p ? p->context_budget : 0, c.budget) << c.name;
  }
  // An empty key is a prefix of every name and so acts as a fallback: Alpha-mini, which found
  // nothing before, now gets 9, while alpha/big-2 still takes its longer match.
  models[""] = {9, 0};
  EXPECT_EQ(model_profile_for(models, "Alpha-mini")->context_budget, 9u);
  EXPECT_EQ(model_profile_for(models, "")->context_budget, 9u);
  EXPECT_EQ(model_profile_for(models, "alpha/big-2")->context_budget, 2u);
  EXPECT_FALSE(model_profile_for({}, "alpha"));
}

// Parsing takes the exact text, without trimming or folding case, so a leading space or a capital
// letter is enough to be refused.
TEST(RecallMode, TextFormsRoundTripAndNothingElseParses) {
  for (RecallMode m : {RecallMode::kAlways, RecallMode::kSession, RecallMode::kOff}) {
    EXPECT_EQ(parse_recall_mode(recall_mode_text(m)), m);
  }
  EXPECT_FALSE(parse_recall_mode("Always"));
  EXPECT_FALSE(parse_recall_mode(" off"));
  EXPECT_FALSE(parse_recall_mode(""));
}

}  // namespace
}  // namespace brelk
