/*
 * Converts UTF-8 and ANSI code page text to UTF-16 and UTF-16 to UTF-8, and turns Windows error
 * codes into one-line UTF-8 messages. Each conversion calls the system twice, first for the output
 * size and then for the text, and gives an empty string when the input is empty or sizing fails.
 * ANSI bytes reach UTF-8 by way of UTF-16, and system messages also leave through narrow.
 */
#include "vorn_agent/core/platform/windows/wide.h"

#include <windows.h>

#include <climits>

namespace vorn::platform::windows {
namespace {

int clamp_length(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

std::wstring to_utf16(unsigned code_page, std::string_view bytes) {
  // The system call rejects a length of 0, so empty input is answered before it.
  if (bytes.empty()) return {};
  const int length = clamp_length(bytes.size());
  // Without an output buffer the call returns the number of UTF-16 units needed. The explicit
  // length keeps embedded NULs and adds no terminator to the count.
  const int count = MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
  if (count <= 0) return {};
  std::wstring out(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), length, out.data(), count);
  return out;
}

}  // namespace

std::wstring widen(std::string_view utf8) { return to_utf16(CP_UTF8, utf8); }

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int length = clamp_length(utf16.size());
  const int count =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
  if (count <= 0) return {};
  std::string out(static_cast<std::size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, out.data(), count, nullptr, nullptr);
  return out;
}

std::string from_ansi_code_page(std::string_view bytes) { return narrow(to_utf16(CP_ACP, bytes)); }

std::string error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own block in `buffer`, hence the cast
  // of its address; that block is released with LocalFree.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  // English may be missing on a system of another language: the system's own.
  if (text.empty()) {
    const DWORD any = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (any > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, any));
    if (buffer != nullptr) LocalFree(buffer);
  }
  // System messages end in a period and a line break: "Access is denied.\r\n" becomes "Access is
  // denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // Also reached when trimming left nothing; code 5 would then give "error 5".
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string last_error_text() { return error_text(GetLastError()); }

}  // namespace vorn::platform::windows
