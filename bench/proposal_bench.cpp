// The import proposal on the largest hub preview it considers: 180 devices of
// 12 Wiren Board topics each plus 300 topics no device claims, with Russian
// names and rooms; and on twice that input, to show the cost grows linearly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vorn_agent/core/json.h"
#include "vorn_agent/proposal/proposal.h"

namespace {

using vorn::Json;

// A preview shaped like the live preview's: rooms as objects, devices with
// name, room, type, topics and source, and mqtt_topics as the sorted union of
// every topic seen.
Json hub_preview(int device_count, int loose_count) {
  static const char* const kNames[] = {
      "Свет кухня",
      "Подсветка потолка",
      "Теплый пол ванная",
      "Штора спальня",
      "Датчик температуры",
      "Диммер гостиная",
      "Розетка кабинет",
      "Ворота гаража",
      "Кондиционер зал",
      "RGB лента коридор",
      "Люстра",
      "Вентилятор",
  };
  static const char* const kTypes[] = {
      "Lightbulb",         "Lightbulb", "Thermostat", "WindowCovering",
      "TemperatureSensor", "Lightbulb", "Outlet",     "GarageDoorOpener",
      "Thermostat",        "Lightbulb", "Switch",     "Fan",
  };
  // Each device takes 12 channels in a row from this ring, starting at a
  // different place, so that the devices come out of different types.
  static const char* const kControls[] = {
      "K1",       "K2",      "K3",    "K4",      "K5",      "K6",          "Temperature",
      "Humidity", "Яркость", "Power", "Input 1", "Voltage", "Кнопка вкл",  "Position",
      "Open",     "Close",   "Red",   "CO2",     "Motion",  "Illuminance",
  };
  Json preview = Json::object();
  preview["source"] = {{"kind", "live"}, {"path", "ws://127.0.0.1:7777/spruthub"}};
  preview["rooms"] = Json::array();
  for (int i = 0; i < 24; ++i) {
    preview["rooms"].push_back(
        {{"name", "Комната " + std::to_string(i + 1)}, {"source", "SprutHub"}, {"id", i + 1}});
  }
  preview["devices"] = Json::array();
  std::vector<std::string> all_topics;
  for (int i = 0; i < device_count; ++i) {
    Json topics = Json::array();
    for (int j = 0; j < 12; ++j) {
      std::string topic = "/devices/wb-mr6cu_" + std::to_string(i + 1) + "/controls/" +
                          kControls[(3 * i + j) % std::size(kControls)];
      all_topics.push_back(topic);
      topics.push_back(std::move(topic));
    }
    Json device = Json::object();
    device["name"] = std::string(kNames[i % std::size(kNames)]) + " " + std::to_string(i + 1);
    // Every seventh device has no room; every eleventh a room the hub did not list.
    device["room"] = i % 7 == 0    ? std::string()
                     : i % 11 == 0 ? "Кладовая " + std::to_string(i)
                                   : "Комната " + std::to_string(i % 24 + 1);
    device["type"] = kTypes[i % std::size(kTypes)];
    device["topics"] = std::move(topics);
    device["source"] = "live";
    if (i % 5 == 0) device["serial_topics"] = Json::array({device["topics"][0]});
    preview["devices"].push_back(std::move(device));
  }
  for (int i = 0; i < loose_count; ++i) {
    all_topics.push_back("/devices/wb-msw-v3_" + std::to_string(i + 1) + "/controls/" +
                         kControls[i % std::size(kControls)]);
  }
  std::sort(all_topics.begin(), all_topics.end());
  all_topics.erase(std::unique(all_topics.begin(), all_topics.end()), all_topics.end());
  preview["mqtt_topics"] = all_topics;
  return preview;
}

void run(benchmark::State& state, const Json& preview) {
  std::size_t devices = 0;
  for (auto _ : state) {
    Json proposal = vorn::proposal::spruthub_vorn_proposal(preview);
    devices = proposal["devices"].size();
    benchmark::DoNotOptimize(proposal);
  }
  state.counters["proposed"] = static_cast<double>(devices);
}

void BM_proposal_largest(benchmark::State& state) {
  static const Json preview = hub_preview(180, 300);
  run(state, preview);
}
BENCHMARK(BM_proposal_largest)->Unit(benchmark::kMillisecond);

void BM_proposal_twice(benchmark::State& state) {
  static const Json preview = hub_preview(360, 600);
  run(state, preview);
}
BENCHMARK(BM_proposal_twice)->Unit(benchmark::kMillisecond);

// Baseline: a copy of the answer for the largest input, made and freed. The
// answer holds some 21,000 JSON values in about 31,000 separate allocations;
// this is the share of the cost that any way of building it must pay.
void BM_answer_copy(benchmark::State& state) {
  static const Json answer = vorn::proposal::spruthub_vorn_proposal(hub_preview(180, 300));
  for (auto _ : state) {
    Json copy = answer;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_answer_copy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
