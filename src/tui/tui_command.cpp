/*
 * Runs the terminal client: it loads the configuration and token, builds the API client, and
 * returns the first failure before the terminal is switched to raw mode. If raw mode can be
 * entered, a prompt with history is kept at the bottom of the screen; otherwise input is read line
 * by line. Both ways run the same main loop over an input channel, close the channel when the loop
 * ends and return its status.
 */
#include "tui/tui_command.h"

#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "api/routes.h"
#include "config/api_token.h"
#include "config/cfg.h"
#include "platform/terminal.h"
#include "runtime/output_sink.h"
#include "tui/api_client.h"
#include "tui/api_tui.h"
#include "tui/line_history.h"
#include "tui/line_input.h"
#include "tui/raw_input.h"
#include "tui/status_line.h"

namespace brelk {

namespace {

constexpr std::string_view kHistoryFile = "history.txt";

boost::asio::awaitable<Status> line_mode(ApiClient client, std::optional<std::string> session) {
  OutputSink output(OutputSink::stdout_writer(std::cout));
  // Shared with the reader threads, which can still be running after this coroutine has returned.
  auto input = std::make_shared<InputChannel>();
  if (auto started = start_line_input(input); !started) co_return started.take_error();
  auto ended = co_await api_tui_main(std::move(client), std::move(session), *input, output);
  // The reader threads stop at their next event.
  input->close();
  co_return ended;
}

// The prompt kept at the bottom, every line printed above it; the terminal
// goes back to its mode when this ends.
boost::asio::awaitable<Status> raw_mode(ApiClient client, std::optional<std::string> session,
                                        const std::filesystem::path& history_file,
                                        RawTerminal terminal) {
  // Declared before the output and the reader that work on it, so it is destroyed after them.
  LineEditorState editor;
  OutputSink output = frame_output(editor);
  auto history = LineHistory::open(history_file);
  if (!history) {
    print_status_line(editor, fmt::format("история недоступна: {}", history.error().message()));
    // A history that cannot be opened is not fatal; an empty one takes its place, so the
    // dereference below is valid.
    history = LineHistory();
  }
  InputChannel input;
  Status ended;
  {
    // The inner block destroys the reader before the prompt is closed. Only `input` is moved out
    // of the terminal, so its `mode` can still be used afterwards.
    RawInputReader reader(std::move(terminal.input), editor, input, std::move(*history));
    ended = co_await api_tui_main(std::move(client), std::move(session), input, output);
    input.close();
  }
  close_prompt(editor, terminal.mode);
  co_return ended;
}

}  // namespace

boost::asio::awaitable<Status> tui_command(TuiOptions options) {
  auto config = load_config(std::nullopt);
  if (!config) co_return config.take_error();
  const std::filesystem::path token_file = options.token_file.value_or(default_token_file(*config));
  auto token = load_api_token(token_file, false);
  if (!token) co_return token.take_error();
  const std::filesystem::path history_file = data_path(*config) / kHistoryFile;
  auto client = build_api_client(options.endpoint.value_or(route::default_base_url()),
                                 std::move(*token));
  if (!client) co_return client.take_error();

  if (auto terminal = open_raw_terminal()) {
    // The history path is passed by reference, which holds because this coroutine stays suspended,
    // with its locals alive, until raw_mode ends.
    co_return co_await raw_mode(std::move(*client), std::move(options.session), history_file,
                                std::move(*terminal));
  }
  co_return co_await line_mode(std::move(*client), std::move(options.session));
}

}  // namespace brelk
