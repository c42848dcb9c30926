// The agent's side of the hub presence audit on the largest report the
// script prints (every section at its line limit, with lines as long as a
// busy host gives), and on reports two and four times that size, to show
// that the cost grows linearly.
#include <benchmark/benchmark.h>

#include <string>

#include "vorn_agent/core/json.h"
#include "vorn_agent/spruthub/audit.h"

namespace {

using vorn::Json;

std::string numbered(int i) { return std::to_string(i); }

// `scale` times the script's own limits: 80 service, 50 process, 80 port,
// 50 container, 140 path, 180 file and 8 page lines.
std::string audit_report(int scale) {
  std::string out = "\n__VORN_SPRUT_SECTION__SYSTEM\nwb7\n2026-01-05T10:00:00+03:00\n";
  out += "\n__VORN_SPRUT_SECTION__SERVICES\n";
  for (int i = 0; i < 80 * scale; ++i) {
    out += "  sprut-hub-" + numbered(i) +
           ".service        loaded    active   running Sprut.hub smart home service " +
           numbered(i) + "\n";
  }
  out += "\n__VORN_SPRUT_SECTION__PROCESSES\n";
  for (int i = 0; i < 50 * scale; ++i) {
    out += "  " + numbered(1000 + i) +
           " java            /usr/bin/java -Xmx256m -Dfile.encoding=UTF-8 -jar "
           "/opt/SprutHub/lib/SprutHub.jar --data /mnt/data/SprutHub/data --token=abc" +
           numbered(i) + "\n";
  }
  out += "\n__VORN_SPRUT_SECTION__PORTS\n";
  for (int i = 0; i < 80 * scale; ++i) {
    out += "LISTEN 0      50                 *:" + numbered(8000 + i) +
           "            *:*    users:((\"java\",pid=812,fd=" + numbered(i) + "))\n";
  }
  out += "\n__VORN_SPRUT_SECTION__DOCKER\n";
  for (int i = 0; i < 50 * scale; ++i) {
    out += "spruthub-" + numbered(i) + "\tspruthub/spruthub:1.9." + numbered(i) +
           "\tUp 3 hours\t0.0.0.0:7777->7777/tcp, :::7777->7777/tcp\n";
  }
  out += "\n__VORN_SPRUT_SECTION__PATHS\n";
  for (int i = 0; i < 70 * scale; ++i) {
    out += "1.2G\t/opt/SprutHub/data/rooms/room-" + numbered(i) + "\n";
    out += "/mnt/data/SprutHub/backup/Комната " + numbered(i) + "/spruthub-auto.zip\n";
  }
  out += "\n__VORN_SPRUT_SECTION__FILES\n";
  static const char* const kEndings[] = {".json", ".mv.db", ".zip", ".yml", ".properties", ".bak"};
  for (int i = 0; i < 180 * scale; ++i) {
    out += numbered(1000 * (i % 37)) + "\t2026-01-05 08:07\t/opt/SprutHub/data/" +
           (i % 3 == 0 ? "devices/" : "misc/") + "file-" + numbered(i) + kEndings[i % 6] + "\n";
  }
  out += "\n__VORN_SPRUT_SECTION__HTTP\n";
  for (int i = 0; i < 8 * scale; ++i) {
    out += numbered(8080 + i) + "\t Sprut.hub " + std::string(120, 'x') + " Вход\n";
  }
  return out;
}

void BM_AuditReportParsing(benchmark::State& state) {
  const std::string report = audit_report(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const vorn::spruthub::SprutSections sections = vorn::spruthub::split_sprut_sections(report);
    Json findings = vorn::spruthub::spruthub_findings(sections);
    Json raw = vorn::spruthub::raw_sections_json(sections);
    benchmark::DoNotOptimize(findings);
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(report.size()));
  state.counters["report_bytes"] = static_cast<double>(report.size());
}

}  // namespace

BENCHMARK(BM_AuditReportParsing)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
