#include "tui/http_transport.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/http_header.h"
#include "model/curl_header_list.h"

namespace brelk {

namespace asio = boost::asio;

// The share handle and the locks libcurl asks for around its shared parts.
struct HttpTransport::Shared {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    handle = curl_share_init();
    if (!handle) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() {
    if (handle) curl_share_cleanup(handle);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

namespace {

// What the callbacks of one transfer share.
struct Transfer {
  CURL* handle = nullptr;
  const HttpCall* call = nullptr;
  const std::atomic<bool>* closing = nullptr;
  bool head_done = false;
  HttpReply reply;

  bool streaming() const { return call->on_body && reply.status >= 200 && reply.status <= 299; }
  bool asked_to_stop() const {
    return (call->stop && call->stop->load(std::memory_order_relaxed)) ||
           closing->load(std::memory_order_relaxed);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx head is followed by the real one.
    if (status >= 200) {
      t.head_done = true;
      t.reply.status = status;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (t.asked_to_stop()) {
    t.reply.stopped = true;
    return 0;
  }
  if (t.streaming()) {
    if (!t.call->on_body(std::string_view(data, bytes))) {
      t.reply.stopped = true;
      return 0;
    }
    return bytes;
  }
  t.reply.body.append(data, bytes);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.asked_to_stop()) return 0;
  t.reply.stopped = true;
  return 1;
}

std::string describe(CURLcode code, const char* error_buffer) {
  if (error_buffer && *error_buffer) return error_buffer;
  return curl_easy_strerror(code);
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> invoke_here(F work) {
  co_return work();
}

}  // namespace

Result<void> init_http_library() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return Error(curl_easy_strerror(init));
  return {};
}

HttpTransport::HttpTransport(std::optional<std::chrono::milliseconds> limit, std::size_t threads)
    : limit_(limit), shared_(std::make_unique<Shared>()), pool_(threads) {}

HttpTransport::~HttpTransport() {
  closing_.store(true);
  pool_.join();
}

Result<HttpReply> HttpTransport::perform(const HttpCall& call) {
  // A transfer stopped before it began (its reader was replaced while the
  // call waited for a thread) never reaches the server.
  if ((call.stop && call.stop->load()) || closing_.load()) return Error("HTTP: остановлено");
  const std::string authorization = "Authorization: Bearer " + call.bearer_token;
  if (!is_valid_header_value(call.bearer_token)) {
    return Error("HTTP: недопустимое значение заголовка Authorization: управляющий символ в токене");
  }
  CurlHeaderList headers;
  // Without a body no content type goes out (libcurl would add a form type).
  const bool listed = headers.append(authorization) &&
                      headers.append(call.json_body ? "Content-Type: application/json"
                                                    : "Content-Type:") &&
                      headers.append("Expect:");
  if (!listed) return Error("HTTP: нет памяти для заголовков");

  CURL* handle = curl_easy_init();
  if (!handle) return Error("HTTP: curl_easy_init");
  Transfer t;
  t.handle = handle;
  t.call = &call;
  t.closing = &closing_;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(handle, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (shared_->handle) curl_easy_setopt(handle, CURLOPT_SHARE, shared_->handle);
  if (limit_) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_->count()));
  if (call.json_body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, call.json_body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(call.json_body->size()));
    if (call.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (call.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(handle);
  std::string description = code == CURLE_OK ? std::string() : describe(code, error_buffer);
  curl_easy_cleanup(handle);

  if (t.reply.stopped && t.head_done) return std::move(t.reply);
  if (t.reply.stopped) return Error("HTTP: остановлено");
  if (!t.head_done)
    return Error("HTTP: " + (code == CURLE_OK ? std::string("нет ответа") : description));
  // A stream refused with an error status is reported by its status; a body
  // that could not be read then counts as empty.
  if (code != CURLE_OK && call.on_body && !t.streaming()) {
    t.reply.body.clear();
    return std::move(t.reply);
  }
  if (code != CURLE_OK) return Error("HTTP body: " + description);
  return std::move(t.reply);
}

asio::awaitable<Result<HttpReply>> HttpTransport::send(HttpCall call) {
  // The call lives in this frame until the transfer is over; co_spawn wants
  // a result it can default-construct.
  auto done = co_await asio::co_spawn(
      pool_, invoke_here([this, &call] { return std::optional<Result<HttpReply>>(perform(call)); }),
      asio::use_awaitable);
  co_return std::move(*done);
}

}  // namespace brelk
