#include "vorn_agent/core/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "vorn_agent/core/fd.h"

#ifdef _WIN32
#include <windows.h>

#include "vorn_agent/core/platform/windows/wide.h"
#endif

namespace vorn::files {
namespace {

TEST(Files, ParentIsTheFolderBeforeTheLastSeparator) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/opt/vorn-agent/bin/vorn-agent", "/opt/vorn-agent/bin"},
      {"/vorn-agent", "/"},
      {"vorn-agent", ""},
      {"/home/Иван Петров/vorn-agent", "/home/Иван Петров"},
#ifdef _WIN32
      {"C:\\Users\\Иван\\AppData\\Local\\Programs\\VORN Agent\\vorn-agent.exe",
       "C:\\Users\\Иван\\AppData\\Local\\Programs\\VORN Agent"},
      {"C:\\vorn-agent.exe", "C:\\"},
      {"Z:\\tmp/mixed\\vorn-agent.exe", "Z:\\tmp/mixed"},
      {"\\\\server\\share\\vorn-agent.exe", "\\\\server\\share"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent(c.path), c.parent);
  }
}

// A file that cannot be opened is a failure that names the file and the C
// library's reason in its own words.
TEST(ReadWholeFile, AMissingFileIsNamedWithTheReason) {
  testing::TempDir dir;
  const std::string path = dir.file("known_hosts");
  try {
    (void)core::read_whole_file(path);
    ADD_FAILURE() << "a missing file was read";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot open " + path + ": No such file or directory");
  }
}

#ifdef _WIN32
// Another process holding the file without sharing it, as the rename that
// replaces the known hosts does for a moment, delays the read; it does not
// fail it.
TEST(ReadWholeFile, WaitsForAFileHeldUnsharedForAMoment) {
  testing::TempDir dir;
  const std::string path = dir.file("known_hosts");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("host ssh-ed25519 AAAA\n", file);
  std::fclose(file);
  HANDLE held = CreateFileW(platform::windows::widen(path).c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(held);
  });
  std::string read;
  EXPECT_NO_THROW(read = core::read_whole_file(path));
  release.join();
  EXPECT_EQ(read, "host ssh-ed25519 AAAA\n");
}
#endif

}  // namespace
}  // namespace vorn::files
