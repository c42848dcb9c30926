#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn_agent/core/json.h"

// Secret masking, cleaning of SSH output and the user messages for failed SSH
// runs. Everything the agent hands back, prints or shows passes through here.
// All functions are safe on any thread; scrub also masks the secrets the
// request under way on its thread remembered (core/request_secrets.h).
namespace vorn::exec {

// Replaces the values of passwords, tokens, secrets, keys and bearer
// credentials by "***".
std::string scrub(std::string_view text);
std::string scrub(const Json& text);  // null counts as empty, other values as their text
// Text arguments would otherwise convert as well to Json as to string_view.
inline std::string scrub(const std::string& text) { return scrub(std::string_view(text)); }
inline std::string scrub(const char* text) { return scrub(std::string_view(text)); }

// The value masked as scrub masks a text, for a value from a peer that goes
// into an answer as it is: every string scrubbed, and a member whose name
// looks secret (core/request_secrets.h) holds "***" in place of its
// non-empty string or number.
void scrub_value(Json& value);

// The record's trimmed stdout and stderr, joined by LF; stderr is dropped
// when empty or equal to stdout.
std::string merged_output(const Json& record);

// The text without the OpenSSH client's noise lines (warnings, the
// post-quantum notice, known-hosts notices, password prompts, blank lines),
// trimmed.
std::string clean_ssh_output(std::string_view text);
std::string clean_ssh_output(const Json& text);  // null counts as empty
inline std::string clean_ssh_output(const std::string& text) {
  return clean_ssh_output(std::string_view(text));
}
inline std::string clean_ssh_output(const char* text) {
  return clean_ssh_output(std::string_view(text));
}

// One message for the installer about a failed run: a fixed text for a
// refused login, a refused connection, a time-out, an unknown host and a
// changed host key, else the cleaned output (already masked in the record).
std::string ssh_error_message(const Json& record);

// Cleaned masked (or unmasked) stdout of a run whose `ok` is true; "" for any
// other run. The unmasked form falls back to `stdout` when `stdout_raw` is
// missing or empty, and is for parsing only: it must not reach an answer.
std::string successful_stdout(const Json& record);
std::string successful_stdout_raw(const Json& record);

// The unmasked stdout of a run whose `ok` is true as the remote program
// printed it, without the noise cleaning; "" for any other run. For reading
// the reports of the agent's own programs: the SSH client writes its notices
// to stderr, never into a program's output, and its noise rules would drop a
// report line that merely holds one of their phrases, such as the name of a
// file on the host. Falls back to `stdout` as successful_stdout_raw does.
std::string successful_report_raw(const Json& record);

// The record without its members whose names end in "_raw", with the
// secrets the request remembered masked in what is left.
Json public_command_result(const Json& record);

// The lines of a successful run's output that show a path, or a size and a path.
std::vector<std::string> path_lines(const Json& record);

// One line of at most `limit` code points (a limit of 0 counts as 1): the
// value's text with NULs removed, trimmed, white space folded to one blank,
// cut with "…" when longer. Empty values give "".
std::string vorn_compact(const Json& value, std::size_t limit = 90);
std::string vorn_compact(std::string_view text, std::size_t limit = 90);
inline std::string vorn_compact(const std::string& text, std::size_t limit = 90) {
  return vorn_compact(std::string_view(text), limit);
}
inline std::string vorn_compact(const char* text, std::size_t limit = 90) {
  return vorn_compact(std::string_view(text), limit);
}

// The same compaction without a copy when nothing changes, as most names and
// topics are already compact: the text itself, or the compacted text kept in
// `storage`.
std::string_view vorn_compact_view(std::string_view text, std::size_t limit, std::string& storage);
std::string_view vorn_compact_view(const Json& value, std::size_t limit, std::string& storage);
inline std::string_view vorn_compact_view(const std::string& text, std::size_t limit,
                                          std::string& storage) {
  return vorn_compact_view(std::string_view(text), limit, storage);
}

}  // namespace vorn::exec
