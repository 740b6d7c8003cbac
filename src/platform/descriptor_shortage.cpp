#include "platform/descriptor_shortage.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

namespace brelk {

namespace {

// The error of a failure the system reported with `code`.
Error system_failure(int code, const char* what) {
  if (is_descriptor_shortage(code))
    return Error::os(code, fmt::format("{} — {}", what, kDescriptorShortageNote));
  return Error::os(code, what);
}

}  // namespace

bool is_descriptor_shortage(int code) { return code == EMFILE || code == ENFILE; }

Error error_of_exception(const std::exception& e) {
  // The event loop's own failures (a reactor, a timer, a socket) come as
  // Boost's system errors, the standard library's as its own.
  if (const auto* failed = dynamic_cast<const boost::system::system_error*>(&e)) {
    const boost::system::error_code& code = failed->code();
    if (code.category() == boost::system::system_category() ||
        code.category() == boost::system::generic_category()) {
      return system_failure(code.value(), e.what());
    }
  }
  if (const auto* failed = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_code& code = failed->code();
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
      return system_failure(code.value(), e.what());
    }
  }
  return Error(e.what());
}

}  // namespace brelk
