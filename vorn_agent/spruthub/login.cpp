/*
 * Carries out the hub's question-and-answer login and ends with either a token or a ready result
 * that tells the user what is needed. spruthub_live_token drives it: each turn it searches the
 * latest payload for a token, then lets the status and the question type choose the next request
 * or the end. The remaining functions read those payloads or build the auth-required result.
 * Nothing is kept here between logins; the progress lives in the local payload and two flags.
 */
#include "vorn_agent/spruthub/login.h"

#include <array>

#include "vorn_agent/core/request_secrets.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/scrub.h"

namespace vorn::spruthub {
namespace {

// Each turn sends at most one request. A login may go email question, password question, success
// without a token, second account.auth, token: the token is then found on the fourth turn. Email
// and password are each sent once, so only repeated successes without a token can use up the
// limit.
constexpr int kTurns = 10;
constexpr std::size_t kLabelLimit = 160;

// Listed by priority: within one object an earlier name wins, whatever the order of members in the
// payload.
constexpr std::array<const char*, 5> kTokenMembers = {"token", "accessToken", "access_token",
                                                      "authToken", "jwt"};
constexpr std::array<const char*, 4> kExtraSteps = {
    "QUESTION_TYPE_NEW_PASSWORD", "QUESTION_TYPE_CAPTCHA", "QUESTION_TYPE_PIN_SMS",
    "QUESTION_TYPE_PIN_EMAIL"};

Json first_auth_payload() { return Json{{"params", Json::array()}}; }

Json answer_payload(std::string_view data) { return Json{{"data", std::string(data)}}; }

// The first member that is not empty after compaction, compacted; empty when
// none is.
std::string first_compacted(const Json& object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto it = object.find(name);
    if (it == object.end()) continue;
    std::string text = exec::vorn_compact(*it, kLabelLimit);
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

// "ok" is true because a hub asking for a login is an expected outcome. A question or label that
// is not an object becomes {}, so the reader of the result finds an object in both. An empty
// message selects the general login prompt.
Json spruthub_auth_required(const Json& question, const Json& label, std::string_view message) {
  Json spruthub = Json::object();
  spruthub["found"] = true;
  spruthub["transport"] = "live_json_rpc";
  spruthub["auth_required"] = true;
  spruthub["question"] = question.is_object() ? question : Json::object();
  spruthub["label"] = label.is_object() ? label : Json::object();
  spruthub["draft_ready"] = false;
  spruthub["review_ready"] = false;
  spruthub["message"] =
      message.empty()
          ? std::string(
                "SprutHub требует вход. Введи логин и пароль SprutHub, затем нажми кнопку еще раз.")
          : std::string(message);
  spruthub["warnings"] =
      Json::array({"VORN ничего не записал в Wiren Board и SprutHub.",
                   "Логин/пароль SprutHub нужны только локальному Agent для получения токена "
                   "чтения."});
  Json out = Json::object();
  out["ok"] = true;
  out["mode"] = "spruthub_live_preview";
  out["readonly"] = true;
  out["spruthub"] = std::move(spruthub);
  return out;
}

// An absent question or type gives an empty text, which matches none of the known questions.
std::string spruthub_question_type(const Json& payload) {
  const Json question = json::member(payload, "question");
  if (!question.is_object()) return {};
  const auto it = question.find("type");
  return it == question.end() ? std::string() : json::text_of(*it);
}

Json spruthub_auth_label(const Json& payload) { return json::member(payload, "label"); }

// Searches depth first, with an object's own token members before its nested values. A candidate
// under 8 code points after trimming is passed over and the search goes on: {"token": "abc",
// "data": {"jwt": "abcdefgh"}} gives "abcdefgh". An empty result means that no token was found.
std::string spruthub_find_token(const Json& value) {
  if (value.is_object()) {
    for (const char* name : kTokenMembers) {
      const auto it = value.find(name);
      if (it == value.end() || !it->is_string()) continue;
      const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
      if (text::code_points(trimmed) >= 8) return std::string(trimmed);
    }
  }
  if (value.is_object() || value.is_array()) {
    for (const Json& element : value) {
      std::string found = spruthub_find_token(element);
      if (!found.empty()) return found;
    }
  }
  return {};
}

// Prefers the label's text to the payload's own error, and uses the fallback when neither has any
// or the payload is not an object.
std::string spruthub_failure_message(const Json& payload, std::string_view fallback) {
  if (!payload.is_object()) return std::string(fallback);
  const Json label = json::member(payload, "label");
  if (label.is_object()) {
    std::string text = first_compacted(label, {"error", "message", "text", "value"});
    if (!text.empty()) return text;
  }
  std::string text = first_compacted(payload, {"error", "message"});
  return text.empty() ? std::string(fallback) : text;
}

// Returns a token with a null Json, or an empty token with the auth-required result; callers tell
// them apart by the token. Exceptions from the client's requests pass through.
std::pair<std::string, Json> spruthub_live_token(SprutHubJsonRpc& client, std::string_view email,
                                                 std::string_view password) {
  Json payload = client.request("account.auth", first_auth_payload());
  bool email_answered = false;
  bool password_answered = false;
  // Captures the payload by reference, so the result shows the question and label of the latest
  // answer, not of the first one.
  const auto end = [&](std::string_view message) {
    return std::pair<std::string, Json>(
        std::string(), spruthub_auth_required(json::member(payload, "question"),
                                              spruthub_auth_label(payload), message));
  };
  for (int turn = 0; turn < kTurns; ++turn) {
    // Checked before the status and the question, so an answer that carries a token ends the login
    // whatever else it says.
    if (std::string token = spruthub_find_token(payload); !token.empty()) {
      secrets::remember(token);
      return {std::move(token), Json()};
    }
    const std::string status = json::text_of(json::member(payload, "status"));
    if (status == "ACCOUNT_RESPONSE_FAILED") {
      return end(spruthub_failure_message(
          payload, "SprutHub не принял введенные данные. Проверь логин и пароль."));
    }
    const std::string type = spruthub_question_type(payload);
    if (type == "QUESTION_TYPE_EMAIL") {
      if (email.empty()) return end("SprutHub найден. Нужен email владельца SprutHub.");
      if (email_answered) return end("SprutHub снова запросил email. Проверь логин SprutHub.");
      // Set before sending, so an email question that comes back ends the login and the same
      // answer is not sent twice. The password flag works the same way.
      email_answered = true;
      payload = client.request("account.answer", answer_payload(email));
      continue;
    }
    // Must stay ahead of the password check below: "QUESTION_TYPE_NEW_PASSWORD" also contains
    // "PASSWORD", and the current password would be sent as the new one.
    for (const char* step : kExtraSteps) {
      if (type == step) {
        return end("SprutHub запросил дополнительный шаг входа: " + type +
                   ". Его нужно добавить в мастер VORN.");
      }
    }
    if (type.find("PASSWORD") != std::string::npos) {
      if (password.empty()) return end("SprutHub принял email. Теперь нужен пароль SprutHub.");
      if (password_answered) {
        return end(
            "SprutHub снова запросил пароль. Пароль не принят или нужен другой способ входа.");
      }
      password_answered = true;
      payload = client.request("account.answer", answer_payload(password));
      continue;
    }
    // The password was accepted but the answer held no token, so the login is started again on the
    // same client to get one. The flags stay set, so a repeated email or password question ends
    // it.
    if (password_answered && status == "ACCOUNT_RESPONSE_SUCCESS") {
      payload = client.request("account.auth", first_auth_payload());
      continue;
    }
    return end("SprutHub требует вход, но Agent пока не распознал следующий вопрос.");
  }
  // Thrown as a link error, so the live preview reports it with the same prefix as a hub that
  // cannot be reached.
  throw SprutHubLinkError("SprutHub не завершил авторизацию за ожидаемое число шагов.");
}

}  // namespace vorn::spruthub
