#include "vorn_agent/core/child_process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "vorn_agent/core/platform/windows/handles.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#endif

// The cases run the real thing: tests/core/child_helper.cpp, a program that
// reports what it got as its own C runtime parsed it.
namespace vorn::platform {
namespace {

using End = ChildRun::End;

const std::string kHelper = VORN_CHILD_HELPER;

ChildRun helper(std::vector<std::string> args, const std::optional<std::string>& input = {},
                double seconds = 60, const std::vector<std::string>* environment = nullptr,
                const ChildStreams* streams = nullptr) {
  args.insert(args.begin(), kHelper);
  return run_child(args, input, deadline_after(seconds), environment, streams);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

std::string unhex(const std::string& digits) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Every byte value, line ends and the C runtime's text-mode end-of-file
// (Ctrl-Z) among them, in a length no pipe buffer holds.
std::string binary_input(std::size_t size) {
  std::string input(size, '\0');
  for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return input;
}

// Whether a process of that id is running (not merely waiting to be reaped).
bool alive(long pid) {
#ifdef _WIN32
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
#else
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  stat >> pid_field >> name >> state;
  return state != "Z";
#endif
}

// A kill takes effect a moment after the call that made it returns; a
// bounded wait for that is not a measure of speed.
bool ends_soon(long pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !alive(pid);
}

void kill_process(long pid) {
#ifdef _WIN32
  if (const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

TEST(RunChild, ArgumentsReachTheProgramExactlyAsGiven) {
  // Every rule of the Windows command line at once: blanks, quotes,
  // backslashes before quotes and at the end, empty arguments, text outside
  // the ANSI code page. Run together, so a quote or backslash that leaked
  // into its neighbour shows.
  const std::vector<std::string> arguments = {
      "plain",
      "two words",
      "",
      "tab\there",
      "quote\"inside",
      "\"quoted\"",
      "\"",
      "\"\"",
      "back\\slash",
      "trailing\\",
      "trailing backslash\\",
      "two trailing\\\\",
      "\\",
      "\\\\server\\share\\",
      "\\\"",
      "\\\\\"x y",
      "a\\\\\"b c\\\\",
      "  padded  ",
      "new\nline",
      "Кириллица и пробел",
      "%PATH% ^& | < > !x! `$HOME` $(id)",
      "*",
      "'single'",
      "",
  };
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  const ChildRun run = helper(args);
  ASSERT_EQ(run.end, End::exited) << run.error;
  ASSERT_EQ(run.exit_status, 0) << run.err;

  std::vector<std::string> got;
  for (const std::string& line : lines(run.out)) got.push_back(unhex(line));
  ASSERT_FALSE(got.empty()) << run.out;
  EXPECT_EQ(got.front(), kHelper);
  got.erase(got.begin());
  ASSERT_EQ(got.size(), arguments.size()) << run.out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(got[i], arguments[i]) << "argument " << i;
  }
}

TEST(RunChild, ProgramPathWithBlanksIsOneWord) {
  testing::TempDir dir;
  const std::filesystem::path folder =
      std::filesystem::path(std::u8string(dir.path().begin(), dir.path().end())) /
      u8"папка с пробелом";
  std::filesystem::create_directory(folder);
  const std::filesystem::path copy = folder / std::filesystem::path(kHelper).filename();
  std::filesystem::copy_file(kHelper, copy);
  const std::u8string name = copy.u8string();
  const std::string program(name.begin(), name.end());

  const ChildRun run = run_child({program, "args", "x"}, std::nullopt, deadline_after(60));
  ASSERT_EQ(run.end, End::exited) << run.error;
  const std::vector<std::string> got = lines(run.out);
  ASSERT_EQ(got.size(), 2u) << run.out;
  EXPECT_EQ(unhex(got[0]), program);
  EXPECT_EQ(unhex(got[1]), "x");
}

TEST(RunChild, ProgramIsFoundOnPath) {
#ifdef _WIN32
  // ".exe" is added, as the system's shell would.
  const std::vector<std::string> argv = {"cmd", "/c", "exit 7"};
#else
  const std::vector<std::string> argv = {"sh", "-c", "exit 7"};
#endif
  const ChildRun run = run_child(argv, std::nullopt, deadline_after(60));
  ASSERT_EQ(run.end, End::exited) << run.error;
  EXPECT_EQ(run.exit_status, 7);
}

TEST(RunChild, ProgramThatCannotBeStartedFailsWithTheReason) {
  testing::TempDir dir;
  const std::string names[] = {"vorn-no-such-program", dir.file("vorn-no-such-program"), ""};
  for (const std::string& name : names) {
    const ChildRun run = run_child({name, "x"}, std::string("input"), deadline_after(60));
    EXPECT_EQ(run.end, End::failed) << name;
    EXPECT_EQ(run.exit_status, -1) << name;
    EXPECT_TRUE(run.out.empty() && run.err.empty()) << name;
    EXPECT_EQ(run.error.rfind("cannot run " + name + ": ", 0), 0u) << run.error;
  }
  const ChildRun empty = run_child({}, std::nullopt, deadline_after(60));
  EXPECT_EQ(empty.end, End::failed);
  EXPECT_EQ(empty.error, "empty argument vector");
}

#ifdef _WIN32
TEST(RunChild, BatchFilesAreNotStartedDirectly) {
  // cmd.exe would read the arguments by its own rules: "&" would start a
  // second command.
  testing::TempDir dir;
  for (const char* name : {"script.cmd", "script.BAT"}) {
    const std::string path = dir.file(name);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("@echo ran %*\r\n", file);
    std::fclose(file);
    const ChildRun run = run_child({path, "a & echo second"}, std::nullopt, deadline_after(60));
    EXPECT_EQ(run.end, End::failed) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_NE(run.error.find("batch files"), std::string::npos) << run.error;
  }
}

// A start the system lost before the program ran is tried once more; any
// other failure, and a second loss, is the answer with its own reason.
TEST(StartProcess, OnlyAStartTheSystemLostIsTriedOnceMore) {
  const struct {
    const char* name;
    std::vector<DWORD> failures;  // one attempt's GetLastError each; 0 starts
    bool started;
    std::size_t attempts;
    DWORD error;
  } cases[] = {
      {"starts", {0}, true, 1, 0},
      {"lost, then starts", {ERROR_INTERNAL_ERROR, 0}, true, 2, 0},
      {"lost twice",
       {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0},
       false,
       2,
       ERROR_INTERNAL_ERROR},
      {"no such file", {ERROR_FILE_NOT_FOUND, 0}, false, 1, ERROR_FILE_NOT_FOUND},
      {"lost, then refused",
       {ERROR_INTERNAL_ERROR, ERROR_ACCESS_DENIED, 0},
       false,
       2,
       ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    std::size_t attempts = 0;
    const bool started = windows::start_process([&] {
      const DWORD failure = c.failures.at(attempts++);
      if (failure == 0) return TRUE;
      SetLastError(failure);
      return FALSE;
    });
    EXPECT_EQ(started, c.started) << c.name;
    EXPECT_EQ(attempts, c.attempts) << c.name;
    if (!c.started) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
  }
}
#endif

TEST(RunChild, ExitStatusAndBothStreamsComeBackAsBytes) {
  const struct {
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {0, "", ""},
      {3, "out", "err"},
      {255, "a\r\nb\n\x1a z", "\r\n"},
  };
  for (const auto& c : cases) {
    const ChildRun run = helper({"exit", std::to_string(c.status), c.out, c.err});
    ASSERT_EQ(run.end, End::exited) << run.error;
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.error, "");
  }
}

TEST(RunChild, InputIsWrittenWhileBothOutputsAreRead) {
  // The program echoes on both streams while its input still comes: unless
  // all three pipes move at once, every one of them fills and the run hangs.
  const std::string input = binary_input((1 << 20) + 17);
  const ChildRun run = helper({"echo"}, input);
  ASSERT_EQ(run.end, End::exited) << run.error;
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(run.out == input) << run.out.size() << " bytes of standard output";
  EXPECT_TRUE(run.err == input) << run.err.size() << " bytes of standard error";
}

TEST(RunChild, SinksGetEveryByteOnTheCallingThread) {
  const std::string input = binary_input(1 << 20);
  std::string out, err;
  std::set<std::thread::id> threads;
  const ChildStreams streams{[&](std::string_view bytes) {
                               threads.insert(std::this_thread::get_id());
                               out.append(bytes);
                             },
                             [&](std::string_view bytes) {
                               threads.insert(std::this_thread::get_id());
                               err.append(bytes);
                             }};
  const ChildRun run = helper({"echo"}, input, 60, nullptr, &streams);
  ASSERT_EQ(run.end, End::exited) << run.error;
  EXPECT_TRUE(out == input) << out.size();
  EXPECT_TRUE(err == input) << err.size();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(RunChild, InputEndsAtOnceWhenThereIsNone) {
  // Without input the program reads the null device, not this process's
  // own input.
  for (const std::optional<std::string>& input :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const ChildRun run = helper({"echo"}, input);
    ASSERT_EQ(run.end, End::exited) << run.error;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
  }
}

TEST(RunChild, ProgramThatLeavesItsInputUnreadEndsNormally) {
  const ChildRun run = helper({"exit", "5", "done", ""}, std::string(4 << 20, 'x'));
  ASSERT_EQ(run.end, End::exited) << run.error;
  EXPECT_EQ(run.exit_status, 5);
  EXPECT_EQ(run.out, "done");
  EXPECT_EQ(run.error, "");
}

TEST(RunChild, OutputWrittenJustBeforeTheEndIsAllThere) {
  const std::size_t size = 3 << 20;
  const ChildRun run = helper({"flood", std::to_string(size)});
  ASSERT_EQ(run.end, End::exited) << run.error;
  EXPECT_EQ(run.out.size(), size);
  EXPECT_EQ(run.err.size(), size);
  EXPECT_EQ(run.out.find_first_not_of('f'), std::string::npos);
}

TEST(RunChild, DeadlineEndsTheProgramAndWhatItStarted) {
  // The grandchild holds both output pipes: the run must not wait for their
  // end either.
  const ChildRun run = helper({"grandchild", "wait"}, std::nullopt, 3);
  ASSERT_EQ(run.end, End::timed_out) << run.error;
  // What arrived before the deadline is kept.
  const std::vector<std::string> got = lines(run.out);
  ASSERT_EQ(got.size(), 1u) << run.out;
  const long grandchild = std::stol(got[0]);
  EXPECT_TRUE(ends_soon(grandchild)) << "grandchild " << grandchild << " survived";
  kill_process(grandchild);
}

TEST(RunChild, WhatTheProgramLeavesRunningStaysAfterANormalEnd) {
  // As a connection master that ssh leaves behind: the run ends with the
  // program, though the grandchild still holds its output pipes.
  const ChildRun run = helper({"grandchild", "exit"});
  ASSERT_EQ(run.end, End::exited) << run.error;
  EXPECT_EQ(run.exit_status, 0);
  const std::vector<std::string> got = lines(run.out);
  ASSERT_EQ(got.size(), 1u) << run.out;
  const long grandchild = std::stol(got[0]);
  EXPECT_TRUE(alive(grandchild));
  kill_process(grandchild);
}

std::set<std::string> environment_of(const ChildRun& run) {
  const std::vector<std::string> entries = lines(run.out);
  return std::set<std::string>(entries.begin(), entries.end());
}

bool has_path(const std::set<std::string>& environment) {
  // Windows names it in any case.
  for (const std::string& entry : environment) {
    std::string name = entry.substr(0, 5);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "PATH=") return true;
  }
  return false;
}

TEST(RunChild, EnvironmentGivenReplacesThisProcessOwn) {
  // Without one the program gets this process's own, PATH among it.
  const ChildRun inherited = helper({"env"});
  ASSERT_EQ(inherited.end, End::exited) << inherited.error;
  EXPECT_TRUE(has_path(environment_of(inherited))) << inherited.out;

  const std::vector<std::string> environment = {"VORN_ONE=1", "VORN_TEXT=значение = с пробелом",
                                                "VORN_EMPTY="};
  const ChildRun replaced = helper({"env"}, std::nullopt, 60, &environment);
  ASSERT_EQ(replaced.end, End::exited) << replaced.error;
  const std::set<std::string> got = environment_of(replaced);
  for (const std::string& entry : environment) EXPECT_EQ(got.count(entry), 1u) << entry;
  EXPECT_FALSE(has_path(got)) << replaced.out;
#ifndef _WIN32
  // Wine adds its own few (SystemRoot, WINE...) to every new process, as
  // Windows itself does not.
  EXPECT_EQ(got.size(), environment.size()) << replaced.out;
#endif
}

TEST(RunChild, ChildInheritsOnlyItsThreeStreams) {
  // A pipe left inheritable, as a library might: if the child got its write
  // end, it writes "leak" into it.
#ifdef _WIN32
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(write_end));
#else
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string value = std::to_string(fds[1]);
#endif
  const ChildRun run = helper({"write-handle", value});
  ASSERT_EQ(run.end, End::exited) << run.error;
  // With our own write end closed, the read ends at once unless someone
  // wrote.
  char buffer[16];
  long got = 0;
#ifdef _WIN32
  CloseHandle(write_end);
  DWORD count = 0;
  if (ReadFile(read_end, buffer, sizeof buffer, &count, nullptr)) got = static_cast<long>(count);
  CloseHandle(read_end);
#else
  ::close(fds[1]);
  got = static_cast<long>(::read(fds[0], buffer, sizeof buffer));
  ::close(fds[0]);
#endif
  EXPECT_EQ(got, 0) << "the child wrote to a pipe it should not have";
}

TEST(LocalProgramText, ReadsTheSystemsDefaultEncodingStrictly) {
  const struct {
    std::string bytes;
    std::optional<std::string> text;
  } cases[] = {
      {"", ""},
      {"plain text\r\n", "plain text\r\n"},
#ifdef _WIN32
      // What a Windows program without a console of its own writes.
      {GetACP() == 1252 ? "caf\xE9" : "", GetACP() == 1252 ? "caf\xC3\xA9" : ""},
#else
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"ok\xFF", std::nullopt},
      {"cut \xE2\x82", std::nullopt},
#endif
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(local_program_text(c.bytes, &problem), c.text) << c.bytes;
    EXPECT_EQ(problem.empty(), c.text.has_value()) << problem;
  }
}

}  // namespace
}  // namespace vorn::platform
