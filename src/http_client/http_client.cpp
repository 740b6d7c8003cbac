#include "http_client/http_client.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/env.h"
#include "platform/net.h"

namespace brelk {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the connection may last before the stop question
// and libcurl's own timers are looked at again. A cancel wakes it at once.
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

// Idle handles kept per client, with their connections.
constexpr std::size_t kMaxIdleHandles = 8;

// libcurl's own text, or its error buffer's more telling one.
std::string describe(CURLcode code, const char* error_buffer) {
  if (error_buffer && *error_buffer) return error_buffer;
  return curl_easy_strerror(code);
}

// The owner of one libcurl header list, freed with it.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  // False when libcurl could not take the line; the list stays as it was.
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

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

// The proxy variables in either case; libcurl itself reads only the
// lower-case http_proxy.
ProxySettings proxy_from_environment(std::string_view url) {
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

// The handles of one transfer. It runs in the multi handle, which a cancel
// can wake from any thread; the multi handle also holds the connections.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  void cleanup() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

// Everything the callbacks of one transfer share.
struct Exchange {
  const HttpClientRequest* request = nullptr;
  CURL* easy = nullptr;
  HttpClientReply reply;
  Clock::time_point last_activity{};
  std::optional<HttpTransferEnd> ended_by_us;  // the reason we ended it, when we did
  bool declined = false;                       // on_body returned false
  // Why the last socket libcurl asked for could not be had, when it could not.
  std::optional<Error> socket_refused;

  bool streaming() const { return reply.head_arrived() && reply.success() && request->on_body; }
  bool idle_counts() const { return !reply.head_arrived() || reply.success(); }

  // Ends the transfer when it was cancelled or stopped.
  bool asked_to_end() {
    if (!ended_by_us) {
      if (request->cancel && request->cancel->raised()) {
        ended_by_us = HttpTransferEnd::kCancelled;
      } else if (request->stopped && request->stopped()) {
        ended_by_us = HttpTransferEnd::kStopped;
      }
    }
    return ended_by_us.has_value();
  }

  // Ends the transfer when the idle limit has passed since the last data.
  bool idle_expired() {
    if (!ended_by_us && request->idle_limit && idle_counts() &&
        Clock::now() - last_activity >= *request->idle_limit) {
      ended_by_us = HttpTransferEnd::kIdle;
    }
    return ended_by_us.has_value();
  }

  // How long the next wait may last.
  int wait_milliseconds() const {
    auto wait = std::chrono::duration_cast<Clock::duration>(kLongestWait);
    if (request->idle_limit && idle_counts()) {
      const auto left = last_activity + *request->idle_limit - Clock::now();
      wait = std::clamp(left, Clock::duration::zero(), wait);
    }
    // Rounded up, so a wait does not end just short of the deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  }
};

// libcurl's sockets, opened here so that a refusal keeps its reason: libcurl
// itself tells any as "Couldn't connect to server", which would blame the
// server for a descriptor table that is full here.
curl_socket_t open_transfer_socket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(data);
  auto fd = open_socket(address->family, address->socktype, address->protocol);
  if (!fd) {
    ex->socket_refused = fd.take_error();
    return CURL_SOCKET_BAD;
  }
  ex->socket_refused.reset();
  return *fd;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx head is followed by the real one; a proxy's answer to
    // CONNECT has no response code of its own.
    if (status >= 200) {
      ex.reply.status = status;
      ex.last_activity = Clock::now();
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  // Once on_body declined, what libcurl has already read is taken and
  // dropped: a body whose end came with it leaves its connection open for
  // the next request, and nothing more is waited for.
  if (ex.declined) return bytes;
  if (ex.asked_to_end()) return 0;  // aborts the transfer
  if (ex.streaming()) {
    if (!ex.request->on_body(std::string_view(data, bytes))) {
      ex.ended_by_us = HttpTransferEnd::kStopped;
      ex.declined = true;
      return bytes;
    }
  } else {
    std::string& body = ex.reply.body;
    const std::size_t limit = ex.request->body_limit;
    const std::size_t room = limit - std::min(limit, body.size());
    body.append(data, std::min(room, bytes));
  }
  // The deadline of the next wait starts after the piece was handed on.
  ex.last_activity = Clock::now();
  return bytes;
}

// Runs the transfer until it is done or we end it; libcurl's result.
CURLcode run(const Handles& handles, Exchange& ex, char* error_buffer) {
  if (CURLMcode mc = curl_multi_add_handle(handles.multi, handles.easy); mc != CURLM_OK) {
    std::snprintf(error_buffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
    return CURLE_FAILED_INIT;
  }
  CancelFlag::Hook wake;
  if (ex.request->cancel) {
    wake = ex.request->cancel->on_raise([multi = handles.multi] { curl_multi_wakeup(multi); });
  }
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(handles.multi, &running);
    int queued = 0;
    bool finished = false;
    while (CURLMsg* message = curl_multi_info_read(handles.multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished || ex.asked_to_end() || ex.idle_expired()) break;
    if (mc == CURLM_OK) mc = curl_multi_poll(handles.multi, nullptr, 0, ex.wait_milliseconds(), nullptr);
    if (mc != CURLM_OK) {
      std::snprintf(error_buffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  // A transfer we ended before its body's end closes its connection here.
  curl_multi_remove_handle(handles.multi, handles.easy);
  return result;
}

void set_method_and_body(CURL* easy, const HttpClientRequest& request) {
  const std::string method(request.method);  // libcurl keeps a copy
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

}  // namespace

Status set_up_http_client() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return Error(fmt::format("HTTP-клиент не собран: {}", curl_easy_strerror(init)));
  return {};
}

// Idle handles kept for the next transfer: their multi handles hold the open
// connections, so consecutive requests reuse them.
struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<Handles> idle;  // guarded by mutex

  ~Pool() {
    for (Handles& handles : idle) handles.cleanup();
  }

  // Both handles or neither.
  Handles take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Handles handles = idle.back();
        idle.pop_back();
        curl_easy_reset(handles.easy);
        return handles;
      }
    }
    Handles handles{curl_easy_init(), curl_multi_init()};
    if (!handles.easy || !handles.multi) {
      handles.cleanup();
      return Handles{};
    }
    return handles;
  }

  void give_back(Handles handles) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handles);
        return;
      }
    }
    handles.cleanup();
  }
};

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(settings), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

Result<HttpClientReply> HttpClient::perform(const HttpClientRequest& request) {
  if (auto st = set_up_http_client(); !st) return st.take_error();
  HeaderList headers;
  for (const std::string& line : request.headers) {
    if (!headers.append(line)) return Error("не удалось собрать заголовки HTTP: нет памяти");
  }
  // libcurl would send "Expect: 100-continue" before a large body and wait
  // for an answer that servers rarely give.
  if (!headers.append("Expect:")) return Error("не удалось собрать заголовки HTTP: нет памяти");

  struct Lease {
    Pool& pool;
    Handles handles;
    ~Lease() {
      if (handles.easy) pool.give_back(handles);
    }
  } lease{*pool_, pool_->take()};
  CURL* easy = lease.handles.easy;
  if (!easy) return Error("HTTP-клиент не собран: curl_easy_init");

  Exchange ex;
  ex.request = &request;
  ex.easy = easy;
  ex.last_activity = Clock::now();  // the wait for the head starts now
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings_.connect_limit) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_limit->count()));
  }
  if (settings_.transfer_limit) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.transfer_limit->count()));
  }
  ProxySettings proxy;  // kNone: the empty proxy
  if (settings_.proxy == HttpProxy::kEnvironment) proxy = proxy_from_environment(request.url);
  if (settings_.proxy != HttpProxy::kLibcurlEnvironment) {
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
    if (proxy.no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy->c_str());
  }
  set_method_and_body(easy, request);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_transfer_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex);

  const CURLcode code = run(lease.handles, ex, error_buffer);
  // The handles go back to the pool; the error buffer must not outlive this call.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  HttpClientReply reply = std::move(ex.reply);
  if (ex.ended_by_us) {
    reply.end = *ex.ended_by_us;
  } else if (code != CURLE_OK) {
    reply.end = HttpTransferEnd::kFailed;
    reply.failure = describe(code, error_buffer);
    if (code == CURLE_COULDNT_CONNECT && ex.socket_refused) {
      reply.failure = fmt::format("соединение не открыто: {}", ex.socket_refused->message());
      reply.refused_here = ex.socket_refused->os_code();
    }
  }
  return reply;
}

}  // namespace brelk
