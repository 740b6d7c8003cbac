// The process environment. Reads are plain lookups; `set_env_var` may only be
// called on the main thread before the runtime starts any thread.
#ifndef BRELK_PLATFORM_ENV_H_
#define BRELK_PLATFORM_ENV_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brelk {

// The raw value of a variable, or nullopt when it is unset.
std::optional<std::string> env_var(const char* name);
// A name holding a NUL would be cut short and name another variable.
inline std::optional<std::string> env_var(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  return env_var(name.c_str());
}

Status set_env_var(const std::string& name, const std::string& value);

// The whole environment as name/value pairs, in the order the process has it.
std::vector<std::pair<std::string, std::string>> environment_snapshot();

}  // namespace brelk

#endif  // BRELK_PLATFORM_ENV_H_
