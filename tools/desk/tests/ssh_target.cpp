/*
 * Builds a private SSH server and its client setup under one temporary directory. The constructor
 * makes the keys once, then for each port it tries rewrites the configuration, known hosts and
 * wrapper scripts, starts sshd and polls its log until the server is up. That log decides between
 * success, another port and giving up, and it ends up in the exception text. Afterwards desk_env
 * and remote_shell reach the server through the wrappers, so neither needs to know the port.
 */
#include "ssh_target.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/tcp.h"
#include "tests/support/child.h"

namespace brelk::desk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  // The unnamed stream closes at the end of this statement, so the text is on file before the mode
  // changes or a child process reads it.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// A file that cannot be opened reads as empty text; the start loop needs this, since it polls the
// log before sshd has created it.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void run_or_throw(const std::vector<std::string>& argv) {
  auto r = brelk::testing::run_child(argv, {.env = {{"PATH", "/usr/bin:/bin"}}});
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

}  // namespace

SshTarget::SshTarget() {
  const fs::path root = dir_.path();
  home_ = root / "home";
  bin_dir_ = root / "bin";
  fs::create_directories(home_);
  fs::create_directories(bin_dir_);
  run_or_throw({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (root / "host_key").string()});
  run_or_throw({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (root / "id").string()});
  fs::copy_file(root / "id.pub", root / "authorized_keys");
  // Privilege separation wants this directory, which only a service start makes.
  fs::create_directories("/run/sshd");

  std::string host_key_line = read_text(root / "host_key.pub");
  // Drops the trailing key comment: "ssh-ed25519 KEY user@host" becomes "ssh-ed25519 KEY", ready
  // to follow a host name in known_hosts.
  host_key_line = host_key_line.substr(0, host_key_line.rfind(' '));
  // sshd takes its port by number only: one found free may be taken by
  // another program before sshd binds it, and then another is tried. Only
  // sshd's own log line shows that the port is this sshd's.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto port = free_loopback_port();
    if (!port) throw std::runtime_error("no free port");
    const std::string p = std::to_string(*port);
    write_text(root / "sshd_config",
               "Port " + p + "\nListenAddress 127.0.0.1\nHostKey " + (root / "host_key").string() +
                   "\nPidFile none\nAuthorizedKeysFile " + (root / "authorized_keys").string() +
                   "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "PubkeyAuthentication yes\nUsePAM no\nStrictModes no\nPermitRootLogin yes\n"
                   "AllowTcpForwarding yes\nSubsystem sftp /usr/lib/openssh/sftp-server\nSetEnv HOME=" +
                   home_.string() + "\n");
    write_text(root / "known_hosts", "[127.0.0.1]:" + p + " " + host_key_line + "\n");
    auto alias = [&](const std::string& name, const std::string& alias_port) {
      return "Host " + name + "\n  HostName 127.0.0.1\n  Port " + alias_port +
             "\n  User root\n  IdentityFile " + (root / "id").string() +
             "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (root / "known_hosts").string() +
             "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n";
    };
    write_text(root / "ssh_config", alias("desktarget", p) + alias("othertarget", p) +
                                        alias("deadtarget", std::to_string(dead_port_.port())));
    const std::string config = (root / "ssh_config").string();
    // The absolute path keeps the wrapper from finding itself on PATH, and exec lets the caller
    // see ssh's own exit status.
    write_text(bin_dir_ / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + config + "' \"$@\"\n",
               fs::perms(0755));
    write_text(bin_dir_ / "scp", "#!/bin/sh\nexec /usr/bin/scp -F '" + config + "' \"$@\"\n",
               fs::perms(0755));

    // sshd appends to its log, so a bind error left from the previous port would end this attempt
    // too.
    fs::remove(root / "sshd.log");
    sshd_ = std::make_unique<brelk::testing::RunningChild>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-f", (root / "sshd_config").string(), "-E",
                                 (root / "sshd.log").string()});
    // The final period matters: without it, port 4000 would also match a line about port 40001.
    const std::string listening = "Server listening on 127.0.0.1 port " + p + ".";
    // The sleeps alone allow 6000 x 10 ms, or 60 seconds, for each port.
    for (int i = 0; i < 6000; ++i) {
      const std::string text = log();
      if (text.find(listening) != std::string::npos && connect_loopback(*port, 100ms)) return;
      if (text.find("Address already in use") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    // Only a taken port leads to another attempt; a timeout leaves the loop and throws.
    if (log().find("Address already in use") == std::string::npos) break;
    sshd_->kill_and_wait(15);
    sshd_.reset();
  }
  throw std::runtime_error("sshd did not start: " + log());
}

SshTarget::~SshTarget() {
  if (sshd_) sshd_->kill_and_wait(15);
}

std::map<std::string, std::string> SshTarget::desk_env(const fs::path& state_dir) const {
  // A loaded machine may take longer than the real limits to open a forward
  // or start an agent; the tests of those failures set short ones.
  return {{"PATH", bin_dir_.string() + ":/usr/bin:/bin"},
          {"HOME", dir_.path().string()},
          {"BRELK_DESK_STATE", state_dir.string()},
          {"BRELK_DESK_TUNNEL_SECONDS", "120"},
          {"BRELK_DESK_READY_SECONDS", "120"}};
}

std::string SshTarget::log() const { return read_text(dir_.path() / "sshd.log"); }

// ssh passes on the remote exit status, so a command that may fail harmlessly must end with status
// 0 itself.
std::string remote_shell(const SshTarget& target, const std::string& command) {
  auto r = brelk::testing::run_child(
      {(target.bin_dir() / "ssh").string(), "-o", "BatchMode=yes", "desktarget", command},
      {.env = {{"PATH", "/usr/bin:/bin"}}});
  if (r.exit_code != 0) throw std::runtime_error("remote command failed: " + r.err);
  return r.out;
}

}  // namespace brelk::desk::testing
