#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// The few cryptographic primitives the hub's WebSocket client needs, from the
// system's own providers: OpenSSL's libcrypto on POSIX, BCrypt on Windows.
namespace vorn::crypto {

// The provider refused; what() names the step and the provider's reason
// ("random source failed: ...").
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills `out` with `count` bytes from the system's cryptographically secure
// generator. Throws Error when the generator fails: a key or mask made of
// anything weaker must never go out.
void random_bytes(unsigned char* out, std::size_t count);

inline constexpr std::size_t kSha1Size = 20;
using Sha1Digest = std::array<unsigned char, kSha1Size>;
// The SHA-1 digest of `data`; throws Error when the provider fails.
Sha1Digest sha1(std::string_view data);

// Base64 with padding and no line breaks (RFC 4648, section 4).
std::string base64(const unsigned char* data, std::size_t size);

}  // namespace vorn::crypto
