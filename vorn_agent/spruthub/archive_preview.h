#pragma once

#include "vorn_agent/core/json.h"

namespace vorn::spruthub {

// POST /v1/spruthub/... : the hub backup-archive preview.
Json spruthub_preview(const Json& request);

}  // namespace vorn::spruthub
