#include "model/stream_frames.h"

#include <algorithm>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/unicode.h"
#include "log/rec.h"

namespace brelk {

namespace {

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kClosedEarly =
    "сервер закрыл ответ без finish_reason и [DONE] — ответ неполный";

// A non-negative integer written without fraction or exponent, else 0.
std::uint64_t token_count(const boost::json::value* v) {
  if (!v) return 0;
  if (const auto* u = v->if_uint64()) return *u;
  if (const auto* i = v->if_int64()) return *i >= 0 ? static_cast<std::uint64_t>(*i) : 0;
  return 0;
}

const boost::json::value* member(const boost::json::value* v, std::string_view key) {
  if (!v) return nullptr;
  const auto* object = v->if_object();
  return object ? object->if_contains(key) : nullptr;
}

const boost::json::string* string_member(const boost::json::value* v, std::string_view key) {
  const auto* m = member(v, key);
  return m ? m->if_string() : nullptr;
}

const boost::json::string* non_empty_string_member(const boost::json::value* v, std::string_view key) {
  const auto* s = string_member(v, key);
  return s && !s->empty() ? s : nullptr;
}

ReplyUsage read_usage(const boost::json::value& usage) {
  ReplyUsage u;
  if (!usage.is_object()) return u;
  u.prompt_tokens = token_count(member(&usage, "prompt_tokens"));
  u.completion_tokens = token_count(member(&usage, "completion_tokens"));
  u.cached_tokens = token_count(member(member(&usage, "prompt_tokens_details"), "cached_tokens"));
  u.reasoning_tokens = token_count(
      member(member(&usage, "completion_tokens_details"), "reasoning_tokens"));
  u.cost_micro = cost_micro_of_usage(usage);
  return u;
}

// Appends the delta's reasoning fragment to `state`; its place there, for
// the callback that follows once the frame's value is gone.
std::optional<PendingDelta> take_reasoning(const boost::json::value& delta, StreamState& state,
                                           bool& data_seen) {
  std::string gathered;
  if (const auto* details = member(&delta, "reasoning_details"); details && details->is_array()) {
    for (const auto& element : details->get_array()) {
      const auto* type = string_member(&element, "type");
      if (!type) continue;
      if (*type == "reasoning.text") {
        if (const auto* text = string_member(&element, "text"))
          gathered.append(text->data(), text->size());
      } else if (*type == "reasoning.summary") {
        if (const auto* summary = string_member(&element, "summary"))
          gathered.append(summary->data(), summary->size());
      } else if (*type == "reasoning.encrypted") {
        state.encrypted_reasoning = true;
      }
    }
  }
  // Some providers name the plain reasoning text "reasoning_content"; it is
  // read like "reasoning", which wins when a delta carries both.
  const auto* content_form = non_empty_string_member(&delta, "reasoning_content");
  if (content_form) state.reasoning_content = true;
  std::string_view fragment = gathered;
  if (const auto* reasoning = non_empty_string_member(&delta, "reasoning")) {
    fragment = *reasoning;
  } else if (content_form) {
    fragment = *content_form;
  }
  if (fragment.empty()) return std::nullopt;
  const std::size_t at = state.reasoning.size();
  state.reasoning.append(fragment);
  data_seen = true;
  return PendingDelta{DeltaKind::kReasoning, at, fragment.size()};
}

void take_tool_calls(const boost::json::array& calls, StreamState& state) {
  for (const auto& element : calls) {
    const std::uint64_t index = token_count(member(&element, "index"));
    PartialToolCall& call = state.tool_calls[index];
    if (const auto* id = non_empty_string_member(&element, "id")) call.id.assign(id->data(), id->size());
    const auto* function = member(&element, "function");
    if (const auto* name = string_member(function, "name")) call.name.append(name->data(), name->size());
    if (const auto* arguments = string_member(function, "arguments")) {
      call.arguments.append(arguments->data(), arguments->size());
    }
  }
}

// Where the first invalid sequence of `bytes` starts and how many bytes it spans.
std::string describe_invalid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t next = pos;
    if (decode_utf8(bytes, next)) {
      pos = next;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    const std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t length = 1;
    while (length < expected && pos + length < bytes.size() &&
           (static_cast<unsigned char>(bytes[pos + length]) & 0xC0) == 0x80) {
      ++length;
    }
    if (pos + length >= bytes.size() && length < expected) {
      return fmt::format("неполная последовательность UTF-8 с позиции {}", pos);
    }
    return fmt::format("недопустимая последовательность UTF-8 из {} байт с позиции {}", length, pos);
  }
  return "недопустимый UTF-8";
}

// The longest provider error text kept; the rest is cut from the middle.
constexpr std::size_t kProviderErrorShownChars = 2000;

// The user-facing text of an in-stream "error" member, or none when the
// member is not an error (null, false, an empty string).
std::optional<std::string> provider_error_text(const boost::json::value& error) {
  std::string message;
  std::string code;
  std::string detail;  // the upstream's own words, which some routers pass on
  if (const auto* text = error.if_string()) {
    message.assign(text->data(), text->size());
  } else if (error.is_object()) {
    if (const auto* text = non_empty_string_member(&error, "message")) {
      message.assign(text->data(), text->size());
    } else {
      message = to_json_text(error);
    }
    if (const auto* c = member(&error, "code"); c && !c->is_null()) {
      code = c->is_string() ? std::string(c->get_string()) : to_json_text(*c);
    }
    if (const auto* raw = non_empty_string_member(member(&error, "metadata"), "raw");
        raw && *raw != message) {
      detail.assign(raw->data(), raw->size());
    }
  }
  if (message.empty()) return std::nullopt;
  std::string shown(kProviderErrorPrefix);
  shown += truncate_middle(message, kProviderErrorShownChars);
  if (!code.empty()) shown += fmt::format(" (код {})", truncate_middle(code, 100));
  if (!detail.empty()) shown += ": " + truncate_middle(detail, kProviderErrorShownChars);
  return shown;
}

bool starts_with_data(std::string_view line) {
  return line.size() >= kDataPrefix.size() && line.substr(0, kDataPrefix.size()) == kDataPrefix;
}

}  // namespace

bool fold_stream_frame(std::string_view frame, StreamState& state, bool& data_seen,
                       FrameDeltas& deltas) {
  const std::string_view text = trim(frame);
  if (text == "[DONE]") return true;
  auto parsed = parse_json(text, JsonDuplicates::kKeepLast);
  if (!parsed) return false;
  const boost::json::value& value = *parsed;
  if (value.is_object()) {
    if (const auto* id = non_empty_string_member(&value, "id"))
      state.upstream_id.assign(id->data(), id->size());
    if (const auto* fp = non_empty_string_member(&value, "system_fingerprint")) {
      state.fingerprint.assign(fp->data(), fp->size());
    }
    if (const auto* usage = member(&value, "usage"); usage && !usage->is_null())
      state.usage = read_usage(*usage);
    // An "error" member, or a frame that is itself an error object (some
    // servers send {"object":"error","message":...}).
    const boost::json::value* error = member(&value, "error");
    if (const auto* object = string_member(&value, "object"); !error && object && *object == "error")
      error = &value;
    if (error) {
      if (auto text = provider_error_text(*error)) {
        state.provider_error = std::move(*text);
        data_seen = true;
        return true;
      }
    }
  }
  const boost::json::value* choice = nullptr;
  if (const auto* choices = member(&value, "choices");
      choices && choices->is_array() && !choices->get_array().empty()) {
    choice = &choices->get_array()[0];
  }
  if (const auto* finish = non_empty_string_member(choice, "finish_reason")) {
    state.finish_reason.assign(finish->data(), finish->size());
  }
  const auto* delta = member(choice, "delta");
  if (!delta || !delta->is_object()) return false;
  deltas.reasoning = take_reasoning(*delta, state, data_seen);
  if (const auto* content = non_empty_string_member(delta, "content")) {
    deltas.content = PendingDelta{DeltaKind::kContent, state.content.size(), content->size()};
    state.content.append(content->data(), content->size());
    data_seen = true;
  }
  if (const auto* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
    // Every element counts as data, even one that is not an object.
    if (!calls->get_array().empty()) data_seen = true;
    take_tool_calls(calls->get_array(), state);
  }
  return false;
}

void report_frame_deltas(const FrameDeltas& deltas, const StreamState& state,
                         const DeltaCallback& on_delta) {
  for (const auto& pending : {deltas.reasoning, deltas.content}) {
    if (!pending) continue;
    const std::string& gathered = pending->kind == DeltaKind::kReasoning ? state.reasoning
                                                                         : state.content;
    on_delta(StreamDelta{pending->kind, std::string_view(gathered).substr(pending->at, pending->size)});
  }
}

namespace {

// Lines at least this long give their buffer back once read.
constexpr std::size_t kLongLineBytes = std::size_t{1} << 20;

// Folds one line of the body into `state`; true once it ended the stream.
bool take_line(std::string_view line, StreamState& state, bool& data_seen, FrameDeltas& deltas) {
  const std::string_view trimmed = trim(line);
  if (!starts_with_data(trimmed)) return false;
  return fold_stream_frame(trimmed.substr(kDataPrefix.size()), state, data_seen, deltas);
}

}  // namespace

Status StreamReader::feed(std::string_view bytes) {
  if (done_) return {};
  buffer_.append(bytes);
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = buffer_.find('\n', std::max(start, scanned_));
    if (newline == std::string::npos) break;
    const std::string_view line(buffer_.data() + start, newline - start);
    start = newline + 1;
    if (!is_valid_utf8(line)) {
      const std::string description = describe_invalid_utf8(line);
      buffer_.erase(0, start);
      scanned_ = 0;
      return Error::model_server(
          fmt::format("кадр стрима не UTF-8 ({}) — аргументам вызова доверять нельзя", description));
    }
    FrameDeltas deltas;
    if (take_line(line, state_, data_seen_, deltas)) done_ = true;
    if (line.size() >= kLongLineBytes) {
      // A long line is read: its bytes are let go before its fragments
      // travel on, which copy them again.
      buffer_.erase(0, start);
      if (buffer_.size() < kLongLineBytes) buffer_.shrink_to_fit();
      start = 0;
      scanned_ = 0;
    }
    report_frame_deltas(deltas, state_, on_delta_);
    if (done_) break;
  }
  buffer_.erase(0, start);
  scanned_ = done_ ? 0 : buffer_.size();
  if (!done_ && buffer_.size() > kMaxStreamLineBytes) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    scanned_ = 0;
    return Error::model_server(
        "строка стрима длиннее 64 МиБ без перевода строки — ответ прерван, сервер шлёт не SSE");
  }
  return {};
}

void StreamReader::take_streamed(StreamedText& out) {
  const auto take = [](std::string& from, std::string& to) {
    if (to.empty()) {
      to = std::move(from);
    } else {
      to += from;
    }
    std::string().swap(from);
  };
  take(state_.content, out.content);
  take(state_.reasoning, out.reasoning);
}

std::uint64_t StreamReader::progress() const {
  std::uint64_t count = state_.content.size();
  for (const auto& [index, call] : state_.tool_calls) count += call.arguments.size();
  return count;
}

Result<CompletionReply> StreamReader::finish(ToolCallIds* call_ids) {
  // Whatever follows the end marker in its chunk (a keep-alive comment, a
  // stray frame) is not part of the reply and must not fail a complete one.
  if (done_) buffer_.clear();
  if (!buffer_.empty()) {
    std::string tail = to_valid_utf8(buffer_);
    buffer_.clear();
    buffer_.shrink_to_fit();
    const std::string_view trimmed = trim(tail);
    if (!trimmed.empty()) {
      if (!starts_with_data(trimmed)) {
        return Error::model_server(
            fmt::format("стрим оборван: {} байт хвоста без перевода строки", tail.size()));
      }
      const std::string_view rest = trim(trimmed.substr(kDataPrefix.size()));
      if (!parse_json(rest, JsonDuplicates::kKeepLast)) {
        return Error::model_server(fmt::format(
            "стрим оборван: последний кадр не разбирается ({} байт) — ответ неполный", tail.size()));
      }
      FrameDeltas deltas;
      fold_stream_frame(rest, state_, data_seen_, deltas);
      std::string().swap(tail);
      report_frame_deltas(deltas, state_, on_delta_);
    }
  }

  if (state_.provider_error) return Error::model_server(std::move(*state_.provider_error));
  // A body that closes after fragments with neither the end marker nor a
  // finish_reason was cut short: what arrived is not the whole answer.
  if (!done_ && state_.finish_reason.empty() &&
      (!state_.content.empty() || !state_.reasoning.empty() || !state_.tool_calls.empty())) {
    return Error::model_server(
        fmt::format("стрим оборван после {} символов: {}", progress(), kClosedEarly));
  }

  CompletionReply reply;
  reply.content = std::move(state_.content);
  reply.reasoning = std::move(state_.reasoning);
  reply.finish_reason = std::move(state_.finish_reason);
  reply.upstream_id = std::move(state_.upstream_id);
  reply.fingerprint = std::move(state_.fingerprint);
  reply.usage = state_.usage;
  reply.encrypted_reasoning = state_.encrypted_reasoning;
  if (state_.reasoning_content && !reply.reasoning.empty()) reply.reasoning_field = "reasoning_content";
  // Ids the provider sent are claimed first, so a made-up one never takes
  // the place of one it sent; one the session used before (a provider that
  // numbers calls per reply) gives way to a free one, so no two calls of a
  // session share an id.
  if (call_ids) {
    for (auto& [index, call] : state_.tool_calls) {
      if (!call.id.empty()) call.id = call_ids->claim(call.id);
    }
  }
  for (auto& [index, call] : state_.tool_calls) {
    Call out{std::move(call.id), std::move(call.name), std::move(call.arguments)};
    if (out.id.empty()) out.id = call_ids ? call_ids->make_up(index) : fmt::format("call_{}", index);
    if (out.args.empty()) out.args = "{}";
    reply.tool_calls.push_back(std::move(out));
  }
  state_.tool_calls.clear();
  return reply;
}

}  // namespace brelk
