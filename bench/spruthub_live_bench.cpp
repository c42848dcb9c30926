// The agent's side of the live preview on a large hub: the answers of
// "room.list" (300 rooms), "accessory.list" (600 accessories of 5 services
// with 4 characteristics each, a third of them Wiren Board relays with a
// channel serial, a quarter with a topic in their description) and
// "service.types", read into rooms and devices with the payload readers, the
// live diagnostics, and in the second benchmark also the live form of the hub
// preview record and the proposal. The argument multiplies the hub, to show
// how the cost grows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "vorn_agent/core/json.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/proposal/proposal.h"
#include "vorn_agent/spruthub/live_diagnostics.h"
#include "vorn_agent/spruthub/payload_readers.h"

namespace {

using vorn::Json;
namespace sh = vorn::spruthub;

constexpr const char* kServiceTypes[] = {"AccessoryInformation", "Switch", "Lightbulb",
                                         "TemperatureSensor", "Outlet"};
constexpr const char* kCharacteristicTypes[] = {"On", "Brightness", "CurrentTemperature", "Name"};

struct HubAnswers {
  Json rooms;
  Json accessories;
  Json service_types;
};

Json accessory(int i, int rooms) {
  const bool wb = i % 3 == 0;
  Json services = Json::array();
  for (int s = 0; s < 5; ++s) {
    Json characteristics = Json::array();
    for (int c = 0; c < 4; ++c) {
      characteristics.push_back({{"aId", i},
                                 {"sId", s + 10},
                                 {"cId", s * 4 + c + 100},
                                 {"type", kCharacteristicTypes[c]},
                                 {"name", "Характеристика " + std::to_string(c)},
                                 {"value", c == 0 ? Json(i % 2 == 0) : Json(21.5 + c)},
                                 {"statusVisible", c == 0},
                                 {"control", {{"write", c < 2}, {"events", true}}}});
    }
    services.push_back({{"aId", i},
                        {"sId", s + 10},
                        {"type", kServiceTypes[s]},
                        {"name", std::string(kServiceTypes[s]) + " " + std::to_string(i)},
                        {"visible", true},
                        {"characteristics", std::move(characteristics)}});
  }
  Json item = {{"id", i},
               {"name", "Свет кухня " + std::to_string(i)},
               {"roomId", i % rooms + 1},
               {"manufacturer", wb ? "Wiren Board" : "Aqara"},
               {"model", wb ? "WB-MR6C" : "lumi.switch"},
               {"serial", wb ? "wb-mr6cu_" + std::to_string(i) + "/K" + std::to_string(i % 6 + 1)
                             : "00158d000" + std::to_string(i)},
               {"online", true}};
  if (i % 4 == 1) {
    item["description"] = "Канал /devices/wb-mdm3_" + std::to_string(i) + "/controls/Channel 1.";
  }
  item["services"] = std::move(services);
  return item;
}

HubAnswers hub(int scale) {
  HubAnswers answers;
  const int rooms = 300 * scale;
  answers.rooms = Json::array();
  for (int r = 1; r <= rooms; ++r) {
    answers.rooms.push_back({{"id", r}, {"name", "Комната " + std::to_string(r)}, {"order", r}});
  }
  Json accessories = Json::array();
  for (int i = 1; i <= 600 * scale; ++i) accessories.push_back(accessory(i, rooms));
  answers.accessories = {{"accessories", std::move(accessories)}};
  Json types = Json::array();
  for (const char* type : kServiceTypes) types.push_back({{"type", type}, {"name", type}});
  answers.service_types = {{"types", std::move(types)}};
  return answers;
}

struct Live {
  Json preview;
  Json diagnostics;
};

// The live preview's reading of the answers: rooms and the room map,
// diagnostics, devices with their topics, the live form of the preview record.
Live read_live(const HubAnswers& answers) {
  const Json& room_list = sh::list_from_sprut_payload(answers.rooms, {"rooms", "items", "list"});
  const Json& accessories =
      sh::list_from_sprut_payload(answers.accessories, {"accessories", "items", "list"});

  Json rooms = Json::array();
  sh::RoomMap room_map;
  for (std::size_t i = 0; i < room_list.size() && i < 300; ++i) {
    std::string name = sh::sprut_item_name(room_list[i], "Комната " + std::to_string(i + 1));
    std::string id = sh::sprut_item_id(room_list[i]);
    if (!id.empty()) room_map[id] = name;
    rooms.push_back({{"name", std::move(name)}, {"source", "SprutHub live API"}, {"id", id}});
  }

  Live live;
  live.diagnostics = sh::sprut_live_diagnostics(answers.rooms, answers.accessories,
                                                answers.service_types, accessories, room_map);

  Json devices = Json::array();
  std::set<std::string> all_topics;
  for (std::size_t i = 0; i < accessories.size() && i < 600; ++i) {
    const Json& item = accessories[i];
    if (!item.is_object()) continue;
    std::vector<std::string> hints;
    std::vector<std::string> names;
    for (const Json* service : sh::sprut_accessory_services(item)) {
      names.push_back(sh::sprut_item_name(*service));
      std::string type = vorn::exec::vorn_compact(vorn::json::member(*service, "type"), 80);
      if (!type.empty()) hints.push_back(std::move(type));
    }
    const std::string room_id = vorn::exec::vorn_compact(
        sh::first_non_empty_member(item, {"roomId", "room_id", "rId"}), 80);
    const auto room = room_map.find(room_id);
    const std::vector<std::string> serial_topics = sh::sprut_wb_topics_from_serial(item, 4);
    std::vector<std::string> topics =
        sh::merge_topics({sh::collect_wb_topics(item, 24), serial_topics});
    std::string type_hint;
    for (std::size_t k = 0; k < hints.size() && k < 5; ++k) type_hint += hints[k] + " ";
    for (std::size_t k = 0; k < names.size() && k < 5; ++k) type_hint += names[k] + " ";
    all_topics.insert(topics.begin(), topics.end());
    devices.push_back(
        {{"name", sh::sprut_item_name(item, "Устройство " + std::to_string(i + 1))},
         {"room", room != room_map.end() ? room->second : "Без комнаты"},
         {"type", vorn::exec::vorn_compact(type_hint, 180)},
         {"topics", std::move(topics)},
         {"source", serial_topics.empty() ? "SprutHub live API"
                                          : "SprutHub live API serial " +
                                                vorn::exec::vorn_compact(item["serial"], 120)},
         {"serial_topics", serial_topics}});
  }
  Json mqtt_topics = Json::array();
  for (const std::string& topic : all_topics) {
    if (mqtt_topics.size() >= 800) break;
    mqtt_topics.push_back(topic);
  }
  live.preview = {
      {"source", {{"kind", "spruthub_live_api"}, {"path", "ws://192.168.0.220:7777/spruthub"}}},
      {"rooms", std::move(rooms)},
      {"devices", std::move(devices)},
      {"mqtt_topics", std::move(mqtt_topics)}};
  return live;
}

void BM_LiveReadersAndDiagnostics(benchmark::State& state) {
  const HubAnswers answers = hub(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Live live = read_live(answers);
    benchmark::DoNotOptimize(live);
  }
}
BENCHMARK(BM_LiveReadersAndDiagnostics)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_LiveWithProposal(benchmark::State& state) {
  const HubAnswers answers = hub(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Live live = read_live(answers);
    Json proposal = vorn::proposal::spruthub_vorn_proposal(live.preview);
    benchmark::DoNotOptimize(proposal);
  }
}
BENCHMARK(BM_LiveWithProposal)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The readers and the diagnosis alone, without the live preview's windows of
// 600 devices and 120 diagnosed accessories: the cost per accessory.
void BM_ReadersPerAccessory(benchmark::State& state) {
  const HubAnswers answers = hub(static_cast<int>(state.range(0)));
  const Json& accessories = answers.accessories["accessories"];
  for (auto _ : state) {
    std::size_t found = 0;
    for (const Json& item : accessories) {
      found += sh::merge_topics(
                   {sh::collect_wb_topics(item, 24), sh::sprut_wb_topics_from_serial(item, 4)})
                   .size();
      found += sh::sprut_binding_hints(item, 20).size();
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ReadersPerAccessory)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
