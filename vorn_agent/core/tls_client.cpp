/*
 * Turns the result of one bounded socket wait into control flow: readiness returns, while a
 * timeout or failed wait throws an Error of the matching kind.
 */
#include "vorn_agent/core/tls_client.h"

namespace vorn::tls {

void wait_for_socket(net::Handle socket, net::Direction direction,
                     std::chrono::steady_clock::time_point until) {
  switch (net::wait(socket, direction, until)) {
    case core::Wait::ready:
      return;
    case core::Wait::timeout:
      throw Error(Error::Kind::timed_out, "timed out");
    case core::Wait::error:
      throw Error(Error::Kind::socket, net::last_error_text());
  }
}

}  // namespace vorn::tls
