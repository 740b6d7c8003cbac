// The tool-call ids of one session, kept unique. A provider may send a call
// without an id, or repeat one it used before (some number calls per reply):
// either way the call is recorded under an id the session has not used, and
// the first use of an id keeps it. A made-up id of the call at `index` is
// "call_{index}"; a taken id X gives way to "X_{n}" with the smallest free n
// from 1. Not thread-safe; one session's calls are sequential.
#ifndef BRELK_LOG_TOOL_CALL_IDS_H_
#define BRELK_LOG_TOOL_CALL_IDS_H_

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "log/rec.h"

namespace brelk {

class ToolCallIds {
 public:
  void add(std::string id) { ids_.insert(std::move(id)); }
  bool contains(const std::string& id) const { return ids_.contains(id); }
  // A fresh id for a call at `index` that came without one; recorded as used.
  std::string make_up(std::uint64_t index);
  // `id` itself when the session has not used it, else the next free
  // "id_{n}"; recorded as used.
  std::string claim(const std::string& id);

 private:
  std::unordered_set<std::string> ids_;
};

// Records read back from a transcript written while repeated ids were kept
// as they came: every call whose id an earlier call already had is renamed
// by the rule above, and each result that names that id goes to the oldest
// of its calls still without one (a result that comes again, to the latest). Records with unique ids come out unchanged. Returns the ids now
// used, ready for the calls still to come.
ToolCallIds unique_call_ids(std::vector<Rec>& records);

}  // namespace brelk

#endif  // BRELK_LOG_TOOL_CALL_IDS_H_
