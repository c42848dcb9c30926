#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vorn_agent/core/socket.h"

// Plain TCP client connections: the port probes of a controller and the
// transport under the hub's WebSocket client.
namespace vorn::tcp {

// Which step failed, for callers that answer each differently.
enum class Problem { none, resolve, timeout, connect };

struct Connection {
  net::Socket socket;  // connected and non-blocking; empty when the attempt failed
  std::string error;   // the system's text for the failure; empty on success
  Problem problem = Problem::none;

  bool ok() const { return socket.valid(); }
};

// Resolves `host` (a name or an address literal) and connects to `port`,
// trying each address in the order the resolver gives them, until one
// connects or `deadline` passes; the deadline covers resolution too. The
// failure texts are the system's: the resolver's ("Name or service not
// known"), the socket's ("Connection refused", "Network is unreachable"), or
// "timed out". When every address fails, the last failure is reported.
Connection connect(const std::string& host, std::uint16_t port,
                   std::chrono::steady_clock::time_point deadline);

}  // namespace vorn::tcp
