// The API server's life: start-up on the data directory it locks, serving
// until SIGINT or SIGTERM, and the orderly shutdown that saves its state.
#ifndef BRELK_SURFACE_SURFACE_SERVER_H_
#define BRELK_SURFACE_SURFACE_SERVER_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "config/config.h"
#include "http/http_server.h"
#include "http/router.h"
#include "platform/lock_file.h"
#include "platform/net.h"
#include "surface/server_state.h"

namespace brelk {

struct ServeInputs {
  Config config;
  std::string api_token;
  std::filesystem::path token_file;
  SocketAddress listen;
  // Takes a line for the user when start-up finds something amiss that does
  // not stop serving; called before the ready file is written.
  std::function<void(const std::string&)> notice;
  // Told the address the listener is bound to, before the ready file is
  // written.
  std::function<void(const SocketAddress&)> listening;
  // Refuse requests whose Host names anything but the loopback.
  bool loopback_hosts_only = false;
};

// What keeps a second server off the data directory while this one runs.
struct DataDirectoryLock {
  LockFile file;       // <data path>/surface-api/server.lock
  LockFile directory;  // the data directory itself
};

// Takes both locks at once or fails, "surface store already locked: …" when
// another server holds either.
Result<DataDirectoryLock> lock_data_directory(const std::filesystem::path& data_dir,
                                              const std::filesystem::path& server_dir);

class SurfaceServer {
 public:
  // Everything up to and including the ready file: the locks on the data
  // directory (lock_data_directory), the state, the router, the bound
  // listener, BRELK_SURFACE_URL set to the bound address, the ready file.
  // Sets environment variables, so it runs on the main thread before the
  // runtime starts its threads.
  static Result<std::unique_ptr<SurfaceServer>> start(ServeInputs inputs);

  // Serves until SIGINT or SIGTERM (either one), then shuts down. Serving
  // that fails ends with its error and without the shutdown steps. Either
  // way the store is checkpointed and closed before it returns.
  boost::asio::awaitable<Status> serve();

  const std::shared_ptr<ServerState>& state() const { return state_; }

 private:
  SurfaceServer(DataDirectoryLock lock, std::shared_ptr<ServerState> state,
                std::shared_ptr<const Router> router, TcpListener listener);
  boost::asio::awaitable<Status> shut_down();
  Status close_store();

  DataDirectoryLock lock_;
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<const Router> router_;
  TcpListener listener_;
  SocketAddress bound_;
  HttpLimits limits_;
  // Where lines for the user go while serving.
  std::function<void(const std::string&)> notice_;
};

// The ready file's JSON: {"data_dir","pid","token_file","url"}, compact.
std::string ready_file_json(const std::filesystem::path& data_dir, long pid,
                            const std::filesystem::path& token_file, const std::string& url);

}  // namespace brelk

#endif  // BRELK_SURFACE_SURFACE_SERVER_H_
