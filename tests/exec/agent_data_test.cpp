// The Windows program's data folder (the Linux cases are beside the other
// AgentDataDir cases, in command_runner_test.cpp).
#include "vorn_agent/exec/agent_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/core/platform.h"

namespace vorn::exec {
namespace {

#if defined(_WIN32)

namespace fs = std::filesystem;
using testing::ScopedEnv;

// With no absolute LOCALAPPDATA or APPDATA the folder is the one Windows
// keeps for the user, never one under the folder the agent runs in, where
// anyone could have planted a known-hosts file.
TEST(AgentDataDirOnWindows, ARelativeOrEmptySettingGivesTheSystemsFolder) {
  std::string known;
  {
    const ScopedEnv local("LOCALAPPDATA", std::nullopt);
    const ScopedEnv roaming("APPDATA", std::nullopt);
    known = platform::user_state_dir();
  }
  ASSERT_TRUE(platform::is_absolute_path(known)) << known;
  const testing::TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(fs::u8path(dir.path()));
  const struct {
    const char* local;
    const char* roaming;
  } cases[] = {{"rel", ""}, {"", ""}, {"rel", "rel"}, {"\\rel", "C:rel"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("LOCALAPPDATA=") + c.local + " APPDATA=" + c.roaming);
    const ScopedEnv local("LOCALAPPDATA", c.local);
    const ScopedEnv roaming("APPDATA", c.roaming);
    const ScopedEnv profile("USERPROFILE", "");
    const ScopedEnv drive("HOMEDRIVE", "");
    const ScopedEnv path("HOMEPATH", "");
    EXPECT_EQ(known_hosts_path(), known + "\\VORN Agent\\known_hosts");
    EXPECT_TRUE(fs::is_empty(fs::u8path(dir.path())));
  }
  fs::current_path(before);
}

#endif

}  // namespace
}  // namespace vorn::exec
