// Wall time of the Sprut.hub storage structure scan against a test host: a
// hub with a handful of data files of every kind, and a hub holding 20,000
// files under its roots, where the program's 22-second deadline must keep the
// scan bounded. Runs in the bench hosts' client namespace (run_host_bench).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/testhost/testhost.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/spruthub/structure.h"

namespace {

using vorn::Json;

constexpr const char* kReset = "rm -rf /opt/SprutHub /mnt/data/sprut-backups /var/lib/makesimple";

// A small hub: JSON, SQLite, H2, properties, YAML and archives.
constexpr const char* kSeededHub = R"py(
import gzip, io, json, os, sqlite3, tarfile, zipfile
H = "/opt/SprutHub"
M = "/mnt/data/sprut-backups"
for folder in (H + "/data", H + "/conf", M, "/var/lib/makesimple"):
    os.makedirs(folder)
home = {"rooms": [{"id": i, "name": "Комната %d" % i, "devices": [{"id": j} for j in range(8)]}
                  for i in range(40)], "hotkeys": {}, "token": "t"}
for name in ("home", "accessories", "rooms", "scenes"):
    with open(H + "/data/%s.json" % name, "w") as out:
        json.dump(home, out, ensure_ascii=False)
db = sqlite3.connect(H + "/hub.db")
db.execute("CREATE TABLE rooms (id INTEGER, name TEXT)")
db.executemany("INSERT INTO rooms VALUES (?, ?)", [(i, "r%d" % i) for i in range(5000)])
db.execute("CREATE VIEW names AS SELECT name FROM rooms")
db.commit()
db.close()
with open(H + "/hub.mv.db", "wb") as out:
    out.write(b"\0" * 65536)
with open(H + "/conf/app.properties", "w") as out:
    out.write("".join("key%d=value\n" % i for i in range(400)))
with open(H + "/conf/rules.yml", "w") as out:
    out.write("rules: []\n")
with zipfile.ZipFile(M + "/backup.zip", "w") as archive:
    for i in range(300):
        archive.writestr("Templates/t%d.json" % i, "{}")
data = io.BytesIO()
with tarfile.open(fileobj=data, mode="w:gz") as archive:
    for i in range(300):
        info = tarfile.TarInfo("spruthub/f%d.json" % i)
        info.size = 2
        archive.addfile(info, io.BytesIO(b"{}"))
with open(M + "/backup.tar.gz", "wb") as out:
    out.write(data.getvalue())
with open(M + "/plain.gz", "wb") as out:
    out.write(gzip.compress(b"x" * 100000))
with open("/var/lib/makesimple/devices.json", "w") as out:
    json.dump(home, out)
)py";

// 20,000 files under one root in 100 folders: the walk goes through every
// one, and one in 200 is a data file.
constexpr const char* kTwentyThousandFiles = R"py(
import os
for folder in range(100):
    path = "/opt/SprutHub/bulk/d%03d" % folder
    os.makedirs(path)
    for i in range(200):
        name = "f%03d.json" % i if i == 0 else "f%03d.dat" % i
        with open(os.path.join(path, name), "w") as out:
            out.write("{}")
)py";

Json hub_request() {
  return Json{{"host", vorn::testhost::host("hubscan").address},
              {"password", vorn::testhost::password()}};
}

void scan(benchmark::State& state, const char* seed) {
  const vorn::testhost::Host& host = vorn::testhost::host("hubscan");
  const vorn::testhost::HostLock lock(host);
  vorn::testhost::run_in(host, kReset);
  const vorn::testhost::RunResult seeded = vorn::testhost::run_in(host, "python3 -B -", seed);
  if (seeded.exit_code != 0) {
    state.SkipWithError(("seeding failed: " + seeded.err).c_str());
    return;
  }
  const Json request = hub_request();
  double slowest = 0;
  std::size_t candidates = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    try {
      const Json result = vorn::spruthub::spruthub_structure(request);
      candidates = result["spruthub"]["candidates"].size();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
    slowest = std::max(
        slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["slowest_s"] = slowest;
  state.counters["candidates"] = static_cast<double>(candidates);
  vorn::testhost::run_in(host, kReset);
}

void BM_ScanSeededHub(benchmark::State& state) { scan(state, kSeededHub); }
void BM_ScanTwentyThousandFiles(benchmark::State& state) { scan(state, kTwentyThousandFiles); }

BENCHMARK(BM_ScanSeededHub)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanTwentyThousandFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
