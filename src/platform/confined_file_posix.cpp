#include "platform/confined_file.h"

#include <cerrno>
#include <string>

#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

namespace {

bool inside(const std::string& root, const std::string& resolved) {
  if (resolved == root) return true;
  std::string prefix = root;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return resolved.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Result<ConfinedEntry> read_confined_entry(const std::filesystem::path& root,
                                          const std::filesystem::path& relative) {
  ConfinedEntry missing;
  const std::string joined = (root / relative).string();
  if (joined.find('\0') != std::string::npos) return missing;
  int fd;
  do {
    fd = ::open(joined.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return missing;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Where the descriptor really points, links and ".." resolved by the kernel.
  char resolved[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), resolved, PATH_MAX);
  if (n < 0) return errno_error(errno);
  if (!inside(root.string(), std::string(resolved, static_cast<std::size_t>(n)))) return missing;

  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  ConfinedEntry entry;
  if (S_ISDIR(st.st_mode)) {
    entry.kind = ConfinedEntry::Kind::kDirectory;
    return entry;
  }
  if (!S_ISREG(st.st_mode)) return missing;
  entry.kind = ConfinedEntry::Kind::kFile;
  entry.content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (got == 0) break;
    entry.content.append(buf, static_cast<std::size_t>(got));
  }
  return entry;
}

}  // namespace brelk
