#pragma once

#include <string>
#include <string_view>

// The one form each host is known by: the known hosts record and compare a
// host under it, and connections go to it, so that another spelling of the
// same address never counts as another host.
namespace vorn::exec {

// `host` in its standard form: an IPv4 address in any spelling the
// resolver takes (one to four parts, each decimal, octal with a leading 0 or
// hexadecimal with 0x: "10.249.15618", "0x0af93d02", "012.0371.075.02") as
// its dotted quad; an IPv6 address in its shortest form (lower case, no
// leading zeros, the longest run of two or more zero groups as "::"), one
// that maps an IPv4 address as that address, a zone ("%eth0") kept as
// written; a name in lower case (ASCII letters only) without one trailing
// dot.
std::string canonical_host(std::string_view host);

// The host field a known-hosts line names `host` (canonical) on `port` by:
// the host itself on 22, "[host]:port" on any other.
std::string known_hosts_name(std::string_view host, int port);

}  // namespace vorn::exec
