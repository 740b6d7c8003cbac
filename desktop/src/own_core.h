// The shell's own core: `brelk serve` beside the shell's executable, started
// in a process group of its own that is asked to end when the shell dies,
// its address and API token learnt from a ready file, then checked for
// health; stopped with SIGTERM and, after a bounded wait, SIGKILL.
#ifndef BRELK_DESKTOP_OWN_CORE_H_
#define BRELK_DESKTOP_OWN_CORE_H_

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "connection.h"
#include "platform/spawn.h"

namespace brelk {

struct CoreTimings {
  std::chrono::milliseconds ready_wait{30000};
  std::chrono::milliseconds ready_poll{100};
  std::chrono::milliseconds health_wait{20000};
  std::chrono::milliseconds health_pause{120};
  std::chrono::milliseconds health_request{2000};
  std::chrono::milliseconds stop_grace{10000};  // between SIGTERM and SIGKILL
};

class OwnCore {
 public:
  explicit OwnCore(CoreTimings timings = {}) : timings_(timings) {}
  OwnCore(const OwnCore&) = delete;
  OwnCore& operator=(const OwnCore&) = delete;
  ~OwnCore() { stop(); }

  // Starts `program` as "serve --listen 127.0.0.1:0" and waits until it is
  // healthy; the connection carries its url and trimmed token. A core that
  // ends before it is ready fails the start at once, with the last line it
  // wrote to its standard error; one that started but failed later keeps
  // running until stop() or our exit.
  Result<Connection> start(const std::filesystem::path& program);

  // Ends the core and its group; does nothing once there is none.
  void stop();

  std::optional<int> pid() const;

 private:
  // The core's exit code once it has ended (-1 for a signal), not reaped.
  std::optional<int> exit_code();
  void wait_exit_for(std::chrono::milliseconds timeout);

  CoreTimings timings_;
  mutable std::mutex mutex_;
  std::optional<ChildProcess> child_;
};

// Why the own core could not start while another `brelk serve` holds the
// same data directory, and the ways out.
inline constexpr std::string_view kDataDirTakenText =
    "окно не запустило своё ядро: на этом каталоге данных уже работает другой brelk serve, а один каталог "
    "держит одно ядро — остановите тот serve или запустите окно с другим каталогом данных "
    "(BRELK_DATA_DIR=~/brelk-desktop brelk_desktop), а чтобы окно работало с уже запущенным ядром, "
    "подключите окно к нему пейрингом в настройках окна";

// "brelk" in the directory of the running executable ("." when unknown).
std::filesystem::path core_program_path();

// The file's content trimmed of white space; none when unreadable or blank.
std::optional<std::string> read_token_file(const std::filesystem::path& path);

// True once GET <base_url>/v1/model with the bearer token answers 2xx.
bool wait_core_healthy(const std::string& base_url, const std::string& token,
                       const CoreTimings& timings);

}  // namespace brelk

#endif  // BRELK_DESKTOP_OWN_CORE_H_
