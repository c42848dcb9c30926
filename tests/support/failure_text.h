#pragma once

#include <string>
#include <utility>

#include "vorn_agent/core/failure.h"

namespace vorn::testing {

inline constexpr const char* kNoFailure = "(no failure)";

// The text of the Failure that `call` throws, or kNoFailure when it returns.
template <typename Call>
std::string failure_text(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const Failure& failure) {
    return failure.what();
  }
  return kNoFailure;
}

}  // namespace vorn::testing
