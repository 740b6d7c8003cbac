/*
 * Wraps POSIX and Linux file calls so that failures come back as Status or Result values instead
 * of exceptions, often with a sentence naming the path. Small helpers carry the shared work: Fd
 * owns a descriptor, write_all and read_all_from move the bytes, and at_path adds the path to a
 * bare system error. Replacing a file follows one order: create a temp exclusively, write it, sync
 * it, close it, then rename it over the target. Descriptor checks are preferred where the object
 * examined must be the object used. The errno value stays inside the error, so callers can still
 * test for a missing file.
 */
#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <locale.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/unicode.h"
#include "platform/descriptor_shortage.h"
#include "platform/own_directory.h"
#include "platform/random.h"

namespace brelk {

// The locale object is built on the first call and kept until the process ends. If newlocale
// fails, the text comes from strerror instead, so a caller gets a message either way.
std::string system_reason(int code) {
  // The locale of the environment, for messages only and never made global:
  // the rest of the program keeps the C locale.
  static const locale_t messages = ::newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(0));
  std::string reason = messages != static_cast<locale_t>(0) ? ::strerror_l(code, messages)
                                                            : std::strerror(code);
  if (is_descriptor_shortage(code)) reason += fmt::format(" — {}", kDescriptorShortageNote);
  return reason;
}

Error errno_error(int code) { return Error::os(code, system_reason(code)); }

// The code is stored beside the finished sentence, so a caller can still ask whether the file was
// missing.
Error path_error(FileAction action, const std::filesystem::path& path, int code) {
  return Error::os_at(code, path_failure_text(action, path, system_reason(code)));
}

// With kWrite, "/d/s.jsonl" and the reason "X" the result is "не удалось записать /d/s.jsonl: X".
// A POSIX name may hold arbitrary bytes, so the path goes through to_valid_utf8 before it enters
// the message.
std::string path_failure_text(FileAction action, const std::filesystem::path& path,
                              std::string_view reason) {
  std::string_view verb;
  switch (action) {
    case FileAction::kOpen:
      verb = "открыть";
      break;
    case FileAction::kRead:
      verb = "прочитать";
      break;
    case FileAction::kWrite:
      verb = "записать";
      break;
    case FileAction::kCreateDirectory:
      verb = "создать каталог";
      break;
    case FileAction::kRename:
      verb = "переименовать";
      break;
    case FileAction::kRemove:
      verb = "удалить";
      break;
  }
  return fmt::format("не удалось {} {}: {}", verb, to_valid_utf8(path.native()), reason);
}

namespace {

// Sole owner of a descriptor. A negative number means it holds nothing, so the result of open can
// be wrapped first and checked afterwards. Copying is forbidden because two owners would close the
// same number twice, and the second close could hit a file opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Ends ownership without closing. It is needed where the result of close must be seen, or where
  // the descriptor passes to a caller or a thread.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// A write may accept fewer bytes than offered. If 10 bytes are given and 4 are taken, done becomes
// 4 and the next call offers the remaining 6. Empty content succeeds without a system call.
Status write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// An OS error of a step on `path` told with the path; other errors as they are.
Error at_path(FileAction action, const std::filesystem::path& path, Error e) {
  // Both conditions matter: an error without a system code has no reason to rebuild the sentence
  // from, and one that names a path already would otherwise be wrapped twice.
  if (e.os_code() && !e.names_path()) return path_error(action, path, *e.os_code());
  return e;
}

}  // namespace

namespace {

constexpr const char* kSymlinkRefused = "символическая ссылка — через ссылки не открываю";
constexpr const char* kNotRegularRefused =
    "не обычный файл (каталог, канал или устройство) — не открываю";

Result<std::string> read_all_from(int raw_fd);

}  // namespace

// On success the caller owns the descriptor and must close it. The type is checked on the opened
// descriptor, not on the path, so the file examined is the one handed back even if the name
// changes meanwhile.
Result<int> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no peer. O_NOFOLLOW concerns only
    // the last component of the path; links among the parent directories are still followed.
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    // ELOOP is how O_NOFOLLOW reports a link in the last component.
    if (e == ELOOP) return Error(kSymlinkRefused);
    // A FIFO without a reader refuses a non-blocking writer.
    if (e == ENXIO) return Error(kNotRegularRefused);
    // A directory refuses being opened for writing before we could look.
    if (e == EISDIR) return Error(kNotRegularRefused);
    return path_error(FileAction::kOpen, path, e);
  }
  // Closes the descriptor on the refusals below; release() at the end hands it to the caller.
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return path_error(FileAction::kOpen, path, errno);
  if (!S_ISREG(st.st_mode)) return Error(kNotRegularRefused);
  // Non-blocking mode was wanted for the open alone. The current flags are read first so that
  // clearing this one keeps the others, such as O_APPEND.
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0)
    return path_error(FileAction::kOpen, path, errno);
  return owned.release();
}

// read_all_from takes over the descriptor and closes it, so it must not be closed here as well.
Result<std::string> read_regular_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return fd.take_error();
  return read_all_from(*fd);
}

// Follows links and does not check the file type. A directory opens for reading without complaint
// and fails only at the first read, with EISDIR. The error holds the system's reason but not the
// path.
Result<std::string> read_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return errno_error(errno);
  return read_all_from(raw);
}

namespace {

// Reads `raw_fd` to its end and closes it.
Result<std::string> read_all_from(int raw_fd) {
  Fd fd(raw_fd);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // A read of zero bytes marks the end. The size is not asked for in advance, so files that
    // report size zero but have content, as under /proc, are read in full.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return Error("файл не в кодировке UTF-8");
  return bytes;
}

// Rewrites the file in place and does not sync it, so a reader may see it half written;
// replace_file_atomically avoids that. The mode given to open counts only when the file is
// created, which is why an existing file needs the separate narrowing below.
Status write_file(const std::filesystem::path& path, const std::string& content, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return path_error(FileAction::kWrite, path, errno);
  // A file an older run left readable to others is narrowed as it is written.
  if ((mode & 077) == 0) (void)keep_open_file_private(fd.get());
  if (auto written = write_all(fd.get(), content); !written) {
    return at_path(FileAction::kWrite, path, written.take_error());
  }
  return {};
}

namespace {

// Both paths must lie on one filesystem, or rename fails. If the write fails,
// write_new_file_synced has already cleaned up what it created, so only a failed rename needs an
// unlink here. A link at the target is itself replaced, not followed.
Status replace_with_mode(const std::filesystem::path& target, const std::filesystem::path& temp,
                         const std::string& content, unsigned mode) {
  if (auto s = write_new_file_synced(temp, content, mode); !s) return s;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first because the unlink may overwrite errno.
    int e = errno;
    ::unlink(temp.c_str());
    return path_error(FileAction::kWrite, target, e);
  }
  return {};
}

}  // namespace

// The umask narrows 0666 as for an ordinary new file. The old target's permission bits are not
// carried over.
Status replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                               const std::string& content) {
  return replace_with_mode(target, temp, content, 0666);
}

// The temp is created with 0600, so the secret does not pass through a file with wider permissions
// before the rename.
Status replace_secret_file_atomically(const std::filesystem::path& target,
                                      const std::filesystem::path& temp, const std::string& content) {
  return replace_with_mode(target, temp, content, 0600);
}

namespace {

// 16 hex digits from the random source; a failing source still gives a part
// that differs per call (time and a counter), and the exclusive create catches
// what is left.
std::string random_hex_part() {
  static std::atomic<std::uint64_t> fallback{0};
  std::uint64_t bits = 0;
  if (!fill_random(&bits, sizeof bits)) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds fill the upper half, nanoseconds stay below 2^30 in the lower half, and the counter
    // enters from bit 48. Two calls in the same nanosecond therefore still differ; the counter's
    // part repeats after 65536 calls.
    bits = (static_cast<std::uint64_t>(ts.tv_sec) << 32) ^ static_cast<std::uint64_t>(ts.tv_nsec) ^
           (fallback.fetch_add(1) << 48);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, four bits at a time: 0x2f becomes "000000000000002f".
  for (int i = 15; i >= 0; --i, bits >>= 4) out[static_cast<std::size_t>(i)] = kHex[bits & 15];
  return out;
}

}  // namespace

// Only builds a name; nothing is created. Staying in the target's directory keeps a later rename
// on one filesystem. For /x/config.toml, process 42 and the first call, the name is
// config.toml.42.0.<16 hex digits>.tmp.
std::filesystem::path unique_temp_path(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  auto name = target.filename().string() + "." + std::to_string(::getpid()) + "." +
              std::to_string(counter.fetch_add(1)) + "." + random_hex_part() + ".tmp";
  return target.parent_path() / name;
}

Result<std::filesystem::path> write_unique_temp_synced(const std::filesystem::path& prefix,
                                                       const std::string& content, unsigned mode) {
  return write_unique_temp_synced(
      prefix, [&content](const PieceWriter& write) { return write(content); }, mode);
}

// Returns the path of a synced and closed file, which the caller then has to rename or remove.
Result<std::filesystem::path> write_unique_temp_synced(const std::filesystem::path& prefix,
                                                       const ContentPieces& content, unsigned mode) {
  constexpr int kAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path temp = prefix;
    // Appends to the last component without adding a slash: the prefix "/d/s." gives "/d/s.<16 hex
    // digits>", not a file inside a directory.
    temp += random_hex_part();
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0) {
      const int e = errno;
      // Only a name already taken is worth another try with fresh digits. Other failures return at
      // once, and so does the sixteenth collision.
      if (e != EEXIST || attempt == kAttempts) return path_error(FileAction::kWrite, temp, e);
      continue;
    }
    auto fail = [&](Error e) {
      ::unlink(temp.c_str());
      return at_path(FileAction::kWrite, temp, std::move(e));
    };
    // A long file's pages are sent to the disk while the rest is still being
    // written, so the sync at the end waits only for what is left.
    constexpr off_t kEarlyWriteBytes = 4 << 20;
    // written counts the bytes so far; started is the offset up to which write-out was requested.
    // With 3 MiB pieces the first stays under the 4 MiB threshold, the second reaches 6 MiB, and
    // the range from 0 to 6 MiB is sent.
    off_t written = 0;
    off_t started = 0;
    auto write = [&](std::string_view piece) -> Status {
      if (auto s = write_all(fd.get(), piece); !s) return s;
      written += static_cast<off_t>(piece.size());
      if (written - started >= kEarlyWriteBytes) {
        // Only a head start: the sync below is what makes the bytes durable.
        (void)::sync_file_range(fd.get(), started, written - started, SYNC_FILE_RANGE_WRITE);
        started = written;
      }
      return {};
    };
    // Only the function's own result is checked here, so it has to pass on a failure that write
    // returned to it.
    if (auto s = content(write); !s) return fail(s.take_error());
    if (::fsync(fd.get()) != 0) return fail(errno_error(errno));
    // Closed by hand because close can report a failed write. release() runs first, so the
    // destructor does not close the number again.
    if (::close(fd.release()) != 0) return fail(errno_error(errno));
    return temp;
  }
}

// Best effort, judging by name alone and not by age or owner, so no writer may still be using such
// a file. With the prefix "s-", "s-0af3" is removed, while "s-notes" and "s-" itself stay. Names
// from unique_temp_path end in ".tmp" and do not match.
void remove_stale_temps(const std::filesystem::path& dir, std::string_view prefix) {
  // The parent of a bare file name is empty, and opendir refuses an empty path.
  const auto where = dir.empty() ? std::filesystem::path(".") : dir;
  DIR* d = ::opendir(where.c_str());
  if (!d) return;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    std::string_view rest = name.substr(prefix.size());
    if (rest.find_first_not_of("0123456789abcdef.") != std::string_view::npos) continue;
    (void)::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

std::optional<unsigned> file_mode(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

// Unlike the mode given to open, this one is not reduced by the umask. A link is followed to its
// target.
Status set_file_mode(const std::filesystem::path& p, unsigned mode) {
  if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) return errno_error(errno);
  return {};
}

// For /x/a/b with only /x present, the first mkdir fails with ENOENT, the recursion makes /x/a,
// and the second mkdir makes b. Parents made on the way get the same mode.
Status make_directories(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  // Made where it is asked for first: the folders above are walked up to
  // only when one of them is missing (or is not a folder, to name it).
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  int e = errno;
  // The last two conditions stop the climb at the root, which has no relative part and is its own
  // parent.
  if ((e == ENOENT || e == ENOTDIR) && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto above = make_directories(dir.parent_path(), mode); !above) return above;
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    e = errno;
  }
  // An existing directory counts as success, including one another process made in the meantime or
  // one reached through a link.
  if (e == EEXIST && path_is_directory(dir)) return {};
  if (e == EEXIST) return path_error(FileAction::kCreateDirectory, dir, ENOTDIR);
  return path_error(FileAction::kCreateDirectory, dir, e);
}

// Missing parents are created private too, but of the directories already there only the last is
// narrowed.
Status make_private_directories(const std::filesystem::path& dir) {
  if (auto made = make_directories(dir, kPrivateDirMode); !made) return made;
  keep_private(dir);
  return {};
}

// Best effort, with no result. The mask keeps the owner's and the special bits, so 0755 becomes
// 0700 and 0644 becomes 0600. Files of other users are left alone.
void keep_private(const std::filesystem::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if ((st.st_mode & 077) == 0 || st.st_uid != ::geteuid()) return;
  (void)::fchmodat(AT_FDCWD, p.c_str(), st.st_mode & 07700, AT_SYMLINK_NOFOLLOW);
}

// Works on the descriptor, so the file checked is the file changed. A file owned by another user
// stays as it is and still counts as success.
Status keep_open_file_private(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno_error(errno);
  if ((st.st_mode & 077) == 0 || st.st_uid != ::geteuid()) return {};
  if (::fchmod(fd, st.st_mode & 07700) != 0) return errno_error(errno);
  return {};
}

// O_CREAT without O_EXCL or O_TRUNC accepts an existing file and keeps its content.
Status ensure_private_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_RDWR | O_CREAT, kPrivateFileMode);
  if (!fd) return fd.take_error();
  Fd owned(*fd);
  if (auto kept = keep_open_file_private(owned.get()); !kept) {
    return at_path(FileAction::kWrite, path, kept.take_error());
  }
  return {};
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// lstat does not follow a link, so a dangling link counts as something here, though path_exists
// reports it missing. Other failures, such as denied access, give false because they do not prove
// absence.
bool nothing_at(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool path_is_directory(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Times are folded into nanoseconds: 2 s and 5 ns give 2000000005. Path and descriptor stamps both
// come from here, so they can be compared with each other.
FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// The change time also moves on a chmod or when the modification time is set back, which the plain
// stamp may not show.
std::optional<FileChangeStamp> file_change_stamp(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileChangeStamp{stamp_of(st),
                         static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Zero stands for a file that cannot be examined as well as for a time before 1970. Fractions are
// dropped: 1999999999 ns gives 1.
std::uint64_t mtime_seconds(const std::filesystem::path& p) {
  auto stamp = file_stamp(p);
  if (!stamp || stamp->mtime_ns < 0) return 0;
  return static_cast<std::uint64_t>(stamp->mtime_ns / 1'000'000'000);
}

std::optional<FileStamp> descriptor_stamp(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

bool path_is_file(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// realpath resolves links and needs the path to exist; the buffer must hold PATH_MAX bytes.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return errno_error(errno);
  return std::filesystem::path(buf);
}

Status write_new_file_synced(const std::filesystem::path& path, const std::string& content,
                             unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  // Returns before the cleanup below can run, so a file that was already there is not unlinked.
  if (fd.get() < 0) return path_error(FileAction::kWrite, path, errno);
  auto fail = [&](Error e) {
    ::unlink(path.c_str());
    return at_path(FileAction::kWrite, path, std::move(e));
  };
  if (auto s = write_all(fd.get(), content); !s) return fail(s.take_error());
  if (::fsync(fd.get()) != 0) return fail(errno_error(errno));
  if (::close(fd.release()) != 0) return fail(errno_error(errno));
  return {};
}

// Only the last directory is created, so its parent must exist. An EEXIST from mkdir proves
// nothing about the type; the open with O_DIRECTORY and O_NOFOLLOW decides that.
Status write_new_file_in_directory(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& content, unsigned mode) {
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    return path_error(FileAction::kCreateDirectory, dir, errno);
  }
  int raw;
  do {
    raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int e = errno;
    // A link there fails the open as "not a directory" (or a loop): said
    // as every link refused in place of a session's file is.
    struct stat st;
    if ((e == ENOTDIR || e == ELOOP) && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(fmt::format("{}: {}", to_valid_utf8(dir.native()), kSymlinkRefused));
    }
    return path_error(FileAction::kCreateDirectory, dir, e);
  }
  Fd dir_fd(raw);
  // One an older run made with wider bits is narrowed.
  (void)keep_open_file_private(dir_fd.get());
  // Used for messages only. The file is created and removed relative to dir_fd, so swapping the
  // directory's name afterwards cannot redirect it.
  const std::filesystem::path path = dir / name;
  Fd fd(::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode)));
  if (fd.get() < 0) return path_error(FileAction::kWrite, path, errno);
  auto fail = [&](Error e) {
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
    return at_path(FileAction::kWrite, path, std::move(e));
  };
  if (auto s = write_all(fd.get(), content); !s) return fail(s.take_error());
  if (::fsync(fd.get()) != 0) return fail(errno_error(errno));
  if (::close(fd.release()) != 0) return fail(errno_error(errno));
  return {};
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return path_error(FileAction::kRename, from, errno);
  return {};
}

// Dropping the last reference to a large file can take long while its blocks are freed. The extra
// handle moves that work out of the rename and onto a detached thread.
Status rename_path_freeing_later(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A handle that opens nothing (no link followed, no device or FIFO
  // opened) keeps the replaced file alive until it is closed.
  constexpr std::int64_t kFreedInPlace = 1 << 20;
  // Must be opened before the rename, since afterwards the name leads to the new file. If it
  // fails, the rename goes on as usual.
  Fd old(::open(to.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  auto renamed = rename_path(from, to);
  struct stat st;
  // A link count of zero shows that the rename removed the last name. After a failed rename, or
  // with another hard link left, the count is above zero and the handle is simply closed here.
  if (old.get() >= 0 && ::fstat(old.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 &&
      st.st_size >= kFreedInPlace) {
    // The thread gets the number by value. If it cannot be started its function never runs, so the
    // descriptor is closed once either way.
    const int fd = old.release();
    try {
      std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);  // no thread to be had: freed here after all
    }
  }
  return renamed;
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return errno_error(errno);
  return {};
}

Status copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return path_error(FileAction::kRead, source, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return path_error(FileAction::kRead, source, errno);
  // A directory opens for reading without error, so it is refused here, before a temp exists.
  if (S_ISDIR(st.st_mode)) return path_error(FileAction::kRead, source, EISDIR);

  auto temp = unique_temp_path(target);
  // Only the permission bits are copied; set-user-ID, set-group-ID and sticky are dropped.
  const mode_t mode = st.st_mode & 0777;
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) return path_error(FileAction::kWrite, target, errno);
  auto fail = [&](int code) {
    ::unlink(temp.c_str());
    return path_error(FileAction::kWrite, target, code);
  };
  // The umask must not narrow an executable's bits.
  if (::fchmod(out.get(), mode) != 0) return fail(errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (auto s = write_all(out.get(), std::string(buf, static_cast<std::size_t>(n))); !s) {
      ::unlink(temp.c_str());
      return s;
    }
  }
  // Sync and close come before the rename, so the target keeps its old content until the new bytes
  // are reported written.
  if (::fsync(out.get()) != 0) return fail(errno);
  if (::close(out.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace brelk
