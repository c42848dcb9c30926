#include "vorn_agent/core/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::crypto {
namespace {

std::string hex(const Sha1Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string base64_of(const std::string& bytes) {
  return base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(Sha1, GivesTheKnownDigests) {
  const struct {
    const char* name;
    std::string input;
    const char* digest;
  } cases[] = {
      // FIPS 180-2's examples and the digest of nothing.
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"one block", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a million bytes", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"NUL bytes count", std::string(3, '\0'), "29e2dcfbb16f63bb0254df7585a15bb6fb5e927d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha1(c.input)), c.digest) << c.name;
  }
}

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
  const struct {
    const char* name;
    std::string input;
    const char* encoded;
  } cases[] = {
      // RFC 4648, section 10: every length of padding.
      {"empty", "", ""},
      {"one byte", "f", "Zg=="},
      {"two bytes", "fo", "Zm8="},
      {"three bytes", "foo", "Zm9v"},
      {"four bytes", "foob", "Zm9vYg=="},
      {"five bytes", "fooba", "Zm9vYmE="},
      {"six bytes", "foobar", "Zm9vYmFy"},
      // The last two letters of the alphabet, and bytes with the high bit set.
      {"high bytes", "\xfb\xff", "+/8="},
      {"all bits set", "\xff\xff\xff", "////"},
      {"NUL bytes", std::string(4, '\0'), "AAAAAA=="},
      // Longer than any line length a MIME encoder would break at.
      {"no line breaks", std::string(60, 'x'),
       "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_of(c.input), c.encoded) << c.name;
  }
}

// The hub's handshake answer is checked this way: Base64 of the SHA-1 of the
// key and the WebSocket GUID.
TEST(Sha1, GivesTheWebSocketAcceptOfTheExampleKey) {
  const Sha1Digest digest = sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  EXPECT_EQ(base64(digest.data(), digest.size()), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Whether eight bytes in a row of `bytes` still hold `fill`: a generator that
// wrote them would leave such a run once in 2^64 tries.
bool has_untouched_run(const std::vector<unsigned char>& bytes, unsigned char fill) {
  constexpr std::size_t kRun = 8;
  std::size_t run = 0;
  for (const unsigned char b : bytes) {
    run = b == fill ? run + 1 : 0;
    if (run == kRun) return true;
  }
  return false;
}

TEST(RandomBytes, FillsTheWholeBufferAndDiffersBetweenCalls) {
  // An odd size, so that no word-sized tail is left out.
  constexpr std::size_t kSize = 1031;
  for (const unsigned char fill : {std::uint8_t{0x00}, std::uint8_t{0xff}}) {
    std::vector<unsigned char> first(kSize, fill);
    std::vector<unsigned char> second(kSize, fill);
    random_bytes(first.data(), first.size());
    random_bytes(second.data(), second.size());
    EXPECT_FALSE(has_untouched_run(first, fill)) << "fill " << int{fill};
    EXPECT_FALSE(has_untouched_run(second, fill)) << "fill " << int{fill};
    EXPECT_NE(first, second);
  }
}

TEST(RandomBytes, WritesNothingOutsideTheBuffer) {
  std::vector<unsigned char> bytes(64, 0xaa);
  random_bytes(bytes.data() + 8, 48);
  EXPECT_TRUE(
      std::all_of(bytes.begin(), bytes.begin() + 8, [](unsigned char b) { return b == 0xaa; }));
  EXPECT_TRUE(std::all_of(bytes.end() - 8, bytes.end(), [](unsigned char b) { return b == 0xaa; }));
}

}  // namespace
}  // namespace vorn::crypto
