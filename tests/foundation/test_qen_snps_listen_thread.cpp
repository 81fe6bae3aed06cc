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

// Runs in a process of its own (it lowers the descriptor limit): a listener
// whose accept fails with EMFILE reports it, pauses instead of spinning or
// reopening its bindings, and accepts the waiting connection once
// descriptors are free again. Exits 0, or 1 with the first fault on stderr.
[[noreturn]] void DescriptorExhaustionScenario()
{
  alarm(30);  // a hang ends the process, and so the test, with a failure
  std::string fault;
  auto check = [&](bool ok, const char *what) {
    if (!ok && fault.empty()) fault = what;
    return ok;
  };
  std::vector<int> fillers;
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  {
    Events ev;
    TSynapseListenerThread l(1);
    ev.Wire(l);
    l.Start();
    l.AddNewBinding(u"Client", u"127.0.0.1", u"0", false, false, ev.Acceptor());
    l.StartListening();
    if (check(WaitFor([&] { return l.Listening(); }), "not listening")) {
      int port = ev.Port(u"Client");
      sockaddr_in a = LoopbackAddr(port);
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

      // No descriptor left: the limit just above the highest one in use,
      // and every free number below it taken.
      int highest = 0;
      if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
        closedir(d);
      }
      rlimit low = saved;
      low.rlim_cur = rlim_t(highest) + 1;
      check(setrlimit(RLIMIT_NOFILE, &low) == 0, "setrlimit");
      for (;;) {
        int f = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (f < 0) break;
        fillers.push_back(f);
      }
      check(errno == EMFILE, "descriptors not exhausted");

      // The connection completes in the kernel; the accept fails.
      check(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "connect");
      const std::u16string want = u"accept: " + SocketErrorText(EMFILE, SysErrorMessageU(EMFILE));
      auto errorCount = [&] {
        std::lock_guard<std::mutex> g(ev.m);
        return size_t(std::count(ev.errors.begin(), ev.errors.end(), want));
      };
      check(WaitFor([&] { return errorCount() >= 1; }), "no EMFILE report");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      size_t reports = errorCount();
      // About one report per 100 ms pause: no spinning, no reopening.
      check(reports >= 2 && reports <= 10, "EMFILE reports not paced by the pause");
      check(ev.closed.load() == 0 && ev.startAll.load() == 1, "bindings were reopened");
      check(l.Listening() && ev.AcceptedCount() == 0, "state during the shortage");
      {
        std::lock_guard<std::mutex> g(ev.m);
        check(size_t(std::count(ev.errors.begin(), ev.errors.end(), want)) == ev.errors.size(), "other errors");
      }

      // Descriptors free again: the waiting connection is accepted.
      for (int f : fillers) close(f);
      fillers.clear();
      setrlimit(RLIMIT_NOFILE, &saved);
      check(WaitFor([&] { return ev.AcceptedCount() == 1; }), "not accepted after the shortage");
      check(ev.closed.load() == 0, "bindings were reopened");

      // A stop during the shortage's aftermath is answered as usual.
      l.StopListening();
      check(WaitFor([&] { return ev.stopAll.load() == 1; }), "no all-stopped event");
      close(c);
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

TEST(ListenerDeathTest, DescriptorShortagePausesAcceptingInsteadOfReopening)
{
  // "threadsafe" runs the scenario in a freshly started copy of this test
  // program, so the lowered limit never reaches the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DescriptorExhaustionScenario(), testing::ExitedWithCode(0), "");
}
