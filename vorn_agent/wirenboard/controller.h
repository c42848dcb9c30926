#pragma once

#include <string>

#include "vorn_agent/core/json.h"
#include "vorn_agent/exec/ssh_target.h"

// What every SSH operation on a Wiren Board controller starts with.
namespace vorn::wirenboard {

// Holds the agent's one write operation (backup, gateway install or removal)
// on a controller, named by host and port, for the length of its scope.
// Taking a controller that another request holds fails at once with a clear
// text: the installer's page never waits minutes without knowing why, and a
// second run never writes over the first one's partial archive.
class ControllerWriteLock {
 public:
  explicit ControllerWriteLock(const exec::SshTarget& target);
  ~ControllerWriteLock();
  ControllerWriteLock(const ControllerWriteLock&) = delete;
  ControllerWriteLock& operator=(const ControllerWriteLock&) = delete;

 private:
  std::string key_;
};

}  // namespace vorn::wirenboard
