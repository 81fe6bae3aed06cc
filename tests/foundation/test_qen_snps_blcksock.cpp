#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qen_sock.h"
#include "qen_snps_blcksock.h"
#include "qen_thread.h"
#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_waiter2_socket.h"
#include "zav_test_support.h"

extern char **environ;

// Everything here runs on the loopback address. The timeout target is a
// listening socket whose backlog is full, so that a further connect stays
// pending on this machine.

namespace {

// ---------------------------------------------------------------------------
// Plain descriptors for the test's own servers
// ---------------------------------------------------------------------------

// A listening socket whose backlog is full: connects to it stay pending.
struct TBlackHole {
  int Listener = -1;
  int Port = 0;
  std::vector<int> Fillers;
  TBlackHole()
  {
    Listener = ListenLoopback(0, Port);
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const sockaddr_in a = LoopbackAddr(Port);
      ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
      Fillers.push_back(fd);
    }
    usleep(50000);
  }
  ~TBlackHole()
  {
    for (int fd : Fillers) close(fd);
    if (Listener >= 0) close(Listener);
  }
};

bool ReadExact(int fd, size_t n, std::string &out, int timeoutMs)
{
  const TQenTick32 start = GetTick32();
  while (n > 0) {
    const int left = timeoutMs - static_cast<int>(TickElapsed(start, GetTick32()));
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char buf[512];
    const ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (r <= 0) return false;
    out.append(buf, size_t(r));
    n -= size_t(r);
  }
  return true;
}

void SendAll(int fd, const std::string &data)
{
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t r = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return;
    done += size_t(r);
  }
}

// Waits until the peer closes (bounded).
void DrainUntilClosed(int fd, int timeoutMs)
{
  std::string ignored;
  while (ReadExact(fd, 1, ignored, timeoutMs)) ignored.clear();
}

// A server thread on a loopback port for one connection. A derived class
// starts it from its constructor and joins it in its destructor.
class TOneConnectionServer : public TQenThread {
 public:
  int Port() const { return f_Port; }
  std::u16string PortText() const { return Utf8ToUtf16(std::to_string(f_Port)); }

 protected:
  TOneConnectionServer() { f_Listener = ListenLoopback(4, f_Port); }
  ~TOneConnectionServer() override
  {
    if (f_Listener >= 0) close(f_Listener);
  }
  // The connection that came within Ms, or -1.
  int AcceptOne(int ms)
  {
    pollfd p{f_Listener, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept4(f_Listener, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int f_Listener = -1;
  int f_Port = 0;
};

// ---------------------------------------------------------------------------
// A scripted proxy: accepts one connection and plays its steps
// ---------------------------------------------------------------------------

struct TStep {
  enum TKind { Read, ReadUntil, Send, Pause } Kind;
  std::string Data;  // bytes to send, or the terminator to read up to
  size_t Count = 0;  // bytes to read, or milliseconds to pause
};

TStep ReadN(size_t n) { return TStep{TStep::Read, {}, n}; }
TStep ReadTo(std::string t) { return TStep{TStep::ReadUntil, std::move(t), 0}; }
TStep Reply(std::string d) { return TStep{TStep::Send, std::move(d), 0}; }
TStep Pause(size_t ms) { return TStep{TStep::Pause, {}, ms}; }

class TScriptedProxy : public TOneConnectionServer {
 public:
  explicit TScriptedProxy(std::vector<TStep> steps) : f_Steps(std::move(steps)) { Start(); }
  ~TScriptedProxy() override { Join(); }
  // What the client sent (read after Join).
  const std::string &Received() const { return f_Received; }
  bool Finished() const { return f_Done; }

 protected:
  void Execute() override
  {
    const int fd = AcceptOne(5000);
    if (fd < 0) return;
    bool ok = true;
    for (const TStep &s : f_Steps) {
      if (!ok) break;
      switch (s.Kind) {
        case TStep::Read:
          ok = ReadExact(fd, s.Count, f_Received, 5000);
          break;
        case TStep::ReadUntil:
          do {
            ok = ReadExact(fd, 1, f_Received, 5000);
          } while (ok && (f_Received.size() < s.Data.size() ||
                          f_Received.compare(f_Received.size() - s.Data.size(), s.Data.size(), s.Data) != 0));
          break;
        case TStep::Send:
          SendAll(fd, s.Data);
          break;
        case TStep::Pause:
          usleep(static_cast<useconds_t>(s.Count * 1000));
          break;
      }
    }
    f_Done = ok;
    // Whatever else the client sends is recorded until it closes.
    std::string rest;
    while (ReadExact(fd, 1, rest, 3000)) {
    }
    f_Received += rest;
    close(fd);
  }

 private:
  std::vector<TStep> f_Steps;
  std::string f_Received;
  bool f_Done = false;
};

// A target server: greets the one connection it accepts with "HELLO\n".
class TGreeter : public TOneConnectionServer {
 public:
  TGreeter() { Start(); }
  ~TGreeter() override { Join(); }
  // Ends the wait for a connection when the client never reached the target.
  void Poke() const
  {
    const int fd = ConnectLoopback(Port());
    if (fd >= 0) close(fd);
  }

 protected:
  void Execute() override
  {
    const int fd = AcceptOne(8000);
    if (fd < 0) return;
    SendAll(fd, "HELLO\n");
    DrainUntilClosed(fd, 3000);
    close(fd);
  }
};

// ---------------------------------------------------------------------------
// The owner of a socket: one waiter, the wait hooks and the step loop
// ---------------------------------------------------------------------------

class TWaiterOwner {
 public:
  TWaiter2Socket Waiter{1};
  PWaiter2Resource Resource = nullptr;
  int HookCalls = 0;
  std::vector<int> Created;

  ~TWaiterOwner()
  {
    if (Resource) Waiter.Unregister(Resource);
  }

  void Attach(TSocksBlockSocket &s)
  {
    s.SetOnExtSocketCreated([this](TBlockSocket *, int fd) {
      Created.push_back(fd);
      if (Resource) Waiter.Unregister(Resource);
      Resource = Waiter.Register(nullptr, fd);
    });
    s.SetOnExtCanRead(Hook(wev_Read));
    s.SetOnExtCanWrite(Hook(wev_Write));
    s.SetOnExtCanConnect(Hook(wev_Connect));
  }

  // Waits for Mask at most Ms; Fired tells whether the descriptor came.
  TWaiterResult WaitFor(uint8_t mask, int32_t ms, bool &fired)
  {
    fired = false;
    Waiter.SetEvents(Resource, mask);
    TWaiter2WaitParams p;
    p.OnEvent = [&](TWaiter2EventContext &c) {
      if (c.Resource == Resource) fired = true;
    };
    p.TimeoutMs = ms;
    const TWaiterResult r = Waiter.Wait(p);
    Waiter.SetEvents(Resource, 0);
    return r;
  }

  THookExtWaitFor Hook(uint8_t mask)
  {
    return [this, mask](TBlockSocket *, uint32_t timeout, int32_t &err) {
      ++HookCalls;
      bool fired = false;
      const TWaiterResult r = WaitFor(mask, timeout == ExtWaitInfinite ? -1 : int32_t(timeout), fired);
      if (fired) return true;
      err = r == wr_Interrupt ? EINTR : (r == wr_Timeout ? ETIMEDOUT : Waiter.LastError());
      return false;
    };
  }

  // Runs the steps of an asynchronous connect until it ends.
  int Drive(TSocksBlockSocket &s, int result)
  {
    for (int guard = 0; result == AsyncPending && guard < 100; ++guard) {
      bool fired = false;
      WaitFor(static_cast<uint8_t>(s.AsyncEvents()), s.AsyncRemaining(), fired);
      result = fired ? s.AsyncConnectOnEvent() : s.AsyncConnectOnTimerAt(GetTick32());
    }
    return result;
  }
};

struct TStatusLog {
  std::vector<std::pair<THookSocketReason, std::u16string>> Items;
  THookSocketStatus Handler()
  {
    return [this](TBlockSocket *, THookSocketReason r, const std::u16string &v) { Items.emplace_back(r, v); };
  }
  bool Has(THookSocketReason r, const std::u16string &v) const
  {
    for (const auto &i : Items)
      if (i.first == r && i.second == v) return true;
    return false;
  }
  bool HasReason(THookSocketReason r) const
  {
    for (const auto &i : Items)
      if (i.first == r) return true;
    return false;
  }
};

enum TMode { mBlocking, mAsync };

std::u16string Port16(int port) { return Utf8ToUtf16(std::to_string(port)); }

std::u16string ErrorText(int err) { return SocketErrorText(err, SysErrorMessageU(err)); }

bool Blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// Reads what the target sent through an established tunnel.
std::string ReadThrough(TSocksBlockSocket &s, int n)
{
  return s.RecvBufferStr(n, 3000);
}

}  // namespace

// ===========================================================================
// Asynchronous direct connect through a waiter
// ===========================================================================

TEST(AsyncConnect, ListeningClosedAndSilentPorts)
{
  int listenPort = 0;
  const int listener = ListenLoopback(8, listenPort);
  ASSERT_GE(listener, 0);
  TBlackHole hole;
  ASSERT_GE(hole.Listener, 0);

  struct {
    const char *Name;
    int Port;
    int Timeout;
    int Result;
    int Error;
  } cases[] = {
      {"listening", listenPort, 3000, AsyncConnected, 0},
      {"closed", ClosedPort(), 3000, AsyncFailed, ECONNREFUSED},
      {"silent", hole.Port, 300, AsyncFailed, ETIMEDOUT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    TWaiterOwner owner;
    TTCPBlockSocket s;
    owner.Attach(s);
    int afterConnect = 0;
    s.SetOnAfterConnect([&](TBlockSocket *) { ++afterConnect; });
    s.SetNonBlockMode(true);
    s.SetConnectionTimeout(c.Timeout);
    const TQenTick32 start = GetTick32();
    int r = s.ConnectAsync(u"127.0.0.1", Port16(c.Port));
    EXPECT_EQ(r, AsyncPending);
    EXPECT_EQ(s.AsyncEvents(), wev_Connect);
    EXPECT_TRUE(s.AsyncDirect());
    ASSERT_EQ(owner.Created.size(), 1u);
    EXPECT_EQ(owner.Created[0], s.Socket());
    r = owner.Drive(s, r);
    const TQenTick32 took = TickElapsed(start, GetTick32());
    EXPECT_EQ(r, c.Result);
    EXPECT_EQ(s.LastError(), c.Error);
    s.AsyncConnectDone();
    EXPECT_FALSE(s.AsyncDirect());
    EXPECT_EQ(afterConnect, c.Result == AsyncConnected ? 1 : 0);
    if (c.Result == AsyncConnected) {
      EXPECT_EQ(s.GetRemoteSinPort(), c.Port);
      EXPECT_EQ(s.GetRemoteSinIP(), u"127.0.0.1");
      EXPECT_NE(s.GetLocalSinPort(), 0);
    }
    if (c.Error == ETIMEDOUT) {
      EXPECT_GE(took, 290u);
      EXPECT_LT(took, 3000u);
    }
  }
  close(listener);
}

TEST(AsyncConnect, OverIPv6Loopback)
{
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) close(fd);
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  const int port = ntohs(a.sin6_port);
  for (TMode mode : {mBlocking, mAsync}) {
    TWaiterOwner owner;
    TTCPBlockSocket s;
    owner.Attach(s);
    s.SetConnectionTimeout(2000);
    if (mode == mAsync) s.SetNonBlockMode(true);
    const int r = mode == mAsync ? owner.Drive(s, s.ConnectAsync(u"::1", Port16(port)))
                                 : (s.Connect(u"::1", Port16(port)), s.LastError() == 0 ? 0 : 1);
    EXPECT_EQ(r, AsyncConnected);
    EXPECT_TRUE(s.IP6Used());
    EXPECT_EQ(s.GetRemoteSinIP(), u"::1");
    EXPECT_EQ(s.GetRemoteSinPort(), port);
  }
  close(fd);
}

TEST(AsyncConnect, MisuseAndImmediateFailures)
{
  int port = 0;
  const int listener = ListenLoopback(8, port);
  {
    // Blocking mode: raised after the descriptor was created.
    TTCPBlockSocket s;
    s.SetConnectionTimeout(1000);
    try {
      s.ConnectAsync(u"127.0.0.1", Port16(port));
      FAIL() << "no exception";
    } catch (const EBlockSocketError &e) {
      EXPECT_EQ(e.Message(), u"Async connect not allowed with blocking mode");
    }
    EXPECT_NE(s.Socket(), -1);
  }
  {
    // No connect under way.
    TTCPBlockSocket s;
    EXPECT_THROW(s.AsyncConnectOnTimer(), EBlockSocketError);
    EXPECT_THROW(s.AsyncConnectOnEventAt(GetTick32()), EBlockSocketError);
  }
  {
    // ConnectionTimeout 0: fails at once with ETIMEDOUT, reported once.
    TTCPBlockSocket s;
    TStatusLog log;
    s.SetOnStatus(log.Handler());
    s.SetNonBlockMode(true);
    s.SetConnectionTimeout(0);
    EXPECT_EQ(s.ConnectAsync(u"127.0.0.1", Port16(port)), AsyncFailed);
    EXPECT_EQ(s.LastError(), ETIMEDOUT);
    int errors = 0;
    for (const auto &i : log.Items)
      if (i.first == HR_Error) {
        ++errors;
        EXPECT_EQ(i.second, ErrorText(ETIMEDOUT));
      }
    EXPECT_EQ(errors, 1);
  }
  {
    // A name that does not resolve fails at once with "Host not found".
    TTCPBlockSocket s;
    TStatusLog log;
    s.SetOnStatus(log.Handler());
    s.SetNonBlockMode(true);
    s.SetConnectionTimeout(1000);
    EXPECT_EQ(s.ConnectAsync(Utf8ToUtf16(std::string(64, 'a') + ".invalid"), u"1"), AsyncFailed);
    EXPECT_EQ(s.LastError(), SockErrHostNotFound);
    EXPECT_TRUE(log.Has(HR_Error, u"Socket error: Host not found"));
  }
  close(listener);
}

TEST(AsyncConnect, StepsFollowTheClock)
{
  int port = 0;
  const int listener = ListenLoopback(8, port);
  TStatusLog log;
  TTCPBlockSocket s;
  s.SetOnStatus(log.Handler());
  s.SetNonBlockMode(true);
  s.SetConnectionTimeout(1000);
  ASSERT_EQ(s.ConnectAsync(u"127.0.0.1", Port16(port)), AsyncPending);
  const TQenTick32 t0 = s.AsyncStartTick();
  EXPECT_EQ(s.AsyncRemaining(), 1000);

  // The timer before the limit: pending with the time left.
  EXPECT_EQ(s.AsyncConnectOnTimerAt(t0 + 400), AsyncPending);
  EXPECT_EQ(s.AsyncRemaining(), 600);
  EXPECT_EQ(s.AsyncEvents(), wev_Connect);
  EXPECT_EQ(s.AsyncConnectOnTimerAt(t0 + 999), AsyncPending);
  EXPECT_EQ(s.AsyncRemaining(), 1);

  // An event after the limit is a timeout even though the connect succeeded.
  usleep(50000);
  EXPECT_EQ(s.AsyncConnectOnEventAt(t0 + 1000), AsyncFailed);
  EXPECT_EQ(s.LastError(), ETIMEDOUT);
  EXPECT_TRUE(s.AsyncDirect());

  // The owner reports the failure through the status handler.
  s.AsyncConnectFail(s.LastError());
  EXPECT_FALSE(s.AsyncDirect());
  EXPECT_EQ(s.LastError(), ETIMEDOUT);
  EXPECT_TRUE(log.Has(HR_Error, ErrorText(ETIMEDOUT)));
  close(listener);
}

// ===========================================================================
// Blocking connect
// ===========================================================================

TEST(BlockingConnect, WithHooksAndTimeout)
{
  int port = 0;
  const int listener = ListenLoopback(8, port);
  TBlackHole hole;
  {
    // Through the hooks: the connect wait is the owner's.
    TWaiterOwner owner;
    TTCPBlockSocket s;
    owner.Attach(s);
    TStatusLog log;
    s.SetOnStatus(log.Handler());
    s.SetConnectionTimeout(2000);
    s.Connect(u"127.0.0.1", Port16(port));
    EXPECT_EQ(s.LastError(), 0);
    EXPECT_GE(owner.HookCalls, 1);
    EXPECT_TRUE(log.Has(HR_Connect, u"127.0.0.1:" + Port16(port)));
    EXPECT_TRUE(Blocking(s.Socket()));  // the mode it had before
    EXPECT_FALSE(s.NonBlockMode());
    // Data goes through the hooks too.
    s.SendString("ping");
    EXPECT_EQ(s.LastError(), 0);
  }
  {
    // Nobody answers: ETIMEDOUT after the timeout, the blocking mode kept.
    TWaiterOwner owner;
    TTCPBlockSocket s;
    owner.Attach(s);
    s.SetConnectionTimeout(300);
    const TQenTick32 start = GetTick32();
    s.Connect(u"127.0.0.1", Port16(hole.Port));
    const TQenTick32 took = TickElapsed(start, GetTick32());
    EXPECT_EQ(s.LastError(), ETIMEDOUT);
    EXPECT_GE(took, 290u);
    EXPECT_LT(took, 3000u);
    EXPECT_TRUE(Blocking(s.Socket()));
  }
  {
    // Without hooks, a socket in non-blocking mode stays so.
    TTCPBlockSocket s;
    s.SetNonBlockMode(true);
    s.SetConnectionTimeout(300);
    s.Connect(u"127.0.0.1", Port16(hole.Port));
    EXPECT_EQ(s.LastError(), ETIMEDOUT);
    EXPECT_FALSE(Blocking(s.Socket()));
  }
  {
    // An interrupted wait is EINTR.
    TWaiterOwner owner;
    TTCPBlockSocket s;
    owner.Attach(s);
    s.SetConnectionTimeout(3000);
    owner.Waiter.Interrupt();
    s.Connect(u"127.0.0.1", Port16(hole.Port));
    EXPECT_EQ(s.LastError(), EINTR);
  }
  {
    // Plain connects: refused, and with RaiseExcept an ESynapseError.
    TTCPBlockSocket s;
    s.Connect(u"127.0.0.1", Port16(ClosedPort()));
    EXPECT_EQ(s.LastError(), ECONNREFUSED);
    EXPECT_EQ(s.LastErrorDesc(), SysErrorMessageU(ECONNREFUSED));
    TTCPBlockSocket r;
    r.SetRaiseExcept(true);
    try {
      r.Connect(u"127.0.0.1", Port16(ClosedPort()));
      FAIL() << "no exception";
    } catch (const ESynapseError &e) {
      EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
    }
  }
  close(listener);
}

TEST(BlockingConnect, SocketCreatedBeforeItsStatus)
{
  int port = 0;
  const int listener = ListenLoopback(8, port);
  std::vector<std::string> order;
  TTCPBlockSocket s;
  s.SetOnExtSocketCreated([&](TBlockSocket *sender, int fd) {
    EXPECT_EQ(sender, &s);
    EXPECT_GE(fd, 0);
    order.push_back("created");
  });
  s.SetOnStatus([&](TBlockSocket *, THookSocketReason r, const std::u16string &) {
    if (r == HR_SocketCreate) order.push_back("status");
  });
  s.Connect(u"127.0.0.1", Port16(port));
  EXPECT_EQ(order, (std::vector<std::string>{"created", "status"}));
  close(listener);
}

// ===========================================================================
// Data: exact reads
// ===========================================================================

TEST(SocketData, LineReadsLeaveTheRestInTheSocket)
{
  TScriptedProxy peer({Reply("first line\r\nsecond\nHELLO"), ReadN(2)});
  TTCPBlockSocket s;
  s.Connect(u"127.0.0.1", peer.PortText());
  ASSERT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.RecvTerminated(3000, "\r\n"), "first line");
  EXPECT_EQ(s.RecvTerminated(3000, "\n"), "second");
  // What followed the line is still there for a plain read of the descriptor.
  std::string rest;
  ASSERT_TRUE(ReadExact(s.Socket(), 5, rest, 3000));
  EXPECT_EQ(rest, "HELLO");
  // Nothing more: the read times out.
  EXPECT_EQ(s.RecvBufferStr(1, 100), "");
  EXPECT_EQ(s.LastError(), ETIMEDOUT);
  s.SendString("ok");
  s.CloseSocket();
}

// ===========================================================================
// HTTP CONNECT against a scripted proxy
// ===========================================================================

namespace {

struct TTunnelRun {
  int Result = -1;  // 0 connected, 1 failed
  int Error = 0;
  TStatusLog Status;
  std::vector<std::pair<TSocketProxyType, std::u16string>> ProxyStatus;
  int AnswerCode = -100;
  std::string AnswerText;
};

// The socket goes through the proxy of TYPE at 127.0.0.1:ProxyPort.
void SetupProxy(TTCPBlockSocket &s, TZAVProxyType type, int proxyPort, const std::u16string &user,
                const std::u16string &pass)
{
  TZAVConnectionParams p;
  p.ConnectTimeout = 2000;
  p.ProxyConnectTimeout = 2000;
  p.ProxyType = type;
  p.ProxyAddress = u"127.0.0.1";
  p.ProxyPort = proxyPort;
  p.ProxyUser = user;
  p.ProxyPassword = pass;
  ApplyConnectionParams(s, p);
}

void SetupHttp(TTCPBlockSocket &s, int proxyPort, const std::u16string &user, const std::u16string &pass)
{
  SetupProxy(s, ZAV_PROXY_TYPE_HTTP, proxyPort, user, pass);
}

void Hook(TTCPBlockSocket &s, TTunnelRun &run)
{
  s.SetOnStatus(run.Status.Handler());
  s.SetOnProxyStatus([&run](TBlockSocket *, TSocketProxyType t, THookSocketReason r, const std::u16string &v) {
    if (r == HR_Error) run.ProxyStatus.emplace_back(t, v);
  });
  s.SetOnHTTPTunnelConnectAnswer([&run](TBlockSocket *, int32_t code, const std::string &text) {
    run.AnswerCode = code;
    run.AnswerText = text;
  });
}

int RunConnect(TMode mode, TWaiterOwner &owner, TTCPBlockSocket &s, const std::u16string &host,
               const std::u16string &port)
{
  if (mode == mBlocking) {
    s.Connect(host, port);
    return s.LastError() == 0 ? AsyncConnected : AsyncFailed;
  }
  s.SetNonBlockMode(true);
  int r = owner.Drive(s, s.ConnectAsync(host, port));
  s.AsyncConnectDone();
  return r;
}

}  // namespace

TEST(HttpTunnel, AnswersOfTheProxy)
{
  struct {
    const char *Answer;
    int Result;
    int Code;
    const char *Text;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\nProxy-agent: test\r\n\r\nHELLO\n", AsyncConnected, 200,
       "Connection established"},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", AsyncFailed, 407, "Proxy Authentication Required"},
      {"HTTP/1.1 504 Gateway Timeout\r\n\r\n", AsyncFailed, 504, "Gateway Timeout"},
      {"OK\r\n\r\n", AsyncFailed, -1, ""},
      {"HTTP/1.1 2x0 Odd\r\n\r\n", AsyncFailed, -1, "Odd"},
  };
  for (TMode mode : {mBlocking, mAsync}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(mode == mBlocking ? "blocking " : "async ") + c.Answer);
      TScriptedProxy proxy({ReadTo("\r\n\r\n"), Reply(c.Answer)});
      TWaiterOwner owner;
      TTCPBlockSocket s;
      owner.Attach(s);
      SetupHttp(s, proxy.Port(), u"", u"");
      TTunnelRun run;
      Hook(s, run);
      run.Result = RunConnect(mode, owner, s, u"target.example", u"10025");
      EXPECT_EQ(run.Result, c.Result);
      EXPECT_EQ(run.AnswerCode, c.Code);
      EXPECT_EQ(run.AnswerText, c.Text);
      if (c.Result == AsyncConnected) {
        EXPECT_EQ(s.LastError(), 0);
        EXPECT_TRUE(s.HTTPTunnel());
        EXPECT_EQ(s.HTTPTunnelRemoteIP(), u"target.example");
        EXPECT_EQ(s.HTTPTunnelRemotePort(), 10025);
        // The target's first bytes are not swallowed by the header reads.
        EXPECT_EQ(ReadThrough(s, 6), "HELLO\n");
      } else {
        EXPECT_EQ(s.LastError(), ECONNREFUSED);
        EXPECT_FALSE(s.HTTPTunnel());
        if (mode == mBlocking && c.Code == 504) {
          // A blocking 504 goes to the status handler, other refusals to the
          // proxy handler.
          EXPECT_TRUE(run.Status.Has(HR_Error, SysErrorMessageU(ECONNREFUSED)));
          EXPECT_TRUE(run.ProxyStatus.empty());
        } else {
          // In steps every report of the exchange goes to the proxy handler.
          ASSERT_FALSE(run.ProxyStatus.empty());
          EXPECT_EQ(run.ProxyStatus[0].first, spt_HttpProxy);
          EXPECT_EQ(run.ProxyStatus[0].second,
                    mode == mAsync ? ErrorText(ECONNREFUSED) : SysErrorMessageU(ECONNREFUSED));
        }
      }
      // The owner's status handler and timeout are back after the attempt.
      EXPECT_EQ(s.ConnectionTimeout(), 2000);
      EXPECT_EQ(s.HttpProxyState(), 0);
      s.CloseSocket();
      proxy.Join();
      EXPECT_EQ(proxy.Received(), "CONNECT target.example:10025 HTTP/1.0\r\n\r\n");
    }
  }
}

TEST(HttpTunnel, RequestLines)
{
  struct {
    std::u16string Host;
    std::u16string User;
    std::u16string Pass;
    std::string Request;
  } cases[] = {
      {u"target.example", u"alice", u"s3cr:et",
       "CONNECT target.example:10025 HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6czNjcjpldA==\r\n\r\n"},
      // A password without a user name sends no authorization.
      {u"target.example", u"", u"secret", "CONNECT target.example:10025 HTTP/1.0\r\n\r\n"},
      {u"2001:db8::1", u"", u"", "CONNECT [2001:db8::1]:10025 HTTP/1.0\r\n\r\n"},
      {u"bücher.example", u"", u"", "CONNECT xn--bcher-kva.example:10025 HTTP/1.0\r\n\r\n"},
  };
  for (TMode mode : {mBlocking, mAsync}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.Request);
      TScriptedProxy proxy({ReadTo("\r\n\r\n"), Reply("HTTP/1.0 200 OK\r\n\r\n")});
      TWaiterOwner owner;
      TTCPBlockSocket s;
      owner.Attach(s);
      SetupHttp(s, proxy.Port(), c.User, c.Pass);
      TTunnelRun run;
      Hook(s, run);
      std::vector<std::u16string> proxyValues;
      s.SetOnProxyStatus([&](TBlockSocket *, TSocketProxyType, THookSocketReason, const std::u16string &v) {
        proxyValues.push_back(v);
      });
      EXPECT_EQ(RunConnect(mode, owner, s, c.Host, u"10025"), AsyncConnected);
      s.CloseSocket();
      proxy.Join();
      EXPECT_EQ(proxy.Received(), c.Request);
      // Credentials never reach a status report.
      if (!c.Pass.empty()) {
        for (const auto &i : run.Status.Items) EXPECT_EQ(i.second.find(c.Pass), std::u16string::npos);
        for (const auto &v : proxyValues) EXPECT_EQ(v.find(c.Pass), std::u16string::npos);
      }
    }
  }
}

TEST(HttpTunnel, SilentProxyTimesOut)
{
  for (TMode mode : {mBlocking, mAsync}) {
    SCOPED_TRACE(mode == mBlocking ? "blocking" : "async");
    TScriptedProxy proxy({ReadTo("\r\n\r\n"), Pause(1500)});
    TWaiterOwner owner;
    TTCPBlockSocket s;
    owner.Attach(s);
    SetupHttp(s, proxy.Port(), u"", u"");
    s.SetHTTPTunnelTimeout(300);
    const TQenTick32 start = GetTick32();
    EXPECT_EQ(RunConnect(mode, owner, s, u"target.example", u"1"), AsyncFailed);
    const TQenTick32 took = TickElapsed(start, GetTick32());
    EXPECT_EQ(s.LastError(), ETIMEDOUT);
    EXPECT_GE(took, 290u);
    EXPECT_LT(took, 1400u);
    s.CloseSocket();
  }
}

TEST(HttpTunnel, ProxyNotListeningAndMisuse)
{
  for (TMode mode : {mBlocking, mAsync}) {
    TWaiterOwner owner;
    TTCPBlockSocket s;
    owner.Attach(s);
    SetupHttp(s, ClosedPort(), u"", u"");
    TTunnelRun run;
    Hook(s, run);
    EXPECT_EQ(RunConnect(mode, owner, s, u"target.example", u"1"), AsyncFailed);
    EXPECT_EQ(s.LastError(), ECONNREFUSED);
    // The proxy's own failure is reported as the proxy's.
    ASSERT_FALSE(run.ProxyStatus.empty());
    EXPECT_EQ(run.ProxyStatus[0].first, spt_HttpProxy);
    EXPECT_EQ(s.ConnectionTimeout(), 2000);
  }
  {
    // Steps of a state that is not running.
    TTCPBlockSocket s;
    SetupHttp(s, 1, u"", u"");
    try {
      s.AsyncConnectOnEvent();
      FAIL() << "no exception";
    } catch (const EBlockSocketError &e) {
      EXPECT_EQ(e.Message(), u"Invalid http proxy async status");
    }
    // The proxy status handler is only for proxy connects.
    TTCPBlockSocket d;
    EXPECT_THROW(d.ProxyStatusRedirect(&d, HR_Connect, u"x"), EBlockSocketError);
  }
}

// ===========================================================================
// SOCKS against a scripted proxy
// ===========================================================================

namespace {

std::string B(std::initializer_list<int> bytes)
{
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

TEST(SocksProxy, ScriptedExchanges)
{
  // Port 10025 is 0x27 0x29.
  const std::string ok4 = B({0, 90, 0x27, 0x29, 192, 0, 2, 7});
  const std::string ok5 = B({5, 0, 0, 1, 192, 0, 2, 7, 0x27, 0x29});
  struct {
    const char *Name;
    TZAVProxyType Type;
    std::u16string User, Pass, Host;
    std::vector<TStep> Script;
    std::string Sent;  // everything the client sent
    int Result;
    int Error;
  } cases[] = {
      {"socks4 address", ZAV_PROXY_TYPE_SOCKS4, u"bob", u"", u"192.0.2.7",
       {ReadN(12), Reply(ok4)},
       B({4, 1, 0x27, 0x29, 192, 0, 2, 7}) + "bob" + B({0}), AsyncConnected, 0},
      {"socks4a name", ZAV_PROXY_TYPE_SOCKS4, u"", u"", u"target.example",
       {ReadN(24), Reply(ok4)},
       B({4, 1, 0x27, 0x29, 0, 0, 0, 1, 0}) + "target.example" + B({0}), AsyncConnected, 0},
      {"socks4 rejected", ZAV_PROXY_TYPE_SOCKS4, u"", u"", u"192.0.2.7",
       {ReadN(9), Reply(B({0, 91, 0, 0, 0, 0, 0, 0}))},
       B({4, 1, 0x27, 0x29, 192, 0, 2, 7, 0}), AsyncFailed, SockErrSocksRefused},
      // 0 is success for SOCKS5 only.
      {"socks4 code 0", ZAV_PROXY_TYPE_SOCKS4, u"", u"", u"192.0.2.7",
       {ReadN(9), Reply(B({0, 0, 0, 0, 0, 0, 0, 0}))},
       B({4, 1, 0x27, 0x29, 192, 0, 2, 7, 0}), AsyncFailed, SockErrSocksRefused},
      {"socks5 name", ZAV_PROXY_TYPE_SOCKS5, u"", u"", u"target.example",
       {ReadN(3), Reply(B({5, 0})), ReadN(21), Reply(ok5)},
       B({5, 1, 0}) + B({5, 1, 0, 3, 14}) + "target.example" + B({0x27, 0x29}), AsyncConnected, 0},
      {"socks5 ipv6", ZAV_PROXY_TYPE_SOCKS5, u"", u"", u"2001:db8::1",
       {ReadN(3), Reply(B({5, 0})), ReadN(22), Reply(B({5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 2, 0x27, 0x29}))},
       B({5, 1, 0, 5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x27, 0x29}), AsyncConnected,
       0},
      {"socks5 login", ZAV_PROXY_TYPE_SOCKS5, u"alice", u"pw", u"192.0.2.7",
       {ReadN(4), Reply(B({5, 2})), ReadN(10), Reply(B({1, 0})), ReadN(10),
        Reply(B({5, 0, 0, 3, 4}) + "host" + B({0x27, 0x29}))},
       B({5, 2, 2, 0, 1, 5}) + "alice" + B({2}) + "pw" + B({5, 1, 0, 1, 192, 0, 2, 7, 0x27, 0x29}), AsyncConnected,
       0},
      // The exchange stops at a refused login or method: no request follows.
      {"socks5 login refused", ZAV_PROXY_TYPE_SOCKS5, u"alice", u"pw", u"192.0.2.7",
       {ReadN(4), Reply(B({5, 2})), ReadN(10), Reply(B({1, 1}))},
       B({5, 2, 2, 0, 1, 5}) + "alice" + B({2}) + "pw", AsyncFailed, SockErrSocksRefused},
      {"socks5 no method", ZAV_PROXY_TYPE_SOCKS5, u"", u"", u"192.0.2.7",
       {ReadN(3), Reply(B({5, 0xFF}))},
       B({5, 1, 0}), AsyncFailed, SockErrSocksRefused},
      {"socks5 login not offered", ZAV_PROXY_TYPE_SOCKS5, u"", u"", u"192.0.2.7",
       {ReadN(3), Reply(B({5, 2}))},
       B({5, 1, 0}), AsyncFailed, SockErrSocksRefused},
      // 90 is success for SOCKS4 only.
      {"socks5 code 90", ZAV_PROXY_TYPE_SOCKS5, u"", u"", u"192.0.2.7",
       {ReadN(3), Reply(B({5, 0})), ReadN(10), Reply(B({5, 90, 0, 1, 0, 0, 0, 0, 0, 0}))},
       B({5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 7, 0x27, 0x29}), AsyncFailed, SockErrSocksRefused},
      {"socks5 bad address type", ZAV_PROXY_TYPE_SOCKS5, u"", u"", u"192.0.2.7",
       {ReadN(3), Reply(B({5, 0})), ReadN(10), Reply(B({5, 0, 0, 9, 0, 0, 0, 0, 0, 0}))},
       B({5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 7, 0x27, 0x29}), AsyncFailed, SockErrSocksRefused},
      // Fields over 255 bytes are refused, never cut into their length byte.
      {"socks5 long user", ZAV_PROXY_TYPE_SOCKS5, std::u16string(256, u'u'), u"pw", u"192.0.2.7",
       {},
       "", AsyncFailed, EINVAL},
      {"socks5 long password", ZAV_PROXY_TYPE_SOCKS5, u"alice", std::u16string(300, u'p'), u"192.0.2.7",
       {},
       "", AsyncFailed, EINVAL},
      {"socks5 long name", ZAV_PROXY_TYPE_SOCKS5, u"", u"", std::u16string(252, u'a') + u".com",
       {ReadN(3), Reply(B({5, 0}))},
       B({5, 1, 0}), AsyncFailed, EINVAL},
  };
  for (TMode mode : {mBlocking, mAsync}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(mode == mBlocking ? "blocking " : "async ") + c.Name);
      TScriptedProxy proxy(c.Script);
      TWaiterOwner owner;
      TTCPBlockSocket s;
      owner.Attach(s);
      SetupProxy(s, c.Type, proxy.Port(), c.User, c.Pass);
      TStatusLog log;
      s.SetOnStatus(log.Handler());
      const int r = RunConnect(mode, owner, s, c.Host, u"10025");
      EXPECT_EQ(r, c.Result);
      EXPECT_EQ(s.LastError(), c.Error);
      EXPECT_EQ(s.UsingSocks() && r == AsyncConnected, r == AsyncConnected);
      if (r == AsyncConnected) {
        EXPECT_EQ(s.SocksRemoteIP(), c.Host);
        EXPECT_EQ(s.SocksRemotePort(), 10025);
        EXPECT_EQ(s.SocksResponsePort(), 10025);
      }
      EXPECT_EQ(s.ConnectionTimeout(), 2000);
      EXPECT_EQ(s.SocksProxyState(), 0);
      s.CloseSocket();
      proxy.Join();
      EXPECT_EQ(proxy.Received(), c.Sent);
      for (const auto &i : log.Items) {
        if (!c.Pass.empty()) {
          EXPECT_EQ(i.second.find(c.Pass), std::u16string::npos);
        }
      }
    }
  }
}

TEST(SocksProxy, SilentProxyAndTimerSteps)
{
  // The greeting is never answered: ETIMEDOUT within the SOCKS timeout.
  TScriptedProxy proxy({ReadN(3), Pause(1500)});
  TWaiterOwner owner;
  TTCPBlockSocket s;
  owner.Attach(s);
  SetupProxy(s, ZAV_PROXY_TYPE_SOCKS5, proxy.Port(), u"", u"");
  s.SetSocksTimeout(300);
  s.SetNonBlockMode(true);
  const TQenTick32 start = GetTick32();
  const int r = owner.Drive(s, s.ConnectAsync(u"192.0.2.7", u"1"));
  const TQenTick32 took = TickElapsed(start, GetTick32());
  EXPECT_EQ(r, AsyncFailed);
  EXPECT_EQ(s.LastError(), ETIMEDOUT);
  EXPECT_GE(took, 290u);
  EXPECT_LT(took, 1400u);
  // The plain timer step is not there for SOCKS.
  EXPECT_THROW(s.AsyncConnectOnTimer(), ENotImplemented);
  s.AsyncConnectFail(s.LastError());
  EXPECT_EQ(s.ConnectionTimeout(), 2000);
  s.CloseSocket();
}

// ===========================================================================
// Connection parameters
// ===========================================================================

TEST(ConnectionParams, ApplyCopiesAndClears)
{
  TTCPBlockSocket s;
  s.SetRaiseExcept(true);
  s.SetStopFlag(true);
  TZAVConnectionParams p;
  p.ConnectTimeout = 1234;
  p.ProxyConnectTimeout = 777;
  p.ProxyType = ZAV_PROXY_TYPE_HTTP;
  p.ProxyAddress = u"proxy.example";
  p.ProxyPort = 3128;
  p.ProxyUser = u"u";
  p.ProxyPassword = u"p";
  p.PreferIPv4 = false;
  ApplyConnectionParams(s, p);
  EXPECT_EQ(s.ConnectionTimeout(), 1234);
  EXPECT_FALSE(s.PreferIP4());
  EXPECT_FALSE(s.RaiseExcept());
  EXPECT_FALSE(s.StopFlag());
  EXPECT_EQ(s.HTTPTunnelIP(), u"proxy.example");
  EXPECT_EQ(s.HTTPTunnelPort(), u"3128");
  EXPECT_EQ(s.HTTPTunnelUser(), u"u");
  EXPECT_EQ(s.HTTPTunnelPass(), u"p");
  EXPECT_EQ(s.HTTPTunnelTimeout(), 777);
  EXPECT_EQ(s.SocksIP(), u"");

  p.ProxyType = ZAV_PROXY_TYPE_SOCKS4;
  p.ProxyUser = u"";
  ApplyConnectionParams(s, p);
  EXPECT_EQ(s.HTTPTunnelIP(), u"");
  EXPECT_EQ(s.HTTPTunnelUser(), u"");
  EXPECT_EQ(s.SocksIP(), u"proxy.example");
  EXPECT_EQ(s.SocksPort(), u"3128");
  EXPECT_EQ(s.SocksType(), ST_Socks4);
  EXPECT_EQ(s.SocksTimeout(), 777);
  EXPECT_TRUE(s.SocksResolver());
  EXPECT_EQ(s.SocksUsername(), u"");
  EXPECT_EQ(s.SocksPassword(), u"");  // no password without a user

  p.ProxyType = ZAV_PROXY_TYPE_SOCKS5;
  ApplyConnectionParams(s, p);
  EXPECT_EQ(s.SocksType(), ST_Socks5);

  for (TZAVProxyType t : {ZAV_PROXY_TYPE_SYSTEM, ZAV_PROXY_TYPE_NONE, static_cast<TZAVProxyType>(9)}) {
    p.ProxyType = t;
    p.ProxyUser = u"u";
    ApplyConnectionParams(s, p);
    EXPECT_EQ(s.SocksIP(), u"");
    EXPECT_EQ(s.SocksUsername(), u"");
    EXPECT_EQ(s.HTTPTunnelIP(), u"");
    EXPECT_EQ(s.HTTPTunnelUser(), u"");
  }
}

// ===========================================================================
// Real proxies on loopback
// ===========================================================================

namespace {

std::string FindProgram(const std::string &name)
{
  const char *path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  p += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const std::string full = dir + "/" + name;
      if (access(full.c_str(), X_OK) == 0) return full;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::string();
}

bool PortAccepts(int port)
{
  const int fd = ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// A proxy program started from an argument vector, stopped by its pid.
class TProxyProgram {
 public:
  TProxyProgram(const std::string &program, std::vector<std::string> args, int port)
  {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&f_Pid, program.c_str(), &fa, &attr, argv.data(), environ) != 0) f_Pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    for (int i = 0; i < 100 && f_Pid > 0; ++i) {
      if (PortAccepts(port)) {
        f_Up = true;
        break;
      }
      usleep(50000);
    }
  }
  ~TProxyProgram()
  {
    if (f_Pid > 0) {
      kill(f_Pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 40; ++i) {
        if (waitpid(f_Pid, &status, WNOHANG) == f_Pid) return;
        usleep(50000);
      }
      kill(f_Pid, SIGKILL);
      waitpid(f_Pid, &status, 0);
    }
  }
  bool Up() const { return f_Up; }

 private:
  pid_t f_Pid = -1;
  bool f_Up = false;
};

}  // namespace

TEST(RealProxies, MicrosocksSocks5)
{
  const std::string program = FindProgram("microsocks");
  if (program.empty()) GTEST_SKIP() << "microsocks is not installed (apt-get install microsocks)";
  const int port = ClosedPort();
  TProxyProgram proxy(program, {"-i", "127.0.0.1", "-p", std::to_string(port), "-u", "zuser", "-P", "zpass"}, port);
  ASSERT_TRUE(proxy.Up()) << "microsocks did not start";

  struct {
    const char *Name;
    std::u16string User, Pass, Host;
    int Result;
    int Error;
  } cases[] = {
      {"login, address", u"zuser", u"zpass", u"127.0.0.1", AsyncConnected, 0},
      {"login, name resolved by the proxy", u"zuser", u"zpass", u"localhost", AsyncConnected, 0},
      {"wrong password", u"zuser", u"wrong", u"127.0.0.1", AsyncFailed, SockErrSocksRefused},
      {"no login offered", u"", u"", u"127.0.0.1", AsyncFailed, SockErrSocksRefused},
  };
  for (TMode mode : {mBlocking, mAsync}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(mode == mBlocking ? "blocking " : "async ") + c.Name);
      TGreeter target;
      TWaiterOwner owner;
      TTCPBlockSocket s;
      owner.Attach(s);
      SetupProxy(s, ZAV_PROXY_TYPE_SOCKS5, port, c.User, c.Pass);
      EXPECT_EQ(RunConnect(mode, owner, s, c.Host, target.PortText()), c.Result);
      EXPECT_EQ(s.LastError(), c.Error);
      if (c.Result == AsyncConnected) {
        EXPECT_EQ(ReadThrough(s, 6), "HELLO\n");
      }
      s.CloseSocket();
      if (c.Result != AsyncConnected) target.Poke();
    }
  }
}

TEST(RealProxies, TinyproxyHttpConnect)
{
  const std::string program = FindProgram("tinyproxy");
  if (program.empty()) GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy)";
  ScratchDir scratch("qen_proxy_test");
  const std::string dir = scratch.Path();
  const int port = ClosedPort();
  {
    std::ofstream conf(dir + "/tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 8\nLogLevel Error\n"
         << "LogFile \"" << dir << "/tinyproxy.log\"\nPidFile \"" << dir << "/tinyproxy.pid\"\n"
         << "Allow 127.0.0.1\nBasicAuth zuser zpass\n";
  }
  {
    TProxyProgram proxy(program, {"-d", "-c", dir + "/tinyproxy.conf"}, port);
    ASSERT_TRUE(proxy.Up()) << "tinyproxy did not start";
    struct {
      const char *Name;
      std::u16string User, Pass;
      int Result;
      int Code;
    } cases[] = {
        {"with login", u"zuser", u"zpass", AsyncConnected, 200},
        {"without login", u"", u"", AsyncFailed, 407},
    };
    for (TMode mode : {mBlocking, mAsync}) {
      for (const auto &c : cases) {
        SCOPED_TRACE(std::string(mode == mBlocking ? "blocking " : "async ") + c.Name);
        TGreeter target;
        TWaiterOwner owner;
        TTCPBlockSocket s;
        owner.Attach(s);
        SetupHttp(s, port, c.User, c.Pass);
        TTunnelRun run;
        Hook(s, run);
        EXPECT_EQ(RunConnect(mode, owner, s, u"127.0.0.1", target.PortText()), c.Result);
        EXPECT_EQ(run.AnswerCode, c.Code);
        if (c.Result == AsyncConnected) {
          EXPECT_TRUE(s.HTTPTunnel());
          EXPECT_EQ(ReadThrough(s, 6), "HELLO\n");
        } else {
          EXPECT_EQ(s.LastError(), ECONNREFUSED);
        }
        s.CloseSocket();
        if (c.Result != AsyncConnected) target.Poke();
      }
    }
  }
}
