#pragma once

#include <string>
#include <string_view>

// The remote scripts of the controller operations, embedded at build time
// from the files in scripts/.
namespace vorn::wirenboard::scripts {

// Each write script has the line @VORN_CONTROLLER_LOCK@ where the function
// that holds the controller's write lock goes.
std::string_view controller_lock();  // scripts/controller_lock.sh
std::string with_controller_lock(std::string_view script);

std::string_view backup_script();          // scripts/backup.sh
std::string_view install_script();         // scripts/install.sh, with placeholder lines
std::string_view remove_script();          // scripts/remove.sh
std::string_view gateway_check_command();  // scripts/gateway_check.sh

}  // namespace vorn::wirenboard::scripts
