// The storage structure scan against a test host standing in for a Sprut.hub
// host, with a real sshd and the host's own python3 running the program.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/server/test_server.h"
#include "tests/spruthub/hostile_names.h"
#include "tests/support/failure_text.h"
#include "tests/support/http_client.h"
#include "tests/testhost/testhost.h"
#include "tests/wirenboard/controller_fixture.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/spruthub/structure.h"

namespace vorn::spruthub {
namespace {

// Seeded as the value under "token" in home.json and then searched for in the whole result, so it
// must not occur in any key, path or expected text.
constexpr const char* kToken = "tok-CANARY-77d1e0";

// Everything the tests seed, taken away before and after each.
constexpr const char* kReset =
    "umount \"$(readlink -f /usr/bin/python3)\" 2>/dev/null; "
    "rm -rf /opt/SprutHub /opt/sprut-many /mnt/data /var/lib/makesimple /var/lib/sprut-more "
    "/root/.sprutrc /tmp/vorn-structure";

// The seeded folders, for the check that the scan changes nothing there.
constexpr const char* kListing =
    "find /opt/SprutHub /mnt/data /var/lib/makesimple /root/.sprutrc /tmp/vorn-structure "
    "-printf '%p %y %s %T@ %C@ %m\\n' | sort";

// A hub's data in its usual places, written by the host's python3 with fixed
// modification times.
const std::string kSeed = std::string(R"py(
import bz2, gzip, io, json, lzma, os, sqlite3, tarfile, zipfile

TIME = 1700000000
H = "/opt/SprutHub"
M = "/mnt/data/sprut-backups"
V = "/var/lib/makesimple"

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    os.utime(path, (TIME, TIME))

write(H + "/data/home.json", json.dumps({
    "rooms": [{"id": 1, "name": "Кухня", "devices": [{"id": 10}]},
              {"id": 2, "name": "Спальня", "devices": []}, {"id": 3}, {"id": 4}],
    "hotkeys": {"a": 1},
    "token": ")py") + kToken +
                          R"py(",
    "apiKey": "k",
    "settings": {"level1": {"level2": {"deep": True}, "items": [1, 2], "ratio": 0.5, "off": None}},
    "enabled": True, "count": 7, "ratio": 1.5, "nothing": None, "title": "Дом",
}, ensure_ascii=False))
write(H + "/data/wide.json", json.dumps(dict(("k%03d" % i, i) for i in range(100))))
write(H + "/data/huge.json", b" " * (8 * 1024 * 1024 + 1))
write(H + "/data/broken.json", '{"rooms": [')
write(H + "/hub.mv.db", b"H2 placeholder")
write(H + "/conf/app.properties",
      "# comment\n; other\nhub.name=Дом\nhub.port : 7777\nmqtt.password=canary\n\nnot a pair\n"
      "hub.name=again\n  spaced.key  =  v\n=novalue\n")
write(H + "/conf/hub.conf", "[main]\nlisten: 0.0.0.0\nport = 7777\n")
write(H + "/conf/rules.yml", "rules:\n" + "  - name: rule\n" * 40)
write(H + "/catalog.json", "[]")
write(H + "/d1/d2/d3/d4/d5/d6/d7/seven.json", "{}")
write(H + "/d1/d2/d3/d4/d5/d6/d7/d8/eight.json", "{}")
for skipped in ("logs/x.json", "Cache/y.json", "node_modules/z.json", ".git/config.json"):
    write(H + "/" + skipped, "{}")
write(H + "/readme.txt", "not a data file")
write("/tmp/vorn-structure/outside/a.json", "{}")
os.symlink("/tmp/vorn-structure/outside", H + "/outside")
write("/tmp/vorn-structure/real.json", "[1]")
os.symlink("/tmp/vorn-structure/real.json", H + "/linked.json")

db = sqlite3.connect(H + "/hub.db")
db.executescript('''
CREATE TABLE rooms (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);
INSERT INTO rooms (name) VALUES ('Кухня'), ('Спальня'), ('Зал');
CREATE TABLE "Комнаты ""главные""" (id INTEGER, "имя" TEXT);
INSERT INTO "Комнаты ""главные""" VALUES (1, 'a'), (2, 'b');
CREATE TABLE devices (id INTEGER, room_id INTEGER, name TEXT, kind TEXT);
CREATE VIEW room_names AS SELECT name FROM rooms;
CREATE TABLE gone (x);
CREATE VIEW broken_view AS SELECT x FROM gone;
DROP TABLE gone;
ANALYZE;
''')
db.close()
os.utime(H + "/hub.db", (TIME, TIME))

os.makedirs(M)
def zip_entry(archive, name, data):
    archive.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), data)
with zipfile.ZipFile(M + "/backup.zip", "w") as archive:
    zip_entry(archive, "spruthub/home.json", "{}")
    zip_entry(archive, "../evil.txt", "evil")
    for i in range(128):
        zip_entry(archive, "Templates/t%03d.json" % i, "[]")
os.utime(M + "/backup.zip", (TIME, TIME))

def tar_bytes():
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as archive:
        for name, data in (("spruthub/home.json", b"{}"), ("spruthub/rooms.json", b"[1,2]")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = TIME
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()
write(M + "/backup.tar", tar_bytes())
write(M + "/backup.tar.gz", gzip.compress(tar_bytes(), mtime=0))
write(M + "/backup-bz2.backup", bz2.compress(tar_bytes()))
write(M + "/backup-xz.tgz", lzma.compress(tar_bytes()))
write(M + "/plain.gz", gzip.compress(b"x" * 5000, mtime=0))
write(M + "/fake.gz", "not gzip at all")
write(M + "/notarchive.bak", "plain text backup")

write(V + "/devices.json", '{"devices": [{"id": 1}]}')
write(V + "/state.yaml", "a: 1\n")
write(V + "/accessories.sqlite", "this is not sqlite")
write(V + "/tmp/t.json", "{}")
write("/root/.sprutrc", "x=1")
)py";

// The controller fixture's host lock, request and shell, with the hub's
// own places cleared as well.
class StructureOnHost : public wirenboard::testing::ControllerTest {
 protected:
  // The base constructor has run by now, so sh() can reach the host. The reset must come before
  // seeding: the seed creates its backup folder with a plain os.makedirs and its tables with plain
  // CREATE TABLE, and both fail on leftovers from an earlier run.
  StructureOnHost() : ControllerTest("hubscan") { sh(kReset); }
  // The body runs before the base destructor, while host() is still usable. It also lifts the
  // mount that WithoutPython3 puts over the interpreter, which would otherwise break the python3
  // seeding in other tests.
  ~StructureOnHost() override { testhost::run_in(host(), kReset); }

  // The failure text of a scan that must fail.
  std::string failure_of(const Json& body) const {
    // The lambda delays the call, so the helper runs the scan itself and can turn what it throws
    // into text.
    return vorn::testing::failure_text([&] { spruthub_structure(body); });
  }
};

// The same two lines are expected in the script's own report and in the finished result, in this
// order, whether or not anything was found.
const Json kScriptWarnings =
    Json::array({"Values are not exported. This pass returns structure only: file names, sizes, "
                 "table/column names, JSON keys and archive entries.",
                 "No writes were made to Wiren Board or SprutHub."});

// The report's objects have their keys sorted; what a test writes keeps its
// own order. Compared as plain JSON, member order does not count.
nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Names come back in iteration order, so comparing them with a vector checks the order of members
// as well as their presence.
std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

TEST_F(StructureOnHost, HostWithoutHubDataFindsNothingThroughTheApi) {
  server::TestServer server;
  // Both routes must give the same answer. The trace names the route in a failure, since the
  // checks below are shared.
  for (const char* route : {"/v1/spruthub/structure", "/v1/sprut/structure"}) {
    SCOPED_TRACE(route);
    const vorn::testing::HttpAnswer answer =
        vorn::testing::http_post(server.port(), route, request().dump(), {}, 90);
    // A fatal check, because the body of an error answer would not have the members read below.
    ASSERT_EQ(answer.status, 200) << answer.raw;
    const Json result = Json::parse(answer.body);
    EXPECT_EQ(member_names(result),
              (std::vector<std::string>{"ok", "mode", "readonly", "host", "agent_platform",
                                        "spruthub", "raw"}));
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["mode"], "spruthub_structure");
    EXPECT_EQ(result["readonly"], true);
    EXPECT_EQ(result["host"], host().address);
    EXPECT_EQ(result["agent_platform"], platform::os_description());
    Json expected = Json::parse(R"({"roots": [], "candidates": [], "inspected": [],
        "likely_sources": [], "kind_counts": {}, "parser_ready": false,
        "next_steps": ["Выбрать лучший источник данных SprutHub",
                       "Написать parser под найденный формат",
                       "Показать review комнат/устройств/ролей в Virized",
                       "Создать VORN draft только после подтверждения интегратора"]})");
    // Added after parsing so that it becomes the last member. The dump comparison below depends on
    // that position.
    expected["warnings"] = kScriptWarnings;
    EXPECT_EQ(result["spruthub"], expected);
    EXPECT_EQ(result["spruthub"].dump(), expected.dump());  // member order too

    // The raw part shows what ran on the host: the exit code and the script's untouched output,
    // limited to these four members so that nothing else about the command is exposed.
    const Json& command = result["raw"]["command"];
    EXPECT_EQ(member_names(result["raw"]), std::vector<std::string>{"command"});
    EXPECT_EQ(member_names(command),
              (std::vector<std::string>{"ok", "exit_code", "stdout", "stderr"}));
    EXPECT_EQ(command["ok"], true);
    EXPECT_EQ(command["exit_code"], 0);
    // The script's own report is smaller than the "spruthub" object above: likely_sources,
    // kind_counts, parser_ready and next_steps appear only in the finished result, while "ok" and
    // "readonly" sit inside the report here.
    Json report = Json::parse(R"({"ok": true, "readonly": true, "roots": [], "candidates": [],
                                  "inspected": []})");
    report["warnings"] = kScriptWarnings;
    // stdout is a string that itself holds JSON, so it needs a second parse.
    EXPECT_EQ(plain(Json::parse(command["stdout"].get<std::string>())), plain(report));
  }
}

// What each seeded file must be reported as: kind and score of its record,
// and its structure when inspected.
// The same two members in every tar archive, whatever its compression.
constexpr const char* kTarListing =
    R"({"type": "tar_archive", "entries": [{"name": "spruthub/home.json", "size": 2},
                                           {"name": "spruthub/rooms.json", "size": 5}]})";

// One row per file the scan must list. Rows are looked up by path, so their order here carries no
// meaning; ranking is checked separately through rank().
struct Expected {
  const char* path;
  const char* kind;
  int score;
  // Compared without regard to member order. A nullptr skips the comparison in the loop, for files
  // whose structure is long enough to hit a limit.
  const char* structure;  // JSON
};

// There are 24 rows, exactly the number of files that get inspected; with a 25th, the lowest
// ranked file would lose its structure check. In home.json, "rooms" has length 4 but three
// samples, and "hotkeys" is redacted without children although it is an object. Two levels below
// the root, containers are still opened (settings, then level1); one level further they show only
// a Python type name, as "items" does with "list". In hub.db, the tables SQLite keeps for
// AUTOINCREMENT and ANALYZE are not listed, and a view has null rows.
const Expected kExpected[] = {
    {"/mnt/data/sprut-backups/backup.tar", "archive", 8, kTarListing},
    {"/mnt/data/sprut-backups/backup.tar.gz", "archive", 8, kTarListing},
    {"/mnt/data/sprut-backups/backup-bz2.backup", "archive", 8, kTarListing},
    {"/mnt/data/sprut-backups/backup-xz.tgz", "archive", 8, kTarListing},
    {"/mnt/data/sprut-backups/plain.gz", "archive", 8,
     R"({"type": "gzip_file", "sample_bytes": 2048})"},
    {"/mnt/data/sprut-backups/fake.gz", "archive", 8,
     R"js({"type": "gzip_file", "error": "Not a gzipped file (b'no')"})js"},
    {"/mnt/data/sprut-backups/notarchive.bak", "archive", 8,
     R"({"type": "archive", "entries": []})"},
    {"/mnt/data/sprut-backups/backup.zip", "archive", 8, nullptr},  // checked on its own
    {"/opt/SprutHub/hub.db", "sqlite_database", 6,
     R"({"type": "sqlite_database", "tables": [
         {"name": "broken_view", "type": "view", "columns": [], "rows": null},
         {"name": "devices", "type": "table", "columns": ["id", "room_id", "name", "kind"],
          "rows": 0},
         {"name": "room_names", "type": "view", "columns": ["name"], "rows": null},
         {"name": "rooms", "type": "table", "columns": ["id", "name"], "rows": 3},
         {"name": "Комнаты \"главные\"", "type": "table", "columns": ["id", "имя"], "rows": 2}]})"},
    {"/opt/SprutHub/hub.mv.db", "h2_database", 6,
     R"({"type": "h2_database",
         "note": "H2 database detected; table extraction requires a dedicated SprutHub parser."})"},
    {"/opt/SprutHub/data/huge.json", "json", 6, R"({"type": "json", "skipped": "large_file"})"},
    {"/opt/SprutHub/data/wide.json", "json", 6, nullptr},  // checked on its own
    {"/opt/SprutHub/data/home.json", "json", 6,
     R"({"type": "json", "shape": {"type": "object",
         "keys": ["apiKey", "count", "enabled", "hotkeys", "nothing", "ratio", "rooms", "settings",
                  "title", "token"],
         "children": {
           "apiKey": {"type": "redacted"}, "count": {"type": "int"}, "enabled": {"type": "bool"},
           "hotkeys": {"type": "redacted"}, "nothing": {"type": "NoneType"},
           "ratio": {"type": "float"},
           "rooms": {"type": "array", "length": 4, "samples": [
             {"type": "object", "keys": ["devices", "id", "name"], "children": {
               "devices": {"type": "list"}, "id": {"type": "int"}, "name": {"type": "str"}}},
             {"type": "object", "keys": ["devices", "id", "name"], "children": {
               "devices": {"type": "list"}, "id": {"type": "int"}, "name": {"type": "str"}}},
             {"type": "object", "keys": ["id"], "children": {"id": {"type": "int"}}}]},
           "settings": {"type": "object", "keys": ["level1"], "children": {
             "level1": {"type": "object", "keys": ["items", "level2", "off", "ratio"],
               "children": {"items": {"type": "list"}, "level2": {"type": "dict"},
                            "off": {"type": "NoneType"}, "ratio": {"type": "float"}}}}},
           "title": {"type": "str"}, "token": {"type": "redacted"}}}})"},
    {"/opt/SprutHub/data/broken.json", "json", 6,
     R"js({"type": "json", "error": "Expecting value: line 1 column 12 (char 11)"})js"},
    {"/var/lib/makesimple/accessories.sqlite", "sqlite_database", 5,
     R"({"type": "sqlite_database", "error": "file is not a database"})"},
    {"/opt/SprutHub/conf/rules.yml", "yaml", 4,
     R"({"type": "yaml",
         "note": "YAML content not read on this safe pass; parser will handle it after review."})"},
    {"/opt/SprutHub/conf/app.properties", "properties", 4,
     R"({"type": "properties", "keys": ["hub.name", "hub.port", "mqtt.password", "spaced.key"]})"},
    {"/opt/SprutHub/conf/hub.conf", "properties", 4,
     R"({"type": "properties", "keys": ["listen", "port"]})"},
    {"/opt/SprutHub/linked.json", "json", 4, R"({"type": "json", "shape": {"type": "array",
         "length": 1, "samples": [{"type": "int"}]}})"},
    {"/opt/SprutHub/d1/d2/d3/d4/d5/d6/d7/seven.json", "json", 4,
     R"({"type": "json", "shape": {"type": "object", "keys": [], "children": {}}})"},
    {"/root/.sprutrc", "file", 3, R"({"type": "file"})"},
    {"/var/lib/makesimple/devices.json", "json", 3,
     R"({"type": "json", "shape": {"type": "object", "keys": ["devices"], "children": {
         "devices": {"type": "array", "length": 1, "samples": [
           {"type": "object", "keys": ["id"], "children": {"id": {"type": "int"}}}]}}}})"},
    {"/var/lib/makesimple/state.yaml", "yaml", 1,
     R"({"type": "yaml",
         "note": "YAML content not read on this safe pass; parser will handle it after review."})"},
    {"/opt/SprutHub/catalog.json", "json", 0,
     R"({"type": "json", "shape": {"type": "array", "length": 0, "samples": []}})"},
};

// The ranking key: score descending, databases and archives first, larger first.
std::tuple<long long, int, long long> rank(const Json& record) {
  const std::string kind = record["kind"];
  // All three store kinds share one class, so between two of them with equal scores size alone
  // decides.
  const bool store = kind == "h2_database" || kind == "sqlite_database" || kind == "archive";
  // Negating score and size lets an ordinary ascending tuple comparison express a descending
  // order. hub.db gives {-6, 0, -size} and huge.json {-6, 1, -8388609}: the second element settles
  // it before size is looked at. A higher score still wins over the kind, so accessories.sqlite
  // with 5 comes after the JSON files with 6.
  return {-record["score"].get<long long>(), store ? 0 : 1, -record["size"].get<long long>()};
}

TEST_F(StructureOnHost, DescribesASeededHub) {
  // The script goes in on stdin, and -B stops Python from writing bytecode files on the host.
  sh("python3 -B -", kSeed);
  // The listing holds change times as well as modification times, so a write that put the old
  // modification time back would still show, as would a file left beside a database. Access times
  // are not in it, since the scan has to read.
  const std::string before = sh(kListing);
  const Json result = spruthub_structure(request());
  EXPECT_EQ(sh(kListing), before) << "the scan changed the host";
  const std::string text = result.dump();
  // The two searches cover different seeds, because find() is case-sensitive: the token from
  // home.json is spelled with capitals, while the mqtt.password value in app.properties is lower
  // case. They run over the whole result, not just its "spruthub" part.
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_EQ(text.find("canary"), std::string::npos);  // property values are never read out

  const Json& hub = result["spruthub"];
  // A root can be a single file: /root/.sprutrc is listed here and is also a candidate in its own
  // right.
  EXPECT_EQ(hub["roots"], Json::parse(R"(["/opt/SprutHub", "/mnt/data/sprut-backups",
                                          "/var/lib/makesimple", "/root/.sprutrc"])"));

  // Every wanted file once; nothing under skipped folders, below depth 7,
  // behind a link to a folder, or without a wanted ending.
  const Json& candidates = hub["candidates"];
  std::set<std::string> expected_paths;
  for (const Expected& e : kExpected) expected_paths.insert(e.path);
  std::set<std::string> paths;
  for (const Json& c : candidates) paths.insert(c["path"].get<std::string>());
  // Sets give a readable difference but would hide a file listed twice, for instance through two
  // overlapping roots. The size check that follows catches that.
  EXPECT_EQ(paths, expected_paths);
  ASSERT_EQ(candidates.size(), std::size(kExpected));

  std::map<std::string, Json> by_path;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Json& c = candidates[i];
    EXPECT_EQ(member_names(c),
              (std::vector<std::string>{"kind", "modified", "path", "score", "size"}));
    // The seed sets this time on every wanted file. For linked.json it sits on the target and not
    // on the link, which was created during seeding, so this also shows that the link is followed
    // for its metadata.
    EXPECT_EQ(c["modified"], 1700000000) << c;
    if (i > 0) {
      // Equal ranks are allowed: the order of files that tie on score, class and size is left
      // open.
      EXPECT_LE(rank(candidates[i - 1]), rank(c)) << candidates[i - 1] << "\n" << c;
    }
    // Keyed by path so that the table's rows can be checked in any order.
    by_path[c["path"]] = c;
  }
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.path);
    // A path missing from the map yields a null value here, so the comparison fails with the path
    // in the trace and the test goes on.
    EXPECT_EQ(by_path[e.path]["kind"], e.kind);
    EXPECT_EQ(by_path[e.path]["score"], e.score);
  }
  // A small database outranks a large JSON file of the same score; among
  // JSON files of one score the larger comes first.
  auto position = [&](const std::string& path) {
    // An absent path gives candidates.size(), one past the last index, so a missing file on the
    // left of EXPECT_LT fails the check. Both returns must keep the same type for the lambda's
    // return type to be deduced.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i]["path"] == path) return i;
    }
    return candidates.size();
  };
  EXPECT_LT(position("/opt/SprutHub/hub.db"), position("/opt/SprutHub/data/huge.json"));
  EXPECT_LT(position("/opt/SprutHub/data/huge.json"), position("/opt/SprutHub/data/wide.json"));
  // wide.json holds 100 short pairs and comes to 1190 bytes, more than home.json; adding much to
  // home.json in the seed would turn this order round.
  EXPECT_LT(position("/opt/SprutHub/data/wide.json"), position("/opt/SprutHub/data/home.json"));
  // One byte more than 8 MiB. Its row expects the content to be skipped as a large file, while the
  // true size is still reported and used for ranking.
  EXPECT_EQ(by_path["/opt/SprutHub/data/huge.json"]["size"], 8 * 1024 * 1024 + 1);

  // All 24 inspected, in rank order, each its record and a structure.
  const Json& inspected = hub["inspected"];
  // Fatal, because the loop and the lookups below index into this array.
  ASSERT_EQ(inspected.size(), 24u);
  for (std::size_t i = 0; i < inspected.size(); ++i) {
    // A copy, because the structure is taken out of it before the comparison.
    Json record = inspected[i];
    const Json structure = record["structure"];
    record.erase("structure");
    // Without its structure, the record must equal the candidate at the same index. That proves
    // the inspection order and lets position(), which searches the candidates, serve as an index
    // into inspected below.
    EXPECT_EQ(record, candidates[i]);
    for (const Expected& e : kExpected) {
      if (e.structure != nullptr && record["path"] == e.path) {
        EXPECT_EQ(plain(structure), plain(Json::parse(e.structure))) << e.path;
      }
    }
  }
  const Json& zip = inspected[position("/mnt/data/sprut-backups/backup.zip")]["structure"];
  EXPECT_EQ(zip["type"], "zip_archive");
  // The archive has 130 entries: two single files and 128 templates. Only the first 120 are
  // listed, in archive order, so index 119 is template 119 - 2 = 117.
  ASSERT_EQ(zip["entries"].size(), 120u);
  EXPECT_EQ(zip["entries"][0], Json::parse(R"({"name": "spruthub/home.json", "size": 2})"));
  // A name that climbs out of the folder is reported as it stands. Nothing is unpacked, as the
  // unchanged host listing confirms.
  EXPECT_EQ(zip["entries"][1], Json::parse(R"({"name": "../evil.txt", "size": 4})"));
  EXPECT_EQ(zip["entries"][119], Json::parse(R"({"name": "Templates/t117.json", "size": 2})"));
  const Json& wide = inspected[position("/opt/SprutHub/data/wide.json")]["structure"]["shape"];
  // Two limits apply to an object with 100 keys: 80 names are listed, up to k079, but only the
  // first 20 get a child shape, up to k019.
  EXPECT_EQ(wide["keys"].size(), 80u);
  EXPECT_EQ(wide["keys"][79], "k079");
  EXPECT_EQ(wide["children"].size(), 20u);
  EXPECT_EQ(wide["children"]["k019"], Json::parse(R"({"type": "int"})"));

  // The first twelve data sources scoring 3 or more: the eight archives, the
  // two databases, then the two largest JSON files.
  std::vector<std::string> sources;
  for (const Json& s : hub["likely_sources"]) sources.push_back(s["path"]);
  std::vector<std::string> first_twelve;
  for (std::size_t i = 0; i < 12; ++i) first_twelve.push_back(candidates[i]["path"]);
  EXPECT_EQ(sources, first_twelve);
  EXPECT_EQ(sources[11], "/opt/SprutHub/data/wide.json");
  // A likely source is the full inspected record with its structure, not the bare candidate.
  EXPECT_EQ(hub["likely_sources"][0], inspected[0]);

  // Comparing text fixes the order too: kinds appear as they are first met in the ranking. hub.db
  // is larger than hub.mv.db, so sqlite_database precedes h2_database, and rules.yml is larger
  // than app.properties, so yaml precedes properties. The counts add up to the 24 candidates.
  EXPECT_EQ(hub["kind_counts"].dump(),
            R"({"archive":8,"sqlite_database":2,"h2_database":1,"json":8,"yaml":2,)"
            R"("properties":2,"file":1})");
  EXPECT_EQ(hub["warnings"], kScriptWarnings);
}

// The scan lists files whatever their names, as they are.
TEST_F(StructureOnHost, ListsFilesWhateverTheirNames) {
  const std::string notice = "/opt/SprutHub/data/" + testing::kNoticeName;
  const std::string markers = "/opt/SprutHub/data/" + testing::kMarkersName;
  // A JSON array of strings reads as the same Python list.
  const Json files =
      Json::array({Json::array({notice, R"({"rooms": []})"}), Json::array({markers, "[]"})});
  // Pasting the dump into the program leaves all quoting of the names to the JSON writer, so no
  // shell or hand-written escaping touches them.
  sh("python3 -B -", "import os\nos.makedirs('/opt/SprutHub/data')\nfor path, content in " +
                         files.dump() + ":\n    with open(path, 'w') as out:\n" +
                         "        out.write(content)\n");
  const Json hub = spruthub_structure(request())["spruthub"];
  EXPECT_EQ(hub["roots"], Json::array({"/opt/SprutHub"}));
  const Json expected = Json::parse(R"([
      {"kind": "json", "score": 6, "structure": {"type": "json", "shape": {"type": "object",
       "keys": ["rooms"], "children": {"rooms": {"type": "array", "length": 0, "samples": []}}}}},
      {"kind": "json", "score": 6, "structure": {"type": "json", "shape": {"type": "array",
       "length": 0, "samples": []}}}])");
  // Fatal, since the loop reads both entries by index.
  ASSERT_EQ(hub["inspected"].size(), 2u) << hub["inspected"];
  for (std::size_t i = 0; i < 2; ++i) {
    Json record = hub["inspected"][i];
    // Both files score 6 and are JSON, so size decides: {"rooms": []} has 13 bytes and [] has 2,
    // which puts the notice file first. Changing either content could swap them.
    EXPECT_EQ(record["path"], i == 0 ? notice : markers);
    // The modification time is the moment of writing and cannot be fixed in the expected text. The
    // path has just been checked.
    for (const char* member : {"path", "size", "modified"}) record.erase(member);
    EXPECT_EQ(plain(record), plain(expected[i]));
  }
}

// Past 120 files the walk takes no more: files in a later root that would
// rank first are never seen.
TEST_F(StructureOnHost, StopsAtTheFileLimits) {
  // Creates 300 empty files in the first root and a single database in the second, all with shell
  // built-ins apart from mkdir, so the many files need no process each.
  sh("mkdir -p /opt/sprut-many /var/lib/sprut-more && i=0; while [ $i -lt 300 ]; do "
     ": >/opt/sprut-many/f$i.json; i=$((i+1)); done; : >/var/lib/sprut-more/hub.db");
  const Json hub = spruthub_structure(request())["spruthub"];
  // Both roots are reported, even though no file from the second one makes it into the candidates.
  EXPECT_EQ(hub["roots"], Json::parse(R"(["/opt/sprut-many", "/var/lib/sprut-more"])"));
  // Three limits narrow the result in turn: 120 files are walked, 80 of them are kept as
  // candidates, and 24 of those are inspected.
  EXPECT_EQ(hub["candidates"].size(), 80u);
  EXPECT_EQ(hub["inspected"].size(), 24u);
  for (const Json& c : hub["candidates"]) {
    // rfind with position 0 looks only at the start of the string, so this is a prefix test.
    EXPECT_EQ(c["path"].get<std::string>().rfind("/opt/sprut-many/f", 0), 0u) << c;
  }
  // The counts cover the 80 listed candidates, not the files walked or the 24 inspected.
  EXPECT_EQ(hub["kind_counts"].dump(), R"({"json":80})");
  // An empty file is no JSON: its error is a finding, not a failure.
  EXPECT_EQ(plain(hub["inspected"][0]["structure"]), plain(Json::parse(R"js({"type": "json",
                                    "error": "Expecting value: line 1 column 1 (char 0)"})js")));
}

// Covers the real interpreter, found through readlink because /usr/bin/python3 may be a link, with
// /dev/null, which is not executable. The name still exists but the shell no longer finds a
// command to run. The fixture's reset lifts the mount afterwards.
TEST_F(StructureOnHost, WithoutPython3) {
  // The host's anchor process is a python3 that keeps running.
  sh("mount --bind /dev/null \"$(readlink -f /usr/bin/python3)\"");
  EXPECT_EQ(failure_of(request()), "python3_not_found");
}

TEST_F(StructureOnHost, WrongPassword) {
  // The whole user-facing sentence is compared, so any change to its wording has to be made here
  // too. A rejected login must give this advice rather than a report with nothing found.
  EXPECT_EQ(failure_of(request("not-the-password")),
            "Wiren Board не принял админ-доступ: проверь пароль root или разрешенный "
            "пользователь для служебного доступа.");
}

}  // namespace
}  // namespace vorn::spruthub
