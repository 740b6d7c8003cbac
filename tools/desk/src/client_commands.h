// The commands that read the agent's windows and pictures: `apps`, `snap`
// (the tree into files of the host's state directory, a few lines of it on
// standard output) and `shot` (a PNG into the attachment directory).
#ifndef BRELK_DESK_CLIENT_COMMANDS_H_
#define BRELK_DESK_CLIENT_COMMANDS_H_

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "desk_cli.h"

namespace brelk::desk {

Status desk_apps(const DeskOptions& options, std::ostream& out);
Status desk_snap(const DeskOptions& options, std::ostream& out);
Status desk_shot(const DeskOptions& options, std::ostream& out);

// Standard Base64 where line feeds, carriage returns and "=" may stand
// anywhere; none for any other character outside the alphabet.
std::optional<std::string> decode_picture_base64(std::string_view text);

// The lines of a text split at line feeds (a carriage return before one
// dropped); a final line feed ends the last line instead of starting one.
std::vector<std::string_view> text_lines(std::string_view text);

// A member as printed: an integer's digits, else "0".
std::string integer_or_zero(const boost::json::object& reply, std::string_view key);
// A text member, else empty.
std::string text_or_empty(const boost::json::object& reply, std::string_view key);

// Writes `text` and a line feed, and flushes: a long command's first lines
// must not wait for its end.
void print_line(std::ostream& out, std::string_view text);

}  // namespace brelk::desk

#endif  // BRELK_DESK_CLIENT_COMMANDS_H_
