/*
 * Remembers each socket option as one entry per kind in f_Options, and applies it to the open
 * descriptor or later to each new one. Every operation stores 0 or an errno in f_LastError and
 * then calls ExceptCheck, which turns it into text, a status report and, when set, an exception.
 * Address work picks its family from the open descriptor if there is one, else from the configured
 * family. Bind runs resolve, create, bind, then reads the local address, and stops at the first
 * error.
 */
#include "qen_blcksock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qen_sock.h"
#include "qen_types.h"
#include "qen_utf8.h"

namespace {

// Option kinds used as keys in f_Options.
enum : int {
  opt_NonBlock,
  opt_Reuse,
  opt_Linger,
  opt_IPv6Only,
  opt_NoDelay,
  opt_SendBuffer,
  opt_RecvBuffer,
};

}  // namespace

// SF_Any and any unknown value map to AF_UNSPEC.
int SocketFamilyToAF(TSocketFamily Family)
{
  switch (Family) {
    case SF_IP4: return AF_INET;
    case SF_IP6: return AF_INET6;
    default: return AF_UNSPEC;
  }
}

ESynapseError::ESynapseError(int errorCode, std::u16string errorMessage, std::u16string message)
    : Exception(std::move(message)), f_ErrorCode(errorCode), f_ErrorMessage(std::move(errorMessage))
{
}

TBlockSocket::TBlockSocket() : f_SocketProtocol(IPPROTO_TCP) {}

TBlockSocket::~TBlockSocket()
{
  if (f_Socket != -1) close(f_Socket);
}

// Reads errno only for a negative result, so it must run right after the system call.
int TBlockSocket::SockCheck(int Result)
{
  return Result < 0 ? errno : 0;
}

// ---- Options ----

void TBlockSocket::SetOption(int Kind, bool On, int Value)
{
  // Drops an earlier entry of the same kind, so only the latest setting is kept and ApplyOptions
  // applies settings in the order they were last made.
  for (auto it = f_Options.begin(); it != f_Options.end(); ++it)
    if (it->Kind == Kind) {
      f_Options.erase(it);
      break;
    }
  f_Options.push_back(TSocketOption{Kind, On, Value});
  // Without a descriptor the option is only remembered and no error check runs.
  if (f_Socket != -1) {
    f_LastError = ApplyOption(f_Options.back());
    ExceptCheck();
  }
}

int TBlockSocket::ApplyOption(const TSocketOption &Option)
{
  int v = Option.On ? 1 : 0;
  switch (Option.Kind) {
    case opt_NonBlock: {
      // Read, modify, write keeps the other file status flags.
      int fl = fcntl(f_Socket, F_GETFL);
      if (fl < 0) return errno;
      fl = Option.On ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
      return SockCheck(fcntl(f_Socket, F_SETFL, fl));
    }
    case opt_Reuse:
      return SockCheck(setsockopt(f_Socket, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v));
    case opt_Linger: {
      linger l{};
      l.l_onoff = Option.On ? 1 : 0;
      l.l_linger = Option.Value;
      return SockCheck(setsockopt(f_Socket, SOL_SOCKET, SO_LINGER, &l, sizeof l));
    }
    case opt_IPv6Only:
      // On an IPv4 descriptor this option is skipped and counts as success.
      if (!f_IP6Used) return 0;  // the option exists for IPv6 descriptors only
      return SockCheck(setsockopt(f_Socket, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v));
    case opt_NoDelay:
      return SockCheck(setsockopt(f_Socket, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v));
    case opt_SendBuffer:
      v = Option.Value;
      return SockCheck(setsockopt(f_Socket, SOL_SOCKET, SO_SNDBUF, &v, sizeof v));
    case opt_RecvBuffer:
      v = Option.Value;
      return SockCheck(setsockopt(f_Socket, SOL_SOCKET, SO_RCVBUF, &v, sizeof v));
    default:
      return 0;
  }
}

int TBlockSocket::ApplyOptions()
{
  // Every option is tried even after a failure; e.g. Reuse failing with EINVAL and NoDelay then
  // failing too still returns EINVAL.
  int first = 0;
  for (const auto &o : f_Options) {
    int e = ApplyOption(o);
    if (e != 0 && first == 0) first = e;
  }
  return first;
}

void TBlockSocket::SetNonBlockMode(bool On)
{
  // The flag is stored before the apply, so it holds even if the apply raises.
  f_NonBlockMode = On;
  SetOption(opt_NonBlock, On, 0);
}

void TBlockSocket::EnableReuse(bool On)
{
  SetOption(opt_Reuse, On, 0);
}

void TBlockSocket::SetLinger(bool Enable, int Seconds)
{
  SetOption(opt_Linger, Enable, Seconds);
}

void TBlockSocket::SetIPv6Only(bool On)
{
  SetOption(opt_IPv6Only, On, 0);
}

void TBlockSocket::SetNoDelay(bool On)
{
  SetOption(opt_NoDelay, On, 0);
}

void TBlockSocket::SetSendBufferSize(int Size)
{
  SetOption(opt_SendBuffer, true, Size);
}

void TBlockSocket::SetRecvBufferSize(int Size)
{
  SetOption(opt_RecvBuffer, true, Size);
}

// ---- Errors and status ----

void TBlockSocket::ResetLastError()
{
  f_LastError = 0;
  f_LastErrorDesc.clear();
}

std::u16string TBlockSocket::GetErrorDesc(int Error)
{
  if (Error == 0) return std::u16string();
  if (Error == SockErrHostNotFound) return u"Host not found";
  return SocketSystemErrorTextU(Error);
}

void TBlockSocket::ExceptCheck()
{
  int e = f_LastError;
  f_LastErrorDesc = GetErrorDesc(e);
  // The description is set even for these, but they count as no error.
  if (e == 0 || e == EAGAIN || e == EINPROGRESS) return;
  DoStatus(HR_Error, SocketErrorText(e, f_LastErrorDesc));
  if (f_RaiseExcept) throw ESynapseError(e, f_LastErrorDesc, Utf8ToUtf16(SocketErrorMessage(e)));
}

void TBlockSocket::DoStatus(THookSocketReason Reason, const std::u16string &Value)
{
  if (f_OnStatus) f_OnStatus(this, Reason, Value);
}

// ---- Addresses ----

void TBlockSocket::SetSin(TVarSin &Sin, const std::u16string &IP, const std::u16string &Port)
{
  DoStatus(HR_ResolvingBegin, IP + u":" + Port);
  ResetLastError();
  bool have = f_Socket != -1;
  // An open descriptor fixes the family, since the address must match it.
  int af = have ? (f_IP6Used ? AF_INET6 : AF_INET) : SocketFamilyToAF(f_Family);
  f_LastError = SocketSetSin(Sin, IP, Port, af, have, f_SocketProtocol, f_SocketType, f_PreferIP4);
  DoStatus(HR_ResolvingEnd, SocketSinText(Sin));
}

std::u16string TBlockSocket::GetSinIP(const TVarSin &Sin) const
{
  return SocketGetSinIP(Sin);
}

int TBlockSocket::GetSinPort(const TVarSin &Sin) const
{
  return ::GetSinPort(Sin);
}

std::u16string TBlockSocket::LocalName() const
{
  return SocketLocalName();
}

void TBlockSocket::ResolveNameToIP(const std::u16string &Name, std::vector<std::u16string> &IPList)
{
  IPList.clear();
  int af = f_Socket != -1 ? (f_IP6Used ? AF_INET6 : AF_INET) : SocketFamilyToAF(f_Family);
  // A name that does not resolve leaves the list empty: falling back to the
  // any-address would turn a failed lookup into a binding on every interface.
  f_LastError = SocketResolveNameToIP(Name, af, f_SocketProtocol, f_SocketType, IPList);
}

void TBlockSocket::GetSinLocal()
{
  // Zeroed first, so with no descriptor or a failed getsockname the address stays empty.
  std::memset(&f_LocalSin, 0, sizeof f_LocalSin);
  if (f_Socket == -1) return;
  socklen_t len = sizeof f_LocalSin;
  getsockname(f_Socket, &f_LocalSin.Any, &len);
}

void TBlockSocket::GetSinRemote()
{
  std::memset(&f_RemoteSin, 0, sizeof f_RemoteSin);
  if (f_Socket == -1) return;
  socklen_t len = sizeof f_RemoteSin;
  getpeername(f_Socket, &f_RemoteSin.Any, &len);
}

void TBlockSocket::GetSins()
{
  GetSinLocal();
  GetSinRemote();
}

// ---- Descriptor ----

void TBlockSocket::InternalCreateSocket(const TVarSin &Sin)
{
  // An existing descriptor is kept as it is, and options are not applied again.
  if (f_Socket != -1) return;
  f_LastError = 0;
  int af = Sin.Any.sa_family;
  int fd = ::socket(af, f_SocketType | SOCK_CLOEXEC, f_SocketProtocol);
  if (fd < 0) {
    f_LastError = errno;
    ExceptCheck();
    return;
  }
  f_Socket = fd;
  f_IP6Used = af == AF_INET6;
  // Runs before the options are applied, so a derived class sees the bare descriptor.
  DoSocketCreated(fd);
  DoStatus(HR_SocketCreate, f_IP6Used ? u"IPv6" : u"IPv4");
  // A failing option leaves the new descriptor open.
  f_LastError = ApplyOptions();
  ExceptCheck();
}

void TBlockSocket::Bind(const std::u16string &IP, const std::u16string &Port)
{
  TVarSin sin{};
  SetSin(sin, IP, Port);
  // A failed resolution skips creation and bind, and the check below reports whichever step
  // failed.
  if (f_LastError == 0) {
    InternalCreateSocket(sin);
    if (f_LastError == 0 && f_Socket != -1) {
      f_LastError = SockCheck(::bind(f_Socket, &sin.Any, SinLength(sin)));
      GetSinLocal();
    }
  }
  ExceptCheck();
  if (f_LastError == 0) DoStatus(HR_Bind, IP + u":" + Port);
}

void TBlockSocket::Listen(int Backlog)
{
  f_LastError = SockCheck(::listen(f_Socket, Backlog));
  GetSinLocal();
  ExceptCheck();
  DoStatus(HR_Listen, std::u16string());
}

int TBlockSocket::Accept()
{
  int fd;
  do {
    // Retried on EINTR; the new descriptor is non-blocking whatever the mode of the listening
    // socket.
    fd = ::accept4(f_Socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  f_LastError = fd < 0 ? errno : 0;
  ExceptCheck();
  // Reported also after a failure that did not raise, e.g. EAGAIN.
  DoStatus(HR_Accept, std::u16string());
  return fd;
}

void TBlockSocket::CloseSocket()
{
  // Same as AbortSocket; f_Options stays, so a later descriptor gets the same options.
  AbortSocket();
}

void TBlockSocket::AbortSocket()
{
  if (f_Socket == -1) return;
  close(f_Socket);
  f_Socket = -1;
  // Cleared so the next resolution uses the configured family again.
  f_IP6Used = false;
  DoStatus(HR_SocketClose, std::u16string());
}

namespace {

// poll for Events within Timeout ms (-1: no limit), EINTR retried with the
// time left. Result > 0 ready, 0 timeout, < 0 error (errno).
int PollFor(int fd, short events, int timeout)
{
  // The time left is recomputed on each pass; e.g. Timeout 1000 interrupted after 300 ms polls
  // again for 700, and past the limit it polls once with 0. Timeouts of 0 and -1 pass unchanged.
  TQenTick32 start = GetTick32();
  for (;;) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    int left = timeout;
    if (timeout > 0) {
      TQenTick32 el = TickElapsed(start, GetTick32());
      left = el >= TQenTick32(timeout) ? 0 : timeout - int(el);
    }
    int r = poll(&p, 1, left);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

bool TBlockSocket::CanRead(int Timeout)
{
  int r = PollFor(f_Socket, POLLIN, Timeout);
  // errno is still that of poll, since PollFor returns right after the failing call.
  f_LastError = r < 0 ? errno : 0;
  ExceptCheck();
  if (r > 0) DoStatus(HR_CanRead, std::u16string());
  return r > 0;
}

bool TBlockSocket::CanWrite(int Timeout)
{
  int r = PollFor(f_Socket, POLLOUT, Timeout);
  f_LastError = r < 0 ? errno : 0;
  ExceptCheck();
  if (r > 0) DoStatus(HR_CanWrite, std::u16string());
  return r > 0;
}
