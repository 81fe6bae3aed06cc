// Thin socket helpers used outside the socket classes: non-blocking receive
// and send that report "would block" as zero bytes, the options every
// accepted connection gets, closing helpers, raw addresses and their texts,
// the socket error texts, and a resolved host entry.
//
// A raw address is a byte string of 4 bytes (IPv4, network order) or 16 bytes
// (IPv6, network order); an IPv4-mapped IPv6 address is given as its 4 bytes
// unless the caller keeps all 16. The empty string stands for any other
// family.
//
// Every wrapper returns 0 or the system's errno value and never raises; only
// the text builders and the host-entry builders can raise (out of memory).
// Every routine is thread-safe.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---- Raw addresses and their texts ----

// The raw address of a socket address: 4 bytes for AF_INET, 16 bytes for
// AF_INET6 (only the last 4 of an IPv4-mapped address unless Keep16), empty
// for any other family or a null pointer. Addr must point to a record large
// enough for its family (a sockaddr_storage always is).
std::string SockAddrToRawAddr(const sockaddr *Addr, bool Keep16);
std::string SockAddrToRawAddr(const sockaddr_storage &Addr, bool Keep16);

// The text of a raw address: dotted decimal for 4 bytes, the compressed
// lower-case IPv6 form (longest run of two or more zero groups as "::", the
// first of equal runs) for 16 bytes, empty for any other length.
std::string RawAddrToText(std::string_view RawAddr);

// ---- Error texts ----

// "Socket error: Host not found" for SockErrHostNotFound (-7, qen_resolve.h;
// Text ignored), else "Socket error (" + Code + "): " + Text.
std::u16string SocketErrorText(int Code, std::u16string_view Text);
std::string SocketErrorTextA(int Code, std::string_view Text);

// The system's text for an error number; "Unknown Error (" + Code + ")" for
// a number the system does not know.
std::string SocketSystemErrorTextA(int Code);
std::u16string SocketSystemErrorTextU(int Code);

// SocketErrorTextA of Code and the system's text for it: the message of the
// socket classes' exception.
std::string SocketErrorMessage(int Code);

// ---- System-call wrappers (0 or the errno value) ----

// One recv with the caller's flags. Would-block (EAGAIN, EINPROGRESS):
// Received 0, result 0. The peer closed (0 bytes read): Received 0, result
// ECONNRESET. Len below 1 makes no call: Received 0, result 0.
int SockRecvNB(int Sock, void *Buf, int32_t Len, int Flags, int32_t &Received);

// One send with the caller's flags plus MSG_NOSIGNAL (never SIGPIPE) and
// MSG_DONTWAIT: it never waits, whatever mode the descriptor is in.
// EAGAIN: Sent 0, result 0. Another failure: Sent 0 and the error.
int SockSendNB(int Sock, const void *Buf, int32_t Len, int Flags, int32_t &Sent);

// Adds O_NONBLOCK to the descriptor's status flags.
int SockSetNonBlocking(int Sock);
// The same for a socket that must never block: raises Exception
// ("Non-blocking mode: " and the socket error text) when it fails.
void SockRequireNonBlocking(int Sock);
// TCP_NODELAY on or off.
int SockSetNoDelay(int Sock, bool On);
// The pending error of a connecting socket (SO_ERROR) into Error.
int SockGetError(int Sock, int &Error);
// SO_REUSEADDR on or off.
int SockSetReuseAddr(int Sock, bool On);
// Sets SO_REUSEADDR (its failure ignored), then closes; the close's error.
int SockCloseReuse(int Sock);
// Nothing (0) when Sock is -1; else as SockCloseReuse, and Sock becomes -1
// whatever the close gave.
int SockCloseVar(int &Sock);
// Called by a connection before it closes its socket; does nothing.
int SockPrepareClose(int Sock);

// ---- Resolved host entries (IPv4) ----

class TQENHostEntry {
 public:
  std::u16string Name;
  std::vector<std::u16string> Aliases;
  std::vector<in_addr> Addresses;  // each 4 bytes in network order
};

// The host entry of Name from the system resolver (re-entrant form); null
// when the lookup finds nothing.
std::unique_ptr<TQENHostEntry> ResolveHostEntry(const std::string &Name);

// A host entry from the system's record: the official name and each alias
// through IDNToUnicode, the first 4 bytes of each address in order. Null
// for a null record.
std::unique_ptr<TQENHostEntry> HostEntryFromHostent(const hostent *Entry);
