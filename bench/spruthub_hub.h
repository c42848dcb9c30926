/*
 * Builds three hub answers in memory from counters alone, so runs with the same scale read
 * identical data. hub() fixes the room count first and passes it to accessory(), which spreads the
 * accessories over those rooms. What differs between accessories follows from their number and the
 * room count. The room list is a bare array, while the other two lists sit inside an object under
 * a key of their own.
 */
#pragma once

// A large hub's three answers for the live-preview benchmarks: 300 rooms,
// 600 accessories of 5 services with 4 characteristics each (a third of them
// Wiren Board relays with a channel serial, a quarter with a topic in their
// description) and the service types; `scale` multiplies the hub.
#include <string>

#include "vorn_agent/core/json.h"

namespace vorn::bench {

// accessory() indexes this table with 0 to 4 and the next one with 0 to 3, so shortening either
// means lowering its loop bound as well.
constexpr const char* kServiceTypes[] = {"AccessoryInformation", "Switch", "Lightbulb",
                                         "TemperatureSensor", "Outlet"};
constexpr const char* kCharacteristicTypes[] = {"On", "Brightness", "CurrentTemperature", "Name"};

struct HubAnswers {
  Json rooms;
  Json accessories;
  Json service_types;
};

// rooms is a divisor and must be above zero: with 300 rooms, accessory 299 lands in room 300 and
// accessory 300 in room 1.
inline Json accessory(int i, int rooms) {
  const bool wb = i % 3 == 0;
  Json services = Json::array();
  for (int s = 0; s < 5; ++s) {
    Json characteristics = Json::array();
    for (int c = 0; c < 4; ++c) {
      // cId runs from 100 to 119 within one accessory and repeats in the next, so it is unique
      // only together with aId.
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
  // This overlaps with the relay case: number 9 gets both the serial wb-mr6cu_9/K4 (9 % 6 + 1 = 4)
  // and a topic here.
  if (i % 4 == 1) {
    item["description"] = "Канал /devices/wb-mdm3_" + std::to_string(i) + "/controls/Channel 1.";
  }
  item["services"] = std::move(services);
  return item;
}

inline HubAnswers hub(int scale) {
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

}  // namespace vorn::bench
