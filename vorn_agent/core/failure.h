#pragma once

#include <stdexcept>

namespace vorn {

// An operation that must stop throws Failure with the text the installer is to
// read. The API boundary answers it with status 400 and the masked text.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorn
