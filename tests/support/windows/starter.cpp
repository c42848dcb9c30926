// Starts the Windows program under test from the Linux tests, under Wine:
//   windows_starter.exe PROGRAM ARG...
// Wine gives a program started from Linux the prefix's own profile folders
// (LOCALAPPDATA, APPDATA, ...) whatever the Linux environment says, but a
// Windows child inherits its parent's environment as it stands. So this
// program sets what the test asks for and starts PROGRAM with the rest of its
// own command line, unchanged:
//   VORN_WINENV_<NAME>=VALUE   sets NAME to VALUE (empty included)
//   VORN_WINENV_UNSET=A;B      removes A and B
//   VORN_WINPID_FILE=PATH      receives the child's process id, the one its
//                              status record reports
// It passes on its standard streams, waits for the child and ends with its
// exit code. A child the program starts itself (a restart) outlives it: the
// test ends those through the prefix's wineserver.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kSetPrefix[] = L"VORN_WINENV_";
constexpr wchar_t kUnset[] = L"VORN_WINENV_UNSET";
constexpr wchar_t kPidFile[] = L"VORN_WINPID_FILE";
constexpr int kStartAttempts = 4;

std::wstring variable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// The entries "NAME=VALUE" of this process's environment.
std::vector<std::wstring> environment_entries() {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    entries.emplace_back(entry);
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

void apply_requested_environment() {
  const std::wstring unset = variable(kUnset);
  for (std::size_t start = 0; start < unset.size();) {
    std::size_t end = unset.find(L';', start);
    if (end == std::wstring::npos) end = unset.size();
    if (end > start) SetEnvironmentVariableW(unset.substr(start, end - start).c_str(), nullptr);
    start = end + 1;
  }
  const std::wstring prefix = kSetPrefix;
  for (const std::wstring& entry : environment_entries()) {
    if (entry.rfind(prefix, 0) != 0) continue;
    const std::size_t equals = entry.find(L'=', prefix.size());
    if (equals == std::wstring::npos) continue;
    const std::wstring own_name = entry.substr(0, equals);
    SetEnvironmentVariableW(own_name.c_str(), nullptr);
    if (own_name == kUnset) continue;
    const std::wstring name = own_name.substr(prefix.size());
    SetEnvironmentVariableW(name.c_str(), entry.c_str() + equals + 1);
  }
}

// This command line without its first word, by the C runtime's rule for the
// program name: up to the closing quote when it starts with one, else up to
// the first space or tab.
const wchar_t* rest_of_command_line() {
  const wchar_t* p = GetCommandLineW();
  if (*p == L'"') {
    ++p;
    while (*p != L'\0' && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

bool write_pid_file(const std::wstring& path, DWORD pid) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string text = std::to_string(pid) + "\n";
  DWORD written = 0;
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size();
  CloseHandle(file);
  return ok;
}

}  // namespace

int wmain() {
  std::wstring command = rest_of_command_line();
  if (command.empty()) {
    std::fputs("usage: windows_starter.exe PROGRAM ARG...\n", stderr);
    return 125;
  }
  const std::wstring pid_file = variable(kPidFile);
  SetEnvironmentVariableW(kPidFile, nullptr);
  apply_requested_environment();

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE stream : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  // Wine now and then loses a new process while it is still setting it up
  // and reports ERROR_INTERNAL_ERROR (seen under load, with several prefixes
  // starting at once); the program has not run then, so starting it again is
  // safe.
  PROCESS_INFORMATION child{};
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (attempt > 0) Sleep(200 * attempt);
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &child)) {
      error = ERROR_SUCCESS;
      break;
    }
    error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  if (error != ERROR_SUCCESS) {
    std::fprintf(stderr, "windows_starter: cannot start the program (error %lu)\n", error);
    return 126;
  }
  CloseHandle(child.hThread);
  if (!pid_file.empty() && !write_pid_file(pid_file, child.dwProcessId)) {
    std::fputs("windows_starter: cannot write the process id file\n", stderr);
  }
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  return static_cast<int>(code);
}
