// A target machine for the desk tests: a real sshd of its own on 127.0.0.1
// (generated host and client keys, host key checked, key login only) whose
// sessions get their own HOME, and `ssh`/`scp` wrappers that add the client
// configuration, so `desk` finds them first on PATH. Host aliases:
// "desktarget" and "othertarget" reach this server, "deadtarget" a port
// where nothing listens. The server is ended by its pid.
#ifndef BRELK_DESK_TESTS_SSH_TARGET_H_
#define BRELK_DESK_TESTS_SSH_TARGET_H_

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/support/closed_port.h"
#include "tests/support/running_child.h"
#include "tests/support/temp_dir.h"

namespace brelk::desk::testing {

class SshTarget {
 public:
  SshTarget();
  ~SshTarget();

  // HOME of the target user's sessions.
  const std::filesystem::path& home() const { return home_; }
  // Holds the `ssh` and `scp` wrappers.
  const std::filesystem::path& bin_dir() const { return bin_dir_; }
  // The environment for a `desk` run: the wrappers first on PATH, its own
  // state directory, nothing else inherited.
  std::map<std::string, std::string> desk_env(const std::filesystem::path& state_dir) const;
  // The sshd log, for failure messages.
  std::string log() const;

 private:
  TempDir dir_;
  // The port of "deadtarget": held, so nothing can listen there.
  ClosedPort dead_port_;
  std::filesystem::path home_;
  std::filesystem::path bin_dir_;
  std::unique_ptr<brelk::testing::RunningChild> sshd_;
};

// Runs `command` through the ssh wrapper of `target` on the target, for
// setting up remote state; returns its standard output.
std::string remote_shell(const SshTarget& target, const std::string& command);

}  // namespace brelk::desk::testing

#endif  // BRELK_DESK_TESTS_SSH_TARGET_H_
