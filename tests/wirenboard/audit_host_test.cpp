// The controller audit and the credentials-file reader against a test host
// standing in for a Wiren Board controller, with a real sshd and the
// systemctl and docker stand-ins.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/server/test_server.h"
#include "tests/support/http_client.h"
#include "tests/wirenboard/controller_fixture.h"
#include "vorn_agent/cloud/cloud_json.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/request_secrets.h"
#include "vorn_agent/wirenboard/audit.h"

namespace vorn::wirenboard {
namespace {

// A distinctive text, so that finding it anywhere in an answer can only mean that the seeded token
// got through.
constexpr const char* kToken = "tok-CANARY-4f1d9c2e";

// The first raw string ends just after an opening quote and the second starts with the closing
// one, which puts kToken in between as a JSON string.
const std::string kCloudJson = std::string(R"({
  "gatewayId": "gw-7731",
  "gatewayToken": ")") + kToken +
                               R"(",
  "apiBase": "https://cloud.example/api"
})";

// The order counts: the clean controller test compares this list with the members of "raw" as they
// come.
const char* const kCommandNames[] = {"hostname",   "os",         "disk",
                                     "top_opt",    "services",   "docker",
                                     "vorn_cloud", "vorn_paths", "sprut_paths"};

// A running unit of the systemctl stand-in.
std::string start_unit(const std::string& name) {
  // The sleep keeps the unit active for ten minutes, far longer than an audit takes. The doubled
  // backslashes leave \n for printf on the host to expand.
  return "printf '[Service]\\nExecStart=/bin/sleep 600\\n' >/etc/systemd/system/" + name +
         ".service && systemctl start " + name;
}

class AuditOnHost : public testing::ControllerTest {
 protected:
  AuditOnHost() : ControllerTest("wbaudit") {}

  // The audit's answer; the token of any seeded credentials file must not
  // stand anywhere in it.
  Json audit() const {
    // The search covers the whole serialized record, so the raw command output is checked as well
    // as the parsed fields.
    const Json record = audit_wb(request());
    EXPECT_EQ(json::dump(record).find(kToken), std::string::npos) << record.dump(2);
    return record;
  }

  // Lines of sshd's log on the host that record a refused password. Tests of
  // other programs that reach every host log in with the key, so only this
  // test's own logins count.
  int password_refusals_seen() const {
    // The log keeps the refusals of earlier logins, so a caller takes the count before and after
    // and uses the difference.
    const std::string log = sh("cat /run/vorn-testhost/log/sshd.log");
    int count = 0;
    for (std::size_t pos = 0; (pos = log.find("Failed password for", pos)) != std::string::npos;
         ++pos) {
      ++count;
    }
    return count;
  }
};

TEST_F(AuditOnHost, CleanControllerFindsNothing) {
  const Json record = audit();
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["host"], host().address);
  // Describes the machine the agent runs on, here the one running this test, and not the audited
  // controller.
  EXPECT_EQ(record["agent_platform"], platform::os_description());

  // Comparing the names as a list pins their order as well as their presence.
  std::vector<std::string> members;
  for (const auto& item : record.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"ok", "host", "agent_platform", "system", "vorn",
                                               "spruthub", "cleanup", "raw"}));

  const Json& system = record["system"];
  EXPECT_EQ(system["hostname"], "wbaudit");
  // The text depends on the machine, so only a part that os-release and df output normally contain
  // is looked for.
  EXPECT_NE(system["os"].get<std::string>().find("PRETTY_NAME="), std::string::npos) << system;
  EXPECT_NE(system["disk"].get<std::string>().find("Filesystem"), std::string::npos) << system;

  EXPECT_EQ(record["vorn"], Json::parse(R"({"paths": [], "cloud_json": {"found": false},
                                            "found": false})"));
  const Json& sprut = record["spruthub"];
  EXPECT_EQ(sprut["found"], false);
  EXPECT_EQ(sprut["paths"], Json::array());
  EXPECT_EQ(sprut["docker"], "");
  EXPECT_EQ(sprut["import_status"], "not_found");
  // Every matching unit line, not only Sprut.hub's: the broker's is one.
  EXPECT_NE(sprut["services"].get<std::string>().find("mosquitto.service"), std::string::npos);

  // Compared whole, so a changed word or order in either list fails here.
  EXPECT_EQ(record["cleanup"], Json::parse(R"({
      "safe_candidates": ["old VORN temp files", "old VORN backups after explicit retention choice",
                          "VORN-only failed install folders"],
      "protected": ["Wiren Board configs", "MQTT/Modbus/KNX configs", "SprutHub data",
                    "HomeKit/Zigbee systems"]})"));

  std::vector<std::string> names;
  for (const auto& [name, entry] : record["raw"].items()) {
    names.push_back(name);
    std::vector<std::string> entry_members;
    for (const auto& item : entry.items()) entry_members.push_back(item.key());
    EXPECT_EQ(entry_members, (std::vector<std::string>{"ok", "exit_code", "stdout", "stderr"}))
        << name;
    // Commands that look for absent things must succeed as well: finding nothing is not an error.
    EXPECT_EQ(entry["ok"], true) << name << ": " << entry;
  }
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kCommandNames), std::end(kCommandNames)));
}

// One row of the table below: a state to create on a freshly reset host and the checks on the
// audit that follows.
struct Finding {
  const char* name;
  std::string seed;                         // shell run inside the host first
  std::function<void(const Json&)> expect;  // on the audit record
};

TEST_F(AuditOnHost, FindsTheGatewayAndSprutHubTraces) {
  const Finding findings[] = {
      {"leftovers of an earlier install only",
       "mkdir -p /root/vorn-backups /tmp/vorn-install && echo x >/root/vorn-backups/a.tgz",
       [](const Json& r) {
         const Json& paths = r["vorn"]["paths"];
         // An ASSERT leaves only this lambda, which is enough to keep the two lines below from
         // indexing a list that is too short.
         ASSERT_EQ(paths.size(), 2u) << paths;
         EXPECT_NE(paths[0].get<std::string>().find("/root/vorn-backups"), std::string::npos);
         EXPECT_NE(paths[1].get<std::string>().find("/tmp/vorn-install"), std::string::npos);
         // Backups and a temporary install folder are listed as paths but do not count as an
         // installed gateway.
         EXPECT_EQ(r["vorn"]["found"], false);
       }},
      {"a gateway folder without credentials or unit", "mkdir -p /opt/vorn-gateway/venv",
       [](const Json& r) {
         // The folder alone is enough to report the gateway as found, even with no credentials
         // file and no unit.
         EXPECT_EQ(r["vorn"]["found"], true);
         EXPECT_EQ(r["vorn"]["cloud_json"], Json::parse(R"({"found": false})"));
         EXPECT_NE(r["system"]["top_opt"].get<std::string>().find("/opt/vorn-gateway"),
                   std::string::npos);
       }},
      {"a credentials file that is not JSON",
       std::string("mkdir -p /opt/vorn-gateway && printf '%s' '{\"gatewayToken\": \"") + kToken +
           "\", \"gatewayId\": ' >/opt/vorn-gateway/cloud.json",
       [](const Json& r) {
         // The file breaks off after the second name. It therefore counts as found but not valid,
         // and the answer carries the parse error and a preview.
         const Json& cloud = r["vorn"]["cloud_json"];
         EXPECT_EQ(cloud["found"], true);
         EXPECT_EQ(cloud["valid"], false);
         EXPECT_FALSE(cloud["parse_error"].get<std::string>().empty()) << cloud;
         // The preview has to be masked without help from a parsed document. The mask replaces the
         // value together with its quotes.
         EXPECT_NE(cloud["raw_preview"].get<std::string>().find("\"gatewayToken\": ***"),
                   std::string::npos)
             << cloud;
         EXPECT_EQ(r["vorn"]["found"], true);
       }},
      {"a valid credentials file",
       "mkdir -p /opt/vorn-gateway && cat >/opt/vorn-gateway/cloud.json <<'EOF'\n" + kCloudJson +
           "\nEOF",
       [](const Json& r) {
         // For a readable file the summary says only that a token is present, never what it is;
         // the id and the address are shown as they are.
         EXPECT_EQ(r["vorn"]["cloud_json"], Json::parse(R"({"found": true, "valid": true,
             "gateway_id": "gw-7731", "api_base": "https://cloud.example/api",
             "has_gateway_token": true})"));
         EXPECT_EQ(r["vorn"]["found"], true);
         EXPECT_NE(
             r["raw"]["vorn_cloud"]["stdout"].get<std::string>().find("\"gatewayToken\": ***"),
             std::string::npos);
       }},
      {"a running gateway unit only", start_unit("vorn-gateway"),
       [](const Json& r) {
         // The unit list sits under "spruthub" whatever it matched, so a gateway unit appears
         // there while spruthub's "found" stays false. It is the unit that makes the gateway
         // found, as there are no paths.
         EXPECT_NE(r["spruthub"]["services"].get<std::string>().find("vorn-gateway.service"),
                   std::string::npos);
         EXPECT_EQ(r["vorn"]["paths"], Json::array());
         EXPECT_EQ(r["vorn"]["found"], true);
         EXPECT_EQ(r["spruthub"]["found"], false);
       }},
      {"a Sprut.hub container",
       "printf 'hub\\tspruthub/SprutHub:1.9\\tUp 2 hours\\t\\n' "
       ">/run/vorn-testhost/docker/containers",
       [](const Json& r) {
         // The seeded row ends in a tab and a newline, and neither is left in the answer. A
         // container without any files is enough for "found" and "candidate".
         EXPECT_EQ(r["spruthub"]["docker"], "hub\tspruthub/SprutHub:1.9\tUp 2 hours");
         EXPECT_EQ(r["spruthub"]["paths"], Json::array());
         EXPECT_EQ(r["spruthub"]["found"], true);
         EXPECT_EQ(r["spruthub"]["import_status"], "candidate");
         EXPECT_EQ(r["vorn"]["found"], false);
       }},
      {"Sprut.hub data four levels down",
       "mkdir -p /opt/SprutHub/data/db && : >/opt/SprutHub/data/db/Sprut.db",
       [](const Json& r) {
         // Below /opt the file is at level four: SprutHub, data, db, Sprut.db. The folders data
         // and db are not listed, because only entries whose own name matches are.
         EXPECT_EQ(r["spruthub"]["paths"],
                   Json::array({"/opt/SprutHub", "/opt/SprutHub/data/db/Sprut.db"}));
         EXPECT_EQ(r["spruthub"]["found"], true);
       }},
  };
  for (const Finding& finding : findings) {
    SCOPED_TRACE(finding.name);
    // Without the reset a row would still see the traces of the rows before it, and checks such as
    // an empty path list would fail.
    sh(testing::kControllerReset);
    sh(finding.seed);
    finding.expect(audit());
  }
}

// A token the agent reads from the file is masked in the whole answer of
// the request, however the file writes its name or its value: the patterns
// alone would show it whole behind an escaped name or a name with a blank,
// and its end behind an escaped quote.
TEST_F(AuditOnHost, TheTokenReadFromTheFileIsMaskedHoweverItIsWritten) {
  const struct {
    const char* name;
    std::string file;
    std::string token;
  } cases[] = {
      {"escaped name", R"({"gatewayId": "gw-1", "tok\u0065n": "tkA-canary-e1d0c0de"})",
       "tkA-canary-e1d0c0de"},
      {"name with a blank", R"({"gatewayId": "gw-1", "token ": "tkB-canary-77aa91"})",
       "tkB-canary-77aa91"},
      {"escaped quote in the value",
       R"({"gatewayId": "gw-1", "gatewayToken": "ab\"tkC-canary-tail-5e6f"})",
       "tkC-canary-tail-5e6f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file goes in through standard input, so no shell quoting touches its escapes.
    sh("mkdir -p /opt/vorn-gateway && cat >/opt/vorn-gateway/cloud.json", c.file);
    // Opened before the audit and kept to the end of the pass, so reading the file and serializing
    // the record both happen within it, and each case starts a new one.
    const secrets::Scope request_secrets;
    const Json record = audit_wb(request());
    // Shows that the reader recognized the token behind the unusual name; otherwise a missing
    // token in the output would say nothing about masking it.
    EXPECT_EQ(record["vorn"]["cloud_json"]["has_gateway_token"], true) << record["vorn"];
    const std::string shown = json::dump(record);
    EXPECT_EQ(shown.find(c.token), std::string::npos) << record["raw"]["vorn_cloud"];
    // The file's text must be in the answer with the mask in it. Leaving the output out altogether
    // would also pass the check above.
    EXPECT_NE(record["raw"]["vorn_cloud"]["stdout"].get<std::string>().find("***"),
              std::string::npos);
  }
}

// The file's text is read as the file holds it: a line whose value holds
// words of the SSH client's notices or prompts is no notice (the client
// writes those to standard error), and a token is masked in the preview of a
// file that does not parse, an escaped quote in it or not. Before, the first
// file read as no file, the second as broken JSON, and the third's preview
// showed the token's end.
TEST_F(AuditOnHost, TheFilesOwnLinesAreNeverTakenForSshNoise) {
  const struct {
    const char* name;
    std::string file;
    bool valid;
    std::string token;  // the whole token as the file holds it
  } cases[] = {
      {"one line with a prompt's words",
       R"({"gatewayId": "gw-5", "gatewayToken": "tkD-canary-9f01", "note": "router password: see label"})",
       true, "tkD-canary-9f01"},
      {"pretty-printed with a notice's words",
       "{\n  \"gatewayId\": \"gw-5\",\n  \"gatewayToken\": \"tkE-canary-77c2\",\n  \"note\": \"no "
       "post-quantum key exchange\"\n}\n",
       true, "tkE-canary-77c2"},
      {"an escaped quote in the token of a file that does not parse",
       R"({"gatewayId": "gw-5", "token": "GWTOK-q\"TAIL-SECRET-4411", })", false,
       "GWTOK-q\\\"TAIL-SECRET-4411"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sh("mkdir -p /opt/vorn-gateway && cat >/opt/vorn-gateway/cloud.json", c.file);
    {
      const secrets::Scope request_secrets;
      const Json record = audit_wb(request());
      const Json& cloud = record["vorn"]["cloud_json"];
      EXPECT_EQ(cloud["found"], true) << cloud;
      EXPECT_EQ(cloud["valid"], c.valid) << cloud;
      const std::string shown = json::dump(record);
      for (const char* part : {"canary-9f01", "canary-77c2", "TAIL-SECRET-4411", "GWTOK"}) {
        EXPECT_EQ(shown.find(part), std::string::npos) << part << " in " << record["vorn"];
      }
      if (c.valid) {
        EXPECT_EQ(cloud["gateway_id"], "gw-5");
        EXPECT_EQ(cloud["has_gateway_token"], true);
      } else {
        EXPECT_NE(cloud["raw_preview"].get<std::string>().find("\"token\": ***"),
                  std::string::npos)
            << cloud;
      }
    }
    const secrets::Scope request_secrets;
    try {
      const cloud::GatewayCredentials credentials = cloud::read_cloud_json_secret(request());
      EXPECT_TRUE(c.valid);
      EXPECT_EQ(credentials.gateway_id, "gw-5");
      EXPECT_EQ(credentials.gateway_token, c.token);
    } catch (const Failure& failure) {
      EXPECT_FALSE(c.valid) << failure.what();
      EXPECT_EQ(std::string(failure.what()).find("TAIL-SECRET-4411"), std::string::npos)
          << failure.what();
    }
  }
}

TEST_F(AuditOnHost, WrongPasswordStopsAtTheCheck) {
  const int before = password_refusals_seen();
  server::TestServer server;
  const vorn::testing::HttpAnswer answer = vorn::testing::http_post(
      server.port(), "/v1/audit", request("not-the-password").dump(), {}, 60);
  EXPECT_EQ(answer.status, 400) << answer.raw;
  EXPECT_EQ(Json::parse(answer.body), Json::parse(testhost::kRefusedLoginAnswer));
  // Exactly one refusal: the request ends at the first refused login and does not try the same
  // password again for the nine audit commands.
  EXPECT_EQ(password_refusals_seen() - before, 1);
}

// The credentials reader takes the same file through the same command.
TEST_F(AuditOnHost, ReadsGatewayCredentials) {
  sh("mkdir -p /opt/vorn-gateway && cat >/opt/vorn-gateway/cloud.json <<'EOF'\n" + kCloudJson +
     "\nEOF");
  // Unlike the audit, this reader hands the token back whole, because its caller needs the real
  // value.
  const cloud::GatewayCredentials credentials = cloud::read_cloud_json_secret(request());
  EXPECT_EQ(credentials.gateway_id, "gw-7731");
  EXPECT_EQ(credentials.gateway_token, kToken);
}

TEST_F(AuditOnHost, CredentialsFailures) {
  struct Case {
    const char* name;
    std::string file;  // "" leaves no file
    std::string expected;
  };
  // The expected texts are compared in full. The second one names the fields that were found but
  // not their values, so "s3cr3t-value" cannot slip into the message unnoticed.
  const Case cases[] = {
      {"no file", "", "VORN Gateway cloud.json was not found on WB"},
      {"only id and secret", R"({"id": "gw-1", "secret": "s3cr3t-value"})",
       "VORN Gateway cloud.json прочитан, но в нем нет gatewayId/gatewayToken. Найденные поля: id, "
       "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh(testing::kControllerReset);
    if (!c.file.empty())
      sh("mkdir -p /opt/vorn-gateway && cat >/opt/vorn-gateway/cloud.json", c.file);
    try {
      cloud::read_cloud_json_secret(request());
      // ADD_FAILURE records the failure without throwing, so the catch below does not swallow it.
      // An exception of another type is not caught here and fails the test through gtest.
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.what(), c.expected);
    }
  }

  sh(testing::kControllerReset);
  // The file stops after the token's closing quote, without the final brace, so the JSON is broken
  // while the token in it is complete.
  sh(std::string("mkdir -p /opt/vorn-gateway && printf '{\"gatewayToken\": \"") + kToken +
     "\"' >/opt/vorn-gateway/cloud.json");
  try {
    cloud::read_cloud_json_secret(request());
    ADD_FAILURE() << "no failure for a cut-off file";
  } catch (const Failure& failure) {
    const std::string text = failure.what();
    // Only the start is pinned, since the parser's own reason follows it and its wording may vary.
    EXPECT_EQ(text.rfind("VORN Gateway cloud.json найден, но его нельзя прочитать как JSON. "
                         "Причина: ",
                         0),
              0u)
        << text;
    // The message quotes the beginning of the file, so the token has to be masked there too.
    EXPECT_NE(text.find(". Начало файла: {\"gatewayToken\": ***"), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  }

  try {
    // The cut-off file is still on the host. The message must be about the refused login and not
    // about the JSON, which shows that the password is checked first.
    cloud::read_cloud_json_secret(request("not-the-password"));
    ADD_FAILURE() << "no failure for a wrong password";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()).find("Wiren Board не принял админ-доступ"), 0u);
  }
}

}  // namespace
}  // namespace vorn::wirenboard
