#include "vorn_agent/wirenboard/audit.h"

#include "vorn_agent/cloud/cloud_json.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/wirenboard/controller.h"

namespace vorn::wirenboard {
namespace {

// `name` becomes the key in `raw`, and audit_wb looks records up again by the same literal, so a
// rename must be made in both places.
struct AuditCommand {
  const char* name;
  const char* command;
};

// Run in this order after the connectivity check, each with the default
// 25-second time-out. Every one ends in "|| true", so only SSH itself can
// fail them.
constexpr AuditCommand kAuditCommands[] = {
    {"os", "cat /etc/os-release 2>/dev/null || true"},
    {"disk", "df -h / /opt /mnt/data 2>/dev/null || df -h / 2>/dev/null || true"},
    {"top_opt", "du -sh /opt/* 2>/dev/null | sort -h | tail -30 || true"},
    {"services",
     "systemctl list-units --type=service --all --no-pager 2>/dev/null | grep -Ei "
     "'vorn|sprut|wiren|mqtt|mosquitto|zigbee|homekit|homebridge|zigbee2mqtt' || true"},
    {"docker", "docker ps --format '{{.Names}}\\t{{.Image}}\\t{{.Status}}' 2>/dev/null || true"},
    {"vorn_cloud", cloud::kCloudJsonReadCommand},
    {"vorn_paths",
     "for p in /opt/vorn-gateway /root/vorn-backups /tmp/vorn-* /var/log/vorn*; do [ -e \"$p\" ] "
     "&& du -sh \"$p\" 2>/dev/null; done || true"},
    {"sprut_paths",
     "find /opt /mnt/data /var/lib -maxdepth 4 \\( -iname '*sprut*' -o -iname '*sprut*.db' -o "
     "-iname '*sprut*.json' \\) -print 2>/dev/null | head -80 || true"},
};

// Only `text` is lowered, so `lower_word` must already be in lower case; "Sprut" would never be
// found.
bool contains_ignoring_case(std::string_view text, std::string_view lower_word) {
  return text::to_lower(text).find(lower_word) != std::string::npos;
}

Json lines_json(const std::vector<std::string>& lines) {
  // Starting from an explicit array makes an empty input give [] rather than null.
  Json list = Json::array();
  for (const std::string& line : lines) list.push_back(line);
  return list;
}

// The credentials file's summary without its content; an empty output (no
// file) parses as not found.
Json cloud_json_summary(const Json& record) {
  if (!exec::succeeded(record)) {
    return Json{{"found", false}, {"error", exec::ssh_error_message(record)}};
  }
  return cloud::parse_existing_cloud_json(exec::successful_report_raw(record));
}

// Fixed advice that does not depend on the findings; nothing is deleted here.
Json cleanup_guidance() {
  return Json{{"safe_candidates", Json::array({"old VORN temp files",
                                               "old VORN backups after explicit retention choice",
                                               "VORN-only failed install folders"})},
              {"protected", Json::array({"Wiren Board configs", "MQTT/Modbus/KNX configs",
                                         "SprutHub data", "HomeKit/Zigbee systems"})}};
}

}  // namespace

bool gateway_present_in_audit(const std::vector<std::string>& vorn_paths, std::string_view services,
                              const Json& cloud_json) {
  // The object test guards value(), which throws on any other JSON type.
  if (cloud_json.is_object() && cloud_json.value("found", false) == true) return true;
  for (const std::string& line : vorn_paths) {
    // The directory may stand anywhere in the line, since du prints a size before it: "40M
    // /opt/vorn-gateway" counts, "8K /root/vorn-backups" does not.
    if (line.find("/opt/vorn-gateway") != std::string::npos) return true;
  }
  return contains_ignoring_case(services, "vorn-gateway");
}

Json audit_wb(const Json& request) {
  // 1-2. The check's record stands first, under "hostname".
  Json raw = Json::object();
  // Stored before the loop because the check's output also serves as the system's "hostname"
  // below.
  raw["hostname"] = exec::check_ssh_access(request);
  for (const AuditCommand& command : kAuditCommands) {
    // The record is kept without require_success, so one failed command does not cost the
    // installer the other findings.
    raw[command.name] = exec::run_ssh(request, command.command);
  }

  // 3. What the findings are read from.
  const std::string services = exec::successful_stdout(raw["services"]);
  const std::string docker = exec::successful_stdout(raw["docker"]);
  const std::vector<std::string> sprut_paths = exec::path_lines(raw["sprut_paths"]);
  const std::vector<std::string> vorn_paths = exec::path_lines(raw["vorn_paths"]);

  // 4. The credentials file, summarised.
  Json cloud_json = cloud_json_summary(raw["vorn_cloud"]);

  // 5. Presence and the record.
  const bool sprut_found = !sprut_paths.empty() || contains_ignoring_case(services, "sprut") ||
                           contains_ignoring_case(docker, "sprut");
  // Must be worked out before `cloud_json` is moved into `vorn` below; after the move its "found"
  // member would be gone.
  const bool gateway_found = gateway_present_in_audit(vorn_paths, services, cloud_json);

  Json system = Json::object();
  for (const char* name : {"hostname", "os", "disk", "top_opt"}) {
    system[name] = exec::successful_stdout(raw[name]);
  }

  Json vorn = Json::object();
  vorn["paths"] = lines_json(vorn_paths);
  vorn["cloud_json"] = std::move(cloud_json);
  vorn["found"] = gateway_found;

  Json spruthub = Json::object();
  spruthub["found"] = sprut_found;
  spruthub["paths"] = lines_json(sprut_paths);
  spruthub["services"] = services;
  spruthub["docker"] = docker;
  // Any one trace, be it a path, a service or a container, is enough for "candidate".
  spruthub["import_status"] = sprut_found ? "candidate" : "not_found";

  // `raw` itself must not be returned: its "vorn_cloud" record holds the credentials file's output
  // as read. Each record goes through public_command_result first.
  Json public_raw = Json::object();
  for (const auto& [name, record] : raw.items()) {
    public_raw[name] = exec::public_command_result(record);
  }

  Json record = Json::object();
  record["ok"] = true;
  record["host"] = *request::member(request, "host");
  record["agent_platform"] = platform::os_description();
  record["system"] = std::move(system);
  record["vorn"] = std::move(vorn);
  record["spruthub"] = std::move(spruthub);
  record["cleanup"] = cleanup_guidance();
  record["raw"] = std::move(public_raw);
  return record;
}

}  // namespace vorn::wirenboard
