// The storage structure scan without a host: the script's checks, the
// program's own functions run by the local python3, and the agent's reading
// of the report.
#include "vorn_agent/spruthub/structure.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/spruthub/scripts.h"

namespace vorn::spruthub {
namespace {

// The start of every text expected for output that does not parse. The cut-off test also demands
// some detail after it.
const std::string kNotJson = "SprutHub structure response is not valid JSON: ";

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Runs a local command; the test fails when it does not end with status 0.
Json run_ok(const std::vector<std::string>& argv, const std::optional<std::string>& input = {}) {
  // EXPECT is used because ASSERT cannot stand in a function that returns a value; the caller
  // still gets the run after a bad status.
  const Json run = exec::run_local(argv, 60, input);
  EXPECT_EQ(run["exit_code"], 0) << argv.back() << "\n" << run.dump(2);
  return run;
}

// The program's definitions (its scan runs only as the main module), then
// `code`, which prints what the test compares. -B: no bytecode is written.
std::string program_output(const std::string& code) {
  // The program arrives on stdin, so `code` can be the -c argument and neither needs quoting. A
  // module name other than __main__ keeps its scan from starting. The update makes its functions
  // callable by bare name; they still look up their own globals in `namespace`, so rebinding a
  // name in `code` does not reach them.
  const std::string loader =
      "import sys\n"
      "namespace = {'__name__': 'vorn_structure'}\n"
      "exec(compile(sys.stdin.read(), 'structure.py', 'exec'), namespace)\n"
      "globals().update(namespace)\n" +
      code;
  const Json run =
      run_ok({"python3", "-B", "-c", loader}, std::string(scripts::structure_program()));
  return run.value("stdout_raw", "");
}

Json program_json(const std::string& code) { return Json::parse(program_output(code)); }

// The wrapper, the joined script and the bare program are checked apart, because bash -n sees the
// Python in the here-document as plain text. The checks read the code without running it, so no
// scan happens here.
TEST(StructureScript, PassesTheShellAndPythonChecks) {
  const testing::TempDir dir;
  write_file(dir.file("python_wrapper.sh"), scripts::python_wrapper());
  write_file(dir.file("joined.sh"), spruthub_structure_script());
  write_file(dir.file("structure.py"), scripts::structure_program());
  run_ok({"bash", "-n", dir.file("python_wrapper.sh")});
  run_ok({"bash", "-n", dir.file("joined.sh")});
  run_ok({"shellcheck", dir.file("python_wrapper.sh")});
  // py_compile goes by the local interpreter's grammar and writes its bytecode beside the source,
  // here in the temporary folder. The parse after it turns away newer syntax that the local
  // python3 may accept, such as := from 3.8.
  run_ok({"python3", "-m", "py_compile", dir.file("structure.py")});
  // Hubs in the field run python3 from 3.6 on.
  run_ok({"python3", "-B", "-c",
          "import ast, sys; ast.parse(open(sys.argv[1]).read(), feature_version=(3, 6))",
          dir.file("structure.py")});

  // The quoted delimiter keeps bash from expanding $ and backquotes inside the program. The second
  // check shows that the placeholder was replaced.
  const std::string& script = spruthub_structure_script();
  EXPECT_NE(script.find("\"$python3\" -B - <<'VORN_PYTHON_END'\n\"\"\"VORN Agent"),
            std::string::npos);
  EXPECT_EQ(script.find("@VORN_PYTHON_PROGRAM@"), std::string::npos);
}

// env sets the new PATH before it looks up bash, so bash needs its absolute path. The missing
// interpreter is reported as JSON with status 0, so the reason reaches the caller through
// parse_structure_report() and not through the exit status.
TEST(StructureScript, WithoutPython3SaysSoAndSucceeds) {
  // An empty PATH leaves bash without any python3 command.
  const Json run = exec::run_local({"env", "PATH=/nonexistent", "/bin/bash", "-s"}, 20,
                                   spruthub_structure_script());
  EXPECT_EQ(run["exit_code"], 0) << run;
  EXPECT_EQ(run["stdout_raw"], "{\"ok\": false, \"error\": \"python3_not_found\"}") << run;
  try {
    parse_structure_report(run.value("stdout_raw", ""));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "python3_not_found");
  }
}

TEST(StructureProgram, ClassifiesByTheLowerCasedEnding) {
  // A list made up of pairs that start with a string becomes a JSON object, here path to kind.
  // SprutHub.mv.db ends in both .mv.db and .db, so the longer ending has to win. In home.json.txt
  // the inner ending does not count.
  const Json expected = {
      {"/opt/SprutHub/data/SprutHub.mv.db", "h2_database"},
      {"/opt/SprutHub/A.MV.DB", "h2_database"},
      {"/x/hub.db", "sqlite_database"},
      {"/x/hub.SQLite", "sqlite_database"},
      {"/x/hub.sqlite3", "sqlite_database"},
      {"/x/home.JSON", "json"},
      {"/x/a.yml", "yaml"},
      {"/x/a.yaml", "yaml"},
      {"/x/a.properties", "properties"},
      {"/x/a.conf", "properties"},
      {"/x/a.zip", "archive"},
      {"/x/a.backup", "archive"},
      {"/x/a.bak", "archive"},
      {"/x/a.tar", "archive"},
      {"/x/a.tgz", "archive"},
      {"/x/a.tar.gz", "archive"},
      {"/x/a.gz", "archive"},
      {"/x/sprut-notes.txt", "file"},
      {"/x/home.json.txt", "file"},
      {"/root/.sprutrc", "file"},
  };
  Json paths = Json::array();
  for (const auto& [path, kind] : expected.items()) paths.push_back(path);
  const Json got = program_json("import json\nprint(json.dumps({p: classify(p) for p in " +
                                paths.dump() + "}))\n");
  for (const auto& [path, kind] : expected.items()) EXPECT_EQ(got[path], kind) << path;
}

TEST(StructureProgram, ScoresPathAndKind) {
  struct Case {
    const char* path;
    const char* kind;
    int score;
  };
  // Path and kind both count: under /opt/makesimple a plain readme scores 0 and x.mv.db 3. Case
  // does not matter, as Config.PROPERTIES shows. Some words pull a path down: home.json under data
  // scores 6, x.json under cache 0.
  const Case cases[] = {
      {"/opt/SprutHub/hub.db", "sqlite_database", 6},
      {"/opt/SprutHub/data/home.json", "json", 6},
      {"/opt/SPRUT/Config.PROPERTIES", "properties", 6},
      {"/var/lib/makesimple/rooms-devices-backup.zip", "archive", 5},  // +2 once
      {"/mnt/data/state.yaml", "yaml", 3},                             // "data"
      {"/opt/SprutHub/catalog.json", "json", 0},                       // "log" inside a word
      {"/opt/SprutHub/cache/x.json", "json", 0},
      {"/opt/SprutHub/tmp/x.bak", "archive", 2},
      {"/opt/makesimple/readme", "file", 0},
      {"/opt/makesimple/x.mv.db", "h2_database", 3},
  };
  Json pairs = Json::array();
  for (const Case& c : cases) pairs.push_back({c.path, c.kind});
  const Json got = program_json("import json\nprint(json.dumps([score(p, k) for p, k in " +
                                pairs.dump() + "]))\n");
  // The size is asserted first because indexing a const Json array past its end is undefined.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], cases[i].score) << cases[i].path;
  }
}

// Score first, then databases and archives, then the larger; ties keep the
// order of discovery.
TEST(StructureProgram, RanksStably) {
  // d leads with 8 although it is the smallest. Among the sixes, databases b and g pass f despite
  // its size of 5000, and keep their input order; c and e tie at 2000 and do the same, ahead of a
  // with 1000. h is last at -1 despite its 9999.
  const Json got = program_json(R"py(
import json
records = [
    {"path": "a", "kind": "json", "score": 6, "size": 1000},
    {"path": "b", "kind": "sqlite_database", "score": 6, "size": 10},
    {"path": "c", "kind": "json", "score": 6, "size": 2000},
    {"path": "d", "kind": "archive", "score": 8, "size": 1},
    {"path": "e", "kind": "properties", "score": 6, "size": 2000},
    {"path": "f", "kind": "yaml", "score": 6, "size": 5000},
    {"path": "g", "kind": "h2_database", "score": 6, "size": 10},
    {"path": "h", "kind": "file", "score": -1, "size": 9999},
]
print(json.dumps([r["path"] for r in sorted(records, key=rank_key)]))
)py");
  EXPECT_EQ(got, Json::parse(R"(["d", "b", "g", "f", "c", "e", "a", "h"])"));
}

TEST(StructureProgram, DescribesJsonShapes) {
  struct Case {
    const char* name;
    const char* value;  // Python literal
    const char* shape;  // JSON
  };
  // An array reports its full length but describes three items at most: five scalars give length 5
  // and three samples. Redaction goes by the key, so "monkey" is hidden for its "key" and the list
  // under api_key is not described. At the depth limit the Python type name stands, so an object
  // reads "dict" there and "object" above. Keys sort by code point, capitals before small letters.
  const Case cases[] = {
      {"scalars at the top", R"(["s", 1, 1.5, True, None])",
       R"({"type": "array", "length": 5, "samples": [{"type": "str"}, {"type": "int"},
           {"type": "float"}]})"},
      {"a key holding 'key', 'token' or the others anywhere is redacted, and still listed",
       R"({"hotkeys": 1, "Token": 2, "keyboard": 3, "name": "x", "api_key": [1],
           "passwd": None, "monkey": {}, "SECRET_x": 1, "apikey": 1, "password": 1})",
       R"({"type": "object",
           "keys": ["SECRET_x", "Token", "api_key", "apikey", "hotkeys", "keyboard", "monkey",
                    "name", "passwd", "password"],
           "children": {"SECRET_x": {"type": "redacted"}, "Token": {"type": "redacted"},
                        "api_key": {"type": "redacted"}, "apikey": {"type": "redacted"},
                        "hotkeys": {"type": "redacted"}, "keyboard": {"type": "redacted"},
                        "monkey": {"type": "redacted"}, "name": {"type": "str"},
                        "passwd": {"type": "redacted"}, "password": {"type": "redacted"}}})"},
      {"three levels down only type names",
       R"({"a": {"b": {"c": {"d": 1}, "l": [1], "n": None, "f": 0.5}}})",
       R"({"type": "object", "keys": ["a"], "children": {"a": {"type": "object", "keys": ["b"],
           "children": {"b": {"type": "object", "keys": ["c", "f", "l", "n"],
             "children": {"c": {"type": "dict"}, "f": {"type": "float"}, "l": {"type": "list"},
                          "n": {"type": "NoneType"}}}}}}})"},
      {"arrays nest the same way", "[[[[1]], []]]",
       R"({"type": "array", "length": 1, "samples": [{"type": "array", "length": 2,
           "samples": [{"type": "array", "length": 1, "samples": [{"type": "list"}]},
                       {"type": "array", "length": 0, "samples": []}]}]})"},
      {"keys in character order", R"({"б": 1, "a": 2, "Б": 3, "B": 4})",
       R"({"type": "object", "keys": ["B", "a", "Б", "б"], "children": {"B": {"type": "int"},
           "a": {"type": "int"}, "Б": {"type": "int"}, "б": {"type": "int"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_json(std::string("import json\nprint(json.dumps(shape(") + c.value + ")))\n"),
              Json::parse(c.shape));
  }
}

TEST(StructureProgram, ListsEightyKeysAndDescribesTwenty) {
  // The keys go in from k099 down to k000, so the ascending order must come from shape(). Of the
  // 100, k000 to k079 are listed, k000 to k019 are also described, and k080 to k099 appear in
  // neither place.
  const Json got = program_json(R"py(
import json
value = dict(("k%03d" % i, i) for i in reversed(range(100)))
print(json.dumps(shape(value)))
)py");
  Json keys = Json::array();
  Json children = Json::object();
  for (int i = 0; i < 80; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "k%03d", i);
    keys.push_back(name);
    if (i < 20) children[name] = {{"type", "int"}};
  }
  EXPECT_EQ(got["keys"], keys);
  EXPECT_EQ(got["children"], children);
}

// One line (the runner trims its end), sorted keys, UTF-8 as itself; the line breaks the agent
// splits at are escaped; a name in the file system's escapes gets its bytes back and any other lone
// surrogate becomes U+FFFD.
TEST(StructureProgram, PrintsOneLineOfJson) {
  // The raw literal hands the backslash escapes to Python unread. Decoding the bytes D0 9A as
  // ASCII makes two lone surrogates, which report_line() must join back into one letter. It
  // returns bytes, so the encoding of stdout plays no part.
  const std::string line = program_output(R"py(
sys.stdout.buffer.write(report_line({
    "z": "Кухня",
    "a": "x\u2028y\x85z\u2029",
    "m": "/opt/" + b"\xd0\x9a".decode("ascii", "surrogateescape"),
    "b": ["\ud800", 1, None, True],
    "p": "/opt/Password: hint.json",
}))
)py");
  EXPECT_EQ(line,
            "{\"a\": \"x\\u2028y\\u0085z\\u2029\", \"b\": [\"\xEF\xBF\xBD\", 1, null, true], "
            "\"m\": \"/opt/К\", \"p\": \"/opt/Password\\u003a hint.json\", \"z\": \"Кухня\"}");
}

// Read-only whatever the file is called, and without leaving the files
// SQLite would otherwise make beside a database in write-ahead-log mode.
TEST(StructureProgram, OpensDatabasesReadOnly) {
  // In an SQLite URI, ? starts the parameters, # starts the fragment and %20 means a space.
  // Unescaped, this folder name would cut the path short and ask for mode=rwc, which allows
  // writing and creating. Closing the last connection removes the -wal and -shm files but leaves
  // wal.db in write-ahead-log mode, so such files in the final listing would come from the opens
  // under test.
  const testing::TempDir dir;
  const Json got = program_json(R"py(
import json, os, sqlite3
folder = os.path.join(")py" + dir.path() +
                                R"py(", "a?mode=rwc#x")
os.makedirs(folder)
results = {}
for name, wal in (("Кухня %20.db", False), ("wal.db", True)):
    path = os.path.join(folder, name)
    db = sqlite3.connect(path)
    if wal:
        db.execute("PRAGMA journal_mode=wal")
    db.execute("CREATE TABLE t (x)")
    db.commit()
    db.close()
    found = inspect_sqlite(path)
    try:
        sqlite3.connect(sqlite_uri(path), uri=True).execute("CREATE TABLE u (x)")
        write = "accepted"
    except sqlite3.Error as error:
        write = str(error)
    results[name] = {"found": found, "write": write}
results["files"] = sorted(os.listdir(folder))
print(json.dumps(results, ensure_ascii=False))
)py");
  const Json tables = Json::parse(
      R"({"type": "sqlite_database", "tables": [{"name": "t", "type": "table", "columns": ["x"],
          "rows": 0}]})");
  for (const char* name : {"Кухня %20.db", "wal.db"}) {
    SCOPED_TRACE(name);
    // Json keeps members in the order they were added, while nlohmann::json sorts them. Going
    // through text into the sorted type makes the comparison ignore that order.
    EXPECT_EQ(nlohmann::json::parse(got[name]["found"].dump()),
              nlohmann::json::parse(tables.dump()));
    EXPECT_EQ(got[name]["write"], "attempt to write a readonly database");
  }
  EXPECT_EQ(got["files"], Json::parse(R"(["wal.db", "Кухня %20.db"])"));
}

// A report as the program prints it, with every kind of record.
const std::string kGoodReport =
    R"({"candidates": [{"kind": "sqlite_database", "modified": 1700000000, "path": "/opt/SprutHub/hub.db", )"
    R"("score": 6, "size": 20480}, {"kind": "json", "modified": 1700000000, )"
    R"("path": "/opt/SprutHub/data/Комнаты.json", "score": 6, "size": 300}, {"kind": "properties", )"
    R"("modified": 1700000000, "path": "/opt/SprutHub/app.properties", "score": 4, "size": 20}], )"
    R"("inspected": [{"kind": "sqlite_database", "modified": 1700000000, "path": "/opt/SprutHub/hub.db", )"
    R"("score": 6, "size": 20480, "structure": {"tables": [{"columns": ["id", "имя"], "name": )"
    R"("Комнаты \"главные\"", "rows": 2, "type": "table"}, {"columns": [], "name": "v", "rows": null, )"
    R"("type": "view"}], "type": "sqlite_database"}}, {"kind": "json", "modified": 1700000000, )"
    R"("path": "/opt/SprutHub/data/Комнаты.json", "score": 6, "size": 300, "structure": {"shape": )"
    R"({"children": {"hotkeys": {"type": "redacted"}}, "keys": ["hotkeys"], "type": "object"}, )"
    R"("type": "json"}}, {"kind": "properties", "modified": 1700000000, "path": )"
    R"("/opt/SprutHub/app.properties", "score": 4, "size": 20, "structure": {"keys": ["a"], )"
    R"("type": "properties"}}], "ok": true, "readonly": true, "roots": ["/opt/SprutHub"], )"
    R"("warnings": ["Values are not exported.", "No writes were made to Wiren Board or SprutHub."]})";

TEST(StructureReport, ReadsAGoodReport) {
  const Json report = parse_structure_report(kGoodReport);
  EXPECT_EQ(report["roots"], Json::array({"/opt/SprutHub"}));
  EXPECT_EQ(report["inspected"][0]["structure"]["tables"][0]["name"], "Комнаты \"главные\"");
}

// The closing brace is the report's last byte, so no shorter prefix is a whole document. A newline
// at the end of kGoodReport would break this, since the text without it would parse. Cutting by
// bytes also splits Cyrillic letters in half.
TEST(StructureReport, RefusesEveryCutOffReport) {
  for (std::size_t length = 0; length < kGoodReport.size(); ++length) {
    const std::string prefix = kGoodReport.substr(0, length);
    try {
      parse_structure_report(prefix);
      ADD_FAILURE() << "accepted " << length << " bytes";
    } catch (const Failure& failure) {
      const std::string text = failure.what();
      // rfind() from position 0 can match at the start alone, so 0 means "begins with". ASSERT
      // ends the test at the first bad length.
      ASSERT_EQ(text.rfind(kNotJson, 0), 0u) << length << ": " << text;
      ASSERT_GT(text.size(), kNotJson.size()) << length;
    }
  }
}

TEST(StructureReport, FailureTexts) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;  // the whole text, or the start when it ends in "..."
  };
  // Text that is not one JSON document gets kNotJson and a detail; a parsed document with the
  // wrong content gets a text of its own. The 600 brackets are well formed and fail by depth
  // alone: the first 512 fill bytes 0 to 511, so the one at byte 512 is too many. `ok` must be the
  // boolean true, and an empty error falls back to the general text.
  const Case cases[] = {
      {"no output", "",
       kNotJson + "[json.exception.parse_error.101] parse error at line 1, "
                  "column 1: syntax error while parsing value - unexpected end of input; "
                  "expected '[', '{', or a literal"},
      {"a traceback", "Traceback (most recent call last):", kNotJson + "..."},
      {"two documents", "{\"ok\": true}\n{\"ok\": true}", kNotJson + "..."},
      {"too deep", std::string(600, '[') + std::string(600, ']'),
       kNotJson + "nesting deeper than 512 levels at byte 512"},
      {"an array", "[{\"ok\": true}]", "SprutHub structure response is not a JSON object"},
      {"a string", "\"ok\"", "SprutHub structure response is not a JSON object"},
      {"no python3", "{\"ok\": false, \"error\": \"python3_not_found\"}", "python3_not_found"},
      {"ok false without error", "{\"ok\": false}", "SprutHub structure inspection failed"},
      {"ok false with an empty error", "{\"ok\": false, \"error\": \"\"}",
       "SprutHub structure inspection failed"},
      {"ok as text", "{\"ok\": \"true\", \"roots\": []}", "SprutHub structure inspection failed"},
      {"no ok", "{\"roots\": []}", "SprutHub structure inspection failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_structure_report(c.output);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      const std::string text = failure.what();
      if (c.expected.ends_with("...")) {
        EXPECT_EQ(text.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << text;
      } else {
        EXPECT_EQ(text, c.expected);
      }
    }
  }
}

// A discarded value leaves its member out. null cannot play that part, because a record with a
// null score is itself a case.
Json record(const Json& kind, const Json& score) {
  Json r = {{"path", "/p"}};
  if (!kind.is_discarded()) r["kind"] = kind;
  if (!score.is_discarded()) r["score"] = score;
  return r;
}

const Json kAbsent = Json(Json::value_t::discarded);

TEST(StructureFindings, LikelySourcesAreScoredDataKinds) {
  struct Case {
    const char* name;
    Json record;
    bool taken;
  };
  // The score must reach 3 and the kind must be json, archive or one of the two databases; yaml
  // and properties fail even at 9. Text that reads as a number counts, so "4" passes, while
  // "high", null and a missing score just drop the record.
  const Case cases[] = {
      {"json at 3", record("json", 3), true},
      {"archive at 8", record("archive", 8), true},
      {"h2 at 6", record("h2_database", 6), true},
      {"sqlite at 6", record("sqlite_database", 6), true},
      {"properties at 9", record("properties", 9), false},
      {"yaml at 9", record("yaml", 9), false},
      {"file at 9", record("file", 9), false},
      {"json at 2", record("json", 2), false},
      {"json at 0 with log in its path", record("json", 0), false},
      {"json without score", record("json", kAbsent), false},
      {"json with a null score", record("json", nullptr), false},
      {"json with the score as text", record("json", "4"), true},
      {"json with a fractional score", record("json", 3.9), true},
      {"json with score text that is no number", record("json", "high"), false},
      {"no kind", record(kAbsent, 9), false},
      {"kind in capitals", record("JSON", 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The string and the null beside the record must be skipped without an exception.
    const Json sources = likely_sources(Json::array({c.record, "not a record", nullptr}));
    EXPECT_EQ(sources, c.taken ? Json::array({c.record}) : Json::array());
  }

  // The limit of 12 applies to accepted records. Cutting these 30 to 12 before the filter would
  // leave six archives, /p0 to /p5; filtering first gives /p0 to /p11.
  Json many = Json::array();
  for (int i = 0; i < 15; ++i) {
    many.push_back(record("archive", 8));
    many.back()["path"] = "/p" + std::to_string(i);
    many.push_back(record("yaml", 8));
  }
  const Json sources = likely_sources(many);
  ASSERT_EQ(sources.size(), 12u);
  EXPECT_EQ(sources[0]["path"], "/p0");
  EXPECT_EQ(sources[11]["path"], "/p11");
  EXPECT_EQ(likely_sources(Json::object()), Json::array());
}

TEST(StructureFindings, KindCountsInOrderOfFirstAppearance) {
  // "file" reaches 5 because {}, the empty kind, the null kind and the bare string "x" count with
  // the real one. It stands third because {} comes before the first yaml. Comparing dumped text
  // checks this order too.
  const Json candidates = Json::parse(R"([{"kind": "json"}, {"kind": "archive"}, {"kind": "json"},
      {}, {"kind": ""}, {"kind": null}, "x", {"kind": "file"}, {"kind": "yaml"},
      {"kind": "archive"}])");
  const Json counts = kind_counts(candidates);
  EXPECT_EQ(counts.dump(), R"({"json":2,"archive":2,"file":5,"yaml":1})");
  EXPECT_EQ(kind_counts(Json::array()).dump(), "{}");
  EXPECT_EQ(kind_counts(nullptr).dump(), "{}");
}

TEST(StructureFindings, BuildsTheResultObject) {
  const Json findings = structure_findings(parse_structure_report(kGoodReport));
  std::vector<std::string> members;
  for (const auto& item : findings.items()) members.push_back(item.key());
  EXPECT_EQ(members,
            (std::vector<std::string>{"roots", "candidates", "inspected", "likely_sources",
                                      "kind_counts", "parser_ready", "next_steps", "warnings"}));
  // The report is parsed again by the library alone, so the findings are compared with the input
  // and not with what parse_structure_report() made of it.
  const Json report = Json::parse(kGoodReport);
  EXPECT_EQ(findings["roots"], report["roots"]);
  EXPECT_EQ(findings["candidates"], report["candidates"]);
  EXPECT_EQ(findings["inspected"], report["inspected"]);
  // The expected entries carry "structure", which the candidates lack, so the sources come from
  // `inspected`. The properties record drops out by its kind, although its score of 4 would do.
  EXPECT_EQ(findings["likely_sources"],
            Json::array({report["inspected"][0], report["inspected"][1]}));
  EXPECT_EQ(findings["kind_counts"].dump(), R"({"sqlite_database":1,"json":1,"properties":1})");
  EXPECT_EQ(findings["parser_ready"], false);
  EXPECT_EQ(findings["next_steps"], Json::parse(R"(["Выбрать лучший источник данных SprutHub",
                            "Написать parser под найденный формат",
                            "Показать review комнат/устройств/ролей в Virized",
                            "Создать VORN draft только после подтверждения интегратора"])"));
  EXPECT_EQ(findings["warnings"], report["warnings"]);
}

TEST(StructureFindings, MembersThatAreNoArraysCountAsEmpty) {
  // The object under candidates looks like a valid record, yet it is neither wrapped in an array
  // nor counted. `warnings` differs from the others: without an array it gets one standard text
  // instead of an empty list.
  const Json findings = structure_findings(Json::parse(
      R"({"ok": true, "roots": "/opt/SprutHub", "candidates": {"kind": "json"},
          "inspected": null, "warnings": "none"})"));
  EXPECT_EQ(findings["roots"], Json::array());
  EXPECT_EQ(findings["candidates"], Json::array());
  EXPECT_EQ(findings["inspected"], Json::array());
  EXPECT_EQ(findings["likely_sources"], Json::array());
  EXPECT_EQ(findings["kind_counts"], Json::object());
  EXPECT_EQ(findings["warnings"],
            Json::array({"Agent ничего не менял на Wiren Board и SprutHub."}));
}

// The host's names are its own text: a secret written into one is masked
// like any other text the agent answers with.
TEST(StructureFindings, MasksSecretsInNames) {
  // The secrets stand in a path, in an array item and in the name of a JSON member, which masking
  // values alone would miss. Searching the whole dump also covers likely_sources, which repeats
  // the record.
  const Json findings = structure_findings(Json::parse(R"({"ok": true,
      "roots": ["/opt/SprutHub"],
      "candidates": [{"kind": "json", "path": "/opt/SprutHub/password=hunter2.json", "score": 6}],
      "inspected": [{"kind": "json", "path": "/opt/SprutHub/password=hunter2.json", "score": 6,
                     "structure": {"type": "json", "shape": {"type": "object",
                                   "keys": ["token: abc123"],
                                   "children": {"token: abc123": {"type": "redacted"}}}}}]})"));
  const std::string text = findings.dump();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
  // The mask swallows the ending .json too. The record still counts as a likely source, since that
  // goes by kind and score.
  EXPECT_EQ(findings["candidates"][0]["path"], "/opt/SprutHub/password=***");
  EXPECT_EQ(findings["inspected"][0]["structure"]["shape"]["keys"], Json::array({"token: ***"}));
  EXPECT_EQ(findings["likely_sources"].size(), 1u);
}

}  // namespace
}  // namespace vorn::spruthub
