/*
 * Keeps the event type names in step by comparing source text with the compiled array. One scanner
 * collects the constants declared in the header, the other the quoted names in the web client's
 * array, and each test holds its result against kAllEventTypes. Order does not matter in either
 * comparison. The scanners match the exact form of those declarations, so a change in how they are
 * written must be followed here.
 */
#include "api/event_types.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brelk {
namespace {

// A file that cannot be opened gives an empty string, not an error; the tests notice it through
// their checks for an empty list.
std::string read_source(const std::string& relative) {
  std::ifstream file(std::string(BRELK_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The double-quoted names of the web client's EVENT_TYPES array, in order.
std::vector<std::string> web_event_types(const std::string& source) {
  const std::string start = "export const EVENT_TYPES = [";
  const std::size_t from = source.find(start);
  if (from == std::string::npos) return {};
  // The first `]` after the start text is taken as the end of the array, so none may stand inside
  // it.
  const std::size_t to = source.find(']', from);
  if (to == std::string::npos) return {};
  std::vector<std::string> names;
  std::size_t at = from + start.size();
  while (true) {
    const std::size_t open = source.find('"', at);
    // A quote beyond the closing bracket belongs to later code and ends the scan.
    if (open == std::string::npos || open > to) break;
    const std::size_t close = source.find('"', open + 1);
    names.push_back(source.substr(open + 1, close - open - 1));
    // Steps past the closing quote, which would otherwise be taken for the next opening one.
    at = close + 1;
  }
  return names;
}

// The values of the header's `inline constexpr std::string_view kName = "...";`
// lines: every type constant declared there.
std::vector<std::string> declared_type_constants(const std::string& header) {
  // Group 1 is the value without its quotes. The lists in the header are std::array, so the
  // pattern passes over them.
  static const std::regex constant(R"re(inline constexpr std::string_view k\w+ = "([^"]+)";)re");
  std::vector<std::string> values;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), constant);
       it != std::sregex_iterator(); ++it) {
    values.push_back((*it)[1].str());
  }
  return values;
}

TEST(EventTypes, EveryDeclaredTypeIsInTheFullList) {
  const std::vector<std::string> declared = declared_type_constants(
      read_source("src/api/event_types.h"));
  ASSERT_FALSE(declared.empty()) << "no type constants found in src/api/event_types.h";
  // The loop below finds names missing from the list; the equal count also catches an entry in the
  // list that has no constant.
  EXPECT_EQ(declared.size(), event_type::kAllEventTypes.size());
  for (const std::string& type : declared) {
    EXPECT_NE(std::find(event_type::kAllEventTypes.begin(), event_type::kAllEventTypes.end(), type),
              event_type::kAllEventTypes.end())
        << type << " is declared but missing from kAllEventTypes";
  }
}

TEST(EventTypes, TheWebClientKnowsTheSameTypes) {
  const std::string path = "web/src/eventTypes.ts";
  const std::vector<std::string> web_list = web_event_types(read_source(path));
  ASSERT_FALSE(web_list.empty()) << "no EVENT_TYPES array in " << path;
  const std::set<std::string> web(web_list.begin(), web_list.end());
  // A set drops repeats, so a smaller set than list means a name was given twice.
  EXPECT_EQ(web.size(), web_list.size()) << "a type is listed twice in " << path;

  std::set<std::string> core;
  for (std::string_view type : event_type::kAllEventTypes) core.emplace(type);
  ASSERT_EQ(core.size(), event_type::kAllEventTypes.size()) << "a type is listed twice";
  for (const std::string& type : core)
    EXPECT_TRUE(web.contains(type)) << type << " is missing in " << path;
  for (const std::string& type : web)
    EXPECT_TRUE(core.contains(type)) << type << " is not a type of the core";
}

}  // namespace
}  // namespace brelk
