/*
 * Splices a Python program into its wrapper script, first refusing a program whose own text would
 * close the here-document early.
 */
#include "vorn_agent/spruthub/remote_python.h"

#include <stdexcept>

#include "vorn_agent/core/text.h"

namespace vorn::spruthub {

std::string with_python_program(std::string_view wrapper, std::string_view program) {
  if (text::has_line(program, "VORN_PYTHON_END")) {
    throw std::logic_error("the program holds its delimiter");
  }
  std::string body(program);
  // Ends the program's last line, so that no later script text can join it.
  if (!body.empty() && body.back() != '\n') body += '\n';
  return text::fill_placeholder_lines(wrapper, {{kProgramLine, body}});
}

}  // namespace vorn::spruthub
