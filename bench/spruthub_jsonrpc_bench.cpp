// The hub client against the hub simulator (Debian's python3-websockets) on
// loopback. Small JSON-RPC round trips on one connection, one request after
// another, as the live preview sends them: bounded by the simulator's Python
// side, they show the client adds no stalls (a missed TCP_NODELAY or a
// per-frame wait would show as ~40 ms per request). Then the whole live
// preview of a large hub (bench/spruthub_hub.h) against the same
// conversation made bare, without reading the answers: the difference is
// what the agent adds to what the hub and the wire take.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/spruthub_hub.h"
#include "tests/support/build_paths.h"
#include "vorn_agent/spruthub/jsonrpc_client.h"
#include "vorn_agent/spruthub/live_preview.h"

namespace {

using vorn::spruthub::SprutHubJsonRpc;
using vorn::spruthub::SprutHubSession;

std::string source_dir() { return VORN_SOURCE_DIR; }

// The simulator as a child; its "ready PORT" line gives the port.
class Simulator {
 public:
  explicit Simulator(const std::string& scenario_text, const char* name) {
    scenario_ =
        "/tmp/vorn-rpc-bench-" + std::string(name) + "-" + std::to_string(::getpid()) + ".json";
    const std::string& scenario = scenario_;
    std::ofstream(scenario) << scenario_text;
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
  static Simulator simulator(
      R"({"then": [{"reply": {"result": {"room": {"list": [{"id": 1, "name": "Кухня"}]}}}}]})",
      "round-trip");
  SprutHubJsonRpc client("127.0.0.1", simulator.port(), 8.0);
  SprutHubSession session(client);
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.request("room.list", vorn::Json::object(), "bench-token-1"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// The large hub's conversation: the login, then the three lists.
const Simulator& large_hub() {
  static const Simulator simulator = [] {
    const vorn::bench::HubAnswers answers = vorn::bench::hub(1);
    const auto reply = [](const char* domain, const char* name, const vorn::Json& payload) {
      return vorn::Json::array(
          {vorn::Json{{"reply", {{"result", {{domain, {{name, payload}}}}}}}}});
    };
    const vorn::Json scenario = {
        {"steps",
         {reply("account", "auth", {{"token", "bench-token-0123456789"}}),
          reply("room", "list", answers.rooms), reply("accessory", "list", answers.accessories),
          reply("service", "types", answers.service_types)}},
        {"then", nullptr}};
    return Simulator(scenario.dump(), "large-hub");
  }();
  return simulator;
}

void BM_LivePreviewOfALargeHub(benchmark::State& state) {
  const vorn::Json request = {{"host", "127.0.0.1"}, {"spruthub_port", large_hub().port()}};
  for (auto _ : state) {
    const vorn::Json result = vorn::spruthub::spruthub_live_preview(request);
    if (result["spruthub"]["counts"]["devices"] != 600) {
      state.SkipWithError("the preview did not read the hub");
      break;
    }
  }
}
BENCHMARK(BM_LivePreviewOfALargeHub)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_BareConversationWithALargeHub(benchmark::State& state) {
  for (auto _ : state) {
    SprutHubJsonRpc client("127.0.0.1", large_hub().port(), 8.0);
    SprutHubSession session(client);
    const std::string token = client.request("account.auth", vorn::Json::object())["token"];
    benchmark::DoNotOptimize(client.request("room.list", vorn::Json::object(), token));
    benchmark::DoNotOptimize(client.request("accessory.list", vorn::Json::object(), token));
    benchmark::DoNotOptimize(client.request("service.types", vorn::Json::object(), token));
  }
}
BENCHMARK(BM_BareConversationWithALargeHub)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
