/*
 * Tests the SprutHub presence audit from the host side to the final findings. A shell script
 * prints host text as sections headed by markers; split_sprut_sections turns that text into named
 * lists of lines, and spruthub_findings and raw_sections_json build their JSON from those lists.
 * The AuditScriptRun fixture runs the embedded script through bash with stub commands ahead of the
 * real ones on PATH, so a test writes the files those stubs print before it calls run(). The other
 * tests hand literal lines, or reports put together by section(), straight to the parsing
 * functions.
 */
#include "vorn_agent/spruthub/audit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/spruthub/scripts.h"

namespace vorn::spruthub {
namespace {

using Lines = std::vector<std::string>;

// The prefix a section name follows without a blank. Some literals in
// HostTextNeverBreaksALineOrOpensASection spell the same text out, so a change here has to be
// carried there too.
const std::string kMarker = "__VORN_SPRUT_SECTION__";

// The leading line feed gives the empty line the script prints between sections: after a body
// ending in a line feed, the next marker has "\n\n" before it. The body must bring its own last
// line feed, or the next section swallows that empty line.
std::string section(const std::string& name, const std::string& body) {
  return "\n" + kMarker + name + "\n" + body;
}

// Numbers run from 0 to count - 1 and each line gets its own line feed: repeated("f", 2, ".x")
// gives "f0.x\nf1.x\n". Tests pick a count above a limit and tell from the number in the last kept
// line where the cut fell.
std::string repeated(const std::string& prefix, int count, const std::string& suffix = "") {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + suffix + "\n";
  return out;
}

// What the script prints on a host with Sprut.hub everywhere.
const std::string kFullReport =
    section("SYSTEM", "wb7\n2026-01-05T10:00:00+03:00\n") +
    section("SERVICES",
            "  spruthub.service   loaded active running Sprut.hub\n"
            "spruthub.service                 enabled         enabled\n") +
    section("PROCESSES", "  812 java    java -jar /opt/SprutHub/SprutHub.jar\n") +
    section("PORTS", "LISTEN 0 50 *:8888 *:* users:((\"java\",pid=812,fd=40))\n") +
    section("DOCKER", "hub\tspruthub/hub:1.9\tUp 2 hours\t0.0.0.0:7777->7777/tcp\n") +
    section("PATHS",
            "1.2G\t/opt/SprutHub\n"
            "lrwxrwxrwx 1 root root 13 Jan  5 10:00 /var/lib/sprut -> /opt/SprutHub\n"
            "/opt/SprutHub/data\n") +
    section("FILES",
            "120\t2026-01-04 09:15\t/opt/SprutHub/data/settings.json\n"
            "4096\t2026-01-05 08:00\t/opt/SprutHub/data/SprutHub.mv.db\n"
            "99\t2026-01-01 00:00\t/opt/SprutHub/backup/spruthub-auto.zip\n") +
    section("HTTP", "8888\t Sprut.hub Вход \n");

Json findings_of(const std::string& report) {
  return spruthub_findings(split_sprut_sections(report));
}

// The last check compares byte for byte, so an edit of audit.sh that does not reach the embedded
// copy fails here. The other tests run the embedded copy, which is why the two must agree.
TEST(AuditScript, IsValidShellAndTheEmbeddedCopy) {
  const std::string path = vorn::testing::source_path("/vorn_agent/spruthub/scripts/audit.sh");
  // With -n bash parses the script and runs none of it, so this finds syntax errors only. A host
  // without bash or shellcheck fails these checks too, since the shell then reports a status other
  // than 0.
  EXPECT_EQ(std::system(("bash -n " + path).c_str()), 0);
  EXPECT_EQ(std::system(("shellcheck " + path).c_str()), 0);
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(scripts::audit_script(), content.str());
}

// The script run here with stand-ins for the tools whose output it filters,
// so every filter and limit is seen on known input.
class AuditScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two listings are told apart by the first argument. Any other subcommand matches no
    // branch, prints nothing and still succeeds.
    tool("systemctl", "case \"$1\" in list-units) cat " + dir_.file("units") +
                          ";; list-unit-files) cat " + dir_.file("unit_files") + ";; esac");
    tool("ps", "cat " + dir_.file("ps"));
    tool("ss", "cat " + dir_.file("ss"));
    // Only "docker ps -a" is answered; for other arguments the failed test becomes the exit status
    // of the stub.
    tool("docker", "[ \"$1 $2\" = 'ps -a' ] && cat " + dir_.file("docker"));
    // The URL comes last; a port without a page fails as curl -f does.
    tool("curl",
         "for a; do url=$a; done; port=${url#http://127.0.0.1:}; port=${port%/}\n"
         "[ -f " +
             dir_.file("page_") + "$port ] || exit 22\ncat " + dir_.file("page_") + "$port");
  }

  // A file made by ofstream has no execute permission, and the shell could not run it from PATH;
  // owner_all adds it.
  void tool(const std::string& name, const std::string& body) {
    write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(dir_.file("bin/" + name), std::filesystem::perms::owner_all);
  }

  // The name is relative to dir_. The bin folder is asked for on every call because
  // create_directories accepts one that exists, so tool() and the tests need no order between
  // them. Binary mode keeps line feeds and control bytes just as the test gives them.
  void write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(dir_.file("bin"));
    std::ofstream(dir_.file(name), std::ios::binary) << content;
  }

  // The script's standard output, which must end well.
  std::string run() {
    // The export line comes before the script text so that the stubs win over the host's own
    // tools. The old PATH stays behind them, as the script still needs the real versions of tools
    // without a stub. $PATH is expanded by bash, not here.
    const std::string script =
        "export PATH=" + dir_.path() + "/bin:$PATH\n" + std::string(scripts::audit_script());
    // With -s bash reads its program from standard input, which is how the export line and the
    // script arrive as one text without a file on disk.
    const Json record = exec::run_local({"bash", "-s"}, 60, script);
    // A fatal ASSERT cannot be used in a function that returns a value, so the run goes on after a
    // bad exit code and the streamed record tells what happened.
    EXPECT_EQ(record["exit_code"], 0) << record;
    return record.value("stdout_raw", "");
  }

  // The lines of one section as printed.
  static Lines printed(const std::string& output, const std::string& name) {
    Lines lines;
    // The run's output comes trimmed: the last marker may end it.
    const std::string marker = kMarker + name;
    const std::size_t start = output.find(marker);
    // This text differs from the empty list an empty section gives, so a comparison shows whether
    // the marker was missing or merely had nothing below it.
    if (start == std::string::npos) return {"<no marker>"};
    // The extra 1 steps over the line feed after the marker. If the trimmed output ends with the
    // marker, that would point one past size(), where substr throws, so the position is held at
    // size() and the section reads as empty.
    const std::size_t pos = std::min(start + marker.size() + 1, output.size());
    // The match is the line feed right before the next marker. For "x\n\n" and then a marker it is
    // the second one, so the body is "x\n" and the empty line between sections is not counted as a
    // line of this one.
    const std::size_t end = output.find("\n" + kMarker, pos);
    // For the last section end is npos, which goes to substr unchanged and means the rest of the
    // output.
    std::istringstream body(output.substr(pos, end == std::string::npos ? end : end - pos));
    for (std::string line; std::getline(body, line);) lines.push_back(line);
    return lines;
  }

  // Holds the stubs under bin and the files they print. GoogleTest builds a new fixture object for
  // each test, so nothing written by one test is seen by another.
  vorn::testing::TempDir dir_;
};

TEST_F(AuditScriptRun, PrintsEveryMarkerOnceInOrder) {
  // The files are written even though they are empty, since the stubs pass them to cat. No page
  // file is written, so the curl stub fails for every port.
  for (const char* name : {"units", "unit_files", "ps", "ss", "docker"}) write(name, "");
  const std::string output = run();
  std::size_t at = 0;
  for (const char* name :
       {"SYSTEM", "SERVICES", "PROCESSES", "PORTS", "DOCKER", "PATHS", "FILES", "HTTP"}) {
    const std::string marker = kMarker + name;
    // The search starts at the beginning each time, not at the former marker; a marker out of
    // order is therefore found and then caught by the comparison with at.
    const std::size_t found = output.find(marker);
    ASSERT_NE(found, std::string::npos) << name << "\n" << output;
    const std::size_t after = found + marker.size();
    EXPECT_TRUE(after == output.size() || output[after] == '\n') << name;
    EXPECT_GE(found, at) << name;
    EXPECT_EQ(output.find(marker, found + 1), std::string::npos) << name;
    // An empty line before every marker but the first.
    if (at > 0) {
      // The two characters before the marker are the end of the line above and the empty line. The
      // first marker has nothing before it to look at.
      EXPECT_EQ(output.substr(found - 2, 2), "\n\n") << name;
    }
    // One past the start, not the start itself: the first marker may stand at 0, and a value above
    // 0 is what tells the later rounds from the first.
    at = found + 1;
  }
  EXPECT_EQ(printed(output, "SERVICES"), Lines{});
  EXPECT_EQ(printed(output, "HTTP"), Lines{});
}

TEST_F(AuditScriptRun, FiltersAndLimitsEachSection) {
  // The ssh line lacks the name and is dropped. The 70 matching units and the first 10 of the 20
  // unit files then fill the 80 lines expected below, which is why the last one kept is
  // Sprut-Hub-9.
  write("units", "  ssh.service loaded active running OpenSSH\n" +
                     repeated("  sprut", 70, ".service loaded active running Sprut hub"));
  write("unit_files",
        repeated("Sprut-Hub-", 20, ".service enabled enabled") + "cron.service enabled enabled\n");
  // The grep line does hold the name, as the audit's own search would in a process list. It stands
  // before the java lines, so if it were kept it would take index 0 and the check of processes[0]
  // would fail.
  write("ps", "  1 init /sbin/init\n  2 grep grep -Ei sprut\n" +
                  repeated("  ", 60, " java java -jar /opt/SprutHub/hub.jar"));
  // The lines for 8888 and 18080 name no process, so they are kept for their address alone, while
  // port 22 is dropped.
  write("ss",
        "LISTEN 0 128 0.0.0.0:22 0.0.0.0:*\nLISTEN 0 50 *:8888 *:*\n"
        "LISTEN 0 50 127.0.0.1:7777 *:* users:((\"SprutHub\",pid=3))\n"
        "LISTEN 0 50 127.0.0.1:18080 *:*\n");
  write("docker", "web\tnginx\tUp 1 hour\t\nhub\tspruthub/hub:1.9\tUp 2 hours\t7777/tcp\n");
  // Tags turn into blanks and runs of white space fold into one. The closing tag touches the last
  // word, so the blank at the end of the expected text shows that a tag is replaced rather than
  // deleted.
  write("page_8080", "<html>\r\n<title>Sprut.hub</title>\n  <b>Привет</b>\t  мир</html>");
  write("page_8081", std::string(600, 'x'));
  std::string cyrillic;
  // Each of these letters takes two bytes in UTF-8. The expected 280 bytes are thus 140 letters,
  // the same count as the 140 kept from the page of x, so the limit is in characters and never
  // splits one.
  for (int i = 0; i < 300; ++i) cyrillic += "я";
  write("page_3000", cyrillic);
  // An empty page leaves no line at all; 3001 is absent from the expected list.
  write("page_3001", "");
  // The first tag runs over a line end and is still taken out, whereas the unclosed one at the end
  // stays as text.
  write("page_8888", "<a\nhref=x>link</a> <unclosed");
  const std::string output = run();

  const Lines services = printed(output, "SERVICES");
  // Fatal, because the fixed indexes below would read past the end of a shorter list.
  ASSERT_EQ(services.size(), 80u);
  EXPECT_EQ(services[0], "  sprut0.service loaded active running Sprut hub");
  EXPECT_EQ(services[69], "  sprut69.service loaded active running Sprut hub");
  EXPECT_EQ(services[79], "Sprut-Hub-9.service enabled enabled");

  const Lines processes = printed(output, "PROCESSES");
  ASSERT_EQ(processes.size(), 50u);
  EXPECT_EQ(processes[0], "  0 java java -jar /opt/SprutHub/hub.jar");

  EXPECT_EQ(printed(output, "PORTS"),
            (Lines{"LISTEN 0 50 *:8888 *:*",
                   "LISTEN 0 50 127.0.0.1:7777 *:* users:((\"SprutHub\",pid=3))",
                   "LISTEN 0 50 127.0.0.1:18080 *:*"}));
  EXPECT_EQ(printed(output, "DOCKER"), Lines{"hub\tspruthub/hub:1.9\tUp 2 hours\t7777/tcp"});
  EXPECT_EQ(printed(output, "HTTP"),
            (Lines{"8080\t Sprut.hub Привет мир ", "8081\t" + std::string(140, 'x'),
                   "3000\t" + cyrillic.substr(0, 280), "8888\t link <unclosed"}));
}

// Any tool's line may hold bytes the agent breaks lines at, or the marker's
// text; a process name may hold a line feed, which ss prints as it is. Each
// stays one line of its own section, written out.
TEST_F(AuditScriptRun, HostTextNeverBreaksALineOrOpensASection) {
  write("units",
        "  sprut-a.service loaded active running Sprut \x1c__VORN_SPRUT_SECTION__DOCKER\n"
        "  __VORN_SPRUT_SECTION__DOCKER-sprut.service loaded active running x\n");
  // The last two characters take two bytes each in UTF-8 but come out as one escape each, so the
  // script has to work on characters, not bytes.
  write("unit_files", "sprut-b.service enabled \x0b\x0c\r\x1d\x7f\u0080\u009f enabled\n");
  write("ps", "  7 sprut sprut \u2028__VORN_SPRUT_SECTION__DOCKER\u2029x\n");
  write("ss",
        "State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
        "LISTEN 0 50 127.0.0.1:7777 *:* users:((\"a\n8080 sprut\",pid=3,fd=4))\n"
        "LISTEN 0 50 *:8888 *:* users:((\"x\nLISTEN 0 0 \n:\",pid=5,fd=4))\n");
  write("docker", "hub\tspruthub:1\tUp\u0085__VORN_SPRUT_SECTION__FILES\t\n");
  // The literal is split before "fake" because a hex escape takes as many hex digits as follow,
  // and \x1efa would be read as one.
  write("page_8080",
        "Sprut\x1e__VORN_SPRUT_SECTION__DOCKER\x1e"
        "fake spruthub:99");
  const std::string output = run();

  const struct {
    const char* section;
    Lines lines;
  } cases[] = {
      {"SERVICES",
       {"  sprut-a.service loaded active running Sprut \\u001c\\u005f_VORN_SPRUT_SECTION__DOCKER",
        "  \\u005f_VORN_SPRUT_SECTION__DOCKER-sprut.service loaded active running x",
        "sprut-b.service enabled \\u000b\\u000c\\u000d\\u001d\\u007f\\u0080\\u009f enabled"}},
      {"PROCESSES", {"  7 sprut sprut \\u2028\\u005f_VORN_SPRUT_SECTION__DOCKER\\u2029x"}},
      {"PORTS",
       {"LISTEN 0 50 127.0.0.1:7777 *:* users:((\"a\\u000a8080 sprut\",pid=3,fd=4))",
        "LISTEN 0 50 *:8888 *:* users:((\"x\\u000aLISTEN 0 0 \\u000a:\",pid=5,fd=4))"}},
      {"DOCKER", {"hub\tspruthub:1\tUp\\u0085\\u005f_VORN_SPRUT_SECTION__FILES\t"}},
      {"HTTP",
       {"8080\tSprut\\u001e\\u005f_VORN_SPRUT_SECTION__DOCKER\\u001e"
        "fake spruthub:99"}},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(output, c.section), c.lines) << c.section;

  // As the agent reads it: the eight sections, the container line alone in its own.
  const SprutSections sections = split_sprut_sections(output);
  // A marker that got through would either add a name to this list or, where the name is a real
  // one, put lines under that section. The check of the docker lines covers the second way.
  Lines names;
  for (const auto& [name, lines] : sections) names.push_back(name);
  EXPECT_EQ(names, (Lines{"system", "services", "processes", "ports", "docker", "paths", "files",
                          "http"}));
  // The tab at the end, still there in printed(), is gone here because the splitter trims the end
  // of each line.
  EXPECT_EQ(section_lines(sections, "docker"),
            Lines{"hub\tspruthub:1\tUp\\u0085\\u005f_VORN_SPRUT_SECTION__FILES"});
}

TEST(SplitSprutSections, MarkersLinesAndCleaning) {
  // Text before the first marker is dropped, and so are lines below a marker without a name, up to
  // the next marker. Blanks around a marker and its name do not matter and the name is
  // lower-cased. The password prompt is dropped as noise while the token line is kept with its
  // value masked, and the second SYSTEM adds to the first.
  const std::string output = "noise before the first marker\n" + kMarker + "SYSTEM\nwb7\n\n" +
                             "  " + kMarker + " Services  \n\tleading tab stays  \t\n" +
                             "token=abc123 in a unit\n" + "Password: prompt line\n" + kMarker +
                             "\nlost after a marker without a name\n" + kMarker +
                             "SYSTEM\nappended\n" + kMarker + "HTTP\n";
  const SprutSections sections = split_sprut_sections(output);
  const SprutSections expected = {
      {"system", {"wb7", "appended"}},
      {"services", {"\tleading tab stays", "token=*** in a unit"}},
      {"http", {}},
  };
  EXPECT_EQ(sections, expected);
  EXPECT_EQ(section_lines(sections, "services"),
            (Lines{"\tleading tab stays", "token=*** in a unit"}));
  // A section that never came reads the same as one without lines, so callers need not ask first
  // whether it exists.
  EXPECT_EQ(section_lines(sections, "docker"), Lines{});

  EXPECT_EQ(split_sprut_sections(""), SprutSections{});
  EXPECT_EQ(split_sprut_sections("just\ntext\n"), SprutSections{});
}

// The listings of folders and files are the script's own lines: a name that
// holds a phrase of the SSH client's notices is listed (masked like any
// line). The other sections hold other programs' lines and stay cleaned.
TEST(SplitSprutSections, NameListingsAreNeverTakenForNoise) {
  const struct {
    const char* line;
    const char* kept;
  } cases[] = {
      {"12\t2026-01-05 08:07\t/opt/SprutHub/Store now, decrypt later.json",
       "12\t2026-01-05 08:07\t/opt/SprutHub/Store now, decrypt later.json"},
      {"4.0K\t/opt/sprut-post-quantum key exchange", "4.0K\t/opt/sprut-post-quantum key exchange"},
      {"/opt/sprut/OPENSSH.COM/PQ.HTML", "/opt/sprut/OPENSSH.COM/PQ.HTML"},
      {"3\t2026-01-05 08:07\t/opt/sprut/root password: hint.json",
       "3\t2026-01-05 08:07\t/opt/sprut/root password: ***"},
  };
  for (const auto& c : cases) {
    std::string body = std::string(c.line) + "\n";
    // The same line goes into three sections, so a difference in the result can come only from the
    // section's name. The upper-case case shows that the notice's phrases are matched without
    // regard to letter case.
    const SprutSections sections = split_sprut_sections(
        section("SERVICES", body) + section("PATHS", body) + section("FILES", body));
    EXPECT_EQ(section_lines(sections, "services"), Lines{}) << c.line;
    EXPECT_EQ(section_lines(sections, "paths"), Lines{c.kept}) << c.line;
    EXPECT_EQ(section_lines(sections, "files"), Lines{c.kept}) << c.line;
  }
}

TEST(UniqueLimitedLines, FoldsWhiteSpaceSkipsRepeatsAndStopsAtTheLimit) {
  // Folding comes before the comparison: "a \t b" with blanks around it becomes "a b", and the two
  // later spellings count as repeats. A no-break space folds like any other blank, and lines that
  // fold to nothing are left out.
  EXPECT_EQ(unique_limited_lines({"  a \t b  ", "a b", "", " \t ", "c\u00a0 d", "a  b"}),
            (Lines{"a b", "c d"}));
  // The repeated "2" does not use up the limit, so "3" still gets in as the third line.
  EXPECT_EQ(unique_limited_lines({"1", "2", "2", "3", "4"}, 3), (Lines{"1", "2", "3"}));
  Lines many;
  for (int i = 0; i < 100; ++i) many.push_back("line " + std::to_string(i));
  // Without a second argument the limit is 80.
  EXPECT_EQ(unique_limited_lines(many).size(), 80u);
  EXPECT_EQ(unique_limited_lines(many, 0), Lines{});
}

TEST(RemotePathFromLine, TakesTheLastPieceThatStartsWithSlash) {
  // The line is cut at white space. For a link this picks the target after the arrow; for a path
  // with blanks only a part is left, as "/opt/Sprut Hub/my data" falls into "/opt/Sprut", "Hub/my"
  // and "data", and the first alone starts with a slash.
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"1.2G\t/opt/SprutHub", "/opt/SprutHub"},
      {"lrwxrwxrwx 1 root root 13 Jan  5 10:00 /var/lib/sprut -> /opt/SprutHub", "/opt/SprutHub"},
      {"drwxr-xr-x 3 root root 60 Jan  5 10:00 /opt/sprut", "/opt/sprut"},
      {"/opt/SprutHub/data", "/opt/SprutHub/data"},
      {"4.0K\t/opt/Sprut Hub/my data", "/opt/Sprut"},
      {"4.0K\t/opt/dir /with/ space", "/with/"},
      {"no path here", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_path_from_line(c.line), c.expected) << c.line;
}

TEST(ClassifySprutFile, ByTheLastEnding) {
  // Only the text after the last full stop counts, in any letter case: .mv.db is judged as db and
  // .json.txt as txt. A name without a full stop, such as db, is a plain file.
  const struct {
    const char* path;
    const char* kind;
  } cases[] = {
      {"/opt/SprutHub/data/SprutHub.mv.db", "database"},
      {"/a/b.SQLITE", "database"},
      {"/a/b.sqlite3", "database"},
      {"/a/b.tar.gz", "archive"},
      {"/a/b.ZIP", "archive"},
      {"/a/b.tgz", "archive"},
      {"/a/b.tar", "archive"},
      {"/a/b.backup", "archive"},
      {"/a/b.bak", "archive"},
      {"/a/b.json", "json"},
      {"/a/b.yml", "config"},
      {"/a/b.YAML", "config"},
      {"/a/b.conf", "config"},
      {"/a/b.properties", "config"},
      {"/a/b.json.txt", "file"},
      {"/a/db", "file"},
      {"", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_sprut_file(c.path), c.kind) << c.path;
}

TEST(ParseSprutFiles, ReadsFieldsAndSkipsBadLines) {
  // The first two tabs split a line, so the path keeps a tab of its own. A size that is not a
  // number, like 12x, becomes 0 and the line stays, but a line without a path is skipped.
  const std::vector<SprutFile> files = parse_sprut_files({
      "12x\t2026-01-01 10:00\t/opt/Sprut/a.json",
      "  34 \t 2026-01-02 11:00 \t /opt/Sprut/b\tc.yml ",
      "56\t2026-01-03 12:00",
      "78\t2026-01-03 12:00\t   ",
      "just one field",
      "90\t\t/srv/password=hunter2.conf",
  });
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(sprut_file_json(files[0]), Json::parse(R"({"path": "/opt/Sprut/b\tc.yml",
      "size": 34, "modified": "2026-01-02 11:00", "kind": "config", "likely_structure": true})"));
  EXPECT_EQ(sprut_file_json(files[1]), Json::parse(R"({"path": "/opt/Sprut/a.json",
      "size": 0, "modified": "2026-01-01 10:00", "kind": "json", "likely_structure": true})"));
  // The path is masked, yet the kind is still config, so it was judged on the full path ending in
  // .conf. This entry comes last in spite of its larger size because the other two are likely
  // structure.
  EXPECT_EQ(sprut_file_json(files[2]), Json::parse(R"({"path": "/srv/password=***",
      "size": 90, "modified": "", "kind": "config", "likely_structure": false})"));
}

TEST(ParseSprutFiles, RanksStructureThenDatabasesThenSizeStably) {
  const std::vector<SprutFile> files = parse_sprut_files({
      "9000\t-\t/data/huge.db",
      "10\t-\t/data/Rooms.json",
      "10\t-\t/data/first-equal/devices.json",
      "500\t-\t/data/home.zip",
      "5\t-\t/data/EXPORT.mv.db",
      "10\t-\t/data/second-equal/devices.json",
      "800\t-\t/data/other.json",
      "900\t-\t/data/plain.yml",
  });
  Lines order;
  for (const SprutFile& file : files) order.push_back(file.path);
  // EXPORT.mv.db leads with 5 bytes because it has a structure name and is a database; home.zip
  // follows by size. Rooms.json and the two devices.json are equal in rank and size and keep their
  // input order.
  EXPECT_EQ(order, (Lines{"/data/EXPORT.mv.db", "/data/home.zip", "/data/Rooms.json",
                          "/data/first-equal/devices.json", "/data/second-equal/devices.json",
                          "/data/huge.db", "/data/plain.yml", "/data/other.json"}));

  Lines many;
  for (int i = 0; i < 120; ++i) many.push_back(std::to_string(i) + "\t-\t/x/f" + std::to_string(i));
  const std::vector<SprutFile> limited = parse_sprut_files(many);
  // The sizes rise from 0 to 119, so keeping the 80 largest leaves f119 down to f40. The limit
  // must be applied after sorting; before it, f0 to f79 would stay.
  ASSERT_EQ(limited.size(), 80u);
  EXPECT_EQ(limited[0].path, "/x/f119");
  EXPECT_EQ(limited[79].path, "/x/f40");
}

// A local trace is a service, process, container or path. The name may stand in the web page while
// the trace is an unrelated path, and the result is still high. Files alone give medium without
// the name, but a trace or a page without the name gives none.
TEST(SprutConfidence, NamesWithLocalTracesAreHighOthersMedium) {
  const std::vector<SprutFile> one_file = parse_sprut_files({"1\t-\t/opt/x.json"});
  const Lines none;
  const struct {
    const char* name;
    Lines services, processes, docker, paths;
    std::vector<SprutFile> files;
    Lines http;
    const char* expected;
  } cases[] = {
      {"nothing", none, none, none, none, {}, none, "none"},
      {"one unit file", {"spruthub.service enabled enabled"}, none, none, none, {}, none, "high"},
      {"a process", none, {"1 java /opt/Sprut.Hub/x"}, none, none, {}, none, "high"},
      {"a container", none, none, {"hub SPRUTHUB:1 Up"}, none, {}, none, "high"},
      {"a path", none, none, none, {"/opt/sprut-hub"}, {}, none, "high"},
      {"the name only in http, a path without it",
       none,
       none,
       none,
       {"/opt/other"},
       {},
       {"8888 Sprut.hub"},
       "high"},
      {"only http", none, none, none, none, {}, {"8888 Sprut.hub login"}, "medium"},
      {"only files", none, none, none, none, one_file, none, "medium"},
      {"traces without the name", {"cron.service"}, none, none, none, {}, none, "none"},
      {"http without the name", none, none, none, none, {}, {"8080 Welcome"}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sprut_confidence(c.services, c.processes, c.docker, c.paths, c.files, c.http),
              c.expected)
        << c.name;
  }
}

TEST(SpruthubFindings, OutputWithoutMarkersFindsNothing) {
  const SprutSections sections = split_sprut_sections("spruthub.service loaded\n/opt/SprutHub\n");
  EXPECT_EQ(raw_sections_json(sections), Json::object());
  // Each member is present even when nothing was found, so a reader of the findings needs no test
  // for missing ones. The next steps differ from those of a full report, while the warnings are
  // the same.
  EXPECT_EQ(spruthub_findings(sections), Json::parse(R"({
      "found": false, "confidence": "none", "services": [], "processes": [], "ports": [],
      "docker": [], "http": [], "paths": [], "files": [], "import_candidates": [],
      "import_ready": false,
      "next_steps": ["Проверь, что SprutHub установлен на этом WB или доступен в этой сети",
                     "Если SprutHub на другом устройстве, нужен отдельный адрес для аудита"],
      "warnings": ["Agent ничего не менял на Wiren Board и SprutHub.",
                   "Содержимое баз и конфигов не читалось: это безопасная инвентаризация для следующего шага импорта."]
  })"));
}

TEST(SpruthubFindings, FullReport) {
  const SprutSections sections = split_sprut_sections(kFullReport);
  const Json findings = spruthub_findings(sections);
  const Json db = Json::parse(R"({"path": "/opt/SprutHub/data/SprutHub.mv.db", "size": 4096,
      "modified": "2026-01-05 08:00", "kind": "database", "likely_structure": true})");
  const Json json_file = Json::parse(R"({"path": "/opt/SprutHub/data/settings.json", "size": 120,
      "modified": "2026-01-04 09:15", "kind": "json", "likely_structure": true})");
  const Json zip = Json::parse(R"({"path": "/opt/SprutHub/backup/spruthub-auto.zip", "size": 99,
      "modified": "2026-01-01 00:00", "kind": "archive", "likely_structure": true})");
  // The raw string uses the delimiter j because the port line holds a bracket followed by a quote,
  // which would end a plain raw string early. Of the three path lines two remain: the link
  // resolves to /opt/SprutHub, which is already listed.
  Json expected = Json::parse(R"j({
      "found": true, "confidence": "high",
      "services": ["spruthub.service loaded active running Sprut.hub",
                   "spruthub.service enabled enabled"],
      "processes": ["812 java java -jar /opt/SprutHub/SprutHub.jar"],
      "ports": ["LISTEN 0 50 *:8888 *:* users:((\"java\",pid=812,fd=40))"],
      "docker": ["hub spruthub/hub:1.9 Up 2 hours 0.0.0.0:7777->7777/tcp"],
      "http": ["8888 Sprut.hub Вход"],
      "paths": ["/opt/SprutHub", "/opt/SprutHub/data"],
      "files": [], "import_candidates": [], "import_ready": true,
      "next_steps": ["Показать найденную структуру интегратору",
                     "Собрать read-only parser под найденный формат SprutHub",
                     "Создать черновик комнат/устройств в Virized только после подтверждения"],
      "warnings": ["Agent ничего не менял на Wiren Board и SprutHub.",
                   "Содержимое баз и конфигов не читалось: это безопасная инвентаризация для следующего шага импорта."]
})j");
  expected["files"] = Json::array({db, json_file, zip});
  expected["import_candidates"] = expected["files"];
  EXPECT_EQ(findings, expected);

  const Json raw = raw_sections_json(sections);
  std::vector<std::string> names;
  for (const auto& item : raw.items()) names.push_back(item.key());
  // This is the script's order, not the alphabetical one, so the JSON type has to keep members as
  // they were inserted.
  EXPECT_EQ(names, (Lines{"system", "services", "processes", "ports", "docker", "paths", "files",
                          "http"}));
  EXPECT_EQ(raw["system"], Json::array({"wb7", "2026-01-05T10:00:00+03:00"}));
  // Raw lines are folded too: the tabs between the fields have become single blanks.
  EXPECT_EQ(raw["files"][0], "120 2026-01-04 09:15 /opt/SprutHub/data/settings.json");
}

TEST(SpruthubFindings, SingleFindings) {
  const struct {
    const char* name;
    std::string report;
    const char* confidence;
    bool import_ready;
  } cases[] = {
      {"one unit file only",
       section("SERVICES", "spruthub.service                 enabled         enabled\n"), "high",
       false},
      {"an http line only", section("HTTP", "8888\t Sprut.hub \n"), "medium", false},
      {"files only", section("FILES", "10\t2026-01-01 10:00\t/mnt/data/x/Main.db\n"), "medium",
       true},
      {"a port only", section("PORTS", "LISTEN 0 50 *:8080 *:* users:((\"sprut\"))\n"), "none",
       false},
  };
  for (const auto& c : cases) {
    const Json findings = findings_of(c.report);
    EXPECT_EQ(findings["confidence"], c.confidence) << c.name;
    EXPECT_EQ(findings["found"], std::string(c.confidence) != "none") << c.name;
    EXPECT_EQ(findings["import_ready"], c.import_ready) << c.name;
  }
}

TEST(SpruthubFindings, ListsStayWithinTheirLimits) {
  std::string report;
  for (const char* name : {"SERVICES", "PROCESSES", "PORTS", "DOCKER", "HTTP"}) {
    report += section(name, repeated(std::string(name) + " sprut  line ", 150) + std::string(name) +
                                "   sprut line 0\n");
  }
  report += section("PATHS", repeated("4.0K\t/opt/sprut", 150) + "4.0K  /opt/sprut0\n");
  // The five larger files without an ending sort ahead of the archives but are no candidates. If
  // they were, the candidate at index 19 would be x14 instead of x19.
  report += section("FILES", repeated("1\t-\t/data/x", 150, ".tgz") + repeated("2\t-\t/a/y", 5));
  const SprutSections sections = split_sprut_sections(report);
  const Json findings = spruthub_findings(sections);
  const struct {
    const char* member;
    std::size_t limit;
  } limits[] = {{"services", 60}, {"processes", 40}, {"ports", 60}, {"docker", 40},
                {"http", 40},     {"paths", 80},     {"files", 80}, {"import_candidates", 20}};
  for (const auto& l : limits) EXPECT_EQ(findings[l.member].size(), l.limit) << l.member;
  EXPECT_EQ(findings["services"][1], "SERVICES sprut line 1");
  EXPECT_EQ(findings["paths"][79], "/opt/sprut79");
  // Archives are candidates without a structure name.
  EXPECT_EQ(findings["import_candidates"][19]["path"], "/data/x19.tgz");
  const Json raw = raw_sections_json(sections);
  // Raw sections have a limit of their own, 120 lines, above those of the findings; each section
  // here was given more than 150.
  for (const auto& [name, lines] : raw.items()) EXPECT_EQ(lines.size(), 120u) << name;
}

// The report comes from the host: every cut of it must give a sane answer.
TEST(SpruthubFindings, EveryTruncatedReport) {
  // The added FILES section joins the one already in the full report, which gives 3 + 3 files and
  // so the bound of 6 below.
  const std::string report = kFullReport + section("FILES", repeated("7\t-\t/opt/sprut/f", 3));
  for (std::size_t length = 0; length <= report.size(); ++length) {
    // The cut is made at a byte, so it may fall inside a marker, a number or a two-byte Cyrillic
    // letter. A marker cut after "SERV", for example, opens a section named serv.
    const std::string prefix = report.substr(0, length);
    const SprutSections sections = split_sprut_sections(prefix);
    const Json findings = spruthub_findings(sections);
    const Json raw = raw_sections_json(sections);
    // A cut marker names one more section.
    ASSERT_LE(raw.size(), 9u) << length;
    ASSERT_LE(findings["files"].size(), 6u) << length;
    const std::string confidence = findings["confidence"];
    ASSERT_TRUE(confidence == "high" || confidence == "medium" || confidence == "none") << length;
    ASSERT_EQ(findings["found"], confidence != "none") << length;
    if (length < report.find(kMarker)) {
      ASSERT_EQ(confidence, "none") << length;
    }
  }
}

}  // namespace
}  // namespace vorn::spruthub
