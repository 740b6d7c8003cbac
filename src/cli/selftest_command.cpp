/*
 * Builds one fixed refusal around kBuildTool and returns it as an Error; the parameter is unnamed
 * because nothing is read from it.
 */
#include "cli/selftest_command.h"

#include <fmt/format.h>

#include "cli/build_tool.h"

namespace brelk {

Status cmd_selftest(const CommandArgs&) {
  return Error(fmt::format(
      "brelk selftest проверяет argv/stdin-контракт тулов на sh-скриптах и на этой платформе не "
      "поддерживается; на Linux проверяй `{} test` и живой ход в приложении",
      kBuildTool));
}

}  // namespace brelk
