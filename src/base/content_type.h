// The content type a file is served with, by its name's extension: the
// server's web directory and the desktop shell's packaged client use the
// same table.
#ifndef BRELK_BASE_CONTENT_TYPE_H_
#define BRELK_BASE_CONTENT_TYPE_H_

#include <string_view>

namespace brelk {

// By the extension of the last path component, ASCII case ignored;
// "application/octet-stream" for a name without one or one not in the table.
std::string_view content_type_for(std::string_view file_name);

}  // namespace brelk

#endif  // BRELK_BASE_CONTENT_TYPE_H_
