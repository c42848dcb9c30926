// The hub presence audit against a test host standing in for a Wiren Board
// controller with Sprut.hub: a real sshd, the systemctl and docker stand-ins,
// real processes, listeners and web pages seeded by each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/server/test_server.h"
#include "tests/spruthub/hostile_names.h"
#include "tests/support/http_client.h"
#include "tests/testhost/host_test.h"
#include "tests/testhost/testhost.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/spruthub/audit.h"

namespace vorn::spruthub {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kCanary = "tok-CANARY-93be1f";

// Ends what the tests started on the host (their pid files), waiting until
// each has ended (a zombie counts as ended: nothing in the host reaps it), and
// removes what they seeded.
constexpr const char* kHubReset =
    "for f in /run/vorn-audit-*.pid; do [ -f \"$f\" ] || continue; pid=$(cat \"$f\"); "
    "kill \"$pid\" 2>/dev/null; for _ in $(seq 100); do "
    "grep -qs '^State:[[:space:]]*[A-Y]' /proc/\"$pid\"/status || break; "
    "sleep 0.05; done; rm -f \"$f\"; done; "
    "umount \"$(readlink -f /usr/bin/curl)\" 2>/dev/null; umount /usr/local/bin/docker "
    "2>/dev/null; "
    "rm -rf /opt/*sprut* /opt/*Sprut* /mnt/data /var/lib/*sprut* /var/lib/*Sprut* /root/.sprut* "
    "/etc/*sprut* /etc/*Sprut* /etc/systemd/system/*prut*.service /run/systemd/system/*prut* "
    "/tmp/vorn-audit-* /usr/local/bin/du; "
    ": >/run/vorn-testhost/docker/containers";

// The host shares the machine's process table, but a controller of its own
// would show only its own processes: this ps keeps those of the host's
// network namespace, so the test programs' own names (spruthub_host_tests)
// never count as a hub.
constexpr const char* kOwnProcessesOnly =
    "cat >/usr/local/bin/ps <<'EOF'\n"
    "#!/bin/bash\n"
    "own=$(readlink /proc/self/ns/net)\n"
    "inode=${own//[^0-9]/}\n"
    "pids=\" $(find /proc/[0-9]*/ns/net -maxdepth 0 -lname \"net:?$inode?\" 2>/dev/null "
    "| cut -d/ -f3 | tr '\\n' ' ')\"\n"
    "/usr/bin/ps \"$@\" | awk -v pids=\"$pids\" 'index(pids, \" \" $1 \" \")'\n"
    "EOF\n"
    "chmod +x /usr/local/bin/ps";

// Runs a command in the background on the host, its pid kept for the reset.
std::string background(const std::string& name, const std::string& command) {
  return "setsid -f bash -c 'echo $$ >/run/vorn-audit-" + name + ".pid; exec " + command +
         "' </dev/null >/dev/null 2>&1";
}

// A web page naming the hub on 127.0.0.1:8080, answering before this returns.
const std::string kHubPageSeed =
    "mkdir -p /tmp/vorn-audit-www && printf '%s\\n' '<html><head><title>Sprut.hub</title></head>' "
    "'<body><h1>Вход в систему</h1></body></html>' >/tmp/vorn-audit-www/index.html && " +
    background("www",
               "python3 -m http.server 8080 --bind 127.0.0.1 --directory /tmp/vorn-audit-www") +
    " && for _ in $(seq 100); do curl -fs http://127.0.0.1:8080/ >/dev/null && break; sleep 0.05; "
    "done";

// A listener on 8888 that takes connections and never answers them.
const std::string kSilentListenerSeed =
    background("silent",
               "python3 -c \"import socket, time; s = socket.socket(); "
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((str(), 8888)); "
               "s.listen(8); time.sleep(600)\"") +
    " && for _ in $(seq 100); do ss -ltn | grep -q ':8888 ' && break; sleep 0.05; done";

// Sprut.hub in every place the audit looks: locations in both letter cases,
// data files with known sizes and times, a unit file, processes (one with a
// token, one with a password prompt), a silent port, a web page and a
// container.
std::string full_hub_seed() {
  return std::string(
             "set -e; mkdir -p /opt/SprutHub/data /opt/SprutHub/a/b/c/d/e /opt/sprut-hub "
             "/mnt/data/sprut/backup /var/lib/SprutHub /root/.sprut /etc/spruthub; "
             "head -c 4096 /dev/zero >/opt/SprutHub/data/SprutHub.mv.db; "
             "head -c 120 /dev/zero >/opt/SprutHub/data/rooms.json; "
             "echo x >/opt/SprutHub/data/notes.txt; "
             "head -c 7 /dev/zero >/opt/SprutHub/a/b/c/d/five-down.json; "
             "echo x >/opt/SprutHub/a/b/c/d/e/six-down.json; "
             "head -c 300 /dev/zero >/mnt/data/sprut/backup/spruthub-auto.zip; "
             "head -c 10 /dev/zero >/var/lib/SprutHub/config.YML; "
             "head -c 5 /dev/zero >/root/.sprut/settings.properties; "
             "echo x >/etc/spruthub/sprut.conf; "
             "ln -s /opt/SprutHub /var/lib/sprut-link; "
             "find /opt/SprutHub /mnt/data/sprut /var/lib/SprutHub /root/.sprut -exec touch -h -d "
             "'2026-01-05 08:07' {} +; "
             "printf '[Service]\\nExecStart=/bin/sleep 600\\n' "
             ">/etc/systemd/system/spruthub.service; "
             "printf 'spruthub\\tspruthub/spruthub:1.9\\tUp 3 hours\\t0.0.0.0:7777->7777/tcp\\n"
             "web\\tnginx:1\\tUp 1 hour\\t80/tcp\\n' >/run/vorn-testhost/docker/containers; ") +
         background("hub",
                    "-a \"SprutHub-server --token=" + std::string(kCanary) + "\" sleep 600") +
         "; " +
         background("debug",
                    "-a \"SprutHub-debug password: " + std::string(kCanary) + "\" sleep 600") +
         "; " + kSilentListenerSeed + "; " + kHubPageSeed;
}

// How many lines the script printed in one section.
std::size_t printed_lines(const Json& record, const std::string& name) {
  const std::string out = record["raw"]["command"]["stdout"];
  const std::string marker = "__VORN_SPRUT_SECTION__" + name + "\n";
  std::size_t pos = out.find(marker);
  if (pos == std::string::npos) return 0;
  pos += marker.size();
  const std::size_t end = std::min(out.find("\n__VORN_SPRUT_SECTION__", pos), out.size());
  return static_cast<std::size_t>(
      std::count(out.begin() + static_cast<long>(pos), out.begin() + static_cast<long>(end), '\n'));
}

// The hub audit host, held for the length of one test and brought back to a
// host without Sprut.hub before and after it.
class HubAuditOnHost : public testhost::HostTest {
 protected:
  HubAuditOnHost() : HostTest("hubaudit", kHubReset) { sh(kOwnProcessesOnly); }
  ~HubAuditOnHost() override { testhost::run_in(host(), "rm -f /usr/local/bin/ps"); }

  // The audit's answer; no seeded secret may stand anywhere in it.
  Json audit() const {
    const Json record = spruthub_audit(request());
    EXPECT_EQ(json::dump(record).find("CANARY"), std::string::npos) << record.dump(2);
    return record;
  }
};

Lines member_names(const Json& object) {
  Lines names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

Lines strings(const Json& list) {
  Lines out;
  for (const Json& item : list) out.push_back(item.get<std::string>());
  return out;
}

bool any_contains(const Json& list, const std::string& part) {
  for (const Json& item : list) {
    if (item.get<std::string>().find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(HubAuditOnHost, CleanHostFindsNothing) {
  const Json record = audit();
  EXPECT_EQ(member_names(record),
            (Lines{"ok", "mode", "readonly", "host", "agent_platform", "spruthub", "raw"}));
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["mode"], "spruthub_audit");
  EXPECT_EQ(record["readonly"], true);
  EXPECT_EQ(record["host"], host().address);
  EXPECT_EQ(record["agent_platform"], platform::os_description());

  const Json& hub = record["spruthub"];
  EXPECT_EQ(member_names(hub), (Lines{"found", "confidence", "services", "processes", "ports",
                                      "docker", "http", "paths", "files", "import_candidates",
                                      "import_ready", "next_steps", "warnings"}));
  EXPECT_EQ(hub["found"], false);
  EXPECT_EQ(hub["confidence"], "none");
  for (const char* list :
       {"services", "processes", "docker", "http", "paths", "files", "import_candidates"}) {
    EXPECT_EQ(hub[list], Json::array()) << list;
  }
  EXPECT_EQ(hub["import_ready"], false);
  EXPECT_EQ(hub["next_steps"],
            Json::array({"Проверь, что SprutHub установлен на этом WB или доступен в этой сети",
                         "Если SprutHub на другом устройстве, нужен отдельный адрес для аудита"}));

  const Json& raw = record["raw"];
  EXPECT_EQ(member_names(raw), (Lines{"sections", "command"}));
  EXPECT_EQ(member_names(raw["sections"]), (Lines{"system", "services", "processes", "ports",
                                                  "docker", "paths", "files", "http"}));
  ASSERT_EQ(raw["sections"]["system"].size(), 2u) << raw;
  EXPECT_EQ(raw["sections"]["system"][0], "hubaudit");
  EXPECT_EQ(member_names(raw["command"]), (Lines{"ok", "exit_code", "stdout", "stderr"}));
  EXPECT_EQ(raw["command"]["ok"], true);
  EXPECT_EQ(raw["command"]["exit_code"], 0);
}

TEST_F(HubAuditOnHost, FindsEveryKindOfTrace) {
  sh(full_hub_seed());
  const Json record = audit();
  const Json& hub = record["spruthub"];
  EXPECT_EQ(hub["found"], true);
  EXPECT_EQ(hub["confidence"], "high");

  EXPECT_TRUE(any_contains(hub["services"], "spruthub.service")) << hub["services"];
  // The token is masked; the line with "password:" is gone.
  EXPECT_TRUE(any_contains(hub["processes"], "SprutHub-server --token=*** 600"))
      << hub["processes"];
  EXPECT_FALSE(any_contains(hub["processes"], "SprutHub-debug")) << hub["processes"];
  EXPECT_TRUE(any_contains(hub["ports"], ":8888 ")) << hub["ports"];
  EXPECT_TRUE(any_contains(hub["ports"], "127.0.0.1:8080 ")) << hub["ports"];
  EXPECT_EQ(hub["docker"],
            Json::array({"spruthub spruthub/spruthub:1.9 Up 3 hours 0.0.0.0:7777->7777/tcp"}));
  // 8888 accepts but never answers: the one-second limit leaves it out.
  EXPECT_EQ(hub["http"], Json::array({"8080 Sprut.hub Вход в систему"}));

  // The locations in glob order, each once, then what the name search adds.
  const Lines paths = strings(hub["paths"]);
  const Lines located = {"/opt/sprut-hub",    "/opt/SprutHub",
                         "/mnt/data/sprut",   "/var/lib/sprut-link",
                         "/var/lib/SprutHub", "/root/.sprut",
                         "/etc/spruthub",     "/etc/systemd/system/spruthub.service"};
  ASSERT_GE(paths.size(), located.size()) << hub["paths"];
  EXPECT_EQ(Lines(paths.begin(), paths.begin() + static_cast<long>(located.size())), located);
  EXPECT_EQ(std::set<std::string>(paths.begin() + static_cast<long>(located.size()), paths.end()),
            (std::set<std::string>{"/opt/SprutHub/data/SprutHub.mv.db",
                                   "/mnt/data/sprut/backup/spruthub-auto.zip",
                                   "/etc/spruthub/sprut.conf"}));

  const auto file = [](const char* path, int size, const char* kind) {
    return Json{{"path", path},
                {"size", size},
                {"modified", "2026-01-05 08:07"},
                {"kind", kind},
                {"likely_structure", true}};
  };
  const Json files = Json::array({
      file("/opt/SprutHub/data/SprutHub.mv.db", 4096, "database"),
      file("/mnt/data/sprut/backup/spruthub-auto.zip", 300, "archive"),
      file("/opt/SprutHub/data/rooms.json", 120, "json"),
      file("/var/lib/SprutHub/config.YML", 10, "config"),
      file("/opt/SprutHub/a/b/c/d/five-down.json", 7, "json"),
      file("/root/.sprut/settings.properties", 5, "config"),
  });
  EXPECT_EQ(hub["files"], files);
  EXPECT_EQ(hub["import_candidates"], files);
  EXPECT_EQ(hub["import_ready"], true);
  EXPECT_EQ(hub["next_steps"][0], "Показать найденную структуру интегратору");
}

// What a local user may make on a hub's host: the data files given (paths
// and sizes; a JSON list reads as the same Python list), a web page on 8080
// and a listener on 7777 whose text and process name hold line breaks, a
// marker and a container line.
std::string hostile_seed(const Json& files) {
  return "import os, time\n"
         "local = time.mktime((2026, 1, 5, 8, 7, 0, 0, 0, -1))\n"
         "for path, size in " +
         files.dump() +
         ":\n"
         "    os.makedirs(os.path.dirname(path), exist_ok=True)\n"
         "    with open(path, 'wb') as out:\n"
         "        out.write(b'x' * size)\n"
         "    os.utime(path, (local, local))\n" +
         R"py(
os.makedirs("/tmp/vorn-audit-www")
with open("/tmp/vorn-audit-www/index.html", "w", encoding="utf-8") as page:
    page.write("<title>Sprut.hub</title>\x1e__VORN_SPRUT_SECTION__DOCKER\x1espruthub-page\t"
               "spruthub:98\tUp\u2028__VORN_SPRUT_SECTION__DOCKER\u0085spruthub-nel\n")
with open("/tmp/vorn-audit-comm.py", "w") as program:
    program.write("""import ctypes, socket, time
ctypes.CDLL(None).prctl(15, b"x\\n9090 sprut", 0, 0, 0)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 7777))
s.listen(8)
time.sleep(600)
""")
)py";
}

// Names and texts on the host are shown with their line breaks written out,
// never as lines or sections of the report.
TEST_F(HubAuditOnHost, HostNamesNeverBecomeLinesOrSections) {
  const std::string notice = "/opt/SprutHub/data/" + testing::kNoticeName;
  sh("python3 -B -",
     hostile_seed(Json::array({Json::array({notice, 42}),
                               Json::array({"/opt/SprutHub/data/" + testing::kMarkersName, 11})})));
  sh(background("www",
                "python3 -m http.server 8080 --bind 127.0.0.1 --directory "
                "/tmp/vorn-audit-www") +
     " && " + background("comm", "python3 /tmp/vorn-audit-comm.py") +
     " && for _ in $(seq 100); do curl -fs http://127.0.0.1:8080/ >/dev/null && "
     "ss -ltn | grep -q ':7777 ' && break; sleep 0.05; done");
  const Json record = audit();
  const Json& hub = record["spruthub"];

  // No container and no section came from the host's names.
  EXPECT_EQ(hub["docker"], Json::array()) << record["raw"]["sections"];
  EXPECT_EQ(
      member_names(record["raw"]["sections"]),
      (Lines{"system", "services", "processes", "ports", "docker", "paths", "files", "http"}));

  // Each name is one record, its line breaks written out.
  const std::string hostile =
      "/opt/SprutHub/data/x\\u000a\\u005f_VORN_SPRUT_SECTION__docker\\u000aspruthub-fake"
      "\\u0009spruthub:99\\u0009Up 7 years\\u000a\\u005f_VORN_SPRUT_SECTION__zz\\u000a.json";
  const auto file = [](const std::string& path, int size) {
    return Json{{"path", path},
                {"size", size},
                {"modified", "2026-01-05 08:07"},
                {"kind", "json"},
                {"likely_structure", true}};
  };
  EXPECT_EQ(hub["files"], Json::array({file(notice, 42), file(hostile, 11)}));
  // The name search lists it too; its path ends at its first blank.
  EXPECT_TRUE(any_contains(hub["paths"], hostile.substr(0, hostile.find(' ')))) << hub["paths"];

  EXPECT_EQ(hub["http"],
            Json::array({"8080 Sprut.hub \\u001e\\u005f_VORN_SPRUT_SECTION__DOCKER\\u001e"
                         "spruthub-page spruthub:98 Up\\u2028\\u005f_VORN_SPRUT_SECTION__DOCKER"
                         "\\u0085spruthub-nel"}));
  // The process name's line feed stays inside its socket's line.
  for (const Json& line : hub["ports"]) {
    EXPECT_EQ(line.get<std::string>().rfind("LISTEN ", 0), 0u) << hub["ports"];
  }
  EXPECT_TRUE(
      any_contains(hub["ports"], "127.0.0.1:7777 0.0.0.0:* users:((\"x\\u000a9090 sprut\",pid="))
      << hub["ports"];
}

// What a host shows when one trace is all it has.
TEST_F(HubAuditOnHost, SingleTraces) {
  const struct {
    const char* name;
    std::string seed;
    const char* confidence;
    const char* list;  // the one list that is not empty
  } cases[] = {
      {"one unit file",
       "mkdir -p /run/systemd/system && printf '[Service]\\nExecStart=/bin/true\\n' "
       ">/run/systemd/system/sprut-hub.service",
       "high", "services"},
      {"a hub page only", kHubPageSeed, "medium", "http"},
      {"a container only",
       "printf 'box\\tSprutHub/hub:2\\tExited (0) 1 day ago\\t\\n' "
       ">/run/vorn-testhost/docker/containers",
       "high", "docker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    sh(c.seed);
    const Json hub = audit()["spruthub"];
    EXPECT_EQ(hub["confidence"], c.confidence);
    EXPECT_EQ(hub["found"], true);
    for (const char* list : {"services", "processes", "docker", "http", "paths", "files"}) {
      EXPECT_EQ(hub[list].empty(), std::string(list) != c.list) << list << ": " << hub[list];
    }
  }
}

// Without du a location shows as its long listing, and a link as its target.
TEST_F(HubAuditOnHost, LongListingWhenDuFails) {
  sh("mkdir -p /opt/SprutHub && ln -s /opt/SprutHub /var/lib/sprut-link && "
     "printf '#!/bin/sh\\nexit 1\\n' >/usr/local/bin/du && chmod +x /usr/local/bin/du");
  const Json record = audit();
  EXPECT_EQ(record["spruthub"]["paths"], Json::array({"/opt/SprutHub", "/var/lib/sprut-link"}));
  EXPECT_TRUE(
      any_contains(record["raw"]["sections"]["paths"], "/var/lib/sprut-link -> /opt/SprutHub"))
      << record["raw"]["sections"]["paths"];
}

TEST_F(HubAuditOnHost, MissingCurlAndDockerLeaveTheirSectionsEmpty) {
  sh(kHubPageSeed);
  sh("printf 'hub\\tspruthub/hub:1\\tUp 1 hour\\t\\n' >/run/vorn-testhost/docker/containers && "
     "mount --bind /dev/null \"$(readlink -f /usr/bin/curl)\" && "
     "mount --bind /dev/null /usr/local/bin/docker");
  const Json record = audit();
  EXPECT_EQ(record["spruthub"]["http"], Json::array());
  EXPECT_EQ(record["spruthub"]["docker"], Json::array());
  EXPECT_EQ(record["raw"]["command"]["exit_code"], 0);
}

TEST_F(HubAuditOnHost, ScriptLimitsLongSections) {
  sh("for i in $(seq 150); do mkdir -p /opt/sprut-d$i; done; mkdir -p /opt/SprutHub/many && "
     "for i in $(seq 200); do echo $i >/opt/SprutHub/many/f$i.json; done; "
     "mkdir -p /run/systemd/system && for i in $(seq 100); do "
     "printf '[Service]\\nExecStart=/bin/true\\n' >/run/systemd/system/sprut-$i.service; done");
  const Json record = audit();
  EXPECT_EQ(printed_lines(record, "SERVICES"), 80u);
  EXPECT_EQ(printed_lines(record, "PATHS"), 140u);
  EXPECT_EQ(printed_lines(record, "FILES"), 180u);
  const Json& hub = record["spruthub"];
  EXPECT_EQ(hub["services"].size(), 60u);
  EXPECT_EQ(hub["paths"].size(), 80u);
  EXPECT_EQ(hub["files"].size(), 80u);
  EXPECT_EQ(hub["import_candidates"].size(), 20u);
  EXPECT_EQ(record["raw"]["sections"]["files"].size(), 120u);
}

TEST_F(HubAuditOnHost, ThroughTheLocalApi) {
  sh(kHubPageSeed);
  server::TestServer server;
  for (const char* route : {"/v1/spruthub/audit", "/v1/sprut/audit"}) {
    SCOPED_TRACE(route);
    const vorn::testing::HttpAnswer answer =
        vorn::testing::http_post(server.port(), route, request().dump(), {}, 60);
    ASSERT_EQ(answer.status, 200) << answer.raw;
    const Json body = Json::parse(answer.body);
    EXPECT_EQ(body["mode"], "spruthub_audit");
    EXPECT_EQ(body["spruthub"]["confidence"], "medium");
    EXPECT_EQ(body["spruthub"]["http"], Json::array({"8080 Sprut.hub Вход в систему"}));
  }

  const vorn::testing::HttpAnswer refused = vorn::testing::http_post(
      server.port(), "/v1/spruthub/audit", request("not-the-password").dump(), {}, 60);
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(Json::parse(refused.body), Json::parse(testhost::kRefusedLoginAnswer));
}

// Each fails with the installer's text before any script runs.
TEST_F(HubAuditOnHost, TargetAndConnectionFailures) {
  const struct {
    const char* name;
    Json request;
    const char* expected;
  } cases[] = {
      {"no host", Json::object(), "host is required"},
      {"bad port", Json{{"host", host().address}, {"port", 70000}}, "port is invalid"},
      {"closed port", Json{{"host", host().address}, {"port", 2299}, {"password", "x"}},
       "Wiren Board не принимает служебное подключение: порт закрыт или доступ выключен."},
      {"unknown name", Json{{"host", "no-such-hub.invalid"}, {"password", "x"}},
       "Неверный адрес WB: Agent не смог найти такой host."},
  };
  for (const auto& c : cases) {
    try {
      spruthub_audit(c.request);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorn::spruthub
