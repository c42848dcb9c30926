/*
 * Carries one gateway installation through: fetches and checks the cloud's payload, locks the
 * controller, tests the SSH access, looks for a gateway already there and then runs a single
 * script that holds the payload's files. The mode and the findings together decide whether that
 * script runs. A Failure at any step ends the run and, once the lock is taken, releases it. The
 * script builder relies on the payload having been accepted first, since it reads the members
 * without testing them again.
 */
#include "vorn_agent/wirenboard/gateway_install.h"

#include "vorn_agent/cloud/cloud_json.h"
#include "vorn_agent/cloud/install_job.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/exec/ssh_target.h"
#include "vorn_agent/wirenboard/controller.h"
#include "vorn_agent/wirenboard/gateway_payload.h"
#include "vorn_agent/wirenboard/scripts.h"

namespace vorn::wirenboard {
namespace {

constexpr double kCheckSeconds = 12;
constexpr double kInstallSeconds = 180;

// A file of the staging folder, written through a quoted here-document.
std::string staged_file(std::string_view name, std::string_view content, std::string_view marker) {
  // The here-document text ends right after its marker. Without this newline the script text that
  // follows would join the marker's line, and bash would not see the end of the document.
  return here_document_file(std::string(kStagingDir) + "/" + std::string(name), content, marker) +
         '\n';
}

}  // namespace

GatewayFindings gateway_findings(std::string_view output) {
  GatewayFindings findings;
  for (const std::string_view line : text::split_lines(output)) {
    const std::string_view word = text::trim(line);
    // The whole trimmed line must match; other lines are ignored. The output
    // "cloud_json\nstale_gateway_dir" sets both flags.
    if (word == "cloud_json" || word == "service_unit" || word == "service_file" ||
        word == "service_active") {
      findings.gateway_present = true;
    } else if (word == "stale_gateway_dir") {
      findings.leftover_folder = true;
    }
  }
  return findings;
}

std::string gateway_install_script(const Json& payload) {
  const auto text_of = [&](const char* name) -> const std::string& {
    return payload[name].get_ref<const std::string&>();
  };
  // The bundle comes without a final newline, and its last line is a here-document marker that
  // must stand alone.
  std::string bundle = gateway_bundle_write_script(payload["gateway_files"]);
  bundle += '\n';
  return text::fill_placeholder_lines(
      scripts::install_script(),
      {
          {"@VORN_CLOUD_JSON@", staged_file("cloud.json", text_of("cloud_json"), kCloudJsonMarker)},
          {"@VORN_CONFIG_JSON@",
           staged_file("config.json", text_of("config_json"), kConfigJsonMarker)},
          {"@VORN_GATEWAY_FILES@", bundle},
          {"@VORN_SERVICE@",
           staged_file("vorn-gateway.service", text_of("service_text"), kServiceMarker)},
          {"@VORN_CONTROLLER_LOCK@", scripts::controller_lock()},
          {"@VORN_GATEWAY_ID@", "gateway_id=" + exec::shell_quote(text_of("gateway_id")) + "\n"},
      });
}

Json install_gateway_via_agent(const Json& request) {
  const Json* member = request::member(request, "install_mode");
  std::string mode = member == nullptr ? "" : json::text_of(*member);
  if (mode.empty()) mode = "install_new";
  if (mode != "install_new" && mode != "replace_after_backup") {
    throw Failure("Этот режим Agent не устанавливает Gateway");
  }
  const cloud::InstallJob job = cloud::InstallJob::of(request);

  job.report("payload", "running", "Agent получает Gateway из Cloud");
  const Json payload = gateway_payload_from_cloud(job.token, job.api_base);

  // Taken after the download, so a slow cloud does not keep the controller busy, and held until
  // the function ends, so no other write of this agent comes between the check and the install.
  const ControllerWriteLock lock(exec::ssh_target(request));
  job.require_success(exec::run_ssh_access_check(request), "preflight",
                      "Wiren Board не принял служебный вход");

  const Json check =
      exec::run_ssh(request, std::string(scripts::gateway_check_command()), kCheckSeconds);
  // A check that did not succeed counts as no findings: a replacement is then refused below, while
  // a new installation goes on.
  const GatewayFindings findings =
      exec::succeeded(check) ? gateway_findings(exec::successful_stdout(check)) : GatewayFindings{};
  if (mode == "install_new" && findings.gateway_present) {
    job.report("existing", "failed", "На WB уже есть VORN Gateway");
    throw Failure(
        "На WB уже есть VORN Gateway. Выбери «Подключить существующий» или сначала удали VORN "
        "Gateway.");
  }
  // A leftover folder alone is enough for a replacement. It does not stop a new installation
  // either, which just reports it.
  if (mode == "replace_after_backup" && !findings.gateway_present && !findings.leftover_folder) {
    job.report("existing", "failed", "Существующий VORN Gateway не найден");
    throw Failure("Для замены старый VORN Gateway не найден. Выбери «Установить новый Gateway».");
  }
  if (mode == "install_new" && findings.leftover_folder) {
    job.report("existing", "done", "Найден хвост старой папки VORN, Agent заменит ее после бэкапа");
  }

  const Json credentials =
      cloud::parse_cloud_json_payload(payload["cloud_json"].get<std::string>());
  // Accepting the payload proved only that cloud_json is a non-empty string. Its content is judged
  // here, before the install script is sent.
  if (credentials.value("valid", false) != true ||
      credentials.value("gateway_id", std::string()).empty() ||
      credentials.value("has_gateway_token", false) != true) {
    throw Failure("Cloud выдал неполный cloud.json для Gateway");
  }

  job.report("install", "running", "Agent ставит Gateway на WB");
  const Json run = job.require_success(
      exec::run_ssh_script(request, gateway_install_script(payload), kInstallSeconds), "install",
      "Gateway не установился на WB");
  // The script's success does not show that the gateway has reached the cloud, so the step is left
  // at "checking" and the request returns without waiting.
  job.report("online", "checking", "Gateway установлен. Ждем online.");

  Json result = Json::object();
  result["ok"] = true;
  result["mode"] = mode;
  result["gateway_id"] = payload["gateway_id"];
  result["output"] = exec::successful_stdout(run);
  return result;
}

}  // namespace vorn::wirenboard
