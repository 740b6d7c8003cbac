// Reading a streamed chat-completions reply: the event-stream lines of the
// response body and the interpretation of each "data:" frame, folded into
// the reply being assembled. No network code: the HTTP client hands the body
// chunks to a StreamReader as they arrive.
//
// A StreamReader belongs to one model call and is used from one thread.
#ifndef BRELK_MODEL_STREAM_FRAMES_H_
#define BRELK_MODEL_STREAM_FRAMES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/rec.h"
#include "log/tool_call_ids.h"

namespace brelk {

enum class DeltaKind { kContent, kReasoning };

// One non-empty fragment of a reply; `text` is valid during the callback only.
struct StreamDelta {
  DeltaKind kind = DeltaKind::kContent;
  std::string_view text;
};

using DeltaCallback = std::function<void(const StreamDelta&)>;

struct ReplyUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cost_micro = 0;  // the provider's cost in millionths of its currency unit
  std::uint64_t reasoning_tokens = 0;
  bool operator==(const ReplyUsage&) const = default;
};

struct CompletionReply {
  std::string content;
  std::string reasoning;
  std::vector<Call> tool_calls;  // by ascending tool-call index; as recorded
  std::string finish_reason;
  std::string upstream_id;
  std::string fingerprint;
  ReplyUsage usage;
  bool encrypted_reasoning = false;
  // The message member the reasoning must go back in on later requests
  // ("reasoning_content" from providers that require it after a tool turn);
  // empty when it is never sent back.
  std::string reasoning_field;
};

// The content and reasoning a reply's fragments carried.
struct StreamedText {
  std::string content;
  std::string reasoning;
};

// A tool call while its fragments arrive.
struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// What the frames of one call have gathered so far.
struct StreamState {
  std::string content;
  std::string reasoning;
  std::map<std::uint64_t, PartialToolCall> tool_calls;  // by index
  std::string finish_reason;
  std::string upstream_id;
  std::string fingerprint;
  ReplyUsage usage;
  bool encrypted_reasoning = false;
  bool reasoning_content = false;  // a delta carried "reasoning_content"
  // The provider's error sent inside the stream, as shown to the user.
  std::optional<std::string> provider_error;
};

// How the text shown for an error object sent inside the stream begins; the
// provider's message, code and upstream detail follow.
inline constexpr std::string_view kProviderErrorPrefix = "провайдер прервал ответ ошибкой: ";

// A fragment folded into the state and not yet handed to the callback:
// where it lies in the reasoning or the content gathered so far.
struct PendingDelta {
  DeltaKind kind = DeltaKind::kContent;
  std::size_t at = 0;
  std::size_t size = 0;
};

// The fragments of one frame, in the order the callback gets them.
struct FrameDeltas {
  std::optional<PendingDelta> reasoning;
  std::optional<PendingDelta> content;
};

// Folds one frame (the text after "data:") into `state` and leaves its
// reasoning and content fragments in `deltas`, setting `data_seen` at the
// first content, reasoning or tool-call fragment. Returns true for the end
// marker "[DONE]" and for a frame carrying an error object: that sets
// `provider_error` and `data_seen` (the provider answered, so the request is
// not repeated) and the frame's choices are not read. A frame that is not
// JSON changes nothing; never fails.
bool fold_stream_frame(std::string_view frame, StreamState& state, bool& data_seen, FrameDeltas& deltas);

// Hands a frame's fragments to `on_delta` as views of what `state` gathered,
// so the reader calls it once the frame's line is gone: a huge fragment is
// not held twice while the callback copies it.
void report_frame_deltas(const FrameDeltas& deltas, const StreamState& state,
                         const DeltaCallback& on_delta);

// The event-stream reader of one call: splits the body into lines, checks
// each is UTF-8, folds "data:" frames with fold_stream_frame and, at the end,
// checks the unterminated tail and assembles the reply.
// The longest SSE line held while waiting for its line feed.
inline constexpr std::size_t kMaxStreamLineBytes = std::size_t{64} << 20;

class StreamReader {
 public:
  // `on_delta` and `data_seen` must outlive the reader.
  StreamReader(const DeltaCallback& on_delta, bool& data_seen)
      : on_delta_(on_delta), data_seen_(data_seen) {}
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Takes one chunk of the body. Fails on a line that is not UTF-8, and on a
  // line that grows past kMaxStreamLineBytes without a line feed. Once a
  // frame reported the end, further chunks are ignored.
  Status feed(std::string_view bytes);
  bool done() const { return done_; }
  // A frame carried a finish_reason: the reply is whole even if the
  // connection then stays open without the end marker.
  bool finish_seen() const { return !state_.finish_reason.empty(); }

  // Bytes of content plus bytes of every tool call's arguments so far: the
  // figure the stream errors report.
  std::uint64_t progress() const;

  // After the body ended or done(): checks the bytes left without a line
  // feed and assembles the reply. With `call_ids` every call gets an id the
  // session has not used (a repeated or missing one is replaced) and it is
  // recorded there; without it a call without an id gets "call_{index}".
  // Fails with the provider's message when the stream carried an error, and
  // as a cut stream when the body ended after fragments with neither the end
  // marker nor a finish_reason.
  Result<CompletionReply> finish(ToolCallIds* call_ids = nullptr);

  // What the fragments carried so far, appended to `out` and no longer
  // kept here: for a call that failed or was cancelled.
  void take_streamed(StreamedText& out);

 private:
  const DeltaCallback& on_delta_;
  bool& data_seen_;
  StreamState state_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool done_ = false;
};

}  // namespace brelk

#endif  // BRELK_MODEL_STREAM_FRAMES_H_
