/*
 * Builds HTTP clients for the core's API and carries requests through them. cli_api_client loads
 * the configuration and token and hands them to build_api_client; send_api_request then joins
 * address and path and awaits the request transport. success_body separates 2xx bodies from
 * errors, and the JSON and record calls parse what it lets through. Session commands go through
 * post_command, which uses session_command_pause between attempts.
 */
#include "tui/api_client.h"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/routes.h"
#include "base/json_write.h"
#include "base/unicode.h"
#include "config/api_token.h"
#include "config/cfg.h"
#include "platform/fs.h"

namespace brelk {

namespace asio = boost::asio;

namespace {

// Threads of each transport: the terminal client awaits one request at a
// time and follows one stream, but an old stream may still be winding down.
constexpr std::size_t kTransportThreads = 4;
// Multiplied by the attempt number: 250 ms after the first failure, 500 ms after the second.
constexpr auto kRetryStep = std::chrono::milliseconds(250);

}  // namespace

// Waits on the awaiting coroutine's own executor, so no thread is blocked meanwhile.
asio::awaitable<void> session_command_pause(int attempt) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kRetryStep * attempt);
  co_await timer.async_wait(asio::use_awaitable);
}

// An endpoint of slashes alone ends as an empty base address; that is not an error here.
Result<ApiClient> build_api_client(std::string_view endpoint, std::string token) {
  if (auto s = set_up_http_client(); !s) return s.error();
  std::string_view base = endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  ApiClient client;
  client.base_address = std::string(base);
  client.bearer_token = std::move(token);
  client.stream_http = std::make_shared<HttpTransport>(std::nullopt, kTransportThreads);
  client.request_http = std::make_shared<HttpTransport>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeLimit), kTransportThreads);
  return client;
}

Result<CliApiClient> cli_api_client(const CliClientOptions& options) {
  auto config = load_config(options.config);
  if (!config) return config.error();
  const std::filesystem::path token_file = options.token_file.value_or(default_token_file(*config));
  auto text = read_file(token_file);
  // A file that was read but isn't UTF-8 becomes an error too, so it is reported with the same
  // message as an unreadable one.
  if (text && !is_valid_utf8(*text)) text = Error("файл не в UTF-8");
  if (!text) {
    return Error(
        fmt::format("нет токена {}: {} (ядро запущено?)", token_file.string(), text.error().message()));
  }
  auto client = build_api_client(options.endpoint.value_or(route::default_base_url()),
                                 std::string(trim(*text)));
  if (!client) return Error(fmt::format("клиент поверхности: {}", client.error().message()));
  return CliApiClient{std::move(*client), std::move(*config)};
}

// The strings and body are taken by value so they live in the coroutine frame across suspension;
// only the client is borrowed.
asio::awaitable<TransferResult> send_api_request(const ApiClient& client, std::string method,
                                                 std::string path, JsonBody body) {
  HttpCall call;
  call.method = std::move(method);
  call.url = client.base_address + path;
  call.bearer_token = client.bearer_token;
  // Without a body json_body stays unset, which differs from sending a JSON null.
  if (body) call.json_body = to_json_text(*body);
  co_return co_await client.request_http->send(std::move(call));
}

Result<std::string> success_body(TransferResult reply) {
  if (!reply) return reply.failure().error();
  // Redirects count as failures as well: a 304 ends as an error text, not as a body.
  if (reply->status < 200 || reply->status > 299)
    return Error(error_status_text(reply->status, reply->body));
  return std::move(reply->body);
}

asio::awaitable<Result<boost::json::value>> request_json(const ApiClient& client, std::string method,
                                                         std::string path, JsonBody body) {
  auto text = success_body(
      co_await send_api_request(client, std::move(method), std::move(path), std::move(body)));
  if (!text) co_return text.take_error();
  co_return read_json_reply(*text);
}

asio::awaitable<Result<client::Session>> request_session(const ApiClient& client, std::string method,
                                                         std::string path, JsonBody body) {
  co_return co_await request_record<client::Session>(client, std::move(method), std::move(path),
                                                     std::move(body));
}

asio::awaitable<Result<client::Session>> post_session_command(const ApiClient& client, std::string path,
                                                              boost::json::value body) {
  co_return co_await post_command<client::Session>(client, std::move(path), std::move(body));
}

// Works byte by byte, so a multi-byte character gives several escapes: "ж" is D0 B6 and becomes
// "%D0%B6".
std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    // Where char is signed, 0xD0 would be negative and the shift below would index outside kHex.
    // Unsigned, it gives 13 and 0, hence "D0".
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (kept) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Error clients_revoke_missing_id() { return Error("clients revoke: нужен id устройства"); }

}  // namespace brelk
