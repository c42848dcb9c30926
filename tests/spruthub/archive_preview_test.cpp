// The backup-archive preview without a host: its scripts as files, the
// program's rules run by the local python3 on archives made in a temporary
// folder, and the agent's reading of the report.
#include "vorn_agent/spruthub/archive_preview.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/proposal/proposal.h"
#include "vorn_agent/spruthub/scripts.h"

namespace vorn::spruthub {
namespace {

// kProgram is built from kScripts when the program starts. Within one source file such constants
// are set up in the order of their definition, so kScripts has to stay first.
const std::string kScripts = vorn::testing::source_path("/vorn_agent/spruthub/scripts/");
const std::string kProgram = kScripts + "preview.py";

// Loads the program as a module, so that its __main__ block does not run,
// and either calls its functions ("call" [[name, [args...]], ...]) or runs
// it over the given root patterns ("main" PATTERN...). This is the only way
// to move the roots: the program itself always searches the hub's folders.
constexpr const char* kDriver = R"(import json, sys
ns = {"__name__": "vorn_preview_under_test"}
exec(compile(open(sys.argv[1]).read(), sys.argv[1], "exec"), ns)
if sys.argv[2] == "call":
    calls = json.loads(sys.argv[3])
    print(json.dumps([ns[name](*args) for name, args in calls], ensure_ascii=False))
else:
    ns["ROOT_PATTERNS"] = tuple(sys.argv[3:])
    ns["main"]()
)";

// Helpers for the archive builders below, which run in the folder given.
constexpr const char* kBuilderPrelude = R"(import io, json, os, sys, tarfile, zipfile
os.chdir(sys.argv[1])
def parent(path):
    if os.path.dirname(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
def put(path, data=b"", mtime=None):
    parent(path)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mtime is not None:
        os.utime(path, (mtime, mtime))
def sized(path, size, mtime):
    put(path, b"")
    os.truncate(path, size)
    os.utime(path, (mtime, mtime))
def zipped(path, members):
    parent(path)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
def tarred(path, members, mode="w"):
    parent(path)
    with tarfile.open(path, mode) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif isinstance(data, tuple):
                info.type = tarfile.SYMTYPE
                info.linkname = data[0]
                t.addfile(info)
            else:
                raw = data.encode()
                info.size = len(raw)
                t.addfile(info, io.BytesIO(raw))
)";

// Runs a command and parses what it prints as JSON. The checks are EXPECT and not ASSERT, because
// ASSERT needs a function that returns void. On bad output the test is marked as failed and the
// caller gets a null Json, so callers that go on to read members first assert what they need.
Json python_json(const std::vector<std::string>& argv) {
  const Json run = exec::run_local(argv, 60);
  EXPECT_EQ(run["exit_code"], 0) << run.dump(2);
  try {
    return Json::parse(run.value("stdout_raw", ""));
  } catch (const nlohmann::json::exception&) {
    ADD_FAILURE() << "not JSON: " << run.dump(2);
    return Json();
  }
}

// The program's functions called one after another: the list of results.
Json call_program(const Json& calls) {
  // With -c, sys.argv[0] is "-c", so the driver sees the program's path as argv[1], the mode as
  // argv[2] and the calls as argv[3]. All calls share one Python process, and their results come
  // back in the order of the calls.
  return python_json({"python3", "-B", "-c", kDriver, kProgram, "call", calls.dump()});
}

// Builds files in a fresh folder with `builder` (Python using the prelude's
// helpers), then runs the program over `patterns` under that folder.
Json preview_of(const testing::TempDir& dir, const std::string& builder,
                const std::vector<std::string>& patterns = {"root"}) {
  // The prelude has already changed into the folder when the builder text starts, so the paths in
  // a builder are relative. The two texts are joined as one program, so a builder has to start at
  // the left margin.
  const Json built =
      exec::run_local({"python3", "-B", "-c", kBuilderPrelude + builder, dir.path()}, 60);
  EXPECT_EQ(built["exit_code"], 0) << built.dump(2);
  std::vector<std::string> argv = {"python3", "-B", "-c", kDriver, kProgram, "main"};
  // Patterns are made absolute here, so the paths in the report are absolute too; tests compare
  // them with dir.file(...) or strip the prefix.
  for (const std::string& pattern : patterns) argv.push_back(dir.file(pattern));
  return python_json(argv);
}

// Member order aside: the report's objects come with their keys sorted.
nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Keeps the order of the list and puts "?" where an item lacks the member, so that a gap is
// visible in a comparison.
std::vector<std::string> names_of(const Json& list, const char* member = "name") {
  std::vector<std::string> names;
  for (const Json& item : list) names.push_back(item.value(member, std::string("?")));
  return names;
}

// ---------------------------------------------------------------------------
// The scripts as files

TEST(PreviewScripts, PassTheirCheckers) {
  const std::string wrapper = kScripts + "python_wrapper.sh";
  // bash -n parses without running anything, and shellcheck must be installed where the tests run.
  // std::system returns a wait status and not a plain exit code, but 0 means success in both. The
  // script paths go into the command unquoted, so the source folder must have no spaces in its
  // path.
  EXPECT_EQ(std::system(("bash -n " + wrapper).c_str()), 0);
  EXPECT_EQ(std::system(("shellcheck " + wrapper).c_str()), 0);
  // The byte-code cache goes to a folder of the test's own, not beside the
  // source.
  const testing::TempDir cache;
  EXPECT_EQ(
      std::system(
          ("PYTHONPYCACHEPREFIX=" + cache.path() + " python3 -m py_compile " + kProgram).c_str()),
      0);
  // Hosts in the field run python3 3.6: nothing newer may be in it.
  const Json old_grammar = exec::run_local(
      {"python3", "-B", "-c",
       "import ast, sys; ast.parse(open(sys.argv[1]).read(), feature_version=(3, 6))", kProgram});
  // feature_version limits the grammar that is accepted. It says nothing about library calls, so a
  // function added after 3.6 would still pass this check.
  EXPECT_EQ(old_grammar["exit_code"], 0) << old_grammar.dump(2);

  const testing::TempDir dir;
  // Checks the script as it is sent to a host, wrapper and program together, which the check of
  // the wrapper file alone does not cover.
  const Json whole = exec::run_local({"bash", "-n"}, 20, spruthub_preview_script());
  EXPECT_EQ(whole["exit_code"], 0) << whole.dump(2);
  // The program must stand in the script with its line breaks, indentation and quotes unchanged;
  // this line of it serves as the sample.
  EXPECT_NE(spruthub_preview_script().find("\nROOT_PATTERNS = (\n    \"/mnt/data/makesimple\""),
            std::string::npos);
}

TEST(PreviewScripts, WithoutPython3TheReportSaysSo) {
  // bash is named by its full path because the PATH set here finds nothing. The wrapper therefore
  // has to notice the missing python3 and write its report with what the shell itself offers.
  const Json run = exec::run_local({"env", "PATH=/nonexistent", "/bin/bash", "-s"}, 20,
                                   spruthub_preview_script());
  // The lack of python3 is told in the report and not by the exit code, so the caller has to read
  // the output to learn of it.
  EXPECT_EQ(run["exit_code"], 0) << run.dump(2);
  EXPECT_EQ(run["stdout_raw"], "{\"ok\": false, \"error\": \"python3_not_found\"}");
}

// ---------------------------------------------------------------------------
// The program's rules, one function at a time

TEST(PreviewProgram, TextAndNameRules) {
  // args is a JSON array with the arguments in their order; {"ёёёё", 3} becomes ["ёёёё", 3].
  struct Case {
    const char* function;
    Json args;
    Json expected;
  };
  // Longer than both limits tried below. The ellipsis counts towards the limit: with 90 the result
  // is 89 letters and the ellipsis, and with the default of 120 a text of 121 letters keeps 119.
  // Lengths are in characters, not bytes, as the case with four Cyrillic letters shows.
  const std::string two_hundred(200, 'n');
  // Scores are sums, so cases can be checked against each other. "rooms.json" gives 12 and a data
  // folder adds 2, while a path with "log" loses 7: "x/logs/devices.json" ends at 5, and "x/login"
  // at -7, since part of a word is enough. For archives "makesimple" gives 2 and 12 MiB the
  // maximum of 6, so 8; 1048575 bytes are one short of a MiB and give nothing.
  const Case cases[] = {
      {"safe_text", {nullptr}, ""},
      {"safe_text", {false}, ""},
      {"safe_text", {0}, ""},
      {"safe_text", {true}, "True"},
      {"safe_text", {21.5}, "21.5"},
      {"safe_text", {42}, "42"},
      {"safe_text", {" Свет \t\n кухня" + std::string(1, '\0') + " 1 "}, "Свет кухня 1"},
      {"safe_text", {"Door KEY 2"}, "[redacted]"},
      {"safe_text", {"key"}, "[redacted]"},
      {"safe_text", {"Keyboard light"}, "Keyboard light"},
      {"safe_text", {"monkey"}, "monkey"},
      {"safe_text", {"key_1"}, "key_1"},  // "_" is a word character: no boundary
      {"safe_text", {"myapikey"}, "[redacted]"},
      {"safe_text", {"Access-Key"}, "[redacted]"},
      {"safe_text", {"authkey"}, "[redacted]"},
      {"safe_text", {"Tokens"}, "[redacted]"},
      {"safe_text", {two_hundred, 90}, std::string(89, 'n') + "\u2026"},
      {"safe_text", {std::string(120, 'x')}, std::string(120, 'x')},
      {"safe_text", {std::string(121, 'x')}, std::string(119, 'x') + "\u2026"},
      {"safe_text", {"ёёёё", 3}, "ёё\u2026"},
      {"is_safe_member", {""}, false},
      {"is_safe_member", {"/abs"}, false},
      {"is_safe_member", {"a/../b"}, false},
      {"is_safe_member", {".."}, false},
      {"is_safe_member", {"a/.."}, false},
      {"is_safe_member", {"a..b/c..d"}, true},
      {"is_safe_member", {"./data/x.json"}, true},
      {"entry_kind", {"Data/Devices.JSON"}, "json"},
      {"entry_kind", {"a.yml"}, "yaml"},
      {"entry_kind", {"a.yaml"}, "yaml"},
      {"entry_kind", {"a.conf"}, "properties"},
      {"entry_kind", {"a.properties"}, "properties"},
      {"entry_kind", {"a.xml"}, "xml"},
      {"entry_kind", {"h2/sprut.mv.db"}, "database"},
      {"entry_kind", {"a.sqlite3"}, "database"},
      {"entry_kind", {"notes.txt"}, "file"},
      {"entry_kind", {"README"}, "file"},
      {"entry_score", {"rooms.json"}, 12},
      {"entry_score", {"data/devices.json"}, 14},
      {"entry_score", {"wirenboard/config.conf"}, 13},
      {"entry_score", {"x/logs/devices.json"}, 5},
      {"entry_score", {"x/login"}, -7},
      {"entry_score", {"a/cache/mqtt.db"}, -3},
      {"entry_score", {"Templates/Relay.db"}, 2},
      {"entry_score", {"home/things/accessory.yml"}, 13},
      {"archive_score", {"/mnt/data/SprutHub-auto/x.zip", 0}, 13},
      {"archive_score", {"/opt/backup/SprutHub/a", 0}, 16},
      {"archive_score", {"/opt/MakeSimple/b.tgz", 12 * 1048576}, 8},
      {"archive_score", {"/x", 1048575}, 0},
      {"archive_score", {"/x", 3 * 1048576}, 3},
  };
  Json calls = Json::array();
  // Each call becomes [name, [arguments]], the form that the driver unpacks.
  for (const Case& c : cases) calls.push_back({c.function, c.args});
  const Json results = call_program(calls);
  // The loop below indexes results by the position of the case, so a list of another length must
  // end the test first.
  ASSERT_EQ(results.size(), std::size(cases)) << results;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i], cases[i].expected) << cases[i].function << cases[i].args;
  }
}

// ---------------------------------------------------------------------------
// The program over archives made here

TEST(PreviewProgram, NoArchiveGivesTheEmptyReport) {
  const testing::TempDir dir;
  // The folder is searched, but notes.txt has neither the ending nor the name of an archive, so it
  // is not even listed as a candidate.
  const Json report =
      preview_of(dir, "os.makedirs('root/data')\nput('root/data/notes.txt', 'x')\n");
  // The whole report is compared. It has no entry_count, templates or selected_archive;
  // preview_findings fills these in on the agent's side.
  EXPECT_EQ(report, Json::parse(R"({"archives": [], "devices": [], "mqtt_topics": [], "ok": true,
      "readonly": true, "rooms": [], "source": null,
      "warnings": ["No SprutHub backup archives were found."]})"));
}

TEST(PreviewProgram, RanksCandidatesByScoreTimeAndSize) {
  // builder is Python for preview_of. order and scores run in parallel, so scores[i] belongs to
  // order[i].
  struct Case {
    const char* name;
    std::string builder;
    std::vector<std::string> order;  // paths under root, best first
    std::vector<int> scores;
  };
  // In the first case all score 0: b is the newest, and c beats a of the same time with 200 bytes
  // against 100. In the second, 12 and 7 MiB both stop at 6 points and the newer leads, while one
  // byte short of 6 MiB counts as 5 and comes last although it is the newest. In the third, the
  // oldest file wins with 13 points, and notes.txt is no candidate at all. sized() makes its files
  // with truncate, so the large ones need no data written.
  const Case cases[] = {
      {"equal scores: the newer first, then the larger",
       "put('root/a/old.bak', 'x' * 100, 1000)\nput('root/b/new.bak', 'x' * 50, 2000)\n"
       "put('root/c/big.bak', 'x' * 200, 1000)\n",
       {"b/new.bak", "c/big.bak", "a/old.bak"},
       {0, 0, 0}},
      {"whole MiB add at most 6 points",
       "sized('root/a/seven.bak', 7 * 1048576, 1000)\n"
       "sized('root/b/twelve.bak', 12 * 1048576 + 5, 2000)\n"
       "sized('root/c/five.bak', 5 * 1048576 + 1048575, 3000)\n",
       {"b/twelve.bak", "a/seven.bak", "c/five.bak"},
       {6, 6, 5}},
      {"the path's words",
       "put('root/backup/x.tgz', 'x', 3000)\nput('root/spruthub-auto-1', 'x', 1000)\n"
       "put('root/makesimple/y.zip', 'x', 2000)\nput('root/notes.txt', 'x', 4000)\n",
       {"spruthub-auto-1", "backup/x.tgz", "makesimple/y.zip"},
       {13, 3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    // None of these files can be read as an archive. The report still lists the candidates and the
    // selected one, and that is all this test looks at.
    const Json report = preview_of(dir, c.builder);
    std::vector<std::string> order;
    std::vector<int> scores;
    for (const Json& candidate : report["archives"]) {
      // Drops the temporary folder and "root/" from the absolute path, leaving the form used in
      // order.
      order.push_back(candidate["path"].get<std::string>().substr(dir.file("root/").size()));
      scores.push_back(candidate["score"].get<int>());
    }
    EXPECT_EQ(scores, c.scores) << report.dump(2);
    EXPECT_EQ(order, c.order) << report.dump(2);
    EXPECT_EQ(report["selected_archive"], report["archives"][0]);
  }
}

TEST(PreviewProgram, ARootThatIsAFileIsACandidateWhateverItsName) {
  const testing::TempDir dir;
  // The pattern "sprut*" matches the file itself and "other" matches a folder, so one search meets
  // both kinds of root.
  const Json report = preview_of(dir,
                                 "put('sprut-notes', 'plain text, no archive', 2000)\n"
                                 "zipped('other/x.zip', [('rooms.json', '{}')])\n",
                                 {"sprut*", "other"});
  // report is const, and nlohmann's const operator[] must not be used with a key that is missing,
  // so the presence of the member is asserted first.
  ASSERT_TRUE(report.contains("archives")) << report;
  const Json first = report["archives"][0];
  EXPECT_EQ(first["path"], dir.file("sprut-notes"));
  EXPECT_EQ(first["score"], 5);
  // The readable zip is listed second, with a lower score. It is not tried in place of the first,
  // which is why the report below is an error.
  EXPECT_EQ(report["archives"].size(), 2u);
  // The candidates are taken from the report itself, because they carry the size and time of real
  // files. The keys stand in sorted order here, since the comparison of Json objects heeds order.
  // The type stays the general "archive" because the content was recognised neither as zip nor as
  // tar.
  EXPECT_EQ(report, (Json{{"archives", report["archives"]},
                          {"error", "archive_format_not_supported"},
                          {"ok", false},
                          {"parser_ready", false},
                          {"selected_archive", first},
                          {"source", {{"path", dir.file("sprut-notes")}, {"type", "archive"}}}}));
}

// One archive that shows most rules at once.
constexpr const char* kRichMembers = R"(
big = json.dumps({"devices": [{"name": "Huge", "type": "relay",
                               "topic": "/devices/huge/controls/K1"}], "pad": "x" * (3 * 1048576)})
deep = {"name": "Eight", "room": "Cellar", "t": "/devices/deep_8/controls/K1"}
for level in range(7, 0, -1):
    deep = {"l%d" % level: deep, "name": "Level %d" % level if level == 7 else 7}
    if level == 7:
        deep["room"] = "Attic"
MEMBERS = [
    ("data/accessories.json", json.dumps({"accessories": [
        {"name": "Lamp", "room": "Kitchen", "type": "Lightbulb",
         "services": [{"c": "/devices/wb-mr6c_1/controls/K1"}]},
        {"Name": "Fan", "Room": {"title": "Bath", "id": 4}, "class": "Fan"},
        {"title": "N" * 200, "kind": "Switch"},
        {"name": "Pump", "password": {"name": "Hidden", "type": "x"}, "zone": 0, "group": "Yard"},
    ]})),
    ("home/rooms.json", json.dumps({"rooms": [{"name": "Hall"}, {"name": "kitchen"}]})),
    ("cfg/deep.json", json.dumps({"root": deep})),
    ("conf/app.properties", "# comment\nname = Keyboard light\ntitle = Door KEY\n"
                            "label = my apikey\napi_key = 1\nport: 8080\n; x=1\n"
                            "mqtt = /devices/wb-msw_5/controls/Temperature now\n"),
    ("big/devices.json", big),
    ("Templates/Relay/t.json", "{}"),
    ("cfg/Templates/Dimmer/t.json", "[]"),
    ("cfg/templates/lower/t.json", "oops"),
    ("/abs/rooms.json", '{"name": "Absolute", "room": "X"}'),
    ("a/../rooms.json", '{"name": "Climber", "room": "X"}'),
    ("db/sprut.mv.db", "name = NotRead"),
    ("notes/readme.md", "name = NotText"),
]
)";

TEST(PreviewProgram, ReadsAZipArchive) {
  const testing::TempDir dir;
  // The members come first as Python code that defines MEMBERS; the line added after them packs
  // the list into one file.
  const Json report = preview_of(
      dir, std::string(kRichMembers) + "zipped('root/backup/spruthub-auto.zip', MEMBERS)\n");
  // A failed report lacks most of the members read below, so the test stops here and prints it.
  ASSERT_EQ(report["ok"], true) << report;
  EXPECT_EQ(report["source"],
            (Json{{"path", dir.file("root/backup/spruthub-auto.zip")}, {"type", "zip_archive"}}));
  // The two unsafe names are neither counted nor listed nor read.
  EXPECT_EQ(report["entry_count"], 10);
  // The folder with the most entries comes first, and equal counts go by name with capitals before
  // small letters. The counts, 3 and seven times 1, add up to the ten entries.
  EXPECT_EQ(report["top_dirs"], Json::parse(R"([{"entries": 3, "name": "cfg"},
      {"entries": 1, "name": "Templates"}, {"entries": 1, "name": "big"},
      {"entries": 1, "name": "conf"}, {"entries": 1, "name": "data"},
      {"entries": 1, "name": "db"}, {"entries": 1, "name": "home"},
      {"entries": 1, "name": "notes"}])"));
  // A template is the folder right below one named exactly "Templates", at the top or deeper.
  // "cfg/templates/lower" is left out because of its small letter.
  EXPECT_EQ(report["templates"], Json::parse(R"(["Relay", "Dimmer"])"));
  EXPECT_EQ(
      names_of(report["candidate_files"]),
      (std::vector<std::string>{"home/rooms.json", "big/devices.json", "data/accessories.json",
                                "cfg/templates/lower/t.json", "Templates/Relay/t.json",
                                "cfg/Templates/Dimmer/t.json", "cfg/deep.json",
                                "conf/app.properties", "db/sprut.mv.db", "notes/readme.md"}));
  // size is the unpacked size: 3 * 1048576 = 3145728 bytes of padding and 97 bytes for the rest of
  // the JSON, which gives 3145825.
  EXPECT_EQ(plain(report["candidate_files"][1]),
            plain(Json::parse(R"({"kind": "json", "name": "big/devices.json", "score": 12,
                                  "size": 3145825})")));
  EXPECT_EQ(report["candidate_files"][8]["kind"], "database");

  // The database and the .md member are not read; the large one is skipped.
  const Json& inspected = report["inspected_files"];
  // The raw string has the delimiter j because the error text ends in a parenthesis followed by a
  // quote, which would close a plain raw string. A member with broken JSON gets an error entry and
  // the reading goes on. A list at the top level has no keys to show. From the properties file,
  // the comment lines and api_key are left out, and "port: 8080" shows that a colon separates as
  // well as "=".
  EXPECT_EQ(plain(inspected), plain(Json::parse(R"j([
      {"keys": ["rooms"], "kind": "json", "name": "home/rooms.json"},
      {"kind": "json", "name": "big/devices.json", "skipped": "large_file"},
      {"keys": ["accessories"], "kind": "json", "name": "data/accessories.json"},
      {"error": "Expecting value: line 1 column 1 (char 0)", "kind": "json",
       "name": "cfg/templates/lower/t.json"
},
      {"keys": [], "kind": "json", "name": "Templates/Relay/t.json"},
      {"keys": [], "kind": "json", "name": "cfg/Templates/Dimmer/t.json"},
      {"keys": ["root"], "kind": "json", "name": "cfg/deep.json"},
      {"keys": ["name", "title", "label", "port", "mqtt"], "kind": "properties",
       "name": "conf/app.properties"}])j")));

  // Lamp names a room of its own and a device in the room Kitchen; Fan's
  // room is an object, itself a room and a device under the accessories;
  // the long title is cut; Pump's zone 0 ends the room search empty and its
  // secret member is not entered (its name still comes out of the text);
  // Level 7 is deep enough to count, Eight is not. Captured names equal to a
  // room's and secret-looking ones give no device.
  EXPECT_EQ(plain(report["rooms"]), plain(Json::parse(R"([
      {"name": "Hall", "source": "home/rooms.json"},
      {"name": "kitchen", "source": "home/rooms.json"},
      {"name": "Lamp", "source": "data/accessories.json"},
      {"name": "Fan", "source": "data/accessories.json"},
      {"name": "Bath", "source": "data/accessories.json"},
      {"name": "Pump", "source": "data/accessories.json"},
      {"name": "Level 7", "source": "cfg/deep.json"}])")));
  // The 200 letters of the title are cut to 90 characters, with the ellipsis as the last of them.
  const std::string cut = std::string(89, 'N') + "\u2026";
  // The first six devices come from walking the JSON and the last three from names picked out of
  // the text. A picked name brings nothing but its source: "Hidden" has the type "x" in the
  // archive and "Eight" the room "Cellar", and both come out empty. Level 7 carries the topic of
  // the object below it, although that object is too deep to become a device by itself. cut goes
  // into the JSON text as it is, which works because it has no character that needs escaping.
  EXPECT_EQ(plain(report["devices"]), plain(Json::parse(R"([
      {"name": "Lamp", "room": "Kitchen", "type": "Lightbulb", "source": "data/accessories.json",
       "topics": ["/devices/wb-mr6c_1/controls/K1"]},
      {"name": "Fan", "room": "Bath", "type": "Fan", "source": "data/accessories.json",
       "topics": []},
      {"name": "Bath", "room": "", "type": "", "source": "data/accessories.json", "topics": []},
      {"name": ")" + cut + R"(", "room": "", "type": "Switch",
       "source": "data/accessories.json", "topics": []},
      {"name": "Pump", "room": "", "type": "", "source": "data/accessories.json", "topics": []},
      {"name": "Level 7", "room": "Attic", "type": "", "source": "cfg/deep.json",
       "topics": ["/devices/deep_8/controls/K1"]},
      {"name": "Hidden", "room": "", "type": "", "source": "data/accessories.json", "topics": []},
      {"name": "Eight", "room": "", "type": "", "source": "cfg/deep.json", "topics": []},
      {"name": "Keyboard light", "room": "", "type": "", "source": "conf/app.properties",
       "topics": []}])")));
  // Topics follow the order in which the members were read. The one from the properties file runs
  // on over the space and takes the word "now" with it. The topic in the skipped large member does
  // not appear.
  EXPECT_EQ(report["mqtt_topics"], Json::parse(R"(["/devices/wb-mr6c_1/controls/K1",
      "/devices/deep_8/controls/K1", "/devices/wb-msw_5/controls/Temperature now"])"));
  EXPECT_EQ(report["parser_ready"], true);
  EXPECT_EQ(report["warnings"], Json::parse(R"([
      "Read-only preview from SprutHub backup archive.",
      "No writes were made to Wiren Board, SprutHub or VORN Cloud.",
      "Secrets are not exported; keys that look like passwords/tokens are redacted."])"));
}

TEST(PreviewProgram, ReadsTarArchivesPlainAndCompressed) {
  // Recognised by content, whatever the name says.
  for (const char* mode : {"w", "w:gz", "w:bz2", "w:xz"}) {
    SCOPED_TRACE(mode);
    const testing::TempDir dir;
    // The mode is spliced in as the last argument of tarred(), between the quotes that the two raw
    // pieces of text leave open.
    const Json report = preview_of(dir, std::string(R"(
tarred('root/spruthub-backup.bak', [
    ("Templates", None),
    ("Templates/Scenes", None),
    ("dup/config.json", '{"name": "First", "type": "relay"}'),
    ("data/link.json", ("dup/config.json",)),
    ("dup/config.json", '{"name": "Second", "type": "relay"}'),
    ("/abs.json", '{"name": "Absolute", "type": "relay"}'),
], ")") + mode + "\")\n");
    ASSERT_EQ(report["ok"], true) << report;
    EXPECT_EQ(report["source"]["type"], "tar_archive");
    // Of the six members only "/abs.json" is refused. The two folders, the link and both members
    // of the repeated name count as entries.
    EXPECT_EQ(report["entry_count"], 5);
    // "Templates" alone names no template. "Templates/Scenes" does, even as an empty folder entry.
    EXPECT_EQ(report["templates"], Json::parse(R"(["Scenes"])"));
    // The last member of a repeated name is read; the link is not.
    EXPECT_EQ(report["inspected_files"], Json::parse(R"([
        {"keys": ["name", "type"], "kind": "json", "name": "dup/config.json"},
        {"keys": ["name", "type"], "kind": "json", "name": "dup/config.json"}])"));
    // Both entries of the repeated name are read as its last member, so "Second" is met twice and
    // listed once, and "First" does not turn up.
    EXPECT_EQ(plain(report["devices"]), plain(Json::parse(R"([{"name": "Second", "room": "",
        "type": "relay", "source": "dup/config.json", "topics": []}])")));
  }
}

TEST(PreviewProgram, AReportNeverHoldsALineTheOutputCleaningDrops) {
  const testing::TempDir dir;
  // The names are chosen to upset a reader that works line by line: one starts like a password
  // prompt, and the other holds U+2028, which some tools treat as a line break.
  const Json built = exec::run_local(
      {"python3", "-B", "-c",
       std::string(kBuilderPrelude) +
           "zipped('root/backup.zip', [('Password: hint.txt', 'x'), ('rooms.json', '{}'),\n"
           "                           ('line\\u2028break.txt', 'y')])\n",
       dir.path()});
  ASSERT_EQ(built["exit_code"], 0) << built;
  // Run without preview_of, because the test needs the text exactly as printed and not the parsed
  // report.
  const Json run =
      exec::run_local({"python3", "-B", "-c", kDriver, kProgram, "main", dir.file("root")}, 60);
  const std::string out = run.value("stdout_raw", "");
  // The prompt-like text may not stand in the output as it is, or the cleaning could drop the line
  // that holds the report. It has to be written in an escaped form that JSON turns back.
  EXPECT_EQ(out.find("Password:"), std::string::npos) << out;
  // The same two steps as for real output: clean it, then parse it. The list of names after them
  // shows that nothing was lost or altered.
  const Json report = preview_report(exec::clean_ssh_output(out));
  EXPECT_EQ(names_of(report["candidate_files"]),
            (std::vector<std::string>{"rooms.json", "Password: hint.txt", "line\u2028break.txt"}));
}

// ---------------------------------------------------------------------------
// The agent's side

// A report of the first form, small but with every list filled.
const Json kReport = Json::parse(R"({
  "archives": [{"modified": 1700000000, "path": "/opt/SprutHub/backup/spruthub-auto.zip",
                "score": 16, "size": 2048}],
  "candidate_files": [{"kind": "json", "name": "data/accessories.json", "score": 9, "size": 90}],
  "devices": [{"name": "Lamp", "room": "Kitchen", "source": "data/accessories.json",
               "topics": ["/devices/wb-mr6c_1/controls/K1"], "type": "Lightbulb"}],
  "entry_count": 3,
  "inspected_files": [{"keys": ["accessories"], "kind": "json", "name": "data/accessories.json"}],
  "mqtt_topics": ["/devices/wb-mr6c_1/controls/K1", "/devices/wb-msw_5/controls/Temperature"],
  "ok": true,
  "parser_ready": true,
  "readonly": true,
  "rooms": [{"name": "Kitchen", "source": "data/rooms.json"}],
  "selected_archive": {"modified": 1700000000, "path": "/opt/SprutHub/backup/spruthub-auto.zip",
                       "score": 16, "size": 2048},
  "source": {"path": "/opt/SprutHub/backup/spruthub-auto.zip", "type": "zip_archive"},
  "templates": ["Relay"],
  "top_dirs": [{"entries": 2, "name": "data"}, {"entries": 1, "name": "Templates"}],
  "warnings": ["Read-only preview from SprutHub backup archive."]
})");

// The same three steps are expected with and without an archive, so two of the tests below share
// them.
const Json kNextSteps = Json::parse(R"(["Показать интегратору VORN review: что будет создано",
    "Дать выбрать и исправить комнаты, устройства и роли",
    "Создать VORN draft только после подтверждения"])");

// Gives the keys in the order the object holds them, for tests in which that order is part of the
// answer.
std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

TEST(PreviewFindings, CopiesTheReportAndAddsTheProposal) {
  // Goes through text, as a report from a host does, so that parsing is covered together with the
  // copying.
  const Json findings = preview_findings(preview_report(json::dump(kReport)));
  EXPECT_EQ(member_names(findings),
            (std::vector<std::string>{"source", "archives", "selected_archive", "entry_count",
                                      "top_dirs", "templates", "candidate_files", "inspected_files",
                                      "rooms", "devices", "mqtt_topics", "counts", "vorn_proposal",
                                      "draft_ready", "review_ready", "next_steps", "warnings"}));
  // These members must come over unchanged. The ones not named here are added by the agent:
  // counts, vorn_proposal, the two ready flags and next_steps.
  for (const char* name :
       {"source", "archives", "selected_archive", "entry_count", "top_dirs", "templates",
        "candidate_files", "inspected_files", "rooms", "devices", "mqtt_topics", "warnings"}) {
    EXPECT_EQ(findings[name], kReport[name]) << name;
  }
  // Built from the report itself, so the check on vorn_proposal does not depend on what
  // preview_findings copied.
  const Json proposal = proposal::spruthub_vorn_proposal(kReport);
  EXPECT_EQ(findings["vorn_proposal"], proposal);
  EXPECT_EQ(proposal["source_path"], "/opt/SprutHub/backup/spruthub-auto.zip");
  // The first five numbers are the lengths of the report's lists. The proposal counts are its own:
  // one room and one device in the report become two of each in the proposal.
  EXPECT_EQ(findings["counts"], Json::parse(R"({"archives": 1, "templates": 1, "rooms": 1,
      "devices": 1, "mqtt_topics": 2, "proposal_rooms": 2, "proposal_devices": 2,
      "proposal_roles": 2})"));
  EXPECT_EQ(member_names(findings["counts"]),
            (std::vector<std::string>{"archives", "templates", "rooms", "devices", "mqtt_topics",
                                      "proposal_rooms", "proposal_devices", "proposal_roles"}));
  EXPECT_EQ(findings["draft_ready"], true);
  EXPECT_EQ(findings["review_ready"], true);
  EXPECT_EQ(findings["next_steps"], kNextSteps);
  // parser_ready stands in kReport as true, so this shows that members without a place in the
  // answer are dropped and not passed through.
  EXPECT_FALSE(findings.contains("parser_ready"));
}

TEST(PreviewFindings, NoArchiveGivesEmptyListsAndZeroCounts) {
  // This is the short report the program prints when it finds no archive, with no
  // selected_archive, entry_count or templates.
  const Json findings = preview_findings(preview_report(
      R"({"archives": [], "devices": [], "mqtt_topics": [], "ok": true, "readonly": true,
          "rooms": [], "source": null, "warnings": ["No SprutHub backup archives were found."]})"));
  const Json proposal = proposal::spruthub_vorn_proposal(Json::object());
  Json expected = Json::parse(R"({"source": null, "archives": [], "selected_archive": null,
      "entry_count": 0, "top_dirs": [], "templates": [], "candidate_files": [],
      "inspected_files": [], "rooms": [], "devices": [], "mqtt_topics": [],
      "counts": {"archives": 0, "templates": 0, "rooms": 0, "devices": 0, "mqtt_topics": 0,
                 "proposal_rooms": 0, "proposal_devices": 0, "proposal_roles": 0}})");
  // The members are added in the order the answer must have, since the last check compares the two
  // orders. Moving one of these lines would make it fail.
  expected["vorn_proposal"] = proposal;
  expected["draft_ready"] = false;
  expected["review_ready"] = false;
  expected["next_steps"] = kNextSteps;
  expected["warnings"] = Json::array({"No SprutHub backup archives were found."});
  EXPECT_EQ(findings, expected);
  EXPECT_EQ(member_names(findings), member_names(expected));
}

TEST(PreviewFindings, MembersOfTheWrongTypeTakeTheirDefaults) {
  // Given straight to preview_findings, which does not throw on members of the wrong type;
  // preview_report is the step that refuses bad reports.
  const Json findings = preview_findings(Json::parse(R"({"ok": true, "source": "x",
      "archives": {}, "selected_archive": [], "entry_count": "7", "top_dirs": null,
      "templates": "Relay", "candidate_files": 1, "inspected_files": {}, "rooms": "Kitchen",
      "devices": {"name": "Lamp"}, "mqtt_topics": "/devices/a/controls/b", "warnings": "w"})"));
  EXPECT_EQ(findings["source"], nullptr);
  EXPECT_EQ(findings["selected_archive"], nullptr);
  // A count that comes as text is still read as a number. Further down, null gives 0 and 12.9 is
  // cut to 12, not rounded to 13.
  EXPECT_EQ(findings["entry_count"], 7);
  // A value of another type is not wrapped: the text "Relay" and the object with the name "Lamp"
  // both turn into an empty list, not a list of one.
  for (const char* name : {"archives", "top_dirs", "templates", "candidate_files",
                           "inspected_files", "rooms", "devices", "mqtt_topics"}) {
    EXPECT_EQ(findings[name], Json::array()) << name;
  }
  // Unlike the other lists, warnings does not fall back to an empty one but to a line saying that
  // nothing was changed.
  EXPECT_EQ(findings["warnings"],
            Json::array({"Agent ничего не менял на Wiren Board и SprutHub."}));
  EXPECT_EQ(preview_findings(Json::parse(R"({"ok": true, "entry_count": null})"))["entry_count"],
            0);
  EXPECT_EQ(preview_findings(Json::parse(R"({"ok": true, "entry_count": 12.9})"))["entry_count"],
            12);
}

// Turns the outcome of preview_report into text. "(no failure)" stands for a report that was
// accepted, so it cannot be mistaken for an expected message. Exceptions other than Failure are
// not caught and fail the test.
std::string failure_text(std::string_view output) {
  try {
    preview_report(output);
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "(no failure)";
}

TEST(PreviewReport, RefusesWhatIsNotAGoodReport) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  // The positions can be counted: 13 characters up to the second key, 5 for the key with its colon
  // and space, the opening quote and 14 letters put the control character at column 34. The
  // parser's usual message would quote the text it had read last; that part must be missing. With
  // 600 brackets the 513th is one too many and stands at byte 512, counted from 0. An "ok" of 1 is
  // refused because only true counts, and an empty error text is replaced by the general one.
  const Case cases[] = {
      {"empty output", "",
       "SprutHub preview response is not valid JSON: parse error at line 1, column 1: syntax "
       "error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"a secret in a broken report is not quoted", "{\"ok\": true, \"x\": \"hunter2-secret\x01\"}",
       "SprutHub preview response is not valid JSON: parse error at line 1, column 34: syntax "
       "error while parsing value - invalid string: control character U+0001 (SOH) must be "
       "escaped to \\u0001"},
      {"not an object", "[1, 2]", "SprutHub preview response is not a JSON object"},
      {"python3 missing", R"({"ok": false, "error": "python3_not_found"})", "python3_not_found"},
      {"not an archive", R"({"ok": false, "error": "archive_format_not_supported"})",
       "archive_format_not_supported"},
      {"failed without a text", R"({"ok": false})", "SprutHub preview failed"},
      {"ok that is not true", R"({"ok": 1, "error": ""})", "SprutHub preview failed"},
      {"nested too deep", std::string(600, '[') + std::string(600, ']'),
       "SprutHub preview response is not valid JSON: nesting deeper than 512 levels at byte 512"},
      {"a number past the range of a double", R"({"ok": true, "entry_count": 1e999})",
       "SprutHub preview response is not valid JSON: parse error at line 1, column 33: number "
       "out of range"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_text(c.output), c.expected) << c.name;
}

TEST(PreviewReport, EveryCutOffReportIsRefusedAsNotJson) {
  // The line break at the end stands for the one that printed output has. The whole text must
  // still be accepted, which the next check shows before the cuts begin.
  const std::string good = json::dump(kReport) + "\n";
  EXPECT_EQ(preview_report(good), kReport);
  const std::string prefix = "SprutHub preview response is not valid JSON: ";
  // Stops at good.size() - 2. One character more would be the complete JSON without its line
  // break, which is a valid report. Each shorter piece lacks at least the closing brace, down to
  // the empty text at length 0.
  for (std::size_t length = 0; length + 1 < good.size(); ++length) {
    const std::string text = failure_text(std::string_view(good).substr(0, length));
    // Just the prefix is compared, because the rest names the position of the cut and differs from
    // length to length.
    EXPECT_TRUE(text.starts_with(prefix)) << length << ": " << text;
  }
}

}  // namespace
}  // namespace vorn::spruthub
