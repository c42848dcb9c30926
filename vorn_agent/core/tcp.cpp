#include "vorn_agent/core/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorn::tcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTimedOut = "timed out";

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct Resolved {
  AddrList list;
  int code = 0;  // getaddrinfo's result; 0 with a list
  std::string error;
};

Resolved lookup(const std::string& host, const std::string& service, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  const int saved_errno = errno;
  Resolved result;
  result.code = code;
  if (code == 0) {
    result.list.reset(list);
    if (list == nullptr) result.error = ::gai_strerror(EAI_NONAME);
  } else {
    result.error = code == EAI_SYSTEM ? core::errno_text(saved_errno) : ::gai_strerror(code);
  }
  return result;
}

// What a helper thread found, shared with the caller that may have stopped
// waiting for it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  Resolved result;
};

// getaddrinfo has no time-out of its own and a resolver that does not answer
// holds it for many seconds, so names are looked up on a helper thread that
// the caller gives up on at the deadline; the thread ends in its own time and
// frees what it found. Address literals need no resolver and are converted
// at once.
Resolved resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  const std::string service = std::to_string(port);
  Resolved literal = lookup(host, service, AI_NUMERICHOST);
  if (literal.code != EAI_NONAME) return literal;

  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, host, service] {
      Resolved found = lookup(host, service, 0);
      const std::lock_guard<std::mutex> lock(pending->mutex);
      pending->result = std::move(found);
      pending->done = true;
      pending->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    Resolved failed;
    failed.code = EAI_SYSTEM;
    failed.error = e.code().message();
    return failed;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->finished.wait_until(lock, deadline, [&] { return pending->done; })) {
    Resolved late;
    late.code = EAI_AGAIN;
    late.error = kTimedOut;
    return late;
  }
  return std::move(pending->result);
}

Connection failed(std::string error, Problem problem = Problem::connect) {
  Connection result;
  result.error = std::move(error);
  result.problem = problem;
  return result;
}

Connection attempt(const addrinfo& address, Clock::time_point deadline) {
  core::UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             address.ai_protocol));
  if (fd.get() < 0) return failed(core::errno_text(errno));
  // A non-blocking connect that a signal interrupts goes on in the
  // background, just as one that reports EINPROGRESS.
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS &&
      errno != EINTR) {
    return failed(core::errno_text(errno));
  }
  switch (core::wait_for(fd.get(), POLLOUT, deadline)) {
    case core::Wait::ready:
      break;
    case core::Wait::timeout:
      return failed(kTimedOut, Problem::timeout);
    case core::Wait::error:
      return failed(core::errno_text(errno));
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return failed(core::errno_text(errno));
  }
  if (error != 0) return failed(core::errno_text(error));
  Connection result;
  result.socket = std::move(fd);
  return result;
}

}  // namespace

Connection connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  // The resolver reads a C string: a NUL inside would silently make it look
  // up a shorter, different name.
  if (host.find('\0') != std::string::npos) {
    return failed(::gai_strerror(EAI_NONAME), Problem::resolve);
  }
  const Resolved resolved = resolve(host, port, deadline);
  if (!resolved.list) {
    return failed(resolved.error,
                  resolved.error == kTimedOut ? Problem::timeout : Problem::resolve);
  }
  Connection last = failed(::gai_strerror(EAI_NONAME));
  for (const addrinfo* address = resolved.list.get(); address != nullptr;
       address = address->ai_next) {
    last = attempt(*address, deadline);
    if (last.ok() || Clock::now() >= deadline) break;
  }
  return last;
}

}  // namespace vorn::tcp
