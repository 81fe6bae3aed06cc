/*
 * Turns host and port texts into socket addresses through getaddrinfo, turns addresses back into
 * texts, and lists the addresses of a name. GetSin hands each lookup to LookupSin. With one family
 * given it asks once; with AF_UNSPEC it asks the preferred family first and the other only after a
 * failure. ResolveNameToIP collects IPv4 texts from a host entry first, then IPv6 texts from
 * getaddrinfo. The Socket* helpers at the end wrap these for the socket classes: UTF-16 names go
 * in through IDNToASCII and address texts come back through IDNToUnicode.
 */
#include "qen_resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "qen_idna.h"
#include "qen_sock.h"
#include "qen_utf8.h"

namespace {

// One getaddrinfo lookup of GetSin; true when Sin was filled.
bool LookupSin(TVarSin &Sin, const std::string &IP, const std::string &Port, int Family, int SockProtocol,
               int SockType)
{
  // Zero-initialised, so ai_flags stays 0 unless a branch below sets it.
  addrinfo hints{};
  hints.ai_family = Family;
  hints.ai_socktype = SockType;
  hints.ai_protocol = SockProtocol;
  const char *host = IP.c_str();
  // An empty port passes no service, so only the host is resolved and the port stays zero.
  const char *service = Port.empty() ? nullptr : Port.c_str();
  if (SockType == SOCK_RAW) {
    // A raw socket has no service.
    service = nullptr;
    // A raw socket type and protocol would make getaddrinfo reject the lookup without a service,
    // so both are cleared and any kind of socket is accepted.
    hints.ai_socktype = 0;
    hints.ai_protocol = 0;
  } else if (IP == "0.0.0.0" || IP == "::0") {
    // The wildcard address of the family.
    host = nullptr;
    // AI_PASSIVE with a null host makes getaddrinfo return the wildcard address of the family; the
    // loopback branch below leaves the flag clear, so there a null host gives the loopback address
    // instead.
    hints.ai_flags = AI_PASSIVE;
  } else if (IP == "127.0.0.1" || IP == "::1") {
    // The loopback address of the family.
    host = nullptr;
  }
  // getaddrinfo rejects a call with both host and service null, so service "0" keeps the lookup
  // valid and leaves the port zero.
  if (host == nullptr && service == nullptr) service = "0";
  addrinfo *list = nullptr;
  if (getaddrinfo(host, service, &hints, &list) != 0 || list == nullptr) {
    if (list) freeaddrinfo(list);
    return false;
  }
  // Zeroed first, so that an IPv4 result leaves the rest of the union at zero.
  std::memset(&Sin, 0, sizeof Sin);
  size_t len = list->ai_addrlen;
  // Only the first result is used, and the copy is capped at the union's size.
  if (len > sizeof Sin) len = sizeof Sin;
  std::memcpy(&Sin, list->ai_addr, len);
  freeaddrinfo(list);
  return true;
}

// Compares against "localhost" ignoring ASCII case: "LocalHost" matches, while "localhost." fails
// on its length (10).
bool IsLocalhost(std::string_view name)
{
  static constexpr std::string_view kLocal = "localhost";
  if (name.size() != kLocal.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLocal[i]) return false;
  }
  return true;
}

// The IPv4 addresses of a name, in the order of its host entry.
void LookupIP4Names(const std::string &Name, std::vector<std::string> &IPList)
{
  const std::unique_ptr<TQENHostEntry> entry = ResolveHostEntry(Name);
  if (!entry) return;
  for (const in_addr &a : entry->Addresses)
    IPList.push_back(RawAddrToText(std::string_view(reinterpret_cast<const char *>(&a), sizeof a)));
}

}  // namespace

socklen_t SinLength(const TVarSin &Sin)
{
  switch (Sin.Any.sa_family) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

namespace {

// An address text of Family as inet_pton reads it, at most MaxLen bytes.
bool IsAddressText(std::string_view IP, int Family, size_t MaxLen)
{
  // The length cap keeps the copy inside buf: INET6_ADDRSTRLEN (46) leaves room for 45 bytes and
  // the NUL.
  if (IP.empty() || IP.size() > MaxLen) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, IP.data(), IP.size());
  buf[IP.size()] = 0;
  // 16 bytes, enough for either an in_addr or an in6_addr result.
  in6_addr a;  // room for either family
  return inet_pton(Family, buf, &a) == 1;
}

}  // namespace

bool IsIP4Text(std::string_view IP)
{
  return IsAddressText(IP, AF_INET, 15);
}

bool IsIP6Text(std::string_view IP)
{
  // 45 is the length of the longest IPv6 text, a full form that ends in a dotted IPv4 part.
  return IsAddressText(IP, AF_INET6, 45);
}

int GetSin(TVarSin &Sin, const std::string &IP, const std::string &Port, int Family, int SockProtocol,
           int SockType, bool PreferIP4)
{
  std::memset(&Sin, 0, sizeof Sin);
  if (Family != AF_UNSPEC)
    return LookupSin(Sin, IP, Port, Family, SockProtocol, SockType) ? 0 : SockErrHostNotFound;
  const int first = PreferIP4 ? AF_INET : AF_INET6;
  const int second = PreferIP4 ? AF_INET6 : AF_INET;
  if (LookupSin(Sin, IP, Port, first, SockProtocol, SockType)) return 0;
  // The second lookup writes into its own record, so Sin keeps its zero bytes unless that lookup
  // succeeds.
  TVarSin other;
  std::memset(&other, 0, sizeof other);
  if (!LookupSin(other, IP, Port, second, SockProtocol, SockType)) return SockErrHostNotFound;
  Sin = other;
  return 0;
}

std::string GetSinIP(const TVarSin &Sin)
{
  // The raw address's text with its hexadecimal digits in upper case.
  std::string s = RawAddrToText(SockAddrToRawAddr(&Sin.Any, false));
  // Example: "fe80::1" becomes "FE80::1"; dotted IPv4 texts have no letters and stay unchanged.
  for (char &c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

int GetSinPort(const TVarSin &Sin)
{
  if (Sin.Any.sa_family == AF_INET) return ntohs(Sin.In4.sin_port);
  if (Sin.Any.sa_family == AF_INET6) return ntohs(Sin.In6.sin6_port);
  return 0;
}

int ResolveNameToIP(const std::string &Name, int Family, int SockProtocol, int SockType,
                    std::vector<std::string> &IPList)
{
  IPList.clear();
  if (Family == AF_INET || Family == AF_UNSPEC) {
    if (IsLocalhost(Name))
      IPList.push_back("127.0.0.1");
    else if (IsIP4Text(Name))
      IPList.push_back(Name);
    else
      LookupIP4Names(Name, IPList);
  }
  if (Family == AF_INET6 || Family == AF_UNSPEC) {
    if (IsLocalhost(Name)) {
      IPList.push_back("::1");
    } else if (IsIP6Text(Name)) {
      IPList.push_back(Name);
    } else {
      addrinfo hints{};
      hints.ai_family = AF_INET6;
      hints.ai_socktype = SockType;
      hints.ai_protocol = SockProtocol;
      addrinfo *list = nullptr;
      if (!Name.empty() && getaddrinfo(Name.c_str(), nullptr, &hints, &list) == 0) {
        std::vector<std::string> found;
        // At most 254 distinct texts are collected from one lookup.
        for (addrinfo *p = list; p && found.size() < 254; p = p->ai_next) {
          // Skips entries that are not IPv6 or are shorter than a sockaddr_in6, so the fixed-size
          // copy below stays inside the entry.
          if (p->ai_family != AF_INET6 || p->ai_addrlen < sizeof(sockaddr_in6)) continue;
          TVarSin sin;
          std::memset(&sin, 0, sizeof sin);
          std::memcpy(&sin, p->ai_addr, sizeof(sockaddr_in6));
          std::string text = GetSinIP(sin);
          // Without a socket type the resolver lists each address once per type.
          bool seen = false;
          // A linear duplicate check, which the 254-entry cap keeps short.
          for (const std::string &f : found) seen = seen || f == text;
          if (!seen) found.push_back(std::move(text));
        }
        IPList.insert(IPList.end(), found.begin(), found.end());
      }
      if (list) freeaddrinfo(list);
    }
  }
  return IPList.empty() ? SockErrHostNotFound : 0;
}

int SinFamilyFor(int SocketFamily, bool HaveSocket, std::string_view IP)
{
  // An existing descriptor or an explicit family fixes the family; only an unbound, AF_UNSPEC
  // socket guesses it from the text.
  if (HaveSocket || SocketFamily != AF_UNSPEC) return SocketFamily;
  if (IsIP4Text(IP)) return AF_INET;
  if (IsIP6Text(IP)) return AF_INET6;
  return AF_UNSPEC;
}

int SocketSetSin(TVarSin &Sin, std::u16string_view IP, std::u16string_view Port, int SocketFamily,
                 bool HaveSocket, int SockProtocol, int SockType, bool PreferIP4)
{
  const std::string ip = IDNToASCII(IP);
  const int family = SinFamilyFor(SocketFamily, HaveSocket, ip);
  return GetSin(Sin, ip, Utf16ToUtf8(Port), family, SockProtocol, SockType, PreferIP4);
}

std::u16string SocketGetSinIP(const TVarSin &Sin)
{
  return IDNToUnicode(GetSinIP(Sin));
}

std::u16string SocketSinText(const TVarSin &Sin)
{
  return SocketGetSinIP(Sin) + u":" + Utf8ToUtf16(std::to_string(GetSinPort(Sin)));
}

std::u16string SocketLocalName()
{
  char buf[256];
  buf[0] = 0;
  // gethostname may leave the buffer unterminated when the name is cut, hence the size - 1 and the
  // forced NUL.
  if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
  buf[sizeof buf - 1] = 0;
  std::u16string name = IDNToUnicode(buf);
  if (name.empty()) name = u"127.0.0.1";
  return name;
}

int SocketResolveNameToIP(std::u16string_view Name, int SocketFamily, int SockProtocol, int SockType,
                          std::vector<std::u16string> &IPList)
{
  IPList.clear();
  std::vector<std::string> list;
  // The list is converted even on failure, but ResolveNameToIP leaves it empty then, so IPList
  // also stays empty.
  const int rc = ResolveNameToIP(IDNToASCII(Name), SocketFamily, SockProtocol, SockType, list);
  for (const std::string &ip : list) IPList.push_back(IDNToUnicode(ip));
  return rc;
}
