#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// The agent's own files on its computer.
namespace vorn::exec {

// The per-user directory of the agent's files, created with its parents when
// missing; throws Failure when it cannot be created, and Failure(kNoDataDir)
// when the user has no absolute folder to hold it (platform::user_state_dir):
// a relative one would be read from whatever folder the agent runs in.
std::string agent_data_dir();

inline constexpr const char* kNoDataDir =
    "the agent has no folder for its data and known hosts: neither the user's folder settings "
    "(LOCALAPPDATA and APPDATA on Windows, XDG_STATE_HOME and HOME elsewhere) nor the system "
    "name an absolute folder";

// The in-process SSH client's known-hosts file (OpenSSH format) inside the
// agent data directory.
std::string known_hosts_path();

// What a known-hosts file says of a host's key, as OpenSSH and libssh read
// it: a line of the host with the same key; only lines of the host with
// another key of the same type; only lines of other key types; no line of
// the host.
enum class KnownKey { same, changed, other_type, unknown };

// Reads `known_hosts` (the file's text) for `entry`, the line the host's key
// would be recorded as ("HOST TYPE BASE64", HOST "name" or "[name]:port").
// A line's host field may list several names, separated by commas; each is
// compared with HOST in its canonical form (canonical_host) and with the
// same port. Lines the agent never writes (hashed names, patterns,
// @-markers, comments) name no host here.
KnownKey known_key(std::string_view known_hosts, std::string_view entry);

// The key types ("ssh-ed25519", "ssh-rsa", ...) recorded in `known_hosts`
// for the host field `name` (as in known_key), in the order of the file.
std::vector<std::string> known_key_types(std::string_view known_hosts, std::string_view name);

// How long adding a host waits for another holder of the known hosts' lock.
constexpr std::chrono::seconds kKnownHostsLockWait{5};

enum class Added { yes, busy, failed };

// Adds `line` (one OpenSSH known-hosts entry) to the file at `path`. Writers
// in this process take turns, and each rewrite replaces the file whole
// through a temporary file and a rename, so concurrent first connections
// never leave a garbled or half-written file. `busy` when another holder
// kept the lock for all of kKnownHostsLockWait, `failed` when the file
// cannot be read or written.
Added add_known_host(const std::string& path, const std::string& line);

}  // namespace vorn::exec
