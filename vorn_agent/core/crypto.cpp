/*
 * Turns bytes into padded Base64 text, four characters for every three bytes, with a shorter tail
 * finished separately.
 */
#include "vorn_agent/core/crypto.h"

namespace vorn::crypto {

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need 4 * (6 / 3) = 8 characters, so no append has to
  // reallocate.
  out.reserve(4 * ((size + 2) / 3));
  std::size_t at = 0;
  for (; at + 3 <= size; at += 3) {
    const unsigned group =
        (unsigned{data[at]} << 16) | (unsigned{data[at + 1]} << 8) | data[at + 2];
    out += kAlphabet[(group >> 18) & 0x3f];
    out += kAlphabet[(group >> 12) & 0x3f];
    out += kAlphabet[(group >> 6) & 0x3f];
    out += kAlphabet[group & 0x3f];
  }
  // One or two bytes left: the missing sextets are padding.
  if (const std::size_t left = size - at; left > 0) {
    // The absent bytes count as zero bits: a lone 0x4d gives sextets 19 and 16, hence "TQ==".
    const unsigned group =
        (unsigned{data[at]} << 16) | (left == 2 ? unsigned{data[at + 1]} << 8 : 0u);
    out += kAlphabet[(group >> 18) & 0x3f];
    out += kAlphabet[(group >> 12) & 0x3f];
    out += left == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vorn::crypto
