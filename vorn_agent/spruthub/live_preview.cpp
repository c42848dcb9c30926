#include "vorn_agent/spruthub/live_preview.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorn_agent/core/child_process.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/helper_process.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/proposal/proposal.h"
#include "vorn_agent/spruthub/jsonrpc_client.h"
#include "vorn_agent/spruthub/live_diagnostics.h"
#include "vorn_agent/spruthub/login.h"
#include "vorn_agent/spruthub/payload_readers.h"

namespace vorn::spruthub {
namespace {

constexpr std::string_view kSource = "SprutHub live API";
constexpr double kTimeoutSeconds = 8.0;
constexpr long long kDefaultPort = 7777;
// Rooms past this limit are missing from the map as well as from the list, so a device in one of
// them falls back to the room name in its own record, or to "Без комнаты".
constexpr std::size_t kMaxRooms = 300;
// Limits positions in the hub's list, not devices kept: an entry that is not an object is skipped
// but still uses up a place.
constexpr std::size_t kMaxDevices = 600;
// Applied after sorting, so the topics last in byte order are the ones left out. Each device's own
// "topics" list is not shortened by it.
constexpr std::size_t kMaxTopics = 800;
constexpr std::size_t kMaxServiceTypeNames = 80;

constexpr const char* kHelperVariable = "VORN_AGENT_HUB_HELPER";
// The child bounds every step of the conversation itself (each read and
// write, each request within 60 s); this bounds one that hangs anyway.
constexpr double kGuardSeconds = 600;

// Set once at start-up, before any request thread, and only read after.
std::string& helper_program() {
  // Allocated once and deliberately not deleted, so the string stays valid for a thread that still
  // reads it while static objects are being destroyed at exit.
  static std::string* program = new std::string;
  return *program;
}

// The hub's port: absent or empty means 7777; a number by its integer part,
// a text only when it holds a whole decimal number.
long long live_port(const Json& request) {
  const Json* value = request::member(request, "spruthub_port");
  if (value == nullptr || json::is_empty(*value)) return kDefaultPort;
  const std::optional<long long> port = json::whole_number(*value);
  if (!port) throw Failure("spruthub_port is not a whole number: " + json::dump(*value));
  return *port;
}

// The first of the two members that is present and not empty, as text.
std::string text_member(const Json& request, const char* first, const char* second) {
  const Json& value = first_non_empty_member(request, {first, second});
  return value.is_null() ? std::string() : json::text_of(value);
}

struct Rooms {
  Json list = Json::array();
  RoomMap map;
};

// Keeps two views of the same rooms: the list for the answer and the map for lookups by id. A room
// without an id is listed but cannot be looked up. When two rooms share an id, both are listed and
// the later name wins in the map.
Rooms live_rooms(const Json& room_list) {
  Rooms rooms;
  for (std::size_t i = 0; i < room_list.size() && i < kMaxRooms; ++i) {
    std::string name = sprut_item_name(room_list[i], "Комната " + std::to_string(i + 1));
    std::string id = sprut_item_id(room_list[i]);
    // Has to come before the moves below, which empty both strings.
    if (!id.empty()) rooms.map[id] = name;
    Json room = Json::object();
    room["name"] = std::move(name);
    room["source"] = kSource;
    room["id"] = std::move(id);
    rooms.list.push_back(std::move(room));
  }
  return rooms;
}

// Builds one device record. `position` counts from 1 and serves only to name a device that has no
// name of its own, so the accessory at index 4 becomes "Устройство 5".
Json live_device(const Json& accessory, std::size_t position, const RoomMap& rooms) {
  std::vector<std::string> type_hints;
  std::vector<std::string> service_names;
  for (const Json* service : sprut_accessory_services(accessory)) {
    service_names.push_back(sprut_item_name(*service));
    std::string type = exec::vorn_compact(json::member(*service, "type"), 80);
    if (!type.empty()) type_hints.push_back(std::move(type));
  }
  // Types and names are cut separately, so many types cannot push out the names. An accessory with
  // seven typed services yields five types followed by five names, joined by spaces and then
  // compacted to 180.
  if (type_hints.size() > 5) type_hints.resize(5);
  if (service_names.size() > 5) service_names.resize(5);
  type_hints.insert(type_hints.end(), service_names.begin(), service_names.end());

  std::string room = "Без комнаты";
  const std::string room_id =
      exec::vorn_compact(first_non_empty_member(accessory, {"roomId", "room_id", "rId"}), 80);
  // A room found by id wins over a room name in the accessory itself. An id that is absent from
  // the map is not an error; it leads to the name, and without a name to "Без комнаты".
  if (const auto it = rooms.find(room_id); !room_id.empty() && it != rooms.end()) {
    room = it->second;
  } else if (const Json& named = first_non_empty_member(accessory, {"roomName", "room"});
             !named.is_null()) {
    room = exec::vorn_compact(named, 90);
  }

  // The serial topics are kept apart from the found ones because they decide the "source" text
  // below and, through "serial_topics", the last warning in warnings_for.
  const std::vector<std::string> serial_topics = sprut_wb_topics_from_serial(accessory, 4);
  const std::vector<std::string> found_topics = collect_wb_topics(accessory, 24);
  // The number matches the six members set below; the other reserved_object calls here follow the
  // same rule, so change it together with the members.
  Json device = json::reserved_object(6);
  device["name"] = sprut_item_name(accessory, "Устройство " + std::to_string(position));
  device["room"] = std::move(room);
  device["type"] = exec::vorn_compact(text::join(type_hints, " "), 180);
  device["topics"] = merge_topics({found_topics, serial_topics});
  device["source"] = serial_topics.empty()
                         ? std::string(kSource)
                         : std::string(kSource) + " serial " +
                               exec::vorn_compact(json::member(accessory, "serial"), 120);
  device["serial_topics"] = serial_topics;
  return device;
}

Json live_service_type_names(const Json& service_types) {
  Json names = Json::array();
  for (std::size_t i = 0; i < service_types.size() && i < kMaxServiceTypeNames; ++i) {
    const Json& item = service_types[i];
    if (!item.is_object()) continue;
    // A service type without a name is shown by its compacted "type" instead.
    names.push_back(sprut_item_name(item, exec::vorn_compact(json::member(item, "type"), 80)));
  }
  return names;
}

// Two fixed lines open the list, and at most one hint follows. The hint about missing topics needs
// at least one device, so an empty hub gets the fixed lines alone.
Json warnings_for(const Json& devices) {
  Json warnings = Json::array({"Agent прочитал SprutHub через штатный live API в read-only режиме.",
                               "Записей в Wiren Board, SprutHub, Gateway и Cloud не было."});
  bool any_topic = false;
  bool any_serial_topic = false;
  for (const Json& device : devices) {
    // The const operator[] cannot add a missing member, so this relies on live_device setting both
    // lists for every device, even when they are empty.
    any_topic = any_topic || !device["topics"].empty();
    any_serial_topic = any_serial_topic || !device["serial_topics"].empty();
  }
  if (!devices.empty() && !any_topic) {
    warnings.push_back(
        "Комнаты и устройства найдены, но WB topic-и не извлечены из live API. Роли нужно "
        "проверить вручную.");
    warnings.push_back(
        "В ответ добавлена безопасная диагностика live API, чтобы найти поле связи SprutHub с WB.");
  } else if (any_serial_topic) {
    warnings.push_back(
        "Часть WB-каналов получена из SprutHub serial вида wb-mr6cu_34/K1 -> "
        "/devices/wb-mr6cu_34/controls/K1.");
  }
  return warnings;
}

// Reads one number from the proposal's summary; a value that is missing or not an integer counts
// as 0 and does not fail the preview.
long long summary_count(const Json& proposal, const char* name) {
  const Json& value = json::member(json::member(proposal, "summary"), name);
  return value.is_number_integer() ? value.get<long long>() : 0;
}

}  // namespace

// The text is for reporting: the client is built from the host and the port, not from this
// address.
std::string spruthub_live_endpoint(std::string_view host, long long port) {
  return "ws://" + std::string(host) + ":" + std::to_string(port) + "/spruthub";
}

Json spruthub_live_result(std::string_view host, std::string_view endpoint,
                          const Json& rooms_payload, const Json& accessories_payload,
                          const Json& service_types_payload) {
  const Json& room_list = list_from_sprut_payload(rooms_payload, {"rooms", "items", "list"});
  const Json& accessories =
      list_from_sprut_payload(accessories_payload, {"accessories", "items", "list"});
  const Json& service_types =
      list_from_sprut_payload(service_types_payload, {"types", "serviceTypes", "items"});

  Rooms rooms = live_rooms(room_list);
  Json diagnostics = sprut_live_diagnostics(rooms_payload, accessories_payload,
                                            service_types_payload, accessories, rooms.map);

  Json devices = Json::array();
  std::set<std::string> topics;
  for (std::size_t i = 0; i < accessories.size() && i < kMaxDevices; ++i) {
    if (!accessories[i].is_object()) continue;
    // The position includes skipped entries, so a fallback name points to the accessory's real
    // place in the hub's list.
    Json device = live_device(accessories[i], i + 1, rooms.map);
    for (const Json& topic : device["topics"]) topics.insert(topic.get<std::string>());
    devices.push_back(std::move(device));
  }
  // std::set orders by bytes, and UTF-8's byte order is its code-point order.
  Json mqtt_topics = Json::array();
  for (const std::string& topic : topics) {
    if (mqtt_topics.size() == kMaxTopics) break;
    mqtt_topics.push_back(topic);
  }

  // The proposal reads the live record; its lists then move into the answer.
  Json warnings = warnings_for(devices);
  Json record = json::reserved_object(4);
  record["source"] = Json{{"kind", "spruthub_live_api"}, {"path", endpoint}};
  record["rooms"] = std::move(rooms.list);
  record["devices"] = std::move(devices);
  record["mqtt_topics"] = std::move(mqtt_topics);
  Json proposal = proposal::spruthub_vorn_proposal(record);

  // The sizes have to be read before the lists move into the answer below; a moved-from list would
  // count as 0.
  Json counts = Json::object();
  counts["rooms"] = record["rooms"].size();
  counts["devices"] = record["devices"].size();
  counts["mqtt_topics"] = record["mqtt_topics"].size();
  // The full number of service types, which may exceed the 80 entries examined for
  // "service_types".
  counts["service_types"] = service_types.size();
  counts["proposal_rooms"] = summary_count(proposal, "rooms");
  counts["proposal_devices"] = summary_count(proposal, "devices");
  counts["proposal_roles"] = summary_count(proposal, "roles");

  Json spruthub = json::reserved_object(17);
  spruthub["found"] = true;
  spruthub["transport"] = "live_json_rpc";
  spruthub["endpoint"] = endpoint;
  spruthub["auth_required"] = false;
  spruthub["auth"] = Json{{"token_received", true}, {"stored", false}};
  spruthub["source"] = std::move(record["source"]);
  spruthub["rooms"] = std::move(record["rooms"]);
  spruthub["devices"] = std::move(record["devices"]);
  spruthub["mqtt_topics"] = std::move(record["mqtt_topics"]);
  spruthub["service_types"] = live_service_type_names(service_types);
  spruthub["diagnostics"] = std::move(diagnostics);
  spruthub["counts"] = std::move(counts);
  // Both flags are copied out before the proposal is moved, as they could no longer be read from
  // it afterwards.
  Json draft_ready = json::member(proposal, "draft_ready");
  Json review_ready = json::member(proposal, "review_ready");
  spruthub["vorn_proposal"] = std::move(proposal);
  spruthub["draft_ready"] = std::move(draft_ready);
  spruthub["review_ready"] = std::move(review_ready);
  spruthub["next_steps"] = Json::array({"Показать интегратору VORN review: что будет создано",
                                        "Дать проверить комнаты, устройства и роли",
                                        "Создать VORN draft только после подтверждения"});
  spruthub["warnings"] = std::move(warnings);

  Json result = json::reserved_object(6);
  result["ok"] = true;
  result["mode"] = "spruthub_live_preview";
  result["readonly"] = true;
  result["host"] = host;
  result["agent_platform"] = platform::os_description();
  result["spruthub"] = std::move(spruthub);
  return result;
}

namespace {

// The request's host as the link uses it: compacted, required, and refused
// when it holds a control character.
std::string checked_host(const Json& request) {
  const Json* member = request::member(request, "host");
  std::string host = exec::vorn_compact(member == nullptr ? Json() : *member, 120);
  if (host.empty()) throw Failure("Нужен IP Wiren Board, где открыт SprutHub.");
  request::refuse_control_characters("host", host);
  return host;
}

}  // namespace

Json spruthub_live_preview_in_this_process(const Json& request) {
  const std::string host = checked_host(request);
  const long long port = live_port(request);
  const std::string email =
      std::string(text::trim(text_member(request, "sprut_email", "spruthub_email")));
  const std::string password = text_member(request, "sprut_password", "spruthub_password");
  const std::string endpoint = spruthub_live_endpoint(host, port);

  Json rooms;
  Json accessories;
  Json service_types;
  try {
    // The client refuses a port outside 1..65535 with its own text.
    SprutHubJsonRpc client(host, static_cast<int>(std::clamp<long long>(port, INT_MIN, INT_MAX)),
                           kTimeoutSeconds);
    const SprutHubSession session(client);
    auto [token, auth_required] = spruthub_live_token(client, email, password);
    if (token.empty()) {
      auth_required["host"] = host;
      auth_required["spruthub"]["endpoint"] = endpoint;
      return auth_required;
    }
    rooms = client.request("room.list", Json::object(), token);
    accessories =
        client.request("accessory.list", Json{{"expand", "services,characteristics"}}, token);
    try {
      service_types = client.request("service.types", Json::object(), token);
    } catch (const Failure& failure) {
      service_types = Json{{"error", failure.what()}};
    }
  } catch (const SprutHubLinkError& failure) {
    throw Failure(std::string("SprutHub live API недоступен: ") + failure.what());
  }
  return spruthub_live_result(host, endpoint, rooms, accessories, service_types);
}

Json spruthub_live_preview(const Json& request) {
  const std::string& program = helper_program();
  if (program.empty()) return spruthub_live_preview_in_this_process(request);
  // Before the helper starts, as well as in it.
  (void)checked_host(request);
  helper::Outcome outcome =
      helper::run(program, kHelperVariable, request, platform::deadline_after(kGuardSeconds));
  if (outcome.answer) return std::move(*outcome.answer);
  const std::string& error = outcome.no_answer.error;
  throw Failure(std::string("SprutHub live API недоступен: ") +
                (outcome.no_answer.end == platform::ChildRun::End::timed_out
                     ? "the hub link did not end in time"
                     : "the hub link process ended without an answer") +
                (error.empty() ? std::string() : ": " + error));
}

// An empty program leaves the previews in this process.
void run_live_previews_in_child_processes(std::string program) {
  helper_program() = std::move(program);
}

bool is_live_preview_helper() { return helper::is_helper(kHelperVariable); }

// Serves the in-process function and not spruthub_live_preview, so a child cannot start another
// child.
int serve_live_preview_helper() { return helper::serve(spruthub_live_preview_in_this_process); }

}  // namespace vorn::spruthub
