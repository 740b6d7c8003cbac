#include "config/settings.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "config/cfg.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

TEST(Settings, SixteenKeysInListingOrder) {
  std::vector<std::string> keys(kSettingKeys.begin(), kSettingKeys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "subagent_model", "max_turns", "review_min_turns",
                                            "review_idle_seconds", "timeout_seconds", "max_result_chars",
                                            "reduce_output", "attachments", "ctx_window",
                                            "context_budget", "context_target", "memory_enabled",
                                            "memory_recall", "memory_retain", "memory_cmd"}));
}

TEST(Settings, ValuesOfTheConfigurationGivenInByteOrder) {
  TempDir dir;
  auto file = dir.path() / "config.toml";
  ASSERT_TRUE(write_file(file,
                         "model = \"top\"\nkey_env = \"TOP\"\nactive_provider = \" p \"\n"
                         "subagent_model = \"sub\"\nmax_turns = 7\nctx_window = 128000\n"
                         "context_target = 0\nreduce_output = false\n"
                         "[providers.p]\nbase_url = \"https://p\"\nmodel = \"pm\"\n"
                         "[providers.q]\n"
                         "[memory]\nrecall = { session = {} }\nretain = false\n"));
  auto config = load_config(file);
  ASSERT_TRUE(config);
  EXPECT_EQ(boost::json::serialize(current_settings(*config)),
            R"({"active_provider":" p ","attachments":true,"base_url":"https://p",)"
            R"("context_budget":0,"context_target":0,"ctx_window":128000,"key_env":"TOP",)"
            R"("max_result_chars":24000,"max_turns":7,"memory_cmd":"","memory_enabled":true,)"
            R"("memory_recall":"session","memory_retain":false,"model":"pm",)"
            R"("providers_count":2,"reduce_output":false,"review_idle_seconds":600,)"
            R"("review_min_turns":20,"subagent_model":"sub","timeout_seconds":120})");
}

TEST(Settings, ValuesOfAConfigurationWithoutAFile) {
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

std::string message_of(const Result<std::vector<ConfigEdit>>& r) {
  return r ? std::string("(accepted)") : r.error().message();
}

TEST(SettingsEdit, JsonValuesTheCommandLineCannotMake) {
  TempDir dir;
  auto config = load_config(dir.path() / "config.toml");
  ASSERT_TRUE(config);
  struct Case {
    std::string json, message;
  } cases[] = {
      {R"([])", "правка должна быть объектом {ключ: значение}"},
      {R"("model")", "правка должна быть объектом {ключ: значение}"},
      {R"(7)", "правка должна быть объектом {ключ: значение}"},
      {R"({})", "пустая правка"},
      {R"({"max_turns": 2.5})", "max_turns: ожидается целое число"},
      {R"({"max_turns": 5.0})", "max_turns: ожидается целое число"},
      {R"({"max_turns": null})", "max_turns: ожидается целое число"},
      {R"({"max_turns": -1})", "max_turns: ожидается целое число"},
      {R"({"reduce_output": 1})", "reduce_output: ожидается true/false"},
      {R"({"memory_cmd": ["x"]})", "memory_cmd: ожидается строка"},
      {R"({"memory_cmd": "ab"})", "memory_cmd: управляющие символы в значении недопустимы"},
      {R"({"subagent_model": "x"})", "subagent_model: управляющие символы в значении недопустимы"},
      {R"({"model": "  "})", "model: пустой slug"},
      // Members are checked in byte order, whatever order they came in.
      {R"({"timeout_seconds": 0, "attachments": "yes"})", "attachments: ожидается true/false"},
      {R"({"Model": "x"})", "неизвестный ключ настройки: Model"},
      {R"({"max_turns": 100000, "review_idle_seconds": 86400, "memory_cmd": ""})", "(accepted)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(apply_settings_edit(*config, boost::json::parse(c.json))), c.message) << c.json;
  }
}

TEST(SettingsEdit, EditsInMemberOrderAndTheirEffectOnTheFile) {
  TempDir dir;
  auto file = dir.path() / "config.toml";
  ASSERT_TRUE(write_file(file, "# hand-written\n\nsubagent_model = \"old\"  # why\nmax_turns = 9\n"));
  auto config = load_config(file);
  ASSERT_TRUE(config);
  auto edits = apply_settings_edit(
      *config, boost::json::parse(R"({"subagent_model": "  ", "memory_recall": "session",)"
                                  R"( "model": " m1 ", "context_budget": 8000,)"
                                  R"( "context_target": 5000, "memory_retain": false})"));
  ASSERT_TRUE(edits) << edits.error().message();
  auto written = write_settings_edit(*config, *edits);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, file);
  EXPECT_EQ(*read_file(file),
            "# hand-written\n\nmax_turns = 9\ncontext_budget = 8000\ncontext_target = 5000\n"
            "model = \"m1\"\n\n[memory]\ncmd = \"memory\"\nrecall = \"session\"\n"
            "retain = false\n");

  // The view of the file as the edit left it.
  auto view = settings_json(*load_config(file), *written);
  EXPECT_EQ(view.at("path"), boost::json::value(file.string()));
  const auto& values = view.at("values").as_object();
  EXPECT_EQ(values.at("subagent_model"), "");
  EXPECT_EQ(values.at("model"), "m1");
  EXPECT_EQ(values.at("memory_cmd"), "memory");
  EXPECT_EQ(values.at("memory_recall"), "session");
  EXPECT_TRUE(boost::json::serialize(view).starts_with(R"({"path":")"));
}

TEST(SettingsEdit, BudgetAndTargetAreCheckedAgainstTheFile) {
  TempDir dir;
  auto file = dir.path() / "config.toml";
  auto check = [&](const std::string& content, const std::string& json) {
    EXPECT_TRUE(write_file(file, content));
    auto config = load_config(file);
    EXPECT_TRUE(config);
    return message_of(apply_settings_edit(*config, boost::json::parse(json)));
  };
  const std::string zero_budget =
      "context_target задан, а context_budget = 0 (авто по окну): непонятно, с чем сравнивать "
      "цель — задай бюджет явно";
  EXPECT_EQ(check("context_budget = 0\n", R"({"context_target": 5000})"), zero_budget);
  EXPECT_EQ(check("", R"({"context_budget": 8000, "context_target": 5000})"), "(accepted)");
  EXPECT_EQ(check("", R"({"context_budget": 4000, "context_target": 5000})"),
            "context_target 5000 больше context_budget 4000");
  EXPECT_EQ(check("context_budget = 6000\n", R"({"context_target": 6000})"), "(accepted)");
  EXPECT_EQ(check("context_budget = 6000\n", R"({"context_target": 6001})"),
            "context_target 6001 больше context_budget 6000");
  // A file that already disagrees takes no edit until one repairs it.
  const std::string broken = "context_target = 5000\ncontext_budget = 0\n";
  EXPECT_EQ(check(broken, R"({"max_turns": 3})"), zero_budget);
  EXPECT_EQ(check(broken, R"({"context_target": 0})"), "(accepted)");
  EXPECT_EQ(check(broken, R"({"context_budget": 5000})"), "(accepted)");
  EXPECT_EQ(check(broken, R"({"context_budget": 100000001})"),
            "context_budget: вне диапазона 0..100000000");
}

TEST(SettingsEdit, ModelIsRefusedWhileAProfileIsNamed) {
  TempDir dir;
  auto file = dir.path() / "config.toml";
  auto check = [&](const std::string& content) {
    EXPECT_TRUE(write_file(file, content));
    auto config = load_config(file);
    EXPECT_TRUE(config);
    return message_of(apply_settings_edit(*config, boost::json::parse(R"({"model": "x"})")));
  };
  // Whether the profile exists does not matter.
  EXPECT_EQ(check("active_provider = \" work \"\n"),
            "model: модель задаёт активный профиль «work» — меняй её в профиле" + std::string(26, ' ') +
                "(раздел «провайдеры»), либо переключись на другой");
  EXPECT_EQ(check("active_provider = \"   \"\n"), "(accepted)");
}

}  // namespace
}  // namespace brelk
