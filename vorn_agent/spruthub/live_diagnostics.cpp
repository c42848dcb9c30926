/*
 * Turns raw hub payloads into one JSON report for diagnosis: the shape of each payload, how often
 * member names occur, and detailed samples of a few accessories. sprut_live_diagnostics makes one
 * bounded pass over the accessory list, scoring each entry and collecting pointers to its
 * services, characteristics and controls, and only then builds records for the best scored.
 * Sampled values go through sprut_safe_scalar or masked_text, which hide what sits under a
 * secret-looking name and scrub the remaining texts. The pointers reach into the caller's JSON, so
 * that JSON must stay unchanged until the report is built.
 */
#include "vorn_agent/spruthub/live_diagnostics.h"

#include <algorithm>
#include <utility>

#include "vorn_agent/core/regex.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/spruthub/payload_readers.h"

namespace vorn::spruthub {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kRedactedSuffix = "=[redacted]";
constexpr std::string_view kNote =
    "Структурная диагностика без токенов, паролей и секретных полей.";
constexpr std::string_view kUnnamedDevice = "Устройство ";

// These limits are handed to exec::vorn_compact for one text each. They bound single values, while
// the counts further down bound how many values a record holds.
constexpr std::size_t kMemberNameLimit = 80;
constexpr std::size_t kTypeLimit = 120;
constexpr std::size_t kShortTypeLimit = 80;
constexpr std::size_t kRoomLimit = 90;
constexpr std::size_t kIdScalarLimit = 80;
constexpr std::size_t kMakerScalarLimit = 120;
constexpr std::size_t kShapeScalarLimit = 120;
constexpr std::size_t kControlSummaryLimit = 260;
constexpr std::size_t kHintScalarLimit = 180;
constexpr std::size_t kFlatScalarLimit = 220;
constexpr std::size_t kObjectFormKeys = 8;

// Upper bound for the max_depth a caller may ask of sprut_payload_shape; a larger request is
// lowered to it.
constexpr int kShapeDepthCeiling = 4;
constexpr std::size_t kShapeKeys = 32;
constexpr std::size_t kShapeMembers = 10;

// The member and element limits hold for each object or array on its own, not for a whole walk.
// The total is bounded by the PathSamples limit, and the recursion by the depth.
constexpr int kHintDepth = 7;
constexpr std::size_t kHintMembers = 220;
constexpr std::size_t kHintElements = 120;
constexpr int kFlatDepth = 6;
constexpr std::size_t kFlatMembers = 80;
constexpr std::size_t kFlatElements = 12;

// The pass reads at most this many list entries, so the sums and scores made in it describe the
// start of a longer list, not all of it.
constexpr std::size_t kPassAccessories = 120;
constexpr std::size_t kPassHints = 20;
constexpr std::size_t kRecordTopics = 12;
constexpr std::size_t kRecordHints = 16;
constexpr std::size_t kControlSamples = 14;
constexpr std::size_t kSampledAccessories = 8;
constexpr std::size_t kSampledWbAccessories = 12;
constexpr std::size_t kRankedServices = 6;
constexpr std::size_t kRankedCharacteristics = 8;
constexpr std::size_t kDebugServices = 4;
constexpr std::size_t kDebugCharacteristicTypes = 12;
constexpr std::size_t kKeyCounts = 30;

// The pattern has no anchors or word boundaries, so a name that merely contains one of the words
// counts as secret: "keyboard" is masked because of "key". Widening or narrowing it changes the
// key lists, scalars, shapes and both walks at once.
const core::Regex& secret_name_re() {
  static const core::Regex re(
      "(token|secret|password|passwd|apikey|api_key|authorization|credential|private|key)",
      core::Regex::kCaseless);
  return re;
}

const core::Regex& binding_key_re() {
  static const core::Regex re(
      "(mqtt|topic|wiren|wb|channel|control|relay|switch|endpoint|binding|mapping|driver|template|"
      "service|characteristic)",
      core::Regex::kCaseless);
  return re;
}

// Tested against string values, so a binding is found even under a member whose name says nothing,
// for example the text "/devices/relay1/controls/K1" under "x".
const core::Regex& binding_value_re() {
  static const core::Regex re(
      "(/devices/[A-Za-z0-9_.:-]+/controls/|wb-[A-Za-z0-9_.:-]+|wiren|mqtt|/controls/"
      "|relay|switch)",
      core::Regex::kCaseless);
  return re;
}

// Matches anywhere in the type text and without regard to case, so "TemperatureSensor" counts
// through "sensor". It decides both which services come first in a record and which
// characteristics add to an accessory's score.
const core::Regex& control_service_re() {
  static const core::Regex re(
      "(switch|light|outlet|contact|relay|dimmer|valve|fan|sensor|security)",
      core::Regex::kCaseless);
  return re;
}

std::string compact_name(std::string_view name) {
  return exec::vorn_compact(name, kMemberNameLimit);
}

bool is_secret_name(std::string_view compacted) { return secret_name_re().search(compacted); }

// A member name as key lists show it; "" for a name that compacts to nothing.
std::string safe_key(std::string_view name) {
  // The test runs on the compacted name, and the name itself stays readable: "token" becomes
  // "token=[redacted]". sprut_key_frequency groups by this final form.
  std::string key = compact_name(name);
  if (!key.empty() && is_secret_name(key)) key += kRedactedSuffix;
  return key;
}

// A hub text as a sample: compacted, and masked as well, because a hub may
// keep a "password=..." text under a name that does not look secret.
std::string masked_text(std::string_view text, std::size_t limit) {
  // The inner compaction bounds what the scrubber has to read; the outer one restores the limit in
  // case a replacement made the text longer.
  return exec::vorn_compact(exec::scrub(exec::vorn_compact(text, limit)), limit);
}

std::string compacted_first(const Json& object, std::initializer_list<std::string_view> names,
                            std::size_t limit) {
  return exec::vorn_compact(first_non_empty_member(object, names), limit);
}

// Counts array entries as they stand, objects or not. The characteristic count of the whole report
// is taken in the pass instead, which skips entries that are not objects, so the two can differ.
std::size_t characteristic_total(const std::vector<const Json*>& services) {
  std::size_t total = 0;
  for (const Json* service : services)
    total += json::array_member(*service, "characteristics").size();
  return total;
}

// Positions count from 1, so the third list entry without a usable name is offered "Устройство 3"
// as its name.
std::string position_name(const Json& accessory, std::size_t position) {
  return sprut_item_name(accessory, std::string(kUnnamedDevice) + std::to_string(position));
}

std::string room_id_of(const Json& accessory) {
  return compacted_first(accessory, {"roomId", "room_id", "rId"}, kMemberNameLimit);
}

// The room map wins over the accessory's own text, and an empty name in the map counts as no name.
// The lookup compares the compacted id text, so the map's keys must be written in the same form as
// room_id_of gives.
std::string room_of(const Json& accessory, const RoomMap& rooms, const std::string& room_id) {
  if (const auto it = rooms.find(room_id); it != rooms.end() && !it->second.empty()) {
    return it->second;
  }
  return compacted_first(accessory, {"roomName", "room"}, kRoomLimit);
}

Json scalar_of(const Json& object, std::string_view name, std::size_t limit) {
  return sprut_safe_scalar(name, json::member(object, name), limit);
}

// Stable ranking: `first` ones before the others, each group by its text in
// character-code order (UTF-8 byte order is code point order).
struct RankKey {
  bool first;
  std::string text;
  // Borrowed from the JSON being described; the key must not outlive it.
  const Json* item;
};

// With count 2, the keys (false, "A"), (true, "Z"), (true, "B") give B and then Z: the flag
// outranks the text, and A is cut off. Entries equal in both keep the hub's order. The cut comes
// after the sort, so a flagged item late in the list still gets in.
std::vector<const Json*> ranked(std::vector<RankKey> keys, std::size_t count) {
  std::stable_sort(keys.begin(), keys.end(), [](const RankKey& a, const RankKey& b) {
    if (a.first != b.first) return a.first;
    return a.text < b.text;
  });
  std::vector<const Json*> items;
  for (std::size_t i = 0; i < keys.size() && i < count; ++i) items.push_back(keys[i].item);
  return items;
}

// Path samples collected by a walk: each (path, sample) pair once, at most
// `limit` of them.
class PathSamples {
 public:
  PathSamples(std::size_t limit, std::size_t scalar_limit)
      : limit_(limit), scalar_limit_(scalar_limit) {}

  bool full() const { return added_.size() >= limit_; }

  void add(const std::string& path, std::string_view name, const Json& value) {
    if (full()) return;
    std::string sample = sprut_safe_scalar(name, value, scalar_limit_);
    // A linear search is enough because the list never grows past the limit. Only the full pair is
    // a duplicate: two members whose names compact to the same path are both kept when their
    // samples differ.
    for (const auto& [known_path, known_sample] : added_) {
      if (known_path == path && known_sample == sample) return;
    }
    added_.emplace_back(path, std::move(sample));
  }

  // Callable only on an expiring object, because it moves the collected strings out. With nothing
  // collected the result is an empty array, not null.
  Json json() && {
    Json out = Json::array();
    for (auto& [path, sample] : added_) {
      out.push_back({{"path", std::move(path)}, {"sample", std::move(sample)}});
    }
    return out;
  }

 private:
  std::size_t limit_;
  std::size_t scalar_limit_;
  std::vector<std::pair<std::string, std::string>> added_;
};

// The depth limit bounds the recursion.
void walk_hints(const Json& value, const std::string& path, std::string_view hint, int depth,
                PathSamples& hints) {
  if (hints.full() || depth > kHintDepth) return;
  if (value.is_object()) {
    std::size_t seen = 0;
    // `seen` advances on skipped members too, so the limit bounds the members looked at, not the
    // ones kept.
    for (auto it = value.begin(); it != value.end() && seen < kHintMembers; ++it, ++seen) {
      const std::string name = compact_name(it.key());
      // A secret-looking name drops its whole subtree here, leaving no trace in the hints;
      // walk_flat instead keeps the path with a mark.
      if (name.empty() || is_secret_name(name)) continue;
      const std::string child = path + "." + name;
      const bool binding = binding_key_re().search(name);
      // The member is added here and its value is visited again below. For {"topic": "wb-relay"}
      // both visits yield the same path and sample, and PathSamples drops the second.
      if (binding) hints.add(child, name, it.value());
      // The view handed down points at the local `name`, which lives until the recursive call
      // returns. Nothing below may store the view beyond that.
      walk_hints(it.value(), child, binding ? std::string_view(name) : hint, depth + 1, hints);
      if (hints.full()) return;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size() && i < kHintElements && !hints.full(); ++i) {
      walk_hints(value[i], path + "[" + std::to_string(i) + "]", hint, depth + 1, hints);
    }
  } else if (value.is_string()) {
    if (binding_value_re().search(value.get_ref<const std::string&>())) {
      hints.add(path, hint, value);
    }
  } else if (value.is_number() || value.is_boolean()) {
    if (!hint.empty()) hints.add(path, hint, value);
  }
}

// Unlike walk_hints this takes every value it reaches, in document order, a container before its
// contents. The container's own sample, such as "list[40]", shows the full size even though only
// the first elements are visited.
void walk_flat(const Json& value, const std::string& path, std::string_view hint, int depth,
               PathSamples& samples) {
  if (samples.full() || depth > kFlatDepth) return;
  if (value.is_object()) {
    samples.add(path, hint, value);
    std::size_t seen = 0;
    for (auto it = value.begin(); it != value.end() && seen < kFlatMembers; ++it, ++seen) {
      const std::string name = compact_name(it.key());
      if (name.empty()) continue;
      const std::string child = path + "." + name;
      if (is_secret_name(name)) {
        // The real value never goes into the walk: the mark is passed in its place, so the report
        // shows that the member exists but nothing about its type, size or contents.
        samples.add(child, name, Json(kRedacted));
      } else {
        walk_flat(it.value(), child, name, depth + 1, samples);
      }
      if (samples.full()) return;
    }
  } else if (value.is_array()) {
    samples.add(path, hint, value);
    for (std::size_t i = 0; i < value.size() && i < kFlatElements && !samples.full(); ++i) {
      walk_flat(value[i], path + "[" + std::to_string(i) + "]", hint, depth + 1, samples);
    }
  } else {
    samples.add(path, hint, value);
  }
}

// Gives Python's type names. Objects and arrays are handled by sprut_payload_shape before this is
// called, so the default branch serves null.
std::string shape_type(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "str";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "NoneType";
  }
}

}  // namespace

std::vector<std::string> sprut_safe_keys(const Json& value, std::size_t limit) {
  std::vector<std::string> keys;
  if (!value.is_object()) return keys;
  // The limit counts the keys kept, so names that compact to nothing use up no place. A value that
  // is not an object has no keys and gives an empty list.
  for (auto it = value.begin(); it != value.end() && keys.size() < limit; ++it) {
    std::string key = safe_key(it.key());
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

std::string sprut_safe_scalar(std::string_view name, const Json& value, std::size_t limit) {
  // The name is tested before the type is looked at, so a secret-looking name hides even a null or
  // the size of a container. An empty name skips this test in effect, and only the text masking
  // remains.
  if (is_secret_name(compact_name(name))) return std::string(kRedacted);
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return masked_text(value.get_ref<const std::string&>(), limit);
    case Json::value_t::array:
      return "list[" + std::to_string(value.size()) + "]";
    // The count is the object's full size while the list stops at eight names, so an object of ten
    // members reads "object[10 keys: ..." followed by eight of them. The values are not shown.
    case Json::value_t::object: {
      std::string out = "object[" + std::to_string(value.size()) + " keys: ";
      const std::vector<std::string> keys = sprut_safe_keys(value, kObjectFormKeys);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ", ";
        out += keys[i];
      }
      return out + "]";
    }
    default:
      return exec::vorn_compact(value, limit);  // numbers; zero gives ""
  }
}

Json sprut_payload_shape(const Json& value, int depth, int max_depth) {
  max_depth = std::min(max_depth, kShapeDepthCeiling);
  Json shape = Json::object();
  if (value.is_object()) {
    shape["type"] = "object";
    shape["keys"] = sprut_safe_keys(value, kShapeKeys);
    shape["size"] = value.size();
    if (depth < max_depth) {
      Json sample = Json::object();
      std::size_t seen = 0;
      for (auto it = value.begin(); it != value.end() && seen < kShapeMembers; ++it, ++seen) {
        const std::string name = compact_name(it.key());
        if (name.empty()) continue;
        // The sample is keyed by the compacted name, so of two members whose names compact alike
        // the later one stands.
        sample[name] = is_secret_name(name) ? Json(kRedacted)
                                            : sprut_payload_shape(it.value(), depth + 1, max_depth);
      }
      if (!sample.empty()) shape["sample"] = std::move(sample);
    }
  } else if (value.is_array()) {
    shape["type"] = "list";
    shape["size"] = value.size();
    // The first element stands for the whole list; differing elements further on do not show. At
    // the depth limit only type and size are given.
    if (!value.empty() && depth < max_depth) {
      shape["sample"] = sprut_payload_shape(value.front(), depth + 1, max_depth);
    }
  } else {
    shape["type"] = shape_type(value);
    shape["sample"] = sprut_safe_scalar("", value, kShapeScalarLimit);
  }
  return shape;
}

Json sprut_binding_hints(const Json& value, std::size_t limit) {
  PathSamples hints(limit, kHintScalarLimit);
  walk_hints(value, "$", "", 0, hints);
  return std::move(hints).json();
}

Json sprut_flat_safe_samples(const Json& value, std::string_view root_path, std::size_t limit) {
  PathSamples samples(limit, kFlatScalarLimit);
  walk_flat(value, std::string(root_path), "", 0, samples);
  return std::move(samples).json();
}

Json sprut_characteristic_control_debug(const Json& characteristic) {
  if (!characteristic.is_object()) return Json::object();
  const Json& control = json::member(characteristic, "control");
  Json record = Json::object();
  record["name"] = sprut_item_name(characteristic);
  record["type"] =
      compacted_first(characteristic, {"type", "characteristicType", "name"}, kTypeLimit);
  for (const char* name : {"aId", "sId", "cId", "statusVisible"}) {
    record[name] = scalar_of(characteristic, name, kIdScalarLimit);
  }
  record["control_summary"] = sprut_safe_scalar("control", control, kControlSummaryLimit);
  // A null control gives an empty list. Walking it would instead record one "null" sample at
  // "$.control", as if there were something to show.
  record["control_samples"] = control.is_null()
                                  ? Json::array()
                                  : sprut_flat_safe_samples(control, "$.control", kControlSamples);
  record["keys"] = sprut_safe_keys(characteristic, 20);
  return record;
}

Json sprut_service_control_debug(const Json& service) {
  if (!service.is_object()) return Json::object();
  const Json& characteristics = json::array_member(service, "characteristics");
  std::vector<RankKey> keys;
  for (const Json& characteristic : characteristics) {
    if (!characteristic.is_object()) continue;
    // Characteristics with a control come first, so the cut to eight drops those without one
    // before the others. The "characteristic_count" below still covers the whole array.
    keys.push_back({!json::member(characteristic, "control").is_null(),
                    compacted_first(characteristic, {"type", "name"}, kShortTypeLimit),
                    &characteristic});
  }
  Json records = Json::array();
  for (const Json* characteristic : ranked(std::move(keys), kRankedCharacteristics)) {
    records.push_back(sprut_characteristic_control_debug(*characteristic));
  }
  Json record = Json::object();
  record["name"] = sprut_item_name(service);
  record["type"] = compacted_first(service, {"type", "serviceType", "name"}, kTypeLimit);
  record["aId"] = scalar_of(service, "aId", kIdScalarLimit);
  record["sId"] = scalar_of(service, "sId", kIdScalarLimit);
  record["keys"] = sprut_safe_keys(service, 24);
  record["characteristic_count"] = characteristics.size();
  record["characteristics"] = std::move(records);
  return record;
}

Json sprut_wb_accessory_control_debug(const Json& accessory, const RoomMap& rooms,
                                      std::size_t position) {
  if (!accessory.is_object()) return Json::object();
  const std::string room_id = room_id_of(accessory);
  const std::vector<const Json*> services = sprut_accessory_services(accessory);
  const std::vector<std::string> serial_topics =
      sprut_wb_topics_from_serial(accessory, kRecordTopics);
  std::vector<RankKey> keys;
  for (const Json* service : services) {
    std::string type = compacted_first(*service, {"type", "name"}, kTypeLimit);
    const bool control_like = control_service_re().search(type);
    // The type is tested on the line above before it is moved into the key; swapping the two would
    // test a moved-from string.
    keys.push_back({control_like, std::move(type), service});
  }
  Json service_records = Json::array();
  for (const Json* service : ranked(std::move(keys), kRankedServices)) {
    service_records.push_back(sprut_service_control_debug(*service));
  }

  Json record = Json::object();
  record["name"] = position_name(accessory, position);
  record["id"] = sprut_item_id(accessory);
  record["endpoint"] = scalar_of(accessory, "endpoint", kIdScalarLimit);
  record["room"] = room_of(accessory, rooms, room_id);
  record["room_id"] = room_id;
  for (const char* name : {"manufacturer", "manufacturerId", "model", "modelId", "serial"}) {
    record[name] = scalar_of(accessory, name, kMakerScalarLimit);
  }
  record["online"] = scalar_of(accessory, "online", kIdScalarLimit);
  record["service_count"] = services.size();
  record["characteristic_count"] = characteristic_total(services);
  // Topics derived from the serial are merged in here and also listed alone below, so a reader can
  // tell where a topic came from.
  record["topics"] = merge_topics({collect_wb_topics(accessory, kRecordTopics), serial_topics});
  record["serial_topics"] = serial_topics;
  record["services"] = std::move(service_records);
  return record;
}

Json sprut_service_debug(const Json& service) {
  if (!service.is_object()) return Json::object();
  const Json& characteristics = json::array_member(service, "characteristics");
  Json types = Json::array();
  // The limit counts array positions, so an entry that is not an object is left out but still
  // takes one of the twelve places.
  for (std::size_t i = 0; i < characteristics.size() && i < kDebugCharacteristicTypes; ++i) {
    if (!characteristics[i].is_object()) continue;
    types.push_back(
        compacted_first(characteristics[i], {"type", "name", "description"}, kShortTypeLimit));
  }
  Json record = Json::object();
  record["name"] = sprut_item_name(service);
  record["type"] = compacted_first(service, {"type", "serviceType", "name"}, kTypeLimit);
  record["keys"] = sprut_safe_keys(service, 24);
  record["characteristic_count"] = characteristics.size();
  // The first characteristic stands for the others. The empty check is needed because front() on
  // an empty array is undefined.
  record["characteristic_keys"] = characteristics.empty()
                                      ? std::vector<std::string>{}
                                      : sprut_safe_keys(characteristics.front(), 24);
  record["characteristic_types"] = std::move(types);
  return record;
}

Json sprut_accessory_debug(const Json& accessory, const RoomMap& rooms, std::size_t position) {
  if (!accessory.is_object()) return Json::object();
  const Json& service_list = json::array_member(accessory, "services");
  Json sample_services = Json::array();
  for (std::size_t i = 0; i < service_list.size() && i < kDebugServices; ++i) {
    if (service_list[i].is_object())
      sample_services.push_back(sprut_service_debug(service_list[i]));
  }
  Json record = Json::object();
  record["name"] = position_name(accessory, position);
  record["id"] = sprut_item_id(accessory);
  record["room"] = room_of(accessory, rooms, room_id_of(accessory));
  record["keys"] = sprut_safe_keys(accessory, 32);
  // This is the length of the raw "services" array, whereas the characteristic count on the next
  // line goes through sprut_accessory_services.
  record["service_count"] = service_list.size();
  record["characteristic_count"] = characteristic_total(sprut_accessory_services(accessory));
  record["topics"] = collect_wb_topics(accessory, kRecordTopics);
  record["binding_hints"] = sprut_binding_hints(accessory, kRecordHints);
  record["sample_services"] = std::move(sample_services);
  return record;
}

Json sprut_key_frequency(const std::vector<const Json*>& objects, std::size_t limit) {
  // Hubs repeat the same few member names in every object, so each distinct
  // name is compacted and tested once.
  constexpr std::size_t kSkipped = static_cast<std::size_t>(-1);
  // Two maps lead to one slot in `counts`: the first from the raw name, the second from the shown
  // key. Different raw names with the same shown key thus share one count, and a name that
  // compacts to nothing is remembered as skipped.
  std::unordered_map<std::string, std::size_t> slot_of_name;
  std::unordered_map<std::string, std::size_t> slot_of_key;
  std::vector<std::pair<std::string, long long>> counts;
  for (const Json* object : objects) {
    if (!object->is_object()) continue;
    for (auto it = object->begin(); it != object->end(); ++it) {
      auto found = slot_of_name.find(it.key());
      if (found == slot_of_name.end()) {
        std::string key = safe_key(it.key());
        std::size_t slot = kSkipped;
        if (!key.empty()) {
          // counts.size() is the index the new entry is about to get, so the emplace_back must
          // follow directly. The map takes a copy of the key because the original is moved into
          // `counts` afterwards.
          const auto [known, added] = slot_of_key.emplace(key, counts.size());
          if (added) counts.emplace_back(std::move(key), 0);
          slot = known->second;
        }
        found = slot_of_name.emplace(it.key(), slot).first;
      }
      if (found->second != kSkipped) ++counts[found->second].second;
    }
  }
  // Shown keys are unique in `counts`, so count and then name settle every comparison and a plain
  // sort gives a repeatable order.
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  Json records = Json::array();
  for (std::size_t i = 0; i < counts.size() && i < limit; ++i) {
    records.push_back({{"key", std::move(counts[i].first)}, {"count", counts[i].second}});
  }
  return records;
}

// A value that is not an array gives an empty result. Elements that are not objects are passed
// along and skipped by the other overload.
Json sprut_key_frequency(const Json& list, std::size_t limit) {
  std::vector<const Json*> objects;
  if (list.is_array()) {
    for (const Json& item : list) objects.push_back(&item);
  }
  return sprut_key_frequency(objects, limit);
}

Json sprut_live_diagnostics(const Json& rooms_payload, const Json& accessories_payload,
                            const Json& service_types_payload, const Json& accessories,
                            const RoomMap& rooms) {
  struct Ranked {
    std::size_t score;
    std::size_t position;
    const Json* accessory;
  };
  std::vector<Ranked> general;
  std::vector<Ranked> wiren_board;
  std::vector<const Json*> services;
  std::vector<const Json*> characteristics;
  std::vector<const Json*> control_objects;
  std::size_t control_count = 0;
  std::size_t hint_sum = 0;
  std::size_t topic_sum = 0;
  std::size_t serial_sum = 0;

  const Json& list = list_from_sprut_payload(accessories, {});
  for (std::size_t i = 0; i < list.size() && i < kPassAccessories; ++i) {
    const Json& accessory = list[i];
    if (!accessory.is_object()) continue;
    const std::size_t topics = collect_wb_topics(accessory, kRecordTopics).size();
    const std::size_t serial_topics = sprut_wb_topics_from_serial(accessory, kRecordTopics).size();
    const std::size_t hints = sprut_binding_hints(accessory, kPassHints).size();
    topic_sum += topics;
    serial_sum += serial_topics;
    hint_sum += hints;
    // Two topics, no serial topics and five hints score 10 + 0 + 5 = 15. Topics count by presence,
    // not number, and hints are capped at 20, so the highest score is 44.
    const std::size_t score = (topics > 0 ? 10 : 0) + (serial_topics > 0 ? 14 : 0) + hints;
    // The position is that of the list entry, counted from 1. Entries that are not objects leave
    // gaps, so a position still points to the right place in the hub's list.
    general.push_back({score, i + 1, &accessory});

    const bool wb = sprut_is_wb_accessory(accessory);
    // The second ranking starts from the general score and rewards controls. From 15, a switch
    // service with three characteristics, one of them with a control, gives 15 + 12 + 3 * 4 = 39.
    // The general score itself is not touched.
    std::size_t wb_score = score;
    for (const Json* service : sprut_accessory_services(accessory)) {
      services.push_back(service);
      const bool control_like = wb && control_service_re().search(
                                          compacted_first(*service, {"type", "name"}, kTypeLimit));
      for (const Json& characteristic : json::array_member(*service, "characteristics")) {
        if (!characteristic.is_object()) continue;
        characteristics.push_back(&characteristic);
        const Json& control = json::member(characteristic, "control");
        if (!control.is_null()) {
          ++control_count;
          // Only an object has member names to count, so a control of another type raises
          // control_count but adds nothing to the key frequency.
          if (control.is_object()) control_objects.push_back(&control);
          if (wb) wb_score += 12;
        }
        if (control_like) wb_score += 4;
      }
    }
    if (wb) wiren_board.push_back({wb_score, i + 1, &accessory});
  }
  // Positions are ascending already, so a stable sort keeps them for ties.
  const auto by_score = [](const Ranked& a, const Ranked& b) { return a.score > b.score; };
  std::stable_sort(general.begin(), general.end(), by_score);
  std::stable_sort(wiren_board.begin(), wiren_board.end(), by_score);

  Json samples = Json::array();
  // `general` holds the Wiren Board accessories as well, so one accessory may appear in both
  // sample lists, in two different forms.
  for (std::size_t i = 0; i < general.size() && i < kSampledAccessories; ++i) {
    samples.push_back(sprut_accessory_debug(*general[i].accessory, rooms, general[i].position));
  }
  Json wb_samples = Json::array();
  for (std::size_t i = 0; i < wiren_board.size() && i < kSampledWbAccessories; ++i) {
    wb_samples.push_back(sprut_wb_accessory_control_debug(*wiren_board[i].accessory, rooms,
                                                          wiren_board[i].position));
  }

  Json result = Json::object();
  result["safe"] = true;
  result["note"] = kNote;
  result["payload_shapes"] = {{"rooms", sprut_payload_shape(rooms_payload)},
                              {"accessories", sprut_payload_shape(accessories_payload)},
                              {"service_types", sprut_payload_shape(service_types_payload)}};
  // The accessory keys are counted over the whole list, while the other three rows cover only what
  // the pass collected from its first 120 entries.
  result["key_frequency"] = {{"accessories", sprut_key_frequency(list, kKeyCounts)},
                             {"services", sprut_key_frequency(services, kKeyCounts)},
                             {"characteristics", sprut_key_frequency(characteristics, kKeyCounts)},
                             {"controls", sprut_key_frequency(control_objects, kKeyCounts)}};
  result["samples"] = std::move(samples);
  // Taken before the cut to twelve samples, so it may exceed the length of "wiren_board_samples".
  result["wiren_board_accessory_count"] = wiren_board.size();
  result["wiren_board_samples"] = std::move(wb_samples);
  // The number of characteristics in the pass whose control is not null, not the number of samples
  // listed.
  result["control_sample_count"] = control_count;
  // A sum of counts that were capped for each accessory: one with 50 possible hints adds 20.
  result["binding_hint_count"] = hint_sum;
  result["wb_topic_count"] = topic_sum;
  result["wb_serial_topic_count"] = serial_sum;
  result["service_count"] = services.size();
  result["characteristic_count"] = characteristics.size();
  return result;
}

}  // namespace vorn::spruthub
