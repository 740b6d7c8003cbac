/*
 * Loads the configuration and then lists the provider profiles, makes one active, or stores a
 * profile's key. The first positional word picks the action, with the listing as the default.
 * Listing renders the JSON that providers_view builds, activation is left to
 * activate_provider_profile, and store_key works out which variable a profile's key belongs to
 * before writing it to the dotenv file. Failures come back as a Status, and the confirmation lines
 * are printed only after the change has succeeded.
 */
#include "cli/providers_command.h"

#include <iostream>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "base/unicode.h"
#include "config/cfg.h"
#include "config/dotenv.h"
#include "config/locations.h"
#include "config/providers.h"

namespace brelk {

const std::string_view kProvidersUsage =
    "brelk providers [list]\n"
    "  brelk providers activate <имя>   — сделать активным\n"
    "  brelk providers key <имя> <ключ>  — положить ключ в .env (не в конфиг)\n";

namespace {

namespace json = boost::json;

std::string text_of(const json::value& v) { return std::string(v.as_string()); }

// Relies on providers_view filling in every field read here with the right kind of value: `at`
// throws on an absent key, and there is no fallback.
std::string listing(const json::object& view) {
  std::string out;
  for (const json::value& entry : view.at("providers").as_array()) {
    const json::object& p = entry.as_object();
    out += fmt::format("{} {}\n", p.at("active").as_bool() ? "●" : "○", text_of(p.at("name")));
    out += fmt::format("  {} · {}\n", text_of(p.at("base_url")), text_of(p.at("model")));
    out += p.at("key_set").as_bool() ? std::string("  ключ задан\n")
                                     : fmt::format("  ключа нет ({})\n", text_of(p.at("key_env")));
  }
  const json::object& effective = view.at("effective").as_object();
  out += fmt::format("работает: {} · {}\n", text_of(effective.at("base_url")),
                     text_of(effective.at("model")));
  return out;
}

Result<std::string> read_stdin() {
  std::string text(std::istreambuf_iterator<char>(std::cin), {});
  if (std::cin.bad()) return Error("providers key: не удалось прочитать ключ со stdin");
  return text;
}

// The argument checks come first, so a missing word never waits on standard input. With "-" the
// input is read to its end before the profile is looked up, so an unknown name is reported only
// after that.
Status store_key(const Config& loaded, const std::vector<std::string>& positional) {
  if (positional.size() < 2) return Error("providers key: нужно имя профиля");
  if (positional.size() < 3) return Error("providers key: нужен ключ (или - со stdin)");
  std::string key = positional[2];
  if (key == "-") {
    // Typed keys end up in the shell history; "-" keeps them out of it.
    auto input = read_stdin();
    if (!input) return input.take_error();
    key = std::string(trim(*input));
  }
  const Config& config = loaded;
  const std::string name(trim(positional[1]));
  auto it = config.providers.find(name);
  if (it == config.providers.end()) return profile_not_found_error(name);
  std::string_view own = trim(it->second.key_env);
  // A profile without its own variable shares the one in force. With `work` active on WORK_KEY,
  // storing a key for such a profile overwrites WORK_KEY, and so the key of `work` too.
  const std::string variable = own.empty() ? config.key_env : std::string(own);
  auto written = set_dotenv_key(dotenv_path(config), variable, key);
  if (!written) return written.take_error();
  std::cout << fmt::format("{} → {}\n", variable, written->string()) << std::flush;
  return {};
}

}  // namespace

Status providers_command(const CommandArgs& args) {
  const OptionMap& options = args.cli.options;
  const std::vector<std::string>& positional = args.cli.positional;
  // Answered before load_config, so the usage text is available even when the configuration cannot
  // be read.
  if (options.contains("help") || options.contains("h")) {
    std::cout << kProvidersUsage << std::flush;
    return {};
  }
  std::optional<std::filesystem::path> path;
  if (auto it = options.find("config"); it != options.end()) path = it->second;
  auto config = load_config(path);
  if (!config) return config.take_error();

  if (positional.empty() || positional.front() == "list") {
    std::cout << listing(providers_view(*config)) << std::flush;
    return {};
  }
  const std::string& word = positional.front();
  if (word == "activate") {
    if (positional.size() < 2) return Error("providers activate: нужно имя профиля");
    const std::string name(trim(positional[1]));
    if (auto s = activate_provider_profile(*config, name); !s) return s;
    std::cout << fmt::format("активен: {}\n", name) << std::flush;
    return {};
  }
  if (word == "key") return store_key(*config, positional);
  return Error(fmt::format("providers: непонятная подкоманда {} (list|activate|key)", word));
}

}  // namespace brelk
