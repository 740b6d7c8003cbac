// desk: the windows of a desktop machine through its accessibility tree.
#include <iostream>
#include <string>
#include <vector>

#include "desk_commands.h"

int main(int argc, char** argv) {
  return brelk::desk::desk_main(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
