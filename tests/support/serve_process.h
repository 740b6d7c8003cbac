// Runs the real `brelk serve` for a test: its own configuration and data
// directories in a temp dir, --listen 127.0.0.1:0, a ready file to learn the
// port from; stdout and stderr kept in files. Stopped with SIGTERM at the end of the
// scope at the latest.
//
//   brelk::testing::ServeProcess serve;          // waits for the ready file
//   auto r = http_request(serve.port(), "GET", "/v1/model",
//                         {{"Authorization", "Bearer " + serve.token()}});
//   int status = serve.stop();                   // wait status after SIGTERM
#ifndef BRELK_TESTS_SUPPORT_SERVE_PROCESS_H_
#define BRELK_TESTS_SUPPORT_SERVE_PROCESS_H_

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {

struct ServeOptions {
  std::vector<std::string> args;           // after "serve"; --listen 127.0.0.1:0 unless given
  std::map<std::string, std::string> env;  // added to (and overriding) the defaults
  // Where the configuration and data live; a fresh temp dir when empty.
  std::filesystem::path home;
  bool wait_ready = true;
  // The program to run; the build's brelk when empty (a benchmark compares
  // another build's beside it).
  std::string program;
};

class ServeProcess {
 public:
  explicit ServeProcess(ServeOptions options = {});
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string ready_text() const;
  std::string stderr_text() const;
  std::string stdout_text() const;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config_dir() const { return home_ / "config"; }
  std::filesystem::path data_dir() const { return home_ / "data"; }
  std::filesystem::path ready_file() const { return home_ / "ready.json"; }

  // Sends `signal` and waits; returns the wait status. Later calls return it again.
  int stop(int signal = 15);
  // Waits for the process to end by itself; the wait status.
  int wait();
  bool running() const;

 private:
  TempDir tmp_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  bool reaped_ = false;
  int status_ = 0;
};

// The environment a test's brelk runs with: configuration and data inside
// `home`, nothing of the user's own, PATH kept.
std::map<std::string, std::string> isolated_env(const std::filesystem::path& home);

// `brelk args…` run to its end in `home`, with that environment and a model key.
ChildResult run_brelk(const std::filesystem::path& home, std::vector<std::string> args);

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_SERVE_PROCESS_H_
