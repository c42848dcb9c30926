/*
 * Drives spruthub_live_token through login dialogues with a scripted hub and checks how each one
 * ends: with a token, with an auth-required result for the user, or with a failure. Every row of
 * flows() holds the hub's answers and the requests expected in return; hub_scenario turns a row
 * into the hub's steps, and the main test runs it with a new hub, client and session. The session
 * has to end before the test waits for the hub to see the connection closed. The remaining cases
 * cover hub errors, the payload readers and the exact JSON of the auth-required result.
 */
#include "vorn_agent/spruthub/login.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/spruthub/hub_peer.h"
#include "vorn_agent/core/failure.h"

namespace vorn::spruthub {
namespace {

using testpeer::HubPeer;

constexpr const char* kEmail = "owner@example.org";
constexpr const char* kPassword = "S3cret-Passw0rd!";
constexpr const char* kToken = "tok-0123456789abcdef";

// The payload of every account.auth request, the first one and those repeated after an accepted
// password alike.
const Json kAuth = Json::parse(R"({"params": []})");
const Json kEmailAnswer = Json{{"data", kEmail}};
const Json kPasswordAnswer = Json{{"data", kPassword}};

// The label lies beside the question, not inside it. The extra hint makes it visible if a result
// passes on less than the whole question object.
Json question(const char* type) {
  return Json{{"question", {{"type", type}, {"hint", "h"}}}, {"label", {{"text", "Вход"}}}};
}

// A row expects one of token, message and failure and leaves the other two empty. Rows are filled
// by position, so one that expects a message writes "" for the token first. The question and label
// are compared only when a message is expected.
struct Flow {
  const char* name;
  std::string email;
  std::string password;
  // The hub's login payloads, one per request in order; each travels nested
  // under the request's domain and name, as the hub does.
  std::vector<Json> answers;
  // The requests the hub must receive: method and payload.
  std::vector<std::pair<std::string, Json>> requests;
  std::string token = {};    // expected token, or
  std::string message = {};  // expected auth-required message, or
  std::string failure = {};  // expected failure text
  // The empty objects stand for a hub answer that brought no question or no label.
  Json question = Json::object();
  Json label = Json::object();
};

std::vector<Flow> flows() {
  const Json email_q = question("QUESTION_TYPE_EMAIL");
  const Json password_q = question("QUESTION_TYPE_PASSWORD");
  const Json success = Json{{"status", "ACCOUNT_RESPONSE_SUCCESS"}};
  std::string long_label;
  // Each "ж" takes two bytes in UTF-8. The refusal text is cut to 160 characters, not bytes: 16
  // for "Неверный пароль " with its blanks compacted, 143 of these letters, which is why the
  // expected text takes 143 * 2 bytes, and the ellipsis.
  for (int i = 0; i < 300; ++i) long_label += "ж";
  // The e-mail and the password are each sent once: a second question for the same one ends the
  // login with a message instead of a retry. Other password types, such as
  // QUESTION_TYPE_OTP_PASSWORD, are answered like the plain one, but QUESTION_TYPE_NEW_PASSWORD
  // counts as an additional step. A success status leads to another account.auth only after the
  // password was answered. In a refusal an empty error text in the label is passed over for its
  // message.
  std::vector<Flow> out = {
      {"token at once, at depth",
       kEmail,
       kPassword,
       {Json::parse(R"({"data": {"session": [{"jwt": "  tok-0123456789abcdef  "}]}})")},
       {{"account.auth", kAuth}},
       kToken},
      {"short token members are passed over",
       kEmail,
       kPassword,
       {Json::parse(
           R"({"token": " short ", "more": {"items": [{"accessToken": "tok-0123456789abcdef"}]}})")},
       {{"account.auth", kAuth}},
       kToken},
      {"e-mail, password, success, token",
       kEmail,
       kPassword,
       {email_q, password_q, success, Json{{"account", {{"authToken", kToken}}}}},
       {{"account.auth", kAuth},
        {"account.answer", kEmailAnswer},
        {"account.answer", kPasswordAnswer},
        {"account.auth", kAuth}},
       kToken},
      {"another password type is answered",
       kEmail,
       kPassword,
       {question("QUESTION_TYPE_OTP_PASSWORD"), success, Json{{"token", kToken}}},
       {{"account.auth", kAuth}, {"account.answer", kPasswordAnswer}, {"account.auth", kAuth}},
       kToken},
      {"password asked again",
       kEmail,
       kPassword,
       {question("QUESTION_TYPE_PASSWORD_LOCAL"), password_q},
       {{"account.auth", kAuth}, {"account.answer", kPasswordAnswer}},
       "",
       "SprutHub снова запросил пароль. Пароль не принят или нужен другой способ входа.",
       "",
       password_q["question"],
       password_q["label"]},
      {"no e-mail given",
       "",
       kPassword,
       {email_q},
       {{"account.auth", kAuth}},
       "",
       "SprutHub найден. Нужен email владельца SprutHub.",
       "",
       email_q["question"],
       email_q["label"]},
      {"e-mail asked again",
       kEmail,
       kPassword,
       {email_q, email_q},
       {{"account.auth", kAuth}, {"account.answer", kEmailAnswer}},
       "",
       "SprutHub снова запросил email. Проверь логин SprutHub.",
       "",
       email_q["question"],
       email_q["label"]},
      {"no password given",
       kEmail,
       "",
       {email_q, password_q},
       {{"account.auth", kAuth}, {"account.answer", kEmailAnswer}},
       "",
       "SprutHub принял email. Теперь нужен пароль SprutHub.",
       "",
       password_q["question"],
       password_q["label"]},
      {"refused with a label",
       kEmail,
       kPassword,
       {Json{{"status", "ACCOUNT_RESPONSE_FAILED"},
             {"label", {{"error", ""}, {"message", "  Неверный\n пароль  " + long_label}}}}},
       {{"account.auth", kAuth}},
       "",
       "Неверный пароль " + std::string(long_label.substr(0, 143 * 2)) + "…",
       "",
       Json::object(),
       Json{{"error", ""}, {"message", "  Неверный\n пароль  " + long_label}}},
      {"refused with its own error member",
       kEmail,
       kPassword,
       {Json{
           {"status", "ACCOUNT_RESPONSE_FAILED"}, {"label", "not an object"}, {"error", "Locked"}}},
       {{"account.auth", kAuth}},
       "",
       "Locked",
       "",
       Json::object(),
       Json::object()},
      {"refused without texts",
       kEmail,
       kPassword,
       {Json{{"status", "ACCOUNT_RESPONSE_FAILED"},
             {"question", {{"type", "QUESTION_TYPE_EMAIL"}}}}},
       {{"account.auth", kAuth}},
       "",
       "SprutHub не принял введенные данные. Проверь логин и пароль.",
       "",
       Json{{"type", "QUESTION_TYPE_EMAIL"}}},
      {"an additional step",
       kEmail,
       kPassword,
       {email_q, question("QUESTION_TYPE_NEW_PASSWORD")},
       {{"account.auth", kAuth}, {"account.answer", kEmailAnswer}},
       "",
       "SprutHub запросил дополнительный шаг входа: QUESTION_TYPE_NEW_PASSWORD. Его нужно добавить "
       "в мастер VORN.",
       "",
       question("QUESTION_TYPE_NEW_PASSWORD")["question"],
       email_q["label"]},
      {"captcha",
       kEmail,
       kPassword,
       {question("QUESTION_TYPE_CAPTCHA")},
       {{"account.auth", kAuth}},
       "",
       "SprutHub запросил дополнительный шаг входа: QUESTION_TYPE_CAPTCHA. Его нужно добавить в "
       "мастер VORN.",
       "",
       question("QUESTION_TYPE_CAPTCHA")["question"],
       email_q["label"]},
      {"letter case of the type counts",
       kEmail,
       kPassword,
       {question("question_type_password")},
       {{"account.auth", kAuth}},
       "",
       "SprutHub требует вход, но Agent пока не распознал следующий вопрос.",
       "",
       question("question_type_password")["question"],
       email_q["label"]},
      {"payload that is not an object",
       kEmail,
       kPassword,
       {Json()},
       {{"account.auth", kAuth}},
       "",
       "SprutHub требует вход, но Agent пока не распознал следующий вопрос."},
      {"success without a password answered",
       kEmail,
       kPassword,
       {success},
       {{"account.auth", kAuth}},
       "",
       "SprutHub требует вход, но Agent пока не распознал следующий вопрос."},
  };
  // Success without a token, again and again: ten turns and then a failure,
  // after eleven requests.
  Flow forever{"success forever",
               kEmail,
               kPassword,
               {email_q, password_q},
               {{"account.auth", kAuth},
                {"account.answer", kEmailAnswer},
                {"account.answer", kPasswordAnswer}}};
  // With the two questions this makes eleven answers. The first success replies to the password,
  // and the other eight reply to the repeated account.auth requests.
  for (int i = 0; i < 9; ++i) forever.answers.push_back(success);
  // Three requests above and eight here make eleven: the opening one and one for each of the ten
  // turns.
  for (int i = 0; i < 8; ++i) forever.requests.push_back({"account.auth", kAuth});
  forever.failure = "SprutHub не завершил авторизацию за ожидаемое число шагов.";
  out.push_back(forever);
  return out;
}

Json hub_scenario(const Flow& flow) {
  Json steps = Json::array();
  // Runs to the end of the longer list. A step without a listed request is taken as account.auth,
  // and one without an answer repeats the last answer, so a row needs at least one answer for
  // back() to be valid.
  for (std::size_t i = 0; i < flow.answers.size() || i < flow.requests.size(); ++i) {
    const std::string method = i < flow.requests.size() ? flow.requests[i].first : "account.auth";
    const std::string name = method.substr(method.find('.') + 1);
    const Json& answer = i < flow.answers.size() ? flow.answers[i] : flow.answers.back();
    // Nests the answer under the account domain and the part of the method after the dot, so
    // "account.answer" is replied to in result.account.answer.
    steps.push_back(Json::array({Json{{"reply", {{"result", {{"account", {{name, answer}}}}}}}}}));
  }
  // After its steps the hub holds the connection open, so it is the client's session that ends it.
  return Json{{"steps", steps}, {"then", Json::array({Json{{"hold", true}}})}};
}

TEST(SprutHubLogin, EveryFlowEndsAsTheHubLeadsIt) {
  for (const Flow& flow : flows()) {
    SCOPED_TRACE(flow.name);
    // A new hub for each row keeps its record of received messages to this row's requests alone.
    HubPeer hub(hub_scenario(flow));
    SprutHubJsonRpc client("127.0.0.1", hub.port(), 5.0);
    std::pair<std::string, Json> outcome;
    std::string failure;
    {
      // The session lives just for this block. Its end closes the connection, which the wait for
      // the closed event below depends on.
      SprutHubSession session(client);
      try {
        outcome = spruthub_live_token(client, flow.email, flow.password);
      } catch (const Failure& e) {
        failure = e.what();
      }
    }
    // After a failure the outcome still has its initial value, an empty token and a null JSON, so
    // the same comparisons hold for all three kinds of ending.
    EXPECT_EQ(failure, flow.failure);
    EXPECT_EQ(outcome.first, flow.token);
    if (!flow.message.empty()) {
      // The expected value is built by the same function the login uses, so this checks which
      // question, label and message were passed on. The layout itself is pinned in
      // AuthRequiredResultKeepsItsMemberOrder.
      const Json expected = spruthub_auth_required(flow.question, flow.label, flow.message);
      EXPECT_EQ(outcome.second, expected);
      EXPECT_EQ(outcome.second["spruthub"]["message"], flow.message);
    } else {
      EXPECT_TRUE(outcome.second.is_null());
    }
    // The hub saw exactly these requests, all without a token.
    hub.wait_for("event", "closed");
    const std::vector<Json> received = hub.received_messages();
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(received.size(), flow.requests.size());
    for (std::size_t i = 0; i < received.size(); ++i) {
      const auto& [method, payload] = flow.requests[i];
      const std::string domain = method.substr(0, method.find('.'));
      const std::string name = method.substr(method.find('.') + 1);
      // Request ids count up from 1 for each new client.
      EXPECT_EQ(received[i]["id"], i + 1);
      EXPECT_EQ(received[i]["params"], (Json{{domain, {{name, payload}}}})) << i;
      EXPECT_FALSE(received[i].contains("token")) << i;
    }
    // Neither the password nor the token leaves in a result or a failure.
    const std::string shown = json::dump(outcome.second) + failure;
    EXPECT_EQ(shown.find(kPassword), std::string::npos);
    EXPECT_EQ(shown.find(kToken), std::string::npos);
  }
}

// The hub asks for the password and then replies to it with an error. That error leaves
// spruthub_live_token as a SprutHubLinkError with its own text, and is not turned into an
// auth-required result.
TEST(SprutHubLogin, HubErrorsDuringTheLoginPassUnchanged) {
  HubPeer hub(Json::parse(R"({"steps": [
      [{"reply": {"result": {"account": {"auth": {"question": {"type": "QUESTION_TYPE_PASSWORD"}}}}}}],
      [{"reply": {"error": {"code": 403, "message": "Forbidden"}}}]]})"));
  SprutHubJsonRpc client("127.0.0.1", hub.port(), 5.0);
  SprutHubSession session(client);
  try {
    (void)spruthub_live_token(client, kEmail, kPassword);
    // Without this line a login that returned normally would let the test pass unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const SprutHubLinkError& e) {
    EXPECT_STREQ(e.what(), "SprutHub API error 403: Forbidden");
  }
}

TEST(SprutHubLoginParts, QuestionTypeLabelAndTokenReadTolerantly) {
  // A question type must be a text inside a question object, so 0, false or a bare text give "".
  // The label is returned as it is, even when it is not an object, and is null when absent.
  struct Case {
    Json payload;
    std::string type;
    Json label;
    std::string token;
  } cases[] = {
      {Json::parse(R"({"question": {"type": "QUESTION_TYPE_EMAIL"}, "label": "x"})"),
       "QUESTION_TYPE_EMAIL", "x", ""},
      {Json::parse(R"({"question": {"type": 0}})"), "", Json(), ""},
      {Json::parse(R"({"question": {"type": false}, "label": {}})"), "", Json::object(), ""},
      {Json::parse(R"({"question": "QUESTION_TYPE_EMAIL"})"), "", Json(), ""},
      {Json::parse(R"([{"question": {"type": "T"}}, {"access_token": "12345678"}])"), "", Json(),
       "12345678"},
      {Json::parse(R"({"token": 123456789, "x": {"token": "1234567"}, "jwt": "\t abc defgh "})"),
       "", Json(), "abc defgh"},
      {Json::parse(R"({"note": "not-a-token-member-123"})"), "", Json(), ""},
      {Json(), "", Json(), ""},
  };
  // Each payload goes through all three readers. A token must be a text of at least eight
  // characters once its ends are trimmed: "12345678" is taken, "1234567" and the number 123456789
  // are passed over, and the blank inside "abc defgh" stays. A long text under another member name
  // is not a token.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(spruthub_question_type(c.payload), c.type);
    EXPECT_EQ(spruthub_auth_label(c.payload), c.label);
    EXPECT_EQ(spruthub_find_token(c.payload), c.token);
  }
}

TEST(SprutHubLoginParts, AuthRequiredResultKeepsItsMemberOrder) {
  // A question that is not an object becomes {}, and an empty message is replaced by the default
  // prompt.
  const Json result = spruthub_auth_required("not an object", Json{{"text", "t"}}, "");
  // Compared as dumped text, so a changed order, an added member or escaped Cyrillic letters would
  // all fail here.
  EXPECT_EQ(
      json::dump(result),
      R"({"ok":true,"mode":"spruthub_live_preview","readonly":true,"spruthub":{"found":true,)"
      R"("transport":"live_json_rpc","auth_required":true,"question":{},"label":{"text":"t"},)"
      R"("draft_ready":false,"review_ready":false,"message":"SprutHub требует вход. Введи )"
      R"(логин и пароль SprutHub, затем нажми кнопку еще раз.","warnings":["VORN ничего не )"
      R"(записал в Wiren Board и SprutHub.","Логин/пароль SprutHub нужны только локальному )"
      R"(Agent для получения токена чтения."]}})");
}

}  // namespace
}  // namespace vorn::spruthub
