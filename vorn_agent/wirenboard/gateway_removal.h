#pragma once

#include "vorn_agent/core/json.h"

// Taking the VORN Gateway off a Wiren Board controller (POST /v1/install with
// "remove_gateway"), allowed only once the caller confirms a backup.
namespace vorn::wirenboard {

// Returns {ok, mode, removed, output} or throws Failure with the installer's
// text; reports its steps to the cloud.
Json remove_gateway_via_agent(const Json& request);

}  // namespace vorn::wirenboard
