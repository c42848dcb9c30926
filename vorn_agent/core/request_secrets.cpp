#include "vorn_agent/core/request_secrets.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorn_agent/core/regex.h"

namespace vorn::secrets {
namespace {

constexpr std::string_view kMask = "***";

}  // namespace

// The secrets in the order they came, each once (`known` finds a repeated
// one in constant time), put longest first when they are next used: a body
// of many secret-named members is remembered in linear time, where sorting
// them all again for each one was quadratic.
struct Scope::Remembered {
  std::vector<std::string> secrets;
  std::unordered_set<std::string> known;
  bool sorted = true;
};

namespace {

// The innermost scope of this thread's request, or null outside one. A plain
// pointer: nothing of it is destroyed when the thread ends.
thread_local Scope::Remembered* t_scope = nullptr;

const std::vector<std::string> kNone;

void remember_once(std::string value) {
  if (t_scope == nullptr || value.size() < kMinSecretBytes) return;
  if (!t_scope->known.insert(value).second) return;
  t_scope->secrets.push_back(std::move(value));
  t_scope->sorted = false;
}

// The longest first, so that a secret holding another is masked whole; of
// equal lengths, the first remembered first.
const std::vector<std::string>& secrets_in_order() {
  if (t_scope == nullptr) return kNone;
  if (!t_scope->sorted) {
    std::stable_sort(
        t_scope->secrets.begin(), t_scope->secrets.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    t_scope->sorted = true;
  }
  return t_scope->secrets;
}

bool none_remembered() { return t_scope == nullptr || t_scope->secrets.empty(); }

// Whether a JSON string writes `value` as its bytes, in both forms below:
// printable ASCII without a quote or a backslash.
bool written_as_is(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// The value inside a JSON string, as the agent writes it and as a peer
// writing ASCII only would.
std::string json_inner(const Json& text, bool ascii) {
  // The replace handler keeps dump from throwing on a value that is not valid UTF-8.
  const std::string quoted = text.dump(-1, ' ', ascii, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

bool any_in(std::string_view text) {
  const std::vector<std::string>& secrets = secrets_in_order();
  return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
    return text.find(secret) != std::string_view::npos;
  });
}

}  // namespace

Scope::Scope() : remembered_(std::make_unique<Remembered>()), outer_(t_scope) {
  t_scope = remembered_.get();
}

Scope::~Scope() { t_scope = outer_; }

void remember(std::string_view value) {
  if (value.size() < kMinSecretBytes) return;
  remember_once(std::string(value));
  // Most values are written as they are; only the others are written out.
  if (written_as_is(value)) return;
  const Json text = std::string(value);
  remember_once(json_inner(text, false));
  remember_once(json_inner(text, true));
}

bool any_remembered() { return !none_remembered(); }

bool is_secret_name(std::string_view name) {
  // Matches anywhere in the name and in either case, so "X-Api-Key" counts, and so does "monkey".
  static const core::Regex re(
      "token|secret|password|passwd|apikey|api_key|authorization|credential|private|key",
      core::Regex::kCaseless);
  return re.search(name);
}

void remember_members(const Json& value) {
  // A request body may nest as deep as its parser allows: walked without
  // recursion.
  std::vector<const Json*> pending = {&value};
  while (!pending.empty()) {
    const Json& current = *pending.back();
    pending.pop_back();
    if (current.is_array()) {
      for (const Json& item : current) pending.push_back(&item);
      continue;
    }
    if (!current.is_object()) continue;
    for (const auto& [name, member] : current.items()) {
      if (is_secret_name(name)) {
        if (member.is_string()) remember(member.get_ref<const std::string&>());
        // Integers are remembered by their digits: 1234 is kept, 123 is too short.
        if (member.is_number_integer()) remember(member.dump());
      }
      pending.push_back(&member);
    }
  }
}

std::string masked(std::string_view text) {
  if (none_remembered() || !any_in(text)) return std::string(text);
  std::string out(text);
  for (const std::string& secret : secrets_in_order()) {
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kMask.size())) {
      out.replace(at, secret.size(), kMask);
    }
  }
  return out;
}

void mask(Json& value) {
  if (none_remembered()) return;
  switch (value.type()) {
    case Json::value_t::string: {
      std::string& text = value.get_ref<std::string&>();
      if (any_in(text)) text = masked(text);
      return;
    }
    case Json::value_t::array:
      for (Json& item : value) mask(item);
      return;
    case Json::value_t::object: {
      bool names_hold_one = false;
      for (auto& [name, member] : value.get_ref<Json::object_t&>()) {
        names_hold_one = names_hold_one || any_in(name);
        mask(member);
      }
      if (!names_hold_one) return;
      // Member names are const in place: the object is made again, in order.
      auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
          value.get_ref<Json::object_t&>());
      Json out = Json::object();
      auto& renamed = static_cast<std::vector<std::pair<const std::string, Json>>&>(
          out.get_ref<Json::object_t&>());
      renamed.reserve(members.size());
      for (auto& [name, member] : members) renamed.emplace_back(masked(name), std::move(member));
      value = std::move(out);
      return;
    }
    default:
      return;
  }
}

}  // namespace vorn::secrets
