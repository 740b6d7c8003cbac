// One shell per session: a lock file decides who runs; a later start finds
// the running shell's loopback port in instance.port and sends it "show\n".
#ifndef BRELK_DESKTOP_INSTANCE_H_
#define BRELK_DESKTOP_INSTANCE_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/lock_file.h"

namespace brelk {

// The held lock of the first shell; none when another process holds it.
// A lock that cannot be made at all counts as held by us (we run anyway).
struct InstanceLock {
  std::optional<LockFile> file;
};
std::optional<InstanceLock> take_instance_lock(const std::filesystem::path& path);

// White space trimmed, an optional "+", then only decimal digits up to 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// Whether bytes read from a client ask for the window: valid UTF-8 that is
// exactly "show" once trimmed.
bool is_show_request(std::string_view bytes);

// A second start's whole work: read the port file, send "show\n", never fail.
void send_show_to_running_shell(const std::filesystem::path& port_file);

struct ListenerLimits {
  std::chrono::milliseconds read_timeout{1500};
  std::size_t max_line = 256;
};

// Listens on 127.0.0.1 with a system-chosen port, writes it to `port_file`
// and serves connections on a thread of its own for the rest of the process,
// calling `on_show` (from that thread) for each "show". False when it cannot
// listen or write the file; the shell then runs without it.
bool start_instance_listener(const std::filesystem::path& port_file, std::function<void()> on_show,
                             ListenerLimits limits = {});

}  // namespace brelk

#endif  // BRELK_DESKTOP_INSTANCE_H_
