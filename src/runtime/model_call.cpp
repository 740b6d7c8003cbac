/*
 * Runs one streamed model request with at most one repeat and turns a finished reply into a usage
 * record. Fragments pass from the streaming client through forward_stream_delta to the event sink
 * first and the markdown renderer second. Both attempts share one renderer and one data_seen flag,
 * which works because a second attempt starts only while that flag is still false.
 */
#include "runtime/model_call.h"

#include <fmt/format.h>

#include "base/time.h"

namespace brelk {

void forward_stream_delta(DeltaForwarding& f, const StreamDelta& delta) {
  if (delta.kind == DeltaKind::kReasoning) {
    f.events(event::Delta{std::string(delta.text), "reasoning"});
    // Set once per call and never cleared, so reasoning that comes after content opens no second
    // block and is drawn like content.
    if (!f.reasoning_started) {
      f.reasoning_started = true;
      if (f.show_reasoning) f.renderer.open_reasoning_block();
    }
    if (f.show_reasoning) markdown_feed(f.renderer, delta.text);
    return;
  }
  f.events(event::Delta{std::string(delta.text), "content"});
  markdown_write(f.renderer, delta.text);
}

Result<CompletionReply> request_completion_with_retry(const LlmClient& client, const Config& config,
                                                      const RequestMessages& messages,
                                                      const boost::json::array& tools,
                                                      const EventSink& events, OutputSink& output,
                                                      OutputSink& notes, const StreamOptions& options) {
  bool data_seen = false;
  MarkdownRenderer renderer(output);
  DeltaForwarding forwarding{events, renderer, output.show_reasoning()};
  const DeltaCallback on_delta = [&forwarding](const StreamDelta& d) {
    forward_stream_delta(forwarding, d);
  };

  constexpr int kAttempts = 2;
  std::optional<Error> last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto reply = stream_chat_completion(client, config, messages, tools, on_delta, data_seen, options);
    if (reply.ok()) {
      markdown_flush(renderer);
      return reply;
    }
    // options.cancel may be null, which means the call cannot be cancelled.
    const bool cancelled = options.cancel && options.cancel->raised();
    if (data_seen || cancelled) return reply.take_error();
    // The message must be read before take_error below moves the error out of the reply.
    sink_notice(notes, fmt::format("запрос сорвался до первых данных ({}), повтор {}",
                                   reply.error().message(), attempt));
    last_error = reply.take_error();
  }
  // Reached only after both attempts failed, so last_error holds a value.
  return std::move(*last_error);
}

Rec::Usage usage_record(const CompletionReply& reply, std::uint64_t estimate, std::string_view model) {
  Rec::Usage u;
  u.ts = unix_now();
  u.model = std::string(model);
  u.in_tok = reply.usage.prompt_tokens;
  u.cached_tok = reply.usage.cached_tokens;
  u.out_tok = reply.usage.completion_tokens;
  u.cost_micro = reply.usage.cost_micro;
  u.upstream_id = reply.upstream_id;
  u.fingerprint = reply.fingerprint;
  u.finish_reason = reply.finish_reason;
  u.reason_tok = reply.usage.reasoning_tokens;
  u.encrypted_reasoning = reply.encrypted_reasoning;
  u.est_tok = estimate;
  return u;
}

}  // namespace brelk
