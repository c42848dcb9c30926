#pragma once

// The paths of this checkout and of its build tree that the tests and
// benchmarks find their peers, fixtures and programs by. Their values are in
// one generated file of the build tree, build_paths.cpp (tests/CMakeLists.txt):
// in a header or a compile definition they would differ between clones, and
// every file using them would be compiled again in a fresh clone instead of
// coming from the compiler cache (cmake/ccache.cmake).
namespace vorn::testing {

namespace build_paths {
extern const char kSourceDir[];
extern const char kBuildDir[];
extern const char kAgentBinary[];
extern const char kChildHelper[];
extern const char kBrowserArtifacts[];
}  // namespace build_paths

// The checkout's path followed by `relative` ("/tests/peers/..."); the text
// lives for the whole run.
const char* source_path(const char* relative);

}  // namespace vorn::testing

// The checkout (CMAKE_SOURCE_DIR).
#define VORN_SOURCE_DIR (::vorn::testing::build_paths::kSourceDir)
// The build tree (CMAKE_BINARY_DIR).
#define VORN_BUILD_DIR (::vorn::testing::build_paths::kBuildDir)
// The real program the tests start.
#define VORN_AGENT_BINARY (::vorn::testing::build_paths::kAgentBinary)
// The program the child-process cases start (tests/core/child_helper.cpp).
#define VORN_CHILD_HELPER (::vorn::testing::build_paths::kChildHelper)
// Where the dashboard's browser tests leave their screenshots.
#define VORN_BROWSER_ARTIFACTS (::vorn::testing::build_paths::kBrowserArtifacts)
