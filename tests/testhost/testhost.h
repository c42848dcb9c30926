#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn_agent/core/fd.h"

// The isolated Linux test hosts that tests/testhost/testhost.sh makes for a
// build tree (see README.md beside this file). Tests that use them live in
// *_host_test.cpp files and run inside the hosts' client namespace, where
// root's ~/.ssh holds the test client key that every host accepts.
namespace vorn::testhost {

struct Host {
  std::string name;
  std::string address;  // the host's own address, e.g. "10.213.1.2"
};

// The host of that name (one of the table in README.md, e.g. "wb1"); throws
// std::runtime_error when the hosts are not up or none has that name.
const Host& host(std::string_view name);

// root's password on every host, new at each `up`.
std::string password();

// (Not "Run": inside a TEST body that name is gtest's own Test::Run.)
struct RunResult {
  int exit_code;  // 128 + the signal number for a death by signal, -1 when it never ran
  std::string out;
  std::string err;
};

// Runs `argv` here, in the client namespace (argv[0] looked up on PATH, no
// shell), with `input` on its standard input, and captures both streams.
// After 60 seconds the run is killed (exit_code 128 + 9).
RunResult run(const std::vector<std::string>& argv, const std::string& input = "");

// Runs `shell_command` under `sh -c` inside the host, as root with an SSH
// login's PATH (the systemctl and docker stand-ins first), for seeding and
// inspecting it. Returns when the command ends; what it left running in the
// background keeps going.
RunResult run_in(const Host& host, const std::string& shell_command, const std::string& input = "");

// Gives the host a new ed25519 host key; the next connection gets it.
void regenerate_host_key(const Host& host);

// The host key the host presents now: "ssh-ed25519 AAAA...".
std::string host_public_key_line(const Host& host);

// Holds the host's lock file: tests that change a host's state (its key, its
// services, its containers) take it, so they run one at a time on that host
// while other tests use it.
class HostLock {
 public:
  explicit HostLock(const Host& host);
  HostLock(HostLock&&) = default;
  HostLock& operator=(HostLock&&) = default;

 private:
  core::UniqueFd fd_;  // flock(2) on it; closing it releases the lock
};

HostLock lock(const Host& host);

// The agent's fixed port in the client namespace, which every host test
// program shares: a test that runs the real program holds it meanwhile.
class AgentPortLock {
 public:
  AgentPortLock();

 private:
  core::UniqueFd fd_;
};

}  // namespace vorn::testhost
