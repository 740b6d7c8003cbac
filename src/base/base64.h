// Standard Base64 (RFC 4648 alphabet, "=" padding).
#ifndef BRELK_BASE_BASE64_H_
#define BRELK_BASE_BASE64_H_

#include <string>
#include <string_view>

namespace brelk {

std::string base64_encode(std::string_view bytes);

}  // namespace brelk

#endif  // BRELK_BASE_BASE64_H_
