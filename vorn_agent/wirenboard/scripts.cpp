/*
 * Splices the shared lock function into a write script's text.
 */
#include "vorn_agent/wirenboard/scripts.h"

#include "vorn_agent/core/text.h"

namespace vorn::wirenboard::scripts {

std::string with_controller_lock(std::string_view script) {
  // Builds a new string; the embedded script stays unchanged.
  return text::fill_placeholder_lines(script, {{"@VORN_CONTROLLER_LOCK@", controller_lock()}});
}

}  // namespace vorn::wirenboard::scripts
