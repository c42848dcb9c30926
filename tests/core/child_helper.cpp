// The program the child-process cases run, in one of these roles (argv[1]):
//   args ARG...         prints its name and each argument as it got them, in
//                       hex, one a line
//   echo                copies its input to standard output and standard error
//                       as it reads it, until the input ends
//   exit CODE OUT ERR   prints OUT and ERR without reading its input, exits CODE
//   flood BYTES         prints BYTES bytes on each stream, then exits at once
//   env                 prints its environment, one entry a line
//   grandchild wait|exit  starts a copy of itself that sleeps and holds the
//                       streams, prints that copy's process id, then sleeps
//                       too or exits at once
//   sleep               sleeps two minutes
//   write-handle VALUE  writes "leak" to the handle (descriptor) of that value,
//                       which only works if it was inherited
// Its streams are handled as bytes on every system.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

#ifdef _WIN32
std::string narrow(const wchar_t* text) {
  const int count = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (count <= 1) return {};
  std::string out(static_cast<std::size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), count, nullptr, nullptr);
  out.pop_back();
  return out;
}

bool write_to(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}
bool write_out(std::string_view bytes) { return write_to(GetStdHandle(STD_OUTPUT_HANDLE), bytes); }
bool write_err(std::string_view bytes) { return write_to(GetStdHandle(STD_ERROR_HANDLE), bytes); }

long read_in(char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &got, nullptr)) {
    return 0;
  }
  return static_cast<long>(got);
}

void sleep_long() { Sleep(120000); }

std::string environment_lines() {
  std::string lines;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    lines += narrow(entry) + "\n";
  }
  FreeEnvironmentStringsW(block);
  return lines;
}

long start_sleeping_copy() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  info.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  info.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info,
                      &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<long>(process.dwProcessId);
}

void write_handle(const char* value) {
  const auto handle =
      reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(value, nullptr, 10)));
  DWORD written = 0;
  WriteFile(handle, "leak", 4, &written, nullptr);
}
#else
bool write_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
bool write_out(std::string_view bytes) { return write_to(1, bytes); }
bool write_err(std::string_view bytes) { return write_to(2, bytes); }

long read_in(char* buffer, std::size_t size) {
  const ssize_t n = ::read(0, buffer, size);
  return n > 0 ? static_cast<long>(n) : 0;
}

void sleep_long() { ::sleep(120); }

std::string environment_lines() {
  std::string lines;
  for (char** entry = environ; *entry != nullptr; ++entry) lines += std::string(*entry) + "\n";
  return lines;
}

long start_sleeping_copy() {
  char self[] = "/proc/self/exe";
  char role[] = "sleep";
  char* args[] = {self, role, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self, nullptr, nullptr, args, environ) != 0) return -1;
  return static_cast<long>(pid);
}

void write_handle(const char* value) {
  if (::write(std::atoi(value), "leak", 4) < 0) return;
}
#endif

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

int run(const std::vector<std::string>& args) {
  const std::string role = args.size() > 1 ? args[1] : "";
  if (role == "args") {
    std::string lines = hex(args[0]) + "\n";
    for (std::size_t i = 2; i < args.size(); ++i) lines += hex(args[i]) + "\n";
    return write_out(lines) ? 0 : 1;
  }
  if (role == "echo") {
    static char buffer[65536];
    for (long n; (n = read_in(buffer, sizeof buffer)) > 0;) {
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (!write_out(bytes) || !write_err(bytes)) return 1;
    }
    return 0;
  }
  if (role == "exit" && args.size() == 5) {
    write_out(args[3]);
    write_err(args[4]);
    return std::atoi(args[2].c_str());
  }
  if (role == "flood" && args.size() == 3) {
    const std::string chunk(4096, 'f');
    for (long left = std::atol(args[2].c_str()); left > 0; left -= 4096) {
      const std::string_view part(chunk.data(),
                                  static_cast<std::size_t>(left < 4096 ? left : 4096));
      if (!write_out(part) || !write_err(part)) return 1;
    }
    return 0;
  }
  if (role == "env") return write_out(environment_lines()) ? 0 : 1;
  if (role == "grandchild" && args.size() == 3) {
    const long pid = start_sleeping_copy();
    if (pid < 0 || !write_out(std::to_string(pid) + "\n")) return 1;
    if (args[2] == "wait") sleep_long();
    return 0;
  }
  if (role == "sleep") {
    sleep_long();
    return 0;
  }
  if (role == "write-handle" && args.size() == 3) {
    write_handle(args[2].c_str());
    return 0;
  }
  write_err("child_helper: unknown role\n");
  return 2;
}

}  // namespace

#ifdef _WIN32
// The wide arguments: the same C runtime parser as the narrow ones, but
// without the detour through the ANSI code page, which would lose any
// character outside it.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
