#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"

// Reading the VORN Gateway's credentials file, /opt/vorn-gateway/cloud.json,
// as a remote command prints it or as the cloud supplies it. The parsing is
// tolerant of SSH noise, byte order marks and text around the object, and
// never fails: every problem of the text becomes a shape of the result.
namespace vorn::cloud {

// The command that prints the credentials file; a missing file prints nothing.
inline constexpr const char* kCloudJsonReadCommand =
    "cat /opt/vorn-gateway/cloud.json 2>/dev/null || true";

// The normalised member names that carry the three values the agent reads.
inline const std::initializer_list<std::string_view> kGatewayIdKeys = {"gatewayid", "gateway"};
inline const std::initializer_list<std::string_view> kGatewayTokenKeys = {
    "token", "gatewaykey", "gatewaytoken", "gatewaysecret"};
inline const std::initializer_list<std::string_view> kApiBaseKeys = {"base", "apibase", "baseurl"};

// The text of the first complete JSON object in `text` (trimmed, leading byte
// order marks removed), or that whole text when it holds none.
std::string extract_json_object_from_text(std::string_view text);

// The first member, at any depth, whose normalised name (lower case, then
// only a-z and 0-9 kept) is one of `names` and whose value is a string or an
// integer, as trimmed text; "" when none. An object's own members win over
// nested ones and decide even when empty; earlier members win over later.
// `names` are normalised names (lower case a-z0-9 only).
std::string first_string_value(const Json& value, std::initializer_list<std::string_view> names);

// The cloud.json parse result, one of three shapes:
//   {found: false}
//   {found: true, valid: true, data, gateway_id, api_base, has_gateway_token}
//   {found: true, valid: false, parse_error, raw_preview}
// `data` holds the gateway token in clear and must not leave the agent.
Json parse_cloud_json_payload(std::string_view raw);

// The same without `data`: the only form that may go into an answer.
Json parse_existing_cloud_json(std::string_view raw);

// Held for the one request that asked for them; never logged or returned.
struct GatewayCredentials {
  std::string gateway_id;
  std::string gateway_token;
};

// Reads the file over SSH on the request's target and takes the gateway id
// and token from it; throws vorn::Failure when it cannot.
GatewayCredentials read_cloud_json_secret(const Json& request);

}  // namespace vorn::cloud
