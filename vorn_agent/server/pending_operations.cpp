/*
 * Checks a preview request's host, then its port, and ends every call in a Failure, so the first
 * bad input decides which text the caller gets.
 */
#include "vorn_agent/server/pending_operations.h"

#include <cmath>
#include <string>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/exec/ssh_target.h"

namespace vorn::server {
namespace {

// Being noreturn lets a caller that returns Json end here without a return statement.
[[noreturn]] void not_available(const std::string& mode) {
  throw Failure(mode + " is not available in this build of VORN Agent yet");
}

// The hub's port: absent or empty means 7777; otherwise a whole number.
long long spruthub_port(const Json& request) {
  const Json* value = request::member(request, "spruthub_port");
  if (value == nullptr || json::is_empty(*value)) return 7777;
  const std::optional<long long> port = json::whole_number(*value);
  if (!port) throw Failure("spruthub_port is not a whole number: " + json::dump(*value));
  return *port;
}

}  // namespace

Json spruthub_live_preview(const Json& request) {
  const Json* host = request::member(request, "host");
  // A missing host becomes a null Json, so the pointer is never dereferenced when absent.
  if (exec::vorn_compact(host == nullptr ? Json() : *host, 120).empty()) {
    throw Failure("Нужен IP Wiren Board, где открыт SprutHub.");
  }
  // Called only for its throw; the port itself is dropped.
  spruthub_port(request);
  not_available("spruthub_live_preview");
}

}  // namespace vorn::server
