// A quick, provider-independent token count for a JSON value (in practice
// one chat message). Crude but deterministic: byte lengths of the UTF-8 text
// divided by three, with a fixed price for image parts. Pure.
#ifndef BRELK_MODEL_TOKEN_ESTIMATE_H_
#define BRELK_MODEL_TOKEN_ESTIMATE_H_

#include <cstdint>

#include <boost/json/value.hpp>

namespace brelk {

// What one image content part ({"type": "image_url", ...}) costs, whatever
// its data URL holds.
inline constexpr std::uint64_t kImagePartTokens = 4096;

std::uint64_t estimate_tokens(const boost::json::value& value);

}  // namespace brelk

#endif  // BRELK_MODEL_TOKEN_ESTIMATE_H_
