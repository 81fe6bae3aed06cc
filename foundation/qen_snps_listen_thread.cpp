#include "qen_snps_listen_thread.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "qen_sock.h"
#include "qen_unixutils.h"
#include "qen_utf8.h"

namespace {

// Calls F with the exception being handled as an Exception (call in a catch
// block).
template <typename F>
void WithCurrentException(F f)
{
  try {
    throw;
  } catch (const Exception &e) {
    f(e);
  } catch (const std::bad_alloc &) {
    f(EOutOfMemory("Out of memory"));
  } catch (const std::exception &e) {
    f(Exception(e.what()));
  } catch (...) {
    f(Exception("unknown exception"));
  }
}

// Raises "<step>: <socket error message>" when the socket reports an error.
void CheckStep(const TBlockSocket &s, const char *step)
{
  int e = s.LastError();
  if (e != 0) throw Exception(std::string(step) + ": " + SocketErrorMessage(e));
}

int SockAddrPort(const sockaddr_storage &a)
{
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
  return 0;
}

std::u16string ErrText(int e)
{
  return SocketErrorText(e, SocketSystemErrorTextU(e));
}

// Errors of a connection that failed between its arrival and the accept
// (the network's pending errors passed on by accept): like nothing pending.
bool IsTransientAcceptError(int e)
{
  switch (e) {
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The process or the system is out of descriptors: a waiting connection
// can still be refused with the reserved descriptor.
bool IsDescriptorAcceptError(int e)
{
  return e == EMFILE || e == ENFILE;
}

// Out of memory: reopening the bindings would not help, and the connection
// stays pending, so the listening sockets stay readable.
bool IsMemoryAcceptError(int e)
{
  return e == ENOBUFS || e == ENOMEM;
}

int64_t SoftNoFileLimit()
{
  Int64 soft = 0, hard = 0;
  return GetNoFileLimits(soft, hard) == 0 ? soft : INT64_MAX;
}

}  // namespace

TSynapseBinding::TSynapseBinding(std::u16string name, std::u16string address, std::u16string port, bool ipv6,
                                 bool v6Only, TSynapseAcceptEvent onAccept)
    : Name(std::move(name)),
      Address(std::move(address)),
      Port(std::move(port)),
      IPv6(ipv6),
      V6Only(v6Only),
      OnAccept(std::move(onAccept))
{
}

TSynapseListenerThread::TSynapseListenerThread(int32_t Options)
    : f_Options(Options), f_Waiter(std::make_unique<TWaiter2Socket>(MaxBindings))
{
}

TSynapseListenerThread::~TSynapseListenerThread()
{
  TerminateAndWake();
  Join();
  for (auto *b : f_Active)
    if (b->WaiterResource != nullptr) {
      f_Waiter->Unregister(b->WaiterResource);
      b->WaiterResource = nullptr;
    }
  f_Active.clear();
  while (!f_Bindings.empty()) f_Bindings.pop_back();
  FdCloseVar(f_ReserveFd);
}

// ---- Bindings ----

void TSynapseListenerThread::AddBinding(std::unique_ptr<TSynapseBinding> Binding)
{
  if (f_Listening.load()) throw Exception("Already listening");
  std::lock_guard<std::mutex> g(f_BindingsLock);
  f_Bindings.push_back(std::move(Binding));
}

TSynapseBinding *TSynapseListenerThread::AddNewBinding(const std::u16string &Name, const std::u16string &Address,
                                                       const std::u16string &Port, bool IPv6, bool V6Only,
                                                       TSynapseAcceptEvent OnAccept)
{
  auto b = std::make_unique<TSynapseBinding>(Name, Address, Port, IPv6, V6Only, std::move(OnAccept));
  TSynapseBinding *p = b.get();
  AddBinding(std::move(b));
  return p;
}

void TSynapseListenerThread::AddAnyBindings(const std::u16string &Name, const std::u16string &Port,
                                            TSynapseListenerIPVersions IPVersion, TSynapseAcceptEvent OnAccept)
{
  if (IPVersion == ipver_46 || IPVersion == ipver_6) AddNewBinding(Name, u"::0", Port, true, true, OnAccept);
  if (IPVersion == ipver_46 || IPVersion == ipver_4) AddNewBinding(Name, u"0.0.0.0", Port, false, false, OnAccept);
}

void TSynapseListenerThread::AddLoopbackBindings(const std::u16string &Name, const std::u16string &Port,
                                                 TSynapseListenerIPVersions IPVersion, TSynapseAcceptEvent OnAccept)
{
  if (IPVersion == ipver_46 || IPVersion == ipver_6) AddNewBinding(Name, u"::1", Port, true, true, OnAccept);
  if (IPVersion == ipver_46 || IPVersion == ipver_4)
    AddNewBinding(Name, u"127.0.0.1", Port, false, false, OnAccept);
}

std::vector<TSynapseBinding *> TSynapseListenerThread::GetBindings()
{
  std::lock_guard<std::mutex> g(f_BindingsLock);
  std::vector<TSynapseBinding *> list;
  list.reserve(f_Bindings.size());
  for (auto &b : f_Bindings) list.push_back(b.get());
  return list;
}

// ---- Requests ----

void TSynapseListenerThread::StartListening()
{
  {
    std::lock_guard<std::mutex> g(f_RequestLock);
    f_ListenRequested.store(true);
    f_StopPending.store(false);
    f_RequestCount.fetch_add(1);
  }
  f_Waiter->Interrupt();
}

void TSynapseListenerThread::StopListening()
{
  {
    std::lock_guard<std::mutex> g(f_RequestLock);
    f_ListenRequested.store(false);
    f_ReopenPending.store(false);
    f_StopPending.store(true);
    f_RequestCount.fetch_add(1);
  }
  f_Waiter->Interrupt();
}

void TSynapseListenerThread::TerminateAndWake()
{
  Terminate();
  f_Waiter->Interrupt();
}

void TSynapseListenerThread::RequestReopen()
{
  // The sockets are closed in any case: a start request that arrives before
  // the accept loop looks at the flags again must not keep them in use.
  f_MustClose = true;
  std::lock_guard<std::mutex> g(f_RequestLock);
  if (!f_ListenRequested.load()) return;  // a stop request wins
  f_ListenRequested.store(false);
  f_ReopenPending.store(true);
}

void TSynapseListenerThread::NoteRequests()
{
  std::lock_guard<std::mutex> g(f_RequestLock);
  f_ActedCount = f_RequestCount.load();
}

void TSynapseListenerThread::DropListenRequest()
{
  std::lock_guard<std::mutex> g(f_RequestLock);
  // Nothing is open, so there is nothing to reopen either.
  f_ReopenPending.store(false);
  // A request made while this pass was busy (a start during a failing
  // opening, say) is still owed its own pass; clearing the flag here would
  // lose it, and its wake-up would then find nothing to do.
  if (f_RequestCount.load() == f_ActedCount) f_ListenRequested.store(false);
}

void TSynapseListenerThread::CloseAtEnd()
{
  // A termination that came while the thread was opening, or while a
  // reopening was pending, leaves the loop with sockets still open.
  bool wasOpen = f_Listening.load() || !f_Active.empty();
  try {
    CloseAll();
  } catch (...) {
    try {
      WithCurrentException([this](const Exception &e) { ReportError(e.Message()); });
    } catch (...) {
    }
  }
  f_Listening.store(false);
  bool stopOwed;
  {
    std::lock_guard<std::mutex> g(f_RequestLock);
    f_ReopenPending.store(false);
    stopOwed = f_StopPending.exchange(false);
  }
  if ((wasOpen || stopOwed) && OnStopAll) OnStopAll(this);
}

void TSynapseListenerThread::ReportError(const std::u16string &Text)
{
  if (OnError) OnError(this, Text);
}

// ---- Thread body ----

void TSynapseListenerThread::Execute()
{
  TakeReserve();
  f_Running.store(true);
  try {
    f_Waiter->Sleep(-1);
  } catch (...) {
    WithCurrentException([this](const Exception &e) { ReportError(e.Message()); });
  }
  while (!Terminated()) {
    try {
      NoteRequests();
      if (f_Listening.load()) {
        AcceptLoop();
        CloseAll();
        f_Listening.store(false);
        bool reopen;
        {
          std::lock_guard<std::mutex> g(f_RequestLock);
          // A termination wins over a reopening: the thread ends closed.
          reopen = f_ReopenPending.load() && !Terminated();
          f_ReopenPending.store(false);
          if (reopen)
            f_ListenRequested.store(true);
          else
            f_StopPending.store(false);
        }
        if (!reopen) {
          if (OnStopAll) OnStopAll(this);
          if (Terminated()) break;
        }
      } else if (f_ListenRequested.load()) {
        OpenAll();
      } else {
        if (f_StopPending.exchange(false) && OnStopAll) OnStopAll(this);
        if (!Terminated()) f_Waiter->Sleep(-1);
      }
    } catch (...) {
      try {
        WithCurrentException([this](const Exception &e) { ReportError(e.Message()); });
      } catch (...) {
      }
      try {
        if (f_Listening.load()) {
          RequestReopen();
        } else {
          // Nothing is registered as listening: close what was opened and
          // give up the request (unless a newer one came meanwhile).
          CloseAll();
          DropListenRequest();
        }
      } catch (...) {
      }
    }
  }
  try {
    CloseAtEnd();
  } catch (...) {
  }
  FdCloseVar(f_ReserveFd);
  f_Ended.store(true);
  if (OnThreadEnd) {
    try {
      OnThreadEnd(this);
    } catch (...) {
    }
  }
}

void TSynapseListenerThread::OpenAll()
{
  // The owner may have changed the descriptor limit since the last opening.
  f_NoFileLimit = SoftNoFileLimit();
  TakeReserve();
  for (auto *b : GetBindings()) OpenBinding(b);
  if (f_Active.empty()) {
    DropListenRequest();
    return;
  }
  try {
    for (auto *b : f_Active) {
      b->WaiterResource = f_Waiter->Register(b, b->Socket->Socket());
      f_Waiter->SetEvents(b->WaiterResource, wev_Accept);
    }
  } catch (...) {
    CloseAll();
    throw;
  }
  f_Listening.store(true);
  if (OnStartAll) OnStartAll(this);
}

void TSynapseListenerThread::OpenBinding(TSynapseBinding *B)
{
  auto s = std::make_unique<TBlockSocket>();
  try {
    s->SetRaiseExcept(false);
    if (B->IPv6 && B->V6Only) s->SetIPv6Only(true);
    s->SetNonBlockMode(true);
    CheckStep(*s, "Setting nonblocking mode");
    s->EnableReuse(true);
    CheckStep(*s, "Reuse");
    s->Bind(B->Address, B->Port);
    CheckStep(*s, "Bind");
    s->SetLinger(false, 0);
    CheckStep(*s, "Linger");
    s->EnableReuse(true);
    CheckStep(*s, "Reuse");
    s->Listen(f_Backlog.load());
    CheckStep(*s, "Listen");
    B->Socket = std::move(s);
    f_Active.push_back(B);
    if ((f_Options & 1) && OnBindingListening) OnBindingListening(this, B);
  } catch (...) {
    if (B->Socket) {
      for (auto it = f_Active.begin(); it != f_Active.end(); ++it)
        if (*it == B) {
          f_Active.erase(it);
          break;
        }
      B->Socket.reset();
    }
    s.reset();
    WithCurrentException([this, B](const Exception &e) {
      if (OnBindError) OnBindError(this, B, e);
    });
  }
}

void TSynapseListenerThread::CloseAll()
{
  while (!f_Active.empty()) {
    TSynapseBinding *b = f_Active.front();
    f_Active.erase(f_Active.begin());
    if (b->WaiterResource != nullptr) {
      f_Waiter->Unregister(b->WaiterResource);
      b->WaiterResource = nullptr;
    }
    b->Readable = false;
    if (b->Socket) {
      b->Socket->CloseSocket();
      b->Socket.reset();
    }
    if ((f_Options & 1) && OnBindingClosed) {
      // A failing handler must not leave the other bindings open.
      try {
        OnBindingClosed(this, b);
      } catch (...) {
        WithCurrentException([this](const Exception &e) { ReportError(e.Message()); });
      }
    }
  }
  f_MustClose = false;
}

void TSynapseListenerThread::AcceptLoop()
{
  TWaiter2WaitParams p;
  p.OnEvent = [](TWaiter2EventContext &ctx) { static_cast<TSynapseBinding *>(ctx.Resource->Data)->Readable = true; };
  p.TimeoutMs = TWaiter2Base::MaxTimeoutMs;
  p.Passes = 1;
  while (f_ListenRequested.load() && !f_MustClose && !Terminated()) {
    ReportShortage(false);
    // A shortage report still owed ends the wait when it is due.
    const int32_t due = ShortageReportDueIn();
    p.TimeoutMs = due >= 0 ? std::max<int32_t>(due, 1) : TWaiter2Base::MaxTimeoutMs;
    switch (f_Waiter->Wait(p)) {
      case wr_Timeout:
      case wr_Interrupt:
        break;
      case wr_Error:
        RequestReopen();
        break;
      case wr_Descriptor:
        if (AcceptPending()) PauseAccepting();
        break;
    }
  }
  // The bindings close now: what was counted is told at once.
  ReportShortage(true);
}

void TSynapseListenerThread::PauseAccepting()
{
  // Level-triggered readiness would wake the thread at once while the
  // connection waits: take the listening sockets out of the wait for the
  // pause. A stop or termination request still ends it early.
  for (auto *b : f_Active) {
    b->Readable = false;
    if (b->WaiterResource != nullptr) f_Waiter->SetEvents(b->WaiterResource, 0);
  }
  TWaiter2WaitParams p;
  p.TimeoutMs = AcceptPauseMs;
  p.Passes = 1;
  try {
    f_Waiter->Wait(p);
  } catch (...) {
    for (auto *b : f_Active)
      if (b->WaiterResource != nullptr) f_Waiter->SetEvents(b->WaiterResource, wev_Accept);
    throw;
  }
  for (auto *b : f_Active)
    if (b->WaiterResource != nullptr) f_Waiter->SetEvents(b->WaiterResource, wev_Accept);
}

bool TSynapseListenerThread::AcceptPending()
{
  for (size_t i = 0; i < f_Active.size(); ++i) {
    TSynapseBinding *b = f_Active[i];
    if (!b->Readable) continue;
    b->Readable = false;
    for (;;) {
      int fd = b->Socket->Accept();
      if (fd < 0) {
        int e = b->Socket->LastError();
        if (e == 0 || e == EAGAIN || e == EWOULDBLOCK || IsTransientAcceptError(e)) break;
        if (e == ECONNABORTED) {
          ReportError(u"accept: got already closed connection: " + ErrText(e));
          continue;
        }
        if (IsDescriptorAcceptError(e)) {
          const TRefusal r = RefuseWithReserve(b, e);
          if (r == rf_Refused || r == rf_Again) continue;
          if (r == rf_NonePending) break;
          NoteShortage(e, false);
          return true;
        }
        if (IsMemoryAcceptError(e)) {
          NoteShortage(e, false);
          return true;
        }
        ReportError(u"accept: " + ErrText(e));
        RequestReopen();
        return false;
      }
      if (InGuardBand(fd)) {
        SockCloseVar(fd);
        NoteShortage(EMFILE, true);
        continue;
      }
      HandleAccepted(b, fd);
    }
  }
  return false;
}

void TSynapseListenerThread::TakeReserve()
{
  if (f_ReserveFd < 0) f_ReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TSynapseListenerThread::TRefusal TSynapseListenerThread::RefuseWithReserve(TSynapseBinding *B, int Error)
{
  // A reserve lost to another thread earlier may be free again.
  TakeReserve();
  if (f_ReserveFd < 0) return rf_Failed;
  FdCloseVar(f_ReserveFd);
  int fd = B->Socket->Accept();
  const int e = B->Socket->LastError();
  const bool accepted = fd >= 0;
  SockCloseVar(fd);
  TakeReserve();
  if (accepted) {
    NoteShortage(Error, true);
    return rf_Refused;
  }
  // The connection went away meanwhile (others may still wait), or
  // another thread took the freed descriptor first (then the reserve may
  // be gone too).
  if (e == ECONNABORTED) return rf_Again;
  if (e == 0 || e == EAGAIN || e == EWOULDBLOCK || IsTransientAcceptError(e)) return rf_NonePending;
  return rf_Failed;
}

bool TSynapseListenerThread::InGuardBand(int Socket)
{
  const int32_t guard = f_DescriptorGuard.load();
  if (guard <= 0 || int64_t(Socket) < f_NoFileLimit - guard) return false;
  // The limit may have been raised since it was read.
  f_NoFileLimit = SoftNoFileLimit();
  return int64_t(Socket) >= f_NoFileLimit - guard;
}

void TSynapseListenerThread::NoteShortage(int Error, bool Refused)
{
  if (Refused) {
    ++f_ShortageRefused;
    f_RefusedTotal.fetch_add(1);
  }
  f_ShortageError = Error;
  f_ShortagePending = true;
  ReportShortage(false);
}

int32_t TSynapseListenerThread::ShortageReportDueIn()
{
  if (!f_ShortagePending) return -1;
  if (!f_ShortageReported) return 0;
  const uint32_t elapsed = TickElapsed(f_ShortageTick, GetTick32());
  return elapsed >= uint32_t(ShortageReportMs) ? 0 : int32_t(uint32_t(ShortageReportMs) - elapsed);
}

void TSynapseListenerThread::ReportShortage(bool Force)
{
  if (!f_ShortagePending || (!Force && ShortageReportDueIn() > 0)) return;
  std::u16string text = u"accept: " + ErrText(f_ShortageError);
  if (f_ShortageRefused > 0) text += u"; connections refused: " + Int64ToStrU(f_ShortageRefused);
  f_ShortagePending = false;
  f_ShortageRefused = 0;
  f_ShortageReported = true;
  f_ShortageTick = GetTick32();
  ReportError(text);
}

void TSynapseListenerThread::HandleAccepted(TSynapseBinding *B, int Socket)
{
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(Socket, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
    int e = errno;
    SockCloseVar(Socket);
    ReportError(u"getpeername: " + ErrText(e));
    return;
  }
  std::string peerRaw = SockAddrToRawAddr(peer, false);
  int peerPort = SockAddrPort(peer);
  if (peerRaw.empty() || peerPort == 0) {
    SockCloseVar(Socket);
    if (OnInvalidPeer) OnInvalidPeer();
    return;
  }
  sockaddr_storage local{};
  len = sizeof local;
  if (getsockname(Socket, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
    int e = errno;
    SockCloseVar(Socket);
    ReportError(u"getsockname: " + ErrText(e));
    return;
  }
  std::string localRaw = SockAddrToRawAddr(local, false);
  int localPort = SockAddrPort(local);
  if (B->OnAccept)
    B->OnAccept(Socket, peerRaw, peerPort, localRaw, localPort, B->Name);
  else
    SockCloseVar(Socket);
}
