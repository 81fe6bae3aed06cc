#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qen_exception.h"
#include "qen_snps_listen_thread.h"
#include "qen_snps_types.h"
#include "qen_sock.h"
#include "qen_utf8.h"
#include "zav_test_support.h"

namespace {

bool WaitFor(const std::function<bool()> &cond, int ms = 5000)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

std::string Loop4()
{
  return std::string("\x7f\x00\x00\x01", 4);
}

// Connects to 127.0.0.1:Port; -1 when refused.
int Connect4(int port, int *localPort = nullptr)
{
  const int c = ConnectLoopback(port);
  if (c >= 0 && localPort) *localPort = LocalPort(c);
  return c;
}

std::u16string U(int n)
{
  return Utf8ToUtf16(std::to_string(n));
}

struct Accepted {
  int socket;
  std::string peer;
  int32_t peerPort;
  std::string local;
  int32_t localPort;
  std::u16string name;
};

// Records every event of a listener.
struct Events {
  std::mutex m;
  std::vector<Accepted> accepted;
  std::vector<std::u16string> errors;
  std::vector<std::pair<std::u16string, std::u16string>> bindErrors;  // (address, message)
  std::map<std::u16string, int> listeningPorts;                       // binding name -> port
  std::atomic<int> startAll{0}, stopAll{0}, listening{0}, closed{0}, invalidPeer{0}, threadEnd{0};

  void Wire(TSynapseListenerThread &l)
  {
    l.OnStartAll = [this](TSynapseListenerThread *) { ++startAll; };
    l.OnStopAll = [this](TSynapseListenerThread *) { ++stopAll; };
    l.OnBindingListening = [this](TSynapseListenerThread *, TSynapseBinding *b) {
      std::lock_guard<std::mutex> g(m);
      listeningPorts[b->Name] = b->Socket->GetLocalSinPort();
      ++listening;
    };
    l.OnBindingClosed = [this](TSynapseListenerThread *, TSynapseBinding *) { ++closed; };
    l.OnBindError = [this](TSynapseListenerThread *, TSynapseBinding *b, const Exception &e) {
      std::lock_guard<std::mutex> g(m);
      bindErrors.emplace_back(b->Address, e.Message());
    };
    l.OnError = [this](TSynapseListenerThread *, const std::u16string &t) {
      std::lock_guard<std::mutex> g(m);
      errors.push_back(t);
    };
    l.OnInvalidPeer = [this] { ++invalidPeer; };
    l.OnThreadEnd = [this](TSynapseListenerThread *) { ++threadEnd; };
  }
  TSynapseAcceptEvent Acceptor()
  {
    return [this](int s, const std::string &peer, int32_t pp, const std::string &local, int32_t lp,
                  const std::u16string &name) {
      std::lock_guard<std::mutex> g(m);
      accepted.push_back({s, peer, pp, local, lp, name});
    };
  }
  size_t AcceptedCount()
  {
    std::lock_guard<std::mutex> g(m);
    return accepted.size();
  }
  int Port(const std::u16string &name)
  {
    std::lock_guard<std::mutex> g(m);
    auto it = listeningPorts.find(name);
    return it == listeningPorts.end() ? 0 : it->second;
  }
  ~Events()
  {
    for (auto &a : accepted) close(a.socket);
  }
};

}  // namespace

TEST(ListenerTypes, IPVersionTexts)
{
  EXPECT_EQ(SynapseListenerIPVersionText(ipver_46), u"46");
  EXPECT_EQ(SynapseListenerIPVersionText(ipver_4), u"4");
  EXPECT_EQ(SynapseListenerIPVersionText(ipver_6), u"6");
  EXPECT_EQ(SynapseListenerIPVersionText(TSynapseListenerIPVersions(3)), u"");
}

TEST(Listener, BindingSetsOfTheHelpers)
{
  TSynapseListenerThread l(0);
  l.AddAnyBindings(u"Client", u"10023", ipver_46, nullptr);
  l.AddAnyBindings(u"Client", u"10024", ipver_4, nullptr);
  l.AddAnyBindings(u"Client", u"10025", ipver_6, nullptr);
  l.AddLoopbackBindings(u"Command", u"10026", ipver_46, nullptr);
  l.AddLoopbackBindings(u"Command", u"10027", ipver_6, nullptr);
  l.AddLoopbackBindings(u"Command", u"10028", ipver_4, nullptr);
  struct Want {
    const char16_t *name, *address, *port;
    bool ipv6, v6only;
  };
  const std::vector<Want> want = {
      {u"Client", u"::0", u"10023", true, true},       {u"Client", u"0.0.0.0", u"10023", false, false},
      {u"Client", u"0.0.0.0", u"10024", false, false}, {u"Client", u"::0", u"10025", true, true},
      {u"Command", u"::1", u"10026", true, true},      {u"Command", u"127.0.0.1", u"10026", false, false},
      {u"Command", u"::1", u"10027", true, true},      {u"Command", u"127.0.0.1", u"10028", false, false},
  };
  auto got = l.GetBindings();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]->Name, want[i].name) << i;
    EXPECT_EQ(got[i]->Address, want[i].address) << i;
    EXPECT_EQ(got[i]->Port, want[i].port) << i;
    EXPECT_EQ(got[i]->IPv6, want[i].ipv6) << i;
    EXPECT_EQ(got[i]->V6Only, want[i].v6only) << i;
    EXPECT_FALSE(got[i]->Socket);
  }
  EXPECT_EQ(l.Backlog(), 1024);
}

TEST(Listener, AcceptsOnSeveralBindingsAndStopsAndStartsAgain)
{
  Events ev;
  {
    TSynapseListenerThread l(1);
    ev.Wire(l);
    l.Start();
    ASSERT_TRUE(WaitFor([&] { return l.Running(); }));
    l.AddNewBinding(u"Client", u"127.0.0.1", u"0", false, false, ev.Acceptor());
    l.AddNewBinding(u"Command", u"127.0.0.1", u"0", false, false, ev.Acceptor());
    l.StartListening();
    ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));
    EXPECT_EQ(ev.startAll.load(), 1);
    EXPECT_EQ(ev.listening.load(), 2);
    EXPECT_THROW(l.AddNewBinding(u"Late", u"127.0.0.1", u"0", false, false, nullptr), Exception);
    try {
      l.AddNewBinding(u"Late", u"127.0.0.1", u"0", false, false, nullptr);
    } catch (const Exception &e) {
      EXPECT_EQ(e.Message(), u"Already listening");
    }

    int clientPort = ev.Port(u"Client"), commandPort = ev.Port(u"Command");
    ASSERT_GT(clientPort, 0);
    ASSERT_GT(commandPort, 0);
    int p1 = 0, p2 = 0;
    int c1 = Connect4(clientPort, &p1);
    int c2 = Connect4(commandPort, &p2);
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    ASSERT_TRUE(WaitFor([&] { return ev.AcceptedCount() == 2; }));
    {
      std::lock_guard<std::mutex> g(ev.m);
      for (const auto &a : ev.accepted) {
        bool isClient = a.name == u"Client";
        EXPECT_TRUE(isClient || a.name == u"Command");
        EXPECT_EQ(a.peer, Loop4());
        EXPECT_EQ(a.peerPort, isClient ? p1 : p2);
        EXPECT_EQ(a.local, Loop4());
        EXPECT_EQ(a.localPort, isClient ? clientPort : commandPort);
        EXPECT_NE(fcntl(a.socket, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(a.socket, F_GETFD) & FD_CLOEXEC, 0);
        // The handed-over socket is the client's connection.
        ASSERT_EQ(send(a.socket, "hi", 2, MSG_NOSIGNAL), 2);
        char buf[4];
        EXPECT_EQ(recv(isClient ? c1 : c2, buf, sizeof buf, 0), 2);
      }
    }
    close(c1);
    close(c2);

    // Stop: every listening socket closed, the all-stopped event once.
    l.StopListening();
    ASSERT_TRUE(WaitFor([&] { return ev.stopAll.load() == 1 && !l.Listening(); }));
    EXPECT_EQ(ev.closed.load(), 2);
    EXPECT_EQ(Connect4(clientPort), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ev.stopAll.load(), 1);

    // And listening again on request.
    l.StartListening();
    ASSERT_TRUE(WaitFor([&] { return l.Listening() && ev.startAll.load() == 2; }));
    int c3 = Connect4(ev.Port(u"Client"));
    ASSERT_GE(c3, 0);
    EXPECT_TRUE(WaitFor([&] { return ev.AcceptedCount() == 3; }));
    close(c3);

    l.TerminateAndWake();
    l.Join();
    EXPECT_TRUE(l.Ended());
  }
  EXPECT_EQ(ev.threadEnd.load(), 1);
  EXPECT_EQ(ev.stopAll.load(), 2);  // the closing at the end
  EXPECT_TRUE(ev.errors.empty());
}

TEST(Listener, PortInUseAndMissingAddressDoNotStopTheOthers)
{
  int busyPort = 0;
  int busy = ListenLoopback(4, busyPort);
  ASSERT_GE(busy, 0);

  Events ev;
  TSynapseListenerThread l(1);
  ev.Wire(l);
  l.Start();
  // An address of the documentation range is on no interface (and IPv6 may
  // be missing altogether): that binding fails like a missing IPv6 stack.
  l.AddNewBinding(u"Client", u"2001:db8::1", u"0", true, true, ev.Acceptor());
  l.AddNewBinding(u"Client", u"127.0.0.1", U(busyPort), false, false, ev.Acceptor());
  l.AddNewBinding(u"Good", u"127.0.0.1", u"0", false, false, ev.Acceptor());
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));
  EXPECT_EQ(ev.startAll.load(), 1);
  EXPECT_EQ(ev.listening.load(), 1);
  {
    std::lock_guard<std::mutex> g(ev.m);
    ASSERT_EQ(ev.bindErrors.size(), 2u);
    EXPECT_EQ(ev.bindErrors[0].first, u"2001:db8::1");
    EXPECT_EQ(ev.bindErrors[0].second.rfind(u"Bind: Socket error (", 0), 0u) << Utf16ToUtf8(ev.bindErrors[0].second);
    EXPECT_EQ(ev.bindErrors[1].first, u"127.0.0.1");
    EXPECT_EQ(ev.bindErrors[1].second, u"Bind: " + Utf8ToUtf16(SocketErrorMessage(EADDRINUSE)));
  }
  int c = Connect4(ev.Port(u"Good"));
  ASSERT_GE(c, 0);
  EXPECT_TRUE(WaitFor([&] { return ev.AcceptedCount() == 1; }));
  close(c);
  close(busy);
}

TEST(Listener, StopWithNothingListeningStillReportsAllStopped)
{
  int busyPort = 0;
  int busy = ListenLoopback(4, busyPort);
  ASSERT_GE(busy, 0);

  Events ev;
  TSynapseListenerThread l(0);
  ev.Wire(l);
  l.Start();
  l.AddNewBinding(u"Client", u"127.0.0.1", U(busyPort), false, false, ev.Acceptor());
  l.StartListening();
  // No binding opens: the request is dropped and the thread stays idle.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(ev.m);
    return ev.bindErrors.size() == 1;
  }));
  ASSERT_TRUE(WaitFor([&] { return !l.ListenRequested(); }));
  EXPECT_FALSE(l.Listening());
  EXPECT_EQ(ev.startAll.load(), 0);

  l.StopListening();
  ASSERT_TRUE(WaitFor([&] { return ev.stopAll.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ev.stopAll.load(), 1);

  // A stop of a thread that was never asked to listen is answered as well.
  Events ev2;
  TSynapseListenerThread idle(0);
  ev2.Wire(idle);
  idle.Start();
  idle.StopListening();
  EXPECT_TRUE(WaitFor([&] { return ev2.stopAll.load() == 1; }));
  close(busy);
}

TEST(Listener, HandlerlessBindingAndFailingHandler)
{
  Events ev;
  std::atomic<int> calls{0};
  TSynapseListenerThread l(1);
  ev.Wire(l);
  l.Start();
  int fixedPort = ClosedPort();
  l.AddNewBinding(u"Quiet", u"127.0.0.1", u"0", false, false, nullptr);
  l.AddNewBinding(u"Failing", u"127.0.0.1", U(fixedPort), false, false,
                  [&](int s, const std::string &, int32_t, const std::string &, int32_t, const std::u16string &) {
                    ++calls;
                    close(s);
                    throw Exception("queue refused");
                  });
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));

  // Without a handler the accepted socket is closed: the client sees EOF.
  int c = Connect4(ev.Port(u"Quiet"));
  ASSERT_GE(c, 0);
  pollfd pf{c, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  char b;
  EXPECT_EQ(recv(c, &b, 1, 0), 0);
  close(c);

  // A handler that raises: the loop reports the message, closes and
  // reopens every binding by itself (no all-stopped event) and goes on.
  c = Connect4(fixedPort);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(WaitFor([&] { return ev.startAll.load() == 2 && l.Listening(); }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ev.stopAll.load(), 0);
  {
    std::lock_guard<std::mutex> g(ev.m);
    ASSERT_EQ(ev.errors.size(), 1u);
    EXPECT_EQ(ev.errors[0], u"queue refused");
  }
  EXPECT_EQ(ev.closed.load(), 2);
  close(c);
  int c2 = Connect4(fixedPort);
  EXPECT_GE(c2, 0);
  EXPECT_TRUE(WaitFor([&] { return calls.load() == 2; }));
  close(c2);
}

TEST(Listener, LoopbackPairOnOnePort)
{
  Events ev;
  TSynapseListenerThread l(1);
  ev.Wire(l);
  l.Start();
  int port = ClosedPort();
  l.AddLoopbackBindings(u"Command", U(port), ipver_46, ev.Acceptor());
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));
  // IPv4 always listens; IPv6 listens where the system has it.
  int c = Connect4(port);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(WaitFor([&] { return ev.AcceptedCount() == 1; }));
  close(c);

  bool v6 = ev.listening.load() == 2;
  if (!v6) {
    std::lock_guard<std::mutex> g(ev.m);
    ASSERT_EQ(ev.bindErrors.size(), 1u);
    EXPECT_EQ(ev.bindErrors[0].first, u"::1");
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  int c6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(uint16_t(port));
  a6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(c6, reinterpret_cast<sockaddr *>(&a6), sizeof a6), 0);
  ASSERT_TRUE(WaitFor([&] { return ev.AcceptedCount() == 2; }));
  {
    std::lock_guard<std::mutex> g(ev.m);
    const auto &a = ev.accepted[1];
    std::string loop6(reinterpret_cast<const char *>(&in6addr_loopback), 16);
    EXPECT_EQ(a.peer, loop6);
    EXPECT_EQ(a.local, loop6);
    EXPECT_EQ(a.localPort, port);
    EXPECT_EQ(RawAddrToText(a.peer), "::1");
  }
  close(c6);
}

TEST(Listener, FailedRegistrationClosesEverythingAndGivesUp)
{
  // One binding more than the waiter can watch: all open, the registration
  // of the last one fails.
  Events ev;
  TSynapseListenerThread l(1);
  ev.Wire(l);
  l.Start();
  const int n = TSynapseListenerThread::MaxBindings + 1;
  for (int i = 0; i < n; ++i) l.AddNewBinding(u"Client", u"127.0.0.1", u"0", false, false, ev.Acceptor());
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return ev.closed.load() == n; }));
  ASSERT_TRUE(WaitFor([&] { return !l.ListenRequested(); }));
  EXPECT_EQ(ev.listening.load(), n);
  EXPECT_FALSE(l.Listening());
  EXPECT_FALSE(l.ReopenPending());
  EXPECT_EQ(ev.startAll.load(), 0);
  {
    std::lock_guard<std::mutex> g(ev.m);
    ASSERT_EQ(ev.errors.size(), 1u);
    EXPECT_EQ(ev.errors[0], u"No free wait resources");
  }
  for (auto *b : l.GetBindings()) EXPECT_EQ(b->WaiterResource, nullptr);
  EXPECT_EQ(l.Waiter().LastIndex(), 0);

  // The stop that follows is answered.
  l.StopListening();
  EXPECT_TRUE(WaitFor([&] { return ev.stopAll.load() == 1; }));
}

TEST(ListenerRequests, StartDuringAFailingOpeningGetsItsOwnOpening)
{
  // Both ports are held, so every opening fails. The first failure asks to
  // listen again while the thread is still busy with the opening.
  int port1 = 0, port2 = 0;
  int busy1 = ListenLoopback(4, port1), busy2 = ListenLoopback(4, port2);
  ASSERT_GE(busy1, 0);
  ASSERT_GE(busy2, 0);

  Events ev;
  std::vector<std::u16string> failedPorts;  // under ev.m
  std::atomic<int> failures{0};
  TSynapseListenerThread l(0);
  ev.Wire(l);
  l.OnBindError = [&](TSynapseListenerThread *s, TSynapseBinding *b, const Exception &) {
    {
      std::lock_guard<std::mutex> g(ev.m);
      failedPorts.push_back(b->Port);
    }
    if (++failures == 1) s->StartListening();
  };
  l.Start();
  l.AddNewBinding(u"Client", u"127.0.0.1", U(port1), false, false, ev.Acceptor());
  l.AddNewBinding(u"Client", u"127.0.0.1", U(port2), false, false, ev.Acceptor());
  l.StartListening();

  // A second opening follows, and after it fails too the thread gives up.
  ASSERT_TRUE(WaitFor([&] { return failures.load() == 4 && !l.ListenRequested(); }));
  {
    std::lock_guard<std::mutex> g(ev.m);
    EXPECT_EQ(failedPorts, (std::vector<std::u16string>{U(port1), U(port2), U(port1), U(port2)}));
  }
  EXPECT_FALSE(l.Listening());
  EXPECT_EQ(ev.startAll.load(), 0);

  // Ports free and one more request: it listens, without a third failed
  // opening before it.
  close(busy1);
  close(busy2);
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return ev.startAll.load() == 1 && l.Listening(); }));
  EXPECT_EQ(failures.load(), 4);
  for (int port : {port1, port2}) {
    int c = Connect4(port);
    EXPECT_GE(c, 0) << port;
    if (c >= 0) close(c);
  }
  EXPECT_TRUE(WaitFor([&] { return ev.AcceptedCount() == 2; }));
  l.StopListening();
  EXPECT_TRUE(WaitFor([&] { return ev.stopAll.load() == 1; }));
  EXPECT_TRUE(ev.errors.empty());
}

TEST(ListenerRequests, StartDuringAFailingRegistrationGetsItsOwnOpening)
{
  // More bindings than the waiter can watch: every opening ends in the
  // registration error. A start request made during the first opening is
  // answered by a second one, not swallowed by the error handling.
  Events ev;
  TSynapseListenerThread l(1);
  ev.Wire(l);
  auto record = l.OnBindingListening;
  l.OnBindingListening = [&, record](TSynapseListenerThread *s, TSynapseBinding *b) {
    record(s, b);
    if (ev.listening.load() == 1) s->StartListening();
  };
  l.Start();
  const int n = TSynapseListenerThread::MaxBindings + 1;
  for (int i = 0; i < n; ++i) l.AddNewBinding(u"Client", u"127.0.0.1", u"0", false, false, ev.Acceptor());
  l.StartListening();
  ASSERT_TRUE(WaitFor([&] { return ev.closed.load() == 2 * n && !l.ListenRequested(); }));
  EXPECT_EQ(ev.listening.load(), 2 * n);
  EXPECT_EQ(ev.startAll.load(), 0);
  EXPECT_FALSE(l.Listening());
  {
    std::lock_guard<std::mutex> g(ev.m);
    EXPECT_EQ(ev.errors, (std::vector<std::u16string>{u"No free wait resources", u"No free wait resources"}));
  }
  l.StopListening();
  EXPECT_TRUE(WaitFor([&] { return ev.stopAll.load() == 1; }));
}

TEST(ListenerRequests, TerminationWhileBusyClosesEverythingAndAnswers)
{
  // The termination request comes from an event handler, so it always
  // arrives at the same point of the thread's work.
  enum Where { DuringOpening, WhileReopenPending, AfterStopDuringFailedOpening };
  struct Case {
    const char *name;
    Where where;
    int wantStartAll;
    std::vector<std::u16string> wantErrors;
  };
  const std::vector<Case> cases = {
      {"terminated while a binding is being opened", DuringOpening, 1, {}},
      {"terminated by a failing accept handler (reopen pending)", WhileReopenPending, 1, {u"queue refused"}},
      {"stopped and terminated while an opening fails", AfterStopDuringFailedOpening, 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int busyPort = 0;
    int busy = ListenLoopback(4, busyPort);
    ASSERT_GE(busy, 0);
    Events ev;
    TSynapseListenerThread l(1);
    ev.Wire(l);
    int port = ClosedPort();
    TSynapseAcceptEvent onAccept = ev.Acceptor();
    switch (c.where) {
      case DuringOpening: {
        auto record = l.OnBindingListening;
        l.OnBindingListening = [record](TSynapseListenerThread *s, TSynapseBinding *b) {
          record(s, b);
          s->TerminateAndWake();
        };
        break;
      }
      case WhileReopenPending:
        onAccept = [&l](int s, const std::string &, int32_t, const std::string &, int32_t, const std::u16string &) {
          close(s);
          l.TerminateAndWake();
          throw Exception("queue refused");
        };
        break;
      case AfterStopDuringFailedOpening: {
        port = busyPort;
        auto record = l.OnBindError;
        l.OnBindError = [record](TSynapseListenerThread *s, TSynapseBinding *b, const Exception &e) {
          record(s, b, e);
          s->StopListening();
          s->TerminateAndWake();
        };
        break;
      }
    }
    l.Start();
    l.AddNewBinding(u"Client", u"127.0.0.1", U(port), false, false, onAccept);
    l.StartListening();
    if (c.where == WhileReopenPending) {
      ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));
      int conn = Connect4(port);
      ASSERT_GE(conn, 0);
      close(conn);
    }
    l.Join();
    EXPECT_TRUE(l.Ended());
    EXPECT_FALSE(l.Listening());
    EXPECT_EQ(ev.startAll.load(), c.wantStartAll);
    EXPECT_EQ(ev.stopAll.load(), 1);
    EXPECT_EQ(ev.closed.load(), ev.listening.load());
    EXPECT_EQ(ev.threadEnd.load(), 1);
    {
      std::lock_guard<std::mutex> g(ev.m);
      EXPECT_EQ(ev.errors, c.wantErrors);
    }
    if (c.where != AfterStopDuringFailedOpening) {
      EXPECT_EQ(Connect4(port), -1);
    }
    for (auto *b : l.GetBindings()) EXPECT_FALSE(b->Socket);
    close(busy);
  }
}

namespace {

// Waits until the peer of C closes (a read returns 0 or a reset); false
// when bytes arrive or nothing happens within Ms.
bool PeerClosed(int c, int ms)
{
  pollfd p{c, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char b;
  const ssize_t k = recv(c, &b, 1, MSG_DONTWAIT);
  return k == 0 || (k < 0 && errno == ECONNRESET);
}

// The descriptors of this process that name Path.
std::vector<int> DescriptorsOf(const std::string &path)
{
  std::vector<int> fds;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, size_t(n)) == path) fds.push_back(atoi(e->d_name));
    }
    closedir(d);
  }
  return fds;
}

int HighestDescriptor()
{
  int highest = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
    closedir(d);
  }
  return highest;
}

// The numbers of the shortage reports among Errors ("accept: <want>" or
// "accept: <want>; connections refused: N", N summed into Refused); -1
// when another error is among them.
int ShortageReports(const std::vector<std::u16string> &errors, int e, int64_t &refused)
{
  const std::u16string want = u"accept: " + SocketErrorText(e, SysErrorMessageU(e));
  const std::u16string counted = want + u"; connections refused: ";
  int reports = 0;
  refused = 0;
  for (const auto &t : errors) {
    if (t == want) {
      ++reports;
    } else if (t.compare(0, counted.size(), counted) == 0) {
      ++reports;
      refused += std::stoll(Utf16ToUtf8(t.substr(counted.size())));
    } else {
      return -1;
    }
  }
  return reports;
}

// Runs in a process of its own (it lowers the descriptor limit): a listener
// whose accept fails with EMFILE. With its reserved descriptor below the
// limit it refuses every waiting connection at once (the peers see the
// close), reports the shortage once with the count and the rest when it
// stops; with the reserve beyond the limit (so not even the reserve helps)
// it pauses instead of spinning or reopening its bindings and reports once.
// Either way it accepts normally once descriptors are free again. Exits 0,
// or 1 with the first fault on stderr.
[[noreturn]] void DescriptorExhaustionScenario(bool reserveUsable)
{
  alarm(30);  // a hang ends the process, and so the test, with a failure
  std::string fault;
  auto check = [&](bool ok, const char *what) {
    if (!ok && fault.empty()) fault = what;
    return ok;
  };
  constexpr int kWaiting = 20;
  std::vector<int> fillers;
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  {
    Events ev;
    TSynapseListenerThread l(1);
    ev.Wire(l);
    const std::vector<int> nullsBefore = DescriptorsOf("/dev/null");
    l.Start();
    l.AddNewBinding(u"Client", u"127.0.0.1", u"0", false, false, ev.Acceptor());
    l.StartListening();
    if (check(WaitFor([&] { return l.Listening(); }), "not listening")) {
      int port = ev.Port(u"Client");
      sockaddr_in a = LoopbackAddr(port);
      std::vector<int> clients;
      for (int i = 0; i < kWaiting; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int reserve = -1;
      for (int fd : DescriptorsOf("/dev/null"))
        if (std::find(nullsBefore.begin(), nullsBefore.end(), fd) == nullsBefore.end()) reserve = fd;
      check(reserve >= 0, "no reserved descriptor");

      // No descriptor left below the limit: just above the highest one in
      // use, or (reserve not usable) at the reserve's own number.
      rlimit low = saved;
      low.rlim_cur = reserveUsable ? rlim_t(HighestDescriptor()) + 1 : rlim_t(reserve);
      check(setrlimit(RLIMIT_NOFILE, &low) == 0, "setrlimit");
      for (;;) {
        int f = open("/dev/zero", O_RDONLY | O_CLOEXEC);
        if (f < 0) break;
        fillers.push_back(f);
      }
      check(errno == EMFILE, "descriptors not exhausted");

      // The connections complete in the kernel; the accepts fail.
      for (int c : clients) check(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "connect");
      int64_t refused = 0;
      auto reports = [&] {
        std::lock_guard<std::mutex> g(ev.m);
        return ShortageReports(ev.errors, EMFILE, refused);
      };
      if (reserveUsable) {
        using std::chrono::steady_clock;
        const auto end = steady_clock::now() + std::chrono::seconds(5);
        for (int c : clients) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now());
          check(PeerClosed(c, int(std::max<int64_t>(left.count(), 0))), "a waiting connection was not closed");
        }
        check(WaitFor([&] { return l.RefusedConnections() == kWaiting; }), "refusals not counted");
        // Refused within far less than 5 s: one report so far.
        check(reports() == 1 && refused >= 1 && refused <= kWaiting, "shortage reports during the refusals");
      } else {
        check(WaitFor([&] { return reports() >= 1; }), "no EMFILE report");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Paused, not spinning: the connections still wait, one report.
        check(reports() == 1 && refused == 0, "EMFILE reports not limited");
        for (int c : clients) check(!PeerClosed(c, 0), "a connection was closed without a reserve");
        check(l.RefusedConnections() == 0, "refusals counted without a reserve");
      }
      check(ev.closed.load() == 0 && ev.startAll.load() == 1, "bindings were reopened");
      check(l.Listening() && ev.AcceptedCount() == 0, "state during the shortage");

      // Descriptors free again: connections are accepted as usual.
      for (int f : fillers) close(f);
      fillers.clear();
      setrlimit(RLIMIT_NOFILE, &saved);
      if (reserveUsable) {
        int c = Connect4(port);
        check(c >= 0, "connect after the shortage");
        check(WaitFor([&] { return ev.AcceptedCount() == 1; }), "not accepted after the shortage");
        close(c);
      } else {
        check(WaitFor([&] { return ev.AcceptedCount() == size_t(kWaiting); }), "not accepted after the shortage");
      }
      check(ev.closed.load() == 0, "bindings were reopened");

      // Stopping tells what was still counted.
      l.StopListening();
      check(WaitFor([&] { return ev.stopAll.load() == 1; }), "no all-stopped event");
      const int n = reports();
      if (reserveUsable)
        check(n >= 1 && n <= 2 && refused == kWaiting, "the refusals' count at the stop");
      else  // the shortage may have gone on after the first report
        check(n >= 1 && n <= 2 && refused == 0, "the reports at the stop without refusals");
      for (int c : clients) close(c);
    }
    l.TerminateAndWake();
    l.Join();
  }
  for (int f : fillers) close(f);
  if (!fault.empty()) {
    std::fprintf(stderr, "fault: %s\n", fault.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace

// "threadsafe" runs each scenario in a freshly started copy of this test
// program, so the lowered limit never reaches the other tests.
TEST(ListenerDeathTest, DescriptorShortageRefusesWaitingConnectionsWithTheReserve)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DescriptorExhaustionScenario(true), testing::ExitedWithCode(0), "");
}

TEST(ListenerDeathTest, DescriptorShortageWithoutReservePausesInsteadOfReopening)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DescriptorExhaustionScenario(false), testing::ExitedWithCode(0), "");
}

// A connection whose descriptor lies among the last Guard ones below the
// limit is closed at once and counted; one just below the band is
// accepted. The accepted descriptor is the lowest free one, found with a
// probe before the connection is made.
TEST(Listener, DescriptorGuardBand)
{
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  const int64_t limit = r.rlim_cur == RLIM_INFINITY ? INT64_MAX : int64_t(r.rlim_cur);
  struct Case {
    int64_t beyondBand;  // the accepted descriptor minus the band's first one
    bool refused;
  };
  for (const Case c : {Case{0, true}, Case{-1, false}, Case{limit, true}}) {
    SCOPED_TRACE(c.beyondBand);
    Events ev;
    TSynapseListenerThread l(1);
    ev.Wire(l);
    l.Start();
    l.AddNewBinding(u"Client", u"127.0.0.1", u"0", false, false, ev.Acceptor());
    l.StartListening();
    ASSERT_TRUE(WaitFor([&] { return l.Listening(); }));
    sockaddr_in a = LoopbackAddr(ev.Port(u"Client"));
    const int conn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int probe = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    close(probe);
    // The band begins at limit - guard; the connection will get Probe.
    l.SetDescriptorGuard(int32_t(std::min<int64_t>(limit - (probe - c.beyondBand), INT32_MAX)));
    ASSERT_EQ(connect(conn, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    if (c.refused) {
      EXPECT_TRUE(PeerClosed(conn, 5000));
      EXPECT_TRUE(WaitFor([&] { return l.RefusedConnections() == 1; }));
      EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(ev.m);
        return !ev.errors.empty();
      }));
      std::lock_guard<std::mutex> g(ev.m);
      const std::vector<std::u16string> want = {u"accept: " + SocketErrorText(EMFILE, SysErrorMessageU(EMFILE)) +
                                                u"; connections refused: 1"};
      EXPECT_EQ(ev.errors, want);
    } else {
      ASSERT_TRUE(WaitFor([&] { return ev.AcceptedCount() == 1; }));
      EXPECT_EQ(ev.accepted[0].socket, probe);
      EXPECT_EQ(l.RefusedConnections(), 0);
      EXPECT_TRUE(ev.errors.empty());
    }
    close(conn);
  }
}
