/*
 * Removes the gateway from a controller with one script, once the request confirms a backup. The
 * job is built first, so that even a refusal for want of that confirmation can be reported to the
 * cloud. The write lock then covers both the access check and the script, and is released on
 * return or on a Failure.
 */
#include "vorn_agent/wirenboard/gateway_removal.h"

#include "vorn_agent/cloud/install_job.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/exec/ssh_target.h"
#include "vorn_agent/wirenboard/controller.h"
#include "vorn_agent/wirenboard/scripts.h"

namespace vorn::wirenboard {
namespace {

constexpr double kRemoveSeconds = 90;

}  // namespace

Json remove_gateway_via_agent(const Json& request) {
  const cloud::InstallJob job = cloud::InstallJob::of(request);

  // Only the JSON value true confirms: "true", 1 or a missing member do not.
  const Json* confirmed = request::member(request, "backup_confirmed");
  if (confirmed == nullptr || !confirmed->is_boolean() || !confirmed->get<bool>()) {
    job.report("backup", "failed", "Удаление остановлено: сначала нужен бэкап WB");
    throw Failure("Удаление VORN Gateway разрешено только после успешного бэкапа WB.");
  }

  job.report("preflight", "running", "Agent проверяет WB перед удалением Gateway");
  // Taken only after the confirmation, so a refused request does not block another operation on
  // the same controller.
  const ControllerWriteLock lock(exec::ssh_target(request));
  job.require_success(exec::run_ssh_access_check(request), "preflight",
                      "Wiren Board не принял служебный вход");

  job.report("remove", "running", "Agent удаляет только VORN Gateway с WB");
  const Json run = job.require_success(
      exec::run_ssh_script(request, scripts::with_controller_lock(scripts::remove_script()),
                           kRemoveSeconds),
      "remove", "VORN Gateway не удален с WB");
  // Reached only when the script succeeded; a failed run leaves through require_success.
  job.report("remove", "done", "VORN Gateway удален с WB");

  Json result = Json::object();
  result["ok"] = true;
  result["mode"] = "remove_gateway";
  result["removed"] = true;
  result["output"] = exec::successful_stdout(run);
  return result;
}

}  // namespace vorn::wirenboard
