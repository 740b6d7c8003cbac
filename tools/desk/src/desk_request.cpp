/*
 * Carries one JSON request to the agent and brings back its reply object. desk_request finds the
 * host, the local port of the tunnel and the token; exchange_with_agent connects, sends the line,
 * reads one line back and leaves its meaning to read_reply. Each stage wraps its failure in its
 * own text, so the message tells whether connecting, sending, receiving or the agent itself
 * failed. No connection outlives its request.
 */
#include "desk_request.h"

#include <chrono>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/unicode.h"
#include "desk_state.h"
#include "platform/tcp.h"
#include "tunnel.h"

namespace brelk::desk {
namespace {

using namespace std::chrono_literals;

// One line up to and including its line feed, or up to the end of the
// stream, however long it is.
Result<std::string> receive_line(TcpConnection& conn) {
  // Chunks are appended until one holds a line feed; what follows it in that chunk is dropped,
  // since one reply is expected per connection. If the stream ends first, the part received so far
  // is returned, possibly empty, and read_reply deals with it.
  std::string line;
  char buf[8192];
  for (;;) {
    auto n = conn.receive(buf, sizeof buf);
    if (!n) return n.take_error();
    if (*n == 0) return line;
    std::string_view got(buf, *n);
    auto nl = got.find('\n');
    if (nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      return line;
    }
    line.append(got);
  }
}

}  // namespace

// The request is taken by value, so the token is added to a copy and the caller's object stays as
// it was. A "token" key already present is overwritten.
std::string request_line(boost::json::object request, const std::optional<std::string>& token) {
  if (token) request["token"] = *token;
  return to_json_text(request, JsonKeyOrder::kSorted) + "\n";
}

// {"ok":true,"pid":5} is returned whole, ok included. {"ok":false,"error":"x"} becomes the error
// "агент: x". {"ok":1} or [] gives no usable reason and ends in the last line.
Result<boost::json::object> read_reply(const std::string& address, std::string_view line) {
  std::string_view trimmed = trim(line);
  // A lone line feed counts as no answer, just like a connection closed at once.
  if (trimmed.empty()) {
    return Error(fmt::format(
        "{}: агент закрыл соединение без ответа. Скорее всего он старой версии — перезапусти: "
        "`desk launch`",
        address));
  }
  auto value = parse_json(trimmed, JsonDuplicates::kKeepLast);
  if (!value) return Error(fmt::format("агент ответил не JSON: {}: {}", value.error().message(), line));
  if (value->is_object()) {
    auto& reply = value->as_object();
    auto ok = reply.find("ok");
    // is_bool must come before as_bool, which is meant for boolean values only; the number 1 is
    // not accepted as true.
    if (ok != reply.end() && ok->value().is_bool() && ok->value().as_bool()) return std::move(reply);
    auto error = reply.find("error");
    if (error != reply.end() && error->value().is_string()) {
      return Error("агент: " + std::string(error->value().as_string()));
    }
  }
  return Error("агент: без причины");
}

Result<boost::json::object> exchange_with_agent(std::uint16_t local_port,
                                                const boost::json::object& request,
                                                const std::optional<std::string>& token) {
  // The address serves the error texts only; the connection is made by port.
  const std::string address = fmt::format("127.0.0.1:{}", local_port);
  auto conn = connect_loopback(local_port, 10s);
  if (!conn) {
    return Error(fmt::format("агент не отвечает на {} ({}): подними его `desk launch`", address,
                             conn.error().message()));
  }
  (void)conn->set_receive_timeout(60s);
  if (auto s = conn->send_all(request_line(request, token)); !s) {
    return Error(fmt::format("{}: {}", address, s.error().message()));
  }
  auto line = receive_line(*conn);
  if (!line) return Error(fmt::format("{}: ответ не пришёл: {}", address, line.error().message()));
  // Checked on the whole line, because a multi-byte character may be split between two receives.
  // It comes before read_reply, which parses the text and may quote it in an error.
  if (!is_valid_utf8(*line)) {
    return Error(fmt::format("{}: ответ не пришёл: ответ не в кодировке UTF-8", address));
  }
  return read_reply(address, *line);
}

// The port to connect to is the one ensure_tunnel returns, which need not equal agent_port. The
// token is the one stored for the same host; without one the request goes out with no token key.
Result<boost::json::object> desk_request(const DeskOptions& options, boost::json::object request) {
  auto host = desk_target_host(options);
  if (!host) return host.take_error();
  auto local = ensure_tunnel(*host, agent_port(options));
  if (!local) return local.take_error();
  return exchange_with_agent(*local, request, load_agent_token(*host));
}

}  // namespace brelk::desk
