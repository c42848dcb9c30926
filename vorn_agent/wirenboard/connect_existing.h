#pragma once

#include "vorn_agent/core/json.h"

// Attaching the VORN Gateway a controller already runs to a new installation
// job (POST /v1/install with "connect_existing"): the gateway's id and token
// go from the controller's credentials file to the cloud; the controller is
// not changed.
namespace vorn::wirenboard {

// Returns {ok, mode, gateway_id, cloud} (the cloud's answer as parsed) or
// throws Failure with the installer's text. The gateway token is never part
// of the answer.
Json connect_existing(const Json& request);

}  // namespace vorn::wirenboard
