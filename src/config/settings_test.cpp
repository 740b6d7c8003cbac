#include "config/settings.h"

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/cfg.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

TEST(Settings, SixteenKeysInListingOrder) {
  std::vector<std::string> keys(kSettingKeys.begin(), kSettingKeys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "model", "subagent_model", "max_turns", "review_min_turns",
                      "review_idle_seconds", "timeout_seconds", "max_result_chars",
                      "reduce_output", "attachments", "ctx_window", "context_budget",
                      "context_target", "memory_enabled", "memory_recall", "memory_retain",
                      "memory_cmd"}));
}

TEST(Settings, ValuesComeFromTheFileAsItIsNowInByteOrder) {
  TempDir dir;
  auto file = dir.path() / "config.toml";
  ASSERT_TRUE(write_file(file, "model = \"top\"\n"));
  auto config = load_config(file);
  ASSERT_TRUE(config);
  ASSERT_TRUE(write_file(file,
                         "model = \"top\"\nkey_env = \"TOP\"\nactive_provider = \" p \"\n"
                         "subagent_model = \"sub\"\nmax_turns = 7\nctx_window = 128000\n"
                         "context_target = 0\nreduce_output = false\n"
                         "[providers.p]\nbase_url = \"https://p\"\nmodel = \"pm\"\n"
                         "[providers.q]\n"
                         "[memory]\nrecall = { session = {} }\nretain = false\n"));
  EXPECT_EQ(boost::json::serialize(current_settings(*config)),
            R"({"active_provider":" p ","attachments":true,"base_url":"https://p",)"
            R"("context_budget":0,"context_target":0,"ctx_window":128000,"key_env":"TOP",)"
            R"("max_result_chars":24000,"max_turns":7,"memory_cmd":"","memory_enabled":true,)"
            R"("memory_recall":"session","memory_retain":false,"model":"pm",)"
            R"("providers_count":2,"reduce_output":false,"review_idle_seconds":600,)"
            R"("review_min_turns":20,"subagent_model":"sub","timeout_seconds":120})");
}

TEST(Settings, FallsBackToTheGivenConfigWhenTheFileCannotBeRead) {
  TempDir dir;
  auto config = load_config(dir.path() / "missing.toml");
  ASSERT_TRUE(config);
  config->model = "held";
  config->max_turns = 3;
  auto values = current_settings(*config);
  EXPECT_EQ(values.size(), 20u);
  EXPECT_EQ(values.at("model"), "held");
  EXPECT_EQ(values.at("max_turns"), 3u);
  EXPECT_EQ(values.at("subagent_model"), "");
  EXPECT_EQ(values.at("memory_cmd"), "memory");
  EXPECT_EQ(values.at("memory_recall"), "always");
  EXPECT_EQ(values.at("providers_count"), 0u);
}

}  // namespace
}  // namespace brelk
