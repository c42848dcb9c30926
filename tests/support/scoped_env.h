#pragma once

#include <stdlib.h>
#if defined(_WIN32)
#include <windows.h>

#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/platform/windows/wide.h"
#endif

#include <optional>
#include <string>

namespace vorn::testing {

// Sets an environment variable (unsets it, for nullopt) for one scope of a
// test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
#if defined(_WIN32)
    const std::wstring wide = platform::windows::widen(name);
    if (GetEnvironmentVariableW(wide.c_str(), nullptr, 0) != 0) old_ = platform::env(name);
#else
    if (const char* old = ::getenv(name)) old_ = old;
#endif
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
#if defined(_WIN32)
    // The process's own block, which platform::env reads.
    const std::wstring wide = platform::windows::widen(name_);
    SetEnvironmentVariableW(wide.c_str(),
                            value ? platform::windows::widen(*value).c_str() : nullptr);
#else
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vorn::testing
