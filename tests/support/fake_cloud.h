#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/core/json.h"

// The VORN cloud's installer endpoints for one test: tests/peers/fake_cloud.py
// on 127.0.0.1, over HTTP or over HTTPS with a certificate from a test CA it
// makes at start. It records every request and answers as the test tells it.
// Once one is made, the test process (and what it starts) bypasses any proxy
// named in the environment, so that its requests reach loopback and nothing else.
namespace vorn::testing {

class FakeCloud {
 public:
  // The certificate an HTTPS cloud presents: signed by the test CA for
  // localhost and 127.0.0.1, signed by it for another name only, signed by it
  // but expired, or signed by itself.
  enum class Tls { none, good, other_name, expired, self_signed };

  explicit FakeCloud(Tls tls = Tls::none);

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/integrator" or "https://localhost:PORT/integrator".
  std::string install_url() const;
  // The test CA's certificate (PEM), for SSL_CERT_FILE; empty over HTTP.
  std::string ca_file() const;

  // What GET /install/<token>/agent-payload answers (status 200, as JSON).
  void set_payload(const Json& payload);

  // How requests whose method is `method` and whose path ends with `suffix`
  // (for example "/progress") are answered from now on, replacing any rule
  // for the same pair. `rule` is one of:
  //   {"status": N, "body": "text", "content_type": "..."}  that answer
  //       (optional: "headers": {name: value}; "body_base64" for raw bytes;
  //       "drip": seconds before each byte of the body)
  //   {"stall": seconds}   read the request, then send nothing for that long
  //   {"close": true}      read the request, then close without an answer
  // Without a rule: progress answers {"ok": true}, connect-existing answers
  // {"ok": true, "connected": true}, agent-payload the payload (404 when none
  // was set), anything else 404.
  void answer(const std::string& method, const std::string& suffix, const Json& rule);

  // Every request received so far, in order, each {"method", "path",
  // "headers": [[name, value], ...], "body"} (the body as text).
  std::vector<Json> requests() const;
  // The bodies of the POSTs to .../progress, parsed, in order.
  std::vector<Json> progress_reports() const;
  // Forgets the requests received so far.
  void clear_requests();

 private:
  // The peer re-reads the rules file on every request; it is replaced whole.
  void write_rules() const;

  TempDir dir_;
  Tls tls_;
  Json payload_;                // null until set_payload
  Json rules_ = Json::array();  // [{"method", "suffix", "rule"}, ...]
  std::size_t seen_bytes_ = 0;  // of the request log, forgotten by clear_requests
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace vorn::testing
