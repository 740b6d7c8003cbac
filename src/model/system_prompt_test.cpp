/*
 * Checks the text that build_system_prompt assembles by writing real files into a temporary
 * directory, pointing a Config at them and comparing pieces of the resulting string. The order
 * pinned here is base text, profile files, surface line, working directory paragraph, sudo note,
 * sub-agent note and image note, with the skill list standing right before the working directory
 * paragraph. Line breaks between sections are part of the contract, so many expectations span the
 * join of two sections. The last test covers parse_skill_front_matter alone, on strings instead of
 * files.
 */
#include "model/system_prompt.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

class SystemPromptTest : public ::testing::Test {
 protected:
  // These are names and nothing more: a directory comes into being when a test writes into it, and
  // the test without skills relies on that.
  SystemPromptTest() {
    config_.sessions_dir = (dir_.path() / "sessions").string();
    config_.skills_dir = (dir_.path() / "skills").string();
    config_.tickets_dir = (dir_.path() / "tickets").string();
  }

  // A failed ASSERT returns from this helper but not from the calling test, which is marked failed
  // and runs on.
  void write(const fs::path& path, const std::string& content) {
    ASSERT_TRUE(make_directories(path.parent_path()));
    ASSERT_TRUE(write_file(path, content));
  }

  // Leaving out `surface` means no surface line at all, which differs from passing an empty
  // string; leaving out `helper` means there is no sudo broker.
  std::string build(std::optional<std::string_view> surface = std::nullopt,
                    std::optional<std::string> helper = std::nullopt) {
    return build_system_prompt(config_, surface, helper);
  }

  // Stands for the instance directory: the profile files are looked up here because it is the
  // parent of sessions_dir.
  TempDir dir_;
  Config config_;
};

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  // The search resumes one byte after a hit, so overlapping matches count: three line breaks in a
  // row hold "\n\n" twice.
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST_F(SystemPromptTest, BuiltInBaseOpensThePromptAndThePromptEndsWithoutALineBreak) {
  std::string prompt = build();
  EXPECT_TRUE(
      prompt.starts_with("Ты агент. Работаешь через инструменты. `run` исполняет shell-команду."));
  EXPECT_NE(prompt.find(std::string("Первичный источник документации о самом brelk — ") +
                        std::string(kDocumentationIndex) + " (плейнтекст:"),
            std::string::npos);
  EXPECT_EQ(count_of(prompt, "Текущая поверхность"), 0u);
  EXPECT_EQ(count_of(prompt, "\n\n"), 0u);  // no profile files, no surface
  EXPECT_TRUE(prompt.ends_with("сперва сохрани в файл командой через run."));
}

TEST_F(SystemPromptTest, ReplacementBaseIsUsedWholeAndAMissingOneFallsBack) {
  write(dir_.path() / "base.txt", "Своя основа.\n");
  config_.system_prompt = (dir_.path() / "base.txt").string();
  std::string prompt = build();
  // The file's own line break is kept and one more joins the next paragraph, hence the blank line;
  // a base of "B" without a line break gives "B\nРабочий каталог".
  EXPECT_TRUE(prompt.starts_with("Своя основа.\n\nРабочий каталог: ")) << prompt;
  EXPECT_EQ(count_of(prompt, "Ты агент."), 0u);

  config_.system_prompt = (dir_.path() / "missing.txt").string();
  EXPECT_TRUE(build().starts_with("Ты агент."));

  // The bytes FF and FE never occur in UTF-8, so a base that exists and can be read is still
  // turned down for its encoding.
  write(dir_.path() / "latin1.txt", std::string("\xff\xfe"));
  config_.system_prompt = (dir_.path() / "latin1.txt").string();
  EXPECT_TRUE(build().starts_with("Ты агент."));
}

TEST_F(SystemPromptTest, ProfileFilesFollowTheBaseInOrderAndEmptyOrUnreadableOnesAddNothing) {
  config_.system_prompt = (dir_.path() / "base.txt").string();
  write(dir_.path() / "base.txt", "B");
  write(dir_.path() / "soul.md", "душа");
  write(dir_.path() / "memory.md", "x\n");
  ASSERT_TRUE(make_directories(dir_.path() / "user.md"));  // a directory cannot be read
  // A blank line goes before a profile file and a single line break after the last one. The blank
  // line after x is the file's own "\n" plus that single one.
  EXPECT_TRUE(build().starts_with("B\n\nдуша\n\nx\n\nРабочий каталог: "));

  // The directory has to go first, or the file of the same name could not be written.
  fs::remove(dir_.path() / "user.md");
  write(dir_.path() / "user.md", std::string("\xc3("));  // not UTF-8
  // Content of nothing but white space counts as empty. The expected "B\nРабочий каталог" also
  // shows that skipped files leave no separators behind.
  write(dir_.path() / "soul.md", " \n\t\n");
  write(dir_.path() / "memory.md", "");
  EXPECT_TRUE(build().starts_with("B\nРабочий каталог: "));
}

TEST_F(SystemPromptTest, SurfaceLineFollowsTheProfileFiles) {
  config_.system_prompt = (dir_.path() / "base.txt").string();
  write(dir_.path() / "base.txt", "B");
  write(dir_.path() / "user.md", "u");
  // An unknown surface and an empty one both get the general wording, so a surface that was passed
  // in is never dropped silently.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tui", "Текущая поверхность: терминал."},
      {"web", "Текущая поверхность: веб-клиент."},
      {"telegram", "Текущая поверхность: Telegram, личный чат."},
      {"cli", "Текущая поверхность: другая поверхность."},
      {"", "Текущая поверхность: другая поверхность."},
  };
  for (const auto& [surface, line] : cases) {
    EXPECT_TRUE(build(surface).starts_with("B\n\nu\n\n" + std::string(line) + "\nРабочий каталог"))
        << surface;
  }
}

TEST_F(SystemPromptTest, SkillsAreListedByNameThenDescriptionFromTheirFrontMatter) {
  const fs::path skills = config_.skills_dir;
  // Covers CRLF line ends, quotes and extra spaces around values, and a repeated key, where the
  // later description replaces "first".
  write(skills / "zeta-dir" / "SKILL.md",
        "---\r\nname: \"Zeta\"\r\ndescription:  first \r\ndescription: \"во всём\"\r\n---\r\n");
  // Without an opening --- the `name:` line is plain text, so the directory name is listed with an
  // empty description.
  write(skills / "alpha" / "SKILL.md", "# без front matter\nname: ignored\n");
  // An empty name falls back to the directory name, and a block that is never closed is still read
  // to the end of the file.
  write(skills / "beta" / "SKILL.md", "---\nname:\ndescription: unclosed\n");
  // Shares the name beta with the entry above, so the description decides their order: "a" comes
  // before "unclosed". The name after the closing --- is ignored.
  write(skills / "dup" / "SKILL.md", "---\nname: beta\ndescription: a\n---\nname: late\n");
  write(skills / "notes.txt", "a plain file entry");
  ASSERT_TRUE(make_directories(skills / "empty"));

  std::string prompt = build();
  // Names sort by byte value, which puts the capital Z of Zeta before alpha. Neither notes.txt nor
  // the directory without a SKILL.md appears.
  std::string expected = "\nСкиллы (" + skills.string() +
                         ") — как работать в незнакомой части проекта: прочитай подходящий прежде "
                         "чем действовать, рядом с ним могут быть references/ с деталями и "
                         "scripts/ для запуска.\n"
                         "- Zeta: во всём\n"
                         "- alpha: \n"
                         "- beta: a\n"
                         "- beta: unclosed\n"
                         "\nРабочий каталог: ";
  EXPECT_NE(prompt.find(expected), std::string::npos) << prompt;
}

TEST_F(SystemPromptTest, NoSkillsDirectoryOrNoSkillsAddsNothing) {
  EXPECT_EQ(count_of(build(), "Скиллы"), 0u);
  // A skills directory that yields no skill must not leave a heading with nothing under it.
  ASSERT_TRUE(make_directories(fs::path(config_.skills_dir) / "nothing-here"));
  EXPECT_EQ(count_of(build(), "Скиллы"), 0u);
}

TEST_F(SystemPromptTest, WorkingDirectoryParagraphNamesTicketsAndTheMovedInstanceMemory) {
  // Moving sessions_dir alone moves the profile lookup to its new parent, while tickets_dir keeps
  // its own setting.
  config_.sessions_dir = (dir_.path() / "elsewhere" / "sessions").string();
  write(dir_.path() / "elsewhere" / "memory.md", "помню");
  // A decoy at the former place, which must not be picked up.
  write(dir_.path() / "memory.md", "не та память");
  std::string prompt = build();
  EXPECT_EQ(count_of(prompt, "не та память"), 0u);
  EXPECT_NE(prompt.find("\n\nпомню\nРабочий каталог: " + fs::current_path().string() +
                        " — инструменты и команды выполняются в нём.\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("сразу допиши тикет в " + config_.tickets_dir + ": markdown-файл"),
            std::string::npos);
  EXPECT_NE(prompt.find("История.\nЧто куда:"), std::string::npos);
  EXPECT_NE(prompt.find("— строка в " + (dir_.path() / "elsewhere" / "memory.md").string() +
                        " (дописывая, сжимай, а не удлиняй).\nКоманды с sudo"),
            std::string::npos);
}

TEST_F(SystemPromptTest, InstanceNoteStandsBetweenTheTicketSentenceAndTheNextLine) {
  config_.instance_git = true;
  const std::string instance = dir_.path().string();
  // The note fills the gap between "История." and the line break before "Что куда:", which are
  // adjacent when instance_git is left alone. The -c options give git an identity for this one
  // commit, so none has to be configured.
  EXPECT_NE(build().find("История. Не откладывай на потом: инстанс — локальный git-репозиторий, "
                         "тикет коммить сразу (`git -C " +
                         instance + " add tickets && git -C " + instance +
                         " -c user.name=brelk -c user.email=" + std::string(kInstanceCommitterEmail) +
                         " commit -m \"ticket: <кратко>\"`), иначе тикеты копятся "
                         "незакоммиченными.\nЧто куда:"),
            std::string::npos);
}

TEST_F(SystemPromptTest, SudoNoteNamesTheBrokerOnlyWhenThereIsOne) {
  std::string with = build(std::nullopt, "/usr/local/bin/brelk-priv");
  EXPECT_NE(with.find("исполняет root-owned broker `/usr/local/bin/brelk-priv`: он сам скажет"),
            std::string::npos);
  // The two forms exclude each other, so either one is also checked for the absence of the other's
  // wording.
  EXPECT_EQ(count_of(with, "пароль спросит человек"), 0u);
  std::string without = build();
  EXPECT_NE(without.find("\nКоманды с sudo выполняй обычным `run`: пароль спросит человек."),
            std::string::npos);
  EXPECT_EQ(count_of(without, "broker"), 0u);
  // The sub-agent note follows either form.
  EXPECT_NE(without.find("а не ищи обход.\nУ тебя есть подагенты (тул `agent`)"), std::string::npos);
}

TEST_F(SystemPromptTest, ImageNoteOnlyWithAttachments) {
  // Relies on attachments being on in a default Config.
  EXPECT_TRUE(
      build().ends_with("только формулировку.\nИзображения (PNG/JPEG/GIF/WebP) смотри "
                        "через тул view — он отправляет файл модели картинкой; read и run "
                        "картинок не передают. Скриншот или кадр сперва сохрани в файл "
                        "командой через run."));
  config_.attachments = false;
  // With the image note gone the sub-agent note is last, and it too must end without a line break.
  EXPECT_TRUE(build().ends_with("он не видит твой контекст, только формулировку."));
}

TEST(SkillFrontMatterTest, KeysAndDefaults) {
  // The rows pin these rules: the fence must be the first line, though spaces around it are
  // allowed; quotes are stripped from both ends even when unbalanced, so three before and two
  // after still give q; a name that is empty after stripping falls back to "dir"; `names` does not
  // match `name`; no space is needed after the colon; keys after the closing fence are ignored.
  struct Case {
    std::string_view content, name, description;
  } cases[] = {
      {"", "dir", ""},
      {"---", "dir", ""},
      {"  ---  \n name: \"\"\"q\"\" \n---", "q", ""},
      {"---\nname: \"\"\n---", "dir", ""},
      {"---\nnames: x\ndescription:d\n---\ndescription: after", "dir", "d"},
      {"text\n---\nname: x\n---", "dir", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_skill_front_matter(c.content, "dir"),
              (SkillEntry{std::string(c.name), std::string(c.description)}))
        << c.content;
  }
}

}  // namespace
}  // namespace brelk
