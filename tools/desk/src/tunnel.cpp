/*
 * Keeps one ssh port forward usable across separate runs of the program. ensure_tunnel loads the
 * JSON record, checks that the recorded pid still runs the expected command line, and returns its
 * local port if host, remote port and listener all match. Otherwise it ends that forward if it is
 * ours, picks a free port, starts ssh detached and polls until the new forward answers. The record
 * is written only after that, so a forward that failed to open leaves none. forward_arguments
 * feeds both the start and the later recognition, which keeps the two in step.
 */
#include "tunnel.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_write.h"
#include "desk_state.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_probe.h"
#include "platform/spawn.h"
#include "platform/spawn_wait.h"
#include "platform/tcp.h"

namespace brelk::desk {
namespace {

using namespace std::chrono_literals;

std::filesystem::path tunnel_record_path() { return desk_state_dir() / "tunnel.json"; }

// A whole number may be held as signed or unsigned, so both kinds are accepted; a missing key, a
// negative number, a fraction or another type gives nullopt.
std::optional<std::uint64_t> non_negative_integer(const boost::json::object& o, std::string_view key,
                                                  std::uint64_t max) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  const auto& v = it->value();
  std::uint64_t n = 0;
  if (v.is_uint64()) {
    n = v.as_uint64();
  } else if (v.is_int64() && v.as_int64() >= 0) {
    n = static_cast<std::uint64_t>(v.as_int64());
  } else {
    return std::nullopt;
  }
  // Checked before the caller narrows the value: 70000 against 65535 gives nullopt, where a plain
  // cast to 16 bits would give 4464.
  if (n > max) return std::nullopt;
  return n;
}

// `kill <pid>`, its outcome ignored.
void end_process(std::uint32_t pid) { (void)spawn_and_wait("kill", {std::to_string(pid)}, {}); }

std::optional<TunnelState> read_tunnel_record() {
  auto text = read_file(tunnel_record_path());
  if (!text) return std::nullopt;
  return parse_tunnel_state(*text);
}

void write_tunnel_record(const TunnelState& state) {
  const auto target = tunnel_record_path();
  // A failed write is not reported: ensure_tunnel still returns the working port, and only reuse
  // by a later run is lost.
  if (!make_state_directory(target.parent_path())) return;
  (void)replace_file_atomically(target, unique_temp_path(target), tunnel_state_json(state));
}

}  // namespace

std::string tunnel_state_json(const TunnelState& state) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("host");
  w.string(state.host);
  w.key("local");
  w.unsigned_integer(state.local);
  w.key("pid");
  w.unsigned_integer(state.pid);
  w.key("remote");
  w.unsigned_integer(state.remote);
  w.end_object();
  return out;
}

std::optional<TunnelState> parse_tunnel_state(std::string_view text) {
  auto value = parse_json(text, JsonDuplicates::kKeepLast);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& o = value->as_object();
  auto host = o.find("host");
  if (host == o.end() || !host->value().is_string()) return std::nullopt;
  auto local = non_negative_integer(o, "local", 65535);
  auto pid = non_negative_integer(o, "pid", UINT32_MAX);
  auto remote = non_negative_integer(o, "remote", 65535);
  if (!local || !pid || !remote) return std::nullopt;
  return TunnelState{std::string(host->value().as_string()), static_cast<std::uint16_t>(*local),
                     static_cast<std::uint32_t>(*pid), static_cast<std::uint16_t>(*remote)};
}

std::vector<std::string> forward_arguments(std::uint16_t local, std::uint16_t remote,
                                           const std::string& host) {
  return {"-N",
          "-o",
          "BatchMode=yes",
          "-o",
          "ExitOnForwardFailure=yes",
          "-o",
          "ServerAliveInterval=20",
          "-L",
          fmt::format("{}:127.0.0.1:{}", local, remote),
          host};
}

bool is_recorded_forward(const TunnelState& state) {
  auto args = own_process_arguments(state.pid);
  if (!args || args->empty()) return false;
  if (std::filesystem::path((*args)[0]).filename() != "ssh") return false;
  // Options put in front of ours (a wrapper's -F, say) do not matter; ours
  // must close the command line exactly.
  const auto ours = forward_arguments(state.local, state.remote, state.host);
  // The extra one is argv[0]: ten arguments of ours need at least eleven entries. The backward
  // comparison below takes its length from ours, so a shorter args would be read past its front.
  if (args->size() < ours.size() + 1) return false;
  return std::equal(ours.rbegin(), ours.rend(), args->rbegin());
}

bool port_accepts(std::uint16_t port) { return connect_loopback(port, 400ms).ok(); }

Result<std::uint16_t> ensure_tunnel(const std::string& host, std::uint16_t remote_port) {
  if (auto record = read_tunnel_record()) {
    const bool ours = is_recorded_forward(*record);
    // A forward of ours that matches but no longer accepts connections falls through, so it is
    // ended and replaced like one for another host.
    if (ours && record->host == host && record->remote == remote_port && port_accepts(record->local)) {
      return record->local;
    }
    // Only our own forward is ended; the pid may long since name another process.
    if (ours) end_process(record->pid);
  }

  auto local = free_loopback_port();
  if (!local) return Error("порт: " + local.error().message());

  SpawnRequest request;
  request.program = "ssh";
  request.argv0 = "ssh";
  request.args = forward_arguments(*local, remote_port, host);
  request.env = environment_snapshot();
  request.search_path = true;
  auto pid = spawn_detached(request);
  if (!pid) return Error("ssh: " + pid.error().message());

  const TunnelState forward{host, *local, static_cast<std::uint32_t>(*pid), remote_port};
  const auto limit = tunnel_open_limit();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The port was free when picked, but once our ssh has failed anything may
    // take it: only a port that answers while our forward runs is the tunnel
    // (the agent's token is sent through it).
    if (port_accepts(*local) && is_recorded_forward(forward)) {
      write_tunnel_record(forward);
      return *local;
    }
    // Tested after the probe, so even a zero limit gets one attempt. The ssh that missed the limit
    // is ended here because no record names it and no later run could find it.
    if (std::chrono::steady_clock::now() - start >= limit) {
      end_process(static_cast<std::uint32_t>(*pid));
      return Error(
          fmt::format("ssh-туннель к {}:{} не открыл порт за {} с", host, remote_port, limit.count()));
    }
    std::this_thread::sleep_for(120ms);
  }
}

}  // namespace brelk::desk
