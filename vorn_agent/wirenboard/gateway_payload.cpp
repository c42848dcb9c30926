#include "vorn_agent/wirenboard/gateway_payload.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "vorn_agent/cloud/api_base.h"
#include "vorn_agent/cloud/cloud_client.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/command_runner.h"

namespace vorn::wirenboard {
namespace {

constexpr std::array<std::string_view, 4> kRequiredTexts = {"cloud_json", "config_json",
                                                            "service_text", "gateway_id"};

// In code-point order, the order the failure text lists them in.
constexpr std::array<std::string_view, 10> kRequiredFiles = {
    "gateway_runtime/__init__.py",   "gateway_runtime/cloud_bridge.py",
    "gateway_runtime/gateway.py",    "gateway_runtime/http_api.py",
    "gateway_runtime/local_auth.py", "gateway_runtime/mqtt.py",
    "gateway_runtime/schedules.py",  "gateway_runtime/settings.py",
    "gateway_runtime/state.py",      "server.py"};

bool is_unsafe_path(std::string_view path) {
  if (path.starts_with('/') || path.find('\\') != std::string_view::npos) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::vector<std::string> sorted_paths(const Json& gateway_files) {
  std::vector<std::string> paths;
  paths.reserve(gateway_files.size());
  for (const auto& entry : gateway_files.items()) paths.push_back(entry.key());
  // std::string compares as unsigned bytes, and UTF-8's byte order is its
  // code-point order.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string file_marker(std::size_t number) {
  return "VORN_GATEWAY_FILE_" + std::to_string(number);
}

// A content line equal to its here-document's delimiter would end the
// document early and hand the lines after it to the shell as commands.
void require_carriable(std::string_view content, std::string_view marker, std::string_view name) {
  if (text::has_line(content, marker)) {
    throw Failure("Cloud installer payload contains a line equal to its here-document marker: " +
                  std::string(name));
  }
}

}  // namespace

std::string here_document_file(std::string_view path, std::string_view content,
                               std::string_view marker) {
  std::string out = "cat > " + exec::shell_quote(path) + " <<'";
  out += marker;
  out += "'\n";
  out += content;
  out += '\n';
  out += marker;
  return out;
}

Json accept_gateway_payload(const Json& payload) {
  std::vector<std::string> incomplete;
  for (const std::string_view name : kRequiredTexts) {
    const Json& value = json::member(payload, name);
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      incomplete.emplace_back(name);
    }
  }
  if (!incomplete.empty()) {
    throw Failure("Cloud installer payload is incomplete: " + text::join(incomplete, ", "));
  }

  const Json& files = json::member(payload, "gateway_files");
  if (!files.is_object()) {
    throw Failure("Cloud installer payload requires gateway_files. Update VORN Agent and retry.");
  }
  for (const auto& entry : files.items()) {
    const std::string& path = entry.key();
    const Json& content = entry.value();
    if (!content.is_string() || content.get_ref<const std::string&>().empty()) {
      throw Failure("Cloud installer payload contains an invalid Gateway file entry");
    }
    if (is_unsafe_path(path)) {
      throw Failure("Cloud installer payload contains an unsafe Gateway path: " + path);
    }
    if (path != "server.py" && !path.starts_with("gateway_runtime/")) {
      throw Failure("Cloud installer payload contains an unexpected Gateway path: " + path);
    }
  }
  std::vector<std::string> missing;
  for (const std::string_view path : kRequiredFiles) {
    if (!files.contains(path)) missing.emplace_back(path);
  }
  if (!missing.empty()) {
    throw Failure("Cloud installer payload is missing Gateway files: " + text::join(missing, ", "));
  }

  const std::vector<std::string> paths = sorted_paths(files);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    require_carriable(files[paths[i]].get_ref<const std::string&>(), file_marker(i + 1), paths[i]);
  }
  require_carriable(payload["cloud_json"].get_ref<const std::string&>(), kCloudJsonMarker,
                    "cloud_json");
  require_carriable(payload["config_json"].get_ref<const std::string&>(), kConfigJsonMarker,
                    "config_json");
  require_carriable(payload["service_text"].get_ref<const std::string&>(), kServiceMarker,
                    "service_text");

  Json accepted = Json::object();
  for (const std::string_view name : kRequiredTexts) accepted[std::string(name)] = payload[name];
  accepted["gateway_files"] = files;
  return accepted;
}

Json gateway_payload_from_cloud(std::string_view token, std::string_view api_base) {
  return accept_gateway_payload(
      cloud::cloud_get_json(cloud::install_endpoint(api_base, token, "/agent-payload")));
}

std::string gateway_bundle_write_script(const Json& gateway_files) {
  const std::vector<std::string> paths = sorted_paths(gateway_files);
  std::string script;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string target = std::string(kStagingDir) + "/" + paths[i];
    const std::string marker = file_marker(i + 1);
    if (i > 0) script += '\n';
    script += "mkdir -p " + exec::shell_quote(target.substr(0, target.rfind('/'))) + '\n';
    script +=
        here_document_file(target, gateway_files[paths[i]].get_ref<const std::string&>(), marker);
  }
  return script;
}

}  // namespace vorn::wirenboard
