// The preflight against isolated test hosts: a controller with sshd on 22,
// mosquitto on 1883 and a gateway stand-in on 8088, and one without a broker.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/build_paths.h"
#include "tests/testhost/testhost.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/wirenboard/preflight.h"

namespace vorn::wirenboard {
namespace {

using testhost::Host;

// The gateway stand-in running inside a test host for the length of a test.
class GatewayOnHost {
 public:
  // Copies the script and its fixture into the host, starts the script in the background and
  // returns once the ready file has content. A step that fails is recorded as a test failure but
  // does not leave the constructor, so the object exists and its destructor still runs the kill.
  // Only a reference to the host is kept, so the host must outlive this object.
  GatewayOnHost(const Host& host, const std::string& fixture) : host_(host) {
    const std::string source = std::string(VORN_SOURCE_DIR) + "/tests/";
    // The host's /tmp is its own: the stand-in and its fixture are copied in.
    expect_ok(testhost::run_in(host_, "cat > /tmp/gateway_standin.py",
                               core::read_whole_file(source + "peers/gateway_standin.py")));
    expect_ok(testhost::run_in(host_, "cat > /tmp/state.json",
                               core::read_whole_file(source + "fixtures/gateway/" + fixture)));
    // A ready file left by an earlier run is removed first, or the wait below could end before
    // this process listens. The "&" lets the shell return while the script runs on, and "$!" is
    // that script's process id, saved for the destructor.
    expect_ok(testhost::run_in(
        host_,
        "rm -f /tmp/gateway.ready; python3 /tmp/gateway_standin.py --host 0.0.0.0 --port 8088 "
        "--body-file /tmp/state.json --ready-file /tmp/gateway.ready >/tmp/gateway.log 2>&1 & "
        "echo $! > /tmp/gateway.pid"));
    // 200 polls with 25 ms between them give the script at least 5 seconds to start. The return on
    // success skips the failure report after the loop.
    for (int i = 0; i < 200; ++i) {
      if (testhost::run_in(host_, "test -s /tmp/gateway.ready").exit_code == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "the gateway stand-in did not start: "
                  << testhost::run_in(host_, "cat /tmp/gateway.log").out;
  }
  ~GatewayOnHost() { testhost::run_in(host_, "kill $(cat /tmp/gateway.pid)"); }

 private:
  static void expect_ok(const testhost::RunResult& run) { EXPECT_EQ(run.exit_code, 0) << run.err; }
  const Host& host_;
};

TEST(PreflightOnHost, ControllerWithAGateway) {
  const Host& host = testhost::host("gw");
  const testhost::HostLock lock(host);
  const GatewayOnHost gateway(host, "state_full.json");

  const Json record = preflight_wb(Json{{"host", "  " + host.address + " "}});
  EXPECT_EQ(record["host"], host.address);
  EXPECT_EQ(record["mode"], "light_check");
  for (const char* name : {"gateway", "mqtt", "service_access"}) {
    const Json& probe = record["ports"][name];
    EXPECT_EQ(probe["ok"], true) << name << ": " << probe;
    EXPECT_TRUE(probe["latency_ms"].is_number_integer()) << name << ": " << probe;
  }
  EXPECT_EQ(record["gateway"], Json::parse(R"({"ok": true,
      "url": "http://)" + host.address + R"(:8088/api/state",
      "project_name": "Квартира на Ленина", "controller": "wb7-A1B2C3D4", "mqtt": true,
      "cloud": "connected", "cloud_ws": false, "cloud_error": "websocket closed: 1006",
      "rooms": 3, "devices": 3, "error": null})"));
}

TEST(PreflightOnHost, ControllerWithoutGatewayOrBroker) {
  const Host& host = testhost::host("nomqtt");
  const Json record = preflight_wb(Json{{"host", host.address}});
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["ports"]["gateway"]["ok"], false);
  EXPECT_EQ(record["ports"]["mqtt"]["ok"], false);
  EXPECT_TRUE(record["ports"]["mqtt"]["error"].is_string()) << record;
  EXPECT_EQ(record["ports"]["service_access"]["ok"], true);
  const Json& gateway = record["gateway"];
  EXPECT_EQ(gateway["ok"], false);
  // Only a fragment of the error is matched, which leaves the wording around it open.
  EXPECT_NE(gateway["error"].get<std::string>().find("refused"), std::string::npos) << gateway;
  EXPECT_EQ(gateway["rooms"], 0);
  EXPECT_EQ(gateway["devices"], 0);
  for (const char* name :
       {"project_name", "controller", "mqtt", "cloud", "cloud_ws", "cloud_error"}) {
    EXPECT_TRUE(gateway[name].is_null()) << name;
  }
}

}  // namespace
}  // namespace vorn::wirenboard
