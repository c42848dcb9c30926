#pragma once

#include <string>

#include "vorn_agent/core/json.h"

// The light first look at a Wiren Board controller: the VORN Gateway's state
// endpoint and three TCP ports, without a login and without any secret.
namespace vorn::wirenboard {

inline constexpr int kGatewayPort = 8088;
inline constexpr int kMqttPort = 1883;
inline constexpr int kServiceAccessPort = 22;

// The port probe record: {ok, port, latency_ms} when a TCP connection to the
// host and port was established within the time-out (closed at once, nothing
// sent), else {ok, port, error} with the system's text. Never throws.
Json check_tcp(const std::string& host, int port, double timeout_seconds = 2.0);

// The state fetch record of one GET of `url`, made directly (never through a
// proxy): {ok: true, data} with the parsed body (an empty body is {}),
// {ok: false, error} when the request failed or the answer had an HTTP error
// status, {ok: false, error: "response is not JSON", preview} when the body
// does not parse. Never throws.
Json get_json(const std::string& url, double timeout_seconds = 4);

// The gateway summary of the preflight record for a state fetch record of
// `url`. Throws Failure when a fetched state has a shape the gateway never
// gives: not an object, a `status` or `project` that is not an object, or
// `rooms` that is not an array of objects (null counts as absent for all
// three).
Json gateway_summary(const std::string& url, const Json& fetch);

// POST /v1/preflight: reads `host` and returns the preflight record. Fails
// only for a missing or blank host and for a state of the wrong shape.
Json preflight_wb(const Json& request);

}  // namespace vorn::wirenboard
