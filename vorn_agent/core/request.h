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

// Fails with "<name> must not contain control characters" when `value`
// holds one (U+0000 to U+001F, U+007F). A host, user name or password goes on
// to a command line, a C string or a login, where a NUL ends it early
// ("root@other-host\0" would log in elsewhere) and a line end starts another
// line.
void refuse_control_characters(std::string_view name, std::string_view value);

// The named member, or nullptr when it is missing; a body that is not an
// object fails as in require_string.
const Json* member(const Json& request, std::string_view name);

}  // namespace vorn::request
