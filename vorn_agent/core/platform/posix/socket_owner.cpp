// Who holds a loopback TCP socket, from the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG): the account that opened it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorn_agent/core/platform/socket_address.h"
#include "vorn_agent/core/socket.h"

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#endif

namespace vorn::net {

#if defined(__linux__)
namespace {

constexpr std::uint32_t kAllStates = ~0u;
constexpr std::uint32_t kListening = 1u << TCP_LISTEN;
// The kernel answers at once; this only bounds a channel that went wrong.
constexpr long kAnswerMicroseconds = 500000;

// A channel to the kernel for one question: a connection costs a netlink
// socket and one message each way, and nothing stays open between
// connections (the idle agent's descriptors are the same before and after).
class DiagChannel {
 public:
  DiagChannel() {
    socket_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!socket_.valid()) {
      error_ = "socket diagnostics unavailable: " + last_error_text();
      return;
    }
    timeval tv{0, kAnswerMicroseconds};
    (void)::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // The kernel's record of the one TCP socket whose own address is `local`
  // and whose peer is `remote` (zero for a listener), in `states`.
  bool ask(int family, const void* local, const void* remote, std::uint16_t local_port,
           std::uint16_t remote_port, std::uint32_t states, inet_diag_msg& out,
           std::string& error) {
    if (!socket_.valid()) {
      error = error_;
      return false;
    }
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    const std::uint32_t sequence = ++sequence_;
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    inet_diag_sockid& id = message.request.id;
    const std::size_t size = family == AF_INET ? 4 : 16;
    std::memcpy(id.idiag_src, local, size);
    std::memcpy(id.idiag_dst, remote, size);
    id.idiag_sport = local_port;
    id.idiag_dport = remote_port;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
      error = "socket diagnostics: " + last_error_text();
      return false;
    }
    // Answers to an earlier question that timed out are passed over.
    for (;;) {
      alignas(nlmsghdr) char buffer[8192];
      const ssize_t n = ::recv(fd(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = "socket diagnostics gave no answer: " + last_error_text();
        return false;
      }
      auto left = static_cast<unsigned>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != sequence) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          error = failure->error == -ENOENT ? std::string("no such socket")
                                            : "socket diagnostics: " + error_text(-failure->error);
          return false;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          continue;
        }
        std::memcpy(&out, NLMSG_DATA(h), sizeof out);
        return true;
      }
    }
  }

 private:
  int fd() const { return static_cast<int>(socket_.get()); }

  Socket socket_;
  std::string error_;
  std::uint32_t sequence_ = 0;
};

// The owner from the kernel's record. The account only means something for
// a socket a program still holds open: a closed one (an orphan still sending
// its last bytes, a TIME_WAIT remnant) shows as root, and its program could
// have sent a request and gone. Such a peer cannot read an answer either.
OwnerCheck judge(const inet_diag_msg& record) {
  OwnerCheck check;
  if (record.idiag_state == TCP_TIME_WAIT || record.idiag_inode == 0) {
    check.owner = Owner::unknown;
    check.detail = "the socket has been closed";
    return check;
  }
  const uid_t uid = record.idiag_uid;
  check.owner = uid == ::geteuid() || uid == 0 ? Owner::own : Owner::other;
  check.detail = "uid " + std::to_string(uid);
  return check;
}

const void* address_bytes(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
  }
  return &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
}

std::uint16_t port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(address).sin_port;
  return reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
}

// Whether the record is of the socket asked for: the kernel falls back to a
// listener on the local port when no connection matches.
bool same_socket(const inet_diag_msg& record, const sockaddr_storage& local,
                 const sockaddr_storage& remote) {
  const std::size_t size = local.ss_family == AF_INET ? 4 : 16;
  return record.id.idiag_sport == port_of(local) && record.id.idiag_dport == port_of(remote) &&
         std::memcmp(record.id.idiag_src, address_bytes(local), size) == 0 &&
         std::memcmp(record.id.idiag_dst, address_bytes(remote), size) == 0;
}

}  // namespace

OwnerCheck connection_peer_owner(Handle connection) {
  const int fd = static_cast<int>(connection);
  sockaddr_storage ours{};
  sockaddr_storage peer{};
  socklen_t length = sizeof ours;
  OwnerCheck check;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0 ||
      (length = sizeof peer, ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length)) != 0) {
    check.detail = "the peer's address: " + last_error_text();
    return check;
  }
  if (peer.ss_family != ours.ss_family ||
      (ours.ss_family != AF_INET && ours.ss_family != AF_INET6)) {
    check.detail = "not a TCP connection";
    return check;
  }
  // The peer's socket: its own address is our peer's, its peer is us.
  inet_diag_msg record{};
  if (!DiagChannel().ask(ours.ss_family, address_bytes(peer), address_bytes(ours), port_of(peer),
                     port_of(ours), kAllStates, record, check.detail)) {
    return check;
  }
  if (!same_socket(record, peer, ours)) {
    check.detail = "no such socket";
    return check;
  }
  return judge(record);
}

OwnerCheck listener_owner(const std::string& host, std::uint16_t port) {
  OwnerCheck check;
  sockaddr_storage local{};
  sockaddr_storage none{};
  socklen_t length = 0;
  if (!address::from_literal(host, port, local, length)) {
    check.detail = "not an IP address";
    return check;
  }
  none.ss_family = local.ss_family;
  // The kernel's lookup finds the listener a connection to the address
  // would reach, a wildcard one included.
  inet_diag_msg record{};
  if (!DiagChannel().ask(local.ss_family, address_bytes(local), address_bytes(none), port_of(local),
                     0, kListening, record, check.detail)) {
    return check;
  }
  if (record.idiag_state != TCP_LISTEN || record.id.idiag_sport != port_of(local)) {
    check.detail = "no listener";
    return check;
  }
  return judge(record);
}

#else

// No system call here tells who holds a TCP socket.
OwnerCheck connection_peer_owner(Handle) { return {Owner::not_shown, "owner not shown"}; }
OwnerCheck listener_owner(const std::string&, std::uint16_t) {
  return {Owner::not_shown, "owner not shown"};
}

#endif

}  // namespace vorn::net
