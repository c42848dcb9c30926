// Canary secrets through every route of the real program that takes a
// password or a token: SSH passwords (the host's real root password, then a
// wrong one), the cloud's install token and the gateway token it hands out,
// the hub owner's password and the token the hub gives back. None of them, in
// any form it could take on the way out, may show in an answer, on the
// agent's standard output or error, or in a file the agent keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/spruthub/hub_peer.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/http_client.h"
#include "tests/wirenboard/controller_fixture.h"
#include "tests/wirenboard/gateway_fixture.h"
#include "vorn_agent/cloud/api_base.h"

namespace vorn::server {
namespace {

using vorn::spruthub::testpeer::HubPeer;
using vorn::testing::AgentProcess;
using vorn::testing::FakeCloud;
using vorn::testing::HttpAnswer;
using vorn::testing::kAgentPort;

std::string canary(const std::string& kind) {
  std::random_device random;
  const char* digits = "0123456789abcdef";
  std::string text = "Canary" + kind + "-";
  for (int i = 0; i < 12; ++i) text += digits[random() % 16];
  // Characters that URL encoding, JSON escaping and masking each treat in
  // their own way.
  return text + "/Ж+q";
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(n >> shift) & 63];
  }
  return out;  // whole groups only: the ragged end depends on what follows
}

// The forms a secret could leave in: as it is, URL-encoded, JSON-escaped
// (non-ASCII as \u escapes) and in Base64 at each of the three alignments it
// can have inside a longer text (the groups that hold only its own bytes).
std::vector<std::string> forms_of(const std::string& secret) {
  std::vector<std::string> forms = {secret, cloud::encode_path_segment(secret)};
  const std::string escaped = Json(secret).dump(-1, ' ', true);
  forms.push_back(escaped.substr(1, escaped.size() - 2));
  for (std::size_t pad = 0; pad < 3; ++pad) {
    const std::string encoded = base64(std::string(pad, 'x') + secret);
    const std::size_t skip = pad == 0 ? 0 : 4;  // the group shared with the bytes before
    forms.push_back(encoded.substr(skip));
  }
  return forms;
}

// The hub's login conversation: e-mail, password, then success and a token
// when `accepts`, the password asked again when not. Every later request
// (rooms, accessories, service types) gets an answer that holds the token
// under a secret-looking name, which the live diagnostics must not show.
Json hub_scenario(bool accepts, const std::string& hub_token) {
  const auto question = [](const char* type) {
    return Json{{"question", {{"type", type}, {"hint", "h"}}}, {"label", {{"text", "Вход"}}}};
  };
  const auto reply = [](const char* name, const Json& payload) {
    return Json::array({Json{{"reply", {{"result", {{"account", {{name, payload}}}}}}}}});
  };
  Json steps = Json::array({reply("auth", question("QUESTION_TYPE_EMAIL")),
                            reply("answer", question("QUESTION_TYPE_PASSWORD"))});
  if (accepts) {
    steps.push_back(reply("answer", Json{{"status", "ACCOUNT_RESPONSE_SUCCESS"}}));
    steps.push_back(reply("auth", Json{{"account", {{"authToken", hub_token}}}}));
  } else {
    steps.push_back(reply("answer", question("QUESTION_TYPE_PASSWORD")));
  }
  const Json later = Json{{"reply",
                           {{"result",
                             {{"rooms", {{{"id", 1}, {"name", "Кухня"}}}},
                              {"token", hub_token},
                              {"session", {{"accessToken", hub_token}}}}}}}};
  return Json{{"steps", steps}, {"then", Json::array({later})}};
}

constexpr const char* kShadowCopy = "/run/vorn-canary-shadow";

class SecretsCanary : public vorn::wirenboard::testing::ControllerTest {
 protected:
  SecretsCanary() : ControllerTest("canary") {
    // root's real password on the host becomes the canary, for this test.
    sh(std::string("cp -p /etc/shadow ") + kShadowCopy + " && chpasswd",
       "root:" + password_ + "\n");
    std::filesystem::create_directories(state_);
    std::filesystem::create_directories(home_);
  }
  ~SecretsCanary() override {
    run_in(host(), std::string("cat ") + kShadowCopy + " >/etc/shadow && rm " + kShadowCopy);
    run_in(host(), "rm -f /etc/systemd/system/*.wants/vorn-gateway.service");
  }

  // Every answer is kept whole, headers included, to be searched at the end.
  HttpAnswer post(const std::string& path, const Json& body) { return calls_.post(path, body); }

  Json target(const std::string& password) const {
    return Json{{"host", host().address}, {"username", "root"}, {"password", password}};
  }

  Json job(const std::string& password, const char* mode) const {
    Json body = target(password);
    body["install_mode"] = mode;
    body["token"] = install_token_;
    body["install_url"] = cloud_.install_url();
    if (std::string(mode) == "remove_gateway") body["backup_confirmed"] = true;
    return body;
  }

  Json hub_login(std::uint16_t port, const std::string& hub_password) const {
    return Json{{"host", "127.0.0.1"},
                {"spruthub_port", port},
                {"sprut_email", "owner@example.org"},
                {"sprut_password", hub_password}};
  }

  const std::string password_ = canary("Pw");
  const std::string wrong_password_ = canary("WrongPw");
  const std::string install_token_ = canary("Tok");
  const std::string gateway_token_ = canary("GwTok");
  const std::string hub_password_ = canary("HubPw");
  const std::string wrong_hub_password_ = canary("WrongHubPw");
  const std::string hub_token_ = canary("HubTok");
  const std::string state_ = "/tmp/canary-state";
  const std::string home_ = "/tmp/canary-home";

  testhost::AgentPortLock port_;
  FakeCloud cloud_{FakeCloud::Tls::good};
  vorn::testing::RecordedCalls calls_;
};

const char* const kSshRoutes[] = {"/v1/audit", "/v1/sprut/audit", "/v1/spruthub/structure",
                                  "/v1/sprut/preview"};
const char* const kInstallModes[] = {"install_new", "connect_existing", "replace_after_backup",
                                     "remove_gateway"};

TEST_F(SecretsCanary, NoSecretLeavesThroughAnyRoute) {
  cloud_.set_payload(vorn::wirenboard::testing::gateway_payload("gw-canary-1", gateway_token_));
  // The data folder: under XDG_STATE_HOME on Linux, LOCALAPPDATA on Windows.
  AgentProcess agent({"--agent"},
                     {"SSL_CERT_FILE=" + cloud_.ca_file(), "XDG_STATE_HOME=" + state_,
                      "LOCALAPPDATA=" + vorn::testing::agent_path(state_), "HOME=" + home_});
  ASSERT_TRUE(vorn::testing::wait_healthy(10)) << agent.err();

  // The right password: every route succeeds, the gateway's whole life
  // included (its token then stands in cloud.json on the host).
  EXPECT_EQ(post("/v1/preflight", target(password_)).status, 200);
  EXPECT_EQ(post("/v1/backup", target(password_)).status, 200);
  for (const char* mode : kInstallModes) {
    const HttpAnswer answer = post("/v1/install", job(password_, mode));
    EXPECT_EQ(answer.status, 200) << mode << "\n" << answer.raw;
    if (std::string(mode) == "connect_existing") {
      for (const char* route : kSshRoutes) {
        EXPECT_EQ(post(route, target(password_)).status, 200) << route;
      }
    }
  }
  {
    HubPeer hub(hub_scenario(true, hub_token_));
    const HttpAnswer answer =
        post("/v1/spruthub/live-preview", hub_login(hub.port(), hub_password_));
    ASSERT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(Json::parse(answer.body)["spruthub"]["auth"]["token_received"], true) << answer.body;
  }

  // A wrong password: every route fails at the login.
  const Json refused = Json::parse(testhost::kRefusedLoginAnswer);
  EXPECT_EQ(post("/v1/preflight", target(wrong_password_)).status, 200);
  for (const char* route : kSshRoutes) {
    EXPECT_EQ(Json::parse(post(route, target(wrong_password_)).body), refused) << route;
  }
  EXPECT_EQ(Json::parse(post("/v1/backup", target(wrong_password_)).body), refused);
  for (const char* mode : kInstallModes) {
    EXPECT_EQ(post("/v1/install", job(wrong_password_, mode)).status, 400) << mode;
  }
  {
    HubPeer hub(hub_scenario(false, hub_token_));
    const HttpAnswer answer =
        post("/v1/sprut/live-preview", hub_login(hub.port(), wrong_hub_password_));
    EXPECT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(Json::parse(answer.body)["spruthub"]["auth_required"], true) << answer.body;
  }

  // Everything the agent showed or kept. Its known hosts are there, so the
  // search covered the file the in-process client writes.
  std::string kept = calls_.answers() + agent.out() + agent.err();
  int files = 0;
  for (const std::string& dir : {state_, home_}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      kept += vorn::testing::read_file(entry.path()) + "\n";
      ++files;
    }
  }
  const std::string known_hosts =
      state_ +
      (vorn::testing::agent_runs_windows() ? "/VORN Agent/known_hosts" : "/vorn-agent/known_hosts");
  EXPECT_NE(vorn::testing::read_file(known_hosts).find(host().address), std::string::npos);
  EXPECT_GE(files, 1);
  // What reached the cloud: its own token in its paths and the gateway token
  // it issued, but no SSH or hub secret.
  std::string to_cloud;
  for (const Json& request : cloud_.requests()) to_cloud += request.dump() + "\n";
  EXPECT_FALSE(to_cloud.empty());

  // The forms searched for are the ones a leak would take: the cloud's own
  // token reached it URL-encoded, and each Base64 form is found inside the
  // encoding of a longer text.
  EXPECT_NE(to_cloud.find(forms_of(install_token_)[1]), std::string::npos) << to_cloud;
  for (const std::string before : {"", "a", "ab"}) {
    const std::string encoded = base64(before + password_ + "tail");
    bool found = false;
    for (const std::string& form : forms_of(password_)) {
      found = found || encoded.find(form) != std::string::npos;
    }
    EXPECT_TRUE(found) << before;
  }

  struct Secret {
    const std::string& value;
    bool cloud_may_see;
  } secrets[] = {{password_, false},     {wrong_password_, false}, {install_token_, true},
                 {gateway_token_, true}, {hub_password_, false},   {wrong_hub_password_, false},
                 {hub_token_, false}};
  for (const Secret& secret : secrets) {
    for (const std::string& form : forms_of(secret.value)) {
      EXPECT_EQ(kept.find(form), std::string::npos) << secret.value << " as " << form;
      if (!secret.cloud_may_see) {
        EXPECT_EQ(to_cloud.find(form), std::string::npos) << secret.value << " as " << form;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::server
