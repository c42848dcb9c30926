#include "vorn_agent/spruthub/archive_preview.h"

#include <optional>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/proposal/proposal.h"
#include "vorn_agent/spruthub/remote_python.h"
#include "vorn_agent/spruthub/scripts.h"

namespace vorn::spruthub {
namespace {

constexpr double kPreviewSeconds = 90;
constexpr std::string_view kNotJson = "SprutHub preview response is not valid JSON: ";

// The report's lists, taken in this order; each becomes [] when the report
// lacks it or holds something else under its name.
constexpr const char* kListsBeforeCounts[] = {"top_dirs",        "templates", "candidate_files",
                                              "inspected_files", "rooms",     "devices",
                                              "mqtt_topics"};
constexpr const char* kCountedLists[] = {"archives", "templates", "rooms", "devices",
                                         "mqtt_topics"};

// The report's member moved out when it has the wanted type, else
// `fallback`: the report's lists make up most of the answer, and a copy of
// them and its freeing cost about a tenth of a preview's time on the agent.
Json take(Json& report, const char* name, Json::value_t type, Json fallback) {
  const auto it = report.find(name);
  if (it == report.end() || it->type() != type) return fallback;
  return std::move(*it);
}

Json take_array(Json& report, const char* name) {
  return take(report, name, Json::value_t::array, Json::array());
}

Json take_object(Json& report, const char* name) {
  return take(report, name, Json::value_t::object, Json());
}

long long integer_or_zero(const Json& object, const char* name) {
  return json::whole_number(json::member(object, name)).value_or(0);
}

bool boolean_of(const Json& value) {
  return value.is_boolean() ? value.get<bool>() : !json::is_empty(value);
}

Json next_steps() {
  return Json::array({"Показать интегратору VORN review: что будет создано",
                      "Дать выбрать и исправить комнаты, устройства и роли",
                      "Создать VORN draft только после подтверждения"});
}

}  // namespace

const std::string& spruthub_preview_script() {
  static const std::string script =
      with_python_program(scripts::python_wrapper(), scripts::preview_program());
  return script;
}

Json preview_report(std::string_view output) {
  Json report;
  // A report nested past what the agent keeps is refused before parsing:
  // copying and comparing a parsed value recurse once per level.
  if (const std::optional<std::size_t> at = json::nesting_exceeded_at(output)) {
    throw Failure(std::string(kNotJson) + "nesting deeper than " +
                  std::to_string(json::kMaxNesting) + " levels at byte " + std::to_string(*at));
  }
  try {
    report = json::parse(output);
  } catch (const nlohmann::json::parse_error& error) {
    throw Failure(std::string(kNotJson) + json::parse_error_text(error.what()));
  }
  if (!report.is_object()) {
    throw Failure("SprutHub preview response is not a JSON object");
  }
  if (json::member(report, "ok") != true) {
    const Json& error = json::member(report, "error");
    if (error.is_string() && !error.get_ref<const std::string&>().empty()) {
      throw Failure(error.get<std::string>());
    }
    throw Failure("SprutHub preview failed");
  }
  return report;
}

Json preview_findings(Json report) {
  Json proposal = proposal::spruthub_vorn_proposal(report);
  if (!report.is_object()) report = Json::object();

  Json findings = Json::object();
  findings["source"] = take_object(report, "source");
  findings["archives"] = take_array(report, "archives");
  findings["selected_archive"] = take_object(report, "selected_archive");
  findings["entry_count"] = integer_or_zero(report, "entry_count");
  for (const char* name : kListsBeforeCounts) findings[name] = take_array(report, name);

  Json counts = Json::object();
  for (const char* name : kCountedLists) counts[name] = findings[name].size();
  const Json& summary = json::member(proposal, "summary");
  counts["proposal_rooms"] = integer_or_zero(summary, "rooms");
  counts["proposal_devices"] = integer_or_zero(summary, "devices");
  counts["proposal_roles"] = integer_or_zero(summary, "roles");
  findings["counts"] = std::move(counts);

  const bool draft_ready = boolean_of(json::member(proposal, "draft_ready"));
  const bool review_ready = boolean_of(json::member(proposal, "review_ready"));
  findings["vorn_proposal"] = std::move(proposal);
  findings["draft_ready"] = draft_ready;
  findings["review_ready"] = review_ready;
  findings["next_steps"] = next_steps();
  findings["warnings"] = take(report, "warnings", Json::value_t::array,
                              Json::array({"Agent ничего не менял на Wiren Board и SprutHub."}));
  return findings;
}

Json spruthub_preview(const Json& request) {
  // 1. Access, so that a wrong password or an unreachable host is told
  // apart from a failing script.
  exec::check_ssh_access(request);

  // 2. The script.
  const Json run = exec::require_success(
      exec::run_ssh_script(request, spruthub_preview_script(), kPreviewSeconds));

  // 3-5. The report and the proposal. The report is read as the program
  // printed it: its line may hold any name on the host, also one like a line
  // of the SSH client's notices.
  Json report = preview_report(exec::successful_report_raw(run));

  // 6. The result.
  Json result = Json::object();
  result["ok"] = true;
  result["mode"] = "spruthub_preview";
  result["readonly"] = true;
  result["host"] = *request::member(request, "host");
  result["agent_platform"] = platform::os_description();
  result["spruthub"] = preview_findings(std::move(report));
  result["raw"] = Json{{"command", exec::public_command_result(run)}};
  return result;
}

}  // namespace vorn::spruthub
