#include "vorn_agent/exec/command_runner.h"

#include <cmath>
#include <cstdio>

#include "vorn_agent/core/child_process.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/output_limit.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/exec/ssh_client.h"
#include "vorn_agent/exec/ssh_target.h"

namespace vorn::exec {
namespace {

std::string seconds_text(double seconds) {
  char buffer[32];
  // Whole values print without an exponent, so 12 gives "12" and 0.5 gives "0.5" below. The bound
  // keeps the digits of a huge value within the buffer.
  if (seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.0f", seconds);
  } else {
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
  }
  return buffer;
}

}  // namespace

std::string ssh_stdin_bytes(std::string_view text) { return text::normalize_newlines(text); }

std::string process_output_text(std::string_view bytes) { return text::decode_utf8_lossy(bytes); }

// Unlike the record of a finished run, this one has no stdout_raw or stderr_raw, so readers must
// allow for their absence.
Json failure_record(int exit_code, const std::string& stderr_text) {
  Json record = Json::object();
  record["ok"] = false;
  record["exit_code"] = exit_code;
  record["stdout"] = "";
  record["stderr"] = stderr_text;
  return record;
}

// argv must not be empty, as argv[0] is named in an error. Exit code 124 covers timeouts, failed
// runs and undecodable output alike; the stderr text tells them apart.
Json run_local(const std::vector<std::string>& argv, double timeout_seconds,
               const std::optional<std::string>& input) {
  std::optional<std::string> child_input;
  if (input) child_input = ssh_stdin_bytes(*input);
  // The same bound on what is kept as for the in-process client, applied as
  // the bytes arrive.
  KeptOutput kept_out;
  // The callbacks below hold references to both buffers, which therefore have to live until
  // run_child returns.
  KeptOutput kept_err;
  const platform::ChildStreams streams{[&](std::string_view bytes) { kept_out.append(bytes); },
                                       [&](std::string_view bytes) { kept_err.append(bytes); }};
  platform::ChildRun run = platform::run_child(
      argv, child_input, platform::deadline_after(timeout_seconds), nullptr, &streams);

  switch (run.end) {
    case platform::ChildRun::End::timed_out:
      return failure_record(124, "Command '" + text::join(argv, " ") + "' timed out after " +
                                     seconds_text(timeout_seconds) + " seconds");
    case platform::ChildRun::End::failed:
      return failure_record(124, run.error);
    case platform::ChildRun::End::exited:
      break;
  }

  run.out = kept_out.text();
  run.err = kept_err.text();
  std::string out;
  std::string err;
  // Whether input was given also picks the decoding: with input, bad bytes are replaced and line
  // ends stay as they are; without it, bad bytes fail the run and line ends become LF.
  if (input) {
    out = process_output_text(run.out);
    err = process_output_text(run.err);
  } else {
    std::string problem;
    for (std::string* stream : {&run.out, &run.err}) {
      std::optional<std::string> decoded = platform::local_program_text(*stream, &problem);
      if (!decoded) {
        return failure_record(124, "cannot decode the output of " + argv[0] + ": " + problem);
      }
      *stream = std::move(*decoded);
    }
    out = text::normalize_newlines(run.out);
    err = text::normalize_newlines(run.err);
  }
  const std::string out_trimmed(text::trim(out));
  const std::string err_trimmed(text::trim(err));

  Json record = Json::object();
  record["ok"] = run.exit_status == 0;
  record["exit_code"] = run.exit_status;
  record["stdout"] = scrub(out_trimmed);
  record["stderr"] = scrub(err_trimmed);
  // The raw fields hold the trimmed text before scrub.
  record["stdout_raw"] = out_trimmed;
  record["stderr_raw"] = err_trimmed;
  return record;
}

// A byte order mark or CR left in place would become part of a word the shell reads. A mark
// followed by "ls\r\n" comes out as "ls\n", and an empty script as a single newline.
std::string normalize_remote_shell_script(std::string_view script) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (script.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    script.remove_prefix(kByteOrderMark.size());
  }
  std::string text = text::normalize_newlines(script);
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

std::vector<std::string> ssh_command(const std::string& host, int port, const std::string& username,
                                     const std::string& remote) {
  // "--" ends the options, so a user name or host beginning with a hyphen is
  // never read as one. CheckHostIP makes ssh check a name's key under the
  // address it reached too, and refuse it when that address holds another.
  return {platform::system_ssh_program(),
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          "CheckHostIP=yes",
          "-o",
          "NumberOfPasswordPrompts=1",
          "-o",
          "ConnectTimeout=8",
          "-p",
          std::to_string(port),
          "--",
          username + "@" + host,
          remote};
}

Json run_ssh(const Json& request, const std::string& command, double timeout_seconds) {
  const SshTarget target = ssh_target(request);
  if (!target.password.empty()) return run_password_ssh(request, command, timeout_seconds);
  return run_local(ssh_command(target.identity, target.port, target.username, command),
                   timeout_seconds);
}

Json run_ssh_script(const Json& request, std::string_view script, double timeout_seconds) {
  const SshTarget target = ssh_target(request);
  const std::string normalized = normalize_remote_shell_script(script);
  if (!target.password.empty()) {
    return run_password_ssh(request, "bash -s", timeout_seconds, normalized);
  }
  return run_local(ssh_command(target.identity, target.port, target.username, "bash -s"),
                   timeout_seconds, normalized);
}

Json require_success(Json record) {
  if (!succeeded(record)) throw Failure(ssh_error_message(record));
  return record;
}

Json run_ssh_access_check(const Json& request) {
  // Twelve seconds outlast the ConnectTimeout of 8 in ssh_command, leaving ssh time to report a
  // failed connection itself.
  return run_ssh(request, "hostname 2>/dev/null", 12);
}

Json check_ssh_access(const Json& request) {
  return require_success(run_ssh_access_check(request));
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      // Empty text gives '', which is still one argument.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace vorn::exec
