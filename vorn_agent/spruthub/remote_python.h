#pragma once

#include <string>
#include <string_view>

// The hub's file-reading inspections are Python programs that a bash wrapper
// hands to the host's python3; both travel as one script on `bash -s`.
namespace vorn::spruthub {

// The line of a wrapper that stands for the program.
inline constexpr std::string_view kProgramLine = "@VORN_PYTHON_PROGRAM@";

// The wrapper with its line "@VORN_PYTHON_PROGRAM@" replaced by the program.
// The wrapper feeds that part to python3 through a here-document whose
// delimiter is quoted, so the shell expands nothing in it; the program must
// not hold a line equal to the delimiter "VORN_PYTHON_END". Throws
// std::logic_error when the wrapper has no such line or the program holds
// the delimiter (both are build faults, caught by the tests).
std::string with_python_program(std::string_view wrapper, std::string_view program);

}  // namespace vorn::spruthub
