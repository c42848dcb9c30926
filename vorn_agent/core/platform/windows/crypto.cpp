#include "vorn_agent/core/crypto.h"

#include <windows.h>
// bcrypt.h needs windows.h's types first.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <type_traits>

namespace vorn::crypto {
namespace {

// BCrypt takes ULONG sizes; larger inputs go in pieces of this.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// BCrypt answers with an NTSTATUS, which the system's message table does not
// describe; its code is what there is to report.
std::string error_text(const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return std::string(what) + " failed: NTSTATUS " + code;
}

struct ProviderClose {
  void operator()(BCRYPT_ALG_HANDLE provider) const { BCryptCloseAlgorithmProvider(provider, 0); }
};
using Provider = std::unique_ptr<std::remove_pointer_t<BCRYPT_ALG_HANDLE>, ProviderClose>;

struct HashDestroy {
  void operator()(BCRYPT_HASH_HANDLE hash) const { BCryptDestroyHash(hash); }
};
using Hash = std::unique_ptr<std::remove_pointer_t<BCRYPT_HASH_HANDLE>, HashDestroy>;

}  // namespace

void random_bytes(unsigned char* out, std::size_t count) {
  while (count > 0) {
    const ULONG take = static_cast<ULONG>(std::min(count, kPiece));
    const NTSTATUS status = BCryptGenRandom(nullptr, out, take, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) throw Error(error_text("random source", status));
    out += take;
    count -= take;
  }
}

Sha1Digest sha1(std::string_view data) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) throw Error(error_text("SHA-1", status));
  const Provider provider(algorithm);
  BCRYPT_HASH_HANDLE handle = nullptr;
  status = BCryptCreateHash(provider.get(), &handle, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) throw Error(error_text("SHA-1", status));
  const Hash hash(handle);
  for (std::string_view rest = data; !rest.empty();) {
    const std::size_t take = std::min(rest.size(), kPiece);
    // BCryptHashData reads its input through a non-const pointer but leaves it alone.
    auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data()));
    status = BCryptHashData(hash.get(), input, static_cast<ULONG>(take), 0);
    if (!BCRYPT_SUCCESS(status)) throw Error(error_text("SHA-1", status));
    rest.remove_prefix(take);
  }
  Sha1Digest digest{};
  status = BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) throw Error(error_text("SHA-1", status));
  return digest;
}

}  // namespace vorn::crypto
