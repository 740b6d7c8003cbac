// For the tests of the working-context file: the mirror brought up to date
// (update_context_mirror) and the messages of its working document as a
// request of that moment would carry them, in one call.
#ifndef BRELK_TESTS_SUPPORT_MODEL_CONTEXT_MIRROR_WRITE_H_
#define BRELK_TESTS_SUPPORT_MODEL_CONTEXT_MIRROR_WRITE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/json/array.hpp>

#include "base/error.h"
#include "log/rec.h"
#include "model/context.h"
#include "model/context_document.h"

namespace brelk::testing {

// The projected messages, with the results cleared by `ctx` records
// replaced, whether or not the file was written.
inline Result<boost::json::array> write_context_mirror(
    ContextMirror& mirror, std::span<const Rec> records, std::uint64_t count, const Config& config,
    bool preserve_edits, const std::optional<std::string>& privileged_helper) {
  if (auto st = update_context_mirror(mirror, records, count, config, preserve_edits, privileged_helper);
      !st) {
    return st.take_error();
  }
  return context_messages(*mirror.state->working.prepared(), cleared_call_ids(records, count));
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_MODEL_CONTEXT_MIRROR_WRITE_H_
