#pragma once

#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"

// The backup archive of a controller's configuration, written on the
// controller itself by scripts/backup.sh; it never comes to the agent.
namespace vorn::wirenboard {

inline constexpr const char* kBackupArchivePath =
    "/root/vorn-backups/vorn-wb-backup-before-vorn-gateway.tgz";

// The archive path from the script's output: what follows the first
// "VORN_BACKUP_PATH=" up to the first white space; "" when there is none.
std::string backup_remote_path(std::string_view output);

// POST /v1/backup: the connectivity check, then the backup script (90 s).
// Holds the controller's write lock meanwhile. Fails with the installer's
// message for a failed check or script.
Json backup_wb(const Json& request);

}  // namespace vorn::wirenboard
