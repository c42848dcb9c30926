#include "vorn_agent/core/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

namespace vorn::tls {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// OpenSSL's queued error texts after the step's name; they name the cause,
// such as a failed certificate verification, and never carry payload bytes.
Error failure(const char* what, long verify = X509_V_OK) {
  std::string text = std::string("TLS ") + what + " failed";
  if (verify != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verify);
  }
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += ": ";
    text += buffer.data();
  }
  return Error(Error::Kind::tls, text);
}

bool is_ip_literal(const std::string& host) {
  std::array<unsigned char, 16> buffer{};
  return ::inet_pton(AF_INET, host.c_str(), buffer.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer.data()) == 1;
}

}  // namespace

struct Client::State {
  net::Handle socket;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;

  void wait(net::Direction direction, Clock::time_point until) const {
    wait_for_socket(socket, direction, until);
  }

  // Waits for what OpenSSL asks for; false when the error is final.
  bool ssl_wait(int result, Clock::time_point until) const {
    const int code = SSL_get_error(ssl.get(), result);
    if (code == SSL_ERROR_WANT_READ) {
      wait(net::Direction::read, until);
      return true;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
      wait(net::Direction::write, until);
      return true;
    }
    return false;
  }
};

Client::Client(net::Handle socket) : state_(std::make_unique<State>()) { state_->socket = socket; }

// What a failed step left queued on this thread is of no use to the next.
Client::~Client() {
  if (state_->ssl) ERR_clear_error();
}

void Client::handshake(const std::string& host, Clock::time_point deadline) {
  State& s = *state_;
  s.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!s.ctx) throw failure("context");
  // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR name others.
  if (SSL_CTX_set_default_verify_paths(s.ctx.get()) != 1) throw failure("trust store");
  SSL_CTX_set_verify(s.ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A peer that closes without close_notify has ended the session as well;
  // what it sent so far has been checked record by record.
  SSL_CTX_set_options(s.ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  s.ssl.reset(SSL_new(s.ctx.get()));
  if (!s.ssl) throw failure("session");
  if (is_ip_literal(host)) {
    // An address is checked against the certificate's IP entries, and is
    // never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl.get()), host.c_str()) != 1) {
      throw failure("address check");
    }
  } else {
    if (SSL_set1_host(s.ssl.get(), host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(s.ssl.get(), host.c_str()) != 1) {
      throw failure("host name check");
    }
  }
  if (SSL_set_fd(s.ssl.get(), static_cast<int>(s.socket)) != 1) throw failure("socket");
  for (;;) {
    const int result = SSL_connect(s.ssl.get());
    if (result == 1) return;
    if (!s.ssl_wait(result, deadline)) {
      throw failure("handshake", SSL_get_verify_result(s.ssl.get()));
    }
  }
}

std::size_t Client::read_some(char* out, std::size_t size, Clock::time_point deadline) {
  State& s = *state_;
  for (;;) {
    std::size_t got = 0;
    const int result = SSL_read_ex(s.ssl.get(), out, size, &got);
    if (result == 1) return got;
    if (SSL_get_error(s.ssl.get(), result) == SSL_ERROR_ZERO_RETURN) return 0;
    if (!s.ssl_wait(result, deadline)) throw failure("read");
  }
}

void Client::write_all(std::string_view data, Clock::time_point deadline) {
  State& s = *state_;
  while (!data.empty()) {
    std::size_t sent = 0;
    const int result = SSL_write_ex(s.ssl.get(), data.data(), data.size(), &sent);
    if (result == 1) {
      data.remove_prefix(sent);
    } else if (!s.ssl_wait(result, deadline)) {
      throw failure("write");
    }
  }
}

}  // namespace vorn::tls
