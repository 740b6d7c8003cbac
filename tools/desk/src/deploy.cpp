/*
 * Builds the shell, PowerShell and schtasks texts that stop, start and inspect a desktop agent on
 * a remote machine, and runs them over ssh. deploy_agent drives the sequence and returns at the
 * first step whose failure matters. One token ties the steps together: it is made for the launch,
 * handed to save_agent_token, copied to the target and then sent in the ping that wait_agent_ready
 * repeats through the tunnel. Windows commands carry the home directory that remote_home reported,
 * while unix commands let the target expand $HOME itself.
 */
#include "deploy.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/json_write.h"
#include "base/text.h"
#include "base/unicode.h"
#include "desk/agent_scripts.h"
#include "desk_state.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/spawn_wait.h"
#include "platform/tcp.h"
#include "tunnel.h"

namespace brelk::desk {
namespace {

using namespace std::chrono_literals;

// The /TR value is itself wrapped in double quotes, so the quotes inside it need a backslash:
// -File "C:\x" becomes -File \"C:\x\".
std::string quoted_for_schtasks(std::string_view text) {
  std::string out(text);
  replace_all(out, "\"", "\\\"");
  return out;
}

// One ping with the token on a connection of its own: ready when the reply
// line holds "ok":true.
bool agent_answers_ping(std::uint16_t local_port, const std::string& token) {
  auto conn = connect_loopback(local_port, 3s);
  if (!conn) return false;
  (void)conn->set_receive_timeout(10s);
  std::string line = "{\"cmd\":\"ping\",\"token\":";
  append_json_string(line, token);
  line += "}\n";
  if (!conn->send_all(line)) return false;
  std::string reply;
  // Reading byte by byte stops exactly at the line feed. The cap ends the loop once more than 4096
  // bytes are held, so a peer that never ends its line can't grow the reply without bound.
  while (reply.size() <= 4096) {
    char c = 0;
    auto n = conn->receive(&c, 1);
    if (!n) return false;
    // A closed connection ends the line too, and whatever arrived before it is still searched
    // below.
    if (*n == 0 || c == '\n') break;
    reply += c;
  }
  // This is a plain text search and not a JSON parse: a reply written as "ok": true, with a space,
  // does not count as ready.
  return to_valid_utf8(reply).find("\"ok\":true") != std::string::npos;
}

Result<std::string> remote_home(const std::string& host, RemoteOs os) {
  auto out = run_ssh(host,
                     os == RemoteOs::kWindows ? "cmd /c echo %USERPROFILE%" : "sh -c 'echo \"$HOME\"'");
  const Error unknown(fmt::format("не смог узнать домашний каталог на {}", host));
  // A failed command and an empty answer give the same error, since neither yields a path to build
  // on.
  if (!out) return unknown;
  std::string_view home = trim(*out);
  while (home.ends_with('"')) home.remove_suffix(1);
  if (home.empty()) return unknown;
  // The view does not own its characters, so the result is copied before the command output goes
  // away.
  return std::string(home);
}

Status copy_to_target(const std::string& host, const std::filesystem::path& local,
                      const std::string& remote, std::string_view name) {
  // BatchMode makes scp fail instead of asking for a password, which nobody could answer here.
  auto run = spawn_and_capture("scp", {"-o", "BatchMode=yes", "-q", local.string(), host + ":" + remote},
                               {});
  // Two failures are told apart: scp could not be run at all, or it ran and exited with an error,
  // in which case its stderr goes into the message.
  if (!run) return Error("scp: " + run.error().message());
  if (!run->status.success()) {
    return Error(fmt::format("scp {} на {} не прошёл: {}", name, host, trim(to_valid_utf8(run->err))));
  }
  return {};
}

// The agent script and the launch's token, each written exclusively as a
// 0600 file of a private temporary directory and copied to the target home.
Status upload_agent_files(const std::string& host, RemoteOs os, const std::string& home,
                          const std::string& token) {
  const bool windows = os == RemoteOs::kWindows;
  const std::string_view script = windows ? kPowerShellAgentScript : kLinuxAgentScript;
  const std::string_view name = windows ? kWindowsAgentFile : kUnixAgentFile;
  // Checked before any file is written, so a build without the script leaves both machines
  // untouched.
  if (script.empty()) return Error(fmt::format("desk собран без агента {}", name));
  // Windows PowerShell reads a script without a byte order mark in the ANSI code page.
  const std::string content = windows ? "\xEF\xBB\xBF" + std::string(script) : std::string(script);

  auto dir = make_private_temp_directory("brelk-upload-");
  if (!dir) return Error("временный каталог: " + dir.error().message());
  // Its destructor runs on every return below, so the local copy of the token goes away after
  // failed uploads as well as good ones. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{*dir};

  const auto script_path = *dir / std::string(name);
  // Both files are written locally before the first copy starts, so a local write error leaves the
  // target as it was.
  if (auto s = write_new_file_synced(script_path, content, 0600); !s) {
    return Error(fmt::format("{}: {}", script_path.string(), s.error().message()));
  }
  const auto token_path = *dir / std::string(kAgentTokenFile);
  if (auto s = write_new_file_synced(token_path, token, 0600); !s) {
    return Error(fmt::format("{}: {}", token_path.string(), s.error().message()));
  }
  if (auto s = copy_to_target(host, script_path, remote_file_path(home, name), name); !s) return s;
  return copy_to_target(host, token_path, remote_file_path(home, kAgentTokenFile), kAgentTokenFile);
}

}  // namespace

// Agents are recognised by "desk-agent" in the command line, which kWindowsAgentFile contains;
// renaming that file means changing this pattern too. The last statement prints its word even when
// no process matched.
const std::string_view kWindowsStopScript =
    "Get-CimInstance Win32_Process | Where-Object { $_.Name -eq 'powershell.exe' -and "
    "$_.CommandLine -like '*desk-agent*' } | ForEach-Object { Stop-Process -Id $_.ProcessId "
    "-Force -ErrorAction SilentlyContinue }; 'stopped'";

// The doubled braces are fmt escapes that come out as single ones. LISTENING is the word
// remote_port_busy searches for.
std::string windows_port_check_script(std::uint16_t port) {
  return fmt::format(
      "if (Get-NetTCPConnection -LocalPort {} -State Listen -ErrorAction SilentlyContinue) "
      "{{ 'LISTENING' }} else {{ 'free' }}",
      port);
}

// The space after the number keeps one port from matching another: ":922 " is not found in ":9227
// ".
std::string unix_port_check_command(std::uint16_t port) {
  return fmt::format("sh -c 'ss -ltn 2>/dev/null | grep -q \":{} \" && echo LISTENING || echo free'",
                     port);
}

// The pid comes from the agent's own ready line and is ended only when it
// still runs our agent script; the old token goes with it.
std::string unix_stop_command() {
  // For a line such as "ready pid=4312 x" sed yields 4312. The arguments in /proc/4312/cmdline are
  // separated by NUL bytes, which tr turns into spaces for grep; this check keeps a pid since
  // reused by another program from being killed. Without a readable file the pid stays empty and
  // only the token is removed.
  return "sh -c 'f=\"$HOME/brelk-desk.out\"; pid=\"\"; if [ -r \"$f\" ]; then "
         "pid=$(sed -n \"s/.* pid=\\([0-9][0-9]*\\).*/\\1/p\" \"$f\" | head -n 1); fi; "
         "if [ -n \"$pid\" ] && tr \"\\000\" \" \" </proc/$pid/cmdline 2>/dev/null | "
         "grep -q brelk-desk-agent; then kill \"$pid\"; fi; "
         "rm -f \"$HOME/brelk-desk.token\"; echo stopped'";
}

std::string windows_task_command(std::string_view home, std::uint16_t port) {
  return fmt::format(
      "powershell -NoProfile -ExecutionPolicy Bypass -File \"{}\\{}\" -Port {} -TokenFile \"{}\\{}\"",
      home, kWindowsAgentFile, port, home, kAgentTokenFile);
}

std::string windows_task_create_command(std::string_view home, std::uint16_t port) {
  // schtasks demands a schedule, but the start comes from the /Run in deploy_agent. /IT ties the
  // task to the user's interactive logon, and /F overwrites a task of the same name.
  return fmt::format("schtasks /Create /TN {} /TR \"{}\" /SC ONCE /ST 00:00 /IT /F", kAgentTaskName,
                     quoted_for_schtasks(windows_task_command(home, port)));
}

std::string windows_ready_file_command(std::string_view home) {
  return fmt::format("cmd /c type \"{}\\brelk-desk.out\"", home);
}

std::string unix_start_command(std::uint16_t port) {
  // Sourcing between set -a and set +a exports each variable to the agent. The old brelk-desk.out
  // is removed so that a later report can't show a previous run; unix_stop_command reads the pid
  // from it and must therefore run before this. setsid -f and the redirections detach the agent
  // from the ssh session, so the command can return while it runs.
  return fmt::format(
      "sh -c 'cd \"$HOME\" || exit 1; if [ ! -r {env} ]; then "
      "echo \"нет окружения графической сессии: $HOME/{env}\" >&2; exit 1; fi; "
      "set -a; . ./{env}; set +a; rm -f brelk-desk.out; chmod 600 {token}; "
      "setsid -f /usr/bin/python3 \"$HOME/{agent}\" --port {port} --token-file \"$HOME/{token}\" "
      "</dev/null >brelk-desk.err 2>&1; echo started'",
      fmt::arg("env", kUnixSessionEnvFile), fmt::arg("agent", kUnixAgentFile), fmt::arg("port", port),
      fmt::arg("token", kAgentTokenFile));
}

std::string unix_ready_file_command() {
  // The tail of brelk-desk.err is added so that an agent that died before writing its ready file
  // still shows why.
  return "sh -c 'cd \"$HOME\" || exit 1; if [ -f brelk-desk.out ]; then cat brelk-desk.out; "
         "else echo \"нет brelk-desk.out\"; fi; "
         "if [ -s brelk-desk.err ]; then tail -n 20 brelk-desk.err; fi'";
}

std::string remote_file_path(std::string_view home, std::string_view file) {
  std::string path(home);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path + "/" + std::string(file);
}

Status stop_remote_agents(const std::string& host, RemoteOs os) {
  auto out = os == RemoteOs::kWindows ? run_remote_powershell(host, kWindowsStopScript)
                                      : run_ssh(host, unix_stop_command());
  if (!out) return out.take_error();
  return {};
}

bool remote_port_busy(const std::string& host, RemoteOs os, std::uint16_t port) {
  auto out = os == RemoteOs::kWindows ? run_remote_powershell(host, windows_port_check_script(port))
                                      : run_ssh(host, unix_port_check_command(port));
  // Because a failed check reads as free, it ends the wait in deploy_agent instead of prolonging
  // it.
  return out && out->find("LISTENING") != std::string::npos;
}

Status wait_agent_ready(const std::string& host, std::uint16_t port, const std::string& token,
                        const std::string& ready_file_command) {
  const auto limit = agent_ready_limit();
  const auto start = std::chrono::steady_clock::now();
  std::string last_error;
  for (;;) {
    // Asked for again on each round, so a tunnel that could not be opened at first gets another
    // try.
    auto local = ensure_tunnel(host, port);
    if (!local) {
      last_error = local.error().message();
    } else if (agent_answers_ping(*local, token)) {
      return {};
    } else {
      last_error = "порт открыт, но агент не отвечает на ping";
    }
    // Checked after the attempt: at least one ping is tried whatever the limit, and the last round
    // may end somewhat past it.
    if (std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(400ms);
  }
  // Fetched only after the time is up, to explain the failure. It goes through run_ssh for both
  // kinds of target, so the command must be a complete shell text.
  auto ready = run_ssh(host, ready_file_command);
  std::string output = ready ? *ready : std::string("нет brelk-desk.out");
  return Error(fmt::format("агент на {} не ответил за {} с: {}\nвывод агента:\n{}", host, limit.count(),
                           last_error, trim(output)));
}

Status deploy_agent(const std::string& host, std::uint16_t port) {
  auto os = remote_os(host);
  if (!os) return os.take_error();
  (void)stop_remote_agents(host, *os);

  // The result of the stop is dropped above; what decides is whether the port becomes free. It is
  // polled every 300 ms for about 10 seconds before another process is blamed.
  const auto start = std::chrono::steady_clock::now();
  while (remote_port_busy(host, *os, port)) {
    if (std::chrono::steady_clock::now() - start >= 10s) {
      return Error(fmt::format("порт {} на {} занят другим процессом: освободи его или возьми --port",
                               port, host));
    }
    std::this_thread::sleep_for(300ms);
  }

  auto token = new_agent_token();
  if (!token) return token.take_error();
  // Saved before the upload, so a failure here means that nothing has been copied to the target
  // yet.
  if (auto s = save_agent_token(host, *token); !s) return s;
  auto home = remote_home(host, *os);
  if (!home) return home.take_error();
  if (auto s = upload_agent_files(host, *os, *home, *token); !s) return s;

  std::string ready_file_command;
  if (*os == RemoteOs::kWindows) {
    (void)run_ssh(host, fmt::format("schtasks /Delete /TN {} /F", kAgentTaskName));
    // Creating only registers the task, and the /Run below starts it. The result of the delete
    // above is ignored, as on a first launch there is no task to delete.
    if (auto r = run_ssh(host, windows_task_create_command(*home, port)); !r) return r.take_error();
    if (auto r = run_ssh(host, fmt::format("schtasks /Run /TN {}", kAgentTaskName)); !r) {
      return r.take_error();
    }
    ready_file_command = windows_ready_file_command(*home);
  } else {
    if (auto r = run_ssh(host, unix_start_command(port)); !r) return r.take_error();
    ready_file_command = unix_ready_file_command();
  }
  // A start command that succeeded proves only that the launch was issued; the deployment counts
  // as done when the agent answers with this token.
  return wait_agent_ready(host, port, *token, ready_file_command);
}

}  // namespace brelk::desk
