// The session analysis that a review reads: a summary of one transcript and
// a numbered timeline of its tool calls. Pure; the program around it reads
// the transcript and prints the text.
#ifndef BRELK_TOOLS_AUDIT_AUDIT_H_
#define BRELK_TOOLS_AUDIT_AUDIT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "log/rec.h"

namespace brelk {

struct AuditLimits {
  // The review keeps at most 200000 characters of the tool's output and cuts
  // the middle of anything longer; staying below keeps the numbering whole.
  std::size_t max_chars = 150000;
  std::size_t line_chars = 240;  // one timeline line at most
};

// The report of `records` (prefixes already expanded). Call numbers count
// every tool call in transcript order from 1; when the timeline does not fit
// `max_chars`, its middle lines give way to one line naming what was left
// out, and the numbers of the kept calls stay as they are.
std::string audit_report(std::string_view session_id, const std::vector<Rec>& records,
                         const AuditLimits& limits = {});

// The `--help` text; its first two lines describe the tool to the model.
extern const std::string_view kAuditHelp;

}  // namespace brelk

#endif  // BRELK_TOOLS_AUDIT_AUDIT_H_
