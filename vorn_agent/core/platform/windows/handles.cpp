#include "vorn_agent/core/platform/windows/handles.h"

namespace vorn::platform::windows {

InheritedHandles::~InheritedHandles() {
  if (initialised_) DeleteProcThreadAttributeList(list());
}

bool InheritedHandles::prepare() {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  storage_ = std::make_unique<unsigned char[]>(size);
  if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
  initialised_ = true;
  return UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
}

bool start_process(const std::function<BOOL()>& attempt) {
  constexpr DWORD kPauseMs = 200;
  if (attempt()) return true;
  if (GetLastError() != ERROR_INTERNAL_ERROR) return false;
  Sleep(kPauseMs);
  return attempt() != 0;
}

std::wstring environment_variable(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    // A value that fits comes back with its length; one that does not, with
    // the size it needs.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

}  // namespace vorn::platform::windows
