#pragma once

#include <string_view>

// The remote scripts of the hub inspections, embedded at build time from the
// files in scripts/.
namespace vorn::spruthub::scripts {

std::string_view audit_script();       // scripts/audit.sh
std::string_view python_wrapper();     // scripts/python_wrapper.sh, for both programs
std::string_view structure_program();  // scripts/structure.py
std::string_view preview_program();    // scripts/preview.py

}  // namespace vorn::spruthub::scripts
