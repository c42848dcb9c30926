#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Test peers (the programs under tests/peers) run as children of the test.
// A peer says it is ready by printing "ready PORT" on standard output once it
// listens, so tests wait for that line instead of sleeping.
namespace vorn::testing {

class PeerProcess {
 public:
  // Starts `argv` (argv[0] is looked up on PATH) with standard input on
  // /dev/null and standard error passed through, and waits up to
  // `timeout_seconds` for its ready line. Throws std::runtime_error when the
  // peer ends or stays silent instead. The peer is killed when the test
  // process dies.
  explicit PeerProcess(const std::vector<std::string>& argv, double timeout_seconds = 20);
  // Kills the peer and waits for it.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  void stop();

  pid_t pid_ = -1;
  int out_ = -1;  // read end of the peer's standard output
  std::uint16_t port_ = 0;
};

}  // namespace vorn::testing
