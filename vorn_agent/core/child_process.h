#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Running a local program to its end with captured output: the process
// facility under the command runner. POSIX now; other systems behind the same
// function later.
namespace vorn::platform {

struct ChildRun {
  enum class End {
    exited,     // exit_status holds the program's status
    timed_out,  // killed at the deadline, with everything it started
    failed,     // could not be started, or the plumbing failed; see error
  };
  End end = End::failed;
  // The exit code, or minus the signal number for a program ended by a signal.
  int exit_status = -1;
  std::string out;  // standard output, bytes as they came
  std::string err;  // standard error, bytes as they came
  std::string error;
};

// Starts `argv` directly (argv[0] is looked up on PATH, no shell) in a process
// group of its own, writes `input` to its standard input and closes it (with
// no input, standard input is /dev/null), and reads standard output and
// standard error concurrently until the program ends. At `deadline` the whole
// process group is killed; what arrived until then stays in `out` and `err`.
// The child inherits no descriptor beyond its three streams, and gets
// `environment` ("NAME=value" entries) in place of this process's own when
// one is given.
// The time `seconds` from now: now for none or a negative count (or NaN), and
// at most a day ahead, which is as good as no limit and keeps the sum in
// range.
std::chrono::steady_clock::time_point deadline_after(double seconds);

// This process's environment with `name` set to `value` (any entry of that
// name replaced): the environment of a helper child of this same program.
std::vector<std::string> environment_with(std::string_view name, std::string_view value);

//
// With `streams`, each stream's bytes go to its sink as they arrive instead of
// gathering in `out` and `err`, so a caller can keep a bounded part of a
// program that prints without end.
struct ChildStreams {
  std::function<void(std::string_view bytes)> out;
  std::function<void(std::string_view bytes)> err;
};

ChildRun run_child(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                   std::chrono::steady_clock::time_point deadline,
                   const std::vector<std::string>* environment = nullptr,
                   const ChildStreams* streams = nullptr);

// What a local program wrote when it was given no input, as UTF-8: read in
// this computer's default text encoding, UTF-8 on POSIX systems (checked and
// left as it is) and the ANSI code page on Windows (converted). nullopt, with
// `problem` saying why, when the bytes are not text in that encoding.
std::optional<std::string> local_program_text(std::string_view bytes, std::string* problem);

}  // namespace vorn::platform
