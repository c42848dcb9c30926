// The agent's side of the backup-archive preview on the largest report the
// program prints: 12 archives, 20 top folders, 60 templates, 80 candidate
// files, 60 inspected files of 60 keys, 120 rooms, 250 devices of 8 topics
// and 300 topics, with Russian names; parsing it, building the proposal and
// the result. And on twice that input, to show the cost grows linearly.
#include <benchmark/benchmark.h>

#include <string>

#include "vorn_agent/core/json.h"
#include "vorn_agent/spruthub/archive_preview.h"

namespace {

using vorn::Json;

// The sum of device and channel picks the control, wrapping at the table's 12 names: device 1,
// channel 0 gives K2. Channels 0 to 7 of one device are fewer than 12, so its eight topics never
// repeat.
std::string topic(int device, int channel) {
  static const char* const kControls[] = {"K1",       "K2",     "Temperature", "Humidity",
                                          "Яркость",  "Power",  "Input 1",     "Voltage",
                                          "Position", "Motion", "CO2",         "Illuminance"};
  return "/devices/wb-mr6cu_" + std::to_string(device) + "/controls/" +
         kControls[(device + channel) % std::size(kControls)];
}

// The report as the program prints it: one line, keys sorted.
std::string preview_report_text(int scale) {
  // scale multiplies the outer lists only; the 8 topics per device, the 60 keys per file,
  // entry_count and the warnings stay fixed. It must be at least 1, because the first archive is
  // copied further down.
  Json report = Json::object();
  const std::string path = "/mnt/data/SprutHub/backup/spruthub-auto-20261220.zip";
  report["archives"] = Json::array();
  for (int i = 0; i < 12 * scale; ++i) {
    // The time falls by one second per entry, so the list runs from newest to oldest.
    report["archives"].push_back({{"modified", 1797800000 - i},
                                  {"path", path + std::to_string(i)},
                                  {"score", 19},
                                  {"size", 9000000}});
  }
  report["candidate_files"] = Json::array();
  for (int i = 0; i < 80 * scale; ++i) {
    report["candidate_files"].push_back(
        {{"kind", "json"},
         {"name", "SprutHub/data/devices/accessory-" + std::to_string(i) + ".json"},
         {"score", 14},
         {"size", 40000 + i}});
  }
  report["devices"] = Json::array();
  for (int i = 0; i < 250 * scale; ++i) {
    Json topics = Json::array();
    for (int j = 0; j < 8; ++j) topics.push_back(topic(i + 1, j));
    // Room names cycle through the same 120 at any scale: device index 249 gets number 249 % 120 +
    // 1 = 10. Indexes divisible by 3 become temperature sensors, the others lights.
    report["devices"].push_back({{"name", "Свет кухня " + std::to_string(i + 1)},
                                 {"room", "Комната " + std::to_string(i % 120 + 1)},
                                 {"source", "SprutHub/data/accessories.json"},
                                 {"topics", std::move(topics)},
                                 {"type", i % 3 ? "Lightbulb" : "TemperatureSensor"}});
  }
  report["entry_count"] = 3000;
  report["inspected_files"] = Json::array();
  for (int i = 0; i < 60 * scale; ++i) {
    Json keys = Json::array();
    for (int j = 0; j < 60; ++j) keys.push_back("member_" + std::to_string(j));
    report["inspected_files"].push_back(
        {{"keys", std::move(keys)},
         {"kind", "json"},
         {"name", "SprutHub/data/f" + std::to_string(i) + ".json"}});
  }
  report["mqtt_topics"] = Json::array();
  // Numbers from 1000 up keep these topics apart from the devices' own, which reach 250 at scale 1
  // and 500 at scale 2.
  for (int i = 0; i < 300 * scale; ++i) report["mqtt_topics"].push_back(topic(1000 + i, 0));
  report["ok"] = true;
  report["parser_ready"] = true;
  report["readonly"] = true;
  report["rooms"] = Json::array();
  for (int i = 0; i < 120 * scale; ++i) {
    report["rooms"].push_back(
        {{"name", "Комната " + std::to_string(i + 1)}, {"source", "SprutHub/data/rooms.json"}});
  }
  // A copy of the first, newest entry, so the archives list has to be filled before this.
  report["selected_archive"] = report["archives"][0];
  report["source"] = {{"path", path}, {"type", "zip_archive"}};
  report["templates"] = Json::array();
  for (int i = 0; i < 60 * scale; ++i) report["templates"].push_back("Шаблон " + std::to_string(i));
  report["top_dirs"] = Json::array();
  for (int i = 0; i < 20 * scale; ++i) {
    report["top_dirs"].push_back({{"entries", 3000 - i}, {"name", "dir" + std::to_string(i)}});
  }
  report["warnings"] = Json::array({"Read-only preview from SprutHub backup archive.",
                                    "No writes were made to Wiren Board, SprutHub or VORN Cloud."});
  return vorn::json::dump(report);
}

// Parses the text anew in each iteration, since preview_report() takes the raw text and its result
// goes straight into preview_findings(). Building the text is left to the callers, before the
// timed loop.
void run(benchmark::State& state, const std::string& text) {
  std::size_t devices = 0;
  for (auto _ : state) {
    Json findings = vorn::spruthub::preview_findings(vorn::spruthub::preview_report(text));
    // Keeps the proposal's device count from the last iteration for the counter below, which shows
    // how many devices came through beside the size of the input.
    devices = findings["vorn_proposal"]["devices"].size();
    benchmark::DoNotOptimize(findings);
  }
  state.counters["report_bytes"] = static_cast<double>(text.size());
  state.counters["proposed"] = static_cast<double>(devices);
}

void BM_preview_largest(benchmark::State& state) {
  // Google Benchmark may call this function several times while it settles the iteration count; a
  // static text is built once and reused.
  static const std::string text = preview_report_text(1);
  run(state, text);
}
BENCHMARK(BM_preview_largest)->Unit(benchmark::kMillisecond);

void BM_preview_twice(benchmark::State& state) {
  // Has its own static text, so both sizes can be measured in one program run without sharing
  // input.
  static const std::string text = preview_report_text(2);
  run(state, text);
}
BENCHMARK(BM_preview_twice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
