// The whole backup-archive preview against a bench test host seeded with a
// hub backup archive: the access check, the script over SSH with the host's
// python3 reading the archive, and the agent's side.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "tests/testhost/testhost.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/spruthub/archive_preview.h"

namespace {

using vorn::Json;

// 400 accessory files, a rooms file, templates and a large member: a hub
// with a few hundred devices.
constexpr const char* kSeed = R"(import json, os, zipfile
path = "/opt/SprutHub/backup/spruthub-auto-bench.zip"
os.makedirs(os.path.dirname(path), exist_ok=True)
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("SprutHub/data/rooms.json", json.dumps(
        {"rooms": [{"name": "Комната %d" % i} for i in range(40)]}, ensure_ascii=False))
    for i in range(400):
        z.writestr("SprutHub/data/accessories/a%d.json" % i, json.dumps({"accessory": {
            "name": "Свет %d" % i, "room": "Комната %d" % (i % 40), "type": "Lightbulb",
            "services": [{"characteristics": [
                {"control": "/devices/wb-mr6cu_%d/controls/K%d" % (i, k)} for k in range(6)]}]}},
            ensure_ascii=False))
    for i in range(30):
        z.writestr("SprutHub/Templates/T%d/template.json" % i, "{}")
    z.writestr("SprutHub/data/devices-history.json", "x" * 4000000)
)";

void BM_preview_on_host(benchmark::State& state) {
  const vorn::testhost::Host& host = vorn::testhost::host("hubprev");
  const vorn::testhost::RunResult seeded = vorn::testhost::run_in(host, "python3 -B -", kSeed);
  if (seeded.exit_code != 0) throw std::runtime_error("seeding failed: " + seeded.err);
  const Json request = {{"host", host.address}, {"password", vorn::testhost::password()}};
  std::size_t devices = 0;
  for (auto _ : state) {
    const Json result = vorn::spruthub::spruthub_preview(request);
    devices = result["spruthub"]["devices"].size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["devices"] = static_cast<double>(devices);
  vorn::testhost::run_in(host, "rm -rf /opt/SprutHub");
}
BENCHMARK(BM_preview_on_host)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
