// vorn-agent-start.exe: how the Windows installation starts the agent, at
// logon (the user's Run key) and from the Start Menu entry:
//   vorn-agent-start.exe [FLAG...]
// It appends the agent's standard output and standard error to
// %LOCALAPPDATA%\VORN Agent\logs\vorn-agent.out.log and vorn-agent.err.log,
// the files the status record and the dashboard read (the agent only reads
// them), and starts vorn-agent.exe from its own folder, in that folder,
// with the rest of its command line (`--start` when there is none). It does
// not wait: the agent runs on alone, and a restart of the agent keeps the two
// files, since the new run inherits its streams. Like the agent it has no console and opens no
// window; what goes wrong before the agent runs is written to the error log
// when that can be opened.
#include <shlobj.h>
#include <windows.h>

#include <string>
#include <vector>

#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/platform/windows/handles.h"
#include "vorn_agent/core/platform/windows/wide.h"

namespace {

using vorn::platform::windows::environment_variable;
using vorn::platform::windows::Handle;
using vorn::platform::windows::InheritedHandles;
using vorn::platform::windows::start_process;
using vorn::platform::windows::widen;

// The user's local application data folder, as the agent finds it: the
// variable first, the shell's known folder if that is empty. A variable that
// was missing is set, so that the agent reads the files written here.
std::wstring local_app_data() {
  std::wstring folder = environment_variable(L"LOCALAPPDATA");
  if (!folder.empty()) return folder;
  wchar_t* known = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known) == S_OK) folder = known;
  CoTaskMemFree(known);
  if (!folder.empty()) SetEnvironmentVariableW(L"LOCALAPPDATA", folder.c_str());
  return folder;
}

bool make_folder(const std::wstring& path) {
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// An inheritable handle that appends to `path`, made if missing; the agent's
// own readers (status, dashboard) and other writers may open it meanwhile.
HANDLE open_for_append(const std::wstring& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE open_null_input() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     OPEN_EXISTING, 0, nullptr);
}

void write_text(HANDLE file, const std::string& text) {
  DWORD written = 0;
  (void)WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// What follows the program's own name on its command line, as it came.
std::wstring arguments() {
  const wchar_t* line = GetCommandLineW();
  bool quoted = false;
  for (; *line != L'\0'; ++line) {
    if (*line == L'"') quoted = !quoted;
    if (!quoted && (*line == L' ' || *line == L'\t')) break;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring data = local_app_data();
  const std::wstring logs = data + L"\\VORN Agent\\logs";
  Handle out;
  Handle err;
  if (!data.empty() && make_folder(data + L"\\VORN Agent") && make_folder(logs)) {
    out.reset(open_for_append(logs + L"\\vorn-agent.out.log"));
    err.reset(open_for_append(logs + L"\\vorn-agent.err.log"));
  }
  Handle in(open_null_input());

  // This program's folder, with the trailing separator.
  const std::wstring self = widen(vorn::platform::executable_path());
  const std::wstring folder = self.substr(0, self.find_last_of(L"\\/") + 1);
  const std::wstring program = folder + L"vorn-agent.exe";
  const std::wstring rest = arguments();
  std::wstring command = L"\"" + program + L"\" " + (rest.empty() ? L"--start" : rest);

  // The child inherits these streams and no other handle.
  std::vector<HANDLE> streams;
  for (const Handle* stream : {&in, &out, &err}) {
    if (stream->valid()) streams.push_back(stream->get());
  }
  const bool inherits = !streams.empty();
  InheritedHandles inherited(std::move(streams));
  const bool listed = inherits && inherited.prepare();
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.valid() ? in.get() : nullptr;
  startup.StartupInfo.hStdOutput = out.valid() ? out.get() : nullptr;
  startup.StartupInfo.hStdError = err.valid() ? err.get() : nullptr;
  if (listed) startup.lpAttributeList = inherited.list();
  PROCESS_INFORMATION child{};
  if (!start_process([&] {
        return CreateProcessW(
            program.c_str(), command.data(), nullptr, nullptr, listed ? TRUE : FALSE,
            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
            nullptr, folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &child);
      })) {
    const DWORD error = GetLastError();
    if (err.valid()) {
      write_text(err.get(),
                 "VORN Agent cannot start vorn-agent.exe: error " + std::to_string(error) + "\n");
    }
    return 1;
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return 0;
}
