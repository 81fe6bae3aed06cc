// Admission of accepted sockets (per-address limit with its slack, total
// limit, connection rate, command-channel peers) and the worker pool
// (assignment, rebalance, idle workers, the hot worker), driven on the
// test thread in place of the heartbeat.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qen_sock.h"
#include "qen_zav_address_connect_counter.h"
#include "qen_zav_keys.h"
#include "qen_zav_svc_command.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_server_snps.h"
#include "qen_zav_svc_worker.h"
#include "zav_core_fixture.h"

namespace {

// Peer addresses in the four-byte form that a queue record's f_Text1 carries. kOther is a second
// address, so the per-address counts kept for kLoopback never apply to it.
const std::string kLoopback("\x7f\x00\x00\x01", 4);
const std::string kOther("\x0a\x00\x00\x07", 4);

// Runs heartbeat passes until every context and worker is gone.
bool DrainAll(TZAVService &s)
{
  for (int i = s.f_tmUndefinedContexts.Count() - 1; i >= 0; --i)
    s.f_tmUndefinedContexts.Get(i)->ClientTerminateSignal(zsdc_ServerStopped);
  for (int i = s.f_CommandContexts.Count() - 1; i >= 0; --i)
    s.f_CommandContexts.Get(i)->ClientTerminateSignal(zsdc_ServerStopped);
  // Each poll runs one heartbeat pass by calling Pinger, because the test thread stands in for the
  // heartbeat. Contexts must be gone before the workers are told to stop.
  const bool closed = WaitFor([&] {
    s.Pinger();
    return s.TotalContexts.load() == 0 && s.f_tmUndefinedContexts.Count() == 0 && s.f_CommandContexts.Count() == 0;
  });
  // Workers are stopped only after every context has closed; further passes then run until the
  // worker list is empty. The result is true only when both waits succeeded.
  s._tm_StopAllWorkers();
  const bool ended = WaitFor([&] {
    s.Pinger();
    return s.f_tmWorkers.Count() == 0;
  });
  return closed && ended;
}

// Records n opened connections of peer in the address counter cache, each stamped with the
// service's current second. The admission then finds Active == n; Lookup fills the record that
// ConnectionOpened takes.
void OpenOnCache(TZAVService &s, const std::string &peer, int n)
{
  const TQenHashSearch key = MakeHashedKeyRec(peer);
  for (int i = 0; i < n; ++i) {
    TZAVAddressConnectLookup found;
    s.f_tmAddressClientCounterCache->Lookup(key, found);
    s.f_tmAddressClientCounterCache->ConnectionOpened(key, uint32_t(s.f_Seconds.load()), found);
  }
}

bool LogHas(const std::vector<std::u16string> &log, const std::u16string &part)
{
  for (const auto &l : log)
    if (l.find(part) != std::u16string::npos) return true;
  return false;
}

// One table row: the cache state before the accept, and what the admission must decide.
struct AddressCase {
  int Active;      // connections of the address already active
  bool Admitted;
  bool Slack;      // admitted inside the slack
};

class AdmissionPerAddress : public ::testing::TestWithParam<AddressCase> {};

// With limit 8 and slack 3, Active 0 and 8 are admitted plainly, and Active 9 and 11 are admitted
// with f_OverAddressLimit set. Active 12 and 20 are refused, because 12 is more than 8 + 3 = 11.
TEST_P(AdmissionPerAddress, LimitAndSlackCountTheActiveConnections)
{
  const AddressCase &c = GetParam();
  TCoreService core;
  TZAVService &s = *core.Svc;
  // The table's rows are derived from these two defaults.
  ASSERT_EQ(s.MaxConnectionsPerAddress, 8);
  ASSERT_EQ(s.LimitConnectionsOverhead, 3);
  OpenOnCache(s, kLoopback, c.Active);
  TAccepted a(kLoopback);
  s._tm_Queue_ConnectClient(&a.Rec);
  // Given is called after the record is queued, so the test side stops treating the accepted
  // descriptor as its own.
  a.Given();
  const auto log = DrainLog(s);
  if (c.Admitted) {
    ASSERT_EQ(s.f_tmUndefinedContexts.Count(), 1);
    TZAVSVCContext *ctx = s.f_tmUndefinedContexts.Get(0);
    EXPECT_EQ(ctx->f_OverAddressLimit, c.Slack);
    EXPECT_FALSE(ctx->f_OverTotalLimit);
    // The one admitted context makes the pool start its first worker.
    EXPECT_EQ(s.f_tmWorkers.Count(), 1);
    TZAVAddressConnectLookup found;
    s.f_tmAddressClientCounterCache->Lookup(MakeHashedKeyRec(kLoopback), found);
    // The admission itself counts one more active connection for the address.
    EXPECT_EQ(found.Active, c.Active + 1);
  } else {
    EXPECT_EQ(s.f_tmUndefinedContexts.Count(), 0);
    EXPECT_TRUE(a.ClosedByServer());
    EXPECT_TRUE(LogHas(log, u"Client: 127.0.0.1 40000 DISCONNECT_LIMIT_CONNECTS_PER_ADDRESS"));
  }
  EXPECT_TRUE(DrainAll(s));
}

INSTANTIATE_TEST_SUITE_P(Table, AdmissionPerAddress,
                         ::testing::Values(AddressCase{0, true, false}, AddressCase{8, true, false},
                                           AddressCase{9, true, true}, AddressCase{11, true, true},
                                           AddressCase{12, false, false}, AddressCase{20, false, false}),
                         [](const auto &info) { return "Active" + std::to_string(info.param.Active); });

TEST(Admission, PerAddressLimitZeroSwitchesTheTestOff)
{
  // The configuration must be changed before Create, so the fixture is built without creating the
  // service.
  TCoreService core("Net0\n", false);
  core.Config.MaxConnectionsPerAddress = 0;
  core.Create();
  TZAVService &s = *core.Svc;
  // Thirty active connections would be refused under any non-zero limit; with the limit at 0 the
  // per-address check is skipped.
  OpenOnCache(s, kLoopback, 30);
  TAccepted a(kLoopback);
  s._tm_Queue_ConnectClient(&a.Rec);
  a.Given();
  EXPECT_EQ(s.f_tmUndefinedContexts.Count(), 1);
  EXPECT_TRUE(DrainAll(s));
}

TEST(Admission, TotalLimitSoftMarkThenRefusal)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  s.MaxTotalConnections = 2;
  s.LimitConnectionsOverhead = 1;
  // Three client contexts elsewhere: over the soft limit (3 > 2), not over
  // the hard one (3 > 3 is false).
  s.ClientContexts.fetch_add(3);
  // TotalContexts is raised with ClientContexts, so the second accept also sees these three
  // contexts when the hard limit is checked.
  s.TotalContexts.fetch_add(3);
  TAccepted a(kLoopback, 40001);
  s._tm_Queue_ConnectClient(&a.Rec);
  a.Given();
  ASSERT_EQ(s.f_tmUndefinedContexts.Count(), 1);
  EXPECT_TRUE(s.f_tmUndefinedContexts.Get(0)->f_OverTotalLimit);
  // Now four contexts of all kinds: 4 > 3 refuses.
  TAccepted b(kOther, 40002);
  s._tm_Queue_ConnectClient(&b.Rec);
  b.Given();
  EXPECT_EQ(s.f_tmUndefinedContexts.Count(), 1);
  EXPECT_TRUE(b.ClosedByServer());
  EXPECT_TRUE(LogHas(DrainLog(s), u"Client: 10.0.0.7 40002 DISCONNECT_LIMIT_CONNECTS_PER_SERVER"));
  // The borrowed counts are returned so that DrainAll's wait for TotalContexts == 0 can finish.
  s.ClientContexts.fetch_sub(3);
  s.TotalContexts.fetch_sub(3);
  EXPECT_TRUE(DrainAll(s));
}

TEST(Admission, TooFastConnectionsAreRefusedButTheFirstAlwaysPasses)
{
  TCoreService core("Net0\n", false);
  // Two connections per measuring time. The three accepts below happen within the same second,
  // because nothing advances the service clock.
  core.Config.MaxConnectionsPerAddressPerMeasureTime = 2;
  core.Create();
  TZAVService &s = *core.Svc;
  TAccepted a(kLoopback, 1), b(kLoopback, 2), c(kLoopback, 3);
  for (TAccepted *x : {&a, &b, &c}) {
    s._tm_Queue_ConnectClient(&x->Rec);
    x->Given();
  }
  // a and b are admitted; c is the third in the window and is refused.
  EXPECT_EQ(s.f_tmUndefinedContexts.Count(), 2);
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(LogHas(DrainLog(s), u"Client: 127.0.0.1 3 DISCONNECT_TOO_FAST_CONNECTIONS"));
  EXPECT_TRUE(DrainAll(s));
}

TEST(Admission, NoRefusalIsLoggedAtLogLevelZero)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  s.LogClientLevel.store(0);
  // Twelve active connections exceed 8 + 3, so this accept is refused, as in the table. At level 0
  // no line is written for it.
  OpenOnCache(s, kLoopback, 12);
  TAccepted a(kLoopback);
  s._tm_Queue_ConnectClient(&a.Rec);
  a.Given();
  EXPECT_TRUE(a.ClosedByServer());
  EXPECT_TRUE(DrainLog(s).empty());
}

TEST(Admission, ASocketThatCannotBeMadeNonBlockingIsRefusedAndClosedOnce)
{
  // The heartbeat sends on client sockets itself and must never wait on
  // one. A descriptor opened with O_PATH refuses O_NONBLOCK (and is not a
  // socket at all): the context is not made, and the descriptor goes back
  // to the admission, which closes it once. Closed by the context too, its
  // number could meanwhile belong to another connection.
  TCoreService core;
  TZAVService &s = *core.Svc;
  auto openPath = [] { return ::open("/", O_PATH | O_CLOEXEC); };
  auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };

  const int mine = openPath();
  ASSERT_GE(mine, 0);
  // The constructors are called directly with no service. Each one throws and leaves the
  // descriptor it was handed open.
  EXPECT_THROW(TZAVSVCContextSNPS(nullptr, mine, kLoopback, 40000, MakeHashedKeyRec(kLoopback), false), Exception);
  EXPECT_TRUE(isOpen(mine)) << "the client context closed a descriptor it did not take";
  EXPECT_THROW(TZAVSVCCommand(nullptr, mine, kLoopback, 40000), Exception);
  EXPECT_TRUE(isOpen(mine)) << "the command context closed a descriptor it did not take";
  close(mine);

  TZAVSVCNetQueueRecord rec{snc_ServConnectClient};
  rec.f_Text1 = kLoopback;
  // Through the admission path, the same kind of descriptor must end up closed exactly once.
  rec.f_Arg1 = openPath();
  rec.f_Arg2 = 40000;
  ASSERT_GE(rec.f_Arg1, 0);
  s._tm_Queue_ConnectClient(&rec);
  EXPECT_FALSE(isOpen(rec.f_Arg1));
  EXPECT_EQ(s.f_tmUndefinedContexts.Count(), 0);
  // A failed construction leaves no count behind in either counter.
  EXPECT_EQ(s.ClientContexts.load(), 0);
  EXPECT_EQ(s.TotalContexts.load(), 0);
  EXPECT_TRUE(LogHas(DrainLog(s), u"Client: 127.0.0.1 40000 DISCONNECT_INTERNAL_ERROR: Non-blocking mode: " +
                                      SocketErrorText(EBADF, SocketSystemErrorTextU(EBADF))));
}

// An accepted command socket as the listener would post it.
struct TAcceptedCommand {
  TTcpPair Pair;
  TZAVSVCNetQueueRecord Rec{snc_ServConnectCommand};
  explicit TAcceptedCommand(const std::string &peer)
  {
    Rec.f_Text1 = peer;
    // fd[0] is the server's end and goes into the record; fd[1] stays with the test as the peer.
    Rec.f_Arg1 = Pair.fd[0];
    Rec.f_Arg2 = Pair.PeerPort;
  }
  // Ownership of fd[0] passes to the server once the record is queued.
  void Given() { Pair.fd[0] = -1; }
  bool ClosedByServer()
  {
    char c;
    // recv returning 0 on the peer end means the server closed its end. MSG_DONTWAIT keeps each
    // poll from blocking while WaitFor retries up to its limit.
    return WaitFor([&] { return ::recv(Pair.fd[1], &c, 1, MSG_DONTWAIT) == 0; }, 2000);
  }
  // The peer port as UTF-16 text, used to match log lines.
  std::u16string Port() const { return U16(std::to_string(Pair.PeerPort)); }
};

TEST(Admission, CommandChannelTakesLoopbackPeersOnly)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  s.CommandLogLevel = -1;  // this refusal is logged all the same
  // A peer that is not loopback is refused during the handshake, before any context is listed.
  TAcceptedCommand remote(kOther);
  s._tm_Queue_ConnectCommand(&remote.Rec);
  remote.Given();
  EXPECT_EQ(s.f_CommandContexts.Count(), 0);
  EXPECT_TRUE(remote.ClosedByServer());
  EXPECT_TRUE(LogHas(DrainLog(s), u"Command: 10.0.0.7 " + remote.Port() + u" HANDSHAKE_INVALID_PEER"));

  // A loopback peer owned by root (the tests' user) is taken.
  TAcceptedCommand local(kLoopback);
  s._tm_Queue_ConnectCommand(&local.Rec);
  local.Given();
  EXPECT_EQ(s.f_CommandContexts.Count(), 1);
  // Command contexts are counted in TotalContexts as well.
  EXPECT_EQ(s.TotalContexts.load(), 1);
  EXPECT_TRUE(DrainAll(s));
}

TEST(Admission, CommandConnectionsAreCapped)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  // With a cap of 2, the third loopback connection is refused and its socket is closed.
  s.MaxCommandConnections = 2;
  std::vector<std::unique_ptr<TAcceptedCommand>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<TAcceptedCommand>(kLoopback));
    s._tm_Queue_ConnectCommand(&conns.back()->Rec);
    conns.back()->Given();
  }
  EXPECT_EQ(s.f_CommandContexts.Count(), 2);
  EXPECT_TRUE(conns[2]->ClosedByServer());
  EXPECT_TRUE(LogHas(DrainLog(s), u"Command: 127.0.0.1 " + conns[2]->Port() + u" DISCONNECT_MAX_COMMAND_CONNECTIONS"));
  EXPECT_TRUE(DrainAll(s));
}

// ---------------------------------------------------------------------------
// Worker pool

TEST(WorkerPool, OneContextPerWorkerWhenEachHoldsOne)
{
  TCoreService core("Net0\n", false);
  // One context per worker, so each accepted connection fills a worker, and the next one makes the
  // pool start another.
  core.Config.ConnectionsPerThread = 1;
  core.Create();
  TZAVService &s = *core.Svc;
  std::vector<std::unique_ptr<TAccepted>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<TAccepted>(kLoopback, 7000 + i));
    s._tm_Queue_ConnectClient(&conns.back()->Rec);
    conns.back()->Given();
  }
  ASSERT_EQ(s.f_tmWorkers.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    // Each worker is full, and f_Index equals its position in f_tmWorkers.
    EXPECT_EQ(s.f_tmWorkers.Get(i)->f_FreeSlots, 0);
    EXPECT_EQ(s.f_tmWorkers.Get(i)->f_Index, i);
  }
  EXPECT_TRUE(DrainAll(s));
}

TEST(WorkerPool, RebalanceAsksTheLastBusyWorkerForTheFirstWithRoom)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  TZAVSVCWorker *w0 = s._tm_CreateWorker(false);
  TZAVSVCWorker *w1 = s._tm_CreateWorker(false);
  TZAVSVCWorker *w2 = s._tm_CreateWorker(false);
  // Worked case: w0 has every slot free, w1 appears to hold two contexts and w2 one. The receiver
  // is w0, and w2 is asked to give one context.
  const int32_t cap = w0->f_Capacity;
  // Counted as holding contexts without any: the givers will refuse.
  w1->f_FreeSlots = cap - 2;
  w2->f_FreeSlots = cap - 1;
  s._tm_RebalanceWorkers();
  // Receiver w0 (first with room), giver w2 (the last with contexts).
  EXPECT_EQ(w0->f_FreeSlots, cap - 1);
  EXPECT_EQ(w0->f_IncomingCount, 1);
  // Only one move per mark.
  EXPECT_EQ(w1->f_IncomingCount, 0);
  // The giver has nothing to give: its refusal restores the receiver.
  EXPECT_TRUE(WaitFor([&] {
    s.Pinger();
    return w0->f_IncomingCount == 0;
  }));
  EXPECT_EQ(w0->f_FreeSlots, cap);
  // The fake holdings are undone so that draining finds every worker empty.
  w1->f_FreeSlots = cap;
  w2->f_FreeSlots = cap;
  EXPECT_TRUE(DrainAll(s));
}

TEST(WorkerPool, TheLastWorkerNeverReceives)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  TZAVSVCWorker *w0 = s._tm_CreateWorker(false);
  const int32_t cap = w0->f_Capacity;
  // A lone worker holding one context is also the last worker, so no receiver exists and nothing
  // is marked.
  w0->f_FreeSlots = cap - 1;
  s._tm_RebalanceWorkers();
  EXPECT_EQ(w0->f_IncomingCount, 0);
  w0->f_FreeSlots = cap;
  EXPECT_TRUE(DrainAll(s));
}

TEST(WorkerPool, IdleWorkersEndAndTheRestAreRenumbered)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  TZAVSVCWorker *w0 = s._tm_CreateWorker(false);
  TZAVSVCWorker *w1 = s._tm_CreateWorker(false);
  TZAVSVCWorker *w2 = s._tm_CreateWorker(false);
  // A worker with a slot in use stays off the ending list when it reports idle.
  w2->f_FreeSlots -= 1;  // "holds" a context: an idle report changes nothing
  s._tm_Queue_WorkerIdle(w2);
  EXPECT_LT(s.f_tmEndingWorkers.IndexOf(w2), 0);
  s._tm_Queue_WorkerIdle(w0);
  EXPECT_GE(s.f_tmEndingWorkers.IndexOf(w0), 0);
  // After the idle w0 ends, passes run until two workers remain.
  ASSERT_TRUE(WaitFor([&] {
    s.Pinger();
    return s.f_tmWorkers.Count() == 2;
  }));
  // The remaining workers move up, and their f_Index values follow their new positions.
  EXPECT_EQ(s.f_tmWorkers.Get(0), w1);
  EXPECT_EQ(w1->f_Index, 0);
  EXPECT_EQ(w2->f_Index, 1);
  EXPECT_EQ(s.f_tmEndingWorkers.Count(), 0);
  w2->f_FreeSlots += 1;
  EXPECT_TRUE(DrainAll(s));
}

TEST(WorkerPool, TheHotWorkerStaysWhenItIsTheOnlyOne)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  s.KeepHotWorkerThread = true;
  // The hot worker is started only when no worker exists, so the second call adds none.
  s._tm_Queue_WorkerStartHot();
  ASSERT_EQ(s.f_tmWorkers.Count(), 1);
  s._tm_Queue_WorkerStartHot();  // only when none exists
  EXPECT_EQ(s.f_tmWorkers.Count(), 1);
  TZAVSVCWorker *hot = s.f_tmWorkers.Get(0);
  // As the only worker, the hot one ignores its idle report.
  s._tm_Queue_WorkerIdle(hot);
  EXPECT_LT(s.f_tmEndingWorkers.IndexOf(hot), 0);
  TZAVSVCWorker *second = s._tm_CreateWorker(false);
  // Once another worker exists, that one's idle report puts it on the ending list.
  s._tm_Queue_WorkerIdle(second);
  EXPECT_GE(s.f_tmEndingWorkers.IndexOf(second), 0);
  EXPECT_TRUE(DrainAll(s));
}

}  // namespace
