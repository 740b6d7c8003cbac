#include "own_core.h"

#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/unicode.h"
#include "http_client/http_client.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/pipe_reader.h"
#include "platform/process_info.h"
#include "platform/random.h"
#include "shell_paths.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace brelk {

namespace {

// A fresh directory only we can enter, so no other user can plant or read
// the ready file that tells us where the core's token lies.
Result<fs::path> make_private_dir() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = shell_temp_dir() / fmt::format("brelk-desktop-{}-{}", current_pid(),
                                                  new_uuid_v4().simple().substr(0, 12));
    std::error_code ec;
    if (!fs::create_directory(dir, ec)) {
      if (ec) return Error(ec.message());
      continue;
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return Error(ec.message());
    return dir;
  }
  return Error("не удалось создать временный каталог");
}

std::vector<std::pair<std::string, std::string>> core_environment(const fs::path& ready_file) {
  auto env = environment_snapshot();
  std::erase_if(env, [](const auto& kv) { return kv.first == "BRELK_READY_FILE"; });
  env.emplace_back("BRELK_READY_FILE", ready_file.string());
  return env;
}

struct ReadyFile {
  std::optional<std::string> url;
  std::optional<std::string> token_file;
};

std::optional<ReadyFile> read_ready_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text.ok()) return std::nullopt;
  auto json = parse_json(*text);
  if (!json.ok()) return std::nullopt;
  ReadyFile out;
  if (const auto* object = json->if_object()) {
    if (const auto* url = object->if_contains("url"); url && url->is_string()) {
      out.url = std::string(url->get_string());
    }
    if (const auto* tf = object->if_contains("token_file"); tf && tf->is_string()) {
      out.token_file = std::string(tf->get_string());
    }
  }
  return out;
}

// The core's standard error while it starts: read as it comes, so the core
// never waits on a full pipe, and only its last lines kept, for the reason
// of a core that ends before it is ready.
class StartupErrors {
 public:
  explicit StartupErrors(int fd) : pipe_(fd) {}
  ~StartupErrors() { drain_in_background(); }

  // Nothing shows the core's later output, and the core must neither block
  // on nor be refused its standard error: the rest is read and dropped.
  void drain_in_background() { pipe_.drain_in_background(); }

  // Waits up to `timeout` for output (or the pipe's end) and reads what is
  // there; false once the core has closed its end, without waiting.
  bool wait_and_read(std::chrono::milliseconds timeout) {
    return pipe_.wait_and_read(timeout, tail_, kTailBytes);
  }

  void read_available() { pipe_.read_available(tail_, kTailBytes); }

  // The last line that is not blank, or "".
  std::string last_line() const {
    std::string_view rest = tail_;
    while (!rest.empty()) {
      auto start = rest.find_last_of('\n', rest.size() - 1);
      std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
      if (!trim(line).empty()) return to_valid_utf8(trim(line));
      rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start);
    }
    return "";
  }

 private:
  static constexpr std::size_t kTailBytes = 16 * 1024;
  PipeReader pipe_;
  std::string tail_;
};

// What the core says when another server holds its data directory.
constexpr std::string_view kDataDirTaken = "surface store already locked";

std::string startup_exit_text(int code, const std::string& last_line) {
  if (last_line.find(kDataDirTaken) != std::string::npos) return std::string(kDataDirTakenText);
  if (!last_line.empty()) return "ядро завершилось при запуске: " + last_line;
  if (code < 0) return "ядро завершилось при запуске по сигналу";
  return fmt::format("ядро завершилось при запуске с кодом {}", code);
}

}  // namespace

fs::path core_program_path() {
  fs::path dir = ".";
  if (auto exe = current_exe_file(); exe && exe->has_parent_path()) dir = exe->parent_path();
  return dir / "brelk";
}

std::optional<std::string> read_token_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text.ok()) return std::nullopt;
  std::string_view token = trim(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool wait_core_healthy(const std::string& base_url, const std::string& token,
                       const CoreTimings& timings) {
  const auto deadline = Clock::now() + timings.health_wait;
  if (!set_up_http_client()) return false;
  HttpClientSettings settings;
  settings.transfer_limit = timings.health_request;
  settings.proxy = HttpProxy::kNone;  // the own core is on loopback
  HttpClient http(settings);
  HttpClientRequest request;
  request.url = base_url + "/v1/model";
  request.headers = {"Authorization: Bearer " + token};
  request.body_limit = 0;  // the body is not wanted
  while (Clock::now() < deadline) {
    auto reply = http.perform(request);
    if (reply && reply->end == HttpTransferEnd::kComplete && reply->success()) return true;
    std::this_thread::sleep_for(timings.health_pause);
  }
  return false;
}

Result<Connection> OwnCore::start(const fs::path& program) {
  if (!path_is_file(program)) return Error("нет ядра рядом с окном: " + program.string());
  auto dir = make_private_dir();
  if (!dir.ok()) return dir.take_error();
  const fs::path ready_file = *dir / fmt::format("brelk-desktop-ready-{}.json", current_pid());

  SpawnRequest request;
  request.program = program;
  request.argv0 = program.string();
  request.args = {"serve", "--listen", "127.0.0.1:0"};
  request.env = core_environment(ready_file);
  request.stdin_source = request.stdout_source = StreamSource::kNull;
  request.stderr_source = StreamSource::kPipe;
  request.group = ChildGroup::kOwn;
  // Should we die, the core is asked to end as by stop(): on SIGTERM it
  // stops its runs and kills their tools' groups, and a shutdown that hangs
  // kills the core itself after a bound. SIGKILL would leave those groups
  // running.
  request.parent_death_signal = SIGTERM;
  auto child = spawn_child(request);
  if (!child.ok()) return child.take_error();
  StartupErrors errors(child->take_stderr_fd());
  {
    std::lock_guard lock(mutex_);
    child_.emplace(std::move(*child));
  }

  const auto deadline = Clock::now() + timings_.ready_wait;
  std::optional<ReadyFile> ready;
  for (;;) {
    if (auto code = exit_code()) {
      errors.read_available();
      return Error(startup_exit_text(*code, errors.last_line()));
    }
    if (Clock::now() >= deadline) return Error("ядро не сообщило адрес за 30 с");
    ready = read_ready_file(ready_file);
    if (ready) break;
    // An ending core closes its standard error, which ends this wait early.
    if (!errors.wait_and_read(timings_.ready_poll)) wait_exit_for(timings_.ready_poll);
  }
  errors.drain_in_background();
  (void)remove_file(ready_file);
  std::error_code ec;
  fs::remove(*dir, ec);
  if (!ready->url) return Error("ядро не сообщило url");
  if (!ready->token_file) return Error("ядро не сообщило token_file");
  auto token = read_token_file(*ready->token_file);
  if (!token) return Error("нет api.token");
  if (!wait_core_healthy(*ready->url, *token, timings_))
    return Error("ядро не ответило на /v1/model за 20 с");
  return Connection{*ready->url, *token};
}

void OwnCore::stop() {
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    if (child_) child.emplace(std::move(*child_));
    child_.reset();
  }
  if (!child) return;
  child->terminate_group();
  if (!child->wait_exit_for(timings_.stop_grace)) child->kill_group();
  (void)child->wait();
}

std::optional<int> OwnCore::exit_code() {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  auto code = child_->peek_exit();
  return code.ok() ? *code : std::nullopt;
}

void OwnCore::wait_exit_for(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  if (child_) (void)child_->wait_exit_for(timeout);
}

std::optional<int> OwnCore::pid() const {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

}  // namespace brelk
