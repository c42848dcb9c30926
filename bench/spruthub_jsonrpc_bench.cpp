// Small JSON-RPC round trips of the hub client against the hub simulator
// (Debian's python3-websockets) on loopback: one connection, one request
// after another, as the live preview sends them. The figure is bounded by the
// simulator's Python side; it shows the client adds no stalls (a missed
// TCP_NODELAY or a per-frame wait would show as ~40 ms per request).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "vorn_agent/spruthub/jsonrpc_client.h"

namespace {

using vorn::spruthub::SprutHubJsonRpc;
using vorn::spruthub::SprutHubSession;

std::string source_dir() {
  const std::string file = __FILE__;
  return file.substr(0, file.rfind("/bench/"));
}

// The simulator as a child; its "ready PORT" line gives the port.
class Simulator {
 public:
  Simulator() {
    scenario_ = "/tmp/vorn-rpc-bench-scenario-" + std::to_string(::getpid()) + ".json";
    const std::string& scenario = scenario_;
    std::ofstream(scenario)
        << R"({"then": [{"reply": {"result": {"room": {"list": [{"id": 1, "name": "Кухня"}]}}}}]})";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string program = source_dir() + "/tests/peers/hub_simulator.py";
      ::execl("/usr/bin/python3", "python3", program.c_str(), "--scenario", scenario.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    if (in == nullptr || std::fscanf(in, "ready %d", &port_) != 1) {
      throw std::runtime_error("the hub simulator did not start");
    }
    std::fclose(in);
  }
  ~Simulator() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::remove(scenario_.c_str());
  }
  int port() const { return port_; }

 private:
  std::string scenario_;
  pid_t pid_ = -1;
  int port_ = 0;
};

void BM_RoundTrip(benchmark::State& state) {
  static Simulator simulator;
  SprutHubJsonRpc client("127.0.0.1", simulator.port(), 8.0);
  SprutHubSession session(client);
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.request("room.list", vorn::Json::object(), "bench-token-1"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
