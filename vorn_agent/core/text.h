#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Text is UTF-8 bytes; lengths and cuts count code points.
namespace vorn::text {

// Decodes bytes as UTF-8, replacing each invalid sequence (its maximal
// subpart, as Unicode recommends) by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8; otherwise, when `error` is given,
// stores a description of the first fault ("invalid start byte at position 3").
bool is_valid_utf8(std::string_view bytes, std::string* error = nullptr);

// Number of code points of well-formed UTF-8 (a stray byte counts as one).
std::size_t code_points(std::string_view utf8);

// The first `count` code points; never splits a code point.
std::string_view first_code_points(std::string_view utf8, std::size_t count);

// Unicode lower case (full mappings), with a fast path for runs of ASCII.
std::string to_lower(std::string_view utf8);
// The same lower case appended to `out`, for texts built from parts.
void append_lower(std::string& out, std::string_view utf8);

// The white-space set: blank, tab, LF, VT, FF, CR, U+001C..U+001F, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);

// Trims white space of that set at both ends (or one end).
std::string_view trim(std::string_view utf8);
std::string_view trim_left(std::string_view utf8);
std::string_view trim_right(std::string_view utf8);

// Splits at every line break: LF, CR LF, CR, VT, FF, U+001C, U+001D, U+001E,
// U+0085, U+2028, U+2029. A final line break does not start another line.
std::vector<std::string_view> split_lines(std::string_view utf8);

// CR LF and then lone CR become LF.
std::string normalize_newlines(std::string_view text);

// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Whether `text`, read as the shell reads it after normalize_newlines (lines
// end at LF, CR LF or a lone CR), holds a line exactly equal to `line`.
bool has_line(std::string_view text, std::string_view line);

// `script` with every line that is one of the placeholders (white space
// around it ignored) replaced by that placeholder's text, which then starts
// the line. Inserted texts are not searched again, so what they hold cannot
// fill a placeholder. Throws std::logic_error when a placeholder is missing:
// scripts are built into the program, and the tests run every one.
std::string fill_placeholder_lines(
    std::string_view script,
    std::initializer_list<std::pair<std::string_view, std::string_view>> placeholders);

// Reads one code point at `pos` and advances it; invalid bytes read as U+FFFD
// and advance by one.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

// "&" first, then "<", ">" and '"' as entities; the single quote stays.
std::string html_escape(std::string_view text);

// Whole numbers read from requests are clamped to this magnitude, far beyond
// any port, length or count a request names.
inline constexpr long long kWholeNumberLimit = 1'000'000'000'000'000LL;

// A whole decimal number: ASCII digits with an optional sign and white space
// around them, clamped to kWholeNumberLimit. nullopt for anything else.
std::optional<long long> parse_whole_number(std::string_view text);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace vorn::text
