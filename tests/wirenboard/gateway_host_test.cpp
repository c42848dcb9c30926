// Installing, replacing, connecting and removing the VORN Gateway on a test
// host controller, with the fake cloud serving the job's endpoints and
// recording every progress report.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_cloud.h"
#include "tests/wirenboard/controller_fixture.h"
#include "tests/wirenboard/gateway_fixture.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/request_secrets.h"
#include "vorn_agent/wirenboard/connect_existing.h"
#include "vorn_agent/wirenboard/gateway_install.h"
#include "vorn_agent/wirenboard/gateway_removal.h"

namespace vorn::wirenboard {
namespace {

using testing::gateway_payload;
using testing::kGatewayId;
using testing::kGatewayToken;
using testing::kInstallToken;
using vorn::testing::FakeCloud;

// What the install tests add to a controller, taken away again: the unit's
// links and seeded state, a program on the gateway's port, hidden commands,
// what a payload that got past its checks would write.
constexpr const char* kGatewayReset =
    "rm -f /etc/systemd/system/*.wants/vorn-gateway.service /usr/local/bin/python3 "
    "/root/.bashrc /root/TRAVERSAL-PROOF.txt /root/HEREDOC-INJECTION-PROOF.txt; "
    "sed -i '/^vorn-gateway/d' /run/vorn-testhost/systemd/active 2>/dev/null; "
    "if [ -f /run/vorn-test-port.pid ]; then kill -- -$(cat /run/vorn-test-port.pid) "
    "2>/dev/null; rm -f /run/vorn-test-port.pid; fi; rm -f /run/vorn-test-port.log "
    "/run/vorn-test-standin.py; "
    "w=/var/lib/vorn-testhost/wheels; if [ -e $w.hidden ]; then mv -f $w.hidden $w; fi; "
    "for c in /usr/bin/apt-get /usr/bin/curl; do "
    "if [ -e $c.hidden ]; then mv -f $c.hidden $c; fi; done";

// The reports' texts, by stage and status.
Json report(const std::string& stage, const std::string& status) {
  // Keyed by stage and status joined with a space. A pair missing here gets an empty message, so a
  // test that expects such a report has to spell it out, as the tests do for "existing failed",
  // whose text differs between modes.
  static const std::vector<std::pair<std::string, std::string>> messages = {
      {"payload running", "Agent получает Gateway из Cloud"},
      {"preflight failed", "Wiren Board не принял служебный вход"},
      {"existing done", "Найден хвост старой папки VORN, Agent заменит ее после бэкапа"},
      {"install running", "Agent ставит Gateway на WB"},
      {"install failed", "Gateway не установился на WB"},
      {"online checking", "Gateway установлен. Ждем online."},
      {"backup failed", "Удаление остановлено: сначала нужен бэкап WB"},
      {"preflight running", "Agent проверяет WB перед удалением Gateway"},
      {"remove running", "Agent удаляет только VORN Gateway с WB"},
      {"remove failed", "VORN Gateway не удален с WB"},
      {"remove done", "VORN Gateway удален с WB"},
  };
  std::string message;
  for (const auto& [key, text] : messages) {
    if (key == stage + " " + status) message = text;
  }
  return Json{{"stage", stage}, {"status", status}, {"message", message}};
}

// Builds the expected sequence in the order given. The tests compare whole vectors, so a report
// that is missing, repeated or out of order fails them as much as a wrong text does.
std::vector<Json> reports(std::initializer_list<std::pair<const char*, const char*>> steps) {
  std::vector<Json> out;
  for (const auto& [stage, status] : steps) out.push_back(report(stage, status));
  return out;
}

class GatewayOnHost : public testing::ControllerTest {
 protected:
  explicit GatewayOnHost(const char* host_name = "wbinst") : ControllerTest(host_name) {
    sh(kGatewayReset);
    cloud_.set_payload(gateway_payload());
  }
  // Runs before the base class destructor, while the host is still held. The result of run_in is
  // dropped, so a cleanup command that fails does not turn into a test failure here.
  ~GatewayOnHost() override { run_in(host(), kGatewayReset); }

  Json job(const char* mode) const {
    return testing::install_job(request(), mode, cloud_.install_url());
  }

  // A ready environment with both packages, copied from one made once per
  // host, so that most installs skip the venv and package steps.
  void seed_venv() const {
    // The cached environment is rebuilt only when its python is not executable. The copy also
    // leaves /opt/vorn-gateway with content, so a test that calls this normally sees an "existing
    // done" report even though no gateway was installed.
    sh("t=/var/cache/vorn-test-venv; if [ ! -x $t/bin/python ]; then rm -rf $t && "
       "python3 -m venv $t && $t/bin/python -m pip install -q websockets paho-mqtt; fi; "
       "mkdir -p /opt/vorn-gateway && cp -a $t /opt/vorn-gateway/venv");
  }

  // A program other than the gateway answering GET /api/state on 8088. The
  // host has a /tmp of its own, where the source tree may be, so the program
  // goes in by its content.
  void occupy_gateway_port() const {
    sh("cat >/run/vorn-test-standin.py",
       vorn::testing::read_file(vorn::testing::source_path("/tests/peers/gateway_standin.py")));
    sh("setsid /usr/bin/python3 /run/vorn-test-standin.py --host 127.0.0.1 --port 8088 "
       "--body '{}' >/run/vorn-test-port.log 2>&1 </dev/null & echo $! >/run/vorn-test-port.pid; "
       "for i in $(seq 400); do curl -fs -o /dev/null http://127.0.0.1:8088/api/state && exit 0; "
       "sleep 0.05; done; cat /run/vorn-test-port.log >&2; exit 1");
  }

  // Only /usr/bin/apt-get and /usr/bin/curl are moved back by kGatewayReset. Another path hidden
  // here would stay hidden for later tests on the same host unless it is added there.
  void hide_command(const std::string& path) const { sh("mv " + path + " " + path + ".hidden"); }

  // Uses run_in because a non-zero exit status is an answer here, not an error. The path goes into
  // the shell command unquoted, so it must hold no spaces or shell characters.
  bool exists(const std::string& path) const {
    return run_in(host(), "[ -e " + path + " ]").exit_code == 0;
  }

  // The failure text of an operation that must fail.
  template <typename Operation>
  static std::string failure_of(Operation operation, const Json& body) {
    // The operation's return value is discarded; only the text of its failure matters to the
    // callers.
    return vorn::testing::failure_text([&] { operation(body); });
  }

  // Neither canary is in `text`.
  static void expect_no_secret(const std::string& text) {
    EXPECT_EQ(text.find(kGatewayToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kInstallToken), std::string::npos) << text;
  }

  // Each test has its own cloud, so recorded requests and canned answers do not carry over from
  // one test to the next. Within a test they add up until clear_requests() is called.
  FakeCloud cloud_;
};

// Removals and connects take a host of their own, so that the install cases
// do not queue behind them for the same host.
class RemovalOnHost : public GatewayOnHost {
 protected:
  RemovalOnHost() : GatewayOnHost("wbremove") {}
};

// Installs that make the Python environment themselves take some 10 s each.
class FreshEnvironmentOnHost : public GatewayOnHost {
 protected:
  FreshEnvironmentOnHost() : GatewayOnHost("wbvenv") {}
};

// These refusals depend on the request body alone. The upgrade body also lacks its token, yet the
// expected text is about the mode, so the mode has to be judged first.
TEST_F(GatewayOnHost, RefusalsBeforeTheControllerSendNothing) {
  Json upgrade = job("upgrade");
  upgrade.erase("token");
  EXPECT_EQ(failure_of(install_gateway_via_agent, upgrade),
            "Этот режим Agent не устанавливает Gateway");

  Json foreign = job("install_new");
  foreign["install_url"] = "https://vorn.cloud.example.net/integrator";
  EXPECT_EQ(failure_of(install_gateway_via_agent, foreign), "Unexpected VORN install URL");
  foreign["install_mode"] = "remove_gateway";
  foreign["backup_confirmed"] = true;
  EXPECT_EQ(failure_of(remove_gateway_via_agent, foreign), "Unexpected VORN install URL");

  // The SSH target is unreachable: a removal that got past the confirmation
  // would fail differently.
  for (const Json& confirmation : {Json(), Json("true"), Json(1)}) {
    // Only the JSON boolean true confirms a backup. The cases are a missing field, the string
    // "true" and the number 1, and each must be refused.
    Json removal = job("remove_gateway");
    removal["host"] = "127.0.0.1";
    removal["port"] = 9;
    if (!confirmation.is_null()) removal["backup_confirmed"] = confirmation;
    EXPECT_EQ(failure_of(remove_gateway_via_agent, removal),
              "Удаление VORN Gateway разрешено только после успешного бэкапа WB.");
  }
  // Three unconfirmed removals give three reports and three requests in all. The upgrade and both
  // foreign URLs therefore sent nothing, and no payload was fetched.
  EXPECT_EQ(cloud_.progress_reports(), std::vector<Json>(3, report("backup", "failed")));
  EXPECT_EQ(cloud_.requests().size(), 3u);
}

// Each seed leaves a single trace of a gateway, and each trace on its own must be enough for a
// refusal. The install has to stop before it makes a staging folder or a backup folder.
TEST_F(GatewayOnHost, InstallNewIsRefusedWhereAGatewayIs) {
  const struct {
    const char* name;
    const char* seed;
  } cases[] = {
      {"credentials file", "mkdir -p /opt/vorn-gateway && echo '{}' >/opt/vorn-gateway/cloud.json"},
      {"active unit without credentials file",
       "echo vorn-gateway.service >>/run/vorn-testhost/systemd/active"},
      {"unit file only",
       "printf '[Service]\\nExecStart=/bin/true\\n' "
       ">/etc/systemd/system/vorn-gateway.service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's constructor runs once for the whole test, so each case resets the host itself.
    // Without this the credentials file of the first case would explain the refusal in the other
    // two.
    reset();
    sh(kGatewayReset);
    sh(c.seed);
    cloud_.clear_requests();
    EXPECT_EQ(failure_of(install_gateway_via_agent, job("install_new")),
              "На WB уже есть VORN Gateway. Выбери «Подключить существующий» или сначала удали "
              "VORN Gateway.");
    // The payload is fetched before the controller is checked, which is why "payload running"
    // comes first even though the install is refused.
    EXPECT_EQ(cloud_.progress_reports(),
              (std::vector<Json>{report("payload", "running"),
                                 Json{{"stage", "existing"},
                                      {"status", "failed"},
                                      {"message", "На WB уже есть VORN Gateway"}}}));
    EXPECT_FALSE(exists("/tmp/vorn-install"));
    EXPECT_FALSE(exists("/root/vorn-backups"));
  }
}

TEST_F(GatewayOnHost, ReplaceNeedsSomethingToReplace) {
  sh("mkdir -p /opt/vorn-gateway");  // an empty folder is no leftover
  // Replacement and first install treat an empty folder alike: neither sees a gateway in it. Here
  // that means a refusal, while install_new goes on.
  EXPECT_EQ(failure_of(install_gateway_via_agent, job("replace_after_backup")),
            "Для замены старый VORN Gateway не найден. Выбери «Установить новый Gateway».");
  EXPECT_EQ(cloud_.progress_reports(),
            (std::vector<Json>{report("payload", "running"),
                               Json{{"stage", "existing"},
                                    {"status", "failed"},
                                    {"message", "Существующий VORN Gateway не найден"}}}));
  EXPECT_FALSE(exists("/tmp/vorn-install"));
}

TEST_F(GatewayOnHost, LeftoverFolderIsSnapshottedAndTakenOver) {
  seed_venv();
  // With the environment ready neither apt-get nor pip may run: both would
  // fail now.
  hide_command("/usr/bin/apt-get");
  sh("mv /var/lib/vorn-testhost/wheels /var/lib/vorn-testhost/wheels.hidden");
  // This file serves two checks: its copy in the archive shows that the snapshot was taken, and
  // its presence in the folder afterwards shows that the install wrote over the folder without
  // emptying it.
  sh("echo old >/opt/vorn-gateway/old-notes.txt");
  const Json result = install_gateway_via_agent(job("install_new"));
  EXPECT_EQ(result["mode"], "install_new");
  EXPECT_EQ(result["gateway_id"], kGatewayId);
  EXPECT_NE(result["output"].get<std::string>().find(std::string("VORN_GATEWAY_OK ") + kGatewayId),
            std::string::npos);
  EXPECT_EQ(cloud_.progress_reports(), reports({{"payload", "running"},
                                                {"existing", "done"},
                                                {"install", "running"},
                                                {"online", "checking"}}));
  EXPECT_EQ(sh("tar -xOzf /root/vorn-backups/vorn-gateway-before-agent.tgz "
               "vorn-gateway/old-notes.txt"),
            "old\n");
  // Files the payload does not carry stay.
  EXPECT_EQ(sh("cat /opt/vorn-gateway/old-notes.txt"), "old\n");
  // Both copies of the credentials, the installed one and the one left in the staging folder, must
  // be readable by their owner only.
  EXPECT_EQ(sh("stat -c %a /opt/vorn-gateway/cloud.json /tmp/vorn-install/cloud.json"),
            "600\n600\n");
  EXPECT_NE(sh("curl -fsS --max-time 2 http://127.0.0.1:8088/api/state"), "");
  expect_no_secret(result.dump());
}

// The counterpart to the leftover case: an empty folder brings no "existing done" report and no
// snapshot, so three reports are expected where a folder with content gives four.
TEST_F(FreshEnvironmentOnHost, EmptyFolderInstallsWithAFreshEnvironment) {
  sh("mkdir -p /opt/vorn-gateway");
  const Json result = install_gateway_via_agent(job("install_new"));
  EXPECT_EQ(cloud_.progress_reports(),
            reports({{"payload", "running"}, {"install", "running"}, {"online", "checking"}}));
  EXPECT_FALSE(exists("/root/vorn-backups/vorn-gateway-before-agent.tgz"));
  // Importing both packages with the environment's own python shows that they were installed into
  // it, which a look at the folder alone would not.
  EXPECT_EQ(sh("/opt/vorn-gateway/venv/bin/python -c 'import websockets, paho.mqtt.client' && "
               "echo ok"),
            "ok\n");
  EXPECT_EQ(run_in(host(), "systemctl is-active --quiet vorn-gateway").exit_code, 0);
}

TEST_F(GatewayOnHost, FailingCheckCountsAsNoFinding) {
  // Root's shell reads .bashrc for commands over SSH: this one makes the
  // existing-gateway check fail and leaves every other command alone.
  sh("printf '%s\\n' 'case \"$BASH_EXECUTION_STRING\" in *stale_gateway_dir*) exit 9;; esac' "
     ">/root/.bashrc");
  sh("mkdir -p /opt/vorn-gateway && "
     "echo x >/opt/vorn-gateway/leftover");
  // The folder does hold a file, so a working check would let the replacement go ahead. The
  // failing check is read as "nothing found" and the replacement is refused.
  EXPECT_EQ(failure_of(install_gateway_via_agent, job("replace_after_backup")),
            "Для замены старый VORN Gateway не найден. Выбери «Установить новый Gateway».");
  seed_venv();
  cloud_.clear_requests();
  // The same failing check does not block a first install. The folder now holds the environment as
  // well, yet "existing done" is absent because the check could not report the leftover.
  install_gateway_via_agent(job("install_new"));
  EXPECT_EQ(cloud_.progress_reports(),
            reports({{"payload", "running"}, {"install", "running"}, {"online", "checking"}}));
}

// bash drops the NUL bytes of the script it reads. A cloud that hid a
// path's dot-dot segments, or the end of a here-document, behind them would
// write outside the staging folder and run commands as root; the payload's
// checks refuse both before anything reaches the controller.
TEST_F(GatewayOnHost, NulBytesInThePayloadNeverReachTheController) {
  using namespace std::string_literals;
  // With the NUL bytes dropped this reads gateway_runtime/../../../root/TRAVERSAL-PROOF.txt. From
  // gateway_runtime inside /tmp/vorn-install, three steps up reach the root folder. The s suffix
  // keeps the bytes behind the first NUL; a plain C string would end there.
  const std::string traversal = "gateway_runtime/.\0./.\0./.\0./root/TRAVERSAL-PROOF.txt"s;
  // Ends the file's here-document early, then opens one that the real
  // delimiter line closes, so that the rest of the script runs as written.
  const auto injection = [](int block) {
    const std::string marker = "VORN_GATEWAY_FILE_" + std::to_string(block);
    return marker + "\0\nid > /root/HEREDOC-INJECTION-PROOF.txt\n"s +
           "echo injected-cmd-ran-as-root\n: <<'" + marker + "'";
  };
  const std::string unsafe =
      "Cloud installer payload contains an unsafe Gateway path: "
      R"(gateway_runtime/.\u0000./.\u0000./.\u0000./root/TRAVERSAL-PROOF.txt)";
  const std::string invalid = "Cloud installer payload contains an invalid Gateway file entry";
  // The traversal's path sorts before gateway_runtime/__init__.py, whose
  // block it then makes the second.
  const struct {
    const char* name;
    bool traversal;
    // In the last case the value is 2, since "." sorts before "_" and the added path takes block
    // 1. That case expects the invalid entry text although the unsafe path sorts first, so a bad
    // file content must win over a bad path.
    int injected_block;  // 0: none
    std::string expected;
  } cases[] = {
      {"traversal", true, 0, unsafe},
      {"here-document injection", false, 1, invalid},
      {"both, as the attack sent them", true, 2, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    sh(kGatewayReset);
    // A marker from an earlier install. If the staging folder were cleared or refilled before the
    // payload was checked, the listing below would no longer be seed.txt alone.
    sh("rm -rf /tmp/vorn-install && mkdir /tmp/vorn-install && "
       "echo earlier >/tmp/vorn-install/seed.txt");
    Json payload = gateway_payload("gw-poc");
    if (c.injected_block != 0) {
      // This replaces the content of a file the payload already has, so the number of blocks stays
      // the same. The traversal below adds an entry and shifts the later blocks by one.
      payload["gateway_files"]["gateway_runtime/__init__.py"] = injection(c.injected_block);
    }
    if (c.traversal) payload["gateway_files"][traversal] = "traversal\n";
    cloud_.set_payload(payload);
    cloud_.clear_requests();

    EXPECT_EQ(failure_of(install_gateway_via_agent, job("install_new")), c.expected);
    // A payload refused by its checks is reported no further: "payload running" stays the last
    // report, and neither a preflight nor an install failure follows.
    EXPECT_EQ(cloud_.progress_reports(), reports({{"payload", "running"}}));
    EXPECT_FALSE(exists("/root/TRAVERSAL-PROOF.txt"));
    EXPECT_FALSE(exists("/root/HEREDOC-INJECTION-PROOF.txt"));
    EXPECT_EQ(sh("ls -A /tmp/vorn-install && cat /tmp/vorn-install/seed.txt"),
              "seed.txt\nearlier\n");
    EXPECT_FALSE(exists("/opt/vorn-gateway"));
    EXPECT_FALSE(exists("/root/vorn-backups"));
    EXPECT_FALSE(exists("/etc/systemd/system/vorn-gateway.service"));
  }
}

// The replaced credentials are valid JSON with a gateway id, so it is the missing token that must
// cause the refusal. No staging folder may exist afterwards, which shows that the script was not
// started.
TEST_F(GatewayOnHost, CredentialsWithoutTokenAreRefusedBeforeTheScript) {
  Json payload = gateway_payload();
  payload["cloud_json"] = R"({"gatewayId": "gw-test-1"})";
  cloud_.set_payload(payload);
  EXPECT_EQ(failure_of(install_gateway_via_agent, job("install_new")),
            "Cloud выдал неполный cloud.json для Gateway");
  EXPECT_EQ(cloud_.progress_reports(), reports({{"payload", "running"}}));
  EXPECT_FALSE(exists("/tmp/vorn-install"));
}

TEST_F(FreshEnvironmentOnHost, NoEnvironmentAndNoAptGetEndsWithStatus41) {
  // A python3 without venv support, as on a controller lacking python3-venv.
  sh("printf '%s\\n' '#!/bin/sh' '[ \"$1 $2\" = \"-m venv\" ] && "
     "{ echo \"ensurepip is not available\" >&2; exit 1; }' 'exec /usr/bin/python3 \"$@\"' "
     ">/usr/local/bin/python3 && chmod 755 /usr/local/bin/python3");
  // Both ways to an environment are now closed: the python3 placed in /usr/local/bin refuses "-m
  // venv" and passes every other call on, and apt-get cannot be used to add the missing support.
  // seed_venv() must not be called here, as a ready environment would skip this step.
  hide_command("/usr/bin/apt-get");
  const std::string text = failure_of(install_gateway_via_agent, job("install_new"));
  EXPECT_NE(text.find("python3 cannot create a virtual environment and apt-get is not available"),
            std::string::npos)
      << text;
  EXPECT_EQ(cloud_.progress_reports(),
            reports({{"payload", "running"}, {"install", "running"}, {"install", "failed"}}));
  // The failure text carries output from the controller, so it is searched for both canaries too.
  expect_no_secret(text);
}

TEST_F(GatewayOnHost, UnitThatDoesNotStartFailsTheInstall) {
  seed_venv();
  Json payload = gateway_payload();
  // /bin/false ends at once, so the restart leaves no running service. The install has to look at
  // the unit again after a pause and not rely on the restart alone.
  payload["service_text"] = "[Service]\nExecStart=/bin/false\n";
  cloud_.set_payload(payload);
  const std::string text = failure_of(install_gateway_via_agent, job("install_new"));
  EXPECT_NE(text.find("vorn-gateway is not active 2 seconds after its restart"), std::string::npos)
      << text;
  // The seeded environment alone makes the folder a leftover.
  EXPECT_EQ(cloud_.progress_reports(), reports({{"payload", "running"},
                                                {"existing", "done"},
                                                {"install", "running"},
                                                {"install", "failed"}}));
  // Nothing is undone.
  EXPECT_TRUE(exists("/opt/vorn-gateway/server.py"));
  EXPECT_TRUE(exists("/etc/systemd/system/vorn-gateway.service"));
}

TEST_F(RemovalOnHost, FailingReportsDoNotStopTheInstall) {
  seed_venv();
  // The cloud still records a report it answers with 500. The count of 4 below is payload,
  // existing, install and online, the existing one coming from the seeded environment.
  cloud_.answer("POST", "/progress", {{"status", 500}, {"body", "down"}});
  const Json result = install_gateway_via_agent(job("install_new"));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(cloud_.progress_reports().size(), 4u);

  // The later answer takes the place of the 500 for the same path. The removal has to finish even
  // when its reports get no proper reply.
  cloud_.answer("POST", "/progress", {{"close", true}});
  const Json removal = [&] {
    Json body = job("remove_gateway");
    body["backup_confirmed"] = true;
    return remove_gateway_via_agent(body);
  }();
  EXPECT_EQ(removal["removed"], true);
}

TEST_F(RemovalOnHost, RemovalOfAnInstalledGateway) {
  seed_venv();
  install_gateway_via_agent(job("install_new"));
  // Drops the requests made by the install, so that the comparison below sees the removal's
  // reports only.
  cloud_.clear_requests();
  Json body = job("remove_gateway");
  body["backup_confirmed"] = true;
  const Json result = remove_gateway_via_agent(body);
  EXPECT_EQ(result, (Json{{"ok", true},
                          {"mode", "remove_gateway"},
                          {"removed", true},
                          {"output",
                           "VORN_GATEWAY_ARCHIVE=/root/vorn-backups/vorn-gateway-removed.tgz\n"
                           "VORN_GATEWAY_REMOVED"}}));
  EXPECT_EQ(cloud_.progress_reports(),
            reports({{"preflight", "running"}, {"remove", "running"}, {"remove", "done"}}));
  // The credentials must be in the archive, since the removal deletes the folder they were in.
  EXPECT_NE(
      sh("tar -tzf /root/vorn-backups/vorn-gateway-removed.tgz").find("vorn-gateway/cloud.json"),
      std::string::npos);
  for (const char* gone :
       {"/opt/vorn-gateway", "/tmp/vorn-install", "/etc/systemd/system/vorn-gateway.service",
        "/etc/systemd/system/multi-user.target.wants/vorn-gateway.service"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  // A non-zero status is wanted: with the gateway stopped, nothing may answer on its port.
  EXPECT_NE(run_in(host(), "curl -fs --max-time 2 http://127.0.0.1:8088/api/state").exit_code, 0);

  // Again on the clean controller: the first removal's archive stays as it is.
  const std::string archive_state =
      sh("stat -c '%s %Y' /root/vorn-backups/vorn-gateway-removed.tgz");
  // The body is reused unchanged, so a repeated removal succeeds and says that there was nothing
  // to do. Size and modification time together show that the earlier archive was not written
  // again.
  const Json again = remove_gateway_via_agent(body);
  EXPECT_EQ(again["output"], "VORN_GATEWAY_ARCHIVE=none\nVORN_GATEWAY_NOT_FOUND_ALREADY_CLEAN");
  EXPECT_EQ(sh("stat -c '%s %Y' /root/vorn-backups/vorn-gateway-removed.tgz"), archive_state);
}

// An empty folder is removed but not archived. The answer is VORN_GATEWAY_REMOVED and not the
// already clean one, because there was something to delete.
TEST_F(RemovalOnHost, RemovalOfAnEmptyFolder) {
  sh("mkdir -p /opt/vorn-gateway");
  Json body = job("remove_gateway");
  body["backup_confirmed"] = true;
  EXPECT_EQ(remove_gateway_via_agent(body)["output"],
            "VORN_GATEWAY_ARCHIVE=none\nVORN_GATEWAY_REMOVED");
  EXPECT_FALSE(exists("/opt/vorn-gateway"));
}

// The port is looked at after the archive is made and the folder is deleted. A failure at this
// point therefore leaves the controller without the gateway's files but with their archive, and
// the failure text names that archive.
TEST_F(RemovalOnHost, RemovalFailsWhileAnotherProgramAnswersOnThePort) {
  occupy_gateway_port();
  sh("mkdir -p /opt/vorn-gateway && echo x >/opt/vorn-gateway/server.py");
  Json body = job("remove_gateway");
  body["backup_confirmed"] = true;
  const std::string text = failure_of(remove_gateway_via_agent, body);
  EXPECT_NE(text.find("VORN_GATEWAY_ARCHIVE=/root/vorn-backups/vorn-gateway-removed.tgz"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("VORN_GATEWAY_REMOVE_ERROR: port 8088 still answers"), std::string::npos)
      << text;
  EXPECT_EQ(cloud_.progress_reports(),
            reports({{"preflight", "running"}, {"remove", "running"}, {"remove", "failed"}}));
  EXPECT_FALSE(exists("/opt/vorn-gateway"));
  EXPECT_TRUE(exists("/root/vorn-backups/vorn-gateway-removed.tgz"));

  // Without curl the port is not looked at.
  hide_command("/usr/bin/curl");
  // The other program still holds the port, so this success depends on curl being hidden. The
  // folder went in the first attempt, hence no archive and the already clean answer.
  EXPECT_EQ(remove_gateway_via_agent(body)["output"],
            "VORN_GATEWAY_ARCHIVE=none\nVORN_GATEWAY_NOT_FOUND_ALREADY_CLEAN");
}

// Follows the order of the steps: the credentials file is read first, then the install URL is
// judged, and only then is the token sent to the cloud. The empty request list after the foreign
// URL shows that nothing was sent before that check.
TEST_F(RemovalOnHost, ConnectExistingHandsTheFileToTheCloud) {
  Json body = job("connect_existing");
  EXPECT_EQ(failure_of(connect_existing, body), "VORN Gateway cloud.json was not found on WB");

  sh("mkdir -p /opt/vorn-gateway && cat >/opt/vorn-gateway/cloud.json",
     Json{{"gateway_id", "gw-old"}, {"gateway_token", kGatewayToken}}.dump());
  body["install_url"] = "https://example.net/integrator";
  EXPECT_EQ(failure_of(connect_existing, body), "Unexpected VORN install URL");
  EXPECT_TRUE(cloud_.requests().empty());

  body["install_url"] = cloud_.install_url();
  // The cloud's refusal repeats the token in its body. The failure has to keep the status for the
  // user while the token is kept out of the text.
  cloud_.answer("POST", "/connect-existing",
                {{"status", 403}, {"body", Json{{"token", kGatewayToken}}.dump()}});
  const std::string refused = failure_of(connect_existing, body);
  EXPECT_EQ(refused.rfind("Cloud returned 403: ", 0), 0u) << refused;
  expect_no_secret(refused);

  cloud_.answer("POST", "/connect-existing", {{"status", 200}, {"body", R"({"linked": "да"})"}});
  cloud_.clear_requests();
  const Json result = connect_existing(body);
  EXPECT_EQ(result, (Json{{"ok", true},
                          {"mode", "connect_existing"},
                          {"gateway_id", "gw-old"},
                          {"cloud", {{"linked", "да"}}}}));
  const std::vector<Json> sent = cloud_.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The job token is escaped as one path segment: the space becomes %20, the slash %2F, and the
  // letter Ж its two UTF-8 bytes, %D0%96. An unescaped slash would split the token into two
  // segments.
  EXPECT_EQ(sent[0]["path"], "/install/job%20tok%2F%D0%96-canary-7731/connect-existing");
  // The names gateway_id and gateway_token from the file are sent as existing_gateway_id and
  // existing_gateway_token.
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()),
            (Json{{"existing_gateway_id", "gw-old"}, {"existing_gateway_token", kGatewayToken}}));

  // A cloud that repeats what it was sent, under the name it was sent by and
  // inside a text: the answer goes back masked.
  const Json echo = {{"linked", true},
                     {"received", {{"existing_gateway_token", kGatewayToken}}},
                     {"note", std::string("stored ") + kGatewayToken + " for the job"}};
  cloud_.answer("POST", "/connect-existing", {{"status", 200}, {"body", echo.dump()}});
  // Has to be opened before the call and stay alive during it. The answer is then expected to be
  // masked in two ways: the whole value under a token's name, and only the token itself inside the
  // note, whose other words stay.
  const secrets::Scope request_secrets;
  const Json echoed = connect_existing(body);
  EXPECT_EQ(echoed["cloud"], (Json{{"linked", true},
                                   {"received", {{"existing_gateway_token", "***"}}},
                                   {"note", "stored *** for the job"}}));
}

}  // namespace
}  // namespace vorn::wirenboard
