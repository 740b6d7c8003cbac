/*
 * Exercises set_memory_settings and set_model_slug against real files in a temporary directory.
 * The usual path is to write a known text, read it as a Config through loaded(), make one edit and
 * compare the whole file byte for byte, so comments and spacing count too. Refusals are told apart
 * by their message.
 */
#include "config/edits.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/cfg.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// A failed load is recorded but does not stop the test, which goes on with a default Config.
Config loaded(const fs::path& file) {
  auto config = load_config(file);
  EXPECT_TRUE(config) << config.error().message();
  return config ? *config : Config{};
}

TEST(SetMemorySettings, ValueTextsAndWhatTheyWrite) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  const std::string original = "# mine\n[memory]\ncmd = \"m\"\nenabled = true   # keep\n";
  // The value text is read as TOML, so `true # a comment of its own` is just true and leaves the
  // file as it was, and 'off' comes out as "off". A bare always fails as TOML, while "Always"
  // parses and is refused only when the edited text is read back as a Config.
  struct Case {
    std::string key, value_text;
    std::string after;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"enabled", "false", "# mine\n[memory]\ncmd = \"m\"\nenabled = false   # keep\n", ""},
      {"enabled", "true # a comment of its own", original, ""},
      {"recall", "\"session\"", original + "recall = \"session\"\n", ""},
      {"recall", "'off'", original + "recall = \"off\"\n", ""},
      {"timeout_seconds", "30", original + "timeout_seconds = 30\n", ""},
      {"unknown_key", "\"kept\"", original + "unknown_key = \"kept\"\n", ""},
      {"timeout_seconds", "1.5", "", "timeout_seconds: неподдерживаемый тип значения 1.5"},
      {"tag", "[\"a\"]", "", "tag: неподдерживаемый тип значения [\"a\"]"},
      {"recall", "always", "", "recall: значение не разбирается как TOML: "},
      {"recall", "\"Always\"", "", "правка дала нечитаемый конфиг, отменена: "},
      {"timeout_seconds", "\"soon\"", "", "правка дала нечитаемый конфиг, отменена: "},
      {"timeout_seconds", "-5", "", "timeout_seconds: отрицательное число -5 недопустимо"},
  };
  // Each case starts from the same bytes and a fresh Config, because an accepted edit has changed
  // the file for the next one.
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(file, original));
    auto r = set_memory_settings(loaded(file), c.key, c.value_text);
    if (c.after.empty()) {
      ASSERT_FALSE(r) << c.key << "=" << c.value_text;
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      EXPECT_EQ(*read_file(file), original) << c.key << "=" << c.value_text;
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, file);
      EXPECT_EQ(*read_file(file), c.after) << c.key << "=" << c.value_text;
    }
  }
}

TEST(SetMemorySettings, ANewTableKeepsTheMemoryProgramInForce) {
  TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  ASSERT_TRUE(write_file(file, "model = \"m\"\n"));
  // The starting point matters: without [memory] the program in force is already "memory", though
  // the file does not say so.
  ASSERT_EQ(memory_settings(loaded(file)).cmd, "memory");
  ASSERT_TRUE(set_memory_settings(loaded(file), "enabled", "false"));
  // cmd has to be written along with the new table, as a [memory] table without cmd runs no
  // program.
  EXPECT_EQ(*read_file(file), "model = \"m\"\n\n[memory]\ncmd = \"memory\"\nenabled = false\n");
  auto settings = memory_settings(loaded(file));
  EXPECT_EQ(settings.cmd, "memory");
  EXPECT_FALSE(settings.enabled);
}

TEST(SetModelSlug, WritesTheTrimmedSlugAndCreatesAMissingFile) {
  TempDir dir;
  const fs::path file = dir.path() / "sub" / "config.toml";
  // The missing file loads without error, and the Config still carries its path; that is where the
  // edit goes when no path is given.
  Config config = loaded(file);
  auto r = set_model_slug(config, "  vendor/model-1 \t", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, file);
  EXPECT_EQ(*read_file(file), "model = \"vendor/model-1\"\n");

  // An explicit path wins over the one the Config was read from.
  const fs::path other = dir.path() / "other.toml";
  ASSERT_TRUE(write_file(other, "model = \"old\"  # chosen\n"));
  r = set_model_slug(config, "new", other);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, other);
  EXPECT_EQ(*read_file(other), "model = \"new\"  # chosen\n");
  EXPECT_EQ(*read_file(file), "model = \"vendor/model-1\"\n");
}

TEST(SetModelSlug, RefusalsLeaveTheFileAlone) {
  TempDir dir;
  // A blank slug is refused before anything is read: a directory in place of
  // the file would otherwise be the error.
  auto blank = set_model_slug(Config{}, " \u3000 ", dir.path());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "пустой slug модели");

  const fs::path file = dir.path() / "config.toml";
  // The active name has outer spaces that the table's name lacks, and the refusal below shows that
  // the two still match.
  const std::string profiled =
      "model = \"top\"\nactive_provider = \" team  box \"\n"
      "[providers.\"team  box\"]\nbase_url = \"https://x\"\nmodel = \"pm\"\n";
  ASSERT_TRUE(write_file(file, profiled));
  auto r = set_model_slug(loaded(file), "other", std::nullopt);
  ASSERT_FALSE(r);
  // Adjacent spaces in the finished message are halved, the name's too.
  EXPECT_EQ(r.error().message(),
            "модель задаёт активный профиль «team box»: меняй её в профиле (brelk providers, "
            "раздел «провайдеры» в вебе) или переключись на другой");
  EXPECT_EQ(*read_file(file), profiled);

  // An incomplete profile decides nothing, so the model is written.
  const std::string incomplete = "active_provider = \"p\"\n[providers.p]\nbase_url = \"https://x\"\n";
  ASSERT_TRUE(write_file(file, incomplete));
  ASSERT_TRUE(set_model_slug(loaded(file), "m2", std::nullopt));
  EXPECT_EQ(loaded(file).model, "m2");

  ASSERT_TRUE(write_file(file, "model = [\n"));
  // A default Config is passed with the path given separately, since loading this broken text
  // would already fail the test in loaded().
  r = set_model_slug(Config{}, "m3", file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(file.string() + ": ")) << r.error().message();
  EXPECT_EQ(*read_file(file), "model = [\n");
}

}  // namespace
}  // namespace brelk
