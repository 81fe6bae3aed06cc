/*
 * Converts socket addresses into raw byte strings and raw addresses into text, builds socket error
 * texts, wraps recv, send and socket options so each returns 0 or an errno value instead of
 * raising, and resolves host names into TQENHostEntry records. The address path runs from
 * SockAddrToRawAddr to RawAddrToText, whose helpers PutByteDec and PutGroupHex write into a fixed
 * stack buffer. The closing helpers are chained: SockCloseVar clears the caller's variable and
 * hands the number to SockCloseReuse, which sets SO_REUSEADDR and then closes. No routine keeps
 * state between calls.
 */
#include "qen_sock.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qen_exception.h"
#include "qen_idna.h"
#include "qen_resolve.h"
#include "qen_types.h"
#include "qen_utf8.h"

// ---- Raw addresses ----

std::string SockAddrToRawAddr(const sockaddr *Addr, bool Keep16)
{
  if (Addr == nullptr) return std::string();
  if (Addr->sa_family == AF_INET) {
    const auto *a4 = reinterpret_cast<const sockaddr_in *>(Addr);
    return std::string(reinterpret_cast<const char *>(&a4->sin_addr), 4);
  }
  if (Addr->sa_family == AF_INET6) {
    const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(Addr);
    const auto *b = reinterpret_cast<const char *>(&a6->sin6_addr);
    // An IPv4-mapped address keeps only bytes 12..15, so a dual-stack socket reports an IPv4 peer
    // as the same 4 bytes an AF_INET socket would; Keep16 keeps all 16.
    if (!Keep16 && IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) return std::string(b + 12, 4);
    return std::string(b, 16);
  }
  return std::string();
}

std::string SockAddrToRawAddr(const sockaddr_storage &Addr, bool Keep16)
{
  return SockAddrToRawAddr(reinterpret_cast<const sockaddr *>(&Addr), Keep16);
}

namespace {

// Lower-case digits, so the IPv6 text comes out in the lower-case compressed form.
const char kHexDigits[] = "0123456789abcdef";

// Writes the decimal form of V (0..255) at P; returns the position after it.
char *PutByteDec(char *p, unsigned v)
{
  // For v of 100 or more the tens digit is written even when it is zero, so 105 gives "105" and
  // not "15".
  if (v >= 100) {
    *p++ = char('0' + v / 100);
    v %= 100;
    *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
  } else if (v >= 10) {
    *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
  } else {
    *p++ = char('0' + v);
  }
  return p;
}

// Writes one 16-bit group in lower-case hex without leading zeros.
char *PutGroupHex(char *p, unsigned g)
{
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (g >> shift) & 0xF;
    // Leading zeros are skipped, but shift 0 always writes the last digit, so a zero group gives
    // "0" and 0x0db8 gives "db8".
    if (d != 0 || started || shift == 0) {
      *p++ = kHexDigits[d];
      started = true;
    }
  }
  return p;
}

}  // namespace

std::string RawAddrToText(std::string_view RawAddr)
{
  // The longest text, eight 4-digit groups and seven colons, is 39 characters, so 72 bytes always
  // suffice.
  char buf[72];
  char *p = buf;
  const auto *b = reinterpret_cast<const unsigned char *>(RawAddr.data());
  if (RawAddr.size() == 4) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *p++ = '.';
      p = PutByteDec(p, b[i]);
    }
    return std::string(buf, p);
  }
  if (RawAddr.size() != 16) return std::string();

  unsigned groups[8];
  // Each group is read big-endian from a byte pair, which is the network order of the raw address.
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  // The longest run of two or more zero groups; the first of equal runs wins.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // A single zero group is never compressed, and a later run replaces the best only when it is
    // strictly longer, so the first of equal runs wins.
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8;) {
    // Trace 2001:db8:0:0:0:0:0:1: the run starts at 2 with length 5, groups 0 and 1 give
    // "2001:db8", index 2 writes "::" and jumps to 7, and group 7 gets no colon of its own, which
    // gives "2001:db8::1"; eight zero groups give just "::".
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen;
      continue;
    }
    // No colon is written straight after "::"; without a run bestStart + bestLen is -1, so every
    // group after the first gets one.
    if (i > 0 && i != bestStart + bestLen) *p++ = ':';
    p = PutGroupHex(p, groups[i]);
    ++i;
  }
  return std::string(buf, p);
}

// ---- Error texts ----

std::u16string SocketErrorText(int Code, std::u16string_view Text)
{
  if (Code == SockErrHostNotFound) return u"Socket error: Host not found";
  std::u16string s = u"Socket error (";
  s += Utf8ToUtf16(std::to_string(Code));
  s += u"): ";
  s += Text;
  return s;
}

std::string SocketErrorTextA(int Code, std::string_view Text)
{
  if (Code == SockErrHostNotFound) return "Socket error: Host not found";
  std::string s = "Socket error (";
  s += std::to_string(Code);
  s += "): ";
  s += Text;
  return s;
}

std::string SocketSystemErrorTextA(int Code)
{
  // strerrorname_np knows exactly the numbers the system defines.
  if (Code <= 0 || strerrorname_np(Code) == nullptr) return "Unknown Error (" + std::to_string(Code) + ")";
  return SysErrorMessageA(Code);
}

std::u16string SocketSystemErrorTextU(int Code)
{
  return Utf8ToUtf16(SocketSystemErrorTextA(Code));
}

std::string SocketErrorMessage(int Code)
{
  return SocketErrorTextA(Code, SocketSystemErrorTextA(Code));
}

// ---- System-call wrappers ----

int SockRecvNB(int Sock, void *Buf, int32_t Len, int Flags, int32_t &Received)
{
  Received = 0;
  // A read of 0 bytes cannot tell an open connection from a closed one.
  if (Len <= 0) return 0;
  ssize_t r = recv(Sock, Buf, size_t(Len), Flags);
  if (r < 0) {
    int e = errno;
    // EINPROGRESS counts as would-block as well, so a socket that is still connecting reads 0
    // bytes instead of an error.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS) return 0;
    return e;
  }
  // Turning the peer's orderly close into ECONNRESET lets callers treat any nonzero result as the
  // end of the connection, while result 0 with Received 0 only ever means that nothing was there.
  if (r == 0) return ECONNRESET;
  Received = int32_t(r);
  return 0;
}

int SockSendNB(int Sock, const void *Buf, int32_t Len, int Flags, int32_t &Sent)
{
  Sent = 0;
  // A negative length becomes a send of zero bytes rather than a huge size_t.
  if (Len < 0) Len = 0;
  ssize_t r = send(Sock, Buf, size_t(Len), Flags | MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return 0;
    return e;
  }
  Sent = int32_t(r);
  return 0;
}

int SockSetNonBlocking(int Sock)
{
  return FdSetNonBlocking(Sock);
}

void SockRequireNonBlocking(int Sock)
{
  const int e = SockSetNonBlocking(Sock);
  if (e != 0) throw Exception(u"Non-blocking mode: " + SocketErrorText(e, SocketSystemErrorTextU(e)));
}

int SockSetNoDelay(int Sock, bool On)
{
  int v = On ? 1 : 0;
  return setsockopt(Sock, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? 0 : errno;
}

int SockGetError(int Sock, int &Error)
{
  int v = 0;
  socklen_t len = sizeof v;
  // Error is written only when getsockopt succeeds; on failure it keeps its old value.
  if (getsockopt(Sock, SOL_SOCKET, SO_ERROR, &v, &len) != 0) return errno;
  Error = v;
  return 0;
}

int SockSetReuseAddr(int Sock, bool On)
{
  int v = On ? 1 : 0;
  return setsockopt(Sock, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) == 0 ? 0 : errno;
}

int SockCloseReuse(int Sock)
{
  // The option's result is ignored, so the descriptor is closed even when setsockopt fails.
  SockSetReuseAddr(Sock, true);
  return close(Sock) == 0 ? 0 : errno;
}

int SockCloseVar(int &Sock)
{
  if (Sock == -1) return 0;
  // Sock is cleared before the close, so the caller's variable never holds the number after this
  // call, even when close fails; a second call then does nothing.
  int fd = Sock;
  Sock = -1;
  return SockCloseReuse(fd);
}

int SockPrepareClose(int Sock)
{
  return 0;
}

// ---- Host entries ----

std::unique_ptr<TQENHostEntry> ResolveHostEntry(const std::string &Name)
{
  std::vector<char> work(2048);
  hostent he{};
  hostent *result = nullptr;
  int herr = 0;
  for (;;) {
    int rc = gethostbyname_r(Name.c_str(), &he, work.data(), work.size(), &result, &herr);
    // ERANGE means the work buffer was too small. It doubles from 2048 bytes (4096, 8192, and so
    // on) and is retried while it is below 1 MiB, so the last try has 1 MiB; another ERANGE then
    // falls through and returns null.
    if (rc == ERANGE && work.size() < (1u << 20)) {
      work.resize(work.size() * 2);
      continue;
    }
    // A name that is not found leaves result null even when rc is 0, and both cases give null.
    if (rc != 0 || result == nullptr) return nullptr;
    break;
  }
  return HostEntryFromHostent(result);
}

std::unique_ptr<TQENHostEntry> HostEntryFromHostent(const hostent *Entry)
{
  if (Entry == nullptr) return nullptr;
  auto e = std::make_unique<TQENHostEntry>();
  // A null official name becomes the empty text.
  e->Name = IDNToUnicode(Entry->h_name ? std::string_view(Entry->h_name) : std::string_view());
  if (Entry->h_aliases != nullptr)
    for (char **a = Entry->h_aliases; *a != nullptr; ++a) e->Aliases.push_back(IDNToUnicode(*a));
  if (Entry->h_addr_list != nullptr)
    for (char **a = Entry->h_addr_list; *a != nullptr; ++a) {
      in_addr ia;
      // Only the first 4 bytes of each entry are read, the size of an IPv4 address.
      std::memcpy(&ia, *a, 4);
      e->Addresses.push_back(ia);
    }
  return e;
}
