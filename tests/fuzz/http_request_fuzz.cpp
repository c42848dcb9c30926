// The local API's request path up to the route: the request line, the
// headers, the framing of the body, the body and its JSON, read by the real
// connection code from a socket. The handler is the agent's own with every
// request sent to a path no route serves, so the host and origin gates, the
// framing check and the body's JSON all run and no operation ever does.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "tests/fuzz/peer.h"
#include "vorn_agent/server/api.h"
#include "vorn_agent/server/http_connection.h"

namespace {

using vorn::server::AgentHandler;
using vorn::server::HttpRequest;
using vorn::server::HttpResponse;

class UnroutedHandler : public vorn::server::RequestHandler {
 public:
  HttpResponse handle(HttpRequest& request) override {
    request.target = "/fuzz/no-route";
    return agent_.handle(request);
  }
  // The request log would fill the fuzzer's output.
  void log_message(std::string_view, std::string_view) override {}
  void log_error(std::string_view, std::string_view) override {}

 private:
  AgentHandler agent_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static UnroutedHandler handler;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  vorn::core::UniqueFd client(fds[0]);
  std::string answer;
  std::thread peer([&] { answer = vorn::fuzz::exchange(client.get(), input); });
  vorn::server::serve_connection(vorn::net::Socket(fds[1]), "127.0.0.1", handler);
  peer.join();
  // Whatever the server writes is one whole answer with its status line.
  if (!answer.empty() && !answer.starts_with("HTTP/1.0 ")) std::abort();
  return 0;
}
