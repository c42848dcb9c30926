/*
 * Runs the backup script on a controller and reports the archive path it printed. The write lock
 * is taken before the first SSH connection and held until the function returns or throws.
 */
#include "vorn_agent/wirenboard/backup.h"

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/regex.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/exec/ssh_target.h"
#include "vorn_agent/wirenboard/controller.h"
#include "vorn_agent/wirenboard/scripts.h"

namespace vorn::wirenboard {
namespace {

constexpr double kBackupSeconds = 90;

}  // namespace

// The path ends at the first whitespace: "VORN_BACKUP_PATH=/root/b.tgz done" gives "/root/b.tgz".
// Output without the marker gives "", which backup_wb passes on as an empty `remote_path`.
std::string backup_remote_path(std::string_view output) {
  static const core::Regex marker(R"(VORN_BACKUP_PATH=(\S+))");
  const auto match = marker.find(output);
  return match ? std::string(match->group(1)) : std::string();
}

Json backup_wb(const Json& request) {
  const exec::SshTarget target = exec::ssh_target(request);
  // A named local, because an unnamed temporary would be destroyed at the end of this statement,
  // before the script runs.
  const ControllerWriteLock lock(target);

  exec::check_ssh_access(request);
  const Json run = exec::require_success(exec::run_ssh_script(
      request, scripts::with_controller_lock(scripts::backup_script()), kBackupSeconds));

  const std::string output = exec::successful_stdout(run);
  Json result = Json::object();
  result["ok"] = true;
  result["mode"] = "wb_backup";
  result["host"] = *request::member(request, "host");
  result["remote_path"] = backup_remote_path(output);
  result["output"] = output;
  return result;
}

}  // namespace vorn::wirenboard
