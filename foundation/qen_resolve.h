// Address resolution of the socket layer: host and port texts to a socket
// address through getaddrinfo with a fixed order of address families, the
// texts of a socket address, and the list of a name's addresses.
//
// Host names given here are already in their ASCII form (see qen_idna.h);
// the helpers for socket classes at the end take UTF-16 texts and convert
// them themselves. Every routine is thread-safe.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The socket address record: large enough for IPv6 (28 bytes); the bytes
// beyond the family's address stay zero.
union TVarSin {
  sockaddr Any;
  sockaddr_in In4;
  sockaddr_in6 In6;
};

// The socket layer's result for a name or service that does not resolve; its
// error text is "Socket error: Host not found".
inline constexpr int SockErrHostNotFound = -7;

// The length of Sin's address for its family (0 for an unknown family).
socklen_t SinLength(const TVarSin &Sin);

// True for a dotted IPv4 text ("192.0.2.7") and for an IPv6 text ("::1",
// "2001:db8::1", "::ffff:192.0.2.7"), as inet_pton reads them.
bool IsIP4Text(std::string_view IP);
bool IsIP6Text(std::string_view IP);

// Fills Sin with the first address getaddrinfo gives for IP and Port.
// Family is AF_UNSPEC, AF_INET or AF_INET6. With AF_UNSPEC the preferred
// family (IPv4 when PreferIP4) is asked first and the other only when the
// first lookup failed. "0.0.0.0" and "::0" give the family's wildcard
// address, "127.0.0.1" and "::1" its loopback address. Result 0, or
// SockErrHostNotFound when the last lookup made failed (Sin is then zero).
int GetSin(TVarSin &Sin, const std::string &IP, const std::string &Port, int Family, int SockProtocol,
           int SockType, bool PreferIP4);

// The address text of Sin: dotted decimal for IPv4 and for an IPv4-mapped
// IPv6 address, groups of upper-case hexadecimal digits with "::" for the
// longest zero run for other IPv6 addresses (for status reports); empty for
// another family.
std::string GetSinIP(const TVarSin &Sin);

// The port of Sin in host order (0 for another family).
int GetSinPort(const TVarSin &Sin);

// Fills IPList (emptied first) with the address texts of Name for Family
// (AF_UNSPEC: the IPv4 addresses first, then the IPv6 ones). "localhost" in
// any case gives "127.0.0.1" and/or "::1"; an address text gives itself.
// Result 0, or SockErrHostNotFound with IPList empty when the name gives no
// address: an unknown name is never reported as some fallback address.
int ResolveNameToIP(const std::string &Name, int Family, int SockProtocol, int SockType,
                    std::vector<std::string> &IPList);

// Helpers for the socket classes' own address operations.

// The address family a socket resolves IP with: the socket's own family
// (AF_*) when it has a descriptor or that family is not AF_UNSPEC; else
// AF_INET for a dotted IPv4 text, AF_INET6 for an IPv6 text, else AF_UNSPEC.
int SinFamilyFor(int SocketFamily, bool HaveSocket, std::string_view IP);

// SetSin of a socket without its status reports: the family as by
// SinFamilyFor, then GetSin with the ASCII form of IP. Returns GetSin's result.
int SocketSetSin(TVarSin &Sin, std::u16string_view IP, std::u16string_view Port, int SocketFamily,
                 bool HaveSocket, int SockProtocol, int SockType, bool PreferIP4);

// The text of Sin as a socket reports it: GetSinIP through IDNToUnicode.
std::u16string SocketGetSinIP(const TVarSin &Sin);

// The resolved-address text of a socket's status report: GetSinIP of Sin +
// ":" + its port in decimal.
std::u16string SocketSinText(const TVarSin &Sin);

// The system's host name (gethostname) through IDNToUnicode; "127.0.0.1"
// when the system gives none.
std::u16string SocketLocalName();

// ResolveNameToIP of a socket: the ASCII form of Name, the socket's family,
// protocol and type. Result as ResolveNameToIP (the list stays empty on
// failure).
int SocketResolveNameToIP(std::u16string_view Name, int SocketFamily, int SockProtocol, int SockType,
                          std::vector<std::u16string> &IPList);
