#include <string>
#include <vector>

#include "agent_launcher/launcher.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/web_client.h"
#include "vorn_agent/exec/ssh_client.h"
#include "vorn_agent/server/process_control.h"
#include "vorn_agent/spruthub/live_preview.h"

int main(int argc, char** argv) {
  vorn::platform::prepare_standard_streams();
  // One outgoing HTTP request for the agent that started this process.
  if (vorn::web::is_fetch_helper()) return vorn::web::serve_fetch_helper();
  // One SSH run, likewise.
  if (vorn::exec::is_ssh_helper()) return vorn::exec::serve_ssh_helper();
  // One live preview of a hub, likewise.
  if (vorn::spruthub::is_live_preview_helper()) return vorn::spruthub::serve_live_preview_helper();
  vorn::web::run_fetches_in_child_processes(vorn::platform::running_program());
  vorn::exec::run_ssh_in_child_processes(vorn::platform::running_program());
  vorn::spruthub::run_live_previews_in_child_processes(vorn::platform::running_program());
  // A restart runs this same command line again.
  std::vector<std::string> arguments = vorn::platform::command_line_arguments(argc, argv);
  const std::vector<std::string> args(arguments.begin() + (arguments.empty() ? 0 : 1),
                                      arguments.end());
  vorn::server::remember_arguments(std::move(arguments));
  return vorn::launcher::main(args);
}
