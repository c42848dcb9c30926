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
constexpr std::array<std::string_view, 3> kHereDocumentTexts = {"cloud_json", "config_json",
                                                                "service_text"};

// In code-point order, the order the failure text lists them in.
constexpr std::array<std::string_view, 10> kRequiredFiles = {
    "gateway_runtime/__init__.py",   "gateway_runtime/cloud_bridge.py",
    "gateway_runtime/gateway.py",    "gateway_runtime/http_api.py",
    "gateway_runtime/local_auth.py", "gateway_runtime/mqtt.py",
    "gateway_runtime/schedules.py",  "gateway_runtime/settings.py",
    "gateway_runtime/state.py",      "server.py"};

// C0, DEL and C1 (U+0080..U+009F).
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Code points are decoded, so that the continuation bytes of UTF-8 letters
// are not taken for C1.
bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(text::next_code_point(text, pos))) return true;
  }
  return false;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A path as a failure text shows it: each control character as \uXXXX, so
// that a NUL does not cut the text short and none reaches a terminal.
std::string shown_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t pos = 0; pos < path.size();) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(path, pos);
    if (is_control(cp)) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0x0F];
    } else {
      out += path.substr(start, pos - start);
    }
  }
  return out;
}

// A path is checked on the bytes bash will read, so none of them may change
// on the way: bash drops NUL bytes as it reads the script (".\0." becomes a
// ".." segment after this check) and the runner turns CR into LF. The other
// control characters have no place in a file name either.
bool is_unsafe_path(std::string_view path) {
  if (path.starts_with('/') || path.find('\\') != std::string_view::npos ||
      has_control_character(path)) {
    return true;
  }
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
// document early and hand the lines after it to the shell as commands. The
// lines are those bash reads: after the runner's line-end normalisation and
// without the NUL bytes bash drops.
void require_carriable(std::string_view content, std::string_view marker, std::string_view name) {
  std::string read = text::normalize_newlines(content);
  std::erase(read, '\0');
  if (text::has_line(read, marker)) {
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
    // bash would drop a NUL byte from the file, and with it perhaps what
    // tells a line from its here-document's delimiter.
    if (!content.is_string() || content.get_ref<const std::string&>().empty() ||
        has_nul(content.get_ref<const std::string&>())) {
      throw Failure("Cloud installer payload contains an invalid Gateway file entry");
    }
    if (is_unsafe_path(path)) {
      throw Failure("Cloud installer payload contains an unsafe Gateway path: " + shown_path(path));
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

  // The three texts go into here-documents, the id into a quoted word and the
  // line the script prints: none may read differently to bash.
  for (const std::string_view name : kHereDocumentTexts) {
    if (has_nul(payload[name].get_ref<const std::string&>())) {
      throw Failure("Cloud installer payload contains a NUL byte: " + std::string(name));
    }
  }
  if (has_control_character(payload["gateway_id"].get_ref<const std::string&>())) {
    throw Failure("Cloud installer payload contains a control character: gateway_id");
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
