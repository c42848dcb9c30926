#include "vorn_agent/proposal/proposal.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/proposal/topic_roles.h"

namespace vorn::proposal {
namespace {

// Bounds that keep the proposal reviewable and the answer small.
constexpr std::size_t kPreviewDevices = 180;
constexpr std::size_t kProposedDevices = 250;
constexpr std::size_t kAnswerRooms = 120;
constexpr std::size_t kNameLimit = 80;
constexpr std::size_t kTopicLimit = 180;
constexpr std::size_t kSourceLimit = 160;
constexpr std::size_t kNotesPerDevice = 4;

constexpr std::string_view kNoRoom = "Без комнаты";
constexpr std::string_view kUnnamedDevice = "Устройство ";
constexpr std::string_view kLooseTopicSource = "MQTT topic from SprutHub backup";

constexpr std::string_view kRoomNote = "Комнату нужно выбрать в review.";
constexpr std::string_view kSerialNote =
    "WB-канал получен из SprutHub serial, проверь перед созданием черновика.";
constexpr std::string_view kNoRoleNote = "Роли/каналы WB нужно привязать вручную.";
constexpr std::string_view kLooseTopicNote =
    "Создано из topic-а. Название и комнату нужно проверить.";

constexpr std::string_view kPlanWarning =
    "Это только план будущего VORN draft. Записей в WB, SprutHub, Gateway и Cloud не было.";
constexpr std::string_view kReviewWarning =
    "Устройства с низкой уверенностью нужно проверить на review перед созданием черновика.";
constexpr std::string_view kNoBindingsWarning =
    "SprutHub устройства найдены, но автоматические WB-привязки не определены.";

using json::member;

// An empty object with room for `members` members. Growing an object copies
// its members instead of moving them (moving a member with its const name may
// throw), and the members here hold device lists, so objects are sized first.
Json object_for(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

struct ProposedDevice {
  std::string name;
  std::string room;
  std::string type;
  std::string confidence;
  std::vector<Role> roles;
  std::string source;
  std::vector<std::string> notes;
};

Json device_json(ProposedDevice device) {
  Json record = object_for(8);
  record["name"] = std::move(device.name);
  record["room"] = std::move(device.room);
  const std::string_view label = type_label(device.type);
  record["type"] = std::move(device.type);
  record["type_label"] = label;
  record["confidence"] = std::move(device.confidence);
  Json roles = Json::array();
  roles.get_ref<Json::array_t&>().reserve(device.roles.size());
  for (Role& role : device.roles) roles.push_back(role_json(std::move(role)));
  record["roles"] = std::move(roles);
  record["source"] = std::move(device.source);
  record["notes"] = std::move(device.notes);
  return record;
}

// Room names of the hub, each once regardless of letter case, as first written.
std::vector<std::string> known_rooms(const Json& rooms) {
  std::vector<std::string> known;
  std::unordered_set<std::string> lowered;
  for (const Json& room : rooms) {
    std::string name =
        exec::vorn_compact(room.is_object() ? member(room, "name") : room, kNameLimit);
    if (name.empty() || !lowered.insert(text::to_lower(name)).second) continue;
    known.push_back(std::move(name));
  }
  return known;
}

std::vector<std::string> compacted_topics(const Json& topics) {
  std::vector<std::string> out;
  for (const Json& topic : topics) {
    std::string text = exec::vorn_compact(topic, kTopicLimit);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

ProposedDevice preview_device(const Json& device, std::size_t position,
                              const std::vector<std::string>& topics) {
  std::string name = exec::vorn_compact(member(device, "name"), kNameLimit);
  if (name.empty() && !topics.empty()) name = readable_topic_name(topics.front());
  if (name.empty()) name = std::string(kUnnamedDevice) + std::to_string(position);
  const std::string room = exec::vorn_compact(member(device, "room"), kNameLimit);
  const std::string hint = exec::vorn_compact(member(device, "type"), kNameLimit);

  DeviceType inferred = infer_vorn_device_type(name, hint, topics);
  std::vector<Role> roles = make_proposal_role_map(topics, inferred.type, hint);

  std::vector<std::string> notes = std::move(inferred.notes);
  if (room.empty()) notes.emplace_back(kRoomNote);
  if (!json::is_empty(member(device, "serial_topics"))) notes.emplace_back(kSerialNote);
  if (roles.empty()) notes.emplace_back(kNoRoleNote);
  if (notes.size() > kNotesPerDevice) notes.resize(kNotesPerDevice);

  ProposedDevice proposed;
  proposed.name = std::move(name);
  proposed.room = room.empty() ? std::string(kNoRoom) : room;
  proposed.type = std::move(inferred.type);
  proposed.confidence = roles.empty() ? "low" : std::move(inferred.confidence);
  proposed.roles = std::move(roles);
  proposed.source = exec::vorn_compact(member(device, "source"), kSourceLimit);
  proposed.notes = std::move(notes);
  return proposed;
}

// A topic no device claimed becomes a device of its own with that one role.
ProposedDevice loose_topic_device(const std::string& topic) {
  Role role = topic_role(topic);
  std::string name = readable_topic_name(topic);
  DeviceType inferred = infer_vorn_device_type(name, "", std::span(&topic, 1));
  const bool reading = role.key == "value";
  // A reading is no lamp, whatever the name says.
  if (reading && inferred.type == "light") inferred.type = "sensor";

  ProposedDevice proposed;
  proposed.name = std::move(name);
  proposed.room = kNoRoom;
  proposed.type = std::move(inferred.type);
  proposed.confidence = reading ? "low" : std::move(inferred.confidence);
  proposed.roles.push_back(std::move(role));
  proposed.source = kLooseTopicSource;
  proposed.notes.emplace_back(kLooseTopicNote);
  return proposed;
}

// Topics already proposed, looked up by view so that a loose topic is copied
// only when it becomes a device.
struct TopicHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using TopicSet = std::unordered_set<std::string, TopicHash, std::equal_to<>>;

struct RoomEntry {
  std::string name;
  bool known = false;  // named by the hub
  std::vector<std::size_t> devices;
};

// Known rooms first, then rooms only a device named, in proposal order. From
// here on names compare exactly: a device room that differs from a known room
// only in letter case gets a room of its own, for the installer to notice.
std::vector<RoomEntry> group_by_room(const std::vector<std::string>& known,
                                     const std::vector<ProposedDevice>& devices) {
  std::vector<RoomEntry> rooms;
  std::unordered_map<std::string, std::size_t> index;
  for (const std::string& name : known) {
    index.emplace(name, rooms.size());
    rooms.push_back({name, true, {}});
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto [it, added] = index.try_emplace(devices[i].room, rooms.size());
    if (added) rooms.push_back({devices[i].room, false, {}});
    rooms[it->second].devices.push_back(i);
  }
  return rooms;
}

// The devices found on the hub, then the topics no device claimed.
class DeviceList {
 public:
  DeviceList(const Json& preview_devices, const Json& loose_topics) {
    const std::size_t considered = std::min(preview_devices.size(), kPreviewDevices);
    // Sized up front: with this allocator every large request sweeps the
    // small blocks freed so far.
    devices_.reserve(std::min(considered + loose_topics.size(), kProposedDevices));
    std::size_t topic_count = 0;
    for (std::size_t i = 0; i < considered; ++i) {
      topic_count += json::array_member(preview_devices[i], "topics").size();
    }
    used_topics_.reserve(topic_count + kProposedDevices);

    for (std::size_t i = 0; i < considered; ++i) add_preview_device(preview_devices[i], i + 1);
    for (const Json& topic : loose_topics) {
      if (devices_.size() >= kProposedDevices) break;
      add_loose_topic(topic);
    }
  }

  std::vector<ProposedDevice>& devices() { return devices_; }

 private:
  // Elements that are no objects are skipped but keep their position.
  void add_preview_device(const Json& device, std::size_t position) {
    if (!device.is_object()) return;
    std::vector<std::string> topics = compacted_topics(json::array_member(device, "topics"));
    devices_.push_back(preview_device(device, position, topics));
    // Whether or not it got a role, a device's topic is not proposed again.
    for (std::string& topic : topics) used_topics_.insert(std::move(topic));
  }

  void add_loose_topic(const Json& element) {
    std::string storage;
    const std::string_view topic = exec::vorn_compact_view(element, kTopicLimit, storage);
    if (topic.empty() || used_topics_.contains(topic)) return;
    std::string owned(topic);
    devices_.push_back(loose_topic_device(owned));
    used_topics_.insert(std::move(owned));
  }

  std::vector<ProposedDevice> devices_;
  TopicSet used_topics_;
};

// The room records of the answer (the first 120); `counted` gets the number
// of all rooms that hold a device or are named other than "Без комнаты".
Json room_records(const std::vector<RoomEntry>& rooms, const Json& device_records,
                  std::size_t& counted) {
  counted = 0;
  Json records = Json::array();
  for (const RoomEntry& room : rooms) {
    if (!room.devices.empty() || room.name != kNoRoom) ++counted;
    if (records.size() == kAnswerRooms) continue;
    Json record = object_for(4);
    record["name"] = room.name;
    record["source"] = room.known ? "SprutHub" : "VORN proposal";
    Json members = Json::array();
    members.get_ref<Json::array_t&>().reserve(room.devices.size());
    for (const std::size_t i : room.devices) members.push_back(device_records[i]);
    record["devices"] = std::move(members);
    record["device_count"] = room.devices.size();
    records.push_back(std::move(record));
  }
  return records;
}

Json warnings(std::size_t device_count, std::size_t role_count) {
  Json texts = Json::array();
  if (device_count > 0 && role_count == 0) texts.push_back(kNoBindingsWarning);
  texts.push_back(kPlanWarning);
  texts.push_back(kReviewWarning);
  return texts;
}

}  // namespace

Json spruthub_vorn_proposal(const Json& preview) {
  const Json& source = member(preview, "source");
  const std::string source_path = exec::vorn_compact(member(source, "path"), kTopicLimit);
  const std::vector<std::string> known = known_rooms(json::array_member(preview, "rooms"));
  DeviceList list(json::array_member(preview, "devices"),
                  json::array_member(preview, "mqtt_topics"));
  std::vector<ProposedDevice>& devices = list.devices();

  std::size_t role_count = 0;
  std::size_t needs_review = 0;
  for (const ProposedDevice& device : devices) {
    role_count += device.roles.size();
    if (device.confidence != "high" || !device.notes.empty()) ++needs_review;
  }
  const std::size_t device_count = devices.size();
  const bool ready = device_count > 0 && role_count > 0;
  const std::vector<RoomEntry> rooms = group_by_room(known, devices);

  Json device_records = Json::array();
  device_records.get_ref<Json::array_t&>().reserve(device_count);
  for (ProposedDevice& device : devices) device_records.push_back(device_json(std::move(device)));
  std::size_t counted_rooms = 0;
  Json rooms_answer = room_records(rooms, device_records, counted_rooms);

  Json result = object_for(8);
  result["readonly"] = true;
  result["source_path"] = source_path;
  Json summary = object_for(4);
  summary["rooms"] = counted_rooms;
  summary["devices"] = device_count;
  summary["roles"] = role_count;
  summary["needs_review"] = needs_review;
  result["summary"] = std::move(summary);
  result["rooms"] = std::move(rooms_answer);
  result["devices"] = std::move(device_records);
  result["draft_ready"] = ready;
  result["review_ready"] = ready;
  result["warnings"] = warnings(device_count, role_count);
  return result;
}

}  // namespace vorn::proposal
