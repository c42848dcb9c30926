// The listening sockets a restart passes on to the next run, the same on
// every system: the run before names them in an environment variable (their
// descriptor or handle numbers, comma-separated), and the new run takes over
// each one that listens on an address it would bind.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_agent/core/text.h"

namespace vorn::net {

inline constexpr const char* kPassedListenersVariable = "VORN_AGENT_LISTENERS";

template <class Socket>
class PassedListeners {
 public:
  // Never destroyed: a worker thread still running as the program ends may
  // close the last listener after static destructors have run.
  static PassedListeners& kept() {
    static auto* const registry = new PassedListeners;
    return *registry;
  }

  void remember(Socket socket) {
    std::lock_guard lock(mutex_);
    open_.push_back(socket);
  }

  void forget(Socket socket) {
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), socket), open_.end());
  }

  // A socket the run before passed on for which `fits` holds, out of the
  // list; none when there is none. `read_variable` gives the variable's value
  // (and clears it) the first time; a number in it that is no whole number
  // `valid` takes is passed over.
  template <class ReadVariable, class Valid, class Fits>
  std::optional<Socket> take(ReadVariable read_variable, Valid valid, Fits fits) {
    std::lock_guard lock(mutex_);
    if (!passed_read_) {
      passed_read_ = true;
      const std::string list = read_variable();
      std::string_view rest(list);
      while (!rest.empty()) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        const std::optional<long long> number = text::parse_whole_number(rest.substr(0, comma));
        if (number && valid(*number)) passed_.push_back(static_cast<Socket>(*number));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
    }
    for (auto it = passed_.begin(); it != passed_.end(); ++it) {
      if (!fits(*it)) continue;
      const Socket socket = *it;
      passed_.erase(it);
      return socket;
    }
    return std::nullopt;
  }

  // The open sockets `hand_on` made inheritable, and the variable's value
  // that names them to the next run (empty when none).
  template <class HandOn>
  std::pair<std::vector<Socket>, std::string> pass_on(HandOn hand_on) {
    std::lock_guard lock(mutex_);
    std::vector<Socket> passed;
    std::string list;
    for (const Socket socket : open_) {
      if (!hand_on(socket)) continue;
      passed.push_back(socket);
      if (!list.empty()) list += ',';
      list += std::to_string(static_cast<unsigned long long>(socket));
    }
    return {passed, list};
  }

 private:
  PassedListeners() = default;

  std::mutex mutex_;
  // The listening sockets open in this process.
  std::vector<Socket> open_;
  // The sockets the run before passed on, not yet taken over.
  std::vector<Socket> passed_;
  bool passed_read_ = false;
};

}  // namespace vorn::net
