// Test helper: the provider streams kept in tests/support/provider_streams,
// byte for byte as those providers send them, turned into "sse" replies of
// the scripted model server with every event (up to and including its blank
// line) as one chunk.
#ifndef BRELK_TESTS_SUPPORT_RECORDED_STREAM_H_
#define BRELK_TESTS_SUPPORT_RECORDED_STREAM_H_

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/fs.h"

namespace brelk::testing {

inline std::filesystem::path recorded_stream_path(std::string_view name) {
  return std::filesystem::path(BRELK_SOURCE_DIR) / "tests" / "support" / "provider_streams" / name;
}

inline boost::json::object recorded_stream_reply(std::string_view name) {
  auto bytes = read_file(recorded_stream_path(name));
  if (!bytes)
    throw std::runtime_error("recorded stream " + std::string(name) + ": " + bytes.error().message());
  boost::json::array frames;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\n\n");
    const std::size_t size = end == std::string_view::npos ? rest.size() : end + 2;
    frames.emplace_back(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  return {{"kind", "sse"}, {"frames", std::move(frames)}};
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_RECORDED_STREAM_H_
