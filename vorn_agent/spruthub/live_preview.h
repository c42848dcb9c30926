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
// UTF-8 JSON. Runs in a child process once
// run_live_previews_in_child_processes was called, else in this one.
Json spruthub_live_preview(const Json& request);

// The same, always in this process.
Json spruthub_live_preview_in_this_process(const Json& request);

// From now on each live preview runs in a short-lived child: `program`
// started with VORN_AGENT_HUB_HELPER=1 in its environment, which must then
// call serve_live_preview_helper() before anything else. Call it once, before
// any request thread starts. The hub's answers take tens of MiB once parsed,
// in many small pieces that a heap keeps, and the link's random source and
// digests load libcrypto's pages; all of it goes away with the child. The
// request (the hub's password in it) goes to the child on its standard input.
void run_live_previews_in_child_processes(std::string program);

// True in a process started for one live preview.
bool is_live_preview_helper();

// Reads one request from standard input, runs the live preview, writes its
// result or failure to standard output; returns the exit status.
int serve_live_preview_helper();

}  // namespace vorn::spruthub
