// `tui`: a line-oriented terminal client of a running core. Plain lines are
// posted to the current session, lines starting with "/" are commands, and
// the current session's events are printed as its event stream brings them,
// the streamed answer through the Markdown renderer. Nothing is kept on disk.
#ifndef BRELK_TUI_API_TUI_H_
#define BRELK_TUI_API_TUI_H_

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "runtime/output_sink.h"
#include "tui/api_client.h"
#include "tui/input_event.h"

namespace brelk {

extern const std::string_view kApiTuiHelp;

// The compaction request sent for "/compact" without an instruction.
std::string compact_request_text();

// Runs until "/q", "/quit" or the end of `input`; every failure is printed
// and the client goes on, so it always ends in success. `session` names the
// session to open first, whatever its surface.
boost::asio::awaitable<Status> api_tui_main(ApiClient client, std::optional<std::string> session,
                                            InputChannel& input, OutputSink& output);

}  // namespace brelk

#endif  // BRELK_TUI_API_TUI_H_
