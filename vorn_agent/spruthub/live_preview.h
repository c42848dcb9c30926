#pragma once

#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"

// The live preview: a running hub read through its own JSON-RPC interface
// ("room.list", "accessory.list", "service.types" after the login) and
// turned into rooms, devices with their Wiren Board topics, the live
// diagnostics and the import proposal. It only reads, and the hub's token
// lives in memory for the one call.
namespace vorn::spruthub {

// "ws://<host>:<port>/spruthub".
std::string spruthub_live_endpoint(std::string_view host, long long port);

// The live preview result for the hub's three answers as received (the
// service-types answer may be {"error": text} when that request failed).
Json spruthub_live_result(std::string_view host, std::string_view endpoint,
                          const Json& rooms_payload, const Json& accessories_payload,
                          const Json& service_types_payload);

// POST /v1/sprut/live-preview and /v1/spruthub/live-preview: the live preview
// result, or the login's auth-required result with `host` and `endpoint`.
// Throws Failure: "SprutHub live API недоступен: ..." when the hub cannot be
// reached or spoken with, and the client's own text for a frame that is not
// UTF-8 JSON.
Json spruthub_live_preview(const Json& request);

}  // namespace vorn::spruthub
