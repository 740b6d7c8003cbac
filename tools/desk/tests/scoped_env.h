// Sets or clears one environment variable of the test process for a scope
// and puts the old value back after it. Tests are single-threaded.
#ifndef BRELK_DESK_TESTS_SCOPED_ENV_H_
#define BRELK_DESK_TESTS_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace brelk::desk::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace brelk::desk::testing

#endif  // BRELK_DESK_TESTS_SCOPED_ENV_H_
