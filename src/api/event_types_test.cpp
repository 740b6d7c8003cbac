#include "api/event_types.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace brelk {
namespace {

// The double-quoted names of the web client's EVENT_TYPES array.
std::set<std::string> web_event_types(const std::string& source) {
  const std::string start = "export const EVENT_TYPES = [";
  const std::size_t from = source.find(start);
  if (from == std::string::npos) return {};
  const std::size_t to = source.find(']', from);
  if (to == std::string::npos) return {};
  std::set<std::string> names;
  std::size_t at = from + start.size();
  while (true) {
    const std::size_t open = source.find('"', at);
    if (open == std::string::npos || open > to) break;
    const std::size_t close = source.find('"', open + 1);
    names.insert(source.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return names;
}

TEST(EventTypes, TheWebClientKnowsTheSameTypes) {
  const std::string path = std::string(BRELK_SOURCE_DIR) + "/web/src/eventTypes.ts";
  std::ifstream file(path);
  ASSERT_TRUE(file) << path;
  std::stringstream text;
  text << file.rdbuf();
  const std::set<std::string> web = web_event_types(text.str());
  ASSERT_FALSE(web.empty()) << "no EVENT_TYPES array in " << path;

  std::set<std::string> core;
  for (std::string_view type : event_type::kAllEventTypes) core.emplace(type);
  ASSERT_EQ(core.size(), event_type::kAllEventTypes.size()) << "a type is listed twice";
  for (const std::string& type : core) EXPECT_TRUE(web.contains(type)) << type << " is missing in " << path;
  for (const std::string& type : web) EXPECT_TRUE(core.contains(type)) << type << " is not a type of the core";
}

}  // namespace
}  // namespace brelk
