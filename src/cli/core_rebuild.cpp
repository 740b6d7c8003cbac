/*
 * Rebuilds the core and replaces the copy installed on the search path. The steps run in a fixed
 * order: build, ask for the target directory, find the installed file, then check the run's result
 * and `verify` before copying. Each step that stops the process yields one line of text, which
 * rebuild_core prints; it returns nothing, so a failure here reaches the caller only as that line.
 */
#include "cli/core_rebuild.h"

#include <fmt/format.h>

#include "cli/build_tool.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/spawn_wait.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

std::string failed(const std::string& why) {
  return fmt::format("[brelk] пересборка ядра не удалась: {}\n", why);
}

// `built` is compared as it stands first, which spares resolving it when it is already canonical.
bool same_path(const fs::path& installed, const fs::path& built) {
  auto a = canonical_path(installed);
  if (!a) return false;  // no canonical form: no comparison
  if (*a == built) return true;
  auto b = canonical_path(built);
  return b && *a == *b;
}

// The line that tells what came of it; empty when there is nothing to say.
std::string rebuild_and_install(const CoreRebuild& rebuild, std::ostream& err) {
  // Flushed so that earlier messages come out before those of the build tool.
  err << std::flush;
  auto build = spawn_and_wait(std::string(kBuildTool), {"build"}, rebuild.repo_root);
  if (!build) return failed(build.error().message());
  if (!build->success()) return failed(fmt::format("{} build завершился с ошибкой", kBuildTool));

  auto target = build_target_dir(rebuild.repo_root);
  if (!target) return failed(target.error().message());
  const fs::path built = *target / "debug" / kCoreFileName;

  auto installed = find_installed_core(rebuild.path_list);
  if (!installed) return "[brelk] brelk не найден в PATH — бинарник только пересобран\n";
  // The installed file is the build output itself, so the build has already updated it.
  if (same_path(*installed, built)) return {};

  if (!rebuild.run_ok) {
    return fmt::format("[brelk] прогон не закончился успешно — {} не заменён\n", installed->string());
  }
  // Without checks to run there is nothing that vouches for the new core.
  Status checked = rebuild.verify ? rebuild.verify() : Status(Error("нет проверок"));
  if (!checked) {
    return fmt::format("[brelk] verify не прошёл — {} не заменён: {}\n", installed->string(),
                       checked.error().message());
  }
  // Reached only after a successful run and passed checks, so until here the installed file is
  // untouched.
  if (auto copied = copy_file_atomically(built, *installed); !copied) {
    return failed(copied.error().message());
  }
  return fmt::format("[brelk] бинарник обновлён: {}\n", installed->string());
}

}  // namespace

std::optional<fs::path> find_installed_core(std::string_view path_list) {
  std::size_t start = 0;
  // "<=" lets an empty last entry be looked at too. For "/a:/b", of length 5, start goes 0, 3, 6
  // and the loop ends.
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    const fs::path dir(path_list.substr(start, end - start));
    start = end + 1;
    // Empty and relative entries depend on the current directory, so they are skipped.
    if (!dir.is_absolute()) continue;
    const fs::path candidate = dir / kCoreFileName;
    // A symlink is passed over and the search goes on, so a later directory with a regular file
    // can still match.
    if (path_is_file(candidate) && path_is_symlink(candidate) == false) return candidate;
  }
  return std::nullopt;
}

void rebuild_core(const CoreRebuild& rebuild, std::ostream& err) {
  const std::string line = rebuild_and_install(rebuild, err);
  err << line << std::flush;
}

}  // namespace brelk
