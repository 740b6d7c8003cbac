#include "platform/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace brelk {

std::optional<std::string> env_var(const char* name) {
  // No variable is named "" or holds "="; getenv would match "A=B" against
  // the variable A whose value begins with "B=".
  if (!*name || std::strchr(name, '=')) return std::nullopt;
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Status set_env_var(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    int e = errno;
    return Error::os(e, std::strerror(e));
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> environment_snapshot() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** p = ::environ; p && *p; ++p) {
    std::string entry(*p);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

}  // namespace brelk
