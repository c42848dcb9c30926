#include "vorn_agent/core/tls_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would bring the old winsock.h.
#include <windows.h>
// SCH_CREDENTIALS, the form Windows 11 wants for TLS 1.3, is declared only
// with SCHANNEL_USE_BLACKLISTS, and takes UNICODE_STRING from subauth.h.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "vorn_agent/core/platform/windows/wide.h"

namespace vorn::tls {
namespace {

// What the session asks Schannel for; ISC_REQ_ALLOCATE_MEMORY lets it size
// the handshake messages it writes.
constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// The SSL chain policy's SECURITY_FLAG_IGNORE_CERT_CN_INVALID, declared only
// in the WinINet and WinHTTP headers: an address is matched here instead.
constexpr DWORD kIgnoreName = 0x00001000;

// A record is at most 16 KiB of data and 2 KiB of overhead. Schannel asks for
// more bytes until it has a whole record or handshake message; a peer that
// keeps announcing more is cut off here rather than held in memory.
constexpr std::size_t kReadChunk = 18 * 1024;
constexpr std::size_t kMaxIncoming = std::size_t{1} << 20;

// The content type of an alert record (RFC 5246, section 6.2.1).
constexpr unsigned char kAlertRecord = 21;

struct CertificateFree {
  void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

struct ContextBufferFree {
  void operator()(void* buffer) const { FreeContextBuffer(buffer); }
};

struct LocalMemoryFree {
  void operator()(void* memory) const { LocalFree(memory); }
};

[[noreturn]] void fail(const char* step, const std::string& detail) {
  throw Error(Error::Kind::tls, std::string("TLS ") + step + " failed: " + detail);
}

// The system's text for a SECURITY_STATUS or certificate error, and its code,
// which is what a search for the fault needs.
std::string status_text(long status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return platform::windows::error_text(static_cast<unsigned long>(status)) + " (" + code + ")";
}

// Certificate failures read as OpenSSL words them, so that a refused hub is
// described the same on every system.
std::string certificate_refused(const std::string& reason) {
  return reason + ": certificate verify failed";
}

// Schannel's own verdict on the peer's certificate, while the handshake runs.
std::string handshake_text(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_UNTRUSTED_ROOT:
      return certificate_refused("unable to get local issuer certificate");
    case SEC_E_WRONG_PRINCIPAL:
      return certificate_refused("hostname mismatch");
    case SEC_E_CERT_EXPIRED:
      return certificate_refused("certificate has expired");
    default:
      return status_text(status);
  }
}

// The certificate of the chain that carries `flag` in its trust status.
const CERT_CONTEXT* element_with(const CERT_CHAIN_CONTEXT& chain, DWORD flag) {
  for (DWORD i = 0; i < chain.cChain; ++i) {
    const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[i];
    for (DWORD j = 0; j < simple.cElement; ++j) {
      if ((simple.rgpElement[j]->TrustStatus.dwErrorStatus & flag) != 0) {
        return simple.rgpElement[j]->pCertContext;
      }
    }
  }
  return nullptr;
}

// What is wrong with the chain itself, `status` being its trust status
// (CERT_TRUST_*), the gravest first.
std::string chain_text(DWORD status, const CERT_CHAIN_CONTEXT& chain) {
  if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) {
    return certificate_refused("certificate signature failure");
  }
  if ((status & CERT_TRUST_IS_REVOKED) != 0) return certificate_refused("certificate revoked");
  if ((status & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) != 0) {
    return certificate_refused("unable to get local issuer certificate");
  }
  if ((status & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) {
    const bool alone = chain.cChain > 0 && chain.rgpChain[0]->cElement == 1;
    return certificate_refused(alone ? "self-signed certificate"
                                     : "self-signed certificate in certificate chain");
  }
  if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
    const CERT_CONTEXT* stale = element_with(chain, CERT_TRUST_IS_NOT_TIME_VALID);
    const bool early = stale != nullptr && CertVerifyTimeValidity(nullptr, stale->pCertInfo) < 0;
    return certificate_refused(early ? "certificate is not yet valid" : "certificate has expired");
  }
  if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) {
    return certificate_refused("unsuitable certificate purpose");
  }
  if ((status & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) != 0) {
    return certificate_refused("invalid CA certificate");
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return certificate_refused(std::string("certificate chain status ") + code);
}

// The SSL policy's verdict, `error` being its CERT_E_* code.
std::string policy_text(DWORD error) {
  switch (static_cast<HRESULT>(error)) {
    case CERT_E_CN_NO_MATCH:
      return certificate_refused("hostname mismatch");
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return certificate_refused("unable to get local issuer certificate");
    case CERT_E_EXPIRED:
      return certificate_refused("certificate has expired");
    case CERT_E_WRONG_USAGE:
      return certificate_refused("unsuitable certificate purpose");
    case CRYPT_E_REVOKED:
      return certificate_refused("certificate revoked");
    case TRUST_E_CERT_SIGNATURE:
      return certificate_refused("certificate signature failure");
    default:
      return certificate_refused(status_text(static_cast<long>(error)));
  }
}

// The address literal's bytes in network order (4 or 16), or "" for a name.
std::string address_bytes(const std::string& host) {
  std::array<unsigned char, 16> buffer{};
  if (inet_pton(AF_INET, host.c_str(), buffer.data()) == 1) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), 4);
  }
  if (inet_pton(AF_INET6, host.c_str(), buffer.data()) == 1) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), 16);
  }
  return {};
}

// Whether the certificate lists `address` among its subject alternative
// names' IP entries: the only place an address is matched, as OpenSSL and
// RFC 6125 have it (a common name that looks like an address counts for
// nothing).
bool lists_address(const CERT_CONTEXT& certificate, const std::string& address) {
  const CERT_INFO& info = *certificate.pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size)) {
    return false;
  }
  const std::unique_ptr<CERT_ALT_NAME_INFO, LocalMemoryFree> owned(names);
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
        entry.IPAddress.cbData == address.size() &&
        std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

struct Client::State {
  net::Handle socket = net::kNoSocket;
  CredHandle credentials{};
  bool have_credentials = false;
  CtxtHandle context{};
  bool have_context = false;
  std::wstring name;    // checked and sent as SNI; empty for an address
  std::string address;  // the address literal's bytes; empty for a name
  SecPkgContext_StreamSizes sizes{};
  std::string incoming;  // the peer's bytes Schannel has not taken yet
  std::string plain;     // decrypted and not yet read
  std::size_t plain_at = 0;
  bool ended = false;  // close_notify came, or the connection closed

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (have_context) DeleteSecurityContext(&context);
    if (have_credentials) FreeCredentialsHandle(&credentials);
  }

  void wait(net::Direction direction, Clock::time_point deadline) const {
    wait_for_socket(socket, direction, deadline);
  }

  void send_raw(const char* data, std::size_t size, Clock::time_point deadline,
                const char* step) const {
    while (size > 0) {
      const long sent = net::send(socket, data, size);
      if (sent >= 0) {
        data += sent;
        size -= static_cast<std::size_t>(sent);
        continue;
      }
      if (net::last_failure() == net::Failure::interrupted) continue;
      if (net::last_failure() != net::Failure::would_block) fail(step, net::last_error_text());
      wait(net::Direction::write, deadline);
    }
  }

  // More of the peer's bytes onto `incoming`; false once the connection has
  // ended.
  bool receive_more(Clock::time_point deadline, const char* step) {
    if (incoming.size() >= kMaxIncoming) fail(step, "the peer's message is too long");
    std::array<char, kReadChunk> chunk;
    for (;;) {
      const long got = net::receive(socket, chunk.data(), chunk.size());
      if (got > 0) {
        incoming.append(chunk.data(), static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0) return false;
      if (net::last_failure() == net::Failure::interrupted) continue;
      if (net::last_failure() != net::Failure::would_block) fail(step, net::last_error_text());
      wait(net::Direction::read, deadline);
    }
  }

  void acquire_credentials() {
    // Schannel checks the chain against the system's trust store itself
    // (no SCH_CRED_MANUAL_CRED_VALIDATION), and the name unless the peer was
    // reached by address, which Schannel does not match.
    DWORD flags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_AUTO_CRED_VALIDATION | SCH_USE_STRONG_CRYPTO;
    if (!address.empty()) flags |= SCH_CRED_NO_SERVERNAME_CHECK;
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.dwFlags = flags;
    TimeStamp expiry{};
    auto* package = const_cast<SEC_WCHAR*>(UNISP_NAME_W);
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &current,
                                  nullptr, nullptr, &credentials, &expiry);
    if (status != SEC_E_OK) {
      // Windows 10 before 1809 knows only the older form.
      SCHANNEL_CRED older{};
      older.dwVersion = SCHANNEL_CRED_VERSION;
      older.dwFlags = flags;
      status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &older,
                                         nullptr, nullptr, &credentials, &expiry);
    }
    if (status != SEC_E_OK) fail("context", status_text(status));
    have_credentials = true;
  }

  // Runs InitializeSecurityContext until the handshake is done: the first
  // one, or the one the peer asks for later (TLS 1.3's post-handshake
  // messages reach Schannel this way), starting from what `incoming` holds.
  void negotiate(Clock::time_point deadline, const char* step) {
    bool need_bytes = false;
    for (;;) {
      if (Clock::now() >= deadline) throw Error(Error::Kind::timed_out, "timed out");
      if (need_bytes && !receive_more(deadline, step)) {
        fail(step, "the peer closed the connection");
      }
      const bool first = !have_context;
      SecBuffer in[2] = {
          {static_cast<ULONG>(incoming.size()), SECBUFFER_TOKEN, incoming.data()},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
      ULONG attributes = 0;
      const SECURITY_STATUS status = InitializeSecurityContextW(
          &credentials, first ? nullptr : &context, name.empty() ? nullptr : name.data(), kRequest,
          0, 0, first ? nullptr : &in_desc, 0, &context, &out_desc, &attributes, nullptr);
      if (first && status >= 0) have_context = true;
      const std::unique_ptr<void, ContextBufferFree> token(out[0].pvBuffer);
      if (out[0].cbBuffer > 0 && token) {
        const char* bytes = static_cast<const char*>(token.get());
        if (status >= 0) {
          send_raw(bytes, out[0].cbBuffer, deadline, step);
        } else {
          // The alert that tells the peer why; the failure below is what counts.
          try {
            send_raw(bytes, out[0].cbBuffer, deadline, step);
          } catch (const Error&) {
          }
        }
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        need_bytes = true;
        continue;
      }
      // What Schannel did not take starts the next message or record.
      if (!first) {
        const std::size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
        incoming.erase(0, incoming.size() - std::min<std::size_t>(extra, incoming.size()));
      }
      switch (status) {
        case SEC_E_OK:
          return;
        case SEC_I_CONTINUE_NEEDED:
          need_bytes = incoming.empty();
          continue;
        case SEC_I_INCOMPLETE_CREDENTIALS:
          // The peer asked for a client certificate; there is none to give,
          // and going on without one leaves the peer to decide.
          need_bytes = false;
          continue;
        default:
          fail(step, handshake_text(status));
      }
    }
  }

  // The peer's chain against the system's trust store, for the server
  // purpose, and its name or address. Schannel has checked as much already
  // on Windows, but not every Schannel does (Wine's leaves it to the caller),
  // and it never matches an address.
  void verify_peer(const char* step) {
    PCCERT_CONTEXT received = nullptr;
    const SECURITY_STATUS status =
        QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received);
    if (status != SEC_E_OK || received == nullptr) {
      fail(step, "no certificate from the peer");
    }
    const Certificate leaf(received);
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // The chain is built from the system's stores and what the peer sent,
    // never fetched from addresses the certificates name.
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!CertGetCertificateChain(nullptr, leaf.get(), nullptr, leaf->hCertStore, &chain_para,
                                 CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &built)) {
      fail(step, certificate_refused(platform::windows::last_error_text()));
    }
    const Chain chain(built);
    // Every flaw of the chain counts, whatever the policy below makes of it:
    // Wine's policy, for one, lets a chain that ends short of any root pass.
    // Revocation is not asked for, so its bits never come up.
    if (const DWORD flaws = chain->TrustStatus.dwErrorStatus; flaws != CERT_TRUST_NO_ERROR) {
      fail(step, chain_text(flaws, *chain));
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
    ssl_para.cbSize = sizeof ssl_para;
    ssl_para.dwAuthType = AUTHTYPE_SERVER;
    ssl_para.fdwChecks = address.empty() ? 0 : kIgnoreName;
    ssl_para.pwszServerName = address.empty() ? name.data() : nullptr;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl_para;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict)) {
      fail(step, certificate_refused(platform::windows::last_error_text()));
    }
    if (verdict.dwError != 0) fail(step, policy_text(verdict.dwError));
    if (!address.empty() && !lists_address(*leaf, address)) {
      fail(step, certificate_refused("IP address mismatch"));
    }
  }

  // Decrypts the record at the front of `incoming`; false when more bytes
  // are needed first.
  bool decrypt(Clock::time_point deadline) {
    // The record's type, readable before decryption up to TLS 1.2.
    const bool alert = static_cast<unsigned char>(incoming[0]) == kAlertRecord;
    SecBuffer buffers[4] = {
        {static_cast<ULONG>(incoming.size()), SECBUFFER_DATA, incoming.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
      fail("read", status_text(status));
    }
    // The data lies inside `incoming`, decrypted in place: taken before the
    // record goes.
    std::size_t extra = 0;
    bool data = false;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
        plain.assign(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
        plain_at = 0;
        data = true;
      } else if (buffer.BufferType == SECBUFFER_EXTRA) {
        extra = buffer.cbBuffer;
      }
    }
    incoming.erase(0, incoming.size() - std::min<std::size_t>(extra, incoming.size()));
    // close_notify: the session has ended, and nothing after it counts.
    // Windows says so with SEC_I_CONTEXT_EXPIRED; Wine's Schannel answers an
    // alert record with success and no data, which no other alert gets (the
    // rest fail).
    if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && alert && !data)) {
      ended = true;
      incoming.clear();
    } else if (status == SEC_I_RENEGOTIATE) {
      negotiate(deadline, "read");
      verify_peer("read");
    }
    return true;
  }
};

Client::Client(net::Handle socket) : state_(std::make_unique<State>()) { state_->socket = socket; }

Client::~Client() = default;

void Client::handshake(const std::string& host, Clock::time_point deadline) {
  State& s = *state_;
  s.address = address_bytes(host);
  // An address is never sent as SNI (RFC 6066, section 3).
  if (s.address.empty()) s.name = platform::windows::widen(host);
  s.acquire_credentials();
  s.negotiate(deadline, "handshake");
  const SECURITY_STATUS status =
      QueryContextAttributesW(&s.context, SECPKG_ATTR_STREAM_SIZES, &s.sizes);
  if (status != SEC_E_OK) fail("handshake", status_text(status));
  s.verify_peer("handshake");
}

std::size_t Client::read_some(char* out, std::size_t size, Clock::time_point deadline) {
  State& s = *state_;
  for (;;) {
    if (s.plain_at < s.plain.size()) {
      const std::size_t take = std::min(size, s.plain.size() - s.plain_at);
      std::memcpy(out, s.plain.data() + s.plain_at, take);
      s.plain_at += take;
      return take;
    }
    if (s.ended) return 0;
    if (!s.incoming.empty() && s.decrypt(deadline)) continue;
    // A peer that closes without close_notify has ended the session as well;
    // what it sent so far has been checked record by record.
    if (!s.receive_more(deadline, "read")) s.ended = true;
  }
}

void Client::write_all(std::string_view data, Clock::time_point deadline) {
  State& s = *state_;
  // Without a session there is no record size, and nothing could go out.
  if (s.sizes.cbMaximumMessage == 0) fail("write", "no session");
  while (!data.empty()) {
    const std::size_t take = std::min<std::size_t>(data.size(), s.sizes.cbMaximumMessage);
    std::string record(s.sizes.cbHeader + take + s.sizes.cbTrailer, '\0');
    std::memcpy(record.data() + s.sizes.cbHeader, data.data(), take);
    SecBuffer buffers[4] = {
        {s.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<ULONG>(take), SECBUFFER_DATA, record.data() + s.sizes.cbHeader},
        {s.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + s.sizes.cbHeader + take},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&s.context, 0, &desc, 0);
    if (status != SEC_E_OK) fail("write", status_text(status));
    s.send_raw(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer,
               deadline, "write");
    data.remove_prefix(take);
  }
}

}  // namespace vorn::tls
