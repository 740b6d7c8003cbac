// The system message that opens every projected conversation: the base text
// (built in, or the file `system_prompt` names), the profile files of the
// instance directory, the surface, the skills, the working-directory and
// tickets paragraph and the fixed notes. Reads files afresh on every call and
// caches nothing; every unreadable file is skipped silently.
#ifndef BRELK_MODEL_SYSTEM_PROMPT_H_
#define BRELK_MODEL_SYSTEM_PROMPT_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace brelk {

// Where the base text sends the model for documentation about the harness
// itself: the repository's own docs directory.
inline constexpr std::string_view kDocumentationIndex = "docs/";

// The author of ticket commits in an instance repository.
inline constexpr std::string_view kInstanceCommitterEmail = "brelk@localhost";

struct SkillEntry {
  std::string name;
  std::string description;
  bool operator==(const SkillEntry&) const = default;
};

// The skills of `skills_dir`, one per entry with a readable SKILL.md, sorted
// by name and then description (byte order). Never fails: an unreadable
// directory gives none.
std::vector<SkillEntry> list_skills(const std::filesystem::path& skills_dir);

// The name and description of one SKILL.md's front matter; the name falls
// back to `entry_name` when the front matter gives none or an empty one.
SkillEntry parse_skill_front_matter(std::string_view content, std::string_view entry_name);

// `privileged_helper` is the privileged broker program as the tool
// environment finds it, privileged_helper_path() of the runtime (none when it
// does not exist); it picks the sudo note. It is passed in because the
// runtime library builds on this one. `surface` is the client surface ("tui", "web", "telegram", ...), none
// for no surface line. Never fails; the text has no trailing line break.
std::string build_system_prompt(const Config& config, std::optional<std::string_view> surface,
                                const std::optional<std::string>& privileged_helper);

}  // namespace brelk

#endif  // BRELK_MODEL_SYSTEM_PROMPT_H_
