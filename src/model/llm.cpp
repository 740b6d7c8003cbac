#include "model/llm.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/http_header.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/unicode.h"
#include "model/curl_header_list.h"
#include "model/curl_library.h"
#include "model/http_setup.h"
#include "platform/env.h"

namespace brelk {

namespace {

constexpr std::string_view kUserAgent = "brelk/0.1.0";
constexpr long kConnectTimeoutSeconds = 15;
constexpr std::size_t kErrorBodyShownChars = 2000;
// The body of a failed status is read whole; past this it is cut, so a
// misbehaving server cannot fill memory.
constexpr std::size_t kErrorBodyMaxBytes = 1 << 20;

constexpr std::string_view kNoBaseUrl =
    "не задан base_url провайдера — укажи его в конфиге (например https://openrouter.ai/api/v1)";
constexpr std::string_view kNoModel =
    "не задана модель — укажи model в конфиге или `brelk model <slug>`";

using Clock = std::chrono::steady_clock;

// A name as it can be shown on one line: control bytes as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (char ch : to_valid_utf8(text)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// One header line for libcurl. "Name;" is its spelling of an empty value
// ("Name:" would remove the header instead).
std::string header_line(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + ";";
  return fmt::format("{}: {}", name, value);
}

Result<void> build_headers(const std::string& api_key, const Config& config, CurlHeaderList& headers) {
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
    if (!is_valid_header_name(name)) {
      return Error(fmt::format("недопустимое имя заголовка HTTP: «{}»", printable(name)));
    }
    if (!is_valid_header_value(value)) {
      return Error(fmt::format("недопустимое значение заголовка HTTP {}: управляющий символ", name));
    }
    lines.push_back(header_line(name, value));
  }
  // Without this libcurl sends "Expect: 100-continue" for large bodies and
  // waits for an answer that OpenAI-compatible servers rarely give.
  lines.push_back("Expect:");
  for (const auto& line : lines) {
    if (!headers.append(line)) return Error("не удалось собрать заголовки HTTP: нет памяти");
  }
  return {};
}

std::optional<std::string> env_either_case(const char* lower, const char* upper) {
  if (auto v = env_var(lower); v && !v->empty()) return v;
  if (auto v = env_var(upper); v && !v->empty()) return v;
  return std::nullopt;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if ((text[i] | 0x20) != prefix[i]) return false;
  }
  return true;
}

struct ProxySettings {
  std::string proxy;  // empty: connect directly
  std::optional<std::string> no_proxy;
};

// libcurl itself reads only the lower-case http_proxy; both cases count here.
ProxySettings proxy_for(std::string_view url) {
  ProxySettings settings;
  std::optional<std::string> proxy;
  if (starts_with_ascii_ci(url, "https://")) {
    proxy = env_either_case("https_proxy", "HTTPS_PROXY");
  } else {
    proxy = env_either_case("http_proxy", "HTTP_PROXY");
  }
  if (!proxy) proxy = env_either_case("all_proxy", "ALL_PROXY");
  if (proxy) settings.proxy = *proxy;
  settings.no_proxy = env_either_case("no_proxy", "NO_PROXY");
  return settings;
}

}  // namespace

// The handles of one call. The call runs in the multi handle, which a stop
// can wake from any thread; the multi handle also holds the connections.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  void cleanup() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

// Idle transfers are kept for the next call: they hold the open
// connections, so consecutive model calls reuse them.
class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() {
    for (Transfer& transfer : idle_) transfer.cleanup();
  }

  // Both handles or neither.
  Transfer take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Transfer transfer = idle_.back();
        idle_.pop_back();
        curl_easy_reset(transfer.easy);
        return transfer;
      }
    }
    Transfer transfer{curl_easy_init(), curl_multi_init()};
    if (!transfer.easy || !transfer.multi) {
      transfer.cleanup();
      return Transfer{};
    }
    return transfer;
  }

  void give_back(Transfer transfer) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(transfer);
      return;
    }
    transfer.cleanup();
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex_;
  std::vector<Transfer> idle_;
};

namespace {

struct HandleLease {
  HttpClient& owner;
  Transfer transfer;
  ~HandleLease() {
    if (transfer.easy) owner.give_back(transfer);
  }
};

// Everything the libcurl callbacks of one call share.
struct Exchange {
  Exchange(const DeltaCallback& on_delta, bool& data_seen) : reader(on_delta, data_seen) {}

  CURL* handle = nullptr;
  const CancelFlag* cancel = nullptr;
  std::optional<Clock::duration> idle_limit;  // none: no deadline

  bool head_done = false;
  long status = 0;
  Clock::time_point last_activity{};

  StreamReader reader;
  std::optional<Error> stream_error;
  std::string error_body;
  bool error_body_failed = false;
  bool cancelled = false;
  bool idle_expired = false;

  bool streaming() const { return head_done && status >= 200 && status <= 299; }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx head is followed by the real one.
    if (status >= 200 || status == 0) {
      ex.head_done = true;
      ex.status = status;
      ex.last_activity = Clock::now();
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (ex.cancelled || (ex.cancel && ex.cancel->raised())) {
    ex.cancelled = true;
    return 0;
  }
  if (!ex.streaming()) {
    const std::size_t room = kErrorBodyMaxBytes - std::min(kErrorBodyMaxBytes, ex.error_body.size());
    ex.error_body.append(data, std::min(room, bytes));
    return bytes;
  }
  if (auto s = ex.reader.feed(std::string_view(data, bytes)); !s) {
    ex.stream_error = s.take_error();
    return 0;  // aborts the transfer
  }
  if (ex.reader.done()) return 0;  // nothing after the end marker is read
  // The deadline of the next wait starts after the fragments were handed on.
  ex.last_activity = Clock::now();
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.cancel && ex.cancel->raised()) {
    ex.cancelled = true;
    return 1;
  }
  // Before the head the wait for it counts too: a server that accepts and
  // never answers must not hold the run for ever.
  if ((!ex.head_done || ex.streaming()) && ex.idle_limit &&
      Clock::now() - ex.last_activity >= *ex.idle_limit) {
    ex.idle_expired = true;
    return 1;
  }
  return 0;
}

std::optional<Clock::duration> idle_limit_of(std::uint64_t seconds) {
  // A limit beyond what the clock can represent is no limit at all.
  constexpr auto kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 2;
  if (seconds > static_cast<std::uint64_t>(kMaxSeconds)) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// How long one wait for the connection may last before libcurl's own timers
// and the idle deadline are looked at again. A stop wakes the wait at once.
constexpr int kPollMilliseconds = 1000;

// Runs the transfer to its end, or until `ex.cancel` is raised.
CURLcode perform(const Transfer& transfer, Exchange& ex, char* error_buffer) {
  if (CURLMcode mc = curl_multi_add_handle(transfer.multi, transfer.easy); mc != CURLM_OK) {
    std::snprintf(error_buffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
    return CURLE_FAILED_INIT;
  }
  CancelFlag::Hook wake;
  if (ex.cancel) wake = ex.cancel->on_raise([multi = transfer.multi] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(transfer.multi, &running);
    int queued = 0;
    bool finished = false;
    while (CURLMsg* message = curl_multi_info_read(transfer.multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ex.cancel && ex.cancel->raised()) {
      ex.cancelled = true;
      break;
    }
    if (mc == CURLM_OK) mc = curl_multi_poll(transfer.multi, nullptr, 0, kPollMilliseconds, nullptr);
    if (mc != CURLM_OK) {
      std::snprintf(error_buffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(transfer.multi, transfer.easy);
  return result;
}

std::string curl_error_text(CURLcode code, const char* error_buffer) {
  if (error_buffer && *error_buffer) return error_buffer;
  return curl_easy_strerror(code);
}

// Members of the request body by name; std::map gives byte order.
struct BodyMember {
  const boost::json::value* value = nullptr;
  const boost::json::array* array = nullptr;
};

}  // namespace

std::string http_status_text(long status) {
  static const std::map<long, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto it = kPhrases.find(status);
  return fmt::format("{} {}", status,
                     it == kPhrases.end() ? std::string_view("<unknown status code>") : it->second);
}

std::string chat_request_body(const Config& config, const boost::json::array& messages,
                              const boost::json::array& tools) {
  const boost::json::value model(config.model);
  const boost::json::value stream(true);
  const boost::json::value stream_options = {{"include_usage", true}};
  std::map<std::string, BodyMember> members = {
      {"messages", {.array = &messages}},
      {"model", {.value = &model}},
      {"stream", {.value = &stream}},
      {"tools", {.array = &tools}},
  };
  if (config.stream_usage) members["stream_options"] = {.value = &stream_options};
  for (const auto& [name, value] : config.body_patch) members[name] = {.value = &value};

  std::string out;
  JsonWriter w(out);
  w.begin_object();
  for (const auto& [name, member] : members) {
    w.key(name);
    if (member.array) {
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

Status set_up_http_client() {
  if (auto loaded = load_curl_library(); !loaded) return loaded.take_error();
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return Error(fmt::format("HTTP-клиент не собран: {}", curl_easy_strerror(init)));
  return {};
}

Result<LlmClient> build_llm_http_client(std::string api_key) {
  return LlmClient{std::move(api_key), std::make_shared<HttpClient>()};
}

Result<CompletionReply> stream_chat_completion(const LlmClient& client, const Config& config,
                                               const boost::json::array& messages,
                                               const boost::json::array& tools,
                                               const DeltaCallback& on_delta, bool& data_seen,
                                               const StreamOptions& options) {
  const std::string body = chat_request_body(config, messages, tools);
  if (trim(config.base_url).empty()) return Error(std::string(kNoBaseUrl));
  if (trim(config.model).empty()) return Error(std::string(kNoModel));
  std::string_view base = config.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string url = std::string(base) + "/chat/completions";

  CurlHeaderList headers;
  if (auto s = build_headers(client.api_key, config, headers); !s) return s.take_error();
  if (!client.http) return Error("HTTP-клиент не собран");
  if (auto st = set_up_http_client(); !st) return st.take_error();

  HandleLease lease{*client.http, client.http->take()};
  CURL* handle = lease.transfer.easy;
  if (!handle) return Error("HTTP-клиент не собран: curl_easy_init");

  Exchange ex(on_delta, data_seen);
  ex.handle = handle;
  ex.cancel = options.cancel;
  ex.idle_limit = idle_limit_of(config.stream_idle_seconds);
  ex.last_activity = Clock::now();  // the wait for the head starts now
  const ProxySettings proxy = proxy_for(url);
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.proxy.c_str());
  if (proxy.no_proxy) curl_easy_setopt(handle, CURLOPT_NOPROXY, proxy.no_proxy->c_str());
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = perform(lease.transfer, ex, error_buffer);
  // The handle goes back to the pool; the error buffer must not outlive this call.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);

  if (ex.cancelled) return Error::cancelled();
  if (ex.stream_error) return std::move(*ex.stream_error);
  if (ex.reader.done()) return ex.reader.finish(options.call_ids);
  if (ex.idle_expired && ex.reader.finish_seen()) return ex.reader.finish(options.call_ids);
  if (ex.idle_expired && !ex.head_done) {
    return Error::model_server(
        fmt::format("сервер не прислал заголовки ответа за {} с", config.stream_idle_seconds));
  }
  if (ex.idle_expired) {
    return Error::model_server(fmt::format("стрим молчит дольше {} с после {} символов",
                                           config.stream_idle_seconds, ex.reader.progress()));
  }
  if (!ex.head_done) return Error::model_server(curl_error_text(code, error_buffer));
  if (!ex.streaming()) {
    const std::string text = code == CURLE_OK ? to_valid_utf8(ex.error_body) : std::string();
    return Error::model_server(fmt::format("HTTP {}: {}", http_status_text(ex.status),
                                           truncate_middle(text, kErrorBodyShownChars)));
  }
  if (code != CURLE_OK) {
    return Error::model_server(fmt::format("стрим оборван после {} символов: {}", ex.reader.progress(),
                                           curl_error_text(code, error_buffer)));
  }
  return ex.reader.finish(options.call_ids);
}

}  // namespace brelk
