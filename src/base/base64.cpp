#include "base/base64.h"

#include <algorithm>

#include <openssl/evp.h>

namespace brelk {

std::string base64_encode(std::string_view bytes) {
  // The encoder takes an int length; whole groups of three bytes per call keep
  // the pieces joinable.
  constexpr std::size_t kPiece = 3u << 20;
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t written = 0;
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), kPiece);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n)));
    bytes.remove_prefix(n);
  }
  out.resize(written);
  return out;
}

}  // namespace brelk
