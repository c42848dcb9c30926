/*
 * Handles UTF-8 text at the byte level, with one strict decoder, read_sequence, beneath the
 * decoding, checking, counting, cutting, trimming and lower-casing functions. They differ in what
 * they do with a malformed sequence: the lossy decoder skips its whole well-formed prefix, while
 * next_code_point and the functions stepping with it move on by a single byte. Line splitting
 * works on raw bytes instead, first in eight-byte words and then byte by byte. No state is kept
 * between calls. Functions that return views point into the caller's bytes, which must outlive the
 * result.
 */
#include "vorn_agent/core/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vorn::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed prefix of the sequence at `pos`, and whether it
// is complete. A complete sequence yields its code point.
struct Sequence {
  // For an invalid sequence this counts the bytes before the fault, not the length the start byte
  // promised.
  std::size_t length;  // bytes consumed (at least 1)
  bool valid;
  char32_t cp;
  const char* fault;  // for invalid sequences
};

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Needs pos < s.size(), since the first byte is read unchecked. Each continuation byte adds six
// bits: E2 82 AC starts with cp = 0x02, becomes 0x82 after the second byte and 0x20AC after the
// third.
Sequence read_sequence(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {1, true, b0, nullptr};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which must take
  // one byte.
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    // A second byte under 0xA0 would encode a value below U+0800, which belongs in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // A second byte above 0x9F would encode a surrogate, U+D800 to U+DFFF, which UTF-8 does not
    // allow.
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    // Keeps out values below U+10000, which belong in three bytes; the next line keeps out values
    // above U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, kReplacement, "invalid start byte"};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {i, false, kReplacement, "unexpected end of data"};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const bool ok = i == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    // The offending byte is not counted in i, so it can start a sequence of its own: in E2 82 41
    // the length is 2 and the "A" survives lossy decoding.
    if (!ok) return {i, false, kReplacement, "invalid continuation byte"};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {i, true, cp, nullptr};
}

// Eight bytes at a time ("SWAR"): the tests below are exact about whether
// any byte of the word qualifies.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// memcpy allows a load from any alignment. The caller must make sure eight bytes remain at pos.
// Byte order does not matter, because the tests only ask whether some byte qualifies, not which
// one.
std::uint64_t load_word(std::string_view s, std::size_t pos) {
  std::uint64_t word;
  std::memcpy(&word, s.data() + pos, sizeof word);
  return word;
}

// Some byte is below n (n at most 0x80).
bool has_less(std::uint64_t word, std::uint64_t n) {
  return ((word - kOnes * n) & ~word & kHighs) != 0;
}

// The XOR turns bytes equal to b into zero, and zero is the only byte value below 1.
bool has_byte(std::uint64_t word, std::uint64_t b) { return has_less(word ^ (kOnes * b), 1); }

// Only bytes 0x0A..0x1E and the lead bytes 0xC2 (U+0085) and 0xE2 (U+2028,
// U+2029) can begin a line break.
bool may_begin_line_break(std::uint64_t word) {
  return has_less(word, 0x1F) || has_byte(word, 0xC2) || has_byte(word, 0xE2);
}

// Must accept every byte that can start a break, or split_lines would step over it. Other control
// bytes pass too and are sorted out by line_break_length.
bool may_begin_line_break(unsigned char b) { return b <= 0x1E || b == 0xC2 || b == 0xE2; }

// Bytes of the line break at `pos` (CR LF counts as one), or 0.
std::size_t line_break_length(std::string_view s, std::size_t pos) {
  const auto at = [&](std::size_t i) -> unsigned char {
    // Past the end reads as 0, which matches none of the comparisons below, so a CR, 0xC2 or 0xE2
    // cut off by the end of the text needs no check of its own.
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0;
  };
  const unsigned char b = at(0);
  if (b == '\r') return at(1) == '\n' ? 2 : 1;
  if (b == '\n' || b == 0x0B || b == 0x0C || (b >= 0x1C && b <= 0x1E)) return 1;
  if (b == 0xC2 && at(1) == 0x85) return 2;
  if (b == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 3;
  return 0;
}

}  // namespace

char32_t next_code_point(std::string_view utf8, std::size_t& pos) {
  const Sequence seq = read_sequence(utf8, pos);
  // Stepping one byte even after a longer faulty prefix makes a truncated E2 82 count as two code
  // points here, while decode_utf8_lossy writes one U+FFFD for it.
  pos += seq.valid ? seq.length : 1;
  return seq.valid ? seq.cp : kReplacement;
}

// Expects a code point no higher than U+10FFFF that is not a surrogate. U+20AC takes the
// three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a stray byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Copy runs of ASCII and well-formed sequences unchanged.
    const Sequence seq = read_sequence(bytes, pos);
    if (seq.valid) {
      out.append(bytes.substr(pos, seq.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += seq.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes, std::string* error) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Sequence seq = read_sequence(bytes, pos);
    if (!seq.valid) {
      if (error) {
        char buf[128];
        // The position is a byte offset from 0, and the byte shown is the one that starts the
        // sequence, even when a later byte is at fault. "ab" followed by 0xFF reports byte 0xff in
        // position 2.
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                      static_cast<unsigned char>(bytes[pos]), pos, seq.fault);
        *error = buf;
      }
      return false;
    }
    pos += seq.length;
  }
  return true;
}

std::size_t code_points(std::string_view utf8) {
  // Counts as next_code_point steps, so that a count and first_code_points
  // agree on text that is not well-formed (each stray byte is one).
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    if (static_cast<unsigned char>(utf8[pos]) < 0x80) {
      ++pos;
    } else {
      next_code_point(utf8, pos);
    }
    ++count;
  }
  return count;
}

std::string_view first_code_points(std::string_view utf8, std::size_t count) {
  std::size_t pos = 0;
  // A count beyond the end of the text gives back the whole text.
  for (std::size_t n = 0; n < count && pos < utf8.size(); ++n) next_code_point(utf8, pos);
  return utf8.substr(0, pos);
}

// An ASCII byte never continues a sequence and lower case maps code point by
// code point, so runs of ASCII are lowered in place and only the runs between
// them go through the Unicode tables.
void append_lower(std::string& out, std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::size_t end = pos;
    while (end < utf8.size() && static_cast<unsigned char>(utf8[end]) < 0x80) ++end;
    // Marks where this run begins in out, so that text the caller had already put there is not
    // lowered.
    const std::size_t lowered = out.size();
    out.append(utf8.substr(pos, end - pos));
    for (std::size_t i = lowered; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
    }
    pos = end;
    while (pos < utf8.size() && static_cast<unsigned char>(utf8[pos]) >= 0x80) {
      const std::size_t start = pos;
      const char32_t cp = next_code_point(utf8, pos);
      if (cp == 0x0130) {  // the one full mapping longer than a code point: İ -> i + U+0307
        out += "i\xCC\x87";
        continue;
      }
      const auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
      // Copying the source bytes also keeps malformed input as it was: a stray byte reads as
      // U+FFFD, which has no lower case, and so is passed on rather than replaced.
      if (lower == cp) {
        out.append(utf8.substr(start, pos - start));
      } else {
        append_utf8(out, lower);
      }
    }
  }
}

std::string to_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  append_lower(out, utf8);
  return out;
}

bool is_space(char32_t cp) {
  if (cp <= 0x20) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  // A quick answer for U+0021 to U+0084, which hold no white space and include all printable ASCII
  // but the blank.
  if (cp < 0x85) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_left(std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::size_t next = pos;
    if (!is_space(next_code_point(utf8, next))) break;
    pos = next;
  }
  return utf8.substr(pos);
}

std::string_view trim_right(std::string_view utf8) {
  std::size_t end = utf8.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // Goes back over continuation bytes, at most to four bytes before end, the longest a sequence
    // can be.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80)
      --start;
    std::size_t pos = start;
    const char32_t cp = next_code_point(utf8, pos);
    // The decoded code point must reach exactly to end. For a blank followed by a stray 0x80,
    // decoding starts at the blank and stops one byte short; without this test both bytes would be
    // cut.
    if (pos != end || !is_space(cp)) break;
    end = start;
  }
  return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_left(trim_right(utf8)); }

// Lines are views without their breaks, and empty lines are kept: "a\r\nb\n\nc" gives "a", "b", ""
// and "c".
std::vector<std::string_view> split_lines(std::string_view utf8) {
  std::vector<std::string_view> lines;
  const std::size_t size = utf8.size();
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < size) {
    // Skip eight bytes at a time while none of them can begin a line break,
    // then look at the bytes of the word that can.
    while (pos + 8 <= size && !may_begin_line_break(load_word(utf8, pos))) pos += 8;
    // Limits the byte scan to one word, so that the faster word scan resumes after it.
    const std::size_t stop = pos + 8 < size ? pos + 8 : size;
    while (pos < stop && !may_begin_line_break(static_cast<unsigned char>(utf8[pos]))) ++pos;
    if (pos == stop) continue;
    // Looks at the whole text rather than up to stop, so a CR LF lying across two words still
    // counts as one break.
    const std::size_t length = line_break_length(utf8, pos);
    if (length == 0) {
      ++pos;  // a tab, or another code point led by 0xC2 or 0xE2
      continue;
    }
    lines.push_back(utf8.substr(start, pos - start));
    start = pos = pos + length;
  }
  if (start < size) lines.push_back(utf8.substr(start));
  return lines;
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a pair, so "a\r\n\rb" becomes "a\n\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool has_line(std::string_view text, std::string_view line) {
  std::size_t start = 0;
  // Equality is allowed so that the empty line after a final line break, or in an empty text, is
  // compared too: "a\n" holds the line "". split_lines does not report that line.
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    if (text.substr(start, stop - start) == line) return true;
    if (end == std::string_view::npos) return false;
    // compare shortens its range at the end of the text, so a CR as the last byte is simply a lone
    // CR.
    start = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
  }
  return false;
}

std::string fill_placeholder_lines(
    std::string_view script,
    std::initializer_list<std::pair<std::string_view, std::string_view>> placeholders) {
  std::string out;
  out.reserve(script.size());
  // One counter for each entry. A name listed twice also fails the check at the end, since find_if
  // stops at the first entry and the second stays at 0.
  std::vector<int> filled(placeholders.size(), 0);
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('\n', start);
    end = end == std::string_view::npos ? script.size() : end + 1;
    const std::string_view line = script.substr(start, end - start);
    const std::string_view bare = trim(line);
    const auto* match = std::find_if(placeholders.begin(), placeholders.end(),
                                     [&](const auto& entry) { return entry.first == bare; });
    if (match == placeholders.end()) {
      out += line;
    } else {
      out += match->second;
      // Keeps the next script line from being joined to the inserted text. An empty replacement
      // leaves an empty line.
      if (line.back() == '\n' && (match->second.empty() || match->second.back() != '\n')) {
        out += '\n';
      }
      ++filled[static_cast<std::size_t>(match - placeholders.begin())];
    }
    start = end;
  }
  if (std::any_of(filled.begin(), filled.end(), [](int count) { return count != 1; })) {
    throw std::logic_error("a script lacks one of its placeholder lines or has one twice");
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input means the "&" of an entity just written is never escaped again: "<&"
  // becomes "&lt;&amp;".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<long long> parse_whole_number(std::string_view text) {
  constexpr long long kClamp = kWholeNumberLimit;
  std::string_view digits = trim(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A sign with nothing after it is not a number.
  if (digits.empty()) return std::nullopt;
  long long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once at the limit, n stays there, while the remaining characters are still checked as
    // digits. Below the limit n * 10 + 9 stays under 10^16, so it cannot overflow.
    n = n >= kClamp ? kClamp : n * 10 + (c - '0');
  }
  // The last digit can carry n past the limit: sixteen nines reach 9999999999999999 before this
  // cuts them to 10^15.
  if (n > kClamp) n = kClamp;
  return negative ? -n : n;
}

}  // namespace vorn::text
