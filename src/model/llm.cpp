/*
 * Sends one chat completion request over HTTP and turns the streamed answer into a
 * CompletionReply. The JSON body and the checked header lines are composed first, then the
 * HttpClient performs the request while a StreamReader consumes the answer piece by piece.
 * Afterwards a fixed order of checks picks the outcome: cancellation first, then the reader's own
 * error, then a finished stream, and only then the state of the connection and the HTTP status.
 */
#include "model/llm.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/http_header.h"
#include "base/json_write.h"
#include "base/quoted_value.h"
#include "base/text.h"
#include "base/unicode.h"
#include "http_client/http_client.h"
#include "http_client/http_status.h"

namespace brelk {

namespace {

constexpr std::string_view kUserAgent = "brelk/0.1.0";
constexpr std::chrono::milliseconds kConnectLimit{15000};
// Limits what an error quotes of a body; kErrorBodyMaxBytes limits what is read of it.
constexpr std::size_t kErrorBodyShownChars = 2000;
// The body of a failed status is read whole; past this it is cut, so a
// misbehaving server cannot fill memory.
constexpr std::size_t kErrorBodyMaxBytes = 1 << 20;

constexpr std::string_view kNoBaseUrl =
    "не задан base_url провайдера — укажи его в конфиге (например https://openrouter.ai/api/v1)";
constexpr std::string_view kNoModel =
    "не задана модель — укажи model в конфиге или `brelk model <slug>`";

// A name as it can be shown on one line: control bytes as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (char ch : to_valid_utf8(text)) {
    // char may be signed, and then bytes from 0x80 up would compare as negative and be escaped.
    // Unsigned, they pass through and multi-byte characters survive, while a newline becomes \x0a.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// One header line for the HTTP client. "Name;" is its spelling of an empty
// value ("Name:" would withhold the header instead).
std::string header_line(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + ";";
  return fmt::format("{}: {}", name, value);
}

Result<std::vector<std::string>> header_lines(const std::string& api_key, const Config& config) {
  const std::string authorization = "Bearer " + api_key;
  if (!is_valid_header_value(authorization)) {
    return Error(
        "недопустимое значение заголовка HTTP Authorization: ключ API содержит управляющие символы");
  }
  // Accept and User-Agent go in the list too, so that a configured header of
  // the same name is sent beside them rather than in their place.
  std::vector<std::string> lines = {
      "Accept: */*",
      fmt::format("User-Agent: {}", kUserAgent),
      "Authorization: " + authorization,
      "Content-Type: application/json",
  };
  for (const auto& [name, value] : config.headers) {
    // The name is checked first because the value's error below prints it as it stands; a bad name
    // needs printable and quotes.
    if (!is_valid_header_name(name)) {
      return Error(fmt::format("недопустимое имя заголовка HTTP: {}",
                               quoted_value(printable(name), Quote::kGuillemets)));
    }
    if (!is_valid_header_value(value)) {
      return Error(fmt::format("недопустимое значение заголовка HTTP {}: управляющий символ", name));
    }
    lines.push_back(header_line(name, value));
  }
  return lines;
}

std::optional<std::chrono::steady_clock::duration> idle_limit_of(std::uint64_t seconds) {
  // A limit beyond what the clock can represent is no limit at all.
  using Clock = std::chrono::steady_clock;
  // Half the clock's range leaves room to add a limit to the current time without overflow. With
  // 64-bit nanoseconds that is 4611686018 seconds; 0 is passed on as a limit of zero.
  constexpr auto kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 2;
  if (seconds > static_cast<std::uint64_t>(kMaxSeconds)) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// Members of the request body by name; std::map gives byte order.
struct BodyMember {
  // Exactly one pointer is set in an entry, and it borrows its target, which has to outlive the
  // writing of the body.
  const boost::json::value* value = nullptr;
  const boost::json::array* array = nullptr;
  const RequestMessages* messages = nullptr;
};

}  // namespace

std::string chat_request_body(const Config& config, const RequestMessages& messages,
                              const boost::json::array& tools) {
  const boost::json::value model(config.model);
  const boost::json::value stream(true);
  const boost::json::value stream_options = {{"include_usage", true}};
  std::map<std::string, BodyMember> members = {
      {"messages", {.messages = &messages}},
      {"model", {.value = &model}},
      {"stream", {.value = &stream}},
      {"tools", {.array = &tools}},
  };
  if (config.stream_usage) members["stream_options"] = {.value = &stream_options};
  // The patch goes in last and replaces a whole entry, so a patched model wins over config.model
  // and a patched messages leaves no pointer to the real list.
  for (const auto& [name, value] : config.body_patch) members[name] = {.value = &value};

  std::string out;
  // The messages are nearly all of it: one allocation for them.
  out.reserve(messages.text_bytes() + messages.size() + 256);
  JsonWriter w(out);
  w.begin_object();
  // Without a patch the order is messages, model, stream, stream_options if wanted, tools, so
  // equal input gives equal bytes.
  for (const auto& [name, member] : members) {
    w.key(name);
    if (member.messages) {
      w.begin_array();
      for (std::size_t i = 0; i < member.messages->size(); ++i) w.written(member.messages->text(i));
      w.end_array();
    } else if (member.array) {
      w.begin_array();
      for (const auto& element : *member.array) w.value(element);
      w.end_array();
    } else {
      w.value(*member.value);
    }
  }
  w.end_object();
  return out;
}

Result<LlmClient> build_llm_http_client(std::string api_key) {
  HttpClientSettings settings;
  settings.connect_limit = kConnectLimit;
  settings.proxy = HttpProxy::kEnvironment;
  return LlmClient{std::move(api_key), std::make_shared<HttpClient>(settings)};
}

Result<CompletionReply> stream_chat_completion(const LlmClient& client, const Config& config,
                                               const RequestMessages& messages,
                                               const boost::json::array& tools,
                                               const DeltaCallback& on_delta, bool& data_seen,
                                               const StreamOptions& options) {
  const std::string body = chat_request_body(config, messages, tools);
  if (trim(config.base_url).empty()) return Error(std::string(kNoBaseUrl));
  if (trim(config.model).empty()) return Error(std::string(kNoModel));
  // Trailing slashes go before the path is added: a base ending in /v1// gives
  // /v1/chat/completions.
  std::string_view base = config.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);

  HttpClientRequest request;
  request.method = "POST";
  request.url = std::string(base) + "/chat/completions";
  auto headers = header_lines(client.api_key, config);
  if (!headers) return headers.take_error();
  request.headers = std::move(*headers);
  request.body = body;
  request.body_limit = kErrorBodyMaxBytes;
  request.idle_limit = idle_limit_of(config.stream_idle_seconds);
  request.cancel = options.cancel;
  StreamReader reader(on_delta, data_seen);
  // on_body can only answer yes or no, so the reader's error is kept here until perform returns.
  std::optional<Error> stream_error;
  request.on_body = [&](std::string_view piece) {
    if (auto s = reader.feed(piece); !s) {
      stream_error = s.take_error();
      return false;
    }
    return !reader.done();  // nothing after the end marker is read
  };
  if (!client.http) return Error("HTTP-клиент не собран");

  // The lambda gathers its early returns into one result, so that the hand-over of streamed text
  // after it covers every failure inside.
  Result<CompletionReply> result = [&]() -> Result<CompletionReply> {
    auto sent = client.http->perform(request);
    if (!sent) return sent.take_error();
    const HttpClientReply& reply = *sent;
    const bool idle = reply.end == HttpTransferEnd::kIdle;

    if (reply.end == HttpTransferEnd::kCancelled) return Error::cancelled();
    // This comes before the reply's own end state is judged, because the callback stopped the
    // transfer itself and the reader's error is the real cause.
    if (stream_error) return std::move(*stream_error);
    // The callback also stops the transfer at the end marker, so a finished stream is accepted
    // before the status and end state are looked at.
    if (reader.done()) return reader.finish(options.call_ids);
    // A stream that showed its finish and then went silent without the end marker is still taken
    // as a whole answer.
    if (idle && reader.finish_seen()) return reader.finish(options.call_ids);
    if (idle && !reply.head_arrived()) {
      return Error::model_server(
          fmt::format("сервер не прислал заголовки ответа за {} с", config.stream_idle_seconds));
    }
    if (idle) {
      return Error::model_server(fmt::format("стрим молчит дольше {} с после {} символов",
                                             config.stream_idle_seconds, reader.progress()));
    }
    // No socket to be had here is no fault of the model's server.
    if (!reply.head_arrived() && reply.refused_here)
      return Error::os(*reply.refused_here, reply.failure);
    if (!reply.head_arrived()) return Error::model_server(reply.failure);
    if (!reply.success()) {
      // A body that broke off is left out, and the error then carries the status with no text
      // after it.
      const std::string text = reply.end == HttpTransferEnd::kComplete ? to_valid_utf8(reply.body)
                                                                       : std::string();
      return Error::model_server(fmt::format("HTTP {}: {}", http_status_text(reply.status),
                                             truncate_middle(text, kErrorBodyShownChars)));
    }
    if (reply.end == HttpTransferEnd::kFailed) {
      return Error::model_server(
          fmt::format("стрим оборван после {} символов: {}", reader.progress(), reply.failure));
    }
    // The transfer completed without an end marker; finish decides whether what was read makes a
    // reply.
    return reader.finish(options.call_ids);
  }();
  // Only a failed call hands over what had streamed so far, and only if the caller gave a place
  // for it.
  if (!result && options.streamed) reader.take_streamed(*options.streamed);
  return result;
}

}  // namespace brelk
