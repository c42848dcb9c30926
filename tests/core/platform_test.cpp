// Which folders the platform layer takes for the user's state: only absolute
// ones, whatever the environment says, since a relative one is resolved in
// whatever folder the program was started in.
#include "vorn_agent/core/platform.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include <optional>
#include <string>

#include "tests/support/scoped_env.h"

namespace vorn::platform {
namespace {

using testing::ScopedEnv;

// On Windows a path needs both a drive and a separator, or a server and a share: "C:rel" depends
// on the drive's current folder, "\rel" on the current drive, and "\\server\" names no share.
// Elsewhere a leading slash decides, so "C:\x" is relative there.
TEST(AbsolutePath, OnlyAPathFromARootOfItsOwnIsAbsolute) {
  const struct {
    const char* path;
    bool absolute;
  } cases[] = {
      {"", false},
      {"rel", false},
      {"rel/state", false},
      {"./state", false},
      {"~/state", false},
#if defined(_WIN32)
      {"C:\\Users\\a\\AppData\\Local", true},
      {"c:/Users/a", true},
      {"C:\\", true},
      {"\\\\server\\share\\folder", true},
      {"//server/share", true},
      {"\\\\?\\C:\\long", true},
      {"C:", false},
      {"C:rel", false},
      {"\\rel", false},
      {"/rel", false},
      {"\\\\server", false},
      {"\\\\server\\", false},
      {"\\\\\\share", false},
      {"1:\\x", false},
#else
      {"/", true},
      {"/home/a", true},
      {"//home", true},
      {"C:\\x", false},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_absolute_path(c.path), c.absolute) << "\"" << c.path << "\"";
  }
}

#if defined(_WIN32)

// What Windows itself names as the user's local application data folder.
std::string known_local_app_data() {
  // With both variables unset, user_state_dir() has only the system's own answer left to give.
  const ScopedEnv local("LOCALAPPDATA", std::nullopt);
  const ScopedEnv roaming("APPDATA", std::nullopt);
  return user_state_dir();
}

TEST(UserStateDir, TakesLocalAppDataThenAppDataWhereAbsoluteElseTheKnownFolder) {
  const std::string known = known_local_app_data();
  // The last four rows expect this value, which comes from the function under test, so a relative
  // result would otherwise match itself and pass.
  ASSERT_TRUE(is_absolute_path(known)) << known;
  const struct {
    std::optional<std::string> local, roaming;
    std::string expected;
  } cases[] = {
      {"D:\\Local", "D:\\Roaming", "D:\\Local"},
      {"rel", "D:\\Roaming", "D:\\Roaming"},
      {"", "\\\\server\\share\\Roaming", "\\\\server\\share\\Roaming"},
      {"rel", "rel", known},
      {"\\Local", "C:Roaming", known},
      {"", "", known},
      {std::nullopt, std::nullopt, known},
  };
  for (const auto& c : cases) {
    // Unset and empty are separate cases, so the trace prints them differently.
    SCOPED_TRACE("LOCALAPPDATA=" + c.local.value_or("(unset)") +
                 " APPDATA=" + c.roaming.value_or("(unset)"));
    const ScopedEnv local("LOCALAPPDATA", c.local);
    const ScopedEnv roaming("APPDATA", c.roaming);
    // The profile's own variables do not lead anywhere else either.
    const ScopedEnv profile("USERPROFILE", "");
    const ScopedEnv drive("HOMEDRIVE", "");
    const ScopedEnv path("HOMEPATH", "");
    EXPECT_EQ(user_state_dir(), c.expected);
  }
}

#else

std::string password_database_home() {
  // getpwuid may return null, and its entry can be overwritten by a later call, so the folder is
  // returned as a string copy; a missing one becomes "".
  const passwd* entry = ::getpwuid(::getuid());
  return entry == nullptr || entry->pw_dir == nullptr ? "" : entry->pw_dir;
}

// XDG_STATE_HOME is taken as it stands, while a home folder gets "/.local/state" appended: "rel"
// with HOME "/home/a" gives "/home/a/.local/state". A "~" is not expanded and counts as relative.
TEST(UserStateDir, TakesXdgStateHomeThenHomeWhereAbsoluteElseThePasswordDatabase) {
  const std::string home = password_database_home();
  // rfind with position 0 tests only the start, so an empty home fails here too, before the rows
  // below build their expected paths from it.
  ASSERT_EQ(home.rfind('/', 0), 0u) << "the test's user has no home in the password database";
  const struct {
    std::optional<std::string> state, home;
    std::string expected;
  } cases[] = {
      {"/var/state", "/home/a", "/var/state"},
      {"rel", "/home/a", "/home/a/.local/state"},
      {"", "/home/a", "/home/a/.local/state"},
      {std::nullopt, "rel", home + "/.local/state"},
      {"", "", home + "/.local/state"},
      {"rel", "~", home + "/.local/state"},
      {std::nullopt, std::nullopt, home + "/.local/state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("XDG_STATE_HOME=" + c.state.value_or("(unset)") +
                 " HOME=" + c.home.value_or("(unset)"));
    const ScopedEnv state("XDG_STATE_HOME", c.state);
    // Named apart from the outer `home`, which holds the password database's folder.
    const ScopedEnv home_var("HOME", c.home);
    EXPECT_EQ(user_state_dir(), c.expected);
  }
}

#endif

}  // namespace
}  // namespace vorn::platform
