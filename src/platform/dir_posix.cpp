/*
 * Thin wrappers over POSIX calls for links, file identity, exclusive copies, temporary directories
 * and the current directory. Each turns errno into an Error through errno_error, except the two
 * yes/no queries, which fold a failure into nullopt or false. The copy is the one operation with
 * several steps, and from the moment its target exists each failure path must remove it.
 */
#include "platform/dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

std::optional<bool> path_is_symlink(const std::filesystem::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return S_ISLNK(st.st_mode);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status make_hard_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (::link(target.c_str(), link.c_str()) != 0) return errno_error(errno);
  return {};
}

Status copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_error(errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    // The code is saved first because close may overwrite errno.
    int e = errno;
    ::close(in);
    return errno_error(e);
  }
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. O_EXCL makes
  // the target surely our own, which is what allows the unlink on failure.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return errno_error(e);
  }
  // Takes the code by value, so errno is read before the closes and the unlink can change it.
  auto fail = [&](int e) {
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
    return Status(errno_error(e));
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    // A write may take less than it was given: if 40000 of 65536 bytes go out, the next round
    // writes the remaining 25536 from buf + 40000.
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += w;
    }
  }
  // The umask may have narrowed the mode at creation.
  if (::fchmod(out, st.st_mode & 07777) != 0) return fail(errno);
  if (::fsync(out) != 0) return fail(errno);
  ::close(in);
  // A close can still report a failed write. `fail` is not used here, since it would close both
  // descriptors a second time.
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(to.c_str());
    return errno_error(e);
  }
  return {};
}

Result<std::filesystem::path> make_private_temp_directory(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, otherwise the directory would land in the root.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X's inside tmpl itself, so afterwards tmpl holds the real name.
  if (!::mkdtemp(tmpl.data())) return errno_error(errno);
  return std::filesystem::path(tmpl);
}

Result<std::filesystem::path> current_directory() {
  std::string buf(256, '\0');
  // ERANGE means the path did not fit: the buffer doubles from 256 to 512, 1024 and so on until it
  // does.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return errno_error(errno);
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return std::filesystem::path(buf);
}

Status set_current_directory(const std::filesystem::path& dir) {
  if (::chdir(dir.c_str()) != 0) return errno_error(errno);
  return {};
}

}  // namespace brelk
