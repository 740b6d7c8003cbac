/*
 * Opens a path first and asks afterwards where the descriptor leads, so the answer concerns the
 * very file that will be read. Both entry points share descriptor_path, which reads the kernel's
 * link under /proc/self/fd, and inside, which compares the result with a root. open_file_within
 * hands back an open reader, while read_confined_entry reads the content itself.
 */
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
  // The closing slash makes the match end at a component: "/s/a.out" becomes "/s/a.out/", which
  // "/s/a.outside" does not start with. A root of "/" already has it.
  std::string prefix = root;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return resolved.compare(0, prefix.size(), prefix) == 0;
}

// Where the descriptor really points, links and ".." resolved by the kernel.
Result<std::string> descriptor_path(int fd) {
  char resolved[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink(self.c_str(), resolved, PATH_MAX);
  if (n < 0) return errno_error(errno);
  return std::string(resolved, static_cast<std::size_t>(n));
}

}  // namespace

bool path_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  return inside(root.string(), path.string());
}

FileWithin open_file_within(const std::filesystem::path& path,
                            const std::vector<std::filesystem::path>& roots) {
  FileWithin out;
  const std::string text = path.string();
  // The C string would end at the zero byte and open a shorter name than the one given.
  if (text.find('\0') != std::string::npos) return out;
  int fd;
  do {
    // Non-blocking, so a FIFO cannot hold the caller; never a terminal.
    fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return out;
  FileReader reader = FileReader::adopt(fd);
  auto resolved = descriptor_path(fd);
  bool within = false;
  // When the descriptor's path cannot be determined, no root matches and the file is refused as
  // outside.
  for (const auto& root : roots) within = within || (resolved && inside(root.string(), *resolved));
  if (!within) {
    out.outcome = FileWithin::Outcome::kOutside;
    return out;
  }
  struct stat st {};
  // Asked after the containment check, so for something outside the roots the caller does not
  // learn what kind it is.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.outcome = FileWithin::Outcome::kNotFile;
    return out;
  }
  out.outcome = FileWithin::Outcome::kOpened;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.reader.emplace(std::move(reader));
  return out;
}

Result<ConfinedEntry> read_confined_entry(const std::filesystem::path& root,
                                          const std::filesystem::path& relative) {
  ConfinedEntry missing;
  // An absolute `relative` replaces `root` in this join; the check on the opened descriptor still
  // decides.
  const std::string joined = (root / relative).string();
  if (joined.find('\0') != std::string::npos) return missing;
  int fd;
  do {
    fd = ::open(joined.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return missing;
  // Closes the descriptor on the many return paths below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  auto resolved = descriptor_path(fd);
  if (!resolved) return resolved.error();
  if (!inside(root.string(), *resolved)) return missing;

  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  ConfinedEntry entry;
  if (S_ISDIR(st.st_mode)) {
    entry.kind = ConfinedEntry::Kind::kDirectory;
    return entry;
  }
  // FIFOs, sockets and devices are reported as missing.
  if (!S_ISREG(st.st_mode)) return missing;
  entry.kind = ConfinedEntry::Kind::kFile;
  // Only a hint: the loop reads until end of file, even if the size has changed since.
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
