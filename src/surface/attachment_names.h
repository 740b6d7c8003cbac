// How an uploaded file's name decides where it is stored and how it is
// typed, and how a session file is typed when it is served back.
#ifndef BRELK_SURFACE_ATTACHMENT_NAMES_H_
#define BRELK_SURFACE_ATTACHMENT_NAMES_H_

#include <string>
#include <string_view>

#include "log/attach.h"

namespace brelk {

// The extension kept on the stored file: "." and the name's extension when
// that is at most 16 ASCII letters and digits (its case kept; a name ending
// in a dot gives the bare "."), else nothing.
std::string stored_extension(std::string_view filename);

// Kind and MIME type of an upload by its name: the media table, then
// md/txt/csv/log "text/plain", json "application/json", else
// "application/octet-stream", all of kind "file".
MimeType attachment_type(std::string_view filename);

// The Content-Type a session file is served with: the upload's MIME type,
// text ones with "; charset=utf-8".
std::string served_content_type(std::string_view path);

// The name shown for an upload: the file name without control characters
// (U+0000-U+001F, U+007F-U+009F), nothing else changed.
std::string attachment_display_name(std::string_view filename);

}  // namespace brelk

#endif  // BRELK_SURFACE_ATTACHMENT_NAMES_H_
