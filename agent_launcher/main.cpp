#include <string>
#include <vector>

#include "agent_launcher/launcher.h"
#include "vorn_agent/server/process_control.h"

int main(int argc, char** argv) {
  // A restart runs this same command line again.
  vorn::server::remember_arguments(argc, argv);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vorn::launcher::main(args);
}
