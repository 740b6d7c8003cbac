// brelk-test-model-server: the scripted chat-completions server of the test
// rig. Usage, script format and request log are described in model_server.h.
//
// One thread, one coroutine per connection: streams that stall or sleep hold
// no thread, so any number of connections are served at once. Replies are
// taken from the script in the order complete requests arrive, and each
// request is logged (and flushed) before its reply is written, so a client
// that has its reply always finds its request in the log.
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "platform/fs.h"
#include "tests/support/model_script.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using brelk::testing::ScriptReply;

// An await with this token returns its error code in a tuple instead of throwing, so a client that
// goes away is handled as an ordinary result.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 256 * 1024 * 1024;
constexpr std::string_view kProgram = "brelk-test-model-server";

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = true;
};

// The state all connections share. main() owns it and the coroutines hold references; a single
// thread runs them, so no lock is needed, but whatever must not be split by another connection has
// to happen without a co_await in between.
struct Server {
  std::vector<ScriptReply> replies;
  std::vector<bool> used;  // by reply
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::uint64_t requests = 0;
  std::uint64_t connections = 0;   // accepted so far
  std::ofstream log;               // not open without --log
  std::filesystem::path hold_dir;  // where the files that release held replies appear
  std::chrono::steady_clock::time_point last_request = std::chrono::steady_clock::now();
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  // For "keep-alive, Close" the first pass compares "keep-alive" and the second "Close", its
  // leading space trimmed. Without a comma substr() takes the whole rest.
  while (!value.empty()) {
    auto comma = value.find(',');
    if (iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The views point into the headers of `r`, so they must not outlive it.
std::vector<std::string_view> header_values(const Request& r, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : r.headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

// The request line and header fields; `head` ends before the blank line.
std::optional<Request> parse_head(std::string_view head) {
  Request r;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed. In "POST /v1/chat/completions HTTP/1.1" they are at 4 and 25,
  // which gives a target of 25 - 4 - 1 = 20 characters.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (r.method.empty() || r.target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::nullopt;
  }
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    r.headers.emplace_back(name, trim_ows(line.substr(colon + 1)));
  }
  bool close = false, keep = false;
  for (auto v : header_values(r, "Connection")) {
    close = close || has_token(v, "close");
    keep = keep || has_token(v, "keep-alive");
  }
  // HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes it unless told to keep it.
  // "close" wins when both are given.
  r.keep_alive = version == "HTTP/1.1" ? !close : keep && !close;
  return r;
}

// The body length; nullopt when Content-Length is malformed or contradictory.
std::optional<std::size_t> content_length(const Request& r) {
  std::optional<std::size_t> length;
  for (auto v : header_values(r, "Content-Length")) {
    // At most 12 digits keep the conversion below from overflowing; the limit on the size itself
    // is applied by serve_connection().
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    std::size_t n = std::stoull(std::string(v));
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length.value_or(0);
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Writes one line for a request that respond() has already counted and matched, so `seq` is 1 for
// the first. Header names, values, method, path and body are made valid UTF-8 first, since JSON
// text has to be.
void log_request(Server& server, const Request& r, std::uint64_t connection,
                 std::optional<std::size_t> reply_number) {
  if (!server.log.is_open()) return;
  json::array headers;
  for (const auto& [name, value] : r.headers) {
    headers.push_back(json::array{json::string(brelk::to_valid_utf8(name)),
                                  json::string(brelk::to_valid_utf8(value))});
  }
  json::object line;
  line["seq"] = server.requests;
  line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     server.started)
                   .count();
  line["mono_us"] = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  line["connection"] = connection;
  line["method"] = brelk::to_valid_utf8(r.method);
  line["path"] = brelk::to_valid_utf8(r.target);
  line["headers"] = std::move(headers);
  line["body"] = brelk::to_valid_utf8(r.body);
  if (!brelk::is_valid_utf8(r.body)) line["body_hex"] = hex_of(r.body);
  line["reply"] = reply_number ? json::value(*reply_number) : json::value(nullptr);
  // Serializing escapes line feeds inside strings, so the one written here is the only one in the
  // line and a reader can split the log on it.
  server.log << json::serialize(line) << '\n' << std::flush;
}

asio::awaitable<void> sleep_ms(int ms) {
  if (ms <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(kNoThrow);
}

// A held reply goes out once the test has made its release file.
asio::awaitable<void> wait_for_release(const std::filesystem::path& file) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // With an error code exists() does not throw; a failed check counts as not there yet. The wait
  // has no time limit, and as the file is not removed here, later replies with the same name pass
  // at once.
  std::error_code ec;
  while (!std::filesystem::exists(file, ec)) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(kNoThrow);
  }
}

// Writes all of `data` or reports failure. The bytes are not copied, so the caller must keep them
// alive until the await is over; a temporary in the awaited expression does live that long.
asio::awaitable<bool> send(tcp::socket& socket, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kNoThrow);
  co_return !ec;
}

// Leaves the head open, without its blank line, so the caller can add the headers that frame the
// body. A Content-Type given in `headers` suppresses the default.
std::string head_of(int status, std::string_view reason,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view default_type, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  bool has_type = false;
  for (const auto& [name, value] : headers) {
    head += name + ": " + value + "\r\n";
    has_type = has_type || iequals(name, "Content-Type");
  }
  if (!has_type) head += "Content-Type: " + std::string(default_type) + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  return head;
}

// Returns whether the connection may carry another request.
asio::awaitable<bool> send_status(tcp::socket& socket, const ScriptReply& reply, bool keep_alive) {
  std::string head = head_of(reply.status, reply.reason, reply.headers, "text/plain; charset=utf-8",
                             keep_alive);
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  // The head names the body's length but no byte of it follows; false makes the caller close the
  // connection.
  if (reply.cut) {
    co_await send(socket, head);
    co_return false;
  }
  co_return co_await send(socket, head + reply.body) && keep_alive;
}

// Frames bytes as an HTTP chunk with the size in hex: 10 bytes give "a", a line break, the bytes
// and a line break. Empty input would give the chunk that ends the body, so callers keep it out.
std::string chunk_of(std::string_view bytes) {
  char size[32];
  auto end = std::to_chars(size, size + sizeof size, bytes.size(), 16).ptr;
  std::string chunk(size, end);
  chunk += "\r\n";
  chunk += bytes;
  chunk += "\r\n";
  return chunk;
}

// `bytes` with every `marker` replaced by the time of this moment.
std::string stamped(std::string_view bytes, std::string_view marker) {
  // Read once, so all markers in one call get the same time. `marker` must not be empty, as an
  // empty one is found at every position and the loop would not move on.
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
  std::string out;
  for (;;) {
    auto at = bytes.find(marker);
    out += bytes.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += now;
    bytes.remove_prefix(at + marker.size());
  }
}

// The stream goes out as a chunked body, one chunk per frame, so a cut (the
// connection closed before the last chunk) is a visible incomplete transfer.
asio::awaitable<bool> send_stream(tcp::socket& socket, const ScriptReply& reply, bool keep_alive) {
  std::string head = head_of(reply.status, reply.reason, reply.headers, "text/event-stream", keep_alive);
  head += "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (!co_await send(socket, head)) co_return false;
  // Each chunk waits for the next one; the last goes out with the body's end
  // in one write, as from a server that has the whole answer, so a client
  // reads both at once.
  std::string held;
  auto send_held = [&]() -> asio::awaitable<bool> {
    const bool sent = held.empty() || co_await send(socket, held);
    held.clear();
    co_return sent;
  };
  for (const auto& frame : reply.frames) {
    // A pause belongs after the previous frame has been sent, not before it, so the held chunk
    // goes out first.
    if ((frame.delay_ms > 0 || !frame.await_file.empty()) && !co_await send_held()) co_return false;
    co_await sleep_ms(frame.delay_ms);
    // A test lets the stream go on by creating the file.
    if (!frame.await_file.empty()) co_await wait_for_release(frame.await_file);
    if (frame.bytes.empty()) continue;  // an empty chunk would end the body
    const std::string chunk = chunk_of(frame.bytes);
    for (int i = 0; i < frame.repeat; ++i) {
      // With frames A and B and no pauses, A is held, then sent when B takes its place, and B
      // leaves together with the end of the body. Repeats follow the same path, one chunk for
      // each.
      if (!co_await send_held()) co_return false;
      // The stamp is put in before chunking, because the time can differ in length from the marker
      // and the chunk size must count the final bytes.
      held = reply.stamp.empty() ? chunk : chunk_of(stamped(frame.bytes, reply.stamp));
    }
  }
  // A stall or a cut would otherwise delay or lose the last frame.
  if ((reply.stall_ms > 0 || reply.cut) && !co_await send_held()) co_return false;
  co_await sleep_ms(reply.stall_ms);
  if (reply.cut) co_return false;
  co_return co_await send(socket, held + "0\r\n\r\n") && keep_alive;
}

ScriptReply error_reply(int status, std::string_view type, const std::string& message) {
  ScriptReply reply;
  reply.kind = ScriptReply::Kind::kStatus;
  reply.status = status;
  reply.reason = brelk::testing::reason_phrase(status);
  reply.headers = {{"Content-Type", "application/json"}};
  json::object error{{"message", std::string(kProgram) + ": " + message}, {"type", type}};
  reply.body = json::serialize(json::object{{"error", std::move(error)}});
  return reply;
}

// The text of a chat request's last user message: its content, or the texts
// of its parts one per line; empty when the body has none.
std::string last_user_text(std::string_view body) {
  boost::system::error_code ec;
  json::value root = json::parse(body, ec);
  const json::value* messages = ec || !root.is_object() ? nullptr
                                                        : root.get_object().if_contains("messages");
  if (!messages || !messages->is_array()) return {};
  const json::array& list = messages->get_array();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const json::object* message = it->if_object();
    const json::value* role = message ? message->if_contains("role") : nullptr;
    // Walking from the end, the first message with role "user" decides; if it has no content the
    // result is empty and earlier ones are not tried.
    if (!role || *role != "user") continue;
    const json::value* content = message->if_contains("content");
    if (!content) return {};
    if (content->is_string()) return std::string(content->get_string());
    std::string text;
    if (!content->is_array()) return text;
    for (const json::value& part : content->get_array()) {
      const json::value* piece = part.is_object() ? part.get_object().if_contains("text") : nullptr;
      if (!piece || !piece->is_string()) continue;
      if (!text.empty()) text += '\n';
      text += piece->get_string();
    }
    return text;
  }
  return {};
}

// Picks the reply, logs the request, then writes the answer; the result says whether the
// connection may go on. Logging between the other two steps lets the log name the reply and still
// hold the request before the client hears back.
asio::awaitable<bool> respond(tcp::socket& socket, Server& server, const Request& request,
                              std::uint64_t connection) {
  server.last_request = std::chrono::steady_clock::now();
  ++server.requests;
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  bool chat = request.method == "POST" && path.ends_with("/chat/completions");
  std::optional<std::string> user_text;  // read at the first reply that asks for it
  auto is_for = [&](const ScriptReply& r) {
    // A reply with a path is matched by path and optional method alone, even for chat requests,
    // and does not fall through to the chat rules.
    if (r.path) return *r.path == path && (!r.method || *r.method == request.method);
    if (!chat || !r.user_text) return chat;
    if (!user_text) user_text = last_user_text(request.body);
    return user_text->find(*r.user_text) != std::string::npos;
  };
  std::optional<std::size_t> number;
  bool scripted = false;
  // Takes the first unused reply that fits. With a reply keyed to "red" and then one without a
  // key, a chat request about "blue" skips the first and gets number 2. No co_await separates the
  // test of `used` from its setting, so two connections cannot take the same reply.
  for (std::size_t i = 0; i < server.replies.size(); ++i) {
    if (!is_for(server.replies[i])) continue;
    scripted = true;
    if (server.used[i]) continue;
    server.used[i] = true;
    number = i + 1;
    break;
  }
  log_request(server, request, connection, number);
  // `scripted` stays true when the fitting replies are used up, which tells an exhausted route
  // (500 below) from an unknown one. A chat request that no reply fits also gets 500.
  if (!chat && !scripted) {
    auto reply = error_reply(
        404, "not_found",
        "no route for " + request.method + " " + request.target +
            "; only POST <prefix>/chat/completions and the scripted paths are served");
    co_return co_await send_status(socket, reply, request.keep_alive);
  }
  if (!number) {
    auto reply = error_reply(500, "script_exhausted",
                             "the script has no reply left for request " +
                                 std::to_string(server.requests) + " (" +
                                 std::to_string(server.replies.size()) + " replies scripted)");
    co_return co_await send_status(socket, reply, request.keep_alive);
  }
  // The reference stays valid through the waits below, since `replies` is not changed after main()
  // has filled it.
  const ScriptReply& reply = server.replies[*number - 1];
  if (reply.hold) co_await wait_for_release(server.hold_dir / *reply.hold);
  co_await sleep_ms(reply.head_delay_ms);
  if (reply.kind == ScriptReply::Kind::kStatus)
    co_return co_await send_status(socket, reply, request.keep_alive);
  co_return co_await send_stream(socket, reply, request.keep_alive);
}

// A request this server does not take is answered and its connection closed;
// it uses no reply and is not logged.
asio::awaitable<void> refuse(tcp::socket& socket, int status, const std::string& why) {
  std::cerr << kProgram << ": refused a request: " << why << std::endl;
  co_await send_status(socket, error_reply(status, "refused", why), false);
}

// Serves the requests of one connection in turn, each answered before the next is read. `buffer`
// may hold more than one request, as a read can bring in bytes past the one in hand; those stay
// for the next pass.
asio::awaitable<void> serve_connection(tcp::socket socket, Server& server, std::uint64_t connection) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string buffer;
  for (;;) {
    auto [ec, head_size] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n", kNoThrow);
    if (ec == asio::error::not_found) co_await refuse(socket, 431, "request head longer than 64 KiB");
    if (ec) break;
    // head_size counts the four bytes of the closing line breaks too: for "GET /a HTTP/1.1"
    // without headers it is 19, and 15 are parsed.
    auto request = parse_head(std::string_view(buffer).substr(0, head_size - 4));
    if (!request) {
      co_await refuse(socket, 400, "malformed request head");
      break;
    }
    if (!header_values(*request, "Transfer-Encoding").empty()) {
      co_await refuse(socket, 501,
                      "request bodies must come with Content-Length, not Transfer-Encoding");
      break;
    }
    auto length = content_length(*request);
    if (!length || *length > kMaxBody) {
      co_await refuse(socket, length ? 413 : 400,
                      length ? "request body too large" : "malformed Content-Length");
      break;
    }
    std::size_t total = head_size + *length;
    if (buffer.size() < total) {
      // Such a client holds its body back until it is told to go on. If the body is already in the
      // buffer there is nothing to ask for.
      for (auto v : header_values(*request, "Expect")) {
        if (iequals(v, "100-continue") && !co_await send(socket, "HTTP/1.1 100 Continue\r\n\r\n"))
          co_return;
      }
      // Reads only what is missing: with a head of 100 bytes, a body of 50 and 120 bytes in the
      // buffer, that is 150 - 120 = 30.
      auto [read_ec, n] = co_await asio::async_read(
          socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(total - buffer.size()), kNoThrow);
      if (read_ec) break;
    }
    request->body = buffer.substr(head_size, *length);
    buffer.erase(0, total);
    if (!co_await respond(socket, server, *request, connection)) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Called when a spawned coroutine ends, with a null pointer after a normal end. Rethrowing is the
// way to reach the message.
void report_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::cerr << kProgram << ": connection failed: " << x.what() << std::endl;
  }
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, Server& server) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      std::cerr << kProgram << ": accept failed: " << ec.message() << std::endl;
      co_await sleep_ms(50);
      continue;
    }
    // The new coroutine owns the socket and runs beside this loop. The count goes up before it
    // starts, so the first connection has number 1.
    asio::co_spawn(acceptor.get_executor(),
                   serve_connection(std::move(socket), server, ++server.connections), report_failure);
  }
}

asio::awaitable<void> exit_when_idle(asio::io_context& io, Server& server, std::chrono::seconds idle) {
  asio::steady_timer timer(io);
  for (;;) {
    // Requests move the deadline while the timer sleeps, so it is checked again on waking. With
    // 300 s and a request at 200 s, it wakes at 300 and sleeps on until 500. Only the arrival of a
    // request counts, not a reply still streaming.
    timer.expires_at(server.last_request + idle);
    co_await timer.async_wait(kNoThrow);
    if (std::chrono::steady_clock::now() >= server.last_request + idle) break;
  }
  std::cerr << kProgram << ": no request for " << idle.count() << " s, exiting" << std::endl;
  io.stop();
}

struct Options {
  std::string script;
  std::string port_file;
  std::string log;
  long idle_exit_seconds = 300;
};

constexpr std::string_view kUsage =
    "usage: brelk-test-model-server --script PATH [--port-file PATH] [--log PATH] [--idle-exit SECONDS]\n";

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (arg == "--script") {
      o.script = value;
    } else if (arg == "--port-file") {
      o.port_file = value;
    } else if (arg == "--log") {
      o.log = value;
    } else if (arg == "--idle-exit" && !value.empty() && value.size() < 8 &&
               value.find_first_not_of("0123456789") == std::string::npos) {
      // Up to seven digits fit a long. A value that fails the test ends in the refusal below, like
      // an unknown option.
      o.idle_exit_seconds = std::stol(value);
    } else {
      return std::nullopt;
    }
  }
  if (o.script.empty()) return std::nullopt;
  return o;
}

int fail(const std::string& message) {
  std::cerr << kProgram << ": " << message << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must not kill the server; sockets report it as an error.
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  auto text = brelk::read_file(options->script);
  if (!text) return fail("cannot read the script " + options->script + ": " + text.error().message());
  auto replies = brelk::testing::parse_model_script(*text);
  if (!replies) return fail(options->script + ": " + replies.error().message());

  // Declared before the io_context so that it outlives the coroutines still suspended when the
  // context is destroyed.
  Server server;
  server.replies = std::move(*replies);
  server.used.assign(server.replies.size(), false);
  server.hold_dir = std::filesystem::path(options->script).parent_path();
  if (!options->log.empty()) {
    server.log.open(options->log, std::ios::app | std::ios::binary);
    if (!server.log) return fail("cannot open the log " + options->log);
  }

  try {
    asio::io_context io(1);
    // Port 0 lets the system choose a free port. The acceptor already listens after this line, so
    // a client that learns the port can connect before the first accept.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    unsigned port = acceptor.local_endpoint().port();
    // Set up before the port is made known, so a SIGTERM sent as soon as the port appears ends in
    // io.stop() and exit code 0.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

    if (!options->port_file.empty()) {
      auto written = brelk::replace_file_atomically(
          options->port_file, brelk::unique_temp_path(options->port_file), std::to_string(port) + "\n");
      if (!written) return fail("cannot write the port file: " + written.error().message());
    }
    std::cout << port << std::endl;

    asio::co_spawn(io, accept_connections(acceptor, server), report_failure);
    if (options->idle_exit_seconds > 0) {
      asio::co_spawn(io, exit_when_idle(io, server, std::chrono::seconds(options->idle_exit_seconds)),
                     report_failure);
    }
    // Runs the coroutines until a signal or the idle watch calls io.stop(); main() then returns 0.
    io.run();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
