// Start to first /health answer: each iteration starts the real program,
// polls 127.0.0.1:48731/health until a 200 arrives, then kills it.
// Run it inside a private network namespace:
//   tests/support/in-netns.sh build/startup_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "tests/support/build_paths.h"

namespace {

// Makes one attempt on a fresh connection. A refused connect, an incomplete write or a reply other
// than 200 gives false, and the caller tries again.
bool health_answers() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(48731);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char request[] = "GET /health HTTP/1.0\r\nHost: 127.0.0.1:48731\r\n\r\n";
    if (::write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
      char buf[64] = {};
      const ssize_t n = ::read(fd, buf, sizeof buf - 1);
      // In "HTTP/1.0 200" the version takes 8 characters and a space follows, so the status code
      // starts at offset 9. Requiring more than 12 bytes makes sure all three digits have arrived.
      ok = n > 12 && std::strncmp(buf + 9, "200", 3) == 0;
    }
  }
  ::close(fd);
  return ok;
}

void BM_StartToFirstHealthAnswer(benchmark::State& state) {
  const std::string program = std::string(VORN_BUILD_DIR) + "/vorn-agent";
  for (auto _ : state) {
    // Taken before the fork, so process creation and exec count towards the start time.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child's output goes to /dev/null, which keeps it out of the benchmark's own report.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(program.c_str(), program.c_str(), "--agent", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    while (!health_answers()) ::usleep(200);
    const auto end = std::chrono::steady_clock::now();
    // The time is handed over before the kill and the wait, so stopping the program is not
    // measured; UseManualTime below makes the library use this value.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_StartToFirstHealthAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
