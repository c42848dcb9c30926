/*
 * Exercises the text helpers on well-formed text, on bytes that are not UTF-8 and on the edges
 * between the two. Most tests run a table of inputs through one helper and name the failing row.
 * Others check two helpers against each other, such as counting against cutting, or lowering a
 * whole string against lowering it piece by piece. The line helpers differ on purpose in what ends
 * a line, so their tables are not interchangeable.
 */
#include "vorn_agent/core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::text {
namespace {

// The UTF-8 form of U+FFFD. Being a std::string, it lets the tables join it to literals with +.
const std::string kFffd = "\xEF\xBF\xBD";

// A cut-off sequence that began correctly gives one replacement: E2 82 could still have become a
// character. Where the second byte already rules the sequence out, each byte gives its own: 80
// can't follow E0, so E0 80 AF gives three.
TEST(Utf8, DecodeLossyReplacesEachMaximalInvalidPart) {
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ASCII", "abc", "abc"},
      {"Cyrillic and emoji", "жёлтый \xF0\x9F\x98\x80", "жёлтый \xF0\x9F\x98\x80"},
      {"truncated at the end", "a\xE2\x82", "a" + kFffd},
      {"truncated before ASCII",
       "\xE2\x82"
       "b",
       kFffd + "b"},
      {"truncated four-byte form",
       "\xF0\x9F\x98"
       "!",
       kFffd + "!"},
      {"overlong two-byte form", "\xC0\xAF", kFffd + kFffd},
      {"overlong three-byte form", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"stray continuation byte", "a\x80z", "a" + kFffd + "z"},
      {"invalid byte", "\xFF", kFffd},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.name;
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.bytes))) << c.name;
  }
}

// The position is the offset of the byte that starts the bad sequence, not of the byte that broke
// it: in "x\xC3(" the parenthesis at 2 is the culprit, yet byte 0xc3 at 1 is reported. Input that
// ends mid-sequence has its own wording.
TEST(Utf8, ValidityAndItsDescription) {
  const struct {
    std::string bytes;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"plain", nullptr},
      {"ёж \xF0\x9F\x98\x80", nullptr},
      {"ab\xFF", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"\xE2\x82", "'utf-8' codec can't decode byte 0xe2 in position 0: unexpected end of data"},
      {"x\xC3(", "'utf-8' codec can't decode byte 0xc3 in position 1: invalid continuation byte"},
      {"\xED\xA0\x80",
       "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(is_valid_utf8(c.bytes, &error), c.error == nullptr) << c.bytes;
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_FALSE(is_valid_utf8("\x80"));  // no description asked for
}

TEST(Utf8, CodePointsAndCuts) {
  EXPECT_EQ(code_points(""), 0u);
  EXPECT_EQ(code_points("привет"), 6u);
  // Eight bytes, 1 + 4 + 3, count as three.
  EXPECT_EQ(code_points("a\xF0\x9F\x98\x80…"), 3u);
  EXPECT_EQ(first_code_points("привет", 3), "при");
  // The literal is split because a hex escape takes every hex digit after it: "\x80b" would be
  // read as one escape.
  EXPECT_EQ(first_code_points("a\xF0\x9F\x98\x80"
                              "b",
                              2),
            "a\xF0\x9F\x98\x80");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  EXPECT_EQ(first_code_points("ab", 0), "");
  // On bytes that are not UTF-8 the count and the cut agree: each stray byte
  // is one, so cutting at the count keeps everything.
  for (const std::string bytes : {"\xE2\x82", "a\x80\x80z", "\xF0\x9F\x98", "\xFF\xFE"}) {
    EXPECT_EQ(first_code_points(bytes, code_points(bytes)), bytes) << bytes;
    // Cutting one short must lose something, which shows that the count is not too high. None of
    // these inputs is empty, so the subtraction can't wrap.
    EXPECT_LT(first_code_points(bytes, code_points(bytes) - 1).size(), bytes.size()) << bytes;
  }
}

// Lowering can change the length in bytes, so a result can't be written over its source: U+0130
// grows from two bytes to three, and U+212A shrinks from three to one.
TEST(Text, ToLowerIsUnicodeLowerCase) {
  const struct {
    std::string text;
    std::string lower;
  } cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ПРИВЕТ Мир ЁЖ", "привет мир ёж"},
      {"\u0130", "i\u0307"},  // the full mapping of CAPITAL I WITH DOT ABOVE
      {"\u212A", "k"},        // KELVIN SIGN
      {"ÀÉÎ ΣΑ", "àéî σα"},
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},  // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;

  // Runs of ASCII are lowered apart from the code points between them: the
  // result must equal lowering one code point at a time.
  const std::string mixed = "Теплый ПОЛ K1 \u0130x\xFFY Ёж/CONTROLS/Dimmer";
  std::string one_at_a_time;
  for (std::size_t pos = 0; pos < mixed.size();) {
    const std::size_t start = pos;
    // Moves pos past one code point. It has to advance over the stray 0xFF too, or this loop would
    // never end.
    next_code_point(mixed, pos);
    one_at_a_time += to_lower(std::string_view(mixed).substr(start, pos - start));
  }
  EXPECT_EQ(to_lower(mixed), one_at_a_time);
  std::string appended = "Kept ";
  // Only the added part is lowered; the capital K already in the buffer stays.
  append_lower(appended, "ABC Жук");
  EXPECT_EQ(appended, "Kept abc жук");
}

// The set is wider than ASCII and includes the separators U+001C to U+001F, but zero-width
// characters such as U+200B and U+FEFF are outside it, so trimming leaves them in place.
TEST(Text, WhiteSpaceAndTrim) {
  for (char32_t cp :
       {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\x1C', U'\x1F', U'\u0085', U'\u00A0', U'\u1680',
        U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_space(cp)) << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'a', U'\0', U'\x1B', U'\u200B', U'\u180E', U'\uFEFF', U'\u00AD'}) {
    EXPECT_FALSE(is_space(cp)) << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(trim(" \u00A0x y\u3000\t"), "x y");
  EXPECT_EQ(trim("\x1C"
                 "x\x1F"),
            "x");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");
  EXPECT_EQ(trim(" \u00A0 "), "");
  EXPECT_EQ(trim_left("  a  "), "a  ");
  EXPECT_EQ(trim_right("  a \u2028"), "  a");
  // A0 is also the last byte of U+00A0 (C2 A0), so trimming from the right must look at the whole
  // sequence and not at the last byte alone.
  EXPECT_EQ(trim_right("ж\xA0"), "ж\xA0");  // a stray byte is not white space
}

// CR LF counts as one break, while LF CR counts as two with an empty line between. A break ends a
// line rather than separating two, so "a\n" gives one line and empty text gives none. U+2027 and
// U+202A are the direct neighbours of the breaks U+2028 and U+2029 and differ from them only in
// the last byte.
TEST(Text, SplitLinesAtEveryBreak) {
  using Lines = std::vector<std::string>;
  const struct {
    const char* name;
    std::string text;
    Lines lines;
  } cases[] = {
      {"LF", "a\nb", {"a", "b"}},
      {"CR LF", "a\r\nb", {"a", "b"}},
      {"CR", "a\rb", {"a", "b"}},
      {"LF CR is two breaks", "a\n\rb", {"a", "", "b"}},
      {"VT", "a\vb", {"a", "b"}},
      {"FF", "a\fb", {"a", "b"}},
      {"U+001C",
       "a\x1C"
       "b",
       {"a", "b"}},
      {"U+001D",
       "a\x1D"
       "b",
       {"a", "b"}},
      {"U+001E",
       "a\x1E"
       "b",
       {"a", "b"}},
      {"U+0085", "a\u0085b", {"a", "b"}},
      {"U+2028", "a\u2028b", {"a", "b"}},
      {"U+2029", "a\u2029b", {"a", "b"}},
      {"final break starts no line", "a\n", {"a"}},
      {"empty lines kept", "\na\r\n\r\nb", {"", "a", "", "b"}},
      {"only a break", "\n", {""}},
      {"empty", "", {}},
      {"tab and U+001F are no breaks",
       "a\tb\x1F"
       "c",
       {"a\tb\x1F"
        "c"}},
      {"other code points led by 0xC2 and 0xE2", "\u00A0\u2027\u202A", {"\u00A0\u2027\u202A"}},
      {"truncated U+2028", "a\xE2\x80\nb", {"a\xE2\x80", "b"}},
      {"long line",
       std::string(100, 'x') + "\n" + std::string(9, 'y'),
       {std::string(100, 'x'), std::string(9, 'y')}},
  };
  for (const auto& c : cases) {
    // The views point into c.text, which has to outlive them.
    const std::vector<std::string_view> lines = split_lines(c.text);
    // Fatal on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], c.lines[i]) << c.name;
  }
}

// If the ampersand came later, "<" would first become "&lt;" and then "&amp;lt;". Text that is
// already escaped is escaped again, not recognised.
TEST(Text, HtmlEscapeReplacesAmpersandFirstAndKeepsSingleQuotes) {
  EXPECT_EQ(text::html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(text::html_escape("&lt;script&gt;"), "&amp;lt;script&amp;gt;");
  EXPECT_EQ(text::html_escape("Рабочая папка"), "Рабочая папка");
}

// An empty optional means "not a whole number", which keeps it apart from a real 0. White space
// around the number is accepted, but not between sign and digits. The twenty-digit row exceeds
// long long and yields the cap of 10^15 rather than a failure.
TEST(Text, WholeNumbers) {
  const struct {
    const char* text;
    std::optional<long long> value;
  } cases[] = {
      {"12", 12},    {" 12\t", 12},
      {"+7", 7},     {"-3", -3},
      {"0", 0},      {"", {}},
      {" ", {}},     {"1.5", {}},
      {"12a", {}},   {"0x10", {}},
      {"- 3", {}},   {"+", {}},
      {"1_000", {}}, {"99999999999999999999", 1'000'000'000'000'000LL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::parse_whole_number(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(Text, NormalizeNewlines) {
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
  // The first CR stands alone and the second pairs with the LF, hence two line ends and not three.
  EXPECT_EQ(normalize_newlines("\r\r\n"), "\n\n");
  EXPECT_EQ(normalize_newlines("\n\r"), "\n\n");
  EXPECT_EQ(normalize_newlines("\u2028"), "\u2028");
}

// Lines as the shell reads them once line ends are normalised: LF, CR LF or
// a lone CR ends a line, nothing else does.
TEST(Text, HasLineMatchesWholeShellLines) {
  // VT is no line end here, unlike in split_lines, so "a\vEND" is a single line that doesn't
  // match. Blanks around the word also prevent a match.
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"END", true},         {"a\nEND", true},   {"END\nb", true}, {"a\r\nEND\r\nb", true},
      {"a\rEND", true},      {"a\nEND\n", true}, {" END", false},  {"END ", false},
      {"ENDX\nXEND", false}, {"a\vEND", false},  {"", false},      {"\n\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_line(c.text, "END"), c.expected) << c.text;
}

TEST(Text, FillPlaceholderLinesReplacesWholeLinesOnce) {
  // The indentation before @X@ goes with its line, and the value's final newline doesn't add an
  // empty one. The @Y@ brought in by the first value stays as it is: inserted text is not searched
  // again.
  EXPECT_EQ(fill_placeholder_lines("a\n  @X@\nb\n@Y@", {{"@X@", "x1\n@Y@\n"}, {"@Y@", "y"}}),
            "a\nx1\n@Y@\nb\ny");
  EXPECT_EQ(fill_placeholder_lines("@X@\n", {{"@X@", "no newline"}}), "no newline\n");
  // A placeholder sharing its line with other text is an error, and so is one that occurs twice,
  // even when its value is empty.
  EXPECT_THROW(fill_placeholder_lines("a @X@\n", {{"@X@", ""}}), std::logic_error);
  EXPECT_THROW(fill_placeholder_lines("@X@\n@X@\n", {{"@X@", ""}}), std::logic_error);
}

}  // namespace
}  // namespace vorn::text
