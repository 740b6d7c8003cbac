// Blocking transfers of the HTTP client on threads of their own, awaited
// from the asynchronous runtime: a request never holds an I/O thread while
// it waits for the network. Connections are shared by all transfers of one
// transport. Destroying a transport stops the transfers in flight.
#ifndef BRELK_TUI_HTTP_TRANSPORT_H_
#define BRELK_TUI_HTTP_TRANSPORT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.h"
#include "http_client/http_client.h"

namespace brelk {

struct HttpCall {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;
  std::string bearer_token;
  std::optional<std::string> json_body;  // sent as application/json
  // For a stream: every piece of a 2xx body goes here instead of into the
  // reply, as it arrives, on the transfer's thread; returning false ends
  // the transfer without an error. The body of another status is collected
  // into the reply, or left empty when it cannot be read.
  std::function<bool(std::string_view)> on_body;
  // Set from anywhere: the transfer ends soon after, as if on_body had
  // returned false. Must outlive the call.
  const std::atomic<bool>* stop = nullptr;
};

struct HttpReply {
  long status = 0;
  std::string body;      // the whole body; for a stream only when not 2xx
  bool stopped = false;  // on_body or `stop` ended the transfer
};

// Where a transfer failed. Only such a failure may be worth sending again:
// a reply with a status, an error status included, is the server's answer.
enum class TransportFailure {
  kNoReply,  // not sent, or no reply head arrived
  kBody,     // the head arrived but the body could not be read completely
};

struct TransportError {
  TransportFailure where;
  std::string description;  // the HTTP library's words

  // The text users see: "HTTP: {}" or "HTTP body: {}".
  Error error() const;
};

// A transfer's reply, or where and why it failed.
class [[nodiscard]] TransferResult {
 public:
  TransferResult(HttpReply reply) : outcome_(std::in_place_index<0>, std::move(reply)) {}
  TransferResult(TransportError failure) : outcome_(std::in_place_index<1>, std::move(failure)) {}

  explicit operator bool() const { return outcome_.index() == 0; }
  HttpReply& operator*() { return std::get<0>(outcome_); }
  const HttpReply& operator*() const { return std::get<0>(outcome_); }
  HttpReply* operator->() { return &std::get<0>(outcome_); }
  const HttpReply* operator->() const { return &std::get<0>(outcome_); }
  const TransportError& failure() const { return std::get<1>(outcome_); }

 private:
  std::variant<HttpReply, TransportError> outcome_;
};

class HttpTransport {
 public:
  // `limit`: the most one transfer may take from connecting until its body
  // has been read; none for streams.
  HttpTransport(std::optional<std::chrono::milliseconds> limit, std::size_t threads);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // One transfer, blocking the calling thread. Fails with kNoReply when the
  // request cannot be sent or no reply head arrives, with kBody when the
  // body cannot be read completely.
  TransferResult perform(const HttpCall& call);

  // perform on one of the transport's threads; the caller resumes on its
  // own executor.
  boost::asio::awaitable<TransferResult> send(HttpCall call);

 private:
  std::atomic<bool> closing_{false};
  HttpClient http_;
  boost::asio::thread_pool pool_;
};

}  // namespace brelk

#endif  // BRELK_TUI_HTTP_TRANSPORT_H_
