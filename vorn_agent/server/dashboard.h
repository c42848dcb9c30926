#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::server {

// The dashboard page (text/html), built anew from the status record on each
// request.
std::string dashboard_html();

// The SVG image answered at /logo.png when no logo file is found.
std::string fallback_logo_svg();

// The places a logo file is looked for, in order; a place that does not apply
// to this run (no bundle directory) is the empty text.
std::vector<std::string> logo_candidates();

// The first logo candidate that is not empty and exists, or "".
std::string find_logo_path();

}  // namespace vorn::server
