#include "vorn_agent/server/status.h"

#include <fcntl.h>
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
#include "vorn_agent/core/fd.h"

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
    std::vector<std::string> expected;
  } cases[] = {
      // Unset reads as empty. A join with it would give paths relative to the
      // working folder, which may be one anyone can write (/tmp): left out.
      {"", {"/tmp/vorn-agent.log", "/tmp/vorn-agent.err.log"}},
      {"/home/u/.local",
       {"/tmp/vorn-agent.log", "/tmp/vorn-agent.err.log",
        "/home/u/.local/VORN Agent/logs/vorn-agent.out.log",
        "/home/u/.local/VORN Agent/logs/vorn-agent.err.log"}},
      {"/home/u/.local/",
       {"/tmp/vorn-agent.log", "/tmp/vorn-agent.err.log",
        "/home/u/.local/VORN Agent/logs/vorn-agent.out.log",
        "/home/u/.local/VORN Agent/logs/vorn-agent.err.log"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_log_candidates(c.local_app_data), c.expected)
        << "LOCALAPPDATA = \"" << c.local_app_data << "\"";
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

// Of a large file only the last 64 KiB are read, from the first line that
// starts in them: their edge may fall on the LF of a CR LF pair, inside a
// two-byte character or at a line start, and the tail must read the same.
TEST_F(StatusRecentLogs, LargeFilesGiveTheLinesThatStartInTheirLast64KiB) {
  constexpr std::size_t kBlock = kLogTailBytes;
  const char* line_ends[] = {"\r\n", "\r", "\n"};
  std::vector<std::string> lines;
  std::vector<std::size_t> starts;  // of each line in the file
  std::string body;
  for (int i = 0; i < 300; ++i) {
    starts.push_back(body.size());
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
      const std::size_t window_start = unpadded + c.padding - kBlock;
      for (std::size_t limit : {1u, 25u, 89u, 90u, 91u, 92u, 300u, 301u, 1000u}) {
        SCOPED_TRACE("limit = " + std::to_string(limit));
        std::vector<std::string> kept = {last_line};
        for (std::size_t n = 1;
             n < limit && n <= lines.size() && starts[lines.size() - n] >= window_start; ++n) {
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
  // Every candidate that exists is listed, the directory too.
  EXPECT_EQ(existing_logs(candidates), Json::array({directory, empty, full}));
  EXPECT_EQ(read_recent_logs({}, 25), Json::array());
}

// Any local user can put something at /tmp/vorn-agent.log. Only a regular file
// of the agent's own user with no second name is read, and only where no one
// else can have made or changed a link on the way to it. Every one of them
// exists, so every one is listed; a link is listed as itself, even one whose
// target is missing.
TEST_F(StatusRecentLogs, ReadsOnlyItsOwnUsersFilesReachedWithoutAForeignLink) {
  constexpr uid_t kOtherUser = 65534;
  const std::string key = write("id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA\n");
  int folders = 0;
  // A folder holding a log of its own user, and the log's path through a
  // link `holder`/link to that folder, the link made by `link_owner`.
  const auto through_link = [&](const std::string& holder, mode_t mode, uid_t holder_owner,
                                uid_t link_owner) {
    const std::string real = dir_.file("real-" + std::to_string(++folders));
    EXPECT_EQ(mkdir(real.c_str(), 0700), 0);
    std::ofstream(real + "/vorn.log") << "line\n";
    EXPECT_EQ(mkdir(holder.c_str(), 0755), 0);
    EXPECT_EQ(chmod(holder.c_str(), mode), 0);  // mkdir's mode passes the umask
    EXPECT_EQ(chown(holder.c_str(), holder_owner, 0), 0);
    EXPECT_EQ(symlink(real.c_str(), (holder + "/link").c_str()), 0);
    EXPECT_EQ(lchown((holder + "/link").c_str(), link_owner, 0), 0);
    return holder + "/link/vorn.log";
  };
  const auto another_users = [&] {
    const std::string path = write("other.log", "line\n");
    EXPECT_EQ(chown(path.c_str(), kOtherUser, 0), 0);
    return path;
  };
  const auto link_to_key = [&] {
    EXPECT_EQ(symlink(key.c_str(), dir_.file("link.log").c_str()), 0);
    return dir_.file("link.log");
  };
  const auto second_name_of_key = [&] {
    EXPECT_EQ(link(key.c_str(), dir_.file("hard.log").c_str()), 0);
    return dir_.file("hard.log");
  };
  const auto fifo = [&] {
    EXPECT_EQ(mkfifo(dir_.file("fifo.log").c_str(), 0600), 0);
    return dir_.file("fifo.log");
  };
  const struct {
    const char* name;
    std::string path;
    bool read;
  } cases[] = {
      {"its own file", write("own.log", "line\n"), true},
      {"a file of another user", another_users(), false},
      {"a link to its own file", link_to_key(), false},
      {"a second name of its own file", second_name_of_key(), false},
      // Opening a FIFO for reading would wait for a writer.
      {"a FIFO", fifo(), false},
      {"a relative path", fs::relative(write("relative.log", "line\n")).string(), false},
      // As /tmp is on macOS: a link of root's in a folder of root's.
      {"below its own link in a folder only it may write",
       through_link(dir_.file("private"), 0755, 0, 0), true},
      {"below its own link in a sticky folder", through_link(dir_.file("sticky"), 01777, 0, 0),
       true},
      {"below another user's link in a sticky folder",
       through_link(dir_.file("sticky-other"), 01777, 0, kOtherUser), false},
      {"below its own link in a folder anyone may write",
       through_link(dir_.file("open"), 0777, 0, 0), false},
      {"below its own link in a folder its group may write",
       through_link(dir_.file("group"), 0775, 0, 0), false},
      {"below its own link in another user's folder",
       through_link(dir_.file("foreign"), 0755, kOtherUser, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.path);
    const Json expected =
        c.read ? Json::array({{{"path", c.path}, {"text", "line"}}}) : Json::array();
    EXPECT_EQ(read_recent_logs({c.path}, 80), expected);
    EXPECT_EQ(existing_logs({c.path}), Json::array({c.path}));
  }
  const std::string dangling = dir_.file("dangling.log");
  ASSERT_EQ(symlink(dir_.file("no-such-target").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(existing_logs({dangling, dir_.file("no-such.log")}), Json::array({dangling}));
  EXPECT_EQ(read_recent_logs({dangling}, 80), Json::array());
}

// A sparse file of 2 GiB without a line end costs no disk; the agent reads
// its last 64 KiB. Where no line starts in them, they are cut so as not to
// split a character.
TEST_F(StatusRecentLogs, ReadsAtMostTheLast64KiBOfAFileWithoutLineEnds) {
  const std::string sparse = dir_.file("sparse.log");
  {
    core::UniqueFd fd(open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    const off_t size = off_t{2} << 30;
    ASSERT_EQ(ftruncate(fd.get(), size), 0);
    const std::string last = "last words";
    ASSERT_EQ(pwrite(fd.get(), last.data(), last.size(), size - static_cast<off_t>(last.size())),
              static_cast<ssize_t>(last.size()));
  }
  const Json entries = read_recent_logs({sparse}, 80);
  ASSERT_EQ(entries.size(), 1u);
  const std::string text = entries[0]["text"].get<std::string>();
  EXPECT_EQ(text.size(), kLogTailBytes);
  EXPECT_TRUE(text == std::string(kLogTailBytes - 10, '\0') + "last words")
      << text.size() << " bytes ending \"" << text.substr(text.size() - 10) << "\"";

  // Three bytes a character: the last 64 KiB begin with the last byte of one.
  std::string euros;
  for (int i = 0; i < 30000; ++i) euros += "\u20AC";
  std::string kept;
  for (std::size_t i = 0; i < kLogTailBytes / 3; ++i) kept += "\u20AC";
  EXPECT_TRUE(tail_of(euros, 80) == kept) << tail_of(euros, 80).size() << " bytes";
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
