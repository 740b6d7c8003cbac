/*
 * Carries out the tool calls of one model turn, one after another. A call goes either to the
 * client side, through a broker and a reply slot, or to the dispatcher; both paths watch the
 * cancellation flag if there is one and return an empty optional when stopped. A finished result
 * passes on in a fixed order: completion event, lines for the output sink, record in the log. The
 * helpers that shorten text serve the display, while the record takes the result's full text.
 */
#include "runtime/turn_tools.h"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "async/race.h"
#include "base/json_write.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unicode.h"
#include "model/llm.h"
#include "tools/dispatch.h"

namespace brelk {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
// Limits for what is shown: characters of a call in its header, non-blank lines in a preview and
// characters in each of those lines.
constexpr std::size_t kDisplayChars = 120;
constexpr std::size_t kPreviewLines = 15;
constexpr std::size_t kPreviewLineChars = 300;

// The words of `text` (split at runs of Unicode white space) joined by
// single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::string word;
  std::size_t pos = 0;
  auto flush_word = [&] {
    // Doing nothing on an empty word is what makes a run of blanks one space and drops leading and
    // trailing ones.
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = decode_utf8(text, pos);
    if (!c) {
      // A byte that does not decode stays in the word, and the scan resumes one byte after it,
      // wherever the decoder left `pos`.
      word += text[start];
      pos = start + 1;
      continue;
    }
    if (is_white_space(*c)) {
      flush_word();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  flush_word();
  return out;
}

// A stop kills a running tool's process group: its exit is that of a death
// by signal, as exec reports one.
constexpr std::int32_t kStoppedToolExit = -1;

// Sets the text and exit code; the other fields keep ExecResult's defaults.
ExecResult surface_result(std::string text, std::int32_t exit) {
  ExecResult r;
  r.text = std::move(text);
  r.exit = exit;
  return r;
}

// The client-side path of one call. Nullopt: cancelled.
asio::awaitable<std::optional<ExecResult>> call_client_side(const Call& call, const RunInputs& inputs) {
  // A missing broker is an ordinary result with exit -1, not an error, so the turn goes on and the
  // call still gets a record.
  if (!inputs.broker) co_return surface_result("surface tool executor unavailable", -1);
  // Shared with the request, so the slot stays valid for the other side after this coroutine has
  // given up on it.
  auto slot = std::make_shared<SurfaceToolReplySlot>();
  if (!inputs.broker(SurfaceToolRequest{call.id, call.name, call.args, slot})) {
    co_return surface_result("surface tool broker unavailable", -1);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, inputs.surface_tool_deadline);
  using namespace asio::experimental::awaitable_operators;
  if (!inputs.cancel) {
    // The first of the waits to finish ends the others. Which one it was is not kept; the code
    // below asks the flag and the slot instead.
    co_await (slot->wait() || timer.async_wait(asio::use_awaitable));
  } else if (!inputs.cancel->raised()) {
    co_await (slot->wait() || timer.async_wait(asio::use_awaitable) || inputs.cancel->wait());
  }
  // Checked before the reply, so a stop wins even if a reply arrived at the same moment.
  if (inputs.cancel && inputs.cancel->raised()) {
    slot->abandon();
    co_return std::nullopt;
  }
  // Looked for before any failure is reported, so a reply that came in together with the deadline
  // still counts.
  if (auto reply = slot->take()) co_return surface_result(std::move(reply->text), reply->exit);
  if (slot->closed()) co_return surface_result("surface tool response expired", -1);
  slot->abandon();
  co_return surface_result("surface tool timed out after 60s", -1);
}

// The dispatcher, raced against the cancellation flag. Nullopt: cancelled.
asio::awaitable<std::optional<ExecResult>> call_dispatched(const Call& call,
                                                           const boost::json::value& args,
                                                           const RunInputs& inputs,
                                                           const ToolDispatcher& dispatch) {
  if (!inputs.cancel) co_return co_await dispatch(call, args);
  // A flag raised beforehand means the tool is not started at all.
  if (inputs.cancel->raised()) co_return std::nullopt;
  auto outcome = co_await unless_stopped(dispatch(call, args), inputs.cancel->wait());
  // The flag is read again after the race: a result that arrives just as the stop does is dropped,
  // and the call counts as cancelled.
  if (inputs.cancel->raised() || !outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

Rec tool_result_record(const Call& call, std::vector<std::string> argv, const ExecResult& result) {
  Rec::ToolResult r;
  // Taken when the record is built, so it marks the end of the call, not its start.
  r.ts = unix_now();
  r.call_id = call.id;
  r.tool = call.name;
  r.argv = std::move(argv);
  r.exit = result.exit;
  r.bytes = result.bytes;
  r.ms = result.ms;
  r.body.text = result.text;
  r.parts = result.parts;
  return r;
}

}  // namespace

// Goes by name alone, and run_turn_tool_calls asks it first, so a client tool takes precedence
// over a dispatched one of the same name. Entries of another shape are skipped without an error.
bool is_client_side_tool(const std::vector<boost::json::value>& definitions, std::string_view name) {
  for (const auto& d : definitions) {
    const auto* obj = d.if_object();
    if (!obj) continue;
    const auto* function = obj->if_contains("function");
    if (!function || !function->is_object()) continue;
    const auto* fname = function->get_object().if_contains("name");
    if (fname && fname->is_string() && fname->get_string() == name) return true;
  }
  return false;
}

// Picks what best identifies the call: a string `command`, else the elements of an `args` array,
// else an `args` string. For {"args": ["-n", 5]} the text is "-n 5". Other arguments, or none,
// give an empty string.
std::string call_display_text(const boost::json::value& args) {
  std::string text;
  if (args.is_object()) {
    const auto& obj = args.get_object();
    const auto* command = obj.if_contains("command");
    // From here to the end of the block `args` is this member, not the parameter.
    const auto* args = obj.if_contains("args");
    if (command && command->is_string()) {
      text = std::string(command->get_string());
    } else if (args && args->is_array()) {
      for (const auto& element : args->get_array()) {
        if (!text.empty()) text += ' ';
        text += element.is_string() ? std::string(element.get_string()) : to_json_text(element);
      }
    } else if (args && args->is_string()) {
      text = std::string(args->get_string());
    }
  }
  // White space is collapsed before clipping, so a command of several lines fits on one and its
  // indentation does not use up the 120 characters.
  return clip_chars(collapse_white_space(text), kDisplayChars);
}

std::string tool_header_line(std::string_view name, std::string_view display, const ExecResult& result,
                             bool styling) {
  // Any exit code but 0 is red, including the -1 of calls that got no reply.
  std::string_view style = styling ? (result.exit == 0 ? kCyan : kRed) : "";
  std::string_view reset = styling ? kReset : "";
  return fmt::format("{}[{}] {} → exit={} {} Б {} мс{}{}", style, terminal_line(name),
                     terminal_line(display), result.exit, result.bytes, result.ms,
                     result.timed_out ? " (таймаут)" : "", reset);
}

std::optional<std::string> tool_output_preview(std::string_view text, bool styling) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // `start` equals the size after a final line feed: "a\n" gives "a" and then an empty piece,
  // which the blank test drops. Empty text takes the same path and ends in nullopt.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                             : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim(line).empty()) kept.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (kept.empty()) return std::nullopt;
  std::string body;
  // Blank lines are already gone and do not count: 20 kept lines show 15 and a note that 5 more
  // follow.
  for (std::size_t i = 0; i < kept.size() && i < kPreviewLines; ++i) {
    if (i) body += '\n';
    body += "  ";
    // The limit applies after terminal_line, to the text as it will be shown.
    body += truncate_middle(terminal_line(kept[i]), kPreviewLineChars);
  }
  if (kept.size() > kPreviewLines)
    body += fmt::format("\n  … ещё {} строк", kept.size() - kPreviewLines);
  return fmt::format("{}{}{}", styling ? kDim : "", body, styling ? kReset : "");
}

std::string attachment_line(const Part& part) {
  return fmt::format("  [вложение] {} {}x{} {} Б — {}", part.kind, part.width, part.height, part.bytes,
                     part.path);
}

// The awaitable holds references, so `calls`, `inputs` and `dispatch` must outlive it, and
// `inputs.output` and `inputs.log` must not be null. A stop or a failed log write ends the loop,
// and the calls after it get neither events nor records.
asio::awaitable<Status> run_turn_tool_calls(const std::vector<Call>& calls, const RunInputs& inputs,
                                            const ToolDispatcher& dispatch) {
  OutputSink& output = *inputs.output;
  for (const Call& call : calls) {
    inputs.events(event::ToolStarted{call.name, call.id, call.args});
    // Parsed once: what the header shows is what was carried out.
    const boost::json::value args = parse_call_arguments(call.args);

    const bool client_side = is_client_side_tool(inputs.client_tools, call.name);
    // Needed for a stopped call, which has no result to bring its own duration.
    const auto started = std::chrono::steady_clock::now();
    // Not a conditional of two co_awaits: GCC 12 destroys its temporary twice.
    std::optional<ExecResult> result;
    if (client_side) {
      result = co_await call_client_side(call, inputs);
    } else {
      result = co_await call_dispatched(call, args, inputs, dispatch);
    }
    // Both paths use an empty result for cancellation alone; failures come as results with an exit
    // code.
    if (!result) {
      // Stopped: the call ends as every other does, so no reader keeps it
      // going, and the transcript holds its result.
      ExecResult stopped = surface_result(std::string(kCancelledText), kStoppedToolExit);
      stopped.ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count());
      inputs.events(
          event::ToolCompleted{call.name, call.id, stopped.exit, stopped.text, {}, stopped.ms});
      (void)append_record(
          *inputs.log,
          tool_result_record(call, client_side ? std::vector<std::string>{} : std::vector{call.args},
                             stopped));
      // Returned whether or not the record could be written, so the caller learns of the stop in
      // either case.
      co_return Error::cancelled();
    }

    // The event carries a preview of the text; the record below takes all of it.
    inputs.events(event::ToolCompleted{call.name, call.id, result->exit,
                                       tool_result_preview(result->text), result->parts, result->ms});
    const bool styling = output.styling();
    sink_write_owned(output, tool_header_line(call.name, call_display_text(args), *result, styling));
    if (auto preview = tool_output_preview(result->text, styling))
      sink_write_owned(output, std::move(*preview));
    for (const Part& part : result->parts) sink_write(output, attachment_line(part));

    // The tool has already run by now, but a result that cannot be logged ends the turn, so no
    // further tool runs after a gap in the transcript.
    if (auto s = append_record(*inputs.log, tool_result_record(call, {call.args}, *result)); !s)
      co_return s;
  }
  co_return Status();
}

}  // namespace brelk
