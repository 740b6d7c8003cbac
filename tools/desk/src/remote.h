// Commands on the target machine through the OpenSSH client: one `ssh` run
// per command, PowerShell scripts sent encoded, and the probe that tells a
// Windows target from a unix one.
#ifndef BRELK_DESK_REMOTE_H_
#define BRELK_DESK_REMOTE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelk::desk {

// The arguments after "ssh" for one remote command.
std::vector<std::string> ssh_command_arguments(const std::string& host, const std::string& command);

// Runs `command` on `host` and returns its standard output (UTF-8 with
// replacement, carriage returns removed, nothing trimmed), or the error.
Result<std::string> run_ssh(const std::string& host, const std::string& command);

// "на {host} команда не прошла (код {code}): ..." with the first six
// non-empty trimmed lines of standard error, standard output and the command.
std::string ssh_failure_text(const std::string& host, int code, std::string_view err,
                             std::string_view out, std::string_view command);

// "powershell -NoProfile -EncodedCommand <Base64 of the UTF-16LE script>".
std::string powershell_command(std::string_view script);
Result<std::string> run_remote_powershell(const std::string& host, std::string_view script);

// UTF-16LE bytes of UTF-8 text, characters beyond U+FFFF as surrogate pairs;
// an invalid byte becomes U+FFFD.
std::string utf16le(std::string_view text);

enum class RemoteOs { kWindows, kUnix };

// Windows when `cmd` echoes our marker; unix when `cmd` fails or says
// something else and `uname -s` answers.
Result<RemoteOs> remote_os(const std::string& host);

}  // namespace brelk::desk

#endif  // BRELK_DESK_REMOTE_H_
