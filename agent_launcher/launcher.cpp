#include "agent_launcher/launcher.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "agent_launcher/local_http.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/socket.h"
#include "vorn_agent/server/http_server.h"
#include "vorn_agent/server/service.h"

namespace vorn::launcher {
namespace {

constexpr std::chrono::milliseconds kHealthTimeout{1500};
constexpr std::chrono::milliseconds kStopTimeout{2000};
constexpr auto kStopGrace = std::chrono::milliseconds(500);

bool has(const std::set<std::string_view>& words, std::string_view flag) {
  return words.count(flag) != 0;
}

}  // namespace

Action choose_action(const std::vector<std::string>& args) {
  const std::set<std::string_view> words(args.begin(), args.end());
  if (has(words, "--agent")) return Action::run_agent;
  if (has(words, "--stop")) return Action::stop_agent;
  if (has(words, "--health")) return Action::print_health;
  if (has(words, "--dashboard") || has(words, "--open")) return Action::open_dashboard;
  return Action::start_agent;
}

bool agent_is_healthy() {
  // Only the status line is read: any server answering 200 on that path
  // counts as an agent; whose it is, is asked of the system.
  return local_http_status("GET", HEALTH_URL, "", kHealthTimeout) == 200;
}

int stop_agent() {
  // Whatever happens (nobody there, refused, an error status) the outcome is
  // the same: no agent should be left running.
  (void)local_http_status("POST", STOP_URL, "{}", kStopTimeout, /*read_whole_answer=*/true);
  // The agent ends 0.4 seconds after its answer.
  std::this_thread::sleep_for(kStopGrace);
  return 0;
}

int print_health() {
  const bool healthy = agent_is_healthy();
  std::puts(healthy ? "ok" : "not running");
  (void)std::fflush(stdout);
  return healthy ? 0 : 1;
}

bool port_holder_is_own() {
  const net::OwnerCheck holder = net::listener_owner(server::HOST, server::PORT);
  if (holder.owner == net::Owner::own || holder.owner == net::Owner::not_shown) return true;
  std::fprintf(stderr, "VORN Agent cannot start: port %d is held by %s\n", server::PORT,
               holder.owner == net::Owner::other ? "a program of another account"
                                                 : "a program whose account cannot be told");
  (void)std::fflush(stderr);
  return false;
}

int start_agent() {
  if (agent_is_healthy()) return port_holder_is_own() ? 0 : 1;
  return run_agent();
}

int open_dashboard() {
  const bool healthy = agent_is_healthy();
  // Another account's program must not get the page's requests.
  if (healthy && !port_holder_is_own()) return 1;
  // Opened before the service binds: the browser takes longer to ask for the
  // page than the service takes to be ready.
  platform::open_in_browser(AGENT_URL);
  if (healthy) return 0;
  return run_agent();
}

int run_agent() {
  try {
    (void)server::run_service();
    return 0;
  } catch (const server::BindError& error) {
    // The text names the address and the system's reason ("cannot bind
    // 127.0.0.1:48731: Address already in use").
    std::fprintf(stderr, "VORN Agent cannot start: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "VORN Agent stopped: %s\n", error.what());
  }
  (void)std::fflush(stderr);
  return 1;
}

int main(const std::vector<std::string>& args) {
  switch (choose_action(args)) {
    case Action::run_agent:
      return run_agent();
    case Action::stop_agent:
      return stop_agent();
    case Action::print_health:
      return print_health();
    case Action::open_dashboard:
      return open_dashboard();
    case Action::start_agent:
      return start_agent();
  }
  return 0;
}

}  // namespace vorn::launcher
