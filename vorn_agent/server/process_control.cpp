#include "vorn_agent/server/process_control.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "vorn_agent/core/platform.h"

namespace vorn::server {
namespace {

std::mutex g_arguments_mutex;
std::vector<std::string> g_arguments;

std::vector<std::string> remembered_arguments() {
  std::lock_guard<std::mutex> lock(g_arguments_mutex);
  return g_arguments;
}

void run_after(const std::function<void()>& action, double delay_seconds) {
  if (delay_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay_seconds));
  action();
}

}  // namespace

void remember_arguments(std::vector<std::string> arguments) {
  std::lock_guard<std::mutex> lock(g_arguments_mutex);
  g_arguments = std::move(arguments);
}

void restart_process() {
  std::vector<std::string> arguments = remembered_arguments();
  // Without a remembered command line the program itself is run bare.
  if (arguments.empty()) arguments.push_back(platform::executable_path());
  platform::replace_process_image(arguments);
}

void end_process() { platform::end_process_now(0); }

void schedule(std::function<void()> action, double delay_seconds) {
  try {
    std::thread([action, delay_seconds] { run_after(action, delay_seconds); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the caller's own thread waits instead, which at
    // worst holds one request thread for the delay.
    run_after(action, delay_seconds);
  }
}

}  // namespace vorn::server
