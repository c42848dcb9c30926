// Wall time of the whole hub presence audit (access check, inventory script,
// parsing) against a bench test host: once on a host without Sprut.hub and
// once on one seeded with a hub installation (locations, 200 data files, a
// unit, a process, a container and a web page on 8080).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "tests/testhost/testhost.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/spruthub/audit.h"

namespace {

using vorn::Json;
namespace testhost = vorn::testhost;

const testhost::Host& hub_host() { return testhost::host("hubaudit"); }

void in_host(const std::string& command) {
  const testhost::RunResult r = testhost::run_in(hub_host(), command);
  if (r.exit_code != 0) throw std::runtime_error("seeding failed: " + command + "\n" + r.err);
}

// Takes away what seed_hub left, ending its processes by their pid files.
constexpr const char* kUnseed =
    "for f in /run/vorn-bench-*.pid; do [ -f \"$f\" ] && kill \"$(cat \"$f\")\" 2>/dev/null; "
    "rm -f \"$f\"; done; rm -rf /opt/SprutHub /mnt/data/sprut /tmp/vorn-bench-www "
    "/etc/systemd/system/spruthub.service; : >/run/vorn-testhost/docker/containers";

void seed_hub() {
  in_host(
      "mkdir -p /opt/SprutHub/data/devices /mnt/data/sprut/backup /tmp/vorn-bench-www && "
      "for i in $(seq 200); do head -c $((i * 10)) /dev/zero >/opt/SprutHub/data/devices/d$i.json; "
      "done && head -c 65536 /dev/zero >/opt/SprutHub/data/SprutHub.mv.db && "
      ": >/mnt/data/sprut/backup/spruthub-auto.zip && "
      "printf '[Service]\\nExecStart=/bin/sleep 600\\n' >/etc/systemd/system/spruthub.service && "
      "printf 'hub\\tspruthub/spruthub:1.9\\tUp 1 hour\\t7777/tcp\\n' "
      ">/run/vorn-testhost/docker/containers && "
      "echo '<title>Sprut.hub</title>' >/tmp/vorn-bench-www/index.html && "
      "setsid -f bash -c 'echo $$ >/run/vorn-bench-proc.pid; exec -a SprutHub-server sleep 600' "
      "</dev/null >/dev/null 2>&1 && "
      "setsid -f bash -c 'echo $$ >/run/vorn-bench-www.pid; exec python3 -m http.server 8080 "
      "--bind 127.0.0.1 --directory /tmp/vorn-bench-www' </dev/null >/dev/null 2>&1 && "
      "for _ in $(seq 100); do curl -fs http://127.0.0.1:8080/ >/dev/null && break; sleep 0.05; "
      "done");
}

// The host shares the machine's process table, so this program's own name
// (spruthub_...) may count as a trace even on the clean host: only the seeded
// host's confidence is checked.
void run_audits(benchmark::State& state, const char* expected_confidence) {
  const Json request = {{"host", hub_host().address}, {"password", testhost::password()}};
  for (auto _ : state) {
    const Json record = vorn::spruthub::spruthub_audit(request);
    if (expected_confidence != nullptr && record["spruthub"]["confidence"] != expected_confidence) {
      state.SkipWithError("unexpected confidence");
      break;
    }
    benchmark::DoNotOptimize(record);
  }
}

void BM_AuditCleanHost(benchmark::State& state) {
  in_host(kUnseed);
  run_audits(state, nullptr);
}

void BM_AuditSeededHost(benchmark::State& state) {
  in_host(kUnseed);
  seed_hub();
  run_audits(state, "high");
  in_host(kUnseed);
}

}  // namespace

BENCHMARK(BM_AuditCleanHost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AuditSeededHost)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
