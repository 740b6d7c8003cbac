// A tmpfs of its own on a test's directory, so that the test can fill the
// disk or make it read-only. Mounting needs root: where it fails, failure()
// says why and the test skips.
#ifndef BRELK_TESTS_SUPPORT_SMALL_DISK_H_
#define BRELK_TESTS_SUPPORT_SMALL_DISK_H_

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace brelk::testing {

class SmallDisk {
 public:
  SmallDisk() = default;
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() { unmount(); }

  // Mounts a tmpfs with `options` ("size=1m") on `dir`, created first.
  bool mount(const std::filesystem::path& dir, const std::string& options) {
    std::filesystem::create_directories(dir);
    if (::mount("brelk-test", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      failure_ = std::strerror(errno);
      return false;
    }
    dir_ = dir;
    return true;
  }
  const std::string& failure() const { return failure_; }

  void unmount() {
    if (!dir_.empty()) (void)::umount2(dir_.c_str(), MNT_DETACH);
    dir_.clear();
  }

  bool make_read_only() {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  // Writes blocks of `block` bytes until the file system refuses: nothing
  // more fits.
  void fill(std::size_t block) {
    std::ofstream out(filler(), std::ios::binary);
    const std::string bytes(block, 'x');
    while (out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) && out.flush()) {
    }
  }
  void free() { std::filesystem::remove(filler()); }

 private:
  std::filesystem::path filler() const { return dir_ / "filler"; }

  std::filesystem::path dir_;
  std::string failure_;
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SMALL_DISK_H_
