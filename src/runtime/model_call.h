// One model call of a run: the streamed request, repeated once when it
// failed before any of the reply arrived, with every fragment passed to the
// run's event sink and drawn on the terminal as it arrives.
//
// request_completion_with_retry blocks like stream_chat_completion: run it
// on a blocking thread, never on an I/O thread of the async runtime.
#ifndef BRELK_RUNTIME_MODEL_CALL_H_
#define BRELK_RUNTIME_MODEL_CALL_H_

#include <cstdint>
#include <string_view>

#include <boost/json/array.hpp>

#include "base/error.h"
#include "config/config.h"
#include "log/rec.h"
#include "model/llm.h"
#include "model/request_messages.h"
#include "runtime/markdown_renderer.h"
#include "runtime/output_sink.h"
#include "runtime/run_events.h"

namespace brelk {

// What the delta callback of one model call closes over.
struct DeltaForwarding {
  const EventSink& events;
  MarkdownRenderer& renderer;
  bool show_reasoning = false;
  bool reasoning_started = false;
};

// Sends the fragment to the event sink, then draws it: reasoning only when
// shown (the first one opens the reasoning block), content through
// markdown_write, which closes an open reasoning block.
void forward_stream_delta(DeltaForwarding& forwarding, const StreamDelta& delta);

// At most two attempts; the second only when the first failed before any
// content, reasoning or tool-call fragment (an error object the provider sent
// inside the stream counts as an answer and is not repeated). After each
// attempt that failed that way, "[brelk] запрос сорвался до первых данных
// ({error}), повтор {n}" goes to `notes` (standard error for the command
// line). A cancelled call is not repeated. On success the renderer is flushed; on failure it is not.
Result<CompletionReply> request_completion_with_retry(const LlmClient& client, const Config& config,
                                                      const RequestMessages& messages,
                                                      const boost::json::array& tools,
                                                      const EventSink& events, OutputSink& output,
                                                      OutputSink& notes,
                                                      const StreamOptions& options = {});

// The transcript's `usage` record of a reply, stamped now.
Rec::Usage usage_record(const CompletionReply& reply, std::uint64_t estimate, std::string_view model);

}  // namespace brelk

#endif  // BRELK_RUNTIME_MODEL_CALL_H_
