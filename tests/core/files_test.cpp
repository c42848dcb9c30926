#include "vorn_agent/core/files.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vorn::files
