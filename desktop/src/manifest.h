// The shell's identity, fixed when it is built. Nothing of it is read at run
// time; the update feed is configured and never contacted.
#ifndef BRELK_DESKTOP_MANIFEST_H_
#define BRELK_DESKTOP_MANIFEST_H_

#include <string_view>

namespace brelk {

struct ShellManifest {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;  // names the per-user data directory
  std::string_view package_name;
  std::string_view package_description;
  std::string_view company;
  std::string_view update_endpoint;
};

inline constexpr ShellManifest kShellManifest{
    .product_name = "brelk",
    .version = "0.2.4",
    .identifier = "ru.morvane.brelk",
    .package_name = "brelk-desktop",
    .package_description = "Окно brelk: веб-клиент и своё ядро (или подключение к удалённому)",
    .company = "morvane",
    .update_endpoint = "https://releases.morvane.ru/brelk/latest.json",
};

}  // namespace brelk

#endif  // BRELK_DESKTOP_MANIFEST_H_
