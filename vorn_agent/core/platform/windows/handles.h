#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Kernel handles, inheritance and the environment block, shared by the
// Windows forms.
namespace vorn::platform::windows {

// Owns a kernel handle and closes it on every way out.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The attribute list that lets a new process inherit these handles and
// nothing else, whatever other handles of this process are inheritable at
// that moment. Each handle must be inheritable and listed once.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritedHandles();
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // False (GetLastError says why) when the list cannot be made.
  bool prepare();
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<unsigned char[]> storage_;
  bool initialised_ = false;
};

// Starts a process through `attempt` (one CreateProcessW call), once more
// after a short pause when the system reports that it lost the new process
// before it ran: Wine now and then does so while it sets a process up, with
// ERROR_INTERNAL_ERROR, and the program has not run then, so a second start
// cannot run it twice. Any other failure is the answer at once. On failure
// GetLastError gives the last attempt's reason.
bool start_process(const std::function<BOOL()>& attempt);

// The variable's value in this process's environment block, "" when unset.
std::wstring environment_variable(const wchar_t* name);

}  // namespace vorn::platform::windows
