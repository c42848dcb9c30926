// Who holds a loopback TCP socket: the system's TCP tables name the process
// that owns each endpoint, and that process's token its user.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would bring the old winsock.h.
#include <windows.h>
#include <iphlpapi.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn_agent/core/platform/socket_address.h"
#include "vorn_agent/core/platform/windows/handles.h"
#include "vorn_agent/core/socket.h"

namespace vorn::net {
namespace {

using Kernel = platform::windows::Handle;

// Wine shows no owner for a connection of a program that is not one of its
// own (a Linux program), and every program it runs has the same user.
bool under_wine() {
  static const bool wine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// The user of a process's token, as bytes of its SID; empty when it cannot
// be read.
std::vector<unsigned char> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const Kernel token(raw);
  DWORD size = 0;
  (void)GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

const std::vector<unsigned char>& own_user() {
  static const auto* const user = new std::vector<unsigned char>(token_user(GetCurrentProcess()));
  return *user;
}

// The owner of process `pid`: own when its user is this program's or the
// system account (S-1-5-18). A process this account may not even look at is
// another account's.
OwnerCheck owner_of_process(DWORD pid) {
  OwnerCheck check;
  check.detail = "process " + std::to_string(pid);
  if (pid == GetCurrentProcessId()) {
    check.owner = Owner::own;
    return check;
  }
  const Kernel process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    check.owner = GetLastError() == ERROR_ACCESS_DENIED ? Owner::other : Owner::unknown;
    return check;
  }
  std::vector<unsigned char> user = token_user(process.get());
  if (user.empty() || own_user().empty()) {
    check.owner = Owner::unknown;
    return check;
  }
  if (user == own_user() || IsWellKnownSid(reinterpret_cast<PSID>(user.data()),
                                           WinLocalSystemSid)) {
    check.owner = Owner::own;
  } else {
    check.owner = Owner::other;
  }
  return check;
}

// The system's TCP table of one family and class, or nothing.
std::unique_ptr<unsigned char[]> tcp_table(ULONG family, TCP_TABLE_CLASS kind) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    if (GetExtendedTcpTable(nullptr, &size, FALSE, family, kind, 0) != ERROR_INSUFFICIENT_BUFFER) {
      return nullptr;
    }
    // Room for connections that open meanwhile.
    size += 64 * sizeof(MIB_TCP6ROW_OWNER_PID);
    auto table = std::make_unique<unsigned char[]>(size);
    const DWORD result = GetExtendedTcpTable(table.get(), &size, FALSE, family, kind, 0);
    if (result == NO_ERROR) return table;
    if (result != ERROR_INSUFFICIENT_BUFFER) return nullptr;
  }
  return nullptr;
}

using Clock = std::chrono::steady_clock;
using Table = std::shared_ptr<const unsigned char[]>;

// The connections table of one family, read once for every check that waits
// meanwhile. A table read after a connection was accepted shows it as well as
// one read for it alone, and a burst of connections needs a few reads instead
// of one each: under Wine each read looks through every descriptor of every
// Windows process for each row, so that hundreds of connections checked one
// by one kept every worker busy for minutes.
class SharedConnections {
 public:
  explicit SharedConnections(ULONG family) : family_(family) {}

  // A table whose reading began after `since`; null when it cannot be read.
  Table read_after(Clock::time_point since) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (have_latest_ && latest_started_ > since) return latest_;
      if (!reading_) break;
      // The read under way may have begun too early: then one more.
      read_done_.wait(lock);
    }
    reading_ = true;
    const Clock::time_point started = Clock::now();
    lock.unlock();
    Table table;
    try {
      table = tcp_table(family_, TCP_TABLE_OWNER_PID_CONNECTIONS);
    } catch (...) {
      lock.lock();
      reading_ = false;
      read_done_.notify_all();
      throw;
    }
    lock.lock();
    reading_ = false;
    have_latest_ = true;
    latest_ = table;
    latest_started_ = started;
    read_done_.notify_all();
    return table;
  }

 private:
  const ULONG family_;
  std::mutex mutex_;
  std::condition_variable read_done_;
  bool reading_ = false;
  bool have_latest_ = false;
  Table latest_;
  Clock::time_point latest_started_;
};

Table connections_after(ULONG family, Clock::time_point since) {
  // Never destroyed: a worker may still check a connection as the program
  // ends.
  static auto* const v4 = new SharedConnections(AF_INET);
  static auto* const v6 = new SharedConnections(AF_INET6);
  return (family == AF_INET ? v4 : v6)->read_after(since);
}

// What to make of a socket the table has no owner for (the row is missing,
// or it names no process): on Windows the peer has gone, and it fails the
// check; under Wine, a program that is not Wine's own, of whatever account.
OwnerCheck no_owner(const char* what) {
  if (under_wine()) return {Owner::not_shown, std::string(what) + " (Wine shows no owner)"};
  return {Owner::unknown, what};
}

// The process owning the endpoint `local` whose peer is `remote` (a
// connection that was there at `since`), or listening on `local` (remote of
// family AF_UNSPEC).
OwnerCheck owner_of_endpoint(const sockaddr_storage& local, const sockaddr_storage& remote,
                             Clock::time_point since = {}) {
  const bool listener = remote.ss_family == AF_UNSPEC;
  const Table table = listener ? Table(tcp_table(local.ss_family, TCP_TABLE_OWNER_PID_LISTENER))
                               : connections_after(local.ss_family, since);
  if (!table) return {Owner::unknown, "the TCP table cannot be read"};
  DWORD pid = 0;
  bool found = false;
  if (local.ss_family == AF_INET) {
    const auto& ours = reinterpret_cast<const sockaddr_in&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in&>(remote);
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.get());
    for (DWORD i = 0; i < rows->dwNumEntries && !found; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (static_cast<u_short>(row.dwLocalPort) != ours.sin_port) continue;
      if (listener) {
        // The listener a connection to the address reaches: its own or the
        // wildcard one.
        found = row.dwLocalAddr == ours.sin_addr.s_addr || row.dwLocalAddr == INADDR_ANY;
      } else {
        found = row.dwLocalAddr == ours.sin_addr.s_addr &&
                row.dwRemoteAddr == theirs.sin_addr.s_addr &&
                static_cast<u_short>(row.dwRemotePort) == theirs.sin_port &&
                row.dwState != MIB_TCP_STATE_TIME_WAIT;
      }
      if (found) pid = row.dwOwningPid;
    }
  } else {
    const auto& ours = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in6&>(remote);
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.get());
    static const unsigned char kAny[16] = {};
    for (DWORD i = 0; i < rows->dwNumEntries && !found; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      if (static_cast<u_short>(row.dwLocalPort) != ours.sin6_port) continue;
      if (listener) {
        found = std::memcmp(row.ucLocalAddr, &ours.sin6_addr, 16) == 0 ||
                std::memcmp(row.ucLocalAddr, kAny, 16) == 0;
      } else {
        found = std::memcmp(row.ucLocalAddr, &ours.sin6_addr, 16) == 0 &&
                std::memcmp(row.ucRemoteAddr, &theirs.sin6_addr, 16) == 0 &&
                static_cast<u_short>(row.dwRemotePort) == theirs.sin6_port &&
                row.dwState != MIB_TCP_STATE_TIME_WAIT;
      }
      if (found) pid = row.dwOwningPid;
    }
  }
  if (!found) return no_owner("no such socket");
  if (pid == 0) return no_owner("no owning process");
  return owner_of_process(pid);
}

}  // namespace

OwnerCheck connection_peer_owner(Handle connection) {
  // The connection is there from now on, whenever its peer ends it.
  const Clock::time_point since = Clock::now();
  const SOCKET s = static_cast<SOCKET>(connection);
  sockaddr_storage ours{};
  sockaddr_storage peer{};
  int length = sizeof ours;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ours), &length) != 0) {
    return {Owner::unknown, "the connection's address: " + last_error_text()};
  }
  length = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return {Owner::unknown, "the peer's address: " + last_error_text()};
  }
  if (peer.ss_family != ours.ss_family ||
      (ours.ss_family != AF_INET && ours.ss_family != AF_INET6)) {
    return {Owner::unknown, "not a TCP connection"};
  }
  // The peer's endpoint: its own address is our peer's, its peer is us.
  return owner_of_endpoint(peer, ours, since);
}

OwnerCheck listener_owner(const std::string& host, std::uint16_t port) {
  sockaddr_storage local{};
  int length = 0;
  if (!address::from_literal(host, port, local, length)) return {Owner::unknown, "not an IP address"};
  return owner_of_endpoint(local, sockaddr_storage{});
}

}  // namespace vorn::net
