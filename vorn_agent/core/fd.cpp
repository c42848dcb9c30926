#include "vorn_agent/core/fd.h"

#include <system_error>

namespace vorn::core {

// The C library's own words for an errno value: on Windows the system's
// category reads the number as a Windows error code (EACCES, 13, would read
// as "The data is invalid").
std::string errno_text(int err) { return std::generic_category().message(err); }

bool write_standard_output(std::string_view data) { return write_all(1, data); }
bool write_standard_error(std::string_view data) { return write_all(2, data); }

}  // namespace vorn::core
