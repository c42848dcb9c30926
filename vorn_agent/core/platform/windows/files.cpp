#include "vorn_agent/core/files.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/platform/windows/handles.h"
#include "vorn_agent/core/platform/windows/wide.h"

namespace vorn::files {
namespace {

using platform::windows::widen;

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

constexpr DWORD kLockRetryMilliseconds = 20;

}  // namespace

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  return path;
}

std::string parent(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return {};
  // "C:\\name" keeps its root's separator.
  const bool root = cut == 0 || (cut == 2 && path[1] == ':');
  return std::string(path.substr(0, root ? cut + 1 : cut));
}

std::string create_folders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(widen(path)), error);
  return error ? platform::windows::error_text(static_cast<unsigned long>(error.value())) : "";
}

bool exists(const std::string& path) {
  // Folders count too, and a query that fails for another reason, such as denied access, also
  // gives false.
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// GetFileAttributesW answers for a link or junction itself, as exists() does.
bool exists_as_itself(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos && exists(path);
}

// The user's own folder under LOCALAPPDATA already keeps others out; the
// file takes that folder's access rules.
bool replace(const std::string& path, std::string_view content) {
  const std::wstring target = widen(path);
  // The process id keeps two processes replacing the same target out of each other's temporary
  // file.
  const std::wstring temporary = widen(path + ".tmp." + std::to_string(platform::process_id()));
  bool written = true;
  {
    // This handle shares nothing, so the block must close it before the move, which would
    // otherwise meet a sharing violation.
    const platform::windows::Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                     nullptr));
    if (!file.valid()) return false;
    while (written && !content.empty()) {
      DWORD n = 0;
      const auto ask = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 20));
      written = WriteFile(file.get(), content.data(), ask, &n, nullptr) != 0;
      content.remove_prefix(n);
    }
    written = written && FlushFileBuffers(file.get()) != 0;
  }
  // A reader that has the file open (an SSH run in a child checking its
  // host) keeps it from being replaced for a moment.
  for (int attempt = 0; written && attempt < 40; ++attempt) {
    if (MoveFileExW(temporary.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = GetLastError();
    // These two errors can clear once a reader closes the file; 40 tries with 50 ms pauses allow
    // about two seconds. Any other error ends the tries at once.
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
    Sleep(50);
  }
  DeleteFileW(temporary.c_str());
  return false;
}

// LockFileEx on the whole file, through a handle of this holder's own.
Lock::Lock(const std::string& path, std::chrono::milliseconds wait) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<std::intptr_t>(file);
  // A blocking LockFileEx waits without end: it is asked to fail at once
  // until the wait is over.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    OVERLAPPED whole{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole) != 0) {
      held_ = true;
      return;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) return;
    if (std::chrono::steady_clock::now() >= until) {
      busy_ = true;
      return;
    }
    Sleep(kLockRetryMilliseconds);
  }
}

Lock::~Lock() {
  if (handle_ == -1) return;
  if (held_) {
    OVERLAPPED whole{};
    // The unlocked range has to match the locked one exactly: offset 0, same length.
    UnlockFileEx(handle_of(handle_), 0, MAXDWORD, MAXDWORD, &whole);
  }
  CloseHandle(handle_of(handle_));
}

}  // namespace vorn::files
