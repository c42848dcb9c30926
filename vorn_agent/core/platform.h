#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Everything that differs between operating systems lives behind these
// functions, their forms side by side in platform/posix and platform/windows
// (macOS takes the POSIX forms).
namespace vorn::platform {

// One line naming the operating system, its release and version, and the
// machine architecture ("Linux 6.1.0-18-amd64 #1 SMP ... x86_64").
std::string os_description();

// The system's own name ("Linux", "Darwin", "Windows"); "Unknown" when empty.
std::string system_name();

// The environment variable's value, or "" when unset.
std::string env(const char* name);

// This process's environment, "NAME=value" entries.
std::vector<std::string> environment_now();

// Whether `path` names a folder from a root of its own, whatever the current
// folder or drive: "/..." on POSIX; on Windows a drive path "X:\..." or a UNC
// path "\\server\share\..." (either slash), never "\foo" (on the current
// drive) nor "X:foo" (in that drive's current folder).
bool is_absolute_path(std::string_view path);

// The folder under which this user's programs keep their state, always an
// absolute path, or "" when none can be had (the caller refuses what needs
// it). Windows: LOCALAPPDATA, else APPDATA, where absolute, else the
// system's known local application data folder. macOS: ~/Library/Application
// Support. Others: XDG_STATE_HOME where absolute, else ~/.local/state. The
// home ~ is HOME where absolute, else the password database's for the user.
// A relative or empty value would put the data in whatever folder the
// program was started in, where anyone could have planted it.
std::string user_state_dir();

// The directory separator of this system.
char path_separator();

// The last `max_bytes` bytes (all of them when it is smaller; none, to ask
// only whether it would be read) of a file any local user could have put at
// `path`, read only when the file is this process's user's own: a regular
// file of the effective user with no second name (a hard link someone made to
// one of ours), reached from the root without following a link the last
// component is, nor a link anyone but root or this user can have made or
// changed. nullopt for everything else: missing, relative, a link, a FIFO, a
// device, a folder, another user's, unreadable. Never blocks on opening.
std::optional<std::string> read_own_file_tail(const std::string& path, std::size_t max_bytes);

// The running program's own file (/proc/self/exe where available).
std::string executable_path();

// A path that starts this same program file even once it was replaced or
// removed on disk, as by a package upgrade while the agent runs:
// /proc/self/exe where there is one, else executable_path().
std::string running_program();

std::string current_dir();
long process_id();

// `time` in UTC, safely on any thread; false when it cannot be converted.
bool utc_time(std::time_t time, std::tm& out);

// The program's arguments as UTF-8, argv[0] included: `argv` itself on
// POSIX, the UTF-16 command line on Windows (where argv is in the ANSI code
// page and loses every letter outside it).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Makes the standard streams carry bytes as they are, and on Windows shows
// the output in the console the program was started from, if any. Call first
// thing in main.
void prepare_standard_streams();

// In a run that replace_process_image started beside the one it replaces
// (Windows), waits until that one has ended, so that its port is free; a
// no-op otherwise.
void wait_for_replaced_run();

// Flushes standard output and error, then replaces this process image with a
// new run of the same program and `args` (argv[0] included). Where images
// cannot be replaced in place, starts the new process and ends this one.
[[noreturn]] void replace_process_image(const std::vector<std::string>& args);

// Ends the process at once with `status`: no flushing, no clean-up.
[[noreturn]] void end_process_now(int status);

// Asks the desktop to open `url` in the default browser; returns at once and
// reports nothing (xdg-open, /usr/bin/open or start).
void open_in_browser(const std::string& url);

// The system's OpenSSH client to start: by its fixed place where the system
// has one (macOS's /usr/bin/ssh, whatever else PATH names), else "ssh".
std::string system_ssh_program();

// Sets the heap up for a long-running service whose requests come in bursts
// on many threads: few malloc arenas (each arena keeps some pages after it is
// trimmed, and glibc would make one per thread up to eight per core), and
// large blocks mapped on their own, so that freeing one gives its pages back
// at once. Call before the first thread starts.
void configure_service_heap();

// Gives the pages of freed heap memory back to the system (glibc keeps them
// for reuse otherwise, so a process that once held a large request would
// stay at its peak). A no-op where the allocator offers no such call.
void give_back_free_memory();

}  // namespace vorn::platform
