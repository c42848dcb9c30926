#include "vorn_agent/core/platform.h"

#include <windows.h>
// windows.h first: the others build on its types.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <memory>

#include "vorn_agent/core/platform/windows/handles.h"
#include "vorn_agent/core/platform/windows/wide.h"
#include "vorn_agent/core/socket.h"

namespace vorn::platform {
namespace {

using windows::environment_variable;
using windows::Handle;
using windows::InheritedHandles;
using windows::narrow;
using windows::widen;

// A restarted agent is told which process it replaces: it binds the port
// only once that one has gone (Windows cannot replace a program in place).
constexpr wchar_t kRestartVariable[] = L"VORN_AGENT_RESTART_OF";

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// A REG_SZ value under HKLM, or "" when it is missing.
std::string registry_text(const wchar_t* key, const wchar_t* name) {
  wchar_t buffer[256];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return "";
  }
  return narrow(buffer);
}

DWORD registry_number(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return 0;
  }
  return value;
}

// The real version: GetVersionEx answers with the version the program's
// manifest claims to know.
RTL_OSVERSIONINFOW real_version() {
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  using RtlGetVersion = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    if (auto get = reinterpret_cast<RtlGetVersion>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))) {
      get(&info);
    }
  }
  return info;
}

std::string architecture() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      return "unknown";
  }
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Both paths as the system compares them: case folded, one separator.
std::wstring comparable(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
    c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  }
  return path;
}

// "X:\..." only: a relative path, a device (\\.\) or a share is not a log
// file of this user's.
bool is_local_absolute(std::wstring_view path) {
  return path.size() >= 3 && std::iswalpha(static_cast<wint_t>(path[0])) && path[1] == L':' &&
         (path[2] == L'\\' || path[2] == L'/');
}

// The user this process runs as.
std::unique_ptr<void, LocalFreer> own_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  const Handle owned(token);
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<void, LocalFreer> buffer(LocalAlloc(LPTR, size));
  if (!buffer || !GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) return nullptr;
  const PSID sid = static_cast<TOKEN_USER*>(buffer.get())->User.Sid;
  const DWORD length = GetLengthSid(sid);
  std::unique_ptr<void, LocalFreer> copy(LocalAlloc(LPTR, length));
  if (!copy || !CopySid(length, copy.get(), sid)) return nullptr;
  return copy;
}

bool owned_by_this_user(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  static const std::unique_ptr<void, LocalFreer> self = own_user_sid();
  return self && owner != nullptr && EqualSid(owner, self.get());
}

// The file at `path` open for reading when read_own_file_tail may read it.
Handle open_own_file(const std::string& path, LARGE_INTEGER& size) {
  const std::wstring wide = widen(path);
  if (!is_local_absolute(wide) || wide.find(L'\0') != std::wstring::npos) return Handle();
  // The last name itself is never followed: a link or junction opens as
  // itself and is refused below.
  Handle file(CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return Handle();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1 || GetFileType(file.get()) != FILE_TYPE_DISK ||
      !owned_by_this_user(file.get())) {
    return Handle();
  }
  // No link or junction on the way either: the name the system reached the
  // file by is the one asked for.
  wchar_t reached[MAX_PATH * 4];
  const DWORD n = GetFinalPathNameByHandleW(file.get(), reached, MAX_PATH * 4,
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= MAX_PATH * 4) return Handle();
  std::wstring final_path(reached, n);
  if (final_path.rfind(L"\\\\?\\", 0) == 0) final_path.erase(0, 4);
  if (comparable(final_path) != comparable(wide)) return Handle();
  if (!GetFileSizeEx(file.get(), &size)) return Handle();
  return file;
}

}  // namespace

std::string os_description() {
  const RTL_OSVERSIONINFOW version = real_version();
  constexpr const wchar_t* kCurrent = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  std::string number = std::to_string(version.dwMajorVersion) + "." +
                       std::to_string(version.dwMinorVersion) + "." +
                       std::to_string(version.dwBuildNumber);
  if (const DWORD revision = registry_number(kCurrent, L"UBR"); revision != 0) {
    number += "." + std::to_string(revision);
  }
  // The release by its number: Windows 11 keeps "Windows 10" in ProductName,
  // and a registry may name another release than the one running. The
  // edition ("Pro") comes from the name when it names this release.
  std::string release = "Windows " + std::to_string(version.dwMajorVersion);
  if (version.dwMajorVersion == 10 && version.dwBuildNumber >= 22000) release = "Windows 11";
  std::string product = registry_text(kCurrent, L"ProductName");
  if (version.dwBuildNumber >= 22000 && product.rfind("Windows 10", 0) == 0) {
    product.replace(0, 10, "Windows 11");
  }
  std::string text = product.rfind(release + " ", 0) == 0 ? product : release;
  if (std::string feature = registry_text(kCurrent, L"DisplayVersion"); !feature.empty()) {
    text += " " + feature;
  }
  return one_line(text + " " + number + " " + architecture());
}

std::string system_name() { return "Windows"; }

std::string env(const char* name) { return narrow(environment_variable(widen(name).c_str())); }

std::vector<std::string> environment_now() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    // Entries such as "=C:=C:\Users" hold each drive's current folder.
    if (entry[0] != L'=') entries.push_back(narrow(entry));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

bool is_absolute_path(std::string_view path) {
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      slash(path[2])) {
    return true;
  }
  // \\server\share: both names there, neither empty.
  if (path.size() < 2 || !slash(path[0]) || !slash(path[1])) return false;
  std::size_t i = 2;
  const std::size_t server = i;
  while (i < path.size() && !slash(path[i])) ++i;
  if (i == server || i == path.size()) return false;
  const std::size_t share = ++i;
  while (i < path.size() && !slash(path[i])) ++i;
  return i > share;
}

std::string user_state_dir() {
  for (const wchar_t* name : {L"LOCALAPPDATA", L"APPDATA"}) {
    const std::string folder = narrow(environment_variable(name));
    if (is_absolute_path(folder)) return folder;
  }
  // The folder Windows itself keeps for the user, from the user's profile.
  wchar_t* known = nullptr;
  std::string folder;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known) == S_OK) {
    folder = narrow(known);
  }
  CoTaskMemFree(known);
  return is_absolute_path(folder) ? folder : "";
}

char path_separator() { return '\\'; }

std::optional<std::string> read_own_file_tail(const std::string& path, std::size_t max_bytes) {
  LARGE_INTEGER size{};
  const Handle file = open_own_file(path, size);
  if (!file.valid()) return std::nullopt;
  const auto total = static_cast<std::size_t>(std::max<LONGLONG>(size.QuadPart, 0));
  const std::size_t wanted = std::min(total, max_bytes);
  LARGE_INTEGER start{};
  start.QuadPart = static_cast<LONGLONG>(total - wanted);
  if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return std::nullopt;
  std::string tail(wanted, '\0');
  std::size_t done = 0;
  while (done < wanted) {
    DWORD got = 0;
    const auto ask = static_cast<DWORD>(std::min<std::size_t>(wanted - done, 1u << 20));
    if (!ReadFile(file.get(), tail.data() + done, ask, &got, nullptr)) return std::nullopt;
    if (got == 0) break;  // shrunk since: what there was
    done += got;
  }
  tail.resize(done);
  return tail;
}

std::string executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= (1u << 16)) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return "";
    if (n < buffer.size()) return narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
  return "";
}

// Windows keeps a running program's file in place: there is nothing newer
// to start by another name.
std::string running_program() { return executable_path(); }

std::string current_dir() {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return "";
  std::wstring buffer(size, L'\0');
  const DWORD n = GetCurrentDirectoryW(size, buffer.data());
  if (n == 0 || n >= size) return "";
  buffer.resize(n);
  return narrow(buffer);
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool utc_time(std::time_t time, std::tm& out) { return gmtime_s(&out, &time) == 0; }

std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

void prepare_standard_streams() {
  // Started from a console, the agent writes to it; from Explorer, a
  // shortcut or at logon it has none and opens none. Streams the starter
  // redirected (to log files, to a parent's pipes) stay as they are.
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  const bool redirected = (out != nullptr && out != INVALID_HANDLE_VALUE) ||
                          (err != nullptr && err != INVALID_HANDLE_VALUE);
  if (!redirected && AttachConsole(ATTACH_PARENT_PROCESS)) {
    FILE* ignored = nullptr;
    (void)freopen_s(&ignored, "CONOUT$", "w", stdout);
    (void)freopen_s(&ignored, "CONOUT$", "w", stderr);
  }
  if (GetConsoleWindow() != nullptr) SetConsoleOutputCP(CP_UTF8);
  // Bytes as they are: the helper children's answers cross these streams,
  // and the C runtime would otherwise turn every LF into CR LF.
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

void wait_for_replaced_run() {
  const std::wstring pid = environment_variable(kRestartVariable);
  if (pid.empty()) return;
  SetEnvironmentVariableW(kRestartVariable, nullptr);
  const DWORD id = static_cast<DWORD>(std::wcstoul(pid.c_str(), nullptr, 10));
  const Handle previous(OpenProcess(SYNCHRONIZE, FALSE, id));
  // Gone already, or never there: nothing to wait for.
  if (previous.valid()) (void)WaitForSingleObject(previous.get(), 10000);
}

void replace_process_image(const std::vector<std::string>& args) {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  // The new run gets this run's command line as it came, this run's
  // standard streams (its log files, its console) and its listening sockets.
  std::wstring command = GetCommandLineW();
  if (command.empty() && !args.empty()) command = L"\"" + widen(args[0]) + L"\"";
  const std::wstring program = widen(executable_path());
  SetEnvironmentVariableW(kRestartVariable, std::to_wstring(GetCurrentProcessId()).c_str());

  HANDLE streams[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                       GetStdHandle(STD_ERROR_HANDLE)};
  std::vector<HANDLE> inherited;
  for (HANDLE stream : streams) {
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) continue;
    if (!SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) continue;
    // Output and error are often one file or console, and the list takes
    // each handle once.
    if (std::find(inherited.begin(), inherited.end(), stream) == inherited.end()) {
      inherited.push_back(stream);
    }
  }
  // The new run takes the listening sockets over: the port is never free.
  for (const net::Handle socket : net::pass_listeners_to_next_run()) {
    inherited.push_back(reinterpret_cast<HANDLE>(socket));
  }
  const bool inherits = !inherited.empty();
  InheritedHandles list(std::move(inherited));
  const bool listed = inherits && list.prepare();
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams[0];
  startup.StartupInfo.hStdOutput = streams[1];
  startup.StartupInfo.hStdError = streams[2];
  if (listed) startup.lpAttributeList = list.list();
  PROCESS_INFORMATION process{};
  const bool started = windows::start_process([&] {
    return CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, listed ? TRUE : FALSE,
                          (listed ? EXTENDED_STARTUPINFO_PRESENT : 0) | CREATE_UNICODE_ENVIRONMENT,
                          nullptr, nullptr, &startup.StartupInfo, &process);
  });
  if (!started) {
    const std::string message = "VORN Agent cannot restart: " + windows::last_error_text() + "\n";
    DWORD written = 0;
    (void)WriteFile(streams[2], message.data(), static_cast<DWORD>(message.size()), &written,
                    nullptr);
    end_process_now(1);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  end_process_now(0);
}

void end_process_now(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  // TerminateProcess on this process does not return; the compiler cannot know.
  std::_Exit(status);
}

void open_in_browser(const std::string& url) {
  // The shell hands an http URL to the default browser and returns at once.
  (void)ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::string system_ssh_program() { return "ssh"; }

void configure_service_heap() {}

void give_back_free_memory() { (void)_heapmin(); }

}  // namespace vorn::platform
