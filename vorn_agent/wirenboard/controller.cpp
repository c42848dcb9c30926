#include "vorn_agent/wirenboard/controller.h"

#include <mutex>
#include <unordered_set>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/scrub.h"

namespace vorn::wirenboard {
namespace {

struct HeldControllers {
  std::mutex mutex;
  std::unordered_set<std::string> keys;
};

HeldControllers& held_controllers() {
  static HeldControllers* held = new HeldControllers;  // outlives every request thread
  return *held;
}

// Host names are case-insensitive; "WB.local" and "wb.local" are one controller.
std::string controller_key(const exec::SshTarget& target) {
  return target.identity + ":" + std::to_string(target.port);
}

}  // namespace

ControllerWriteLock::ControllerWriteLock(const exec::SshTarget& target)
    : key_(controller_key(target)) {
  HeldControllers& held = held_controllers();
  const std::lock_guard<std::mutex> guard(held.mutex);
  // A refused constructor throws, so its destructor does not run and the key stays with the
  // request that holds it.
  if (!held.keys.insert(key_).second) {
    throw Failure(
        "Agent уже выполняет на этом Wiren Board другую операцию записи (резервную копию, "
        "установку или удаление Gateway). Дождись ее окончания и повтори.");
  }
}

ControllerWriteLock::~ControllerWriteLock() {
  HeldControllers& held = held_controllers();
  const std::lock_guard<std::mutex> guard(held.mutex);
  held.keys.erase(key_);
}

}  // namespace vorn::wirenboard
