// Structural check of a list of chat messages before it is used as a
// conversation: supported roles, valid content, well-formed and unique tool
// calls, each answered by exactly one tool message right after its call.
// Only reads; the error is the fixed English text of the first broken rule.
#ifndef BRELK_MODEL_CHAT_VALIDATION_H_
#define BRELK_MODEL_CHAT_VALIDATION_H_

#include <boost/json/array.hpp>

#include "base/error.h"

namespace brelk {

// `allow_system` says whether the role "system" is accepted (false for the
// messages the model writes into one block of a context draft).
Status validate_chat_messages(const boost::json::array& messages, bool allow_system);

}  // namespace brelk

#endif  // BRELK_MODEL_CHAT_VALIDATION_H_
