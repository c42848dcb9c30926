#include "vorn_agent/core/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace vorn::crypto {
namespace {

// libcrypto's queued error texts after the step's name; they name the cause
// and never carry the data.
std::string error_text(const char* what) {
  std::string text = std::string(what) + " failed";
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += ": ";
    text += buffer.data();
  }
  return text;
}

}  // namespace

void random_bytes(unsigned char* out, std::size_t count) {
  // RAND_bytes takes an int count.
  while (count > 0) {
    const std::size_t take = std::min<std::size_t>(count, INT_MAX);
    if (RAND_bytes(out, static_cast<int>(take)) != 1) throw Error(error_text("random source"));
    out += take;
    count -= take;
  }
}

Sha1Digest sha1(std::string_view data) {
  Sha1Digest digest{};
  std::array<unsigned char, EVP_MAX_MD_SIZE> buffer{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), buffer.data(), &size, EVP_sha1(), nullptr) != 1 ||
      size != digest.size()) {
    throw Error(error_text("SHA-1"));
  }
  std::copy_n(buffer.begin(), digest.size(), digest.begin());
  return digest;
}

}  // namespace vorn::crypto
