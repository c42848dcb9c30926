#pragma once

#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"

// The two JSON calls the agent makes to the VORN cloud, and the progress
// reports of a running install or removal. Failures are vorn::Failure with
// the texts the installer's page shows; answer bodies in them are masked.
namespace vorn::cloud {

// POSTs `body` (JSON, non-ASCII written as \u escapes) with 20 s for each
// network step; returns the parsed answer, whatever JSON value it is (an
// empty body is the empty object). Throws:
//   "Cloud returned <status>: <masked body>"  for any status but 2xx
//                                             (redirects are not followed)
//   "Cloud request failed: <description>"     when the cloud was not reached
//                                             (resolution, connection, TLS)
//   the platform's text                        for a stall or a dropped
//                                             connection after connecting
//   the JSON parser's message                  for a body that is not JSON
//                                             (without the bytes it quotes)
Json post_json(const std::string& url, const Json& body);

// GETs `url` with 25 s for each network step; the answer must be a JSON
// object. Throws as post_json, and "Cloud returned invalid JSON: <message>"
// or "Cloud returned unexpected payload" for a body that is not an object.
Json cloud_get_json(const std::string& url);

// Posts {stage, status, message} to the job's progress endpoint and swallows
// every failure: an unreachable cloud delays an operation, never stops it.
void installer_progress(std::string_view api_base, std::string_view token, std::string_view stage,
                        std::string_view status, std::string_view message) noexcept;

}  // namespace vorn::cloud
