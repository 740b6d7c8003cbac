// ModelServer: runs the scripted OpenAI-compatible chat-completions server
// (the program brelk-test-model-server) as a child process of a test, on a
// free port of 127.0.0.1, and reads back what it was sent.
//
//   brelk::testing::ModelServer server(R"([
//     {"kind": "text", "content": "Привет!"},
//     {"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "ls"}}]},
//     {"kind": "status", "status": 429, "headers": [["Retry-After", "1"]], "body": "slow down"},
//     {"kind": "sse", "frames": ["data: {\"choices\":[]}\n\n", "data: [DONE]"], "stall_ms": 200},
//     {"kind": "text", "content": ["Нача", "ло"], "cut": true}
//   ])");
//   config.base_url = server.base_url();            // "http://127.0.0.1:<port>/v1"
//   ... run the code under test ...
//   auto requests = server.requests();              // one per request, in arrival order
//   EXPECT_EQ(requests[0].json_body()["model"], "test-model");
//
// Script: a JSON list of replies (or {"replies": [...]}). Every POST whose path
// ends in "/chat/completions" (any prefix, query ignored) gets the next reply
// that has no "path" (and whose "user_text", if it has one, fits); once they
// are used up it gets 500 with a JSON error naming the request (so does a
// request of a scripted path whose replies are used up). Any other request
// gets 404 and uses no reply. Unknown members are refused when the server
// starts, so typos fail loudly.
//
// Members every reply may have:
//   "path":   the reply is for requests of this path (no query; compared
//             with the request's path without its query) instead of the
//             chat completions; "method" narrows it to one method. A request
//             takes the first unused reply that is for it, so replies for
//             different paths may be used in any order.
//   "user_text": the reply is only for chat requests whose last user
//             message holds this text (in its content, or in the text of
//             one of its parts). Replies keyed to the texts of different
//             runs are used in whatever order those runs ask, and a run
//             that ends before it asks (stopped early) takes none of
//             them. A reply without it is for every chat request.
//   "hold":   a plain file name: the reply waits, before anything of it is
//             written, until release() with that name was called (for a
//             test that must act at a request without racing its reply).
//   "head_delay_ms": pause before anything of the reply is written.
//   "headers": extra response headers, a list of [name, value] pairs;
//              Content-Length, Transfer-Encoding and Connection are the server's.
//
// "kind": "sse" — a 200 event stream (Content-Type text/event-stream unless
// "headers" set one), sent as a chunked body:
//   "frames":   list of frame texts written exactly as given, one chunk each,
//               e.g. "data: {...}\n\n" or "data: [DONE]" (no final newline).
//               A frame may also be {"text": "...", "delay_ms": N} or
//               {"hex": "64 61 74 61 3a ff 0a"} for bytes that are not UTF-8;
//               "await_file": path holds the frame back until that file
//               exists (a test lets the stream go on when it is ready);
//               "repeat": N writes the frame N times, one chunk each (a huge
//               line without a script of that size).
//               Empty frames are skipped (they would end the body).
//   "delay_ms": pause before every frame (a frame's own "delay_ms" wins).
//   "stall_ms": pause after the last frame, before the body ends.
//   "cut":      true closes the connection after the frames and the stall
//               without ending the chunked body: the client sees an
//               incomplete transfer.
//   "stamp":    a marker text, e.g. "@T@": every occurrence of it in a frame
//               is replaced, as the frame is written (each repeat apart), by
//               the server's steady_clock time in microseconds, so a client
//               on the same machine can measure a frame's way to it.
//
// "kind": "text" — an ordinary streamed answer. Frames, each "data: <json>\n\n"
// with top-level "id" (default "chatcmpl-test-<reply number>"), "object"
// "chat.completion.chunk", "created" and "model" (default "test-model"):
//   1. delta {"role": "assistant", "content": ""}
//   2. one delta {"reasoning": piece} per piece of "reasoning" (string or list)
//   3. one delta {"content": piece} per piece of "content" (string or list;
//      "" or absent sends none)
//   4. delta {} with "finish_reason" (default "stop"; null leaves the frame out)
//   5. "choices": [] with "usage" (default {"prompt_tokens": 10,
//      "completion_tokens": 5, "total_tokens": 15}; null leaves the frame out)
//   6. "data: [DONE]\n\n" unless "done" is false or "cut" is true
// "delay_ms", "stall_ms", "cut" and "stamp" work as for "sse" (a stamp marker
// in "content" or "reasoning" is replaced in the frame that carries it).
//
// "kind": "tool_calls" — like "text" (role delta with "content": null, then
// optional reasoning and content), then for call i of "calls":
//   delta {"tool_calls": [{"index": i, "id": ..., "type": "function",
//          "function": {"name": ..., "arguments": ""}}]}
//   delta {"tool_calls": [{"index": i, "function": {"arguments": ...}}]}
// A call is {"name": "...", "arguments": <string sent as is, or any JSON value
// sent as its compact text; default "{}">, "id": <default
// "call_<reply number>_<i>", unique over the script; "" sends no id>}.
// "finish_reason" defaults to "tool_calls".
//
// "kind": "status" — "status" (200-599, required), optional "reason", and
// "body" (text) or "body_hex", sent with Content-Length (Content-Type
// text/plain; charset=utf-8 unless "headers" set one). "cut": true closes
// the connection right after the head: the body never comes.
//
// Request log: one JSON object per line, written and flushed before the reply:
//   {"seq": 1, "ms": 12, "mono_us": 81234567890, "connection": 1, "method": "POST",
//    "path": "/v1/chat/completions",
//    "headers": [["Host", "127.0.0.1:4711"], ["X-A", "1"], ["X-A", "2"]],
//    "body": "<raw body>", "reply": 1}
// "ms" is the arrival time in milliseconds since the server started, "mono_us"
// the same moment in microseconds of std::chrono::steady_clock (the machine's
// monotonic clock, so a benchmark can compare it with its own); "connection"
// the number of the connection it came on, in the order they were accepted
// (1 for the first), so a test sees which requests shared one; "path"
// is the request target, query included; "headers" keeps arrival order and duplicates; "reply" is the 1-based script
// reply served, or null. A body that is not UTF-8 is logged with U+FFFD in
// "body" and its exact bytes in "body_hex". Requests the server refuses
// (chunked request bodies, over-long heads, malformed requests) are answered
// 4xx/5xx, closed and not logged.
//
// The program by hand: brelk-test-model-server --script PATH [--port-file PATH]
// [--log PATH] [--idle-exit SECONDS]. It prints the port on stdout and writes
// "<port>\n" to the port file atomically, exits 0 on SIGTERM/SIGINT or after
// --idle-exit seconds (default 300, 0 = never) without a request, and exits 2
// with a message on stderr for a bad script or bad arguments.
//
// A ModelServer is used from one thread; requests() may be called at any time.
#ifndef BRELK_TESTS_SUPPORT_MODEL_SERVER_H_
#define BRELK_TESTS_SUPPORT_MODEL_SERVER_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace brelk::testing {

// One line of the request log.
struct RecordedRequest {
  std::uint64_t seq = 0;
  std::uint64_t ms = 0;          // arrival, since the server started
  std::int64_t mono_us = 0;      // arrival, steady_clock's time since its epoch
  std::uint64_t connection = 0;  // 1-based, in the order the connections were accepted
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::size_t> reply;  // 1-based script reply, nullopt when none was served

  // Values of every header called `name` (ASCII case-insensitive), in arrival order.
  std::vector<std::string> header_values(std::string_view name) const;
  // The body as JSON; throws std::runtime_error when it is not JSON.
  boost::json::value json_body() const;
};

struct ModelServerOptions {
  int idle_exit_seconds = 300;
};

class ModelServer {
 public:
  // Writes `script_json` to a fresh temp directory, starts the server on it and
  // waits for its port. Throws std::runtime_error with the server's stderr when
  // it does not come up (a bad script, say).
  explicit ModelServer(std::string_view script_json, ModelServerOptions options = {});
  // Stops the server (see stop()).
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1", the form a provider's base_url takes.
  std::string base_url() const;
  // Every logged request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests are logged (for a test that must act
  // while a reply is still streaming); throws after a generous guard time.
  std::vector<RecordedRequest> wait_for_requests(std::size_t count) const;
  // Lets the replies scripted with "hold": `name` go out.
  void release(std::string_view name) const;
  // SIGTERM, then waits (SIGKILL after a guard time). Returns the exit code,
  // -1 for a death by signal. Later calls return the same code.
  int stop();
  // What the server wrote to stderr so far.
  std::string server_stderr() const;
  // The directory with script.json, requests.jsonl, port, stdout and stderr.
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
  std::optional<int> exit_code_;
};

// The server program built next to the tests.
std::string model_server_exe();

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_MODEL_SERVER_H_
