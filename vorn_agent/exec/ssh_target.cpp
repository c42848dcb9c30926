#include "vorn_agent/exec/ssh_target.h"

#include <charconv>
#include <cmath>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/core/text.h"

namespace vorn::exec {
namespace {

// The port as a whole number: a number loses its fraction, a string must hold
// a decimal integer (white space around it allowed), true counts as 1.
long long port_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<unsigned long long>();
    return n > 1'000'000 ? 1'000'000 : static_cast<long long>(n);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d)) throw Failure("port must be a whole number");
    return d > 1e6 ? 1'000'000 : d < -1e6 ? -1'000'000 : static_cast<long long>(d);
  }
  if (value.is_string()) {
    const std::string& raw = value.get_ref<const std::string&>();
    std::string_view digits = text::trim(raw);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const bool whole = !digits.empty() && digits.front() != '+' && digits.front() != ' ';
    if (!whole || end != digits.data() + digits.size()) {
      throw Failure("port must be a whole number, got '" + raw + "'");
    }
    if (ec == std::errc::result_out_of_range) return 1'000'000;
    return n;
  }
  throw Failure("port must be a whole number, not " + std::string(value.type_name()));
}

}  // namespace

SshTarget ssh_target(const Json& request) {
  SshTarget target;
  target.host = request::require_string(request, "host");
  target.username = request::require_string(request, "username", "root");
  if (const Json* password = request::member(request, "password");
      password != nullptr && password->is_string()) {
    target.password = password->get<std::string>();
  }
  const Json* port = request::member(request, "port");
  if (port != nullptr && !json::is_empty(*port)) {
    const long long n = port_number(*port);
    if (n < 1 || n > 65535) throw Failure("port is invalid");
    target.port = static_cast<int>(n);
  }
  return target;
}

}  // namespace vorn::exec
