#pragma once

#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"

// Installing the VORN Gateway that the cloud supplies on a Wiren Board
// controller ("install_new", "replace_after_backup"): the payload, the
// controller's state, one install script, progress reports to the cloud.
namespace vorn::wirenboard {

// What the existing-gateway check found.
struct GatewayFindings {
  bool gateway_present = false;  // cloud_json, service_unit, service_file or service_active
  bool leftover_folder = false;  // stale_gateway_dir
};

// Reads the check's cleaned output, one word a line.
GatewayFindings gateway_findings(std::string_view output);

// The install script for an accepted payload: the payload's texts only ever
// inside quoted here-documents, the gateway id shell-quoted.
std::string gateway_install_script(const Json& payload);

// POST /v1/install for the two install modes. Returns {ok, mode, gateway_id,
// output} or throws Failure with the installer's text.
Json install_gateway_via_agent(const Json& request);

}  // namespace vorn::wirenboard
