/*
 * Starts a `brelk serve` child, learns its port and token, and collects its exit status once. The
 * constructor builds the environment and arguments, spawns the child with its output sent to
 * files, then polls the ready file until it parses. `running()` and `wait()` both reap the child
 * and record the status in shared members, so whichever sees the end first settles the answer for
 * later calls. `stop()` is built on these two, and the destructor calls it if nothing has reaped
 * the child yet.
 */
#include "tests/support/serve_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>

#include "tests/support/child.h"

namespace brelk::testing {

namespace {

// A file that cannot be opened reads as an empty string, which the ready loop takes as "not there
// yet".
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The map starts empty, so PATH is the one variable taken from the test's own environment, and it
// is left out when unset.
std::map<std::string, std::string> isolated_env(const std::filesystem::path& home) {
  std::map<std::string, std::string> env;
  env["HOME"] = home.string();
  env["BRELK_CONFIG_DIR"] = (home / "config").string();
  env["BRELK_DATA_DIR"] = (home / "data").string();
  env["BRELK_WORKER_THREADS"] = "2";
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  return env;
}

ServeProcess::ServeProcess(ServeOptions options) {
  home_ = options.home.empty() ? tmp_.path() : options.home;
  std::filesystem::create_directories(home_);
  auto env = isolated_env(home_);
  // A ready file left by an earlier server in the same home is not this one's.
  std::filesystem::remove(ready_file());
  env["BRELK_READY_FILE"] = ready_file().string();
  for (const auto& [k, v] : options.env) env[k] = v;

  std::vector<std::string> argv = {options.program.empty() ? brelk_exe() : options.program, "serve"};
  bool has_listen = false;
  for (const auto& a : options.args) has_listen = has_listen || a == "--listen";
  // Port 0 lets the kernel pick a free port, so the real one has to come from the ready file. Only
  // an argument that is exactly "--listen" suppresses this default.
  if (!has_listen) argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to this object's own temp dir even when `options.home` is given, so servers
  // sharing a home keep separate output.
  const std::string out_path = (tmp_.path() / "serve.stdout").string();
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const std::string err_path = (tmp_.path() / "serve.stderr").string();
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args;
  // These pointers refer into the strings of `argv`, which must stay unchanged until the spawn;
  // the same holds for `env_strings`.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  if (!options.wait_ready) return;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = slurp(ready_file());
    if (!text.empty()) {
      try {
        auto ready = boost::json::parse(text).as_object();
        std::string url(ready.at("url").as_string());
        // For a url ending in ":4321" the text after the last colon gives 4321; atoi stops at the
        // first character that is not a digit.
        port_ = std::atoi(url.substr(url.rfind(':') + 1).c_str());
        token_ = slurp(std::string(ready.at("token_file").as_string()));
        while (!token_.empty() && (token_.back() == '\n' || token_.back() == ' ')) token_.pop_back();
        return;
      } catch (const std::exception&) {
        // Written in place: may be read half-way; try again.
      }
    }
    // A server that died during start-up ends the wait here instead of using up the 20 seconds,
    // and its stderr goes into the exception.
    if (!running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("brelk serve did not get ready: " + stderr_text());
}

ServeProcess::~ServeProcess() {
  if (!reaped_) {
    stop(SIGTERM);
  }
}

std::string ServeProcess::ready_text() const { return slurp(ready_file()); }

std::string ServeProcess::stderr_text() const { return slurp(tmp_.path() / "serve.stderr"); }
std::string ServeProcess::stdout_text() const { return slurp(tmp_.path() / "serve.stdout"); }

bool ServeProcess::running() const {
  if (reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // The kernel hands out the status only once, so even this const query must store it.
    auto* self = const_cast<ServeProcess*>(this);
    self->reaped_ = true;
    self->status_ = status;
    pass_on_sanitizer_report("brelk serve", stderr_text());
    return false;
  }
  return true;
}

int ServeProcess::stop(int signal) {
  if (!running()) return status_;
  ::kill(pid_, signal);
  // A server that does not stop is killed after a guard time, and the test
  // sees the SIGKILL in the status.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each poll also reaps, so after a normal exit the final `wait()` just returns the stored
  // status.
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (running()) ::kill(pid_, SIGKILL);
  return wait();
}

int ServeProcess::wait() {
  if (reaped_) return status_;
  // A signal arriving in the test process can interrupt the wait, which is then repeated.
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  pass_on_sanitizer_report("brelk serve", stderr_text());
  return status_;
}

ChildResult run_brelk(const std::filesystem::path& home, std::vector<std::string> args) {
  args.insert(args.begin(), brelk_exe());
  ChildOptions options;
  options.env = isolated_env(home);
  options.env["BRELK_API_KEY"] = "test-key";
  options.cwd = home;
  return run_child(args, options);
}

}  // namespace brelk::testing
