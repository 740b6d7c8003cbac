/*
 * Runs the scripted server as a child process and talks to it through files in a temp directory
 * and through signals. The constructor writes the script, spawns the child with its stdout and
 * stderr sent to files there, and polls for the port file. From then on requests() parses the log
 * the child appends to, while release() creates files the child looks for. stop() ends the child
 * and keeps its exit code, so the destructor can call it again after a test already has.
 */
#include "tests/support/model_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child.h"

namespace brelk::testing {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Guards against a hang, never a measure of speed.
constexpr auto kStartGuard = std::chrono::seconds(30);
constexpr auto kWaitGuard = std::chrono::seconds(60);
constexpr auto kStopGuard = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(2);

// A file that is missing or cannot be opened reads as an empty string. The constructor's polling
// depends on that while the port file does not exist yet.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_whole(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The flush comes before the check because a buffered write may fail only when the data reaches
  // the file. The child must not start on a cut script.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Setting bit 0x20 folds ASCII case: 'A' (0x41) becomes 'a' (0x61), while '-' (0x2d) already
    // has the bit and stays.
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// Two digits make one byte: "4f" gives 4 * 16 + 15 = 79, the letter O. Upper-case digits work too,
// a last digit without a partner is dropped, and the caller must pass hex digits only.
std::string decode_hex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

RecordedRequest parse_request_line(std::string_view line) {
  boost::system::error_code ec;
  json::value value = json::parse(line, ec);
  try {
    // Thrown inside the try so that a parse error gets the same message, with the whole line in
    // it, as a missing or mistyped member.
    if (ec) throw std::runtime_error(ec.message());
    const json::object& o = value.as_object();
    RecordedRequest r;
    r.seq = o.at("seq").to_number<std::uint64_t>();
    if (const json::value* ms = o.if_contains("ms")) r.ms = ms->to_number<std::uint64_t>();
    if (const json::value* us = o.if_contains("mono_us")) r.mono_us = us->to_number<std::int64_t>();
    r.connection = o.at("connection").to_number<std::uint64_t>();
    r.method = o.at("method").as_string();
    r.path = o.at("path").as_string();
    for (const auto& header : o.at("headers").as_array()) {
      const auto& pair = header.as_array();
      r.headers.emplace_back(pair.at(0).as_string(), pair.at(1).as_string());
    }
    // The hex form wins when present, because the plain body then has lost the bytes that were not
    // UTF-8.
    const json::value* hex = o.if_contains("body_hex");
    r.body = hex ? decode_hex(hex->as_string()) : std::string(o.at("body").as_string());
    if (!o.at("reply").is_null()) r.reply = o.at("reply").to_number<std::size_t>();
    return r;
  } catch (const std::exception& e) {
    throw std::runtime_error("malformed request log line (" + std::string(e.what()) +
                             "): " + std::string(line));
  }
}

// The exit code once the child has ended (-1 for a signal), nullopt while it runs.
std::optional<int> reap(pid_t pid, bool block) {
  int status = 0;
  pid_t got;
  // A signal caught by the test can interrupt a blocking wait, which says nothing about the child,
  // so the call is repeated.
  while ((got = ::waitpid(pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return std::nullopt;
  if (got < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t spawn_server(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);

  // The test may block or ignore signals; the server must see SIGTERM.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* no_env[] = {nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), no_env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

boost::json::value RecordedRequest::json_body() const {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) throw std::runtime_error("request body is not JSON (" + ec.message() + "): " + body);
  return value;
}

ModelServer::ModelServer(std::string_view script_json, ModelServerOptions options) {
  const auto& dir = dir_.path();
  write_whole(dir / "script.json", script_json);
  pid_ = spawn_server({model_server_exe(), "--script", (dir / "script.json").string(), "--port-file",
                       (dir / "port").string(), "--log", (dir / "requests.jsonl").string(),
                       "--idle-exit", std::to_string(options.idle_exit_seconds)},
                      dir);
  auto deadline = Clock::now() + kStartGuard;
  for (;;) {
    // The port file is renamed into place, so once it is there it is whole.
    std::string port = read_whole(dir / "port");
    if (!port.empty() && port.back() == '\n') {
      port_ = std::stoi(port);
      return;
    }
    if (auto code = reap(pid_, false)) {
      exit_code_ = code;
      throw std::runtime_error("brelk-test-model-server exited with " + std::to_string(*code) + ": " +
                               server_stderr());
    }
    if (Clock::now() > deadline) {
      // The destructor does not run for an object whose constructor throws, so the child is
      // stopped here. That also ends its writing before stderr is read for the message.
      stop();
      throw std::runtime_error("brelk-test-model-server did not report its port: " + server_stderr());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

ModelServer::~ModelServer() { stop(); }

std::string ModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void ModelServer::release(std::string_view name) const {
  // Opening the stream creates an empty file, and its existence alone is the signal. The child
  // looks for it beside script.json, which lies in this directory.
  std::ofstream file(dir_.path() / std::string(name));
  if (!file) throw std::runtime_error("cannot release the held reply " + std::string(name));
}

std::vector<RecordedRequest> ModelServer::requests() const {
  std::string log = read_whole(dir() / "requests.jsonl");
  std::vector<RecordedRequest> out;
  std::size_t start = 0;
  // A line without its line feed is still being written.
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(parse_request_line(std::string_view(log).substr(start, end - start)));
  }
  return out;
}

std::vector<RecordedRequest> ModelServer::wait_for_requests(std::size_t count) const {
  auto deadline = Clock::now() + kWaitGuard;
  for (;;) {
    // The whole log is read and parsed again on each pass, so a malformed line ends the wait with
    // its own exception.
    auto got = requests();
    if (got.size() >= count) return got;
    if (Clock::now() > deadline) {
      throw std::runtime_error("the model server got " + std::to_string(got.size()) + " requests, not " +
                               std::to_string(count));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

int ModelServer::stop() {
  // Once reaped, the pid may belong to another process, so a second call must not send it a
  // signal.
  if (exit_code_) return *exit_code_;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + kStopGuard;
  std::optional<int> code;
  while (!(code = reap(pid_, false))) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      // A blocking reap always yields a value, so the code is set when the loop is left.
      code = reap(pid_, true);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  exit_code_ = code;
  // Read after the child has ended, when its stderr file is complete.
  pass_on_sanitizer_report("brelk-test-model-server", server_stderr());
  return *code;
}

std::string ModelServer::server_stderr() const { return read_whole(dir() / "stderr"); }

std::string model_server_exe() { return std::string(BRELK_BINARY_DIR) + "/brelk-test-model-server"; }

}  // namespace brelk::testing
