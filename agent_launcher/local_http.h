#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorn::launcher {

// The status code of one HTTP/1.0 request to the agent on this computer, or
// 0 when no valid answer arrived within the time-out (nobody listening,
// refused, too slow, not HTTP). The time-out bounds the whole exchange.
// Proxies and name resolution never come into it: the address is a literal.
// `body`, when not empty, is sent as application/json. With
// `read_whole_answer` the answer is read to its end; otherwise reading stops
// after the status line. `url` is "http://<IPv4 address>:<port><path>".
int local_http_status(std::string_view method, std::string_view url, std::string_view body,
                      std::chrono::milliseconds timeout, bool read_whole_answer = false);

}  // namespace vorn::launcher
