// Test helper: prints current_exe_path(), first removing its own file when
// asked, so the system reports the executable as deleted.
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "platform/process_info.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--remove-self") {
    std::error_code ec;
    std::filesystem::remove(argv[0], ec);
    if (ec) return 2;
  }
  auto path = brelk::current_exe_path();
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().message().c_str());
    return 1;
  }
  std::fputs(path->c_str(), stdout);
  return 0;
}
