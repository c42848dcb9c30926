#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_agent/core/text.h"

#if defined(_WIN32)
#include "vorn_agent/core/socket.h"
#endif

// Test peers (the programs under tests/peers) run as children of the test.
// A peer says it is ready by printing "ready PORT" on standard output once it
// listens, so tests wait for that line instead of sleeping.
//
// A Windows test program under Wine cannot start a Linux program: there the
// peer is started by the Linux-side broker that runs the program
// (tests/support/peer_broker.py, named by VORN_PEER_BROKER), which relays
// the ready line and kills the peer when this side's connection closes.
// Windows paths in `argv` become the Linux paths Wine reads for them.
namespace vorn::testing {

// The port of a peer's "ready PORT" line, or nullopt for any other line.
inline std::optional<std::uint16_t> ready_port(std::string_view line) {
  if (line.rfind("ready ", 0) != 0) return std::nullopt;
  const auto port = text::parse_whole_number(line.substr(6));
  if (!port || *port <= 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

class PeerProcess {
 public:
  // Starts `argv` (argv[0] is looked up on PATH; under the broker it must
  // be python3 and argv[1] a script in tests/peers) with standard input on
  // /dev/null and standard error passed through, and waits up to
  // `timeout_seconds` for its ready line. Throws std::runtime_error when the
  // peer ends or stays silent instead. The peer is killed when the test
  // process dies.
  explicit PeerProcess(const std::vector<std::string>& argv, double timeout_seconds = 20);
  // Kills the peer and waits for it: once this returns, its port is closed.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t port() const { return port_; }
#if !defined(_WIN32)
  pid_t pid() const { return pid_; }
#endif

 private:
  void stop();

#if defined(_WIN32)
  net::Socket broker_;  // the peer lives as long as this connection
#else
  pid_t pid_ = -1;
  int out_ = -1;  // read end of the peer's standard output
#endif
  std::uint16_t port_ = 0;
};

}  // namespace vorn::testing
