#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_agent/core/json.h"

// Local child processes and remote commands over SSH, each handing back one
// command result record: ok, exit_code, stdout, stderr (masked) and, for runs
// that completed, stdout_raw and stderr_raw (unmasked, never to leave the
// agent).
namespace vorn::exec {

// The bytes a child reads as input: CR LF and lone CR become LF, UTF-8.
std::string ssh_stdin_bytes(std::string_view text);

// A child's output as text: UTF-8 with invalid sequences replaced by U+FFFD.
std::string process_output_text(std::string_view bytes);

// Runs `argv` directly (never through a shell). Without input the output is
// decoded strictly with line ends made LF; with input it is decoded with
// replacement and line ends kept. Of each stream the record keeps what
// output_limit.h says. Never throws: a time-out or a failure to start gives
// exit code 124.
Json run_local(const std::vector<std::string>& argv, double timeout_seconds = 20,
               const std::optional<std::string>& input = std::nullopt);

// Drops one leading byte-order mark, makes every line end LF and ends the
// script with one.
std::string normalize_remote_shell_script(std::string_view script);

// The argument vector of the system ssh command for one remote command line;
// `host` is the target's canonical identity, which ssh records and checks
// its known hosts under.
std::vector<std::string> ssh_command(const std::string& host, int port, const std::string& username,
                                     const std::string& remote);

// Runs a command line on the request's SSH target: through the in-process
// client when the request carries a password, else through the system ssh
// command. Throws Failure only for an invalid target.
Json run_ssh(const Json& request, const std::string& command, double timeout_seconds = 25);

// Sends a script to `bash -s` on the request's SSH target.
Json run_ssh_script(const Json& request, std::string_view script, double timeout_seconds = 60);

// Whether a command result record is of a run that succeeded.
inline bool succeeded(const Json& record) { return record.value("ok", false) == true; }

// The record of a run that succeeded; for any other run throws Failure with
// the installer's message for it (ssh_error_message).
Json require_success(Json record);

// The connectivity check every SSH operation starts with: `hostname
// 2>/dev/null` with a 12-second time-out. Returns its record; throws as
// require_success when it fails.
Json check_ssh_access(const Json& request);

// The connectivity check's record, for operations that report its failure
// before they fail.
Json run_ssh_access_check(const Json& request);

// `text` as one word for a POSIX shell: in single quotes, each single quote
// inside written as '\'' so that it stays part of the word.
std::string shell_quote(std::string_view text);

// The record of a run that did not complete: no _raw members.
Json failure_record(int exit_code, const std::string& stderr_text);

}  // namespace vorn::exec
