// Structural check of a list of chat messages before it is used as a
// conversation: supported roles, valid content, well-formed and unique tool
// calls, each answered by exactly one tool message right after its call.
// Only reads; the error is the fixed English text of the first broken rule.
#ifndef BRELK_MODEL_CHAT_VALIDATION_H_
#define BRELK_MODEL_CHAT_VALIDATION_H_

#include <set>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace brelk {

// The same check message by message, for a list that grows: checking each
// message in order and then finish() gives validate_chat_messages's result.
class ChatChecker {
 public:
  explicit ChatChecker(bool allow_system) : allow_system_(allow_system) {}

  Status check(const boost::json::value& message);
  // The calls still waiting for their results fail the list.
  Status finish() const;

 private:
  Status check_call(const boost::json::value& call);

  bool allow_system_;
  std::set<std::string> seen_;
  std::set<std::string> pending_;
};

// `allow_system` says whether the role "system" is accepted (false for the
// messages the model writes into one block of a context draft).
Status validate_chat_messages(const boost::json::array& messages, bool allow_system);

}  // namespace brelk

#endif  // BRELK_MODEL_CHAT_VALIDATION_H_
