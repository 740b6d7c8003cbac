/*
 * Checks the profile rules at two levels: the name functions directly, and the changes by the
 * exact bytes they leave in config.toml and .env inside a temporary directory. Fixture tests write
 * a starting file, load it, run one operation and compare both files or the serialized view. A
 * Config is a snapshot, so tests call load() again whenever a step must see what the previous one
 * wrote. Some hold on to an old snapshot on purpose.
 */
#include "config/providers.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "config/cfg.h"
#include "platform/fs.h"
#include "tests/support/config/provider_edits.h"
#include "tests/support/repeat.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// Folds success and failure into one string, so that a single comparison covers both and a
// mismatch prints the actual message.
std::string status_text(const Status& s) { return s ? "(ok)" : s.error().message(); }

// Sorted because directory iteration has no defined order. Comparing the whole listing also
// reveals leftover files nobody asked about.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// GoogleTest builds a new fixture object for each test, so no test sees another's files.
class Providers : public ::testing::Test {
 protected:
  Providers() : file_(dir_.path() / "config.toml"), env_(dir_.path() / ".env") {}

  // Reads the file afresh on each call. A failed load is recorded as a test failure and yields a
  // default Config, so the test runs on instead of dereferencing an error.
  Config load() {
    auto config = load_config(file_);
    EXPECT_TRUE(config) << config.error().message();
    return config ? *config : Config{};
  }
  // The marker keeps a missing file apart from an empty one.
  std::string text(const fs::path& p) { return read_file(p).ok() ? *read_file(p) : "(none)"; }

  // Must stay declared before the paths: members are initialized in declaration order, and both
  // paths are built from dir_.path().
  TempDir dir_;
  fs::path file_, env_;
};

TEST(ProfileNames, LengthCountsCharactersAndOnlySomeCharactersPass) {
  // The shared tail starts with the closing quote, so each expected message shows exactly which
  // text was quoted, for example "a.b" without its outer spaces.
  const std::string bad = "»: допустимы буквы, цифры, `-`, `_` и пробел";
  // The pairs around the limit use a two-byte and a one-byte letter to prove that characters are
  // counted. U+3000 is a space outside ASCII and must trim away too, and the lone 0xFF byte stands
  // for invalid UTF-8.
  struct Case {
    std::string name, result;
  } cases[] = {
      {repeat("ж", 40), "(ok)"},
      {"  " + repeat("ж", 40) + " ", "(ok)"},
      {repeat("ж", 41), "имя профиля длиннее 40 символов"},
      {repeat("a", 41), "имя профиля длиннее 40 символов"},
      {"Team Box-2_x", "(ok)"},
      {"работа ٣", "(ok)"},
      {" \u3000 ", "имя профиля пустое"},
      {"", "имя профиля пустое"},
      {" a.b ", "имя профиля «a.b" + bad},
      {"a/b", "имя профиля «a/b" + bad},
      {"a\tb", "имя профиля «a\tb" + bad},
      {"ключ🔑", "имя профиля «ключ🔑" + bad},
      {"a\xff", "имя профиля «a\xff" + bad},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(validate_profile_name(c.name)), c.result) << c.name;
}

TEST(KeyEnvNames, LatinDigitsAndUnderscoreNotFirstDigit) {
  const std::string tail = "»: допустимы латиница, цифры и `_`, первой — не цифра";
  // Blank input is a success with an empty result, not an error.
  struct Case {
    std::string text, result;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" My_KEY_1 ", "My_KEY_1"},
      {"_X", "_X"},
      {"1KEY", "key_env «1KEY" + tail},
      {"MY-KEY", "key_env «MY-KEY" + tail},
      {"КЛЮЧ", "key_env «КЛЮЧ" + tail},
      {"A B", "key_env «A B" + tail},
  };
  for (const auto& c : cases) {
    auto r = validate_key_env_name(c.text);
    // Value and error message share one column of the table, so a case that wrongly passes shows
    // up as a mismatch as well.
    EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.text;
  }
}

TEST(KeyEnvNames, DerivedFromTheNameAndMadeUniqueAmongProfiles) {
  // With no profiles no name is taken, so these show the bare derivation. In "work Ж box" the
  // space, the letter and the second space form one run and give a single underscore.
  Config none;
  EXPECT_EQ(derive_key_env(none, "Team Box 2"), "BRELK_TEAM_BOX_2_KEY");
  EXPECT_EQ(derive_key_env(none, "Мой профиль"), "BRELK_KEY");
  EXPECT_EQ(derive_key_env(none, "__a--b__"), "BRELK_A_B_KEY");
  EXPECT_EQ(derive_key_env(none, "work Ж box"), "BRELK_WORK_BOX_KEY");
  EXPECT_EQ(derive_key_env(none, "x9"), "BRELK_X9_KEY");

  // "team" finds its plain name taken, despite the stored spaces, and then "_2", so it gets "_3".
  // "Ёж" has no ASCII character, falls back to "BRELK_KEY" and moves on to "_2".
  Config used;
  used.providers["a"].key_env = " BRELK_TEAM_KEY ";
  used.providers["b"].key_env = "BRELK_TEAM_KEY_2";
  used.providers["c"].key_env = "BRELK_KEY";
  EXPECT_EQ(derive_key_env(used, "team"), "BRELK_TEAM_KEY_3");
  EXPECT_EQ(derive_key_env(used, "Ёж"), "BRELK_KEY_2");
  EXPECT_EQ(derive_key_env(used, "other"), "BRELK_OTHER_KEY");

  // When every numbered name is taken the plain one is used.
  Config full;
  // This profile takes the plain name and the loop takes "_2" to "_999", which leaves the search
  // nothing.
  full.providers["p"].key_env = "BRELK_KEY";
  for (int n = 2; n <= 999; ++n)
    full.providers["p" + std::to_string(n)].key_env = "BRELK_KEY_" + std::to_string(n);
  EXPECT_EQ(derive_key_env(full, "ж"), "BRELK_KEY");
}

TEST_F(Providers, NewProfilesGetDerivedVariablesAndTheirKeysGoToTheKeyFile) {
  // The comment and the top-level model are there to show that an edit keeps the rest of the file.
  ASSERT_TRUE(write_file(file_, "# mine\nmodel = \"top\"\n"));
  // The fields are base_url, model, key and key_env. The first three carry outer whitespace that
  // must not reach the files, and the absent last one asks for a derived variable.
  ProfilePatch patch{"  https://api.example/v1/// ", " vendor/m1 ", " sk-1 \n", std::nullopt};
  ASSERT_EQ(status_text(upsert_provider_profile(load(), "Team Box 2", patch, std::nullopt, true)),
            "(ok)");
  // active_provider has to land above the table header, since in TOML a key below it would belong
  // to the table.
  EXPECT_EQ(text(file_),
            "# mine\nmodel = \"top\"\nactive_provider = \"Team Box 2\"\n\n[providers.\"Team Box 2\"]\n"
            "base_url = \"https://api.example/v1\"\nmodel = \"vendor/m1\"\n"
            "key_env = \"BRELK_TEAM_BOX_2_KEY\"\n");
  EXPECT_EQ(text(env_), "BRELK_TEAM_BOX_2_KEY=sk-1\n");

  // A second profile whose derived name is taken gets "_2"; without a key
  // the key file stays as it is, and without activation so does the choice.
  ProfilePatch second{"http://local", "m2", "  ", std::nullopt};
  // "team-box 2" and "Team Box 2" both reduce to TEAM_BOX_2. The fresh load() is what lets the
  // derivation see that the first profile holds that name.
  ASSERT_EQ(status_text(upsert_provider_profile(load(), "team-box 2", second, std::nullopt, false)),
            "(ok)");
  EXPECT_NE(text(file_).find("[providers.\"team-box 2\"]\nbase_url = \"http://local\"\nmodel = "
                             "\"m2\"\nkey_env = \"BRELK_TEAM_BOX_2_KEY_2\"\n"),
            std::string::npos)
      << text(file_);
  EXPECT_EQ(load().active_provider, "Team Box 2");
  EXPECT_EQ(text(env_), "BRELK_TEAM_BOX_2_KEY=sk-1\n");
}

TEST_F(Providers, RefusedProfilesWriteNeitherFile) {
  const std::string original = "model = \"top\"\n";
  // Every patch carries a key, so a key stored before the checks were finished would show up as an
  // .env file. The existing profile is absent throughout, which makes a missing base_url or model
  // an error rather than a value to keep.
  struct Case {
    std::string name;
    ProfilePatch patch;
    std::string message;
  } cases[] = {
      {"p", {std::nullopt, "m", "sk", std::nullopt}, "base_url пустой: укажи адрес API провайдера"},
      {"p", {"///", "m", "sk", std::nullopt}, "base_url пустой: укажи адрес API провайдера"},
      {"p", {"ftp://x/", "m", "sk", std::nullopt}, "base_url «ftp://x»: нужен адрес вида https://…"},
      {"p", {"HTTPS://x", "m", "sk", std::nullopt}, "base_url «HTTPS://x»: нужен адрес вида https://…"},
      {"p",
       {"https://a b", "m", "sk", std::nullopt},
       "base_url: пробелы и управляющие символы недопустимы"},
      {"p",
       {"https://a\x01", "m", "sk", std::nullopt},
       "base_url: пробелы и управляющие символы недопустимы"},
      {"p",
       {"https://x", std::nullopt, "sk", std::nullopt},
       "model пустая: укажи slug модели провайдера"},
      {"p", {"https://x", " \t", "sk", std::nullopt}, "model пустая: укажи slug модели провайдера"},
      {"p", {"https://x", "m\u0085x", "sk", std::nullopt}, "model: управляющие символы недопустимы"},
      {"p",
       {"https://x", "m", "sk", "9LIVES"},
       "key_env «9LIVES»: допустимы латиница, цифры и `_`, первой — не цифра"},
      {"a.b",
       {"https://x", "m", "sk", std::nullopt},
       "имя профиля «a.b»: допустимы буквы, цифры, `-`, `_` и пробел"},
  };
  for (const auto& c : cases) {
    // Rewritten for each case, so that one case's damage cannot spoil the next.
    ASSERT_TRUE(write_file(file_, original));
    EXPECT_EQ(status_text(upsert_provider_profile(load(), c.name, c.patch, std::nullopt, true)),
              c.message);
    EXPECT_EQ(text(file_), original);
    // The listing must hold config.toml alone: no key file was created.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.toml"}) << c.message;
  }
  // A key with a line break inside is refused by the key file, before the
  // configuration is touched.
  ProfilePatch broken_key{"https://x", "m", "a\nb", std::nullopt};
  // The patch checks only trim the key, which removes a line break at its end but not one in the
  // middle, so this refusal comes from the write.
  EXPECT_EQ(status_text(upsert_provider_profile(load(), "p", broken_key, std::nullopt, true)),
            "ключ: перевод строки в значении недопустим");
  EXPECT_EQ(text(file_), original);
}

TEST_F(Providers, TheKeyFileIsWrittenBeforeTheConfiguration) {
  ASSERT_TRUE(write_file(file_, "model = \"top\"\n"));
  // Loaded while the file is still valid. The next line breaks the file, so the change is decided
  // without trouble and the failure comes at the config write.
  Config config = load();
  ASSERT_TRUE(write_file(file_, "model = [\n"));
  ProfilePatch patch{"https://x", "m", "sk-kept", "WORK_KEY"};
  auto s = upsert_provider_profile(config, "work", patch, std::nullopt, true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with(file_.string() + ": конфиг не разбирается"))
      << s.error().message();
  // The unparsable file is left as found, while the key written before it stays.
  EXPECT_EQ(text(file_), "model = [\n");
  EXPECT_EQ(text(env_), "WORK_KEY=sk-kept\n");
}

TEST_F(Providers, ChangesKeepWhatThePatchDoesNotGive) {
  // This base_url would be refused as a new value. Its survival shows that stored fields are
  // carried over without the check, and the trailing comment shows that setting an equal value
  // keeps the line's remark.
  const std::string original =
      "[providers.work]\nbase_url = \"ftp://old\"  # as typed\nmodel = \"m1\"\nkey_env = \"OWN\"\n";
  ASSERT_TRUE(write_file(file_, original));
  Config config = load();
  // A copy of the profile as first stored, reused below after the file has moved on.
  const Provider existing = config.providers.at("work");
  ProfilePatch model_only{std::nullopt, "m2", std::nullopt, std::nullopt};
  ASSERT_EQ(status_text(upsert_provider_profile(config, "work", model_only, existing, false)), "(ok)");
  EXPECT_EQ(text(file_),
            "[providers.work]\nbase_url = \"ftp://old\"  # as typed\nmodel = \"m2\"\nkey_env = "
            "\"OWN\"\n");

  // An empty key_env removes the profile's own variable; the key then goes
  // to the variable in force.
  ProfilePatch drop_env{std::nullopt, std::nullopt, "sk-2", ""};
  // `existing` still says "m1", so this write takes the model back from "m2": fields missing from
  // the patch come from the profile passed in, not from the file.
  ASSERT_EQ(status_text(upsert_provider_profile(load(), "work", drop_env, existing, false)), "(ok)");
  EXPECT_EQ(text(file_), "[providers.work]\nbase_url = \"ftp://old\"  # as typed\nmodel = \"m1\"\n");
  // The file names no key variable, so the default one is in force and receives the key.
  EXPECT_EQ(text(env_), "BRELK_API_KEY=sk-2\n");

  // A variable stored with spaces around it names the same key-file entry.
  ASSERT_TRUE(write_file(
      file_, "[providers.work]\nbase_url = \"https://x\"\nmodel = \"m\"\nkey_env = \" OWN \"\n"));
  ASSERT_TRUE(write_file(env_, "OWN=old\n"));
  // The key's name is trimmed from " OWN " to "OWN", so the old line is replaced and no second one
  // appears.
  ProfilePatch new_key{std::nullopt, std::nullopt, "sk-3", std::nullopt};
  ASSERT_EQ(
      status_text(upsert_provider_profile(load(), "work", new_key, load().providers.at("work"), false)),
      "(ok)");
  EXPECT_EQ(text(env_), "OWN=sk-3\n");
}

TEST_F(Providers, ActivationNeedsACompleteProfileOfThatExactName) {
  // The second profile has a model of spaces only, which counts as missing.
  const std::string original =
      "[providers.work]\nbase_url = \"https://x\"\nmodel = \"m\"\n"
      "[providers.half]\nbase_url = \"https://x\"\nmodel = \"  \"\n";
  ASSERT_TRUE(write_file(file_, original));
  const Config now = load();
  EXPECT_EQ(status_text(activate_provider_profile(now, "Work")), "профиль «Work» не найден");
  EXPECT_EQ(status_text(activate_provider_profile(now, "half")),
            "профиль «half» неполный: нужны base_url и model — правь его, а не выбирай");
  // Checked before the successful call, to show that neither refusal wrote anything.
  EXPECT_EQ(text(file_), original);
  EXPECT_EQ(status_text(activate_provider_profile(now, "work")), "(ok)");
  EXPECT_EQ(text(file_), "active_provider = \"work\"\n" + original);
  EXPECT_EQ(profile_not_found_error("  x ").message(), "профиль «x» не найден");
}

TEST_F(Providers, ViewWithoutProfilesHoldsTheImplicitEntry) {
  // The blank active_provider must behave like an absent one and appear as null.
  ASSERT_TRUE(
      write_file(file_, "base_url = \"https://top\"\nmodel = \"tm\"\nactive_provider = \"  \"\n"));
  ASSERT_TRUE(write_file(env_, "BRELK_API_KEY=k\n"));
  const std::string presets =
      R"("presets":[{"base_url":"https://openrouter.ai/api/v1","model":"deepseek/deepseek-v4.1-flash-1017","name":"openrouter"},)"
      R"({"base_url":"https://inference-api.nousresearch.com/v1","model":"deepseek/deepseek-v4.1-flash-1017","name":"nous"}])";
  // Comparing serialized text pins the order of the members as well as their values. The last
  // piece uses the J delimiter because "(конфиг)" followed by a quote would end a plain raw string
  // early.
  EXPECT_EQ(
      boost::json::serialize(providers_view(load())),
      R"({"active":null,"config":")" + file_.string() +
          R"(","effective":{"base_url":"https://top","key_env":"BRELK_API_KEY","key_set":true,"model":"tm"},)" +
          presets +
          R"(,"providers":[{"active":true,"base_url":"https://top","complete":true,"implicit":true,)"
          R"J("key_env":"BRELK_API_KEY","key_set":true,"model":"tm","name":"(конфиг)"}]})J");

  // Without a recorded path the view says null and uses the caller's values.
  Config bare;
  bare.model = "held";
  auto view = providers_view(bare);
  EXPECT_TRUE(view.at("config").is_null());
  EXPECT_EQ(view.at("effective").at("model"), "held");
}

TEST_F(Providers, ViewListsProfilesInNameOrderWithTheirKeys) {
  // The file lists "work" before "alt", opposite to the expected order, and puts spaces around the
  // active name.
  ASSERT_TRUE(
      write_file(file_,
                 "base_url = \"https://top\"\nmodel = \"tm\"\nkey_env = \"TOP_KEY\"\n"
                 "active_provider = \" work \"\n"
                 "[providers.work]\nbase_url = \"https://w\"\nmodel = \"wm\"\nkey_env = \"WORK_KEY\"\n"
                 "[providers.alt]\nbase_url = \"https://a\"\nmodel = \"\"\nkey_env = \"  \"\n"));
  ASSERT_TRUE(write_file(env_, "WORK_KEY=w\n"));
  auto view = providers_view(load());
  // The top-level member keeps the configured spaces, while the entry for "work" below is still
  // marked active because that comparison trims.
  EXPECT_EQ(view.at("active"), " work ");
  EXPECT_EQ(boost::json::serialize(view.at("effective")),
            R"({"base_url":"https://w","key_env":"WORK_KEY","key_set":true,"model":"wm"})");
  // A profile without a variable of its own shows the one in force.
  EXPECT_EQ(
      boost::json::serialize(view.at("providers")),
      R"([{"active":false,"base_url":"https://a","complete":false,"key_env":"WORK_KEY","key_set":true,"model":"","name":"alt"},)"
      R"({"active":true,"base_url":"https://w","complete":true,"key_env":"WORK_KEY","key_set":true,"model":"wm","name":"work"}])");
}

TEST_F(Providers, TheImplicitEntryIsListedOnlyWhileNoProfileExists) {
  // Also with no profile active, the top-level keys are not listed beside one.
  ASSERT_TRUE(
      write_file(file_, "model = \"tm\"\n[providers.work]\nbase_url = \"https://w\"\nmodel = \"wm\"\n"));
  const auto view = providers_view(load());
  EXPECT_TRUE(view.at("active").is_null());
  const auto& listed = view.at("providers").as_array();
  // An assertion, since the lines below index the first element.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("name"), "work");
  EXPECT_EQ(listed[0].at("active"), false);
  EXPECT_FALSE(listed[0].as_object().contains("implicit"));
  // With no profile active the top-level model stays in force, although it is not listed as an
  // entry.
  EXPECT_EQ(view.at("effective").at("model"), "tm");
}

}  // namespace
}  // namespace brelk
