#include "vorn_agent/core/tls_client.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/peer_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/tcp.h"

// The TLS client against the hub simulator's wss mode (Python's ssl, which is
// OpenSSL: someone else's TLS), with certificates from a test CA.
namespace vorn::tls {
namespace {

using testing::PeerProcess;
using testing::ScopedEnv;
using testing::TempDir;

const char* const kSimulator = vorn::testing::source_path("/tests/peers/hub_simulator.py");
constexpr const char* kPython = "/usr/bin/python3";

// RFC 6455's example key and the answer it must get.
constexpr const char* kUpgrade =
    "GET /spruthub HTTP/1.1\r\nHost: hub\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: json-rpc\r\n\r\n";
constexpr const char* kAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// A close frame with code 1000 as the hub sends it, and the client's masked
// answer (a zero key leaves the payload as it is).
const std::string kHubClose("\x88\x02\x03\xe8", 4);
const std::string kClientClose("\x88\x82\x00\x00\x00\x00\x03\xe8", 8);

// The CA the system trusts during these tests. On Linux one is made here and
// named by SSL_CERT_FILE. Windows has no such variable: its store is what it
// trusts (Wine builds the store from the Unix bundle as it starts), so a
// harness that put a CA there (tests/support/in-wine.sh --peers) names the
// folder with its ca.pem and ca.key in VORN_TEST_TRUSTED_CA; without one the
// cases that need trust are skipped. The hub simulator makes the leaf
// certificates from it: a program under Wine cannot run openssl.
class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trusted_ca_ = platform::env("VORN_TEST_TRUSTED_CA");
#if !defined(_WIN32)
    if (trusted_ca_.empty()) {
      dir_ = new TempDir;
      const std::string ca = dir_->file("trusted");
      const std::string command =
          "mkdir '" + ca + "' && cd '" + ca +
          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
          "-keyout ca.key -out ca.pem -days 2 -subj /CN=vorn-test-trusted "
          "-addext basicConstraints=critical,CA:TRUE 2>/dev/null";
      ASSERT_EQ(std::system(("sh -c \"" + command + "\"").c_str()), 0) << command;
      trusted_ca_ = ca;
    }
#endif
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The trust store as the case wants it: the trusted CA, or none that
  // signed the peer's certificate.
  static std::optional<std::string> trust_file() {
    return trusted_ca_.empty() ? std::nullopt : std::optional(trusted_ca_ + "/ca.pem");
  }

  static TempDir* dir_;
  static std::string trusted_ca_;
};

TempDir* TlsClientTest::dir_ = nullptr;
std::string TlsClientTest::trusted_ca_;

// The hub simulator serving wss with a certificate it makes for the subject
// alternative names `san`, signed by the CA in the folder `ca` (by a CA of
// its own that nothing trusts, when ""), or plain ws when `san` is empty;
// its scenario closes each connection at once.
std::unique_ptr<PeerProcess> start_hub(const TempDir& dir, const std::string& san,
                                       const std::string& ca) {
  {
    std::ofstream scenario(dir.file("scenario.json"));
    scenario << R"({"on_open": [{"close": 1000}], "then": null})";
  }
  std::vector<std::string> argv = {kPython, kSimulator, "--scenario", dir.file("scenario.json")};
  if (!san.empty()) argv.insert(argv.end(), {"--tls-names", san});
  if (!ca.empty()) argv.insert(argv.end(), {"--tls-ca", ca});
  return std::make_unique<PeerProcess>(argv);
}

Clock::time_point soon() { return Clock::now() + std::chrono::seconds(10); }

net::Socket connect_to(std::uint16_t port) {
  tcp::Connection connection = tcp::connect("127.0.0.1", port, soon());
  EXPECT_TRUE(connection.ok()) << connection.error;
  return std::move(connection.socket);
}

// The handshake's failure text, or "" when it succeeded.
std::string handshake_failure(std::uint16_t port, const std::string& host) {
  const net::Socket socket = connect_to(port);
  Client client(socket.get());
  try {
    client.handshake(host, soon());
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::tls) << e.what();
    return e.what();
  }
  return "";
}

TEST_F(TlsClientTest, ChecksThePeerAgainstTheTrustStoreAndTheNameItWasReachedBy) {
  const struct {
    const char* name;
    const char* san;
    const char* host;
    bool trusted;         // whether the certificate's CA is the one the system trusts
    const char* refusal;  // how the failure text begins; "" when the handshake succeeds
  } cases[] = {
      {"a name it lists", "DNS:localhost", "localhost", true, ""},
      {"an address it lists", "DNS:localhost,IP:127.0.0.1", "127.0.0.1", true, ""},
      {"names are matched without regard to case", "DNS:LocalHost", "localhost", true, ""},
      {"another name", "DNS:hub.invalid,IP:127.0.0.1", "localhost", true,
       "TLS handshake failed: hostname mismatch"},
      {"a name that only starts the same", "DNS:localhost.invalid", "localhost", true,
       "TLS handshake failed: hostname mismatch"},
      {"an address it does not list", "DNS:localhost,IP:127.0.0.2", "127.0.0.1", true,
       "TLS handshake failed: IP address mismatch"},
      // An address written as a DNS name binds nothing: only IP entries do.
      {"an address as a DNS name", "DNS:127.0.0.1", "127.0.0.1", true,
       "TLS handshake failed: IP address mismatch"},
      {"a CA the system does not trust", "DNS:localhost,IP:127.0.0.1", "localhost", false,
       "TLS handshake failed: unable to get local issuer certificate"},
  };
  int skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trusted && trusted_ca_.empty()) {
      ++skipped;
      continue;
    }
    TempDir peer_dir;
    const auto hub = start_hub(peer_dir, c.san, c.trusted ? trusted_ca_ : "");
    const ScopedEnv trust("SSL_CERT_FILE", trust_file());
    const std::string failure = handshake_failure(hub->port(), c.host);
    if (*c.refusal == '\0') {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_EQ(failure.rfind(c.refusal, 0), 0u) << failure;
      EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << failure;
    }
  }
  if (skipped > 0) {
    GTEST_SKIP() << skipped << " cases need a CA the system trusts: set VORN_TEST_TRUSTED_CA";
  }
}

// Whatever a peer that speaks no TLS sends, the handshake fails with the
// step named and without waiting for the deadline.
TEST_F(TlsClientTest, APeerThatSpeaksNoTlsFailsTheHandshake) {
  TempDir peer_dir;
  const auto plain = start_hub(peer_dir, "", "");
  const std::string failure = handshake_failure(plain->port(), "localhost");
  EXPECT_EQ(failure.rfind("TLS handshake failed", 0), 0u) << failure;
}

// Data crosses both ways, and the peer's close (a TLS close_notify, then the
// end of the connection) reads as the end, as often as it is asked.
TEST_F(TlsClientTest, CarriesDataBothWaysAndReadsThePeersCloseAsTheEnd) {
  if (trusted_ca_.empty()) GTEST_SKIP() << "no CA the system trusts: set VORN_TEST_TRUSTED_CA";
  TempDir peer_dir;
  const auto hub = start_hub(peer_dir, "DNS:localhost", trusted_ca_);
  const ScopedEnv trust("SSL_CERT_FILE", trust_file());
  const net::Socket socket = connect_to(hub->port());
  Client client(socket.get());
  client.handshake("localhost", soon());
  client.write_all(kUpgrade, soon());
  std::string received;
  std::array<char, 7> chunk{};  // small, so that records are read in pieces
  while (received.find(kHubClose, received.find("\r\n\r\n")) == std::string::npos) {
    const std::size_t got = client.read_some(chunk.data(), chunk.size(), soon());
    ASSERT_GT(got, 0u) << "ended early after: " << received;
    received.append(chunk.data(), got);
  }
  EXPECT_EQ(received.rfind("HTTP/1.1 101 ", 0), 0u) << received;
  EXPECT_NE(received.find(kAccept), std::string::npos) << received;
  client.write_all(kClientClose, soon());
  std::size_t after = 0;
  while (const std::size_t got = client.read_some(chunk.data(), chunk.size(), soon())) {
    after += got;
  }
  EXPECT_EQ(after, 0u) << "nothing follows the hub's close frame";
  EXPECT_EQ(client.read_some(chunk.data(), chunk.size(), soon()), 0u);
}

}  // namespace
}  // namespace vorn::tls
