/*
 * Covers loading, derived values and re-reading of the configuration. Tests that need no special
 * process state write a config.toml into a temporary directory and call the functions directly.
 * Those that depend on environment variables, the working directory or the executable's location
 * run a probe program as a child and read back the values it prints, so the test process keeps its
 * own environment. ConfigInForce is tested alongside, because it decides when a changed file
 * becomes visible to a run or to the long-lived process.
 */
#include "config/cfg.h"
#include "config/config_in_force.h"

#include <filesystem>
#include <map>
#include <string>

#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/config/config_probe.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using Env = std::map<std::string, std::string>;

// Writes the same config.toml on each call, so a second call in one directory replaces the first
// text. A failed load is recorded and a default Config returned, which lets the test go on.
Config load_text(const TempDir& dir, const std::string& text) {
  fs::path file = dir.path() / "config.toml";
  EXPECT_TRUE(write_file(file, text));
  auto config = load_config(file);
  EXPECT_TRUE(config) << config.error().message();
  return config ? *config : Config{};
}

TEST(LoadConfig, MissingFileGivesDefaultsAndRecordsThePathAsGiven) {
  TempDir dir;
  // One absolute and one relative path: the relative one must be recorded as it stands, not
  // resolved.
  for (fs::path file : {dir.path() / "no" / "such" / "config.toml", fs::path("no/such.toml")}) {
    auto config = load_config(file);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->path, file);
    EXPECT_EQ(config->memory.cmd, "memory");
    EXPECT_EQ(config->ctx_window, 1000000u);
  }
}

TEST(LoadConfig, UnreadableFilesFailWithThePathAndTheReason) {
  TempDir dir;
  fs::path binary = dir.path() / "binary.toml";
  // The byte 0xFF never occurs in UTF-8, so the file is refused before TOML parsing starts.
  ASSERT_TRUE(write_file(binary, "model = \"\xff\"\n"));
  fs::path broken = dir.path() / "broken.toml";
  // "model = " fills 8 columns, so the missing value is noticed at column 9, the line's end.
  ASSERT_TRUE(write_file(broken, "model = \n"));
  struct Case {
    fs::path file;
    std::string message_start;
  };
  const Case cases[] = {
      {dir.path(), dir.path().string() + ": Is a directory"},
      {binary, binary.string() + ": файл не в кодировке UTF-8"},
      {broken, broken.string() + ": строка 1, столбец 9: "},
  };
  for (const Case& c : cases) {
    // The directory itself is one of the cases: it exists but cannot be read, so it must be an
    // error and not be taken for a missing file.
    auto config = load_config(c.file);
    ASSERT_FALSE(config) << c.file;
    EXPECT_THAT(config.error().message(), StartsWith(c.message_start));
  }
}

// The defaults are a window of 1000000 and a target of 7/10 of the budget. The windows 300000 and
// 300001 lie on the two sides of the step from 100000 to 200000.
TEST(ContextBudget, DerivedAndCappedBudgetsAndTargets) {
  struct Case {
    const char* doc;
    std::uint64_t budget;
    std::uint64_t target;
  };
  // For the window of 100000 the cap decides: (100000 - 8192) * 85 / 100 = 78036, and 78036 * 7 /
  // 10 = 54625. At 128000 the cap is 101836, so the default of 100000 just fits. A target of
  // 999999 is cut to the budget. For the key "" the target shows rounding down: 1234 * 7 / 10 =
  // 863. The lookup of model keys is case-sensitive, so "Vendor/" does not match "vendor/model".
  const Case cases[] = {
      {"", 200000, 140000},
      {"ctx_window = 128000\n", 100000, 70000},
      {"ctx_window = 100000\n", 78036, 54625},
      {"ctx_window = 300000\n", 100000, 70000},
      {"ctx_window = 300001\n", 200000, 140000},
      {"ctx_window = 0\n", 0, 0},
      {"context_target = 999999\n", 200000, 200000},
      // The top-level budget wins over the model profile.
      {"model = \"m\"\ncontext_budget = 50000\n[models.m]\ncontext_budget = 90000\n", 50000, 35000},
      {"model = \"m\"\n[models.m]\ncontext_budget = 90000\ncontext_target = 1000\n", 90000, 1000},
      // The longest key wins even when the field asked for is 0 there.
      {"model = \"vendor/model-x-2\"\n[models.\"vendor/\"]\ncontext_budget = 50000\n"
       "[models.\"vendor/model-x\"]\ncontext_target = 30000\n",
       200000, 30000},
      {"model = \"vendor/other\"\n[models.\"vendor/\"]\ncontext_budget = 50000\n"
       "[models.\"vendor/model-x\"]\ncontext_target = 30000\n",
       50000, 35000},
      {"model = \"anything\"\n[models.\"\"]\ncontext_budget = 1234\n", 1234, 863},
      {"model = \"vendor/model\"\n[models.\"Vendor/\"]\ncontext_budget = 5\n", 200000, 140000},
      // The model of the active profile is the one looked up.
      {"model = \"top\"\nactive_provider = \"p\"\n[providers.p]\nbase_url = \"u\"\n"
       "model = \"vendor/other\"\n[models.\"vendor/\"]\ncontext_budget = 50000\n",
       50000, 35000},
      // Products past 64 bits.
      {"ctx_window = 9223372036854775807\ncontext_reserve = 0\n"
       "context_budget = 9223372036854775807\n",
       7839866231326559435u, 5487906361928591604u},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Config config = load_text(dir, c.doc);
    EXPECT_EQ(effective_context_budget(config), c.budget) << c.doc;
    EXPECT_EQ(effective_context_target(config), c.target) << c.doc;
  }
}

// The budget is that of the version in hand: another model in the file now
// shows in the next snapshot, never mixed into the one being read.
TEST(ContextBudget, ComesFromTheConfigurationGivenAndNotFromTheFileNow) {
  TempDir dir;
  // Both profiles stand in the file before and after the edit, so `model` is what makes the budget
  // differ.
  const std::string tables = "[models.a]\ncontext_budget = 1000\n[models.b]\ncontext_budget = 2000\n";
  Config config = load_text(dir, "model = \"a\"\n" + tables);
  EXPECT_EQ(effective_context_budget(config), 1000u);
  ASSERT_TRUE(write_file(*config.path, "model = \"b\"\n" + tables));
  EXPECT_EQ(effective_context_budget(config), 1000u);
  // No target is set, so it follows the budget of the Config in hand: 1000 * 7 / 10 = 700.
  EXPECT_EQ(effective_context_target(config), 700u);
  ConfigInForce in_force(config);
  EXPECT_EQ(in_force.reload()->model, "b");
  // for_run is given the old Config, yet the result has model "b" with its budget of 2000, because
  // it takes up the file's newer contents.
  EXPECT_EQ(effective_context_budget(*in_force.for_run(config)), 2000u);
}

TEST(TurnConfig, ASnapshotStaysAsTakenAndTheNextOneHasTheFileAsItIsThen) {
  TempDir dir;
  Config run = load_text(dir, "model = \"m1\"\nmax_turns = 4\n[memory]\ncmd = \"mem1\"\n");
  // Set in memory after loading, so no file holds this value; it stands for an override made by
  // the run.
  run.context_budget = 5000;
  ConfigInForce in_force(run);
  const ConfigSnapshot first = in_force.for_run(run);
  ASSERT_TRUE(write_file(
      *run.path, "model = \"m2\"\nmax_turns = 9\ncontext_budget = 7\n[memory]\ncmd = \"mem2\"\n"));
  // The file has already changed here, but `first` was taken before and must not follow it.
  EXPECT_EQ(first->model, "m1");
  EXPECT_EQ(first->max_turns, 4u);
  EXPECT_EQ(first->memory.cmd, "mem1");

  // The same call with the same argument now gives the new values, since the file is looked at
  // again for each snapshot.
  const ConfigSnapshot second = in_force.for_run(run);
  EXPECT_EQ(second->model, "m2");
  EXPECT_EQ(second->max_turns, 9u);
  EXPECT_EQ(second->memory.cmd, "mem2");
  EXPECT_EQ(second->context_budget, 5000u);  // the run's own
  EXPECT_EQ(second->path, run.path);
}

// Checks the overlay and the profile lookup together: where no complete profile matches, the three
// top-level keys must all remain.
TEST(ActiveProvider, OverlayOnlyForACompleteProfileNamedExactly) {
  // "work" has padded values and a blank key_env, "keyed" names its own variable, and "half" has
  // no model and so is incomplete.
  const std::string profiles =
      "[providers.work]\nbase_url = \" https://w.example/v1 \"\nmodel = \" m1 \"\nkey_env = \"  \"\n"
      "[providers.keyed]\nbase_url = \"https://k\"\nmodel = \"mk\"\nkey_env = \" K2 \"\n"
      "[providers.half]\nbase_url = \"https://h\"\n";
  const std::string top = "base_url = \"https://top\"\nmodel = \"top-model\"\nkey_env = \"TOP\"\n";
  struct Case {
    const char* active;
    const char* base_url;
    const char* model;
    const char* key_env;
    bool in_force;
  };
  const Case cases[] = {
      {" work ", "https://w.example/v1", "m1", "TOP", true},
      {"keyed", "https://k", "mk", "K2", true},
      {"half", "https://top", "top-model", "TOP", false},
      {"Work", "https://top", "top-model", "TOP", false},
      {"nobody", "https://top", "top-model", "TOP", false},
      {"  ", "https://top", "top-model", "TOP", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Config config = load_text(dir, top + "active_provider = \"" + c.active + "\"\n" + profiles);
    EXPECT_EQ(config.base_url, c.base_url) << c.active;
    EXPECT_EQ(config.model, c.model) << c.active;
    EXPECT_EQ(config.key_env, c.key_env) << c.active;
    // Trimming is for the lookup alone: the configured name itself is kept with its spaces.
    EXPECT_EQ(config.active_provider, c.active) << c.active;
    EXPECT_EQ(active_provider_profile(config) != nullptr, c.in_force) << c.active;
  }
}

TEST(Reload, KeepsDirectoriesAndPathAndTakesEverythingElse) {
  TempDir dir;
  Config loaded = load_text(dir, "sessions_dir = \"/a/s\"\ntools_dir = \"/a/t\"\nmodel = \"m1\"\n");
  // The new text changes all five directories along with other keys, so a directory that was
  // wrongly taken over would show.
  ASSERT_TRUE(write_file(*loaded.path,
                         "sessions_dir = \"/b/s\"\ntools_dir = \"/b/t\"\nmail_dir = \"/b/m\"\n"
                         "skills_dir = \"/b/k\"\ntickets_dir = \"/b/x\"\nmodel = \"m2\"\n"
                         "max_turns = 7\n[memory]\ncmd = \"mem2\"\nrecall = \"off\"\n"));
  auto fresh = reload_config(loaded);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->model, "m2");
  EXPECT_EQ(fresh->max_turns, 7u);
  EXPECT_EQ(fresh->sessions_dir, "/a/s");
  EXPECT_EQ(fresh->tools_dir, "/a/t");
  // The first text did not set these three, so the values kept are the defaults resolved at load
  // time, not "unset".
  EXPECT_EQ(fresh->mail_dir, loaded.mail_dir);
  EXPECT_EQ(fresh->skills_dir, loaded.skills_dir);
  EXPECT_EQ(fresh->tickets_dir, loaded.tickets_dir);
  EXPECT_EQ(fresh->path, loaded.path);

  // The same edit seen through ConfigInForce, which started from the Config loaded before it.
  ConfigInForce in_force(loaded);
  const ConfigSnapshot now = in_force.reload();
  MemorySettings memory = memory_settings(*now);
  EXPECT_EQ(memory.cmd, "mem2");
  EXPECT_EQ(memory.recall, RecallMode::kOff);
  EXPECT_EQ(now->model, "m2");
  EXPECT_EQ(now->sessions_dir, "/a/s");
  // What reload() returns also becomes what current() gives from then on.
  EXPECT_EQ(in_force.current(), now);
}

TEST(ConfigInForce, ASameSizeEditWithItsTimePutBackIsReadAgain) {
  TempDir dir;
  Config loaded = load_text(dir, "model = \"m1\"\n");
  ConfigInForce in_force(loaded);
  // The new text has the same length as the old, so a check of the size alone would miss the edit.
  ASSERT_TRUE(write_file(*loaded.path, "model = \"m2\"\n"));
  EXPECT_EQ(in_force.reload()->model, "m2");

  // An edit of the same size, its modification time put back by hand, is
  // read all the same: the stamp holds the status-change time too, and one
  // taken so soon after a write is not trusted anyway.
  const auto time = fs::last_write_time(*loaded.path);
  {
    // Opening for both reading and writing does not truncate, so the bytes are overwritten in
    // place and the size stays the same throughout.
    std::ofstream same_size(*loaded.path, std::ios::in | std::ios::out);
    same_size << "model = \"m3\"\n";
  }
  fs::last_write_time(*loaded.path, time);
  EXPECT_EQ(in_force.reload()->model, "m3");
}

TEST(Reload, GivesNothingWithoutAReadableFileAndCallersKeepTheirCopy) {
  TempDir dir;
  Config loaded = load_text(dir, "model = \"m1\"\n[memory]\ncmd = \"mem1\"\n");
  // A Config that did not come from a file has nowhere to be read from again.
  Config no_path = loaded;
  no_path.path.reset();
  EXPECT_FALSE(reload_config(no_path));

  ConfigInForce in_force(loaded);
  // Valid TOML with the wrong type: parsing succeeds and the failure comes when the table is
  // turned into a Config.
  ASSERT_TRUE(write_file(*loaded.path, "model = 1\n"));
  EXPECT_FALSE(reload_config(loaded));
  // reload_config reports nothing, while ConfigInForce falls back to the last good configuration.
  EXPECT_EQ(in_force.reload()->model, "m1");

  // A missing file at this stage must not bring back the defaults, although load_config would give
  // them.
  fs::remove(*loaded.path);
  EXPECT_FALSE(reload_config(loaded));
  EXPECT_EQ(in_force.reload()->memory.cmd, "mem1");
  // A run is treated the same way: it gets back the values it already had, its path included.
  Config kept = *in_force.for_run(loaded);
  EXPECT_EQ(kept.model, "m1");
  EXPECT_EQ(kept.path, loaded.path);
}

TEST(Reload, AFileGoneAfterAnEditLeavesEachHolderWithWhatItHad) {
  TempDir dir;
  Config loaded = load_text(dir, "model = \"m1\"\n");
  ConfigInForce in_force(loaded);
  ASSERT_TRUE(write_file(*loaded.path, "model = \"m2\"\nmax_turns = 7\n"));
  // From here the run and the server both have "m2", while `loaded` still has "m1"; falling back
  // to the start would be visible.
  Config run = *in_force.for_run(loaded);
  ASSERT_EQ(run.model, "m2");

  // A run whose turns come after the file went keeps the configuration it
  // has, and the server keeps the last one it read; neither goes back to the
  // configuration of the start.
  fs::remove(*loaded.path);
  // Makes the run's copy differ from the server's 7, so the checks below can tell which one each
  // holder kept.
  run.max_turns = 9;
  const Config next = *in_force.for_run(run);
  EXPECT_EQ(next.model, "m2");
  EXPECT_EQ(next.max_turns, 9u);
  EXPECT_EQ(in_force.reload()->model, "m2");
  EXPECT_EQ(in_force.current()->max_turns, 7u);
}

TEST(Reload, KeepingOverridesHoldsBudgetAndTargetOfTheRun) {
  TempDir dir;
  Config loaded = load_text(dir, "model = \"m1\"\ncontext_budget = 50000\ncontext_target = 1000\n");
  // The edit lowers budget and target and also switches to a provider profile. The run must keep
  // its two numbers but take the model, URL and turn limit from the file.
  ASSERT_TRUE(write_file(*loaded.path,
                         "model = \"m2\"\ncontext_budget = 9\ncontext_target = 8\nmax_turns = 3\n"
                         "active_provider = \"p\"\n[providers.p]\nbase_url = \"u\"\nmodel = \"pm\"\n"));
  ConfigInForce in_force(loaded);
  Config next = *in_force.for_run(loaded);
  EXPECT_EQ(next.context_budget, 50000u);
  EXPECT_EQ(next.context_target, 1000u);
  // The profile's model "pm", not the top-level "m2": the overlay is applied after re-reading too.
  EXPECT_EQ(next.model, "pm");
  EXPECT_EQ(next.base_url, "u");
  EXPECT_EQ(next.max_turns, 3u);
  EXPECT_EQ(next.path, loaded.path);

  // A sub-agent's model stays through re-reads and is the slug in force.
  loaded.model = "sub";
  // The flag is what protects the model. Without it, as in the first half of this test, the file's
  // model replaces the run's.
  loaded.model_overridden = true;
  // The active profile would set "pm", so this also shows that an overridden model withstands the
  // provider overlay, while other keys still follow the file.
  next = *in_force.for_run(loaded);
  EXPECT_EQ(next.model, "sub");
  EXPECT_TRUE(next.model_overridden);
  EXPECT_EQ(next.max_turns, 3u);
}

// The probe runs from a copy beside which memory programs are placed.
TEST(MemoryProgram, BesideTheExecutableThenInTheToolBinDirectory) {
  TempDir dir;
  fs::path install = dir.path() / "install";
  fs::path data = dir.path() / "data";
  // A directory named like a command, to show that existing is not enough: the program must be a
  // file.
  ASSERT_TRUE(make_directories(install / "memdir"));
  ASSERT_TRUE(make_directories(data / "bin"));
  // "mem" is placed in both directories, so its case proves that the executable's directory is
  // searched first. "binmem" exists just in the second one.
  for (fs::path f : {install / "mem", install / "memory", install / "memory.exe",
                     data / "bin" / "binmem", data / "bin" / "mem"}) {
    ASSERT_TRUE(write_file(f, "#!/bin/sh\n"));
  }
  fs::path probe = install / "config_probe";
  fs::copy_file(BRELK_CONFIG_PROBE, probe);
  // The tool executables are looked for in "bin" next to the tools directory, that is data/bin.
  const std::string top = "tools_dir = \"" + (data / "tools").string() + "\"\n";
  struct Case {
    std::string memory;
    std::string program;
  };
  // With no [memory] table the default command "memory" applies, whereas an empty table gives no
  // program. "install/mem" is found because the probe's working directory is the parent of
  // install. "tools/mem" contains a slash, so neither search directory is tried for it.
  const Case cases[] = {
      {"", (install / "memory").string()},
      {"[memory]\n", "(none)"},
      {"[memory]\ncmd = \"mem\"\n", (install / "mem").string()},
      {"[memory]\ncmd = \" binmem \"\n", (data / "bin" / "binmem").string()},
      {"[memory]\ncmd = \"memory.exe\"\n", (install / "memory.exe").string()},
      {"[memory]\ncmd = \"memdir\"\n", "(none)"},
      {"[memory]\ncmd = \"missing\"\n", "(none)"},
      {"[memory]\ncmd = \"   \"\n", "(none)"},
      {"[memory]\ncmd = \"mem\"\nenabled = false\n", "(none)"},
      {"[memory]\ncmd = \"" + (data / "bin" / "binmem").string() + "\"\n",
       (data / "bin" / "binmem").string()},
      {"[memory]\ncmd = \"" + install.string() + "/memdir\"\n", "(none)"},
      {"[memory]\ncmd = \"install/mem\"\n", "install/mem"},
      {"[memory]\ncmd = \"tools/mem\"\n", "(none)"},
  };
  fs::path config = dir.path() / "config.toml";
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(config, top + c.memory));
    // A relative command is taken from the working directory.
    auto out = testing::run_config_probe({"memory-program", config.string()}, {}, probe.string(),
                                         dir.path());
    ASSERT_EQ(out.exit_code, 0) << c.memory << out.err;
    // The probe prints "(none)" when no program was resolved, which keeps that outcome apart from
    // a missing output line.
    std::string got = out.values["memory_program"];
    EXPECT_EQ(got, c.program) << c.memory;
  }
}

TEST(ApiKey, EnvironmentFirstThenTheKeyFileBesideTheConfiguration) {
  TempDir dir;
  // Two configuration directories, one with a .env file and one without, select whether the
  // fallback can succeed.
  fs::path with_env_file = dir.path() / "a" / "config.toml";
  fs::path without_env_file = dir.path() / "b" / "config.toml";
  ASSERT_TRUE(make_directories(with_env_file.parent_path()));
  ASSERT_TRUE(make_directories(without_env_file.parent_path()));
  ASSERT_TRUE(write_file(with_env_file.parent_path() / ".env", "K=fromfile\nBRELK_API_KEY=\"dflt\"\n"));
  const std::string missing_env_file = (dir.path() / "b" / ".env").string();
  // An empty `error` means the key must be found; otherwise `key` is not looked at.
  struct Case {
    const char* what;
    fs::path config;
    std::string doc;
    Env env;
    std::string key;    // when found
    std::string error;  // otherwise
  };
  // The first three cases have a variable that is set but unusable, so the file's value must be
  // used. The messages repeat the configured name with its spaces although the lookup trims it.
  // For the name "A=B" the child's environment holds the entry "A=B=leak", which a plain search
  // for the prefix "A=B=" would wrongly match.
  const Case cases[] = {
      {"blank variable", with_env_file, "key_env = \"K\"\n", {{"K", "  "}}, "fromfile", ""},
      {"empty variable", with_env_file, "key_env = \"K\"\n", {{"K", ""}}, "fromfile", ""},
      {"variable not UTF-8", with_env_file, "key_env = \"K\"\n", {{"K", "\xff"}}, "fromfile", ""},
      {"padded value kept", with_env_file, "key_env = \"K\"\n", {{"K", " abc "}}, " abc ", ""},
      {"padded name", with_env_file, "key_env = \" K \"\n", {{"K", "v"}}, "v", ""},
      {"padded name in the file", with_env_file, "key_env = \" K \"\n", {}, "fromfile", ""},
      {"default name", with_env_file, "", {}, "dflt", ""},
      {"profile's variable",
       with_env_file,
       "active_provider = \"p\"\n[providers.p]\nbase_url = \"u\"\nmodel = \"m\"\nkey_env = \"P\"\n",
       {{"P", "pv"}},
       "pv",
       ""},
      {"nowhere",
       without_env_file,
       "",
       {},
       "",
       "ключ не найден: ни $BRELK_API_KEY, ни BRELK_API_KEY в " + missing_env_file},
      {"untrimmed name in the message",
       without_env_file,
       "key_env = \" X \"\n",
       {},
       "",
       "ключ не найден: ни $ X , ни  X  в " + missing_env_file},
      {"empty name",
       with_env_file,
       "key_env = \"\"\n",
       {},
       "",
       "ключ не найден: ни $, ни  в " + (dir.path() / "a" / ".env").string()},
      // No variable can be named so; the lookup must not read A's value.
      {"name with =",
       without_env_file,
       "key_env = \"A=B\"\n",
       {{"A", "B=leak"}},
       "",
       "ключ не найден: ни $A=B, ни A=B в " + missing_env_file},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(c.config, c.doc));
    auto out = testing::run_config_probe({"api-key", c.config.string()}, c.env);
    ASSERT_EQ(out.exit_code, 0) << c.what << out.err;
    if (c.error.empty()) {
      EXPECT_EQ(out.values["key"], c.key) << c.what;
      // Key and error exclude each other, so a found key must come without an error line.
      EXPECT_EQ(out.values.count("error"), 0u) << c.what;
    } else {
      EXPECT_EQ(out.values["error"], c.error) << c.what;
    }
  }
  // A name cut short at a NUL is another variable's name.
  ASSERT_TRUE(write_file(without_env_file, "key_env = \"A\\u0000B\"\n"));
  // The child has a variable A, so a lookup that stopped at the NUL would find "leak".
  auto out = testing::run_config_probe({"api-key", without_env_file.string()}, {{"A", "leak"}});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.values.count("key"), 0u);
  EXPECT_EQ(out.values.count("error"), 1u);
}

TEST(LoadConfig, TildeInDirectoryKeysBecomesTheHomeDirectory) {
  TempDir dir;
  fs::path config = dir.path() / "config.toml";
  ASSERT_TRUE(
      write_file(config, "sessions_dir = \"~/s\"\ntools_dir = \"/x/PROGRA~1/t\"\nmodel = \"~m\"\n"));
  // HOME is empty, so the home directory comes from USERPROFILE. BRELK_DATA_DIR itself starts with
  // "~", which reaches the defaults of the directories not set in the file.
  auto out = testing::run_config_probe(
      {"load", config.string()},
      {{"HOME", ""}, {"USERPROFILE", "C:\\Users\\u"}, {"BRELK_DATA_DIR", "~/d"}});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.values["sessions_dir"], "C:\\Users\\u/s");
  // The tilde in the middle of the path is replaced as well, giving "PROGRA" + home + "1".
  EXPECT_EQ(out.values["tools_dir"], "/x/PROGRAC:\\Users\\u1/t");
  EXPECT_EQ(out.values["mail_dir"], "C:\\Users\\u/d/mail");
  EXPECT_EQ(out.values["skills_dir"], "C:\\Users\\u/d/skills");
  EXPECT_EQ(out.values["tickets_dir"], "C:\\Users\\u/d/tickets");
  // `model` is not a directory key, so its tilde stays.
  EXPECT_EQ(out.values["model"], "~m");
  EXPECT_EQ(out.values["path"], config.string());
}

TEST(ExportConfigPath, CanonicalWhenTheFileExistsAndSetForLaterLookups) {
  TempDir dir;
  fs::path real = dir.path() / "real";
  ASSERT_TRUE(make_directories(real));
  ASSERT_TRUE(write_file(real / "config.toml", ""));
  // Reaching the file through a symbolic link makes the canonical path differ from the one given.
  fs::create_directory_symlink(real, dir.path() / "link");
  const std::string canonical = fs::canonical(real / "config.toml").string();
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string exported;
  };
  // The first two cases reach the same file, by argument and by configuration directory. In the
  // third the argument wins over BRELK_CONFIG and, as the file does not exist, stays relative. In
  // the last an empty variable gives an empty path, which is exported unchanged.
  const Case cases[] = {
      {{"export", (dir.path() / "link" / "config.toml").string()}, {}, canonical},
      {{"export"}, {{"BRELK_CONFIG_DIR", (dir.path() / "link").string()}}, canonical},
      {{"export", "rel/none.toml"}, {{"BRELK_CONFIG", "/other.toml"}}, "rel/none.toml"},
      {{"export"}, {{"BRELK_CONFIG", ""}}, ""},
  };
  for (const Case& c : cases) {
    auto out = testing::run_config_probe(c.args, c.env);
    ASSERT_EQ(out.exit_code, 0) << c.exported << out.err;
    EXPECT_EQ(out.values["exported"], c.exported);
    EXPECT_EQ(out.values["BRELK_CONFIG"], c.exported);
    // After the export, the lookup without an argument gives the same path, which is what later
    // readers and child processes rely on.
    EXPECT_EQ(out.values["config_file_path"], c.exported);
  }
}

}  // namespace
}  // namespace brelk
