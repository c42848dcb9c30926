/*
 * Follows a cloud installer payload from acceptance to the shell text that writes it on a
 * controller. The acceptance tests start from one complete payload, alter it and compare the exact
 * failure text, so both the rule and the order of the checks are pinned. The bundle tests then
 * check the numbered here-documents as text and by running them in bash, and the last tests cover
 * the findings parser and the syntax of whole scripts. Tests that touch the disk use fixed paths
 * under /tmp and remove what they wrote there.
 */
#include "vorn_agent/wirenboard/gateway_payload.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/agent_process.h"
#include "tests/support/failure_text.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/wirenboard/gateway_install.h"
#include "vorn_agent/wirenboard/scripts.h"

namespace vorn::wirenboard {
namespace {

// Listed in code-point order. The underscore (0x5F) sorts before lowercase letters, so
// gateway_runtime/__init__.py comes first and gets marker number 1, which the marker cases below
// rely on.
const char* const kRequiredFiles[] = {
    "gateway_runtime/__init__.py",   "gateway_runtime/cloud_bridge.py",
    "gateway_runtime/gateway.py",    "gateway_runtime/http_api.py",
    "gateway_runtime/local_auth.py", "gateway_runtime/mqtt.py",
    "gateway_runtime/schedules.py",  "gateway_runtime/settings.py",
    "gateway_runtime/state.py",      "server.py"};

// The smallest payload that passes, plus an extra member that acceptance must drop. cloud_json and
// config_json are texts that contain JSON, not nested objects. It is built anew on each call, so a
// case can change it freely.
Json complete_payload() {
  Json files = Json::object();
  for (const char* path : kRequiredFiles) files[path] = std::string("# ") + path;
  return Json{{"cloud_json", R"({"gatewayId":"gw-1","gatewayToken":"tok"})"},
              {"config_json", "{}"},
              {"service_text", "[Service]\nExecStart=/bin/true"},
              {"gateway_id", "gw-1"},
              {"extra", "ignored"},
              {"gateway_files", files}};
}

// Gives the failure's text, or kNoFailure when the payload is accepted. The accepted value is
// dropped here; KeepsTheUsedMembersInOrder looks at it.
std::string failure_of(const Json& payload) {
  return vorn::testing::failure_text([&] { accept_gateway_payload(payload); });
}

// The first check that fails decides the text, so a case that breaks two rules also fixes their
// order.
TEST(GatewayPayload, ChecksRunInOrderWithTheirTexts) {
  // Each case changes its own fresh copy, so no change leaks into the next one.
  const auto with = [](auto change) {
    Json payload = complete_payload();
    change(payload);
    return payload;
  };
  // The explicit Json& return type matters: a plain auto return would copy the object, and the
  // edits would never reach the payload.
  const auto& files = [](Json& p) -> Json& { return p["gateway_files"]; };
  const struct {
    const char* name;
    Json payload;
    const char* expected;
  } cases[] = {
      {"missing and empty texts, in member order", with([](Json& p) {
         // A missing member, a number and an empty text all count as incomplete and are reported
         // together. The edits touch gateway_id before service_text, yet the message keeps the
         // member order.
         p.erase("cloud_json");
         p["gateway_id"] = "";
         p["service_text"] = 5;
       }),
       "Cloud installer payload is incomplete: cloud_json, service_text, gateway_id"},
      {"one space is not empty", with([](Json& p) { p["config_json"] = " "; }),
       vorn::testing::kNoFailure},
      {"files as an array", with([](Json& p) { p["gateway_files"] = Json::array(); }),
       "Cloud installer payload requires gateway_files. Update VORN Agent and retry."},
      {"files missing", with([](Json& p) { p.erase("gateway_files"); }),
       "Cloud installer payload requires gateway_files. Update VORN Agent and retry."},
      {"empty content", with([&](Json& p) { files(p)["gateway_runtime/__init__.py"] = ""; }),
       "Cloud installer payload contains an invalid Gateway file entry"},
      {"content not a text", with([&](Json& p) { files(p)["server.py"] = Json::object(); }),
       "Cloud installer payload contains an invalid Gateway file entry"},
      {"dot-dot segment", with([&](Json& p) { files(p)["gateway_runtime/../server.py"] = "x"; }),
       "Cloud installer payload contains an unsafe Gateway path: gateway_runtime/../server.py"},
      {"absolute path", with([&](Json& p) { files(p)["/etc/passwd"] = "x"; }),
       "Cloud installer payload contains an unsafe Gateway path: /etc/passwd"},
      {"backslash", with([&](Json& p) { files(p)["gateway_runtime\\x.py"] = "x"; }),
       "Cloud installer payload contains an unsafe Gateway path: gateway_runtime\\x.py"},
      {"a dot-dot inside a name is no segment",
       with([&](Json& p) { files(p)["gateway_runtime/a..b.py"] = "x"; }),
       vorn::testing::kNoFailure},
      {"other top folder", with([&](Json& p) { files(p)["tools/x.py"] = "x"; }),
       "Cloud installer payload contains an unexpected Gateway path: tools/x.py"},
      {"unsafe before unexpected, by entry order", with([&](Json& p) {
         // Both entries are bad, and ../a was inserted first, so its failure is the one reported.
         files(p)["../a"] = "x";
         files(p)["tools/x.py"] = "x";
       }),
       "Cloud installer payload contains an unsafe Gateway path: ../a"},
      {"missing files in code-point order", with([&](Json& p) {
         // server.py is erased first but named last, because the message sorts the paths rather
         // than following the edits.
         files(p).erase("server.py");
         files(p).erase("gateway_runtime/state.py");
       }),
       "Cloud installer payload is missing Gateway files: gateway_runtime/state.py, server.py"},
      {"deeper file", with([&](Json& p) { files(p)["gateway_runtime/a/b/c.py"] = "x"; }),
       vorn::testing::kNoFailure},
      // The first file in code-point order is gateway_runtime/__init__.py.
      {"file line equal to its marker", with([&](Json& p) {
         // Line ends are judged as the runner will send them: CR LF becomes LF, so the second line
         // is exactly the marker. It would close the here-document early and leave b to run as a
         // command. The cloud_json case below does the same with lone CRs.
         files(p)["gateway_runtime/__init__.py"] = "a\r\nVORN_GATEWAY_FILE_1\r\nb";
       }),
       "Cloud installer payload contains a line equal to its here-document marker: "
       "gateway_runtime/__init__.py"},
      {"another file's marker is harmless",
       with([&](Json& p) { files(p)["gateway_runtime/__init__.py"] = "VORN_GATEWAY_FILE_2"; }),
       vorn::testing::kNoFailure},
      {"a marker inside a line is harmless",
       with([&](Json& p) { p["service_text"] = " VORN_SERVICE\nVORN_SERVICE2"; }),
       vorn::testing::kNoFailure},
      {"service text ending in its delimiter",
       with([&](Json& p) { p["service_text"] = "[Unit]\nVORN_SERVICE"; }),
       "Cloud installer payload contains a line equal to its here-document marker: service_text"},
      {"credentials ending in their delimiter",
       with([&](Json& p) { p["cloud_json"] = "{}\rVORN_CLOUD_JSON\r"; }),
       "Cloud installer payload contains a line equal to its here-document marker: cloud_json"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.payload), c.expected) << c.name;
}

// bash drops every NUL byte of the script it reads, after the checks have
// seen them, and the runner turns CR LF and CR into LF: a value is judged on
// the bytes bash reads.
TEST(GatewayPayload, RefusesWhatBashWouldReadAsSomethingElse) {
  using namespace std::string_literals;
  const auto with = [](auto change) {
    Json payload = complete_payload();
    change(payload);
    return payload;
  };
  const std::string unsafe = "Cloud installer payload contains an unsafe Gateway path: ";
  const std::string invalid = "Cloud installer payload contains an invalid Gateway file entry";
  // The s suffix keeps the bytes after a NUL; without it "a\0b" would shrink to "a". In the first
  // case no raw segment equals two dots, but .\0. turns into .. once bash drops the NUL.
  const struct {
    std::string name;
    Json payload;
    // A std::string rather than a pointer, since some expected texts are joined at run time and
    // must outlive the initializer.
    std::string expected;
  } fixed_cases[] = {
      {"NUL bytes hiding dot-dot segments",
       with([](Json& p) { p["gateway_files"]["gateway_runtime/.\0./.\0./x.py"s] = "x"; }),
       unsafe + R"(gateway_runtime/.\u0000./.\u0000./x.py)"},
      {"letters whose UTF-8 holds bytes 0x80-0x9F",
       with([](Json& p) { p["gateway_files"]["gateway_runtime/Жук.py"] = "x"; }),
       vorn::testing::kNoFailure},
      {"NUL in a content",
       with([](Json& p) { p["gateway_files"]["gateway_runtime/state.py"] = "a\0b"s; }), invalid},
      // The first file in code-point order is gateway_runtime/__init__.py.
      {"marker line with a trailing NUL", with([](Json& p) {
         // With its NUL this line differs from the marker, so a plain comparison would pass it.
         // Bash would drop the NUL, end the here-document there and run id as a command.
         p["gateway_files"]["gateway_runtime/__init__.py"] = "x\nVORN_GATEWAY_FILE_1\0\nid"s;
       }),
       invalid},
      {"marker line with a leading NUL", with([](Json& p) {
         p["gateway_files"]["gateway_runtime/__init__.py"] = "\0VORN_GATEWAY_FILE_1"s;
       }),
       invalid},
      {"NUL in the credentials", with([](Json& p) { p["cloud_json"] = "{}\0"s; }),
       "Cloud installer payload contains a NUL byte: cloud_json"},
      {"credentials' delimiter with a trailing NUL",
       with([](Json& p) { p["cloud_json"] = "{}\nVORN_CLOUD_JSON\0\nid"s; }),
       "Cloud installer payload contains a NUL byte: cloud_json"},
      {"NUL in the configuration", with([](Json& p) { p["config_json"] = "\0"s; }),
       "Cloud installer payload contains a NUL byte: config_json"},
      {"unit's delimiter with a NUL inside",
       with([](Json& p) { p["service_text"] = "[Unit]\nVORN_\0SERVICE"s; }),
       "Cloud installer payload contains a NUL byte: service_text"},
      {"tabs and CR in the texts are kept",
       with([](Json& p) { p["config_json"] = "{\t\"a\": 1}\r\n"; }), vorn::testing::kNoFailure},
      {"NUL in the gateway id", with([](Json& p) { p["gateway_id"] = "gw\0-1"s; }),
       "Cloud installer payload contains a control character: gateway_id"},
  };
  for (const auto& c : fixed_cases) EXPECT_EQ(failure_of(c.payload), c.expected) << c.name;

  // Every class of control character, in a path and in the gateway id: C0
  // (the line ends among them), DEL and C1 (U+0085 is a line end to some
  // readers, U+009B starts a terminal sequence). The failure shows each as
  // \uXXXX: a NUL would cut the text short, the others reach a terminal.
  const struct {
    const char* name;
    // A std::string so that the NUL case keeps its one byte. The shown column uses raw literals,
    // so its backslash is text and not an escape.
    std::string control;
    const char* shown;
  } controls[] = {
      {"NUL", "\0"s, R"(\u0000)"},  {"TAB", "\t", R"(\u0009)"},     {"LF", "\n", R"(\u000A)"},
      {"CR", "\r", R"(\u000D)"},    {"ESC", "\x1b", R"(\u001B)"},   {"US", "\x1f", R"(\u001F)"},
      {"DEL", "\x7f", R"(\u007F)"}, {"NEL", "\u0085", R"(\u0085)"}, {"CSI", "\u009b", R"(\u009B)"},
  };
  // Control characters are judged as code points, not bytes: U+0085 is the two bytes C2 85 in
  // UTF-8 and is refused, while Ж is D0 96 and passes in the case above, although 96 lies in the
  // C1 range. The path failure shows the escaped character; the gateway id failure names only the
  // member.
  for (const auto& c : controls) {
    const std::string path = "gateway_runtime/a" + c.control + "b.py";
    EXPECT_EQ(failure_of(with([&](Json& p) { p["gateway_files"][path] = "x"; })),
              unsafe + "gateway_runtime/a" + c.shown + "b.py")
        << c.name;
    EXPECT_EQ(failure_of(with([&](Json& p) { p["gateway_id"] = "gw" + c.control; })),
              "Cloud installer payload contains a control character: gateway_id")
        << c.name;
  }
}

// The extra member is gone and the rest follow a fixed order that is not alphabetical, so Json
// keeps insertion order. Anything that needs code-point order must therefore sort for itself.
// Files beyond the required ones are kept.
TEST(GatewayPayload, KeepsTheUsedMembersInOrder) {
  Json payload = complete_payload();
  payload["gateway_files"]["gateway_runtime/zz.py"] = "z";
  const Json accepted = accept_gateway_payload(payload);
  std::vector<std::string> names;
  for (const auto& item : accepted.items()) names.push_back(item.key());
  EXPECT_EQ(names, (std::vector<std::string>{"cloud_json", "config_json", "service_text",
                                             "gateway_id", "gateway_files"}));
  EXPECT_EQ(accepted["gateway_files"], payload["gateway_files"]);
}

TEST(GatewayBundle, NumbersBlocksInCodePointOrder) {
  // Given out of order on purpose: server.py comes first here but is written last, as block 3.
  const Json files = {{"server.py", "print('hi')"},
                      {"gateway_runtime/it's/x.py", "a\nb"},
                      {"gateway_runtime/__init__.py", "#"}};
  // Each content gets one newline so that its marker stands alone on a line. A quote in a path
  // closes the quoted string, adds an escaped quote and opens it again, so it's becomes it'\''s.
  // The last marker has no newline after it, and no files give an empty text.
  EXPECT_EQ(gateway_bundle_write_script(files),
            "mkdir -p '/tmp/vorn-install/gateway_runtime'\n"
            "cat > '/tmp/vorn-install/gateway_runtime/__init__.py' <<'VORN_GATEWAY_FILE_1'\n"
            "#\n"
            "VORN_GATEWAY_FILE_1\n"
            "mkdir -p '/tmp/vorn-install/gateway_runtime/it'\\''s'\n"
            "cat > '/tmp/vorn-install/gateway_runtime/it'\\''s/x.py' <<'VORN_GATEWAY_FILE_2'\n"
            "a\nb\n"
            "VORN_GATEWAY_FILE_2\n"
            "mkdir -p '/tmp/vorn-install'\n"
            "cat > '/tmp/vorn-install/server.py' <<'VORN_GATEWAY_FILE_3'\n"
            "print('hi')\n"
            "VORN_GATEWAY_FILE_3");
  EXPECT_EQ(gateway_bundle_write_script(Json::object()), "");
}

// The block text through the shell the controller runs it with. Each test
// case runs in a private /tmp.
TEST(GatewayBundle, BashWritesEveryContentLiterally) {
  Json files = Json::object();
  // Short contents for the files that are not under test; the two edits below replace two of them.
  for (const char* path : kRequiredFiles) files[path] = "x";
  files["gateway_runtime/__init__.py"] = "a";
  // Each CR LF becomes LF before bash reads it, and the block adds one newline before its marker,
  // so the file read back ends in two.
  files["server.py"] = "line one\r\nline two\r\n";
  // Path and content both hold shell syntax. The single-quoted path and the quoted here-document
  // marker must each stop bash from expanding it.
  files["gateway_runtime/deep/er/$(touch pwned).py"] = "$HOME `id` \\n ${x:-y} 'q' \"d\"";
  // Clears leftovers of an earlier run, so the files read below can only come from this script.
  std::filesystem::remove_all("/tmp/vorn-install");
  // The script goes in on standard input and is run through eval. With set -e a failing mkdir or
  // cat ends the run with an error instead of leaving a partial bundle that looks complete.
  const Json run =
      exec::run_local({"bash", "-c", "set -euo pipefail; eval \"$(cat)\""}, 20,
                      exec::normalize_remote_shell_script(gateway_bundle_write_script(files)));
  ASSERT_EQ(run.value("ok", false), true) << run.dump();
  EXPECT_EQ(vorn::testing::read_file("/tmp/vorn-install/gateway_runtime/__init__.py"), "a\n");
  EXPECT_EQ(vorn::testing::read_file("/tmp/vorn-install/server.py"), "line one\nline two\n\n");
  EXPECT_EQ(vorn::testing::read_file("/tmp/vorn-install/gateway_runtime/deep/er/$(touch pwned).py"),
            "$HOME `id` \\n ${x:-y} 'q' \"d\"\n");
  // The touch in the file name uses a relative path, so an expanded name would leave pwned in the
  // working directory.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  std::filesystem::remove_all("/tmp/vorn-install");
}

// A word counts only when it is the whole line after surrounding blanks and CR are trimmed. So
// service_units does not match service_unit, and a stale folder alone is a leftover, not a present
// gateway.
TEST(GatewayFindings, ReadsWordsPerLine) {
  const struct {
    const char* output;
    bool present;
    bool leftover;
  } cases[] = {
      {"", false, false},
      {"cloud_json\nservice_unit\nservice_active", true, false},
      {"service_file", true, false},
      {"service_active\n", true, false},
      {"stale_gateway_dir", false, true},
      {"  stale_gateway_dir  \r\n", false, true},
      {"not_cloud_json_at_all\nservice_units", false, false},
  };
  for (const auto& c : cases) {
    const GatewayFindings findings = gateway_findings(c.output);
    EXPECT_EQ(findings.gateway_present, c.present) << c.output;
    EXPECT_EQ(findings.leftover_folder, c.leftover) << c.output;
  }
}

// bash -n and shellcheck on a script as it is sent.
void expect_valid_shell(const std::string& script, const std::string& dialect = "bash") {
  // One fixed path is reused by each call, so the calls must run one after another.
  const std::string path = "/tmp/vorn-script-check.sh";
  vorn::testing::write_file(path, script);
  // The -n flag parses without running anything, so the commands planted in the payload below are
  // not executed. A result of zero also requires the shell, and shellcheck after it, to be
  // installed.
  EXPECT_EQ(std::system((dialect + " -n " + path).c_str()), 0) << script;
  EXPECT_EQ(std::system(("shellcheck -s " + dialect + " " + path).c_str()), 0);
  std::remove(path.c_str());
}

TEST(GatewayInstallScript, CarriesThePayloadAsDataOnly) {
  // The hostile values are set after acceptance, so the script builder has to quote them itself
  // and cannot lean on the earlier checks.
  Json payload = accept_gateway_payload(complete_payload());
  payload["gateway_id"] = "gw'; touch /tmp/pwned; echo '";
  // Placeholders must be filled in a single pass. Filling them one after another could put the
  // service text inside the configuration.
  payload["config_json"] = "@VORN_SERVICE@\n$(touch /tmp/pwned)";
  const std::string script = gateway_install_script(payload);
  EXPECT_NE(script.find("gateway_id='gw'\\''; touch /tmp/pwned; echo '\\'''\n"), std::string::npos);
  // A placeholder inside a text is data, not a second place to fill.
  EXPECT_NE(
      script.find("<<'VORN_CONFIG_JSON'\n@VORN_SERVICE@\n$(touch /tmp/pwned)\nVORN_CONFIG_JSON\n"),
      std::string::npos);
  // @VORN_SERVICE@ is left out of this list because the configuration above carries it on purpose.
  // The others must be gone, each searched for with its line end.
  for (const char* placeholder :
       {"@VORN_CLOUD_JSON@\n", "@VORN_CONFIG_JSON@\n", "@VORN_GATEWAY_FILES@\n",
        "@VORN_CONTROLLER_LOCK@\n", "@VORN_GATEWAY_ID@\n"}) {
    EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
  }
  expect_valid_shell(script);
}

TEST(ControllerScripts, AreValidShellAsSent) {
  // Checked with the lock wrapper around them, since a script can be valid alone and break once
  // wrapped.
  expect_valid_shell(scripts::with_controller_lock(scripts::backup_script()));
  expect_valid_shell(scripts::with_controller_lock(scripts::remove_script()));
  // The check command is held to plain sh, so bash-only syntax in it would fail here.
  expect_valid_shell(std::string(scripts::gateway_check_command()), "sh");
}

}  // namespace
}  // namespace vorn::wirenboard
