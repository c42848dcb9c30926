/*
 * Ties a folder on disk to the life of one object: the constructor creates it under a name not yet
 * in use, and the destructor deletes the tree. file() only joins a name to the path and creates
 * nothing.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace vorn::testing {

// A fresh folder under /tmp (the user's temporary folder on Windows),
// removed with everything in it at the end. Its path is UTF-8.
class TempDir {
 public:
  TempDir() {
#if defined(_WIN32)
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path candidate =
          std::filesystem::temp_directory_path() / ("vorn-test-" + std::to_string(random()));
      // False means the name already exists; another number is then tried, so a folder made by
      // someone else is never taken over.
      if (std::filesystem::create_directory(candidate)) {
        const std::u8string name = candidate.u8string();
        path_.assign(name.begin(), name.end());
      }
    }
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
#else
    std::string pattern = "/tmp/vorn-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which would end the process
    // from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(std::u8string(path_.begin(), path_.end())),
                                ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vorn::testing
