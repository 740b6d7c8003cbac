// How many processors the process may keep busy at once.
#ifndef BRELK_PLATFORM_PROCESSORS_H_
#define BRELK_PLATFORM_PROCESSORS_H_

#include <optional>
#include <string_view>

namespace brelk {

// The processors the process may run on (its affinity mask), fewer when its
// control group's processor quota grants less time than that (a container's
// limit), rounded up; at least one.
unsigned usable_processors();

// The processors a cgroup `cpu.max` text ("<quota> <period>") grants, rounded
// up and at least one; nullopt for "max <period>" (no limit) or a text of
// another form.
std::optional<unsigned> processors_of_cpu_max(std::string_view text);

}  // namespace brelk

#endif  // BRELK_PLATFORM_PROCESSORS_H_
