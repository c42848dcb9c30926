#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn_agent/core/json.h"

// A structural diagnosis of the hub's three list answers, for the integrator
// looking for where a hub keeps the link between an accessory and a Wiren
// Board channel: shapes, member names with counts, short samples of values
// that look like bindings, and descriptions of the accessories most likely
// to matter. Never a whole payload: every walk is bounded, and a member whose
// name looks secret is shown as "[redacted]" or not visited at all. Texts of
// values pass through secret masking as well, since a hub may keep a
// "key=value" text under a harmless name. All functions are pure and safe on
// any thread.
namespace vorn::spruthub {

// Room id to room name, as the live preview reads the room list.
using RoomMap = std::unordered_map<std::string, std::string>;

// Object member names compacted to 80, a secret-looking one as
// "name=[redacted]", at most `limit` of them.
std::vector<std::string> sprut_safe_keys(const Json& value, std::size_t limit = 24);

// A short text for one value: "[redacted]" under a secret-looking name,
// "null", "true", "false", a compacted number or string, "list[N]" or
// "object[N keys: a, b]".
std::string sprut_safe_scalar(std::string_view name, const Json& value, std::size_t limit = 140);

// The value's kind, keys and size, with samples down to `max_depth` (at most
// 4, since each level multiplies the record by up to ten).
Json sprut_payload_shape(const Json& value, int depth = 0, int max_depth = 2);

// Path samples ({path, sample}) of members with binding-like names and of
// binding-like values, down to depth 7.
Json sprut_binding_hints(const Json& value, std::size_t limit = 60);

// Path samples of every value down to depth 6, secret members redacted.
Json sprut_flat_safe_samples(const Json& value, std::string_view root_path = "$",
                             std::size_t limit = 16);

Json sprut_characteristic_control_debug(const Json& characteristic);
Json sprut_service_control_debug(const Json& service);
Json sprut_wb_accessory_control_debug(const Json& accessory, const RoomMap& rooms,
                                      std::size_t position);
Json sprut_service_debug(const Json& service);
Json sprut_accessory_debug(const Json& accessory, const RoomMap& rooms, std::size_t position);

// Key count records ({key, count}) over the member names of the objects in
// the list, most frequent first, equal counts by name.
Json sprut_key_frequency(const std::vector<const Json*>& objects, std::size_t limit = 30);
Json sprut_key_frequency(const Json& list, std::size_t limit = 30);

// The diagnosis of the three payloads as received, with the accessory list
// found in the accessories payload and the room map.
Json sprut_live_diagnostics(const Json& rooms_payload, const Json& accessories_payload,
                            const Json& service_types_payload, const Json& accessories,
                            const RoomMap& rooms);

}  // namespace vorn::spruthub
