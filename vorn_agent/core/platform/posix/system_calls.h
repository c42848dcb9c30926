#pragma once

// The calls whose best form only Linux has, each behind a small function with
// the portable POSIX form beside it (system_calls.cpp). macOS takes the
// portable forms; so does the Linux program built with VORN_PORTABLE_POSIX,
// which lets the tests run them here.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace vorn::platform::posix {

// Held while a portable form has a new descriptor open without close-on-exec
// (the flag is set by a second call), and while a child is started or the
// image replaced, so that neither ever inherits such a descriptor. Where the
// kernel sets the flag in the same call, it holds nothing.
std::unique_lock<std::mutex> hold_descriptor_window();

// pipe(2) with both ends close-on-exec; false with errno set.
bool open_pipe(int fds[2]);

// socket(2), close-on-exec, non-blocking when asked; -1 with errno set.
// Sending on it never raises SIGPIPE: the portable form sets the socket's
// own option where the system has one and ignores SIGPIPE besides, for the
// libraries that write to the socket themselves.
int open_socket(int family, int type, int protocol, bool nonblocking);

// accept(2) of a connection that is close-on-exec; -1 with errno set. The
// portable form sets the flag after the call, and cannot hold the lock
// above across a blocking accept: a spawn that names its descriptors
// (macOS's) never passes the connection on, an image replacement in those
// few instructions would.
int accept_connection(int listener, sockaddr* address, socklen_t* length);

// send(2) that never raises SIGPIPE on a peer that has gone.
long send_bytes(int socket, const char* data, std::size_t size);

// Makes a spawn with `actions` and the attribute `flags` give the child no
// descriptor beyond the standard streams its actions set up, whatever
// flags the others carry. The portable form on a system without such a
// spawn flag adds nothing: there every descriptor this program opens is
// close-on-exec (what the tests of the portable build check).
bool spawn_only_named_descriptors(posix_spawn_file_actions_t* actions, short& flags);

// SIGPIPE ignored for the whole process, once: a program whose input is no
// longer read, or a library writing to a socket whose peer has gone, must
// not end it. Children get the default back (their spawn attributes).
void ignore_broken_pipes();

// A descriptor that becomes readable when child `pid` ends; -1 where there is
// none, and the caller polls waitpid.
int open_process_watch(pid_t pid);

// The running program's file, an absolute path; "" when it cannot be told.
std::string program_file();

// A path that starts this same program file even once it was replaced or
// removed on disk: the kernel's link to the running image where there is
// one, else program_file().
std::string running_image();

// open(2) of absolute `path` with `flags`, following no symbolic link
// anywhere on it: -1 with ELOOP where there is one, with ENOSYS where the
// system has no such open (the caller then walks the path by hand).
int open_following_no_links(const std::string& path, int flags);

// The open flags that hold a folder for the walk by hand: one that may be
// passed through but not listed, where the system can hold that.
int folder_walk_flags();

// The heap's settings for a long-running service, and giving back what it
// holds free.
void tune_heap();
void release_free_heap();

}  // namespace vorn::platform::posix
