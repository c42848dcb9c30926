#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_agent/core/json.h"

// Roles of Wiren Board MQTT channels and VORN device types, decided from plain
// text (a channel's topic, a device's name, a type hint) by keyword rules in a
// fixed order, first match wins. The rules know English and Russian words.
//
// Wiren Board names each channel "/devices/<device>/controls/<control>"; a
// writable channel takes commands on the same topic with "/on" appended.
// Every function here is pure and safe on any thread.
namespace vorn::proposal {

using KeyLabel = std::pair<std::string_view, std::string_view>;

// Role key to the label the installer sees, in the order Virized lists them.
inline constexpr std::array<KeyLabel, 7> VORN_ROLE_LABELS = {{
    {"power", "Включение"},
    {"brightness", "Яркость"},
    {"color", "Цвет"},
    {"openRelay", "Открыть"},
    {"closeRelay", "Закрыть"},
    {"position", "Позиция"},
    {"value", "Показание"},
}};

// VORN device type key to its label, in the order Virized lists them.
inline constexpr std::array<KeyLabel, 8> VORN_TYPE_LABELS = {{
    {"light", "Свет"},
    {"dimmer", "Диммер"},
    {"rgb", "RGB/RGBW"},
    {"climate", "Климат"},
    {"warmFloor", "Теплый пол"},
    {"curtain", "Штора"},
    {"gate", "Ворота"},
    {"sensor", "Датчик"},
}};

// The label of a key of the tables above; "" for a key they do not hold.
std::string_view role_label(std::string_view key);
std::string_view type_label(std::string_view key);

struct TopicParts {
  std::string device;   // empty when the topic is not of the Wiren Board form
  std::string control;  // without a trailing "/on"
};

// Splits a topic into device and control, each at most 80 code points. A
// topic of another form keeps its whole compacted text as the control.
TopicParts topic_parts(std::string_view topic);
TopicParts topic_parts(const Json& topic);  // null counts as empty, other values as their text
// Text arguments would otherwise convert as well to Json as to string_view.
inline TopicParts topic_parts(const std::string& topic) {
  return topic_parts(std::string_view(topic));
}
inline TopicParts topic_parts(const char* topic) { return topic_parts(std::string_view(topic)); }

// "device / control", else the compacted topic, else "Канал WB".
std::string readable_topic_name(std::string_view topic);

// One function of a device bound to one channel.
struct Role {
  std::string key;            // a key of VORN_ROLE_LABELS
  std::string label;          // its label
  std::string topic;          // at most 180 code points
  std::string command_topic;  // at most 190; empty for a read-only role
  bool writable = false;
};

// The role record: key, label, topic, command_topic, writable.
Json role_json(Role role);

// The role of one channel; the device's type hint takes part in the decision.
// Every topic gets a role: "value", read-only, when nothing else fits.
Role topic_role(std::string_view topic, std::string_view type_hint = {});

// True when a topic names a relay channel: "/controls/K<digits>" at the end or
// before a slash, letter case ignored.
bool has_wb_relay_topic(std::span<const std::string> topics);

struct DeviceType {
  std::string type;        // a key of VORN_TYPE_LABELS
  std::string confidence;  // "high", "medium" or "low"
  std::vector<std::string> notes;
};

// The VORN type of a device from its name, type hint and topics.
DeviceType infer_vorn_device_type(std::string_view name, std::string_view type_hint,
                                  std::span<const std::string> topics);

// The roles a proposed device of the given type gets: from its first 12
// topics, each key and topic pair once, filtered by type, at most eight.
std::vector<Role> make_proposal_role_map(std::span<const std::string> topics, std::string_view type,
                                         std::string_view type_hint);

}  // namespace vorn::proposal
