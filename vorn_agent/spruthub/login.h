#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "vorn_agent/core/json.h"
#include "vorn_agent/spruthub/jsonrpc_client.h"

// The hub's login conversation: "account.auth" and "account.answer" until the
// hub hands out a token, or an auth-required result that tells the installer
// which input is missing or why the hub refused.
namespace vorn::spruthub {

// A non-empty token and null, or an empty token and the auth-required result.
// Throws SprutHubLinkError when the hub does not finish within ten turns, and
// passes the client's failures on.
std::pair<std::string, Json> spruthub_live_token(SprutHubJsonRpc& client, std::string_view email,
                                                 std::string_view password);

Json spruthub_auth_required(const Json& question, const Json& label, std::string_view message);

std::string spruthub_question_type(const Json& payload);

// The payload's `label` member; null when absent or when the payload is not
// an object.
Json spruthub_auth_label(const Json& payload);

// Depth first through objects and lists; empty when no token member holds a
// string of at least 8 characters.
std::string spruthub_find_token(const Json& value);

std::string spruthub_failure_message(const Json& payload, std::string_view fallback);

}  // namespace vorn::spruthub
