/*
 * Runs commands on the target machine through the `ssh` program and turns the outcome into text or
 * an error. Everything passes through run_ssh: PowerShell scripts are first packed into a single
 * command line, and remote_os asks its questions as ordinary commands. Each call is a separate ssh
 * process, so nothing such as a working directory carries over from one command to the next.
 */
#include "remote.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/spawn_wait.h"

namespace brelk::desk {
namespace {

// Output may come in another encoding or with Windows line ends. After this it is valid UTF-8, and
// lines can be split at the line feed alone.
std::string decoded_output(std::string_view bytes) {
  std::string text = to_valid_utf8(bytes);
  std::erase(text, '\r');
  return text;
}

}  // namespace

// BatchMode makes ssh fail instead of waiting for a password nobody will type, and ConnectTimeout
// limits the wait for a dead host. The command is one argument that the remote shell interprets,
// so quoting inside it is up to the caller.
std::vector<std::string> ssh_command_arguments(const std::string& host, const std::string& command) {
  return {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", host, command};
}

// The sources are joined in order of usefulness, so the command shows only while fewer than six
// lines are taken: two error lines and one output line leave room for it, six error lines do not.
std::string ssh_failure_text(const std::string& host, int code, std::string_view err,
                             std::string_view out, std::string_view command) {
  const std::string all = std::string(err) + "\n" + std::string(out) + "\n" + std::string(command);
  std::vector<std::string> kept;
  std::string_view rest = all;
  while (kept.size() < 6 && !rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may have no line feed; then the whole rest is removed, as stepping past it
    // would go beyond the end of the view.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    line = trim(line);
    if (!line.empty()) kept.emplace_back(line);
  }
  std::string joined;
  for (const auto& line : kept) {
    if (!joined.empty()) joined += " | ";
    joined += line;
  }
  return fmt::format("на {} команда не прошла (код {}): {}", host, code, joined);
}

// A failure to start ssh and a failing command give different texts. On success standard error is
// dropped; -1 stands in when the process ended without an exit code.
Result<std::string> run_ssh(const std::string& host, const std::string& command) {
  auto run = spawn_and_capture("ssh", ssh_command_arguments(host, command), {});
  if (!run) return Error(fmt::format("ssh {}: {}", host, run.error().message()));
  if (run->status.success()) return decoded_output(run->out);
  return Error(ssh_failure_text(host, run->status.code.value_or(-1), decoded_output(run->err),
                                decoded_output(run->out), command));
}

std::string utf16le(std::string_view text) {
  std::string out;
  auto put = [&out](char32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode_utf8(text, pos);
    if (!c) {
      ++pos;
      c = 0xFFFD;
    }
    // U+1F600 leaves 0xF600 after the subtraction; its upper part 0x3D gives D83D and its lower
    // ten bits 0x200 give DE00, written as 3D D8 00 DE.
    if (*c >= 0x10000) {
      char32_t v = *c - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(*c);
    }
  }
  return out;
}

// -EncodedCommand expects Base64 of UTF-16LE. Base64 has no spaces or quotes, so the script passes
// through the remote shell unchanged. -NoProfile keeps the user's profile scripts from running
// first.
std::string powershell_command(std::string_view script) {
  return "powershell -NoProfile -EncodedCommand " + base64_encode(utf16le(script));
}

Result<std::string> run_remote_powershell(const std::string& host, std::string_view script) {
  return run_ssh(host, powershell_command(script));
}

// Costs one ssh run, or two when the first fails. If both fail, the first error is reported.
Result<RemoteOs> remote_os(const std::string& host) {
  auto probe = run_ssh(host, "cmd /c echo BRELK_WINDOWS");
  if (probe) {
    // Success alone is not enough: a target may have some other `cmd`, so the marker must be in
    // the output.
    if (probe->find("BRELK_WINDOWS") != std::string::npos) return RemoteOs::kWindows;
    return RemoteOs::kUnix;
  }
  // A unix target has no `cmd`; it still answers a unix command.
  if (run_ssh(host, "uname -s")) return RemoteOs::kUnix;
  return Error(fmt::format("ssh до {} не работает: {}", host, probe.error().message()));
}

}  // namespace brelk::desk
