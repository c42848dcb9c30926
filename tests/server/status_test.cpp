#include "vorn_agent/server/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vorn::server {
namespace {

namespace fs = std::filesystem;

TEST(StatusFormatUptime, WritesTheLargestTwoUnits) {
  const struct {
    long long seconds;
    const char* expected;
  } cases[] = {
      {0, "0s"},       {59, "59s"},     {60, "1m 0s"},     {3599, "59m 59s"},
      {3600, "1h 0m"}, {3661, "1h 1m"}, {90000, "25h 0m"}, {-5, "0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_uptime(c.seconds), c.expected) << "seconds = " << c.seconds;
  }
}

TEST(StatusLogCandidates, JoinLocalAppDataLikeAPathJoin) {
  const struct {
    const char* local_app_data;
    const char* out_log;
  } cases[] = {
      // Unset: the join adds no leading separator, so the path is relative.
      {"", "VORN Agent/logs/vorn-agent.out.log"},
      {"/home/u/.local", "/home/u/.local/VORN Agent/logs/vorn-agent.out.log"},
      {"/home/u/.local/", "/home/u/.local/VORN Agent/logs/vorn-agent.out.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("LOCALAPPDATA = \"") + c.local_app_data + "\"");
    const std::vector<std::string> candidates = make_log_candidates(c.local_app_data);
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates[0], "/tmp/vorn-agent.log");
    EXPECT_EQ(candidates[1], "/tmp/vorn-agent.err.log");
    EXPECT_EQ(candidates[2], c.out_log);
    const std::string err_log = std::string(c.out_log).replace(
        std::string(c.out_log).find("vorn-agent.out.log"), 18, "vorn-agent.err.log");
    EXPECT_EQ(candidates[3], err_log);
  }
}

class StatusRecentLogs : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The text of the only entry for `bytes` read with `limit`.
  std::string tail_of(const std::string& bytes, std::size_t limit) {
    const Json entries = read_recent_logs({write("log", bytes)}, limit);
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? "<no entry>" : entries[0]["text"].get<std::string>();
  }

  static std::string numbered_lines(int first, int last, const char* line_end = "\n") {
    std::string text;
    for (int i = first; i <= last; ++i) {
      text += "line " + std::to_string(i) + line_end;
    }
    return text;
  }

  testing::TempDir dir_;
};

TEST_F(StatusRecentLogs, KeepsTheLastLinesOfEachCandidateTrimmed) {
  const std::string log = numbered_lines(1, 100);
  EXPECT_EQ(tail_of(log, 25), numbered_lines(76, 99) + "line 100");
  EXPECT_EQ(tail_of(log, 80), numbered_lines(21, 99) + "line 100");
  EXPECT_EQ(tail_of(log, 500), numbered_lines(1, 99) + "line 100");
  EXPECT_EQ(tail_of("  \n\nfirst\nlast  \n\n", 80), "first\nlast");
  EXPECT_EQ(tail_of("", 25), "");
}

TEST_F(StatusRecentLogs, ReadsCrLfAndLoneCrAsLineEnds) {
  EXPECT_EQ(tail_of("a\r\nb\rc\r\nd", 3), "b\nc\nd");
  EXPECT_EQ(tail_of("a\r\nb\rc\r\nd", 10), "a\nb\nc\nd");
  EXPECT_EQ(tail_of("a\r\r\nb", 3), "a\n\nb");  // CR, then CR LF: an empty line between
}

TEST_F(StatusRecentLogs, ReplacesInvalidUtf8) {
  EXPECT_EQ(tail_of("ok \xff\xfe end\nполе\n", 5), "ok \uFFFD\uFFFD end\nполе");
}

TEST_F(StatusRecentLogs, MasksSecrets) {
  const std::string text = tail_of("before\ntoken=abc\nafter\n", 25);
  EXPECT_EQ(text, "before\ntoken=***\nafter");
}

// Tails of large files are read from the end in blocks of 64 KiB and more:
// the edge of the first block may fall on the LF of a CR LF pair, inside a
// two-byte character or at a line start, and the tail must read the same.
TEST_F(StatusRecentLogs, LargeFilesGiveTheSameTailWhereverABlockEdgeFalls) {
  constexpr std::size_t kBlock = 64 * 1024;
  const char* line_ends[] = {"\r\n", "\r", "\n"};
  std::vector<std::string> lines;
  std::string body;
  for (int i = 0; i < 300; ++i) {
    lines.push_back("строка " + std::to_string(i) + " " + std::string(700 + i % 7 * 2, 'y'));
    lines.back() += "й";
    body += lines.back() + line_ends[i % 3];
  }
  for (const std::string final_end : {"", "\r\n"}) {
    SCOPED_TRACE("final line end: " + std::to_string(final_end.size()) + " bytes");
    // Padding in the last line moves every earlier byte relative to the end.
    const std::size_t unpadded = body.size() + std::strlen("end") + final_end.size();
    const auto padding_for = [&](auto&& edge_here) {
      for (std::size_t j = unpadded - kBlock; j < body.size(); ++j) {
        if (edge_here(j)) return j + kBlock - unpadded;
      }
      ADD_FAILURE() << "no such edge";
      return std::size_t{0};
    };
    const struct {
      const char* name;
      std::size_t padding;
    } cases[] = {
        {"LF of CR LF",
         padding_for([&](std::size_t j) { return body[j] == '\n' && body[j - 1] == '\r'; })},
        {"inside a character", padding_for([&](std::size_t j) {
           return (static_cast<unsigned char>(body[j]) & 0xC0) == 0x80;
         })},
        {"line start", padding_for([&](std::size_t j) { return body[j - 1] == '\n'; })},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string last_line = "end" + std::string(c.padding, 'z');
      for (std::size_t limit : {1u, 25u, 89u, 90u, 91u, 92u, 300u, 301u, 1000u}) {
        SCOPED_TRACE("limit = " + std::to_string(limit));
        std::vector<std::string> kept = {last_line};
        for (std::size_t n = 1; n < limit && n <= lines.size(); ++n) {
          kept.push_back(lines[lines.size() - n]);
        }
        std::string expected;
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
          expected += *it + (it + 1 == kept.rend() ? "" : "\n");
        }
        const std::string tail = tail_of(body + last_line + final_end, limit);
        // Kilobytes of text: report sizes, not both texts.
        EXPECT_TRUE(tail == expected) << "got " << tail.size() << " bytes, want " << expected.size()
                                      << ", starting \"" << tail.substr(0, 40) << "\"";
      }
    }
  }
}

TEST_F(StatusRecentLogs, SkipsMissingAndUnreadableCandidates) {
  const std::string directory = dir_.file("logs-dir");
  ASSERT_TRUE(fs::create_directory(directory));
  const std::string missing = dir_.file("missing.log");
  const std::string empty = write("empty.log", "");
  const std::string full = write("full.log", "one\ntwo\n");
  const std::vector<std::string> candidates = {"", missing, directory, empty, full};

  const Json expected = Json::parse(R"([{"path": ")" + empty + R"(", "text": ""},
                                        {"path": ")" +
                                    full + R"(", "text": "one\ntwo"}])");
  EXPECT_EQ(read_recent_logs(candidates, 25), expected);
  // A directory exists, so it is listed, though it gives no tail.
  EXPECT_EQ(existing_logs(candidates), Json::array({directory, empty, full}));
  EXPECT_EQ(read_recent_logs({}, 25), Json::array());
}

TEST(StatusRecord, HasTheMembersInOrderWithTheirValues) {
  mark_service_start();
  const Json status = agent_status();

  std::vector<std::string> names;
  for (const auto& member : status.items()) names.push_back(member.key());
  const std::vector<std::string> expected_names = {
      "ok",   "service",   "state",          "version",      "host",
      "port", "local_api", "platform",       "system",       "python",
      "pid",  "cwd",       "uptime_seconds", "capabilities", "logs"};
  EXPECT_EQ(names, expected_names);

  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["service"], "vorn-agent");
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["version"], "0.1.40-backup-audit-fix");
  EXPECT_EQ(status["host"], "127.0.0.1");
  EXPECT_TRUE(status["port"].is_number_integer());
  EXPECT_EQ(status["port"], 48731);
  EXPECT_EQ(status["local_api"], "http://127.0.0.1:48731");

  struct utsname info {};
  ASSERT_EQ(uname(&info), 0);
  const std::string platform = status["platform"].get<std::string>();
  EXPECT_EQ(platform.find('\n'), std::string::npos);
  EXPECT_EQ(platform.rfind(std::string(info.sysname) + " " + info.release, 0), 0u) << platform;
  EXPECT_EQ(status["system"], info.sysname);
  EXPECT_TRUE(std::regex_match(status["python"].get<std::string>(), std::regex(R"(\d+(\.\d+)+)")))
      << status["python"];

  EXPECT_TRUE(status["pid"].is_number_integer());
  EXPECT_EQ(status["pid"], static_cast<long>(getpid()));
  EXPECT_EQ(status["cwd"], fs::current_path().string());
  EXPECT_TRUE(status["uptime_seconds"].is_number_integer());
  EXPECT_EQ(status["uptime_seconds"], 0);

  const Json capabilities =
      Json::array({"wb_preflight", "wb_audit", "spruthub_discovery", "spruthub_audit",
                   "spruthub_structure", "spruthub_preview", "wb_backup", "connect_existing",
                   "install_new", "replace_after_backup", "remove_gateway", "local_dashboard"});
  EXPECT_EQ(status["capabilities"], capabilities);
  EXPECT_EQ(agent_capabilities(), capabilities);
  EXPECT_EQ(status["logs"], existing_logs(log_candidates()));
}

}  // namespace
}  // namespace vorn::server
