// PeerProcess for the Windows test programs under Wine: the peer is a Linux
// program, started by the broker that runs this program
// (tests/support/peer_broker.py) and alive as long as the connection to it.
#include "tests/support/peer_process.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/tcp.h"
#include "vorn_agent/core/text.h"

namespace vorn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The broker answers in one short line; anything longer is no answer of it.
constexpr std::size_t kMaxAnswer = 4096;
// How long a closed connection may take to become a killed peer.
constexpr auto kStopWait = std::chrono::seconds(10);

std::uint16_t broker_port() {
  const std::string named = platform::env("VORN_PEER_BROKER");
  const auto port = text::parse_whole_number(named);
  if (!port || *port <= 0 || *port > 65535) {
    throw std::runtime_error(
        "VORN_PEER_BROKER names no port (\"" + named +
        "\"): run this program with its peers, tests/support/in-wine.sh PREFIX --peers PROGRAM");
  }
  return static_cast<std::uint16_t>(*port);
}

void send_all(net::Handle socket, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const long sent = net::send(socket, data.data(), data.size());
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && net::last_failure() == net::Failure::interrupted) continue;
    if (sent < 0 && net::last_failure() == net::Failure::would_block &&
        net::wait(socket, net::Direction::write, deadline) == core::Wait::ready) {
      continue;
    }
    throw std::runtime_error("cannot send to the peer broker: " + net::last_error_text());
  }
}

// The broker's answer line, without its line break.
std::string read_line(net::Handle socket, Clock::time_point deadline) {
  std::string seen;
  while (seen.find('\n') == std::string::npos) {
    if (seen.size() > kMaxAnswer) throw std::runtime_error("the peer broker's answer is too long");
    if (net::wait(socket, net::Direction::read, deadline) != core::Wait::ready) {
      throw std::runtime_error("the peer broker did not answer in time");
    }
    char buf[256];
    const long n = net::receive(socket, buf, sizeof buf);
    if (n < 0 && net::last_failure() != net::Failure::other) continue;
    if (n <= 0) throw std::runtime_error("the peer broker closed the connection: " + seen);
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen.substr(0, seen.find('\n'));
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& argv, double timeout_seconds) {
  if (argv.empty()) throw std::invalid_argument("no program");
  // The broker waits `timeout_seconds` for the peer; the margin is its own.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_seconds + 10));
  tcp::Connection connection = tcp::connect("127.0.0.1", broker_port(), deadline);
  if (!connection.ok())
    throw std::runtime_error("cannot reach the peer broker: " + connection.error);
  broker_ = std::move(connection.socket);
  const Json request = {{"argv", argv}, {"timeout", timeout_seconds}};
  send_all(broker_.get(), request.dump() + "\n", deadline);

  const std::string line = read_line(broker_.get(), deadline);
  if (const auto port = ready_port(line)) {
    port_ = *port;
    return;
  }
  stop();
  throw std::runtime_error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + line);
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::stop() {
  if (!broker_.valid()) return;
  // The broker kills the peer on the end of the stream and closes its side
  // once the peer is gone.
  (void)net::shutdown_send(broker_.get());
  const auto deadline = Clock::now() + kStopWait;
  for (;;) {
    if (net::wait(broker_.get(), net::Direction::read, deadline) != core::Wait::ready) break;
    char buf[256];
    const long n = net::receive(broker_.get(), buf, sizeof buf);
    if (n == 0 || (n < 0 && net::last_failure() == net::Failure::other)) break;
  }
  broker_.reset();
}

}  // namespace vorn::testing
