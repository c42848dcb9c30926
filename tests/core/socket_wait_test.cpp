#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/build_paths.h"
#include "tests/support/peer_process.h"
#include "vorn_agent/core/socket.h"
#include "vorn_agent/core/tcp.h"

// Waiting on a connection against a peer that closes it at every moment of
// the wait, the first microseconds included (tests/peers/closing_peer.py).
namespace vorn::net {
namespace {

using Clock = std::chrono::steady_clock;
using testing::PeerProcess;

const char* const kPeer = vorn::testing::source_path("/tests/peers/closing_peer.py");

// Under Wine a select() that named the socket in both its read and its
// exception set once in a few hundred rounds missed an end that landed
// between the server's checks of the two; at the wait's time-out the server
// then died, and every program of its prefix hung.
TEST(SocketWait, AWaitToReadSeesThePeersEndWheneverItLands) {
  PeerProcess peer({"/usr/bin/python3", kPeer});
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    tcp::Connection connection =
        tcp::connect("127.0.0.1", peer.port(), Clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(connection.ok()) << "round " << round << ": " << connection.error;
    ASSERT_TRUE(shutdown_send(connection.socket.get())) << "round " << round;
    ASSERT_EQ(
        wait(connection.socket.get(), Direction::read, Clock::now() + std::chrono::seconds(10)),
        core::Wait::ready)
        << "round " << round;
    char byte = 0;
    ASSERT_EQ(receive(connection.socket.get(), &byte, 1), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace vorn::net
