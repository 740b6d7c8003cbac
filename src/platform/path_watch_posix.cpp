#include "platform/path_watch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/descriptor_posix.h"
#include "platform/fs.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;

// A directory on the way: what becomes of the entry that leads on, or of the
// directory itself. Events of its other entries are read and let go.
constexpr std::uint32_t kDirectoryEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                           IN_MASK_ADD;
// The file: its bytes, its mode and times, its removal or rename.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_MASK_ADD;

// File systems changed by this kernel alone, which reports every change.
// One that other hosts change too (NFS, SMB, FUSE, 9p) is not among them.
bool local_file_system(const fs::path& p) {
  static constexpr std::array<std::uint32_t, 14> kLocal = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0x794C7630,  // overlayfs
      0xF2F52010,  // f2fs
      0x2FC12FC1,  // zfs
      0xCA451A4E,  // bcachefs
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
      0x4D44,      // vfat
      0x2011BAB0,  // exfat
      0x7366746E,  // ntfs3
  };
  struct statfs st {};
  if (::statfs(p.c_str(), &st) != 0) return false;
  return std::ranges::find(kLocal, static_cast<std::uint32_t>(st.f_type)) != kLocal.end();
}

// Whether what stands at `p` is something a watch of its directory covers:
// nothing, or an entry that is not a link (a link may lead anywhere).
bool no_link_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return nothing_at(p);
  return !S_ISLNK(st.st_mode);
}

}  // namespace

PathWatch::PathWatch(std::filesystem::path file)
    : file_(std::move(file)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

PathWatch::~PathWatch() { close_fd(fd_); }

void PathWatch::note(Table& table, int wd, bool file, const std::string& name) {
  auto it = std::ranges::find(table, wd, &Watched::wd);
  if (it == table.end()) it = table.insert(table.end(), Watched{wd, false, {}});
  if (file) {
    it->file = true;
  } else if (std::ranges::find(it->names, name) == it->names.end()) {
    it->names.push_back(name);
  }
}

bool PathWatch::watch_directories(const fs::path& path, Table& table) const {
  std::vector<std::string> names;
  for (const fs::path& part : path.relative_path()) {
    if (!part.empty()) names.push_back(part.string());
  }
  if (names.empty()) return false;
  // A relative path is looked up from the working directory itself, wherever
  // it has been moved.
  fs::path dir = path.has_root_directory() ? path.root_path() : fs::path(".");
  for (const std::string& name : names) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kDirectoryEvents);
    if (wd < 0) {
      // Not there, or not a directory: the watch above sees it made.
      return (errno == ENOENT || errno == ENOTDIR) && no_link_at(dir);
    }
    if (!local_file_system(dir)) return false;
    note(table, wd, false, name);
    dir /= name;
  }
  return true;
}

bool PathWatch::watch_file(Table& table) const {
  const int wd = ::inotify_add_watch(fd_, file_.c_str(), kFileEvents);
  if (wd >= 0) {
    if (!local_file_system(file_)) return false;
    note(table, wd, true, {});
    return true;
  }
  // No file yet: its directory's watch sees it come, unless a link stands
  // there that leads elsewhere.
  return (errno == ENOENT || errno == ENOTDIR) && nothing_at(file_);
}

void PathWatch::arm() {
  std::lock_guard arming(arm_mutex_);
  {
    std::lock_guard lock(mutex_);
    clean_ = false;
    drain(false);
  }
  // Top down, each directory before the entry in it: one made or replaced
  // after its parent was watched is an event.
  Table table;
  bool armed = fd_ >= 0 && watch_directories(file_, table);
  if (armed) {
    // Where the links lead: the directories of the link targets.
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(file_, error);
    armed = !error && (resolved == file_ || watch_directories(resolved, table)) && watch_file(table);
  }
  std::lock_guard lock(mutex_);
  for (const Watched& old : table_) {
    if (std::ranges::find(table, old.wd, &Watched::wd) == table.end()) {
      (void)::inotify_rm_watch(fd_, old.wd);
    }
  }
  table_ = std::move(table);
  // What came while the watches were set is judged by them.
  const bool changed = drain(true);
  clean_ = armed && !changed;
}

bool PathWatch::quiet() {
  // Nothing waiting and no read of it meanwhile: nothing came since the
  // last read judged what came before.
  const std::uint64_t drains = drains_.load();
  if (drains % 2 == 0 && clean_.load() && !pending() && drains_.load() == drains && clean_.load()) {
    return true;
  }
  std::lock_guard lock(mutex_);
  if (!clean_.load()) return false;
  drain(true);
  return clean_.load();
}

bool PathWatch::pending() const {
  int bytes = 0;
  return ::ioctl(fd_, FIONREAD, &bytes) != 0 || bytes > 0;
}

bool PathWatch::drain(bool judge) {
  if (fd_ < 0) return true;
  ++drains_;
  bool concerned = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Anything but an empty queue leaves unknown what happened.
      if (n == 0 || errno != EAGAIN) concerned = true;
      break;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      if (judge && ((event.mask & IN_Q_OVERFLOW) != 0 || concerns(event.wd, event.len == 0, name))) {
        concerned = true;
      }
      at += sizeof(inotify_event) + event.len;
    }
  }
  if (judge && concerned) clean_ = false;
  ++drains_;
  return concerned;
}

bool PathWatch::concerns(int wd, bool self, const char* name) const {
  const auto it = std::ranges::find(table_, wd, &Watched::wd);
  // A watch no longer on the way (a replaced file, a removed directory)
  // sees nothing that leads to the file.
  if (it == table_.end()) return false;
  if (it->file || self) return true;
  return std::ranges::find(it->names, std::string_view(name)) != it->names.end();
}

}  // namespace brelk
