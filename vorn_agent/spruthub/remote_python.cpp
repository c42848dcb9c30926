#include "vorn_agent/spruthub/remote_python.h"

#include <stdexcept>

#include "vorn_agent/core/text.h"

namespace vorn::spruthub {

std::string with_python_program(std::string_view wrapper, std::string_view program) {
  for (const std::string_view line : text::split_lines(program)) {
    if (line == "VORN_PYTHON_END") throw std::logic_error("the program holds its delimiter");
  }
  const std::string needle = "\n" + std::string(kProgramLine) + "\n";
  const std::size_t at = wrapper.find(needle);
  if (at == std::string_view::npos) throw std::logic_error("the wrapper has no program line");
  std::string script(wrapper.substr(0, at + 1));
  script += program;
  if (!program.empty() && program.back() != '\n') script += '\n';
  script += wrapper.substr(at + needle.size());
  return script;
}

}  // namespace vorn::spruthub
