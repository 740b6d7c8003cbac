#include "tui/tui_command.h"

#include <iostream>
#include <memory>

#include "config/api_token.h"
#include "config/cfg.h"
#include "runtime/output_sink.h"
#include "tui/api_client.h"
#include "tui/api_tui.h"
#include "tui/line_input.h"

namespace brelk {

boost::asio::awaitable<Status> tui_command(TuiOptions options) {
  auto config = load_config(std::nullopt);
  if (!config) co_return config.take_error();
  const std::filesystem::path token_file = options.token_file.value_or(default_token_file(*config));
  auto token = load_api_token(token_file, false);
  if (!token) co_return token.take_error();
  auto client = build_api_client(options.endpoint.value_or(std::string(kDefaultEndpoint)), std::move(*token));
  if (!client) co_return client.take_error();

  OutputSink output(OutputSink::stdout_writer(std::cout));
  auto input = std::make_shared<InputChannel>();
  if (auto started = start_line_input(input); !started) co_return started.take_error();
  auto ended = co_await api_tui_main(std::move(*client), std::move(options.session), *input, output);
  // The reader threads stop at their next event.
  input->close();
  co_return ended;
}

}  // namespace brelk
