// The gateway stand-in of tests/fixtures/gateway/bundle on a test host, set up
// the way the gateway installer sets up a controller: a Python environment
// made with no network (pip finds the host's wheels), the program files in
// /opt/vorn-gateway, and the unit run by the systemctl stand-in.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/build_paths.h"
#include "tests/testhost/host_test.h"
#include "tests/testhost/testhost.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/json.h"

namespace vorn::testhost {
namespace {

const std::string kBundle = vorn::testing::source_path("/tests/fixtures/gateway/bundle/");
const char* const kRuntimeFiles[] = {"__init__.py",  "cloud_bridge.py", "gateway.py",
                                     "http_api.py",  "local_auth.py",   "mqtt.py",
                                     "schedules.py", "settings.py",     "state.py"};

constexpr const char* kPython = "/opt/vorn-gateway/venv/bin/python";
constexpr const char* kUnitLog = "/run/vorn-testhost/systemd/vorn-gateway.service.log";
// Made up for this test; the gateway must never print it.
constexpr const char* kToken = "wbinst-token-5d1c9e";

// The installer's own service steps, in its order.
constexpr const char* kStartService =
    "systemctl daemon-reload && systemctl enable vorn-gateway && "
    "systemctl restart vorn-gateway && sleep 2 && systemctl is-active --quiet vorn-gateway";

class GatewayRuntimeOnHost : public HostTest {
 protected:
  GatewayRuntimeOnHost()
      : HostTest("wbinst",
                 "systemctl stop vorn-gateway; systemctl disable --quiet vorn-gateway; "
                 "rm -rf /opt/vorn-gateway /etc/systemd/system/vorn-gateway.service "
                 "/etc/systemd/system/multi-user.target.wants/vorn-gateway.service "
                 "/run/vorn-testhost/systemd/vorn-gateway.service.*") {}

  void write(const std::string& path, const std::string& content) const {
    sh("mkdir -p \"$(dirname '" + path + "')\" && cat >'" + path + "'", content);
  }

  void install_bundle() const {
    write("/opt/vorn-gateway/server.py", core::read_whole_file(kBundle + "server.py"));
    for (const char* name : kRuntimeFiles) {
      write(std::string("/opt/vorn-gateway/gateway_runtime/") + name,
            core::read_whole_file(kBundle + "gateway_runtime/" + name));
    }
    write("/opt/vorn-gateway/config.json", core::read_whole_file(kBundle + "config.json"));
    write("/opt/vorn-gateway/cloud.json",
          std::string(R"({"gatewayId": "gw-wbinst", "gatewayToken": ")") + kToken + "\"}\n");
    write("/etc/systemd/system/vorn-gateway.service",
          core::read_whole_file(kBundle + "vorn-gateway.service"));
  }
};

TEST_F(GatewayRuntimeOnHost, OfflineEnvironmentRunsTheUnitThatAnswersItsStateUntilStopped) {
  install_bundle();
  sh("python3 -m venv /opt/vorn-gateway/venv");

  // Without its packages the gateway ends at once and the unit fails.
  RunResult r = run_in(host(), std::string(kPython) + " -c 'import websockets, paho.mqtt.client'");
  EXPECT_EQ(r.exit_code, 1) << "a new environment already has the packages";
  r = run_in(host(),
             "systemctl daemon-reload && systemctl enable --quiet vorn-gateway && "
             "systemctl restart vorn-gateway; for i in $(seq 200); do "
             "systemctl is-failed --quiet vorn-gateway && break; sleep 0.05; done; "
             "systemctl is-active vorn-gateway; cat " +
                 std::string(kUnitLog));
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "failed\n") << r.out;
  EXPECT_NE(r.out.find("No module named 'websockets'"), std::string::npos) << r.out;

  // pip reaches no index: the upgrade finds its own wheel, the packages come
  // from the machine's.
  r = run_in(host(), std::string(kPython) + " -m pip install --upgrade pip");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Requirement already satisfied: pip"), std::string::npos) << r.out;
  r = run_in(host(), std::string(kPython) + " -m pip install websockets paho-mqtt");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Successfully installed paho-mqtt-"), std::string::npos) << r.out;
  sh(std::string(kPython) + " -c 'import websockets, paho.mqtt.client'");

  sh(kStartService);
  EXPECT_EQ(sh("systemctl is-enabled vorn-gateway"), "enabled\n");
  // Listening may come a moment after the start.
  sh("for i in $(seq 100); do curl -fsS --max-time 2 -o /dev/null "
     "http://127.0.0.1:8088/api/state && exit 0; sleep 0.05; done; exit 1");

  const Json state = Json::parse(core::read_whole_file(kBundle + "config.json"))["state"];
  struct Case {
    bool from_client;  // else from inside the host
    std::string address;
    const char* path;
    const char* status;
  } cases[] = {
      {false, "127.0.0.1", "/api/state", "200"},   {false, host().address, "/api/state", "200"},
      {true, host().address, "/api/state", "200"}, {false, "127.0.0.1", "/api/state?full=1", "200"},
      {false, "127.0.0.1", "/api/devices", "404"}, {true, host().address, "/", "404"},
  };
  for (const Case& c : cases) {
    const std::string url = "http://" + c.address + ":8088" + c.path;
    const std::string where = (c.from_client ? "client " : "host ") + url;
    const RunResult got =
        c.from_client ? run({"curl", "-sS", "--max-time", "2", "-w", "\n%{http_code}", url})
                      : run_in(host(), "curl -sS --max-time 2 -w '\\n%{http_code}' '" + url + "'");
    ASSERT_EQ(got.exit_code, 0) << where << ": " << got.err;
    const std::size_t last = got.out.rfind('\n');
    EXPECT_EQ(got.out.substr(last + 1), c.status) << where;
    if (std::string(c.status) == "200") {
      EXPECT_EQ(Json::parse(got.out.substr(0, last)), state) << where;
    }
  }

  const std::string log = sh(std::string("cat ") + kUnitLog);
  EXPECT_NE(log.find("cloud credentials present"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;

  // Stopped, it no longer answers.
  r = run_in(host(),
             "systemctl stop vorn-gateway; systemctl is-active vorn-gateway; "
             "curl -sS --max-time 2 http://127.0.0.1:8088/api/state; echo $?");
  EXPECT_EQ(r.out, "inactive\n7\n") << r.err;
}

}  // namespace
}  // namespace vorn::testhost
