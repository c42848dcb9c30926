#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn_agent/core/json.h"

// The read-only survey of a Wiren Board controller over SSH: the system's
// facts, the VORN Gateway's presence and credentials file (never its
// secrets), Sprut.hub traces and the fixed cleanup guidance.
namespace vorn::wirenboard {

// Whether a VORN Gateway is on the controller: a non-empty credentials file
// (even one that is not JSON), a path line naming /opt/vorn-gateway, or a
// vorn-gateway unit in the services text. Backups and temporary or log
// leftovers do not count: they outlive a removal.
bool gateway_present_in_audit(const std::vector<std::string>& vorn_paths, std::string_view services,
                              const Json& cloud_json);

// POST /v1/audit: the connectivity check, then eight fixed commands, each
// over its own SSH connection; returns the audit record. Fails only for an
// invalid SSH target and a failed connectivity check.
Json audit_wb(const Json& request);

}  // namespace vorn::wirenboard
