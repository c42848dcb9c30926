/*
 * Sends the standard streams through write_all on descriptors 1 and 2, and words errno values
 * through the system category.
 */
#include "vorn_agent/core/fd.h"

#include <system_error>

namespace vorn::core {

std::string errno_text(int err) { return std::system_category().message(err); }

bool write_standard_output(std::string_view data) { return write_all(1, data); }
bool write_standard_error(std::string_view data) { return write_all(2, data); }

}  // namespace vorn::core
