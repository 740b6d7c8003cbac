// The prompt of a review run: the built-in template (or the file that
// `review_prompt` names) with its placeholders filled in.
#ifndef BRELK_CLI_REVIEW_PROMPT_H_
#define BRELK_CLI_REVIEW_PROMPT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace brelk {

// The built-in template, used when the configuration names no file.
extern const std::string_view kReviewPromptTemplate;

struct ReviewPromptValues {
  std::string session;      // {{SESSION}}
  std::string audit;        // {{AUDIT}}: trailing white space is dropped
  std::string tickets;      // {{TICKETS}}: trailing white space is dropped
  std::string tickets_dir;  // {{TICKETS_DIR}}
  std::string date;         // {{DATE}}
};

// Replaces every occurrence of each placeholder in the order above, each
// pass working on the text the previous one produced (so a value that holds
// a later placeholder is filled too).
std::string fill_review_prompt(std::string_view template_text, const ReviewPromptValues& values);

}  // namespace brelk

#endif  // BRELK_CLI_REVIEW_PROMPT_H_
