#pragma once

#include <string_view>

// The remote scripts of the controller operations, embedded at build time
// from the files in scripts/.
namespace vorn::wirenboard::scripts {

std::string_view backup_script();  // scripts/backup.sh

}  // namespace vorn::wirenboard::scripts
