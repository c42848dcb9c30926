#include "vorn_agent/spruthub/structure.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/spruthub/remote_python.h"
#include "vorn_agent/spruthub/scripts.h"

namespace vorn::spruthub {
namespace {

// The program stops starting work after 22 seconds; a row count or a JSON
// parse under way then still finishes, so the run gets ample room.
constexpr double kScriptSeconds = 70;

constexpr std::string_view kNotJson = "SprutHub structure response is not valid JSON: ";
constexpr std::size_t kLikelySourceLimit = 12;
constexpr long long kLikelySourceScore = 3;
constexpr std::array<std::string_view, 4> kSourceKinds = {"json", "archive", "h2_database",
                                                          "sqlite_database"};

// A report member's text; null, missing and other empty values give "".
std::string member_text(const Json& record, const char* name) {
  return json::text_of(json::member(record, name));
}

// Names on the host (paths, keys, tables, entries) are the host's own text:
// masked like every other text the agent hands back. Member names too, since
// the children of a JSON shape are keyed by the file's own keys.
Json masked(const Json& value) {
  if (value.is_string()) return exec::scrub(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(masked(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, item] : value.items()) out[exec::scrub(name)] = masked(item);
    return out;
  }
  return value;
}

Json next_steps() {
  return Json::array({"Выбрать лучший источник данных SprutHub",
                      "Написать parser под найденный формат",
                      "Показать review комнат/устройств/ролей в Virized",
                      "Создать VORN draft только после подтверждения интегратора"});
}

// A run that did not succeed stops the scan with the installer's SSH message.
}  // namespace

const std::string& spruthub_structure_script() {
  static const std::string script =
      with_python_program(scripts::python_wrapper(), scripts::structure_program());
  return script;
}

Json parse_structure_report(std::string_view output) {
  if (const auto at = json::nesting_exceeded_at(output)) {
    throw Failure(std::string(kNotJson) + "nesting deeper than " +
                  std::to_string(json::kMaxNesting) + " levels at byte " + std::to_string(*at));
  }
  Json report;
  try {
    report = json::parse(output);
  } catch (const Json::exception& error) {
    throw Failure(std::string(kNotJson) + error.what());
  }
  if (!report.is_object()) throw Failure("SprutHub structure response is not a JSON object");
  // Only a boolean true counts: the report is the host's text.
  if (const auto ok = report.find("ok"); ok == report.end() || *ok != true) {
    const std::string error = member_text(report, "error");
    throw Failure(error.empty() ? "SprutHub structure inspection failed" : error);
  }
  return report;
}

Json likely_sources(const Json& inspected) {
  Json sources = Json::array();
  if (!inspected.is_array()) return sources;
  for (const Json& record : inspected) {
    if (sources.size() >= kLikelySourceLimit) break;
    if (!record.is_object()) continue;
    const std::string kind = member_text(record, "kind");
    if (std::find(kSourceKinds.begin(), kSourceKinds.end(), kind) == kSourceKinds.end()) continue;
    const auto score = record.find("score");
    const long long points = score == record.end() ? 0 : json::whole_number(*score).value_or(0);
    if (points >= kLikelySourceScore) sources.push_back(record);
  }
  return sources;
}

Json kind_counts(const Json& candidates) {
  Json counts = Json::object();
  if (!candidates.is_array()) return counts;
  for (const Json& record : candidates) {
    std::string kind = member_text(record, "kind");
    if (kind.empty()) kind = "file";
    Json& count = counts[kind];
    count = count.is_null() ? 1 : count.get<long long>() + 1;
  }
  return counts;
}

Json structure_findings(const Json& report) {
  Json candidates = masked(json::array_member(report, "candidates"));
  Json inspected = masked(json::array_member(report, "inspected"));
  const auto warnings = report.find("warnings");

  Json sources = likely_sources(inspected);
  Json counts = kind_counts(candidates);

  Json spruthub = Json::object();
  spruthub["roots"] = masked(json::array_member(report, "roots"));
  spruthub["candidates"] = std::move(candidates);
  spruthub["inspected"] = std::move(inspected);
  spruthub["likely_sources"] = std::move(sources);
  spruthub["kind_counts"] = std::move(counts);
  spruthub["parser_ready"] = false;
  spruthub["next_steps"] = next_steps();
  spruthub["warnings"] = warnings != report.end() && warnings->is_array()
                             ? masked(*warnings)
                             : Json::array({"Agent ничего не менял на Wiren Board и SprutHub."});
  return spruthub;
}

Json spruthub_structure(const Json& request) {
  // 1. The access check.
  exec::check_ssh_access(request);

  // 2-4. The script and its report.
  const Json run = exec::require_success(
      exec::run_ssh_script(request, spruthub_structure_script(), kScriptSeconds));
  // The report is read as the program printed it: its line may hold any name
  // on the host, also one like a line of the SSH client's notices.
  const Json report = parse_structure_report(exec::successful_report_raw(run));

  // 5. The result.
  Json result = Json::object();
  result["ok"] = true;
  result["mode"] = "spruthub_structure";
  result["readonly"] = true;
  result["host"] = *request::member(request, "host");
  result["agent_platform"] = platform::os_description();
  result["spruthub"] = structure_findings(report);
  result["raw"] = Json{{"command", exec::public_command_result(run)}};
  return result;
}

}  // namespace vorn::spruthub
