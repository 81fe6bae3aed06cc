#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include "qen_resolve.h"

// Only names that the local resolver answers without asking a name server:
// "localhost" for IPv4, address texts, and a name whose 64-byte label no
// query can carry.

namespace {

const std::string kUnknownName = std::string(64, 'a') + ".invalid";

TVarSin Sin6(const char *text, int port)
{
  TVarSin sin;
  std::memset(&sin, 0, sizeof sin);
  sin.In6.sin6_family = AF_INET6;
  sin.In6.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(inet_pton(AF_INET6, text, &sin.In6.sin6_addr), 1) << text;
  return sin;
}

}  // namespace

TEST(GetSin, WildcardLoopbackAndNames)
{
  struct {
    const char *IP;
    int Family;
    bool PreferIP4;
    int WantFamily;
    const char *WantText;
  } cases[] = {
      {"0.0.0.0", AF_INET, true, AF_INET, "0.0.0.0"},
      {"::0", AF_INET6, true, AF_INET6, "::"},
      // The loopback texts name the loopback address of the family asked for.
      {"127.0.0.1", AF_INET6, true, AF_INET6, "::1"},
      {"::1", AF_INET, true, AF_INET, "127.0.0.1"},
      {"localhost", AF_UNSPEC, true, AF_INET, "127.0.0.1"},
      {"localhost", AF_INET, false, AF_INET, "127.0.0.1"},
      {"192.0.2.7", AF_UNSPEC, false, AF_INET, "192.0.2.7"},
      {"2001:db8::1", AF_UNSPEC, true, AF_INET6, "2001:DB8::1"},
      // Without a family the preferred one is asked first.
      {"127.0.0.1", AF_UNSPEC, true, AF_INET, "127.0.0.1"},
      {"127.0.0.1", AF_UNSPEC, false, AF_INET6, "::1"},
      {"0.0.0.0", AF_UNSPEC, false, AF_INET6, "::"},
  };
  for (const auto &c : cases) {
    TVarSin sin;
    std::memset(&sin, 0xEE, sizeof sin);
    ASSERT_EQ(GetSin(sin, c.IP, "10025", c.Family, IPPROTO_TCP, SOCK_STREAM, c.PreferIP4), 0) << c.IP;
    EXPECT_EQ(sin.Any.sa_family, c.WantFamily) << c.IP;
    EXPECT_EQ(GetSinIP(sin), c.WantText) << c.IP;
    EXPECT_EQ(GetSinPort(sin), 10025) << c.IP;
    EXPECT_EQ(SinLength(sin), c.WantFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (c.WantFamily == AF_INET) {
      // The bytes beyond an IPv4 address stay zero.
      const unsigned char *p = reinterpret_cast<const unsigned char *>(&sin);
      for (size_t i = sizeof(sockaddr_in); i < sizeof sin; ++i) EXPECT_EQ(p[i], 0) << c.IP << " byte " << i;
    }
  }
}

TEST(GetSin, ServiceNamesAndFailures)
{
  TVarSin sin;
  if (getservbyname("http", "tcp") != nullptr) {
    ASSERT_EQ(GetSin(sin, "127.0.0.1", "http", AF_INET, IPPROTO_TCP, SOCK_STREAM, true), 0);
    EXPECT_EQ(GetSinPort(sin), 80);
  }

  // A name no resolver knows is a failure, never some fallback address.
  std::memset(&sin, 0xEE, sizeof sin);
  EXPECT_EQ(GetSin(sin, kUnknownName, "10025", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, true), SockErrHostNotFound);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(&sin);
  for (size_t i = 0; i < sizeof sin; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(GetSin(sin, "127.0.0.1", "no-such-service-name", AF_INET, IPPROTO_TCP, SOCK_STREAM, true),
            SockErrHostNotFound);
  EXPECT_EQ(GetSin(sin, "2001:db8::1", "10025", AF_INET, IPPROTO_TCP, SOCK_STREAM, true), SockErrHostNotFound);
}

TEST(GetSinIP, Texts)
{
  struct {
    const char *In;
    const char *Out;
  } cases[] = {
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4-mapped: the dotted text
      {"2001:db8::1", "2001:DB8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:DB8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:DB8:0:1:1:1:1:1"},
      {"1::", "1::"},
      {"::", "::"},
      {"fe80::abcd:ef", "FE80::ABCD:EF"},
  };
  for (const auto &c : cases) {
    const TVarSin sin = Sin6(c.In, 443);
    EXPECT_EQ(GetSinIP(sin), c.Out) << c.In;
    EXPECT_EQ(GetSinPort(sin), 443);
  }
  TVarSin un;
  std::memset(&un, 0, sizeof un);
  un.Any.sa_family = AF_UNIX;
  EXPECT_EQ(GetSinIP(un), "");
  EXPECT_EQ(GetSinPort(un), 0);
  EXPECT_EQ(SocketSinText(Sin6("2001:db8::1", 10025)), u"2001:DB8::1:10025");
}

TEST(ResolveNameToIP, Lists)
{
  struct {
    std::string Name;
    int Family;
    int Rc;
    std::vector<std::string> IPs;
  } cases[] = {
      // IPv4 addresses come first.
      {"LOCALHOST", AF_UNSPEC, 0, {"127.0.0.1", "::1"}},
      {"localhost", AF_INET, 0, {"127.0.0.1"}},
      {"localhost", AF_INET6, 0, {"::1"}},
      {"192.0.2.7", AF_UNSPEC, 0, {"192.0.2.7"}},
      {"2001:db8::1", AF_UNSPEC, 0, {"2001:db8::1"}},
      {"2001:db8::1", AF_INET, SockErrHostNotFound, {}},
      // Through the host entry: the resolver reads this short form itself.
      {"127.1", AF_INET, 0, {"127.0.0.1"}},
      // Unknown: a failure with an empty list.
      {kUnknownName, AF_UNSPEC, SockErrHostNotFound, {}},
      {"", AF_INET, SockErrHostNotFound, {}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> list = {"stale"};
    EXPECT_EQ(ResolveNameToIP(c.Name, c.Family, IPPROTO_TCP, SOCK_STREAM, list), c.Rc) << c.Name;
    EXPECT_EQ(list, c.IPs) << c.Name;
  }
}

TEST(SocketAddressHelpers, FamilyChoiceAndSetSin)
{
  EXPECT_EQ(SinFamilyFor(AF_UNSPEC, false, "192.0.2.7"), AF_INET);
  EXPECT_EQ(SinFamilyFor(AF_UNSPEC, false, "::1"), AF_INET6);
  EXPECT_EQ(SinFamilyFor(AF_UNSPEC, false, "host.example"), AF_UNSPEC);
  EXPECT_EQ(SinFamilyFor(AF_INET6, false, "192.0.2.7"), AF_INET6);
  EXPECT_EQ(SinFamilyFor(AF_UNSPEC, true, "192.0.2.7"), AF_UNSPEC);

  // A dotted text is resolved as IPv4 whatever the preference.
  TVarSin sin;
  ASSERT_EQ(SocketSetSin(sin, u"127.0.0.1", u"10025", AF_UNSPEC, false, IPPROTO_TCP, SOCK_STREAM, false), 0);
  EXPECT_EQ(SocketSinText(sin), u"127.0.0.1:10025");
  ASSERT_EQ(SocketSetSin(sin, u"::1", u"7", AF_UNSPEC, false, IPPROTO_TCP, SOCK_STREAM, true), 0);
  EXPECT_EQ(SocketSinText(sin), u"::1:7");
  EXPECT_EQ(SocketSetSin(sin, u"::1", u"7", AF_INET, false, IPPROTO_TCP, SOCK_STREAM, true), 0);
  EXPECT_EQ(SocketGetSinIP(sin), u"127.0.0.1");

  std::vector<std::u16string> list;
  EXPECT_EQ(SocketResolveNameToIP(u"LocalHost", AF_INET, IPPROTO_TCP, SOCK_STREAM, list), 0);
  EXPECT_EQ(list, std::vector<std::u16string>{u"127.0.0.1"});
  EXPECT_EQ(SocketResolveNameToIP(std::u16string(kUnknownName.begin(), kUnknownName.end()), AF_UNSPEC,
                                  IPPROTO_TCP, SOCK_STREAM, list),
            SockErrHostNotFound);
  EXPECT_TRUE(list.empty());

  EXPECT_FALSE(SocketLocalName().empty());
}

TEST(SocketAddressHelpers, AddressTexts)
{
  for (const char *ip : {"0.0.0.0", "192.0.2.7", "255.255.255.255"}) EXPECT_TRUE(IsIP4Text(ip)) << ip;
  for (const char *ip : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "::1", "host"}) EXPECT_FALSE(IsIP4Text(ip)) << ip;
  for (const char *ip : {"::", "::1", "::0", "2001:db8::1", "::ffff:192.0.2.7"}) EXPECT_TRUE(IsIP6Text(ip)) << ip;
  for (const char *ip : {"", "1.2.3.4", "[::1]", "2001:db8:::1", "host"}) EXPECT_FALSE(IsIP6Text(ip)) << ip;
}
