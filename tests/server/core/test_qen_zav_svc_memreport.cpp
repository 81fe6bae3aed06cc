// The memory report: parts gathered from the heartbeat, the networks, the
// service thread and each worker, sent as one list answer to the command
// connection that asked; a second request meanwhile is answered "-BUSY".
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "qen_zav_svc_command.h"
#include "qen_zav_svc_worker.h"
#include "zav_core_fixture.h"

namespace {

// Four raw address bytes sent as f_Text1 of the connect record.
const std::string kLoopback("\x7f\x00\x00\x01", 4);

// Makes one end of a TCP pair the service's command connection and reads the replies from the
// other end.
struct TCommandPeer {
  TTcpPair Pair;
  TZAVSVCCommand *Cmd = nullptr;
  std::string Got;

  // Posts snc_ServConnectCommand with the descriptor and the peer port. fd[0] is then set to -1
  // because the descriptor now belongs to the service.
  explicit TCommandPeer(TZAVService &s)
  {
    TZAVSVCNetQueueRecord rec(snc_ServConnectCommand);
    rec.f_Text1 = kLoopback;
    rec.f_Arg1 = Pair.fd[0];
    rec.f_Arg2 = Pair.PeerPort;
    s._tm_Queue_ConnectCommand(&rec);
    Pair.fd[0] = -1;
    // Cmd stays null unless exactly one command context exists; the tests assert on this.
    if (s.f_CommandContexts.Count() == 1) Cmd = s.f_CommandContexts.Get(0);
  }
  // Reads what arrived, running heartbeat passes (worker wake-ups) meanwhile.
  bool ReadUntil(TZAVService &s, const std::function<bool(const std::string &)> &done)
  {
    // Each poll runs one heartbeat pass and reads everything that is waiting without blocking
    // before it tests done.
    return WaitFor([&] {
      s.Pinger();
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(Pair.fd[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) Got.append(buf, size_t(n));
      return done(Got);
    });
  }
};

// Splits at CRLF and drops any text after the last CRLF. For example, "a\r\nb" gives {"a"}, so a
// partly received line is never returned.
std::vector<std::string> SplitLines(const std::string &s)
{
  std::vector<std::string> lines;
  size_t p = 0, q;
  while ((q = s.find("\r\n", p)) != std::string::npos) {
    lines.push_back(s.substr(p, q - p));
    p = q + 2;
  }
  return lines;
}

// A complete list answer: "+n" and n lines.
bool Complete(const std::string &s)
{
  const auto lines = SplitLines(s);
  // For example, "+2\r\nx\r\ny\r\n" is complete, but the same text without its last line is not.
  return !lines.empty() && lines[0][0] == '+' && lines.size() >= size_t(std::stoi(lines[0].substr(1))) + 1;
}

TEST(MemoryReport, GathersEveryPartInOrderAndAnswersOnce)
{
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  TCommandPeer peer(s);
  ASSERT_NE(peer.Cmd, nullptr);
  ASSERT_EQ(s.f_tmWorkers.Count(), 1);

  TZAVSVCNetQueueRecord req(snc_ChannelMemoryReportRequest);
  req.f_SourceId = peer.Cmd->f_ContextId;
  req.f_RequestId = peer.Cmd->f_RequestId;
  // The context id and request id match the peer, so the report starts and only smq_MemoryReport
  // is posted to the main queue.
  s._tm_ProcessMemoryReportRequest(&req);
  EXPECT_EQ(DrainMainQueue(s), (std::vector<int>{smq_MemoryReport}));

  // A second request while the report runs.
  s._tm_ProcessMemoryReportRequest(&req);
  ASSERT_TRUE(peer.ReadUntil(s, [](const std::string &g) { return g.find("-BUSY\r\n") != std::string::npos; }));
  EXPECT_EQ(peer.Got, "-BUSY\r\n");
  peer.Got.clear();

  // The service thread's part (run here in its place).
  s._tr_MemoryReportRequest();
  ASSERT_TRUE(peer.ReadUntil(s, Complete));
  const auto lines = SplitLines(peer.Got);
  ASSERT_GE(lines.size(), 19u);
  // The heartbeat's own lines come first, in a fixed order.
  EXPECT_EQ(lines[1], "Global/timer: TotalContexts=1");
  EXPECT_EQ(lines[2], "Global/timer: ClientContexts=0");
  EXPECT_EQ(lines[10].rfind("Global/timer: f_MemReportAnswers.Capacity=", 0), 0u);
  bool service = false;
  for (const auto &l : lines) service = service || l.rfind("Global/main: f_trSBU=", 0) == 0;
  EXPECT_TRUE(service);
  // The count in the "+n" header matches the number of lines that follow exactly.
  EXPECT_EQ(lines.size(), size_t(std::stoi(lines[0].substr(1))) + 1);
  // Once the answer is sent, the report no longer records a requester.
  EXPECT_EQ(s.f_MemReportCommandId, 0u);
}

TEST(MemoryReport, ARequestWithAnotherRequestIdIsIgnored)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  TCommandPeer peer(s);
  ASSERT_NE(peer.Cmd, nullptr);
  TZAVSVCNetQueueRecord req(snc_ChannelMemoryReportRequest);
  req.f_SourceId = peer.Cmd->f_ContextId;
  // A request id one off from the connection's current one is ignored without starting a report.
  req.f_RequestId = peer.Cmd->f_RequestId + 1;
  s._tm_ProcessMemoryReportRequest(&req);
  EXPECT_FALSE(s.f_MemReportRunning);
  EXPECT_TRUE(DrainMainQueue(s).empty());
}

TEST(MemoryReport, ARequesterThatLeftGetsNothingAndTheNextRequestStartsAnew)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  TCommandPeer peer(s);
  ASSERT_NE(peer.Cmd, nullptr);
  TZAVSVCNetQueueRecord req(snc_ChannelMemoryReportRequest);
  req.f_SourceId = peer.Cmd->f_ContextId;
  req.f_RequestId = peer.Cmd->f_RequestId;
  s._tm_ProcessMemoryReportRequest(&req);
  ASSERT_TRUE(s.f_MemReportRunning);
  // The connection goes: the report forgets its requester.
  peer.Pair.Close(1);
  ASSERT_TRUE(WaitFor([&] {
    s.Pinger();
    return s.f_CommandContexts.Count() == 0;
  }));
  EXPECT_EQ(s.f_MemReportCommandId, 0u);
  // The service part still runs after the requester has left; the report then finishes without
  // sending anything.
  s._tr_MemoryReportRequest();
  ASSERT_TRUE(WaitFor([&] {
    s.Pinger();
    return !s.f_MemReportRunning;
  }));
  // Workers are stopped, and heartbeat passes run until they are gone, before the core is torn
  // down.
  s._tm_StopAllWorkers();
  EXPECT_TRUE(WaitFor([&] {
    s.Pinger();
    return s.f_tmWorkers.Count() == 0;
  }));
}

}  // namespace
