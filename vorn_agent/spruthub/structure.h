#pragma once

#include "vorn_agent/core/json.h"

namespace vorn::spruthub {

// POST /v1/spruthub/... : the hub storage structure scan.
Json spruthub_structure(const Json& request);

}  // namespace vorn::spruthub
