// Provider profiles: the [providers.<name>] tables of config.toml, the rules
// for their names and key variables, creating, changing and activating them,
// the view clients show, and the built-in presets. Keys go to the .env key
// file, never into config.toml. No state of its own; every operation works
// on the Config it is given, the file as the caller read it last; a change is
// decided here and written by its caller (ConfigInForce::edit in the server).
#ifndef BRELK_CONFIG_PROVIDERS_H_
#define BRELK_CONFIG_PROVIDERS_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "config/change.h"
#include "config/config.h"

namespace brelk {

struct ProviderPreset {
  std::string_view name;
  std::string_view base_url;
  std::string_view model;
};

// The built-in profiles that fill a request's missing base_url and model.
extern const std::array<ProviderPreset, 2> PRESETS;

// The new values of a profile; each absent or a text.
struct ProfilePatch {
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> key;  // the API key, stored in the key file
  std::optional<std::string> key_env;
};

// 1..40 characters after trimming: letters, digits, "-", "_" and spaces.
Status validate_profile_name(std::string_view name);

// The trimmed text, empty or an environment-variable name of Latin letters,
// digits and "_" that does not begin with a digit.
Result<std::string> validate_key_env_name(std::string_view text);

// "BRELK_<NAME>_KEY" from the name, made unique among the key variables of
// the profiles of `config` with "_2", "_3" …
std::string derive_key_env(const Config& config, std::string_view name);

// What creates or replaces [providers.<name>] (`existing` is the profile as
// stored or none), with a given key for the key file, and makes it active
// when `activate` is set: every check of the patch, nothing written.
Result<ConfigChange> provider_upsert_change(const Config& config, const std::string& name,
                                            const ProfilePatch& patch,
                                            const std::optional<Provider>& existing, bool activate);

// The listing's name for the configuration's own top-level keys, shown
// only while no profile exists.
inline constexpr std::string_view kOwnProviderName = "(конфиг)";

// What sets active_provider to a complete profile of that exact name.
Result<ConfigChange> provider_activation_change(const Config& config, const std::string& name);

// What removes the profile's table and then its key from the key file,
// unless the key is the one in force or another profile's: refused for the
// active profile.
Result<ConfigChange> provider_removal_change(const Config& config, const std::string& name);

// provider_activation_change written to the file of `config`.
Status activate_provider_profile(const Config& config, const std::string& name);

// The profiles, the one active, the values in force and the presets, as
// clients show them; members in ascending byte order. Never fails.
boost::json::object providers_view(const Config& config);

// "профиль «<trimmed name>» не найден".
Error profile_not_found_error(std::string_view name);

}  // namespace brelk

#endif  // BRELK_CONFIG_PROVIDERS_H_
