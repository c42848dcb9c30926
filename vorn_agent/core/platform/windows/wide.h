#pragma once

#include <string>
#include <string_view>

// The Windows side of the text boundary: the system's calls take UTF-16,
// everything else in the agent is UTF-8.
namespace vorn::platform::windows {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// Text in the ANSI code page (what a local program without its own console
// writes) to UTF-8.
std::string from_ansi_code_page(std::string_view bytes);

// The system's text for an error code (GetLastError's, WSAGetLastError's),
// in one line without the closing period and line end.
std::string error_text(unsigned long code);
// The same for GetLastError() now.
std::string last_error_text();

}  // namespace vorn::platform::windows
