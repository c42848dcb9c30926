// Per-run cost of one remote `true` through the in-process SSH client and
// through the system ssh command, side by side on the same test host, and the
// wall time of 50 concurrent in-process runs. Runs inside the test hosts'
// client namespace (bench/ssh_bench.sh brings the hosts up and down).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/testhost/testhost.h"
#include "vorn_agent/exec/command_runner.h"

namespace {

using vorn::Json;

Json target(bool with_password) {
  Json request = {{"host", vorn::testhost::host("wb1").address}};
  if (with_password) request["password"] = vorn::testhost::password();
  return request;
}

void run_true(benchmark::State& state, bool with_password) {
  const Json request = target(with_password);
  // The first run records the host key; it is not what is measured.
  if (vorn::exec::run_ssh(request, "true", 20)["ok"] != true) {
    state.SkipWithError("the warm-up run failed");
    return;
  }
  for (auto _ : state) {
    const Json record = vorn::exec::run_ssh(request, "true", 20);
    if (record["ok"] != true) {
      state.SkipWithError(record["stderr"].get<std::string>().c_str());
      return;
    }
  }
}

void BM_InProcessClient(benchmark::State& state) { run_true(state, true); }
void BM_SystemSshCommand(benchmark::State& state) { run_true(state, false); }

// 50 runs at once, all of which must succeed.
void BM_FiftyConcurrentInProcessRuns(benchmark::State& state) {
  const Json request = target(true);
  vorn::exec::run_ssh(request, "true", 20);
  for (auto _ : state) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&] {
        if (vorn::exec::run_ssh(request, "true", 60)["ok"] != true) ++failures;
      });
    }
    for (auto& thread : threads) thread.join();
    if (failures > 0) {
      state.SkipWithError((std::to_string(failures.load()) + " of 50 runs failed").c_str());
      return;
    }
  }
}

BENCHMARK(BM_InProcessClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemSshCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FiftyConcurrentInProcessRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
