/*
 * Checks the two parsing steps of the provider routes directly: profile names are normalized, and
 * JSON bodies become a ProfilePatch or a refusal. Accepted bodies go through parsed(), while
 * refused ones are compared with the exact message text. No handler runs here.
 */
#include "surface/provider_routes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace brelk {
namespace {

namespace json = boost::json;

// A refused body fails the test but still yields an empty patch, so the caller's comparisons run
// too. The message is streamed only on failure, so error() is not read from an accepted patch.
ProfilePatch parsed(const std::string& body, std::string_view expected = "") {
  auto patch = parse_profile_body(json::parse(body), expected);
  EXPECT_TRUE(patch) << body << " " << patch.error().message();
  return patch ? *patch : ProfilePatch{};
}

TEST(ProfileName, WordsAreJoinedByOneSpace) {
  EXPECT_EQ(normalize_profile_name("  work \t  home\n"), "work home");
  EXPECT_EQ(normalize_profile_name("a\u00a0\u2003b"), "a b");  // no-break and em spaces
  EXPECT_EQ(normalize_profile_name(" \t "), "");
  EXPECT_EQ(normalize_profile_name("Домашний"), "Домашний");
}

TEST(ProfileBody, PresetNamesMatchWhateverTheirSpelling) {
  // Case and outer spaces do not count, and separators are dropped anywhere, not only between
  // words.
  for (std::string preset : {"openrouter", " OpenRouter ", "Open-Router", "open_router", "OPEN ROUTER",
                             "o-p-e-n-r-o-u-t-e-r"}) {
    ProfilePatch p = parsed(R"({"preset":")" + preset + R"("})");
    EXPECT_EQ(p.base_url, "https://openrouter.ai/api/v1") << preset;
    EXPECT_EQ(p.model, "deepseek/deepseek-v4.1-flash-1017") << preset;
  }
  EXPECT_EQ(parsed(R"({"preset":"NOUS"})").base_url, "https://inference-api.nousresearch.com/v1");
  // Only ASCII letters are lowered; other letters stay and do not match.
  auto cyrillic = parse_profile_body(json::parse(R"({"preset":"Nous\u0456"})"), "");
  ASSERT_FALSE(cyrillic);
  EXPECT_EQ(cyrillic.error().message(), "preset: неизвестный пресет Nous\u0456");
}

TEST(ProfileBody, GivenFieldsWinOverAPresetAndKeyOverApiKey) {
  ProfilePatch p = parsed(
      R"({"preset":"nous","model":"own","key":"k2","api_key":"k1","key_env":" X "})");
  EXPECT_EQ(p.base_url, "https://inference-api.nousresearch.com/v1");
  EXPECT_EQ(p.model, "own");
  EXPECT_EQ(p.key, "k2");
  EXPECT_EQ(p.key_env, " X ");  // as sent: the configuration services trim
  // An empty string counts as given, so the preset's URL does not come back.
  ProfilePatch empty_url = parsed(R"({"preset":"nous","base_url":""})");
  EXPECT_EQ(empty_url.base_url, "");
  ProfilePatch ignored = parsed(R"({"active":1,"activate":"yes","env":{},"key_env_value":[]})");
  // The fields are optionals: this tests that none was set, not that they are empty.
  EXPECT_FALSE(ignored.base_url || ignored.model || ignored.key || ignored.key_env);
}

TEST(ProfileBody, FirstRefusalInKeyOrder) {
  struct Case {
    std::string body;
    std::string expected_name;
    std::string message;
  };
  // Upper case sorts before lower case in bytes, so "Model" is refused ahead of "zzz". "api_key"
  // comes before "key", so its wrong type is refused although "key" would win. An empty message
  // means the body is accepted.
  const std::vector<Case> cases = {
      {"5", "", "ожидается объект {base_url, model, key}"},
      {R"({"zzz":1,"model":5})", "", "model: ожидается строка"},
      {R"({"zzz":1,"Model":"m"})", "", "неизвестное поле профиля: Model"},
      {R"({"preset":"x","name":"b"})", "a", "name: в теле «b», а в пути «a»"},
      {R"({"name":"b"})", "", ""},  // no name to match: passes
      {R"({"name":" a "})", "a", ""},
      {R"({"api_key":1,"key":"k"})", "", "api_key: ожидается строка"},
      {R"({"key_env":null})", "", "key_env: ожидается строка"},
      {R"({"preset":null})", "", "preset: ожидается строка"},
  };
  for (const auto& c : cases) {
    auto patch = parse_profile_body(json::parse(c.body), c.expected_name);
    if (c.message.empty()) {
      EXPECT_TRUE(patch) << c.body;
    } else {
      ASSERT_FALSE(patch) << c.body;
      EXPECT_EQ(patch.error().message(), c.message) << c.body;
    }
  }
}

}  // namespace
}  // namespace brelk
