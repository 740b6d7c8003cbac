// The streaming chat-completions client: the only code that talks to the
// model provider. One LlmClient is built per command from the API key and
// serves every model call of that command, from any thread.
//
// stream_chat_completion blocks until the reply has been read (or failed):
// callers run it on a blocking thread, never on an I/O thread of the async
// runtime. It can be abandoned through StreamOptions::cancel.
#ifndef BRELK_MODEL_LLM_H_
#define BRELK_MODEL_LLM_H_

#include <atomic>
#include <memory>
#include <string>

#include <boost/json/array.hpp>

#include "base/cancel_flag.h"
#include "base/error.h"
#include "config/config.h"
#include "model/request_messages.h"
#include "model/stream_frames.h"

namespace brelk {

class HttpClient;  // http_client/http_client.h

struct LlmClient {
  std::string api_key;  // used unchanged, even when empty
  std::shared_ptr<HttpClient> http;
};

// User agent "brelk/0.1.0", 15 s to connect and no other time limit,
// proxies from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (either
// case), server certificates verified.
Result<LlmClient> build_llm_http_client(std::string api_key);

struct StreamOptions {
  // Checked while the call waits; once raised, the call ends with the error
  // "cancelled" and nothing more reaches on_delta. Must outlive the call.
  const CancelFlag* cancel = nullptr;
  // The session's tool-call ids, so made-up ones never repeat in it.
  ToolCallIds* call_ids = nullptr;
  // When the call fails (or is cancelled), what its fragments had carried
  // is appended here; nothing on success, where the reply holds it.
  StreamedText* streamed = nullptr;
};

// Sends one streamed request and returns the assembled reply. `on_delta` is
// called on the calling thread for every content and reasoning fragment as
// it arrives; `data_seen` becomes true at the first content, reasoning or
// tool-call fragment, or at an error object inside the stream, and is never
// reset.
Result<CompletionReply> stream_chat_completion(const LlmClient& client, const Config& config,
                                               const RequestMessages& messages,
                                               const boost::json::array& tools,
                                               const DeltaCallback& on_delta, bool& data_seen,
                                               const StreamOptions& options = {});

// The request body: "messages", "model", "stream", "stream_options" (with
// stream_usage) and "tools", then every body_patch entry over them; written
// compact with the keys of every object in byte order. The messages go in as
// the texts they carry.
std::string chat_request_body(const Config& config, const RequestMessages& messages,
                              const boost::json::array& tools);

}  // namespace brelk

#endif  // BRELK_MODEL_LLM_H_
