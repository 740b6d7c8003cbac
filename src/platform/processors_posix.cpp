/*
 * Takes the smaller of two limits: the processors in the affinity mask and the control group's
 * quota, if one is found. For the quota it reads the group's path, walks from that directory up to
 * the root of the hierarchy and keeps the lowest grant. A quota that cannot be read or parsed sets
 * no limit, while a failed affinity call counts as one processor.
 */
#include "platform/processors.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>

#include <sched.h>

#include "platform/fs.h"

namespace brelk {

namespace {

// The whole text must be one number: "max", an empty text, trailing characters or a value too
// large give nullopt.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

unsigned affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// The process's group in the unified hierarchy: the "0::<path>" line of
// /proc/self/cgroup.
std::optional<std::string> own_cgroup() {
  auto text = read_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // The leading slash is cut too, since appending an absolute path with /= would replace the
    // root directory. The root group gives an empty string, not nullopt.
    if (line.starts_with("0::/")) return std::string(line.substr(4));
  }
  return std::nullopt;
}

// The tightest quota of the group and the groups above it: a parent's
// limit holds for every group inside it.
std::optional<unsigned> quota_processors() {
  auto group = own_cgroup();
  if (!group) return std::nullopt;
  const std::filesystem::path root = "/sys/fs/cgroup";
  std::filesystem::path dir = root;
  for (std::string_view rest = *group; !rest.empty();) {
    const auto slash = rest.find('/');
    if (slash != 0) dir /= rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::optional<unsigned> tightest;
  for (;; dir = dir.parent_path()) {
    if (auto text = read_file(dir / "cpu.max")) {
      if (auto n = processors_of_cpu_max(*text)) tightest = std::min(*n, tightest.value_or(*n));
    }
    // Tested after the read, so the root's own cpu.max is tried as well.
    if (dir == root || dir == dir.parent_path()) break;
  }
  return tightest;
}

}  // namespace

std::optional<unsigned> processors_of_cpu_max(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parse_count(text.substr(0, space));
  auto period = parse_count(text.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  // Rounds up: "150000 100000" gives 249999 / 100000 = 2. A quota of 0 gives 0, which the clamp
  // raises to 1.
  const std::uint64_t n = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(n, 1, 1u << 16));
}

unsigned usable_processors() {
  const unsigned affinity = affinity_processors();
  if (auto quota = quota_processors()) return std::min(affinity, *quota);
  return affinity;
}

}  // namespace brelk
