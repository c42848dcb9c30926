// Per-run cost of one remote `true` through the in-process SSH client and
// through the system ssh command, side by side on the same test host; the
// wall time of 50 concurrent in-process runs; the controller audit against
// nine bare runs, and the real program's resident memory once it is idle
// again after an audit and a backup. Runs inside the test hosts' client
// namespace (run_ssh_bench brings the hosts up and down).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/http_client.h"
#include "tests/testhost/testhost.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/ssh_client.h"
#include "vorn_agent/wirenboard/audit.h"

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

// The agent's own way: each run in a child process of the agent's program.
struct InChildProcesses {
  InChildProcesses() { vorn::exec::run_ssh_in_child_processes(VORN_AGENT_BINARY); }
  ~InChildProcesses() { vorn::exec::run_ssh_in_child_processes(""); }
};

void BM_InChildProcessClient(benchmark::State& state) {
  const InChildProcesses children;
  run_true(state, true);
}

// 50 runs at once, all of which must succeed.
void BM_FiftyConcurrentRuns(benchmark::State& state) {
  std::optional<InChildProcesses> children;
  if (state.range(0) == 1) children.emplace();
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

// The audit makes nine SSH connections, one command each; what it adds to
// nine bare runs is its own work.
void BM_ControllerAudit(benchmark::State& state) {
  std::optional<InChildProcesses> children;
  if (state.range(0) == 1) children.emplace();
  const Json request = target(true);
  vorn::exec::run_ssh(request, "true", 20);
  for (auto _ : state) {
    const Json record = vorn::wirenboard::audit_wb(request);
    benchmark::DoNotOptimize(record);
  }
}

void BM_NineBareRuns(benchmark::State& state) {
  const Json request = target(true);
  vorn::exec::run_ssh(request, "true", 20);
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) {
      if (vorn::exec::run_ssh(request, "true", 20)["ok"] != true) {
        state.SkipWithError("a bare run failed");
        return;
      }
    }
  }
}

// A field of a process's status in KiB: VmRSS, RssAnon, RssFile.
long status_kib(pid_t pid, const char* field) {
  const std::string status =
      vorn::core::read_whole_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field) + 1);
}

void BM_AgentIdleMemoryAfterAuditAndBackup(benchmark::State& state) {
  vorn::testing::AgentProcess agent({"--agent"});
  if (!vorn::testing::wait_healthy(10)) {
    state.SkipWithError("the agent did not start");
    return;
  }
  const std::string body = target(true).dump();
  for (auto _ : state) {
    for (const char* path : {"/v1/audit", "/v1/backup"}) {
      const auto answer = vorn::testing::exchange(
          vorn::testing::kAgentPort,
          vorn::testing::request_text("POST", path, {{"Host", "127.0.0.1:48731"}}, body), 120);
      if (answer.status != 200) {
        state.SkipWithError((std::string(path) + " failed: " + answer.body).c_str());
        return;
      }
    }
  }
  // One second after the last answer, and five: by then the workers the
  // requests used have ended.
  auto mib = [&](const char* field) {
    return static_cast<double>(status_kib(agent.pid(), field)) / 1024.0;
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));
  state.counters["rss_1s_MiB"] = mib("VmRSS");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  state.counters["rss_5s_MiB"] = mib("VmRSS");
  state.counters["anon_5s_MiB"] = mib("RssAnon");
  state.counters["file_5s_MiB"] = mib("RssFile");
}

BENCHMARK(BM_InProcessClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemSshCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InChildProcessClient)->Unit(benchmark::kMillisecond)->UseRealTime();
// 0: in this process; 1: in child processes.
BENCHMARK(BM_FiftyConcurrentRuns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ControllerAudit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NineBareRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentIdleMemoryAfterAuditAndBackup)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
