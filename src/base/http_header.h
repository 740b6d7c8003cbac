// What may stand in an HTTP header line: checked before a header is handed to
// the HTTP library, so a value with a line break can never add a header.
#ifndef BRELK_BASE_HTTP_HEADER_H_
#define BRELK_BASE_HTTP_HEADER_H_

#include <string_view>

namespace brelk {

// A token (RFC 9110): letters, digits and !#$%&'*+-.^_`|~, at least one.
bool is_valid_header_name(std::string_view name);

// No control byte but the tab.
bool is_valid_header_value(std::string_view value);

}  // namespace brelk

#endif  // BRELK_BASE_HTTP_HEADER_H_
