/*
 * Keeps a session's working directory in a small text file and turns paths given as text into
 * normalised ones. store_session_cwd resolves and checks a directory before writing it, and
 * session_cwd checks it again when reading, because it may have disappeared in between. The path
 * functions work on the text alone; only the store and read steps look at the disk.
 */
#include "tools/session_cwd.h"

#include <string>
#include <vector>

#include "base/unicode.h"
#include "log/session_paths.h"
#include "platform/dir.h"
#include "platform/fs.h"

namespace brelk {

namespace fs = std::filesystem;

fs::path current_dir_or_dot() {
  auto cwd = current_directory();
  return cwd ? *cwd : fs::path(".");
}

fs::path session_cwd(const fs::path& transcript) {
  if (auto text = read_text_file(session_output_dir(transcript) / "cwd")) {
    // Trimming removes the newline that store_session_cwd appends.
    std::string_view stored = trim(*text);
    if (!stored.empty() && path_is_directory(fs::path(std::string(stored)))) {
      return fs::path(std::string(stored));
    }
  }
  return current_dir_or_dot();
}

fs::path normalize_lexically(const fs::path& path) {
  bool absolute = false;
  std::vector<std::string> parts;
  for (const auto& component : path) {
    const std::string c = component.string();
    if (c == "/") {
      absolute = true;
    } else if (c.empty() || c == ".") {
      continue;
    } else if (c == "..") {
      // An earlier ".." cannot be folded away. For "a/../../b", "a" is pushed and popped, the
      // second ".." is kept, and the result is "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(c);
      }
      // Above the root there is only the root.
    } else {
      parts.push_back(c);
    }
  }
  fs::path out = absolute ? fs::path("/") : fs::path();
  for (const auto& p : parts) out /= p;
  // Only a relative path can end up empty, as with "a/.."; an absolute one still has its "/".
  if (out.empty()) return ".";
  return out;
}

fs::path resolve_in_session_cwd(std::string_view text, const fs::path& base) {
  fs::path p{std::string(text)};
  if (p.is_absolute()) return normalize_lexically(p);
  return normalize_lexically(base / p);
}

void store_session_cwd(const fs::path& transcript, std::string_view text, const fs::path& base) {
  const fs::path resolved = resolve_in_session_cwd(text, base);
  // The path is still relative when both text and base are; storing it would tie its meaning to
  // whichever process reads it.
  if (!resolved.is_absolute() || !path_is_directory(resolved)) return;
  const fs::path dir = session_output_dir(transcript);
  (void)make_private_directories(dir);
  // Replaced whole, so a reader in another process never sees half a path.
  const fs::path file = dir / "cwd";
  (void)replace_secret_file_atomically(file, unique_temp_path(file),
                                       to_valid_utf8(resolved.string()) + "\n");
}

}  // namespace brelk
