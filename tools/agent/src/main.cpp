// agent: the model's tool for sub-agents (see `agent --help`).
#include <iostream>
#include <string>
#include <vector>

#include "agent_main.h"

int main(int argc, char** argv) {
  using namespace brelk::agent;
  std::vector<std::string> args(argv + 1, argv + argc);
  AgentIo io{std::cin, std::cout, std::cerr};
  return agent_main(args, process_env, io);
}
