// A transcript as the conversation clients show: user and assistant
// messages (a reply a stop cut off among them, marked so, where its run's
// `done` record stands), tool results, reviews and, on request, memory recalls, each with
// its physical line number, and the provider's token counts on the assistant
// message they belong to. Reads the file once, takes no lock; safe on any
// thread.
#ifndef BRELK_LOG_SESSION_SUMMARY_H_
#define BRELK_LOG_SESSION_SUMMARY_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "log/attach.h"
#include "log/rec.h"

namespace brelk {

struct TranscriptUsage {
  std::uint64_t in_tok = 0;
  std::uint64_t cached_tok = 0;
  std::uint64_t out_tok = 0;
  std::uint64_t reason_tok = 0;
  std::uint64_t cost_micro = 0;
  bool operator==(const TranscriptUsage&) const = default;
};

struct ConversationMessage {
  std::uint64_t seq = 0;  // physical line, from 1, blank lines counted
  std::uint64_t ts = 0;
  std::string role;  // "user", "assistant", "tool", "recall" or "review"
  std::optional<std::string> content;
  std::optional<std::string> source;
  std::optional<std::string> reasoning;
  std::optional<std::vector<Call>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::optional<std::int32_t> exit;
  std::optional<std::uint64_t> ms;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::vector<Part>> parts;
  std::optional<std::string> via;
  std::optional<std::string> from;
  std::optional<TranscriptUsage> usage;
  // An "assistant" message made of what a stopped reply had streamed.
  bool stopped = false;
  bool operator==(const ConversationMessage&) const = default;
};

// The messages of the transcript at `path`, in file order. No file, or not a
// regular one, gives none. A read failure, a complete line that is not
// UTF-8, or a record that does not parse fails the whole read, except a last
// line without a line feed, which a writer may still be writing: it is
// passed over.
Result<std::vector<ConversationMessage>> summarize_session_log(const std::filesystem::path& path,
                                                               bool include_recalls);

// The message as a JSON object: "content" null when unset, every other unset
// field left out, tool calls in the chat form {"id", "type": "function",
// "function": {"name", "arguments"}}. Written with sorted keys by the reply.
boost::json::object transcript_message_json(const ConversationMessage& message);

}  // namespace brelk

#endif  // BRELK_LOG_SESSION_SUMMARY_H_
