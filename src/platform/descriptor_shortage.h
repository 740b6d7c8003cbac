// Running out of descriptors: the process's table is full (EMFILE) or the
// system's (ENFILE). Whatever was being opened (a file, the store, a socket
// to the model, a pipe), the failure is told as that, so that a full table
// is never taken for a broken file, store or server.
#ifndef BRELK_PLATFORM_DESCRIPTOR_SHORTAGE_H_
#define BRELK_PLATFORM_DESCRIPTOR_SHORTAGE_H_

#include <exception>
#include <string_view>

#include "base/error.h"

namespace brelk {

// What every description of such a failure says after the system's own.
inline constexpr std::string_view kDescriptorShortageNote =
    "кончились файловые дескрипторы: процесс держит открытыми столько файлов и соединений, сколько "
    "позволяет его лимит";

bool is_descriptor_shortage(int code);

// The failure of work that ended in an exception: one that carries a
// system error keeps its code (a shortage said as such, see above); any
// other is told by its text.
Error error_of_exception(const std::exception& e);

}  // namespace brelk

#endif  // BRELK_PLATFORM_DESCRIPTOR_SHORTAGE_H_
