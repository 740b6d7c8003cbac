// The client of a running core's HTTP API, shared by the terminal client and
// the commands that manage pairing and devices: the base address, the bearer
// token and two transports (one without a time limit for the event stream,
// one with 20 s per request for everything else). Every failure is one error
// text; nothing here prints.
#ifndef BRELK_TUI_API_CLIENT_H_
#define BRELK_TUI_API_CLIENT_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "config/config.h"
#include "tui/api_replies.h"
#include "tui/http_transport.h"

namespace brelk {

inline constexpr auto kRequestTimeLimit = std::chrono::seconds(20);

// Copies share the transports and their connections.
struct ApiClient {
  std::string base_address;  // the endpoint without trailing "/"
  std::string bearer_token;
  std::shared_ptr<HttpTransport> stream_http;
  std::shared_ptr<HttpTransport> request_http;
};

// Sends nothing: a wrong endpoint or token shows at the first request.
Result<ApiClient> build_api_client(std::string_view endpoint, std::string token);

// What a command line names for its client; each may be absent.
struct CliClientOptions {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> token_file;
  std::optional<std::string> endpoint;
};

struct CliApiClient {
  ApiClient client;
  Config config;
};

// The configuration (its errors unchanged), the token from the token file
// (default: api.token in the data path) trimmed of white space, the endpoint
// (default route::default_base_url()).
Result<CliApiClient> cli_api_client(const CliClientOptions& options);

using JsonBody = std::optional<boost::json::value>;

// One request: the reply head and the whole body, or where the transfer
// failed. `path` starts with "/" and is used unchanged. The client must
// outlive the call.
boost::asio::awaitable<TransferResult> send_api_request(const ApiClient& client, std::string method,
                                                        std::string path, JsonBody body);

// The body of a 2xx reply, else the error text of its status or of the
// failed transfer ("HTTP: {}" / "HTTP body: {}").
Result<std::string> success_body(TransferResult reply);

// The 2xx body of `reply` read as the record T ("invalid API response: {}"
// when it is not one).
template <class T>
Result<T> reply_record(TransferResult reply) {
  auto text = success_body(std::move(reply));
  if (!text) return text.take_error();
  return read_reply<T>(*text);
}

// Any JSON value of a 2xx reply.
boost::asio::awaitable<Result<boost::json::value>> request_json(const ApiClient& client,
                                                                std::string method, std::string path,
                                                                JsonBody body = {});

template <class T>
boost::asio::awaitable<Result<T>> request_record(const ApiClient& client, std::string method,
                                                 std::string path, JsonBody body = {}) {
  co_return reply_record<T>(
      co_await send_api_request(client, std::move(method), std::move(path), std::move(body)));
}

// A session record of a 2xx reply.
boost::asio::awaitable<Result<client::Session>> request_session(const ApiClient& client,
                                                                std::string method, std::string path,
                                                                JsonBody body = {});

// The pause after a session command's `attempt` (1-based) failed in transport.
boost::asio::awaitable<void> session_command_pause(int attempt);

inline constexpr int kSessionCommandAttempts = 3;

// POST of a command that carries its command_id, its reply read as T: up to
// three attempts with one body, 250 ms then 500 ms apart, only while the
// request gets no whole reply; "{}; command_id unchanged on retries" after
// the third. Any reply ends it, an error status whatever its code included.
template <class T>
boost::asio::awaitable<Result<T>> post_command(const ApiClient& client, std::string path,
                                               boost::json::value body) {
  std::string last_failure;
  for (int attempt = 1;; ++attempt) {
    auto sent = co_await send_api_request(client, "POST", path, body);
    if (sent) co_return reply_record<T>(std::move(sent));
    last_failure = sent.failure().error().message();
    if (attempt == kSessionCommandAttempts) break;
    co_await session_command_pause(attempt);
  }
  co_return Error(fmt::format("{}; command_id unchanged on retries", last_failure));
}

// post_command for a command answered with a session record.
boost::asio::awaitable<Result<client::Session>> post_session_command(const ApiClient& client,
                                                                     std::string path,
                                                                     boost::json::value body);

// One path segment percent-encoded: only A-Z a-z 0-9 - _ . ~ stay.
std::string encode_path_segment(std::string_view segment);

// "clients revoke: нужен id устройства".
Error clients_revoke_missing_id();

}  // namespace brelk

#endif  // BRELK_TUI_API_CLIENT_H_
