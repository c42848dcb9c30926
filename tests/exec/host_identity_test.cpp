#include "vorn_agent/exec/host_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "vorn_agent/core/socket.h"

namespace vorn::exec {
namespace {

struct Case {
  const char* host;
  const char* canonical;
};

// Every spelling of one IPv4 address the resolver takes.
constexpr Case kIpv4Spellings[] = {
    {"10.249.61.2", "10.249.61.2"},
    {"10.249.15618", "10.249.61.2"},
    {"10.16334082", "10.249.61.2"},
    {"0x0af93d02", "10.249.61.2"},
    {"0X0AF93D02", "10.249.61.2"},
    {"184106242", "10.249.61.2"},
    {"012.0371.075.02", "10.249.61.2"},
    {"0xa.0xf9.0x3d.0x2", "10.249.61.2"},
    {"00000000012.249.61.2", "10.249.61.2"},
    {"10.249.61.2.", "10.249.61.2"},
    {"0", "0.0.0.0"},
    {"4294967295", "255.255.255.255"},
};

TEST(CanonicalHost, EverySpellingOfAnIpv4AddressIsItsDottedQuad) {
  for (const Case& c : kIpv4Spellings) {
    EXPECT_EQ(canonical_host(c.host), c.canonical) << c.host;
  }
}

// What the system's resolver reads as an address literal, where it reads
// the spelling at all, is the address canonical_host gives.
TEST(CanonicalHost, AgreesWithTheResolversReading) {
  for (const Case& c : kIpv4Spellings) {
    const std::string host = c.host;
    if (host.back() == '.') continue;  // a name to the resolver
    const net::Lookup spelled = net::look_up(host, 22, true);
    if (spelled.outcome != net::Lookup::Outcome::found) continue;
    const net::Lookup standard = net::look_up(c.canonical, 22, true);
    ASSERT_EQ(standard.outcome, net::Lookup::Outcome::found) << c.canonical;
    EXPECT_EQ(spelled.addresses.front().bytes, standard.addresses.front().bytes) << c.host;
  }
}

TEST(CanonicalHost, Ipv6IsItsShortestFormAndMappedIpv4IsIpv4) {
  const Case cases[] = {
      {"::ffff:10.249.61.2", "10.249.61.2"},
      {"::FFFF:0af9:3d02", "10.249.61.2"},
      {"0:0:0:0:0:ffff:10.249.61.2", "10.249.61.2"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:0db8:0000:0001:0001:0001:0001:0001", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"fe80:0:0:0:0:0:0:1%eth0", "fe80::1%eth0"},
      {"::10.0.0.1", "::a00:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_host(c.host), c.canonical) << c.host;
}

TEST(CanonicalHost, NamesAreLowerCaseWithoutOneTrailingDot) {
  const Case cases[] = {
      {"WB-Kitchen.Local", "wb-kitchen.local"},
      {"wb.local.", "wb.local"},
      {"wb.local..", "wb.local."},
      {".", "."},
      {"Иван.local", "Иван.local"},  // only ASCII letters change
      // Not addresses: each is a name to the resolver as well.
      {"10.249.61.256", "10.249.61.256"},
      {"10.249.61.2.3", "10.249.61.2.3"},
      {"10.249..2", "10.249..2"},
      {"08.1.1.1", "08.1.1.1"},
      {"0x1g", "0x1g"},
      {"4294967296", "4294967296"},
      {"1.16777216", "1.16777216"},
      {"::ffff:10.249.61.2x", "::ffff:10.249.61.2x"},
      {"1::2::3", "1::2::3"},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
      {"[::1]", "[::1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_host(c.host), c.canonical) << c.host;
}

TEST(KnownHostsName, BracketsAndPortOnlyOffPort22) {
  EXPECT_EQ(known_hosts_name("10.249.61.2", 22), "10.249.61.2");
  EXPECT_EQ(known_hosts_name("10.249.61.2", 2222), "[10.249.61.2]:2222");
  EXPECT_EQ(known_hosts_name("::1", 2222), "[::1]:2222");
}

}  // namespace
}  // namespace vorn::exec
