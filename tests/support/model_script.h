// The script of the scripted model server: reading the JSON script file into
// replies that are ready to send. The format is described in model_server.h.
// Pure code (no sockets, no files) so the server program only has to deliver
// what this produces.
#ifndef BRELK_TESTS_SUPPORT_MODEL_SCRIPT_H_
#define BRELK_TESTS_SUPPORT_MODEL_SCRIPT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brelk::testing {

struct ScriptFrame {
  std::string bytes;       // written as given, one chunk of the chunked body
  int delay_ms = 0;        // pause before the frame is written
  int repeat = 1;          // the bytes go out this many times, one chunk each
  std::string await_file;  // when set, the frame waits until this file exists
};

// One reply, already expanded: the convenience kinds ("text", "tool_calls")
// become streams of ready frames.
struct ScriptReply {
  enum class Kind { kStream, kStatus };
  Kind kind = Kind::kStream;
  // Before anything is written (and before head_delay_ms), the reply waits
  // until a file of this name exists in the script's directory.
  std::optional<std::string> hold;
  int head_delay_ms = 0;  // pause before anything is written
  int status = 200;
  std::string reason;                                        // reason phrase of the status line
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  std::string body;                                          // kStatus only
  std::vector<ScriptFrame> frames;                           // kStream only
  int stall_ms = 0;  // kStream: pause after the frames, before the end or the cut
  // kStream: close the connection instead of ending the body; kStatus: close
  // it right after the head, before any of the body.
  bool cut = false;
  // kStream: when not empty, every occurrence of it in a frame is replaced,
  // as that frame is written, by the server's steady_clock time in
  // microseconds (so a client can tell how long a frame took to reach it).
  std::string stamp;
  // Which requests the reply is for: with a path, requests of that path
  // (query left out) and, when given, that method; without, POSTs to
  // <prefix>/chat/completions.
  std::optional<std::string> method;
  std::optional<std::string> path;
  // Chat replies only: the reply is for requests whose last user message
  // holds this text, so it waits for the run it was written for.
  std::optional<std::string> user_text;
};

// Reads a whole script. Every reply is checked up front (unknown members,
// wrong types, bad header names), so a typo fails the server's start rather
// than a test run half-way. The message names the reply by its 1-based number.
Result<std::vector<ScriptReply>> parse_model_script(std::string_view json_text);

// The standard reason phrase of an HTTP status, "Unknown" for others.
std::string_view reason_phrase(int status);

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_MODEL_SCRIPT_H_
