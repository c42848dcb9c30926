// read_file and write_file of agent_process.h, for the Linux test programs
// and the Windows ones alike (those start no agent: the rest of
// agent_process.cpp is POSIX's).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/agent_process.h"

namespace vorn::testing {
namespace {

// Paths are UTF-8, as TempDir makes them; on Windows a narrow path would be
// read in the ANSI code page.
std::filesystem::path native(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream file(native(path), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Windows has no executable bit: `executable` changes nothing there.
void write_file(const std::string& path, std::string_view bytes, bool executable) {
  {
    std::ofstream file(native(path), std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file.good()) ADD_FAILURE() << "cannot write " << path;
  }
  if (!executable) return;
  namespace fs = std::filesystem;
  std::error_code error;
  fs::permissions(native(path),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  error);
  if (error) ADD_FAILURE() << "cannot chmod " << path << ": " << error.message();
}

}  // namespace vorn::testing
