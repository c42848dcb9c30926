#include "vorn_agent/core/tcp.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorn::tcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTimedOut = "timed out";

// What a helper thread found, shared with the caller that may have stopped
// waiting for it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  net::Lookup result;
};

// The resolver has no time-out of its own and one that does not answer
// holds it for many seconds, so names are looked up on a helper thread that
// the caller gives up on at the deadline; the thread ends in its own time and
// frees what it found. Address literals need no resolver and are converted
// at once.
net::Lookup resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  net::Lookup literal = net::look_up(host, port, /*literal_only=*/true);
  if (literal.outcome != net::Lookup::Outcome::no_name) return literal;

  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, host, port] {
      net::Lookup found = net::look_up(host, port, /*literal_only=*/false);
      const std::lock_guard<std::mutex> lock(pending->mutex);
      pending->result = std::move(found);
      pending->done = true;
      pending->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    net::Lookup failed;
    failed.error = e.code().message();
    return failed;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->finished.wait_until(lock, deadline, [&] { return pending->done; })) {
    net::Lookup late;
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

Connection attempt(const net::Address& address, Clock::time_point deadline) {
  net::Attempt started = net::start_connect(address);
  if (!started.socket.valid()) return failed(started.error);
  switch (net::wait(started.socket.get(), net::Direction::write, deadline)) {
    case core::Wait::ready:
      break;
    case core::Wait::timeout:
      return failed(kTimedOut, Problem::timeout);
    case core::Wait::error:
      return failed(net::last_error_text());
  }
  std::string error = net::connect_result(started.socket.get());
  if (!error.empty()) return failed(std::move(error));
  Connection result;
  result.socket = std::move(started.socket);
  return result;
}

}  // namespace

Connection connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  // The resolver reads a C string: a NUL inside would silently make it look
  // up a shorter, different name.
  if (host.find('\0') != std::string::npos) {
    return failed(net::unknown_name_text(), Problem::resolve);
  }
  const net::Lookup resolved = resolve(host, port, deadline);
  if (resolved.outcome != net::Lookup::Outcome::found) {
    return failed(resolved.error,
                  resolved.error == kTimedOut ? Problem::timeout : Problem::resolve);
  }
  Connection last = failed(net::unknown_name_text());
  for (const net::Address& address : resolved.addresses) {
    last = attempt(address, deadline);
    if (last.ok() || Clock::now() >= deadline) break;
  }
  return last;
}

}  // namespace vorn::tcp
