#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"

// Reading members of a request body (the JSON value of a POST).
namespace vorn::request {

// The named member as trimmed text. A missing member takes `fallback` when one
// is given; the value must be a string holding at least one non-white-space
// character, otherwise Failure(name + " is required"). A member present with
// null, a number or a blank string fails even when a fallback is given.
// A body that is not an object fails with "request body must be a JSON object".
std::string require_string(const Json& request, std::string_view name,
                           std::optional<std::string_view> fallback = std::nullopt);

// The named member, or nullptr when it is missing; a body that is not an
// object fails as in require_string.
const Json* member(const Json& request, std::string_view name);

}  // namespace vorn::request
