/*
 * Implements a TCP block socket that reaches its target directly, through a SOCKS4, SOCKS4a or
 * SOCKS5 proxy, or through an HTTP CONNECT tunnel, with both blocking calls and an asynchronous
 * state machine. TSocksBlockSocket provides sends, timed receives, optional external wait hooks,
 * the direct connect and the SOCKS byte exchange. TTCPBlockSocket picks the route by which of
 * SocksIP and HTTPTunnelIP is set, with SOCKS first. An asynchronous connect starts with
 * ConnectAsync and is advanced by AsyncConnectOnEvent and AsyncConnectOnTimer(At) until it returns
 * connected or failed. AsyncConnectDone and AsyncConnectFail then restore the status handler and
 * connect timeout that BeginProxyAsync saved.
 */
#include "qen_snps_blcksock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <nettle/base64.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qen_idna.h"
#include "qen_sock.h"
#include "qen_utf8.h"
#include "qen_waiter2_socket.h"

namespace {

// Trims bytes 0 to 32 at both ends.
std::string TrimBytes(std::string_view s)
{
  // Bytes up to 32 include NUL, tab, CR, LF and space, so a received line loses its CR along with
  // any padding.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

std::u16string DecimalU(int value)
{
  return Utf8ToUtf16(std::to_string(value));
}

std::string Base64(const std::string &data)
{
  // base64_encode_raw writes the full padded text without a NUL. Example: "a:b" (3 bytes) becomes
  // 4 characters.
  std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
  base64_encode_raw(out.data(), data.size(), reinterpret_cast<const uint8_t *>(data.data()));
  return out;
}

std::string PortBytes(int port)
{
  // The port in network byte order. Example: 1080 gives the bytes 0x04, 0x38.
  std::string s(2, '\0');
  s[0] = static_cast<char>((port >> 8) & 0xFF);
  s[1] = static_cast<char>(port & 0xFF);
  return s;
}

// The SOCKS5 greeting: no authentication, or username and password only.
std::string Socks5Greeting(bool withLogin)
{
  // Version 5, then the count of methods, then the methods; with a login the proxy may pick either
  // of the two offered.
  return withLogin ? std::string("\x05\x02\x02\x00", 4) : std::string("\x05\x01\x00", 3);
}

// The SOCKS5 username and password request (each at most 255 bytes).
std::string Socks5LoginRequest(const std::string &user, const std::string &pass)
{
  std::string auth;
  // Sub-negotiation version 1, then length-prefixed user and password. The lengths are cast to one
  // byte, so callers check both against 255 first.
  auth.push_back('\x01');
  auth.push_back(static_cast<char>(user.size()));
  auth += user;
  auth.push_back(static_cast<char>(pass.size()));
  auth += pass;
  return auth;
}

// A SOCKS request: version, command (and in version 5 a reserved byte),
// then the address and port as SocksCode gives them.
std::string SocksRequestBytes(bool socks4, uint8_t cmd, const std::string &code)
{
  std::string req;
  req.push_back(socks4 ? '\x04' : '\x05');
  req.push_back(static_cast<char>(cmd));
  // SOCKS5 has a reserved zero byte after the command.
  if (!socks4) req.push_back('\0');
  req += code;
  return req;
}

// A host name that can stand in a request line: no control characters, no
// blanks (which would end the request target or start a new header).
bool ValidTunnelHost(const std::string &host)
{
  for (char c : host) {
    const unsigned char u = static_cast<unsigned char>(c);
    // DEL (127) is refused as well as space and all control bytes.
    if (u <= 32 || u == 127) return false;
  }
  return true;
}

}  // namespace

// ======================================================================
// TSocksBlockSocket: hooks, waits and data
// ======================================================================

void TSocksBlockSocket::DoSocketCreated(int Socket)
{
  if (f_OnExtSocketCreated) f_OnExtSocketCreated(this, Socket);
}

bool TSocksBlockSocket::AskHook(const THookExtWaitFor &Hook, int Timeout)
{
  ResetLastError();
  int32_t err = 0;
  // A negative timeout asks the hook to wait without limit.
  const uint32_t t = Timeout < 0 ? ExtWaitInfinite : static_cast<uint32_t>(Timeout);
  const bool ready = Hook(this, t, err);
  // The hook's error code becomes the last error, so a failed wait reports the hook's own reason.
  f_LastError = err;
  return ready;
}

bool TSocksBlockSocket::CanRead(int Timeout)
{
  if (f_OnExtCanRead) return AskHook(f_OnExtCanRead, Timeout);
  return TBlockSocket::CanRead(Timeout);
}

bool TSocksBlockSocket::CanWrite(int Timeout)
{
  if (f_OnExtCanWrite) return AskHook(f_OnExtCanWrite, Timeout);
  return TBlockSocket::CanWrite(Timeout);
}

bool TSocksBlockSocket::CanConnect(int Timeout)
{
  // Without a connect hook, the socket counts as connected as soon as it is writable.
  if (!f_OnExtCanConnect) return TBlockSocket::CanWrite(Timeout);
  const bool ready = AskHook(f_OnExtCanConnect, Timeout);
  if (f_LastError != 0) f_LastErrorDesc = GetErrorDesc(f_LastError);
  return ready;
}

int TSocksBlockSocket::TimeLeft(TQenTick32 Start, int Timeout)
{
  if (Timeout < 0) return -1;
  const TQenTick32 el = TickElapsed(Start, GetTick32());
  // Example: Timeout 5000 with 1200 ms elapsed gives 3800; once elapsed reaches Timeout the result
  // is 0; a negative Timeout gives -1, no limit.
  return el >= static_cast<TQenTick32>(Timeout) ? 0 : Timeout - static_cast<int>(el);
}

int TSocksBlockSocket::SendBuffer(const void *Buffer, int Length)
{
  ResetLastError();
  const char *p = static_cast<const char *>(Buffer);
  int sent = 0;
  if (f_Socket == -1) {
    f_LastError = ENOTCONN;
  } else {
    while (sent < Length) {
      // The stop flag is checked before each send, so another thread can abort a long send between
      // chunks.
      if (f_StopFlag.load()) {
        f_LastError = ECONNABORTED;
        break;
      }
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
      const ssize_t n = ::send(f_Socket, p + sent, size_t(Length - sent), MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<int>(n);
        continue;
      }
      // A send that returns 0 is treated as a reset connection.
      const int e = n < 0 ? errno : ECONNRESET;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // On a full non-blocking socket each wait gets the whole NonblockSendTimeout; there is no
        // limit for the buffer as a whole.
        if (!CanWrite(f_NonblockSendTimeout)) {
          if (f_LastError == 0) f_LastError = ETIMEDOUT;
          break;
        }
        continue;
      }
      f_LastError = e;
      break;
    }
  }
  ExceptCheck();
  // Bytes already sent are reported even when the send stopped with an error.
  if (sent > 0) DoStatus(HR_WriteCount, DecimalU(sent));
  return sent;
}

void TSocksBlockSocket::SendString(const std::string &Data)
{
  SendBuffer(Data.data(), static_cast<int>(Data.size()));
}

ssize_t TSocksBlockSocket::WaitRecv(TQenTick32 Start, int Timeout, char *Buf, size_t N, int Flags)
{
  if (f_StopFlag.load()) {
    f_LastError = ECONNABORTED;
    return -1;
  }
  // Every wait gets what is left of the caller's whole timeout, counted from Start, not a fresh
  // timeout.
  const int left = TimeLeft(Start, Timeout);
  if (!CanRead(left)) {
    if (f_LastError == 0) f_LastError = ETIMEDOUT;
    return -1;
  }
  const ssize_t n = ::recv(f_Socket, Buf, N, Flags);
  if (n > 0) return n;
  // recv returns 0 when the peer shut down in order; that counts as a reset.
  if (n == 0) {
    f_LastError = ECONNRESET;  // the peer closed
    return -1;
  }
  const int e = errno;
  if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) {
    // With time left (or no limit, -1) an interrupted or empty read returns 0 so the caller
    // retries; with none left it becomes ETIMEDOUT.
    if (left != 0) return 0;
    f_LastError = ETIMEDOUT;
    return -1;
  }
  f_LastError = e;
  return -1;
}

std::string TSocksBlockSocket::RecvBufferStr(int Length, int Timeout)
{
  ResetLastError();
  std::string result;
  // A zero or negative length returns empty without touching the socket or raising an error.
  if (Length <= 0) return result;
  if (f_Socket == -1) {
    f_LastError = ENOTCONN;
    ExceptCheck();
    return result;
  }
  const TQenTick32 start = GetTick32();
  result.reserve(size_t(Length));
  char buf[4096];
  // Reads until Length bytes have arrived; bytes received before an error stay in the result.
  while (static_cast<int>(result.size()) < Length) {
    const size_t want = std::min(sizeof buf, size_t(Length) - result.size());
    const ssize_t n = WaitRecv(start, Timeout, buf, want, MSG_NOSIGNAL);
    if (n < 0) break;
    result.append(buf, size_t(n));
  }
  ExceptCheck();
  return result;
}

std::string TSocksBlockSocket::RecvTerminated(int Timeout, const std::string &Terminator)
{
  ResetLastError();
  std::string acc;
  if (Terminator.empty()) {
    f_LastError = EINVAL;
  } else if (f_Socket == -1) {
    f_LastError = ENOTCONN;
  } else {
    const TQenTick32 start = GetTick32();
    char buf[4096];
    for (;;) {
      // Look first, then take exactly up to the terminator: what follows it
      // stays in the socket for its next reader.
      const ssize_t n = WaitRecv(start, Timeout, buf, sizeof buf, MSG_PEEK | MSG_NOSIGNAL);
      if (n < 0) break;
      if (n == 0) continue;
      // Up to Terminator.size() - 1 bytes of the earlier data are kept, so a terminator split
      // across two reads is still found. Example: terminator "\r\n", acc ends in "\r", peek gives
      // "\nX": window "\r\nX", pos 0, take = 0 + 2 - 1 = 1.
      const size_t keep = std::min(acc.size(), Terminator.size() - 1);
      std::string window = acc.substr(acc.size() - keep);
      window.append(buf, size_t(n));
      const size_t pos = window.find(Terminator);
      size_t take = size_t(n);
      // take counts only bytes of the current peek, so data after the terminator stays in the
      // socket.
      if (pos != std::string::npos) take = pos + Terminator.size() - keep;
      // The real read takes exactly the bytes that were peeked up to the end of the terminator.
      const ssize_t m = ::recv(f_Socket, buf, take, MSG_NOSIGNAL);
      if (m <= 0) {
        f_LastError = m == 0 ? ECONNRESET : errno;
        if (f_LastError == EINTR || f_LastError == EAGAIN) {
          f_LastError = 0;
          continue;
        }
        break;
      }
      acc.append(buf, size_t(m));
      // A shorter read than take means the terminator has not been fully consumed, so the loop
      // goes on.
      if (pos != std::string::npos && size_t(m) == take) {
        acc.resize(acc.size() - Terminator.size());
        break;
      }
      // MaxLineLength bounds a line that never ends, so a peer cannot grow the buffer without
      // limit.
      if (acc.size() > MaxLineLength) {
        f_LastError = EMSGSIZE;
        break;
      }
    }
  }
  ExceptCheck();
  // On any error the partial line is dropped, unlike RecvBufferStr, which keeps partial data.
  if (f_LastError != 0) acc.clear();
  return acc;
}

uint8_t TSocksBlockSocket::RecvByte(int Timeout)
{
  const std::string s = RecvBufferStr(1, Timeout);
  // 0 stands both for a received zero byte and for failure; only the last error tells them apart.
  return s.empty() ? 0 : static_cast<uint8_t>(s[0]);
}

int TSocksBlockSocket::ResolvePort(const std::u16string &Port)
{
  const std::string p = Utf16ToUtf8(Port);
  if (p.empty()) return 0;
  // An all-digit text is a port number: "8080" gives 8080, while "70000" and texts of six or more
  // digits give 0.
  if (std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (p.size() > 5) return 0;
    const int v = std::stoi(p);
    return v <= 65535 ? v : 0;
  }
  servent entry{};
  servent *found = nullptr;
  char buf[1024];
  // Any other text is looked up as a tcp service name; an unknown name gives port 0.
  if (getservbyname_r(p.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) return 0;
  // s_port is stored in network order.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// ======================================================================
// TSocksBlockSocket: direct connects
// ======================================================================

void TSocksBlockSocket::DirectConnect(const std::u16string &IP, const std::u16string &Port)
{
  TVarSin sin{};
  SetSin(sin, IP, Port);
  // A socket is created only when none exists yet, for the address just resolved.
  if (f_LastError == 0 && f_Socket == -1) InternalCreateSocket(sin);
  if (f_LastError == 0 && f_Socket != -1) {
    // With no positive timeout, connect simply follows the socket's current mode.
    if (f_ConnectionTimeout <= 0) {
      f_LastError = SockCheck(::connect(f_Socket, &sin.Any, SinLength(sin)));
    } else {
      const bool wasNonBlocking = f_NonBlockMode;
      // The socket is made non-blocking for the call, so the connect wait can be bounded by
      // ConnectionTimeout.
      if (!wasNonBlocking) SetNonBlockMode(true);
      f_LastError = SockCheck(::connect(f_Socket, &sin.Any, SinLength(sin)));
      if (f_LastError == EAGAIN || f_LastError == EINPROGRESS) {
        if (CanConnect(f_ConnectionTimeout)) {
          int pending = 0;
          const int rc = SockGetError(f_Socket, pending);
          // After the wait, the socket's pending error gives the connect's outcome (0 when
          // connected).
          f_LastError = rc != 0 ? rc : pending;
        } else if (f_LastError == 0) {
          f_LastError = ETIMEDOUT;
        }
      }
      if (!wasNonBlocking) {
        // Switching back to blocking mode may set its own error, so the connect's result is saved
        // around it.
        const int keep = f_LastError;
        SetNonBlockMode(false);
        f_LastError = keep;
      }
    }
    if (f_LastError == 0) GetSins();
  }
  ExceptCheck();
  if (f_LastError == 0) DoStatus(HR_Connect, IP + u":" + Port);
}

int TSocksBlockSocket::DirectConnectAsync(const std::u16string &IP, const std::u16string &Port)
{
  TVarSin sin{};
  SetSin(sin, IP, Port);
  if (f_LastError == 0 && f_Socket == -1) InternalCreateSocket(sin);
  if (f_LastError == 0 && f_Socket != -1) {
    // An asynchronous connect needs a non-blocking socket; a blocking one raises at once.
    if (!f_NonBlockMode) throw EBlockSocketError(u"Async connect not allowed with blocking mode");
    if (f_ConnectionTimeout <= 0) {
      // Without a positive ConnectionTimeout the asynchronous connect fails at once with
      // ETIMEDOUT.
      f_LastError = ETIMEDOUT;
    } else {
      f_LastError = SockCheck(::connect(f_Socket, &sin.Any, SinLength(sin)));
      if (f_LastError == EAGAIN || f_LastError == EINPROGRESS) {
        // A connect still in progress is not an error: the start tick and the budget are recorded,
        // and the waiter is asked for the connect event.
        f_LastError = 0;
        f_AsyncStartTick = GetTick32();
        f_AsyncRemaining = f_ConnectionTimeout;
        f_AsyncEvents = wev_Connect;
        f_AsyncDirect = true;
        return AsyncPending;
      }
      // A connect that completed at once, for example to a loopback address, goes straight to
      // AsyncConnected.
      if (f_LastError == 0) GetSins();
    }
  }
  // The error check reports HR_Error with the error's text.
  ExceptCheck();
  if (f_LastError != 0) return AsyncFailed;
  DoStatus(HR_Connect, IP + u":" + Port);
  return AsyncConnected;
}

int TSocksBlockSocket::DirectOnEventAt(TQenTick32 Now)
{
  if (!f_AsyncDirect) throw EBlockSocketError(u"Invalid mode for direct async connection");
  const TQenTick32 el = TickElapsed(f_AsyncStartTick, Now);
  // The deadline is checked before the socket's state, so a late event still counts as a timeout.
  if (f_ConnectionTimeout <= 0 || el >= static_cast<TQenTick32>(f_ConnectionTimeout)) {
    f_LastError = ETIMEDOUT;
    return AsyncFailed;
  }
  int pending = 0;
  const int rc = SockGetError(f_Socket, pending);
  f_LastError = rc != 0 ? rc : pending;
  // The direct phase ends here whether or not the connect succeeded.
  f_AsyncDirect = false;
  if (f_LastError != 0) return AsyncFailed;
  TVarSin peer{};
  socklen_t len = sizeof peer;
  // getpeername confirms that the socket really has a peer, since an event alone does not prove
  // the connect finished.
  if (::getpeername(f_Socket, &peer.Any, &len) != 0) {
    f_LastError = errno;
    return AsyncFailed;
  }
  GetSins();
  return AsyncConnected;
}

int TSocksBlockSocket::DirectOnTimerAt(TQenTick32 Now)
{
  if (!f_AsyncDirect) throw EBlockSocketError(u"Invalid mode for direct async connection");
  const TQenTick32 el = TickElapsed(f_AsyncStartTick, Now);
  if (f_ConnectionTimeout > 0 && el < static_cast<TQenTick32>(f_ConnectionTimeout)) {
    // Example: timeout 3000 with 1000 ms elapsed leaves 2000 ms to wait.
    f_AsyncRemaining = f_ConnectionTimeout - static_cast<int32_t>(el);
    f_AsyncEvents = wev_Connect;
    return AsyncPending;
  }
  f_LastError = ETIMEDOUT;
  return AsyncFailed;
}

void TSocksBlockSocket::DirectDone()
{
  f_AsyncDirect = false;
}

void TSocksBlockSocket::DirectFail(int Err)
{
  DoStatus(HR_Error, SocketErrorText(Err, GetErrorDesc(Err)));
  f_AsyncDirect = false;
}

void TSocksBlockSocket::Connect(const std::u16string &IP, const std::u16string &Port)
{
  DirectConnect(IP, Port);
}

int TSocksBlockSocket::ConnectAsync(const std::u16string &IP, const std::u16string &Port)
{
  return DirectConnectAsync(IP, Port);
}

int TSocksBlockSocket::AsyncConnectOnEvent()
{
  return DirectOnEventAt(GetTick32());
}

int TSocksBlockSocket::AsyncConnectOnEventAt(TQenTick32 Now)
{
  return DirectOnEventAt(Now);
}

int TSocksBlockSocket::AsyncConnectOnTimer()
{
  return DirectOnTimerAt(GetTick32());
}

int TSocksBlockSocket::AsyncConnectOnTimerAt(TQenTick32 Now)
{
  return DirectOnTimerAt(Now);
}

void TSocksBlockSocket::AsyncConnectDone()
{
  DirectDone();
}

void TSocksBlockSocket::AsyncConnectFail(int Err)
{
  DirectFail(Err);
}

// ======================================================================
// TSocksBlockSocket: the SOCKS exchange
// ======================================================================

bool TSocksBlockSocket::SocksCode(const std::u16string &IP, int Port, std::string &Code)
{
  Code.clear();
  const std::string host = IDNToASCII(IP);
  const bool isIP4 = IsIP4Text(host);
  const bool isIP6 = !isIP4 && IsIP6Text(host);
  // The address of a name the proxy is not to resolve.
  TVarSin sin{};
  // When the proxy is not to resolve names, the name is resolved here; SOCKS4 can carry IPv4 only,
  // so only that family is asked.
  if (!isIP4 && !isIP6 && !f_SocksResolver) {
    const int rc = GetSin(sin, host, std::string(), f_SocksType == ST_Socks4 ? AF_INET : AF_UNSPEC, f_SocketProtocol,
                          f_SocketType, f_PreferIP4);
    if (rc != 0) {
      f_LastError = rc;
      return false;
    }
  }
  if (f_SocksType == ST_Socks4) {
    const std::string user = Utf16ToUtf8(f_SocksUsername);
    // SOCKS4 has no room for IPv6, and a NUL inside the user or host would end its NUL-terminated
    // field early.
    if (isIP6 || user.find('\0') != std::string::npos || host.find('\0') != std::string::npos) {
      f_LastError = EINVAL;
      return false;
    }
    // SOCKS4 order: port, then the IPv4 address, then the user id ending in NUL.
    Code = PortBytes(Port);
    if (isIP4) {
      in_addr a{};
      // The text already passed IsIP4Text, so inet_pton succeeds here.
      inet_pton(AF_INET, host.c_str(), &a);
      Code.append(reinterpret_cast<const char *>(&a), 4);
      Code += user;
      Code.push_back('\0');
    } else if (f_SocksResolver) {
      // SOCKS4a: the address 0.0.0.1 and the name after the user id.
      Code.append("\0\0\0\1", 4);
      Code += user;
      Code.push_back('\0');
      Code += host;
      Code.push_back('\0');
    } else {
      // Uses the IPv4 address resolved above.
      Code.append(reinterpret_cast<const char *>(&sin.In4.sin_addr), 4);
      Code += user;
      Code.push_back('\0');
    }
    return true;
  }
  // SOCKS5 order: address type byte, address, then port (added at the end).
  if (isIP4) {
    in_addr a{};
    inet_pton(AF_INET, host.c_str(), &a);
    Code.push_back('\x01');
    Code.append(reinterpret_cast<const char *>(&a), 4);
  } else if (isIP6) {
    in6_addr a{};
    inet_pton(AF_INET6, host.c_str(), &a);
    Code.push_back('\x04');
    Code.append(reinterpret_cast<const char *>(&a), 16);
  } else if (f_SocksResolver) {
    // A name's length travels in one byte: a longer one is refused, never cut.
    if (host.empty() || host.size() > 255) {
      f_LastError = EINVAL;
      return false;
    }
    Code.push_back('\x03');
    Code.push_back(static_cast<char>(host.size()));
    Code += host;
  } else if (sin.Any.sa_family == AF_INET6) {
    Code.push_back('\x04');
    Code.append(reinterpret_cast<const char *>(&sin.In6.sin6_addr), 16);
  } else {
    Code.push_back('\x01');
    Code.append(reinterpret_cast<const char *>(&sin.In4.sin_addr), 4);
  }
  Code += PortBytes(Port);
  return true;
}

bool TSocksBlockSocket::SocksOpen()
{
  f_UsingSocks = false;
  // SOCKS4 has no greeting, so the proxy counts as in use at once.
  if (f_SocksType != ST_Socks5) {
    f_UsingSocks = true;
    return true;
  }
  const std::string user = Utf16ToUtf8(f_SocksUsername);
  const std::string pass = Utf16ToUtf8(f_SocksPassword);
  // Each credential's length travels in one byte.
  if (user.size() > 255 || pass.size() > 255) {
    f_LastError = EINVAL;
    return false;
  }
  SendString(Socks5Greeting(!user.empty()));
  if (f_LastError != 0) return false;
  // The reply holds the version and the method the proxy chose.
  std::string r = RecvBufferStr(2, f_SocksTimeout);
  if (f_LastError != 0) return false;
  // A zero last error means both reply bytes arrived, so indexing them is in range.
  if (r[0] != '\x05') {
    f_LastError = SockErrSocksRefused;
    return false;
  }
  // Method 2 (username and password) is followed only when credentials exist.
  if (r[1] == '\x02' && !user.empty()) {
    SendString(Socks5LoginRequest(user, pass));
    if (f_LastError != 0) return false;
    r = RecvBufferStr(2, f_SocksTimeout);
    if (f_LastError != 0) return false;
    // The second byte of the login reply is its status; anything but 0 refuses the login.
    if (r[1] != '\0') {
      // The login was refused.
      f_LastError = SockErrSocksRefused;
      return false;
    }
  } else if (r[1] != '\0') {
    // No method offered is acceptable to the proxy.
    f_LastError = SockErrSocksRefused;
    return false;
  }
  f_UsingSocks = true;
  return true;
}

bool TSocksBlockSocket::SocksRequest(uint8_t Cmd, const std::u16string &IP, const std::u16string &Port)
{
  std::string code;
  // An unknown service name becomes port 0, which is sent as it is.
  if (!SocksCode(IP, ResolvePort(Port), code)) return false;
  SendString(SocksRequestBytes(f_SocksType == ST_Socks4, Cmd, code));
  // Only sends the request; SocksResponse reads the reply.
  return f_LastError == 0;
}

bool TSocksBlockSocket::SocksResponse()
{
  return ReadSocksReply(GetTick32(), f_SocksTimeout);
}

bool TSocksBlockSocket::ReadSocksReply(TQenTick32 Start, int Timeout)
{
  // Reset first, so a failed reply leaves code -1, an empty address and port 0.
  f_SocksReplyCode = -1;
  f_SocksResponseIP.clear();
  f_SocksResponsePort = 0;
  // Each read gets the time left; none is made when the time is up.
  auto readN = [&](int n, std::string &out) -> bool {
    const int left = TimeLeft(Start, Timeout);
    // With the time already used up, no read is started.
    if (left == 0) {
      f_LastError = ETIMEDOUT;
      f_LastErrorDesc = GetErrorDesc(ETIMEDOUT);
      return false;
    }
    out = RecvBufferStr(n, left);
    return f_LastError == 0;
  };
  auto fail = [&]() {
    f_LastError = SockErrSocksRefused;
    f_LastErrorDesc = GetErrorDesc(SockErrSocksRefused);
    return false;
  };
  std::string head, addr, port;
  TVarSin sin{};
  if (f_SocksType == ST_Socks4) {
    // A SOCKS4 reply is 8 bytes: version 0, status, port, IPv4 address.
    if (!readN(8, head)) return false;
    if (head[0] != '\0') return fail();
    sin.In4.sin_family = AF_INET;
    std::memcpy(&sin.In4.sin_addr, head.data() + 4, 4);
    // Bytes 2 and 3 hold the bound port.
    port = head.substr(2, 2);
  } else {
    if (!readN(4, head)) return false;
    if (head[0] != '\x05') return fail();
    // The address type byte decides how many address bytes follow.
    switch (head[3]) {
      case '\x01':
        if (!readN(4, addr)) return false;
        sin.In4.sin_family = AF_INET;
        std::memcpy(&sin.In4.sin_addr, addr.data(), 4);
        break;
      case '\x03': {
        std::string len;
        if (!readN(1, len)) return false;
        // A one-byte length, then the name. No family is set, so the reply address below is the
        // name's text.
        if (!readN(static_cast<unsigned char>(len[0]), addr)) return false;
        break;
      }
      case '\x04':
        if (!readN(16, addr)) return false;
        sin.In6.sin6_family = AF_INET6;
        std::memcpy(&sin.In6.sin6_addr, addr.data(), 16);
        break;
      default:
        return fail();
    }
    if (!readN(2, port)) return false;
  }
  f_SocksReplyCode = static_cast<unsigned char>(head[1]);
  // A family set above gives an address text; otherwise the domain name from the reply is used.
  f_SocksResponseIP = sin.Any.sa_family != AF_UNSPEC ? SocketGetSinIP(sin) : IDNToUnicode(addr);
  // The port bytes are big-endian.
  f_SocksResponsePort = (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
  // Success is 90 for SOCKS4 and 0 for SOCKS5.
  const bool ok = f_SocksType == ST_Socks4 ? f_SocksReplyCode == 90 : f_SocksReplyCode == 0;
  if (!ok) return fail();
  return true;
}

// ======================================================================
// TTCPBlockSocket
// ======================================================================

void TTCPBlockSocket::AfterConnect()
{
  // The after-connect hook runs only for a connect that succeeded.
  if (f_LastError == 0 && f_OnAfterConnect) f_OnAfterConnect(this);
}

void TTCPBlockSocket::KeepOwnerStatus()
{
  // The owner's handler is saved only once, so a repeated call cannot overwrite it with the
  // redirect itself.
  if (!f_StatusKept) {
    f_SavedOnStatus = f_OnStatus;
    f_StatusKept = true;
  }
  // While the proxy phase runs, every status report goes through ProxyStatusRedirect.
  f_OnStatus = [this](TBlockSocket *Sender, THookSocketReason Reason, const std::u16string &Value) {
    ProxyStatusRedirect(Sender, Reason, Value);
  };
}

void TTCPBlockSocket::RestoreOwnerStatus()
{
  if (!f_StatusKept) return;
  f_OnStatus = std::move(f_SavedOnStatus);
  // A moved-from std::function is left in an unspecified state, so it is cleared explicitly.
  f_SavedOnStatus = nullptr;
  f_StatusKept = false;
}

void TTCPBlockSocket::ReportKept(THookSocketReason Reason, const std::u16string &Value)
{
  // Reaches the owner's saved handler directly, past the redirect.
  if (f_StatusKept && f_SavedOnStatus) f_SavedOnStatus(this, Reason, Value);
}

void TTCPBlockSocket::ReportProxy(TSocketProxyType Type, THookSocketReason Reason, const std::u16string &Value)
{
  if (f_OnProxyStatus) f_OnProxyStatus(this, Type, Reason, Value);
}

void TTCPBlockSocket::ProxyStatusRedirect(TBlockSocket *Sender, THookSocketReason Reason,
                                          const std::u16string &Value)
{
  // SOCKS takes precedence over the HTTP tunnel, as in Connect.
  const TSocketProxyType type =
      !f_SocksIP.empty() ? spt_SocksProxy : (!f_HTTPTunnelIP.empty() ? spt_HttpProxy : spt_NoProxy);
  switch (Reason) {
    case HR_ResolvingBegin:
    case HR_Connect:
      // Begin and connect reports about the proxy connection go to the proxy handler with the
      // proxy's host and port.
      if (type == spt_SocksProxy)
        ReportProxy(type, Reason, JoinHostPortU(f_SocksIP, f_SocksPort));
      else if (type == spt_HttpProxy)
        ReportProxy(type, Reason, JoinHostPortU(f_HTTPTunnelIP, f_HTTPTunnelPort));
      else
        throw EBlockSocketError(u"Proxy handlers can not be called on direct connections");
      break;
    case HR_Error:
      // Errors go to the proxy handler when a proxy is set and the handler exists; otherwise they
      // go to the owner's saved handler.
      if (type != spt_NoProxy && f_OnProxyStatus)
        f_OnProxyStatus(this, type, HR_Error, Value);
      else if (f_StatusKept && f_SavedOnStatus)
        f_SavedOnStatus(Sender, HR_Error, Value);
      break;
    // Other reasons during the proxy phase are not passed on.
    default:
      break;
  }
}

std::u16string TTCPBlockSocket::BracketedTarget() const
{
  // An IPv6 target is bracketed, so a ":port" can follow it in reports.
  if (IsIP6Text(Utf16ToUtf8(f_ProxyTargetHost))) return u"[" + f_ProxyTargetHost + u"]";
  return f_ProxyTargetHost;
}

std::string TTCPBlockSocket::HTTPTunnelRequest(const std::u16string &Host, int Port) const
{
  std::string host = IDNToASCII(Host);
  if (IsIP6Text(host)) host = "[" + host + "]";
  // Example: host "2001:db8::1", port 443 gives "CONNECT [2001:db8::1]:443 HTTP/1.0".
  std::string r = "CONNECT " + host + ":" + std::to_string(Port) + " HTTP/1.0\r\n";
  if (!f_HTTPTunnelUser.empty())
    r += "Proxy-Authorization: Basic " +
         Base64(Utf16ToUtf8(f_HTTPTunnelUser) + ":" + Utf16ToUtf8(f_HTTPTunnelPass)) + "\r\n";
  // The empty line ends the request head.
  r += "\r\n";
  return r;
}

int TTCPBlockSocket::ParseHTTPTunnelAnswer(const std::string &Line, std::string &Text)
{
  // Example: "HTTP/1.1 200 Connection established" gives code 200 from bytes 9 to 11 and the text
  // "Connection established". Text is set even for an answer that is not valid.
  Text = Line.size() > 12 ? TrimBytes(std::string_view(Line).substr(12)) : std::string();
  // A line of 11 bytes or fewer, or one not starting with "HTTP/", gives -1.
  if (Line.size() <= 11 || Line.compare(0, 5, "HTTP/") != 0) return -1;
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (Line[i] < '0' || Line[i] > '9') return -1;
    code = code * 10 + (Line[i] - '0');
  }
  return code;
}

std::string TTCPBlockSocket::RecvTunnelLine(int Timeout)
{
  // Lines end in LF; the trim removes a CR before it.
  return TrimBytes(RecvTerminated(Timeout, "\n"));
}

// ---- Blocking connects ----

void TTCPBlockSocket::Connect(const std::u16string &IP, const std::u16string &Port)
{
  if (!f_SocksIP.empty())
    SocksDoConnect(IP, Port);
  else if (!f_HTTPTunnelIP.empty())
    HTTPTunnelDoConnect(IP, Port);
  else
    DirectConnect(IP, Port);
  AfterConnect();
}

void TTCPBlockSocket::SocksDoConnect(const std::u16string &IP, const std::u16string &Port)
{
  f_UsingSocks = false;
  f_SocksLastError = 0;
  f_SocksReplyCode = -1;
  // The proxy itself is connected first; a failure ends here with the direct connect's error.
  DirectConnect(f_SocksIP, f_SocksPort);
  if (f_LastError != 0) return;
  bool ok = SocksOpen();
  if (ok) ok = SocksRequest(1, IP, Port);
  if (ok) ok = SocksResponse();
  if (!ok) {
    f_UsingSocks = false;
    // A failure that left no error code is reported as refused.
    if (f_LastError == 0) f_LastError = SockErrSocksRefused;
  } else {
    f_SocksLocalIP = f_SocksResponseIP;
    f_SocksLocalPort = f_SocksResponsePort;
    f_SocksRemoteIP = IP;
    f_SocksRemotePort = ResolvePort(Port);
  }
  // The SOCKS result is kept separately from later socket errors.
  f_SocksLastError = f_LastError;
  ExceptCheck();
}

void TTCPBlockSocket::HTTPTunnelDoConnect(const std::u16string &IP, const std::u16string &Port)
{
  // Status reports of the proxy connect go through the redirect; the owner's handler is restored
  // right after, whether the connect returns or raises.
  KeepOwnerStatus();
  const int port = ResolvePort(Port);
  try {
    DirectConnect(f_HTTPTunnelIP, f_HTTPTunnelPort);
  } catch (...) {
    RestoreOwnerStatus();
    // The handler is restored before rethrowing, so it is never left redirected.
    throw;
  }
  RestoreOwnerStatus();
  if (f_LastError != 0) return;

  f_HTTPTunnel = false;
  std::u16string host = IP;
  if (IsIP6Text(Utf16ToUtf8(IP))) host = u"[" + IP + u"]";
  DoStatus(HR_ResolvingBegin, host);
  std::string line;
  // A host with blanks or control bytes is refused before anything is sent.
  if (!ValidTunnelHost(IDNToASCII(IP))) {
    f_LastError = EINVAL;
  } else {
    SendString(HTTPTunnelRequest(IP, port));
    if (f_LastError == 0) line = RecvTunnelLine(f_HTTPTunnelTimeout);
  }
  // ResolvingEnd follows ResolvingBegin on both success and failure.
  DoStatus(HR_ResolvingEnd, host);
  if (f_LastError == 0) {
    std::string text;
    // An answer that does not parse gives code -1 and takes the refused branch.
    const int code = ParseHTTPTunnelAnswer(line, text);
    if (f_OnHTTPTunnelConnectAnswer) f_OnHTTPTunnelConnectAnswer(this, code, text);
    if (code >= 200 && code <= 299) {
      f_HTTPTunnel = true;
      // Header lines are read and dropped up to the empty line; after that the tunnel carries raw
      // data.
      for (;;) {
        const std::string header = RecvTunnelLine(f_HTTPTunnelTimeout);
        if (f_LastError != 0 || header.empty()) break;
      }
      if (f_LastError == 0) {
        DoStatus(HR_Connect, host + u":" + DecimalU(port));
        f_HTTPTunnelRemoteIP = IP;
        f_HTTPTunnelRemotePort = port;
      } else {
        f_HTTPTunnel = false;
      }
    } else if (code == 504) {
      f_LastError = ECONNREFUSED;
      DoStatus(HR_Error, GetErrorDesc(ECONNREFUSED));
    } else {
      f_LastError = ECONNREFUSED;
      ReportProxy(spt_HttpProxy, HR_Error, GetErrorDesc(ECONNREFUSED));
    }
  }
  ExceptCheck();
}

// ---- Asynchronous connects ----

int TTCPBlockSocket::ConnectAsync(const std::u16string &IP, const std::u16string &Port)
{
  if (!f_SocksIP.empty()) return SocksConnectAsync(IP, Port);
  if (!f_HTTPTunnelIP.empty()) return HttpConnectAsync(IP, Port);
  return DirectConnectAsync(IP, Port);
}

int TTCPBlockSocket::AsyncConnectOnEvent()
{
  if (!f_SocksIP.empty()) return SocksStepAt(GetTick32());
  if (!f_HTTPTunnelIP.empty()) return HttpStepAt(GetTick32());
  return DirectOnEventAt(GetTick32());
}

int TTCPBlockSocket::AsyncConnectOnTimer()
{
  // The tick-less timer call does not serve SOCKS; SOCKS timers go through AsyncConnectOnTimerAt.
  if (!f_SocksIP.empty()) RaiseNotImplemented();
  if (!f_HTTPTunnelIP.empty()) return HttpTimerAt(GetTick32());
  return DirectOnTimerAt(GetTick32());
}

int TTCPBlockSocket::AsyncConnectOnTimerAt(TQenTick32 Now)
{
  if (!f_SocksIP.empty()) return SocksTimerAt(Now);
  if (!f_HTTPTunnelIP.empty()) return HttpTimerAt(Now);
  return DirectOnTimerAt(Now);
}

void TTCPBlockSocket::AsyncConnectDone()
{
  if (!f_SocksIP.empty())
    SocksAsyncCleanup();
  else if (!f_HTTPTunnelIP.empty())
    HttpAsyncCleanup();
  else
    DirectDone();
  AfterConnect();
}

void TTCPBlockSocket::AsyncConnectFail(int Err)
{
  const bool socks = !f_SocksIP.empty();
  if (socks || !f_HTTPTunnelIP.empty()) {
    // The error goes to the proxy handler only while the owner's handler is kept, that is, during
    // a proxy phase.
    if (f_StatusKept && f_OnProxyStatus)
      f_OnProxyStatus(this, socks ? spt_SocksProxy : spt_HttpProxy, HR_Error,
                      SocketErrorText(Err, GetErrorDesc(Err)));
    if (socks)
      SocksAsyncCleanup();
    else
      HttpAsyncCleanup();
    return;
  }
  // The direct phase is cleared before the failure is reported.
  DirectDone();
  DirectFail(Err);
}

void TTCPBlockSocket::BeginProxyAsync(const std::u16string &IP, const std::u16string &Port,
                                      int32_t ProxyTimeout)
{
  // The target is kept for the later states, which run in separate calls.
  f_ProxyTargetHost = IP;
  KeepOwnerStatus();
  f_ProxyTargetPort = static_cast<uint16_t>(ResolvePort(Port));
  // The owner's connect timeout is saved once; the proxy timeout governs the connection to the
  // proxy.
  if (!f_TimeoutKept) {
    f_SavedConnectionTimeout = f_ConnectionTimeout;
    f_TimeoutKept = true;
  }
  f_ConnectionTimeout = ProxyTimeout;
}

void TTCPBlockSocket::EndProxyAsync()
{
  RestoreOwnerStatus();
  if (f_TimeoutKept) {
    f_ConnectionTimeout = f_SavedConnectionTimeout;
    f_TimeoutKept = false;
  }
  f_AsyncDirect = false;
}

void TTCPBlockSocket::SocksAsyncCleanup()
{
  f_SocksProxyState = 0;
  EndProxyAsync();
}

void TTCPBlockSocket::HttpAsyncCleanup()
{
  f_HttpProxyState = 0;
  EndProxyAsync();
}

bool TTCPBlockSocket::ProxyConnectionUp()
{
  // Reaching this point ends the direct phase.
  f_AsyncDirect = false;
  int pending = 0;
  const int rc = SockGetError(f_Socket, pending);
  int e = rc != 0 ? rc : pending;
  if (e == 0) {
    TVarSin peer{};
    socklen_t len = sizeof peer;
    // getpeername confirms that the proxy connection really stands.
    if (::getpeername(f_Socket, &peer.Any, &len) != 0) e = errno;
  }
  if (e != 0) {
    f_LastError = e;
    ExceptCheck();
    return false;
  }
  GetSins();
  return true;
}

int TTCPBlockSocket::AfterProxyConnectAsync(int Result, bool Socks)
{
  // Pending and failed results pass through unchanged.
  if (Result != AsyncConnected) return Result;
  // The connection to the proxy stands at once: the exchange still has to run.
  const TQenTick32 now = GetTick32();
  f_AsyncStartTick = now;
  return Socks ? SocksStepAt(now) : HttpStepAt(now);
}

int TTCPBlockSocket::HttpConnectAsync(const std::u16string &IP, const std::u16string &Port)
{
  BeginProxyAsync(IP, Port, f_HTTPTunnelTimeout);
  f_HTTPTunnel = false;
  f_HttpProxyState = 1;
  // State 1: waiting for the connection to the proxy.
  return AfterProxyConnectAsync(DirectConnectAsync(f_HTTPTunnelIP, f_HTTPTunnelPort), false);
}

int TTCPBlockSocket::HttpStepAt(TQenTick32 Now)
{
  const TQenTick32 el = TickElapsed(f_AsyncStartTick, Now);
  // 64-bit, so adding the connect timeout in state 2 cannot overflow.
  const int64_t tunnelTimeout = f_HTTPTunnelTimeout;
  auto timeout = [&]() {
    f_LastError = ETIMEDOUT;
    ExceptCheck();
    return AsyncFailed;
  };
  switch (f_HttpProxyState) {
    case 1: {
      // State 1: the proxy connection is checked, then the CONNECT request is sent.
      if (tunnelTimeout <= 0 || el >= tunnelTimeout) return timeout();
      if (!ProxyConnectionUp()) return AsyncFailed;
      f_HTTPTunnel = false;
      const std::u16string target = BracketedTarget();
      ReportProxy(spt_HttpProxy, HR_Connect, target);
      if (!ValidTunnelHost(IDNToASCII(f_ProxyTargetHost))) {
        f_LastError = EINVAL;
        ExceptCheck();
        return AsyncFailed;
      }
      SendString(HTTPTunnelRequest(f_ProxyTargetHost, f_ProxyTargetPort));
      if (f_LastError != 0) return AsyncFailed;
      // Sending can take time, so the budget is checked again.
      if (el >= tunnelTimeout) return timeout();
      ReportKept(HR_ResolvingBegin, target);
      f_HttpProxyState = 2;
      // Example: tunnel timeout 10000 with 2500 ms elapsed leaves 7500 ms for the answer.
      f_AsyncRemaining = static_cast<int32_t>(tunnelTimeout - el);
      f_AsyncEvents = wev_Read;
      return AsyncPending;
    }
    case 2: {
      // While the exchange runs ConnectionTimeout holds HTTPTunnelTimeout:
      // twice the tunnel timeout from the start.
      const int64_t limit = tunnelTimeout + f_ConnectionTimeout;
      const std::u16string target = BracketedTarget();
      if (limit <= 0 || el >= limit) {
        DoStatus(HR_ResolvingEnd, target);
        return timeout();
      }
      // Capped at INT32_MAX to fit TimeLeft's int.
      const int limitMs = static_cast<int>(std::min<int64_t>(limit, INT32_MAX));
      // Reads run with the status handler switched off: their errors are
      // reported here once.
      auto quietLine = [&]() {
        // The handler is moved out and put back after the read.
        THookSocketStatus current = std::move(f_OnStatus);
        f_OnStatus = nullptr;
        std::string line = RecvTunnelLine(TimeLeft(f_AsyncStartTick, limitMs));
        f_OnStatus = std::move(current);
        return line;
      };
      const std::string line = quietLine();
      if (f_LastError != 0) {
        DoStatus(HR_Error, SocketErrorText(f_LastError, f_LastErrorDesc));
        // The owner's handler comes back only after the error is reported through the redirect.
        RestoreOwnerStatus();
        return AsyncFailed;
      }
      DoStatus(HR_ResolvingEnd, target);
      std::string text;
      const int code = ParseHTTPTunnelAnswer(line, text);
      if (f_OnHTTPTunnelConnectAnswer) f_OnHTTPTunnelConnectAnswer(this, code, text);
      if (code >= 200 && code <= 299) {
        f_HTTPTunnel = true;
        for (;;) {
          // The budget is checked before each header line.
          if (TimeLeft(f_AsyncStartTick, limitMs) == 0) {
            f_HTTPTunnel = false;
            f_LastError = ETIMEDOUT;
            f_LastErrorDesc = GetErrorDesc(ETIMEDOUT);
            DoStatus(HR_Error, SocketErrorText(ETIMEDOUT, f_LastErrorDesc));
            RestoreOwnerStatus();
            return AsyncFailed;
          }
          const std::string header = quietLine();
          if (f_LastError != 0) {
            f_HTTPTunnel = false;
            RestoreOwnerStatus();
            DoStatus(HR_Error, SocketErrorText(f_LastError, f_LastErrorDesc));
            return AsyncFailed;
          }
          // The empty line ends the headers.
          if (header.empty()) break;
        }
        DoStatus(HR_Connect, target);
        RestoreOwnerStatus();
        f_HTTPTunnelRemoteIP = f_ProxyTargetHost;
        f_HTTPTunnelRemotePort = f_ProxyTargetPort;
        return AsyncConnected;
      }
      // Any code outside 200 to 299, including -1 for an answer that does not parse, refuses the
      // tunnel.
      f_LastError = ECONNREFUSED;
      f_LastErrorDesc = GetErrorDesc(ECONNREFUSED);
      if (code == 504)
        DoStatus(HR_Error, SocketErrorText(ECONNREFUSED, f_LastErrorDesc));
      else
        ReportProxy(spt_HttpProxy, HR_Error, SocketErrorText(ECONNREFUSED, f_LastErrorDesc));
      RestoreOwnerStatus();
      return AsyncFailed;
    }
    default:
      throw EBlockSocketError(u"Invalid http proxy async status");
  }
}

int TTCPBlockSocket::HttpTimerAt(TQenTick32 Now)
{
  switch (f_HttpProxyState) {
    case 1:
      // Still waiting for the proxy connection, which is timed as a direct connect.
      return DirectOnTimerAt(Now);
    case 2: {
      const TQenTick32 el = TickElapsed(f_AsyncStartTick, Now);
      // The same limit as in HttpStepAt's state 2.
      const int64_t limit = int64_t(f_HTTPTunnelTimeout) + f_ConnectionTimeout;
      if (limit > 0 && el < limit) {
        f_AsyncRemaining = static_cast<int32_t>(std::min<int64_t>(limit - el, INT32_MAX));
        f_AsyncEvents = wev_Read;
        return AsyncPending;
      }
      f_LastError = ETIMEDOUT;
      ExceptCheck();
      return AsyncFailed;
    }
    default:
      throw EBlockSocketError(u"Invalid http proxy async status");
  }
}

int TTCPBlockSocket::SocksConnectAsync(const std::u16string &IP, const std::u16string &Port)
{
  BeginProxyAsync(IP, Port, f_SocksTimeout);
  f_UsingSocks = false;
  f_SocksLastError = 0;
  f_SocksReplyCode = -1;
  f_SocksProxyState = 1;
  // State 1: waiting for the connection to the SOCKS proxy.
  return AfterProxyConnectAsync(DirectConnectAsync(f_SocksIP, f_SocksPort), true);
}

int TTCPBlockSocket::SocksSendRequest(TQenTick32 Now)
{
  std::string code;
  // SocksCode may resolve the target locally when the proxy is not the resolver.
  if (!SocksCode(f_ProxyTargetHost, f_ProxyTargetPort, code)) {
    ExceptCheck();
    return AsyncFailed;
  }
  SendString(SocksRequestBytes(f_SocksType == ST_Socks4, 1, code));
  if (f_LastError != 0) return AsyncFailed;
  const TQenTick32 el = TickElapsed(f_AsyncStartTick, Now);
  // A request that finishes after the SOCKS timeout still fails.
  if (f_SocksTimeout <= 0 || el >= static_cast<TQenTick32>(f_SocksTimeout)) {
    f_LastError = ETIMEDOUT;
    f_LastErrorDesc = GetErrorDesc(ETIMEDOUT);
    return AsyncFailed;
  }
  // The reply gets the owner's connect timeout from now on.
  f_ConnectionTimeout = f_SavedConnectionTimeout;
  // State 4 waits for the reply; its clock restarts now, so the reply gets the owner's whole
  // timeout.
  f_SocksProxyState = 4;
  f_AsyncEvents = wev_Read;
  f_AsyncStartTick = Now;
  f_AsyncRemaining = f_ConnectionTimeout;
  return AsyncPending;
}

int TTCPBlockSocket::SocksStepAt(TQenTick32 Now)
{
  const TQenTick32 el = TickElapsed(f_AsyncStartTick, Now);
  // A limit of zero or less counts as already expired.
  auto expired = [&](int32_t limit) { return limit <= 0 || el >= static_cast<TQenTick32>(limit); };
  auto timeout = [&]() {
    f_LastError = ETIMEDOUT;
    f_LastErrorDesc = GetErrorDesc(ETIMEDOUT);
    return AsyncFailed;
  };
  auto refused = [&]() {
    f_LastError = SockErrSocksRefused;
    ExceptCheck();
    return AsyncFailed;
  };
  // The step ends waiting in State for the proxy's next answer.
  auto awaitAnswer = [&](uint8_t state) {
    f_SocksProxyState = state;
    f_AsyncEvents = wev_Read;
    // Waits for what is left of the SOCKS timeout.
    f_AsyncRemaining = f_SocksTimeout - static_cast<int32_t>(el);
    return AsyncPending;
  };
  // States 1 to 3 need the username.
  const std::string user = Utf16ToUtf8(f_SocksUsername);
  switch (f_SocksProxyState) {
    case 1: {
      if (expired(f_SocksTimeout)) return timeout();
      if (!ProxyConnectionUp()) return AsyncFailed;
      ReportProxy(spt_SocksProxy, HR_Connect, f_ProxyTargetHost);
      f_UsingSocks = false;
      // SOCKS4 has no greeting, so the request goes out directly.
      if (f_SocksType == ST_Socks4) {
        f_UsingSocks = true;
        return SocksSendRequest(Now);
      }
      const std::string pass = Utf16ToUtf8(f_SocksPassword);
      if (user.size() > 255 || pass.size() > 255) {
        // Each credential's length travels in one byte: refused, never cut.
        f_LastError = EINVAL;
        ExceptCheck();
        return AsyncFailed;
      }
      SendString(Socks5Greeting(!user.empty()));
      if (f_LastError != 0) return AsyncFailed;
      ReportKept(HR_ResolvingBegin, f_ProxyTargetHost);
      return awaitAnswer(2);
    }
    case 2: {
      if (expired(f_SocksTimeout)) return timeout();
      const std::string r = RecvBufferStr(2, TimeLeft(f_AsyncStartTick, f_SocksTimeout));
      if (f_LastError != 0) return AsyncFailed;
      // Version 5 with method 0 needs no login.
      if (r[0] == '\x05' && r[1] == '\0') {
        f_UsingSocks = true;
        return SocksSendRequest(Now);
      }
      // Anything but version 5 with method 2 and a username is refused.
      if (r[0] != '\x05' || r[1] != '\x02' || user.empty()) return refused();
      SendString(Socks5LoginRequest(user, Utf16ToUtf8(f_SocksPassword)));
      if (f_LastError != 0) return AsyncFailed;
      if (expired(f_SocksTimeout)) return timeout();
      return awaitAnswer(3);
    }
    case 3: {
      if (expired(f_SocksTimeout)) return timeout();
      const std::string r = RecvBufferStr(2, TimeLeft(f_AsyncStartTick, f_SocksTimeout));
      if (f_LastError != 0) return AsyncFailed;
      // A refused login ends the exchange.
      if (r[1] != '\0') return refused();
      f_UsingSocks = true;
      return SocksSendRequest(Now);
    }
    case 4: {
      // The limit is the owner's timeout, restored in SocksSendRequest.
      if (expired(f_ConnectionTimeout)) return timeout();
      if (!ReadSocksReply(f_AsyncStartTick, f_ConnectionTimeout)) {
        f_UsingSocks = false;
        f_SocksLastError = f_LastError;
        // Read errors went through the read's own check; a refusal is checked here.
        if (f_LastError == SockErrSocksRefused) ExceptCheck();
        return AsyncFailed;
      }
      f_SocksLocalIP = f_SocksResponseIP;
      f_SocksLocalPort = f_SocksResponsePort;
      f_SocksRemoteIP = f_ProxyTargetHost;
      f_SocksRemotePort = f_ProxyTargetPort;
      f_SocksLastError = 0;
      return AsyncConnected;
    }
    default:
      throw EBlockSocketError(u"Invalid http proxy async status");
  }
}

int TTCPBlockSocket::SocksTimerAt(TQenTick32 Now)
{
  // The limit depends on the state.
  int32_t limit;
  switch (f_SocksProxyState) {
    case 1:
      return DirectOnTimerAt(Now);
    case 2:
    case 3:
      limit = f_SocksTimeout;
      break;
    case 4:
      // The reply phase started its own clock with the owner's timeout.
      limit = f_ConnectionTimeout;
      break;
    default:
      throw EBlockSocketError(u"Invalid http proxy async status");
  }
  const TQenTick32 el = TickElapsed(f_AsyncStartTick, Now);
  if (limit > 0 && el < static_cast<TQenTick32>(limit)) {
    f_AsyncRemaining = limit - static_cast<int32_t>(el);
    f_AsyncEvents = wev_Read;
    return AsyncPending;
  }
  f_LastError = ETIMEDOUT;
  ExceptCheck();
  return AsyncFailed;
}

// ======================================================================
// Connection parameters
// ======================================================================

void ApplyConnectionParams(TTCPBlockSocket &Socket, const TZAVConnectionParams &Params)
{
  Socket.SetPreferIP4(Params.PreferIPv4);
  Socket.SetConnectionTimeout(Params.ConnectTimeout);
  Socket.SetRaiseExcept(false);
  Socket.SetStopFlag(false);

  // Both proxies are cleared first, so only the one chosen below stays set and an earlier setting
  // cannot keep routing.
  Socket.SetHTTPTunnelIP(std::u16string());
  Socket.SetHTTPTunnelUser(std::u16string());
  Socket.SetHTTPTunnelPass(std::u16string());
  Socket.SetSocksIP(std::u16string());
  Socket.SetSocksUsername(std::u16string());
  Socket.SetSocksPassword(std::u16string());

  switch (Params.ProxyType) {
    case ZAV_PROXY_TYPE_HTTP:
      Socket.SetHTTPTunnelIP(Params.ProxyAddress);
      // The port is passed as decimal text.
      Socket.SetHTTPTunnelPort(DecimalU(Params.ProxyPort));
      if (!Params.ProxyUser.empty()) {
        Socket.SetHTTPTunnelUser(Params.ProxyUser);
        Socket.SetHTTPTunnelPass(Params.ProxyPassword);
      }
      Socket.SetHTTPTunnelTimeout(Params.ProxyConnectTimeout);
      break;
    case ZAV_PROXY_TYPE_SOCKS4:
    case ZAV_PROXY_TYPE_SOCKS5:
      Socket.SetSocksIP(Params.ProxyAddress);
      Socket.SetSocksType(Params.ProxyType == ZAV_PROXY_TYPE_SOCKS4 ? ST_Socks4 : ST_Socks5);
      Socket.SetSocksPort(DecimalU(Params.ProxyPort));
      if (!Params.ProxyUser.empty()) {
        Socket.SetSocksUsername(Params.ProxyUser);
        Socket.SetSocksPassword(Params.ProxyPassword);
      }
      Socket.SetSocksTimeout(Params.ProxyConnectTimeout);
      // The proxy resolves names: SOCKS4a or the SOCKS5 domain type.
      Socket.SetSocksResolver(true);
      break;
    // Any other proxy type leaves the socket connecting directly.
    default:
      break;
  }
}
