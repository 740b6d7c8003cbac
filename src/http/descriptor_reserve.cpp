#include "http/descriptor_reserve.h"

#include <algorithm>

#include "platform/open_files.h"

namespace brelk {

namespace {

// A count is redone after this long even when there is room to spare, and
// no sooner than the short period while room is tight.
constexpr std::chrono::seconds kRecountWithRoom{1};
constexpr std::chrono::milliseconds kRecountWhenTight{50};

}  // namespace

std::size_t descriptor_reserve(std::size_t open_file_limit) {
  return std::clamp<std::size_t>(open_file_limit / 4, 16, 256);
}

bool DescriptorRoom::room_for(std::size_t known, std::size_t more,
                              std::chrono::steady_clock::time_point now) {
  const std::size_t limit = open_file_limit();
  const std::size_t reserve = descriptor_reserve(limit);
  const auto fits = [&] { return others_ + known + more + reserve <= limit; };
  const auto since = now - counted_;
  const bool stale = !ever_counted_ || since >= kRecountWithRoom;
  if (fits() && !stale) return true;
  if (stale || since >= kRecountWhenTight) {
    const std::size_t open = open_file_count();
    others_ = open > known ? open - known : 0;
    counted_ = now;
    ever_counted_ = true;
  }
  return fits();
}

bool DescriptorRoom::fits_without_known(std::size_t more) const {
  const std::size_t limit = open_file_limit();
  return others_ + more + descriptor_reserve(limit) <= limit;
}

}  // namespace brelk
