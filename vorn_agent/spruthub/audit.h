#pragma once

#include "vorn_agent/core/json.h"

namespace vorn::spruthub {

// POST /v1/spruthub/... : the hub presence audit.
Json spruthub_audit(const Json& request);

}  // namespace vorn::spruthub
