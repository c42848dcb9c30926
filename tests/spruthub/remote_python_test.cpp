/*
 * Checks that with_python_program puts a program unchanged into a shell wrapper's here-document,
 * runs the result through a real bash, and refuses input that cannot work.
 */
#include "vorn_agent/spruthub/remote_python.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vorn_agent/exec/command_runner.h"

namespace vorn::spruthub {
namespace {

// The quoted delimiter keeps the shell from expanding $HOME or backquotes in the program.
constexpr const char* kWrapper =
    "command -v python3 >/dev/null 2>&1 || exit 9\n"
    "python3 - \"$@\" <<'VORN_PYTHON_END'\n"
    "@VORN_PYTHON_PROGRAM@\n"
    "VORN_PYTHON_END\n";

TEST(WithPythonProgram, PutsTheProgramWhereTheWrapperSays) {
  const std::string script = with_python_program(kWrapper, "print('$HOME `x` \\\\n')");
  EXPECT_EQ(script,
            "command -v python3 >/dev/null 2>&1 || exit 9\n"
            "python3 - \"$@\" <<'VORN_PYTHON_END'\n"
            "print('$HOME `x` \\\\n')\n"
            "VORN_PYTHON_END\n");
  // The shell hands it over unexpanded.
  const Json run = exec::run_local({"bash", "-s"}, 20, script);
  EXPECT_EQ(run["stdout_raw"], "$HOME `x` \\n") << run;
}

TEST(WithPythonProgram, RefusesWhatWouldEndTheHereDocument) {
  // The middle line equals the delimiter, so the shell would take print(x) as a command.
  EXPECT_THROW(with_python_program(kWrapper, "x = 1\nVORN_PYTHON_END\nprint(x)\n"),
               std::logic_error);
  // This wrapper has no placeholder to replace.
  EXPECT_THROW(with_python_program("python3 -\n", "print(1)\n"), std::logic_error);
}

}  // namespace
}  // namespace vorn::spruthub
