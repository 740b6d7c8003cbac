// A fresh directory under $TMPDIR (or /tmp), or under a base given, removed
// with everything in it at the end of the scope.
#ifndef BRELK_TESTS_SUPPORT_TEMP_DIR_H_
#define BRELK_TESTS_SUPPORT_TEMP_DIR_H_

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace brelk {

class TempDir {
 public:
  TempDir() : TempDir(default_base()) {}
  explicit TempDir(const std::filesystem::path& base) {
    std::string tmpl = (base / "brelk-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  static std::filesystem::path default_base() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
  }

 private:
  std::filesystem::path path_;
};

}  // namespace brelk

#endif  // BRELK_TESTS_SUPPORT_TEMP_DIR_H_
