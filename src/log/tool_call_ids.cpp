#include "log/tool_call_ids.h"

#include <deque>
#include <unordered_map>

#include <fmt/format.h>

namespace brelk {

std::string ToolCallIds::make_up(std::uint64_t index) { return claim(fmt::format("call_{}", index)); }

std::string ToolCallIds::claim(const std::string& id) {
  std::string free = id;
  for (std::uint64_t n = 1; ids_.contains(free); ++n) free = fmt::format("{}_{}", id, n);
  ids_.insert(free);
  return free;
}

ToolCallIds unique_call_ids(std::vector<Rec>& records) {
  ToolCallIds ids;
  // Per id as the provider sent it: the names of its calls still waiting
  // for a result, oldest first, and the name of its latest call (for a
  // result that comes twice).
  std::unordered_map<std::string, std::deque<std::string>> waiting;
  std::unordered_map<std::string, std::string> latest;
  for (Rec& r : records) {
    if (auto* reply = r.get_if<Rec::Assistant>()) {
      for (Call& call : reply->tool_calls) {
        std::string given = call.id;
        call.id = ids.claim(given);
        waiting[given].push_back(call.id);
        latest[std::move(given)] = call.id;
      }
    } else if (auto* result = r.get_if<Rec::ToolResult>()) {
      if (auto w = waiting.find(result->call_id); w != waiting.end() && !w->second.empty()) {
        std::string name = std::move(w->second.front());
        w->second.pop_front();
        result->call_id = std::move(name);
      } else if (auto l = latest.find(result->call_id); l != latest.end()) {
        result->call_id = l->second;
      }
    }
  }
  return ids;
}

}  // namespace brelk
