// A provider profile's change written straight to the files, as a one-shot
// command would write it, for the tests of the change itself.
#ifndef BRELK_TESTS_SUPPORT_CONFIG_PROVIDER_EDITS_H_
#define BRELK_TESTS_SUPPORT_CONFIG_PROVIDER_EDITS_H_

#include <optional>
#include <string>

#include "config/change.h"
#include "config/providers.h"

namespace brelk {

inline Status upsert_provider_profile(const Config& config, const std::string& name,
                                      const ProfilePatch& patch, const std::optional<Provider>& existing,
                                      bool activate) {
  auto change = provider_upsert_change(config, name, patch, existing, activate);
  if (!change) return change.take_error();
  return write_config_change(config, *change);
}

}  // namespace brelk

#endif  // BRELK_TESTS_SUPPORT_CONFIG_PROVIDER_EDITS_H_
