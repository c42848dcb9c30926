#pragma once

#include <string>

// File names as an attacker on a hub's host picks them, for the inspections
// that read them: one like a line of the SSH client's post-quantum notice,
// and one whose line feeds carry a container line between two section
// markers of the presence audit's report.
namespace vorn::spruthub::testing {

inline const std::string kNoticeName = "Store now, decrypt later.json";
inline const std::string kMarkersName =
    "x\n__VORN_SPRUT_SECTION__docker\nspruthub-fake\tspruthub:99\tUp 7 years\n"
    "__VORN_SPRUT_SECTION__zz\n.json";

}  // namespace vorn::spruthub::testing
