// The backup-archive preview against a test host standing in for a Sprut.hub
// host: archives seeded in the hub's folders, read over a real sshd by the
// host's own python3.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/test_server.h"
#include "tests/spruthub/hostile_names.h"
#include "tests/support/failure_text.h"
#include "tests/support/http_client.h"
#include "tests/testhost/host_test.h"
#include "tests/testhost/testhost.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/proposal/proposal.h"
#include "vorn_agent/spruthub/archive_preview.h"

namespace vorn::spruthub {
namespace {

// What the tests seed, and the python3 they hide, taken away again.
constexpr const char* kPreviewReset =
    "umount \"$(readlink -f /usr/bin/python3)\" 2>/dev/null; "
    "rm -rf /opt/*sprut* /opt/*Sprut* /opt/*makesimple* /mnt/data /var/lib/*sprut* "
    "/var/lib/*Sprut* "
    "/root/.sprut*";

// Builds archives on the host with its python3: `python3 - KIND PATH`.
// KIND is "zip" or a tarfile write mode ("w", "w:gz", "w:bz2", "w:xz").
// Its JSON is written as UTF-8, as the hub writes its own files.
constexpr const char* kArchiveBuilder = R"(import functools, io, json, os, sys, tarfile, zipfile
kind, path = sys.argv[1], sys.argv[2]
json.dumps = functools.partial(json.dumps, ensure_ascii=False)
big = json.dumps({"devices": [{"name": "Huge", "type": "relay",
                               "topic": "/devices/huge/controls/K1"}], "pad": "x" * 3145728})
deep = {"name": "Eight", "room": "Cellar"}
for level in range(8, 0, -1):
    deep = {"l%d" % level: deep}
members = [
    ("SprutHub/data/rooms.json", json.dumps({"rooms": [{"name": "Кухня"}, {"name": "Hall"}]})),
    ("SprutHub/data/accessories.json", json.dumps({"accessories": [
        {"name": "Lamp", "room": "Kitchen", "type": "Lightbulb",
         "services": [{"characteristics": [{"control": "/devices/wb-mr6c_1/controls/K1"}]}]},
        {"name": "Термометр", "room": "Кухня", "type": "TemperatureSensor",
         "topic": "/devices/wb-msw-v3_21/controls/Temperature"},
        {"name": "Door KEY", "room": "Hall", "type": "Lock"},
    ]})),
    ("SprutHub/data/deep.json", json.dumps(deep)),
    ("SprutHub/config/hub.properties", "name = Keyboard hub\nlabel = my apikey\n"),
    ("SprutHub/Templates/Relay/template.json", "{}"),
    ("SprutHub/templates/lower/template.json", "{}"),
    ("SprutHub/data/devices-big.json", big),
    ("/etc/devices.json", json.dumps({"name": "Absolute", "type": "relay"})),
    ("SprutHub/../devices.json", json.dumps({"name": "Climber", "type": "relay"})),
]
os.makedirs(os.path.dirname(path), exist_ok=True)
if kind == "zip":
    with zipfile.ZipFile(path + ".partial", "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
else:
    with tarfile.open(path + ".partial", kind) as t:
        for name, data in members:
            raw = data.encode()
            info = tarfile.TarInfo(name)
            info.size = len(raw)
            t.addfile(info, io.BytesIO(raw))
os.rename(path + ".partial", path)
)";

// The top-level members of an answer, in the order they must come. The tests compare this list
// with member_names as a vector, so a member that is added, dropped or moved makes them fail.
const char* const kResultMembers[] = {"ok",       "mode", "readonly", "host", "agent_platform",
                                      "spruthub", "raw"};

// Walks the object in its own iteration order and does not sort, so comparing the result also
// checks the order of the members.
std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

// An item without a name gives "?" and keeps its place, so a missing name shows up as a difference
// and does not shift the names after it.
std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> names;
  for (const Json& item : list) names.push_back(item.value("name", std::string("?")));
  return names;
}

// Hands kPreviewReset to HostTest as the clean-up of these tests. A test that seeds a place the
// reset does not cover has to extend it, or a later test could find the leftover archive.
class PreviewOnHost : public testhost::HostTest {
 protected:
  PreviewOnHost() : HostTest("hubprev", kPreviewReset) {}

  // Feeds kArchiveBuilder to python3 on stdin, with kind and path as its arguments. Both go into
  // the shell line unquoted, so they must be plain words without spaces or shell characters. The
  // builder writes to path + ".partial" and renames at the end, so an unfinished archive does not
  // appear under the final name.
  void seed_archive(const std::string& kind, const std::string& path) const {
    sh("python3 -B - " + kind + " " + path, kArchiveBuilder);
  }

  std::string failure_of(const Json& body) const {
    return vorn::testing::failure_text([&] { spruthub_preview(body); });
  }
};

TEST_F(PreviewOnHost, NoArchiveGivesTheEmptyResult) {
  // Folders of the hub without any archive in them.
  sh("mkdir -p /opt/SprutHub/data && echo '{}' >/opt/SprutHub/data/rooms.json");
  // Finding nothing to read is a success with an answer of full shape, not a failure.
  const Json result = spruthub_preview(request());
  EXPECT_EQ(member_names(result),
            std::vector<std::string>(std::begin(kResultMembers), std::end(kResultMembers)));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["mode"], "spruthub_preview");
  EXPECT_EQ(result["readonly"], true);
  EXPECT_EQ(result["host"], host().address);
  EXPECT_EQ(result["agent_platform"], platform::os_description());

  const Json& findings = result["spruthub"];
  EXPECT_EQ(findings["source"], nullptr);
  EXPECT_EQ(findings["selected_archive"], nullptr);
  EXPECT_EQ(findings["entry_count"], 0);
  // The program's report for this case holds just four of these lists (archives, rooms, devices,
  // mqtt_topics), as the raw output below shows. The other four must still come out as empty
  // arrays, so that a reader of the answer can rely on their being there.
  for (const char* name : {"archives", "top_dirs", "templates", "candidate_files",
                           "inspected_files", "rooms", "devices", "mqtt_topics"}) {
    EXPECT_EQ(findings[name], Json::array()) << name;
  }
  EXPECT_EQ(findings["counts"], Json::parse(R"({"archives": 0, "templates": 0, "rooms": 0,
      "devices": 0, "mqtt_topics": 0, "proposal_rooms": 0, "proposal_devices": 0,
      "proposal_roles": 0})"));
  // With no archive the proposal is the one built from an empty object; it is neither null nor
  // left out.
  EXPECT_EQ(findings["vorn_proposal"], proposal::spruthub_vorn_proposal(Json::object()));
  EXPECT_EQ(findings["draft_ready"], false);
  EXPECT_EQ(findings["review_ready"], false);
  EXPECT_EQ(findings["warnings"], Json::array({"No SprutHub backup archives were found."}));

  const Json& command = result["raw"]["command"];
  EXPECT_EQ(member_names(command),
            (std::vector<std::string>{"ok", "exit_code", "stdout", "stderr"}));
  EXPECT_EQ(command["ok"], true);
  EXPECT_EQ(command["exit_code"], 0);
  // Compared as parsed JSON, so the spacing of the program's output does not matter, while a
  // member too many or too few does.
  EXPECT_EQ(Json::parse(command["stdout"].get<std::string>()),
            Json::parse(R"({"archives": [], "devices": [], "mqtt_topics": [], "ok": true,
                "readonly": true, "rooms": [], "source": null,
                "warnings": ["No SprutHub backup archives were found."]})"));
}

TEST_F(PreviewOnHost, ReadsTheBestArchiveOnly) {
  const std::string best = "/opt/SprutHub/backup/spruthub-auto-20261220.zip";
  seed_archive("zip", best);
  seed_archive("w:gz", "/var/lib/sprut-old/archive.tar.gz");
  // Older, and not an archive at all: never opened.
  sh("mkdir -p /mnt/data/makesimple && echo junk >/mnt/data/makesimple/old.bak && "
     "touch -d 2020-01-01 /mnt/data/makesimple/old.bak");

  const Json result = spruthub_preview(request());
  // The password handed in stands nowhere in the answer.
  EXPECT_EQ(json::dump(result).find(testhost::password()), std::string::npos);
  const Json& findings = result["spruthub"];
  EXPECT_EQ(findings["source"], (Json{{"path", best}, {"type", "zip_archive"}}));
  EXPECT_EQ(findings["selected_archive"]["path"], best);
  // The path holds "spruthub", worth 13, and "backup", worth 3, which makes 16. The packed file
  // stays below one MiB, since its large member is mostly one repeated letter, so size adds
  // nothing.
  EXPECT_EQ(findings["selected_archive"]["score"], 16);
  std::vector<std::string> paths;
  for (const Json& candidate : findings["archives"]) paths.push_back(candidate["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{best, "/var/lib/sprut-old/archive.tar.gz",
                                             "/mnt/data/makesimple/old.bak"}));

  // "/etc/..." and "SprutHub/../..." are not entries.
  EXPECT_EQ(findings["entry_count"], 7);
  // The builder writes nine members; the two unsafe names drop out and the other seven all lie
  // under SprutHub.
  EXPECT_EQ(findings["top_dirs"], Json::parse(R"([{"entries": 7, "name": "SprutHub"}])"));
  // The folder name is matched with its capital letter: "SprutHub/Templates/Relay" gives a
  // template, "SprutHub/templates/lower" does not.
  EXPECT_EQ(findings["templates"], Json::array({"Relay"}));
  // The 3 MiB of padding puts this member over the size limit for reading. It keeps its first
  // place in the list but is marked as skipped, so its device "Huge" and the topic of that device
  // are missing from the lists below.
  EXPECT_EQ(findings["inspected_files"][0],
            Json::parse(R"({"kind": "json", "name": "SprutHub/data/devices-big.json",
                            "skipped": "large_file"})"));
  EXPECT_EQ(findings["rooms"], Json::parse(R"([
      {"name": "Кухня", "source": "SprutHub/data/rooms.json"},
      {"name": "Hall", "source": "SprutHub/data/rooms.json"},
      {"name": "Lamp", "source": "SprutHub/data/accessories.json"},
      {"name": "Термометр", "source": "SprutHub/data/accessories.json"},
      {"name": "[redacted]", "source": "SprutHub/data/accessories.json"}])"));
  // The first three come from walking the JSON of the accessories. The last two are picked out of
  // the text: "Keyboard hub" from the properties file, where "key" is not a word of its own, and
  // "Eight", which lies eight objects down and is too deep for the walk. The label "my apikey"
  // looks like a secret and gives no device.
  EXPECT_EQ(names_of(findings["devices"]),
            (std::vector<std::string>{"Lamp", "Термометр", "[redacted]", "Keyboard hub", "Eight"}));
  EXPECT_EQ(findings["devices"][0], Json::parse(R"({"name": "Lamp", "room": "Kitchen",
                            "source": "SprutHub/data/accessories.json",
                            "topics": ["/devices/wb-mr6c_1/controls/K1"], "type": "Lightbulb"})"));
  EXPECT_EQ(findings["mqtt_topics"], Json::parse(R"(["/devices/wb-mr6c_1/controls/K1",
      "/devices/wb-msw-v3_21/controls/Temperature"])"));

  // The proposal is built from the same report.
  const Json preview = {{"rooms", findings["rooms"]},
                        {"devices", findings["devices"]},
                        {"mqtt_topics", findings["mqtt_topics"]},
                        {"source", findings["source"]}};
  // Rebuilt from four members of the answer alone. Equality with the answer's own proposal means
  // that the other members of the report make no difference to it here.
  const Json proposal = proposal::spruthub_vorn_proposal(preview);
  EXPECT_EQ(findings["vorn_proposal"], proposal);
  EXPECT_EQ(proposal["source_path"], best);
  EXPECT_EQ(findings["counts"]["proposal_devices"], proposal["summary"]["devices"]);
  EXPECT_EQ(findings["counts"]["devices"], 5);
  EXPECT_EQ(findings["draft_ready"], true);
  EXPECT_EQ(findings["review_ready"], true);
  // parser_ready is a member of the program's own report, so it is looked up in the raw output and
  // not among the findings.
  EXPECT_EQ(Json::parse(result["raw"]["command"]["stdout"].get<std::string>())["parser_ready"],
            true);
}

// The preview reads archives and lists members whatever their names, as they
// are.
TEST_F(PreviewOnHost, ReadsArchivesWhateverTheirNames) {
  // The odd name reaches python3 inside its program on stdin, as a string literal, and not on the
  // shell line, so nothing in it needs quoting for the shell.
  const std::string archive = "/opt/SprutHub/backup/" + testing::kNoticeName + ".zip";
  const std::string notice = "SprutHub/" + testing::kNoticeName;
  const std::string markers = "SprutHub/" + testing::kMarkersName;
  // A JSON array of strings reads as the same Python list.
  const Json members =
      Json::array({Json::array({notice, R"({"rooms": []})"}), Json::array({markers, "[]"})});
  // os.makedirs is called without exist_ok, so the backup folder must not exist yet. dump() throws
  // on text that is not valid UTF-8, so the names have to be valid UTF-8.
  sh("python3 -B -",
     "import os, zipfile\nos.makedirs('/opt/SprutHub/backup')\n"
     "with zipfile.ZipFile(" +
         Json(archive).dump() + ", 'w') as z:\n    for name, data in " + members.dump() +
         ":\n        z.writestr(name, data)\n");
  const Json findings = spruthub_preview(request())["spruthub"];
  EXPECT_EQ(findings["source"], (Json{{"path", archive}, {"type", "zip_archive"}}));
  EXPECT_EQ(findings["entry_count"], 2);
  // Names are compared whole, so one that was cut, redacted or left escaped on its way from the
  // host would differ.
  EXPECT_EQ(names_of(findings["candidate_files"]), (std::vector<std::string>{notice, markers}));
  EXPECT_EQ(names_of(findings["inspected_files"]), (std::vector<std::string>{notice, markers}));
}

TEST_F(PreviewOnHost, ReadsTarArchivesPlainAndCompressed) {
  for (const char* mode : {"w", "w:gz", "w:bz2", "w:xz"}) {
    SCOPED_TRACE(mode);
    // Each round writes to the same path. Clearing the host first keeps a round from reading the
    // archive of the round before it.
    sh(kPreviewReset);
    seed_archive(mode, "/root/.sprut/backup.backup");
    const Json findings = spruthub_preview(request())["spruthub"];
    // The name ends in .backup in all four rounds, so the type can come from the content alone,
    // whichever compression was used.
    EXPECT_EQ(findings["source"],
              (Json{{"path", "/root/.sprut/backup.backup"}, {"type", "tar_archive"}}));
    EXPECT_EQ(findings["entry_count"], 7);
    EXPECT_EQ(findings["templates"], Json::array({"Relay"}));
    // The members are the same as in the zip archive, so the counts must equal those of the zip
    // test: five rooms and two topics.
    EXPECT_EQ(findings["counts"]["rooms"], 5);
    EXPECT_EQ(findings["counts"]["mqtt_topics"], 2);
  }
}

TEST_F(PreviewOnHost, Failures) {
  // seed is a shell command run on the host before the preview, with an empty one meaning nothing
  // to prepare; expected is the whole text of the failure.
  struct Case {
    const char* name;
    std::string seed;
    std::string password;
    std::string expected;
  };
  // A readable archive that ranks below in every case.
  seed_archive("zip", "/opt/makesimple-old/x.zip");
  // In the first case "sprut" gives the notes file 5 points against 2 for the makesimple archive.
  // The preview must fail on this best candidate and not fall back to the readable one. The second
  // case mounts over the file that readlink finds, since /usr/bin/python3 is commonly a link to
  // it.
  const Case cases[] = {
      {"the best candidate is a root that is a file, not an archive",
       "mkdir -p /mnt/data && echo 'plain notes' >/mnt/data/sprut-notes", testhost::password(),
       "archive_format_not_supported"},
      {"no python3 on the host", "mount --bind /dev/null \"$(readlink -f /usr/bin/python3)\"",
       testhost::password(), "python3_not_found"},
      {"a wrong password", "", "not-the-password",
       "Wiren Board не принял админ-доступ: проверь пароль root или разрешенный пользователь для "
       "служебного доступа."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the case before, so that the wrong password is tried on a host that has its python3
    // again. rm comes last and gives the line its exit status; umount may find nothing to undo.
    sh("umount \"$(readlink -f /usr/bin/python3)\" 2>/dev/null; rm -rf /mnt/data");
    if (!c.seed.empty()) sh(c.seed);
    EXPECT_EQ(failure_of(request(c.password)), c.expected);
  }
}

TEST_F(PreviewOnHost, ADamagedArchiveFailsWithTheProgramsError) {
  // A gzip stream cut in half: the member listing itself fails.
  sh("python3 -B -", R"(import io, os, tarfile
path = "/opt/SprutHub/backup/spruthub-auto.tar.gz"
os.makedirs(os.path.dirname(path))
with tarfile.open(path, "w:gz") as t:
    for i in range(50):
        raw = os.urandom(20000)
        info = tarfile.TarInfo("m%d.bin" % i)
        info.size = len(raw)
        t.addfile(info, io.BytesIO(raw))
os.truncate(path, os.path.getsize(path) // 2)
)");
  // Random bytes do not compress, so the 50 members of 20000 bytes make a file of about 1 MB, and
  // the cut at half its length takes away real members and the end-of-stream marker. The error
  // raised inside Python must reach the caller's failure text.
  const std::string text = failure_of(request());
  EXPECT_NE(text.find("EOFError: Compressed file ended before the end-of-stream marker was "
                      "reached"),
            std::string::npos)
      << text;
}

TEST_F(PreviewOnHost, ThroughTheLocalApi) {
  seed_archive("zip", "/opt/SprutHub/backup/spruthub-auto.zip");
  server::TestServer server;
  for (const char* route : {"/v1/spruthub/preview", "/v1/sprut/preview"}) {
    SCOPED_TRACE(route);
    const vorn::testing::HttpAnswer answer =
        vorn::testing::http_post(server.port(), route, request().dump(), {}, 100);
    // Stops the test here, because the body of a refused request does not have the members read
    // below.
    ASSERT_EQ(answer.status, 200) << answer.raw;
    const Json body = Json::parse(answer.body);
    // The HTTP body must have the same members in the same order as a direct call, on both routes.
    EXPECT_EQ(member_names(body),
              std::vector<std::string>(std::begin(kResultMembers), std::end(kResultMembers)));
    EXPECT_EQ(body["spruthub"]["source"]["path"], "/opt/SprutHub/backup/spruthub-auto.zip");
    EXPECT_EQ(body["spruthub"]["counts"]["devices"], 5);
  }
  const vorn::testing::HttpAnswer refused = vorn::testing::http_post(
      server.port(), "/v1/spruthub/preview", request("not-the-password").dump(), {}, 60);
  // A refused login on the host is answered with 400 and a fixed JSON body, where the direct call
  // throws.
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(Json::parse(refused.body), Json::parse(testhost::kRefusedLoginAnswer));
}

}  // namespace
}  // namespace vorn::spruthub
