/*
 * Carries `serve` from parsed options to a running server. serve_command refuses TLS options,
 * settles the configuration and the data directory, obtains the token, checks the listen address,
 * fills the environment and only then starts SurfaceServer. Later steps use what earlier ones
 * settled, so the order matters, and a failure before the last step leaves nothing listening. The
 * address rule stands apart from the start-up, with is_private_address feeding
 * check_listen_address. The started server is held both by the returned body and by
 * serve_server_at_exit.
 */
#include "cli/serve_command.h"

#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "api/routes.h"
#include "config/api_token.h"
#include "config/cfg.h"
#include "config/private_data.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "surface/surface_server.h"

namespace brelk {

// The server as the process ends: what it holds in memory (a large store's
// every record) is left to the system, which takes it back at once; freed
// object by object it would cost a stop seconds. Reachable from here, it
// is no leak. Not in an anonymous namespace: a variable no code of this
// file reads could have its one store optimised away, and the server with it
// would be taken for a leak.
std::shared_ptr<SurfaceServer>* serve_server_at_exit = nullptr;

namespace {

bool is_private_v4(std::uint8_t a, std::uint8_t b) {
  return a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 169 && b == 254) || a == 127 || (a == 100 && b >= 64 && b <= 127);
}

// Returns a copy of the value, and nullopt only when the option is absent, so an option given with
// an empty value still counts as given.
std::optional<std::string> option(const OptionMap& options, const char* name) {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bool is_private_address(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return is_private_v4(b[0], b[1]);
  if (b[0] == 0xfc || b[0] == 0xfd) return true;
  if (ip.is_loopback()) return true;
  if (b[0] != 0 || b[1] != 0) return false;
  for (std::size_t i = 2; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  if (b[10] == 0xff && b[11] == 0xff) return is_private_v4(b[12], b[13]);
  return false;
}

Result<ListenDecision> check_listen_address(const SocketAddress& address, bool allow_remote,
                                            bool insecure_public) {
  if (address.ip.is_loopback()) return ListenDecision{};
  if (!allow_remote) {
    return Error::invalid_input(fmt::format(
        "ядро слушает только loopback (сейчас --listen {}). Для доступа с другого устройства "
        "добавь --allow-remote (в приватной сети: tailnet/WireGuard/LAN) — см. docs/pairing.md",
        address.text()));
  }
  if (is_private_address(address.ip) || insecure_public) {
    return ListenDecision{
        fmt::format("[brelk] ВНИМАНИЕ: слушаю {} — API доступен по сети с одним bearer-токеном. Снаружи "
                    "пускай только приватную сеть (tailnet/WireGuard) или TLS.",
                    address.text())};
  }
  return Error::invalid_input(fmt::format(
      "адрес {} не в приватной сети: слушать его значит выставить API с единственным "
      "bearer-токеном в открытую сеть. Возьми адрес tailnet-а/ WireGuard (100.64/10, 10/8, "
      "192.168/16) либо запусти с --insecure-public осознанно (и лучше с TLS: --tls-cert/--tls-key)",
      address.ip.text()));
}

// Built once on the first call and shared by reference afterwards. The first list holds options
// read for their value, the second those tested only for presence. The TLS names are listed
// although they have no effect, so that serve_command can answer them with its own explanation.
const OptionSet& serve_option_set() {
  static const OptionSet set{
      {"--config", "--listen", "--token-file", "--data-dir", "--tls-cert", "--tls-key"},
      {"--allow-remote", "--insecure-public"},
      true};
  return set;
}

Result<CommandBody> serve_command(const CommandArgs& args) {
  const OptionMap& options = args.cli.options;
  // The server speaks plain HTTP only; a certificate given anyway would
  // leave the user believing the API is encrypted.
  if (options.count("tls-cert") || options.count("tls-key")) {
    return Error::invalid_input(
        "TLS не поддержан: ядро говорит только по HTTP, --tls-cert и --tls-key не действуют. "
        "Убери их; для доступа по сети используй приватную сеть (tailnet/WireGuard) или "
        "SSH-туннель");
  }

  // Must come before load_config, which is given no path of its own below.
  auto exported = export_config_path(option(options, "config"));
  if (!exported) return exported.take_error();

  // The directory is created before its path is resolved, so there is something to resolve even on
  // a first start. The variable is set before load_config runs, and it holds the canonical path,
  // which no longer depends on the working directory.
  if (auto dir = option(options, "data-dir")) {
    if (auto st = make_private_directories(*dir); !st) return st.take_error();
    auto canonical = canonical_path(*dir);
    if (!canonical) return canonical.take_error();
    if (auto st = set_env_var("BRELK_DATA_DIR", canonical->string()); !st) {
      return st.take_error();
    }
  }

  auto config = load_config(std::nullopt);
  if (!config) return config.take_error();

  const std::filesystem::path data = data_path(*config);
  // An empty path means there is no directory to create here, and start-up goes on.
  if (!data.empty()) {
    if (auto st = make_directories(data, kPrivateDirMode); !st) return st.take_error();
  }
  keep_data_private(*config);
  keep_sessions_private(*config);

  // An explicit --token-file wins over the place derived from the configuration.
  const std::filesystem::path token_file = option(options, "token-file")
                                               ? std::filesystem::path(*option(options, "token-file"))
                                               : default_token_file(*config);
  auto token = load_api_token(token_file, true);
  if (!token) return token.take_error();

  // The default goes through the same parsing and checking as an address the user typed.
  const std::string listen_text = option(options, "listen").value_or(std::string(route::kDefaultListen));
  auto listen = parse_socket_address(listen_text);
  if (!listen) {
    return Error::invalid_input(
        fmt::format("--listen {}: нужен числовой адрес с портом, например 127.0.0.1:7420 или [::1]:7420 "
                    "(имена хостов не разрешаются)",
                    listen_text));
  }
  auto decision = check_listen_address(*listen, options.count("allow-remote") > 0,
                                       options.count("insecure-public") > 0);
  if (!decision) return decision.take_error();
  if (!decision->warning.empty()) std::cerr << decision->warning << '\n' << std::flush;

  // These are set before the server starts because changing the environment while other threads
  // may read it is a data race, and child processes inherit the values as they stand when they are
  // spawned. If one cannot be set, the process aborts instead of returning an error.
  for (const auto& [name, value] :
       {std::pair<const char*, std::string>{"BRELK_SURFACE_URL", "http://" + listen->text()},
        {"BRELK_SURFACE_TOKEN", *token},
        {"BRELK_ASKPASS_DISABLED", "1"}}) {
    if (auto st = set_env_var(name, value); !st) {
      std::cerr << "failed to set " << name << ": " << st.error().message() << std::endl;
      std::abort();
    }
  }
  // The configuration and the token are moved out here, so neither may be read below; what the
  // listening callback needs was copied into `data` and `token_file` earlier.
  ServeInputs inputs{std::move(*config), std::move(*token), token_file, *listen,
                     [](const std::string& line) { std::cerr << line << '\n'
                                                             << std::flush; }};
  // A loopback listen that was not opened up on purpose answers only
  // requests that name the loopback.
  inputs.loopback_hosts_only = listen->ip.is_loopback() && options.count("allow-remote") == 0;
  // Captures by value because the callback is moved into the server with the other inputs and must
  // not refer to locals of this function.
  inputs.listening = [data, token_file](const SocketAddress& bound) {
    std::cerr << fmt::format("[brelk] HTTP/SSE {} · data {} · token {} · terminal askpass disabled",
                             bound.text(), data.string(), token_file.string())
              << '\n'
              << std::flush;
  };
  auto server = SurfaceServer::start(std::move(inputs));
  if (!server) return server.take_error();
  // Shared ownership lets the body and the exit pointer hold the same server: when the body is
  // destroyed, the copy below keeps the count above zero and the destructor does not run.
  std::shared_ptr<SurfaceServer> running(std::move(*server));
  serve_server_at_exit = new std::shared_ptr<SurfaceServer>(running);
  return CommandBody([running]() { return running->serve(); });
}

}  // namespace brelk
