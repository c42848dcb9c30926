#pragma once

#include "vorn_agent/core/json.h"

// The operations behind the POST routes that this build does not carry yet.
// Each reads its required inputs the way the real operation starts, so that
// requests fail with the same texts, and then refuses with a clear text.
namespace vorn::server {

Json spruthub_live_preview(const Json& request);

}  // namespace vorn::server
