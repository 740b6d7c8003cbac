#include "tui/http_transport.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/http_header.h"

namespace brelk {

namespace asio = boost::asio;

namespace {

HttpClientSettings settings_with(std::optional<std::chrono::milliseconds> limit) {
  HttpClientSettings settings;
  settings.transfer_limit = limit;
  return settings;
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> invoke_here(F work) {
  co_return work();
}

TransportError no_reply(std::string description) {
  return {TransportFailure::kNoReply, std::move(description)};
}

}  // namespace

Error TransportError::error() const {
  return Error((where == TransportFailure::kBody ? "HTTP body: " : "HTTP: ") + description);
}

HttpTransport::HttpTransport(std::optional<std::chrono::milliseconds> limit, std::size_t threads)
    : http_(settings_with(limit)), pool_(threads) {}

HttpTransport::~HttpTransport() {
  closing_.store(true);
  pool_.join();
}

TransferResult HttpTransport::perform(const HttpCall& call) {
  const auto asked_to_stop = [&] {
    return (call.stop && call.stop->load(std::memory_order_relaxed)) ||
           closing_.load(std::memory_order_relaxed);
  };
  // A transfer stopped before it began (its reader was replaced while the
  // call waited for a thread) never reaches the server.
  if (asked_to_stop()) return no_reply("остановлено");
  if (!is_valid_header_value(call.bearer_token)) {
    return no_reply("недопустимое значение заголовка Authorization: управляющий символ в токене");
  }
  HttpClientRequest request;
  request.method = call.method;
  request.url = call.url;
  // Without a body no content type goes out (libcurl would add a form type).
  request.headers = {"Authorization: Bearer " + call.bearer_token,
                     call.json_body ? "Content-Type: application/json" : "Content-Type:"};
  if (call.json_body) request.body = *call.json_body;
  request.on_body = call.on_body;
  request.stopped = asked_to_stop;

  auto sent = http_.perform(request);
  if (!sent) return no_reply(sent.error().message());
  const bool stopped = sent->end == HttpTransferEnd::kStopped;
  if (stopped && !sent->head_arrived()) return no_reply("остановлено");
  HttpReply reply{sent->status, std::move(sent->body), stopped};
  if (stopped) return reply;
  if (!sent->head_arrived()) {
    return no_reply(sent->end == HttpTransferEnd::kComplete ? std::string("нет ответа")
                                                            : std::move(sent->failure));
  }
  if (sent->end == HttpTransferEnd::kFailed) {
    // A stream refused with an error status is reported by its status; a
    // body that could not be read then counts as empty.
    if (call.on_body && !sent->success()) {
      reply.body.clear();
      return reply;
    }
    return TransportError{TransportFailure::kBody, std::move(sent->failure)};
  }
  return reply;
}

asio::awaitable<TransferResult> HttpTransport::send(HttpCall call) {
  // The call lives in this frame until the transfer is over; co_spawn wants
  // a result it can default-construct.
  auto done = co_await asio::co_spawn(
      pool_, invoke_here([this, &call] { return std::optional<TransferResult>(perform(call)); }),
      asio::use_awaitable);
  co_return std::move(*done);
}

}  // namespace brelk
