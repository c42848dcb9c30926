#pragma once

#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"

// The VORN Gateway's files as the cloud supplies them for one installation,
// checked strictly before any of it reaches a controller, and the shell text
// that recreates the program files in the staging folder.
namespace vorn::wirenboard {

inline constexpr std::string_view kStagingDir = "/tmp/vorn-install";

// The here-document delimiters of the three texts the install script stages.
inline constexpr std::string_view kCloudJsonMarker = "VORN_CLOUD_JSON";
inline constexpr std::string_view kConfigJsonMarker = "VORN_CONFIG_JSON";
inline constexpr std::string_view kServiceMarker = "VORN_SERVICE";

// Checks a payload the cloud returned and keeps what the agent uses:
// {cloud_json, config_json, service_text, gateway_id, gateway_files}. Throws
// Failure with the installer's text for the first check that fails. Values
// are judged on the bytes bash reads from the install script, so a path may
// hold no control character, a text no NUL byte, the gateway id neither.
Json accept_gateway_payload(const Json& payload);

// Fetches the payload of the job named by `token` from `api_base` and
// accepts it.
Json gateway_payload_from_cloud(std::string_view token, std::string_view api_base);

// "cat > '<path>' <<'<marker>'", the content and the marker on a line of its
// own: the file written with the content and one newline, nothing expanded.
// The content must hold no line equal to the marker (the payload check makes
// sure of that). Ends without a newline.
std::string here_document_file(std::string_view path, std::string_view content,
                               std::string_view marker);

// One block per file, in code-point order of the paths and numbered from 1:
// mkdir -p of the file's folder, then cat into the file from a here-document
// whose quoted delimiter VORN_GATEWAY_FILE_<n> keeps the content literal.
// Blocks are joined by newlines; the last ends without one.
std::string gateway_bundle_write_script(const Json& gateway_files);

}  // namespace vorn::wirenboard
