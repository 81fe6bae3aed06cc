// The daemon-side command context without a server: framing, the step's
// read limit, time-outs by tick, refusals, answers from other threads and
// the logged form of a request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "../core/zav_core_fixture.h"
#include "qen_zav_svc_command.h"
#include "zav_test_support.h"

namespace {

const std::string kLoopback("\x7F\x00\x00\x01", 4);

struct Ctx {
  SocketPair Pair;
  TZAVSVCCommand *Cmd;
  TZAVSVCWorkerStepRec Step;
  Ctx()
  {
    Cmd = new TZAVSVCCommand(nullptr, Pair.fd[0], kLoopback, 50000);
    Pair.fd[0] = -1;  // the context owns it now
    Step.Now = 1000;
    Cmd->vExecAttach(Step);
  }
  ~Ctx() { delete Cmd; }
  void Send(const std::string &s) { ASSERT_EQ(write(Pair.fd[1], s.data(), s.size()), ssize_t(s.size())); }
  TZAVSVCStepResult StepNow(uint32_t now)
  {
    Step.Now = now;
    Step.FiredEvents = zwe_Read;
    return Cmd->vExecStep(Step);
  }
};

TEST(CommandContext, CountsAndAttach)
{
  const int64_t before = TZAVSVCCommand::ConstructedCount.load();
  {
    Ctx c;
    EXPECT_EQ(TZAVSVCCommand::ConstructedCount.load(), before + 1);
    EXPECT_EQ(c.Step.WaitEvents, zwe_Read);
    EXPECT_EQ(c.Cmd->f_LogPrefix, u"Command: 127.0.0.1 50000");
  }
  EXPECT_GE(TZAVSVCCommand::DestroyedCount.load(), before + 1);
}

TEST(CommandContext, IdleTimeoutCountsFromTheAttach)
{
  Ctx c;
  TZAVSVCWorkerStepRec s;
  s.Now = 1000 + 2999;
  EXPECT_FALSE(c.Cmd->ExecTimeout(s));
  EXPECT_EQ(c.Cmd->ExecParameters(s), zssr_Wait);
  s.Now = 1000 + 3000;
  EXPECT_TRUE(c.Cmd->ExecTimeout(s));
  EXPECT_EQ(c.Cmd->GetDisconnectCause(), zsdc_ClientTimeout);
  EXPECT_EQ(c.Cmd->ExecParameters(s), zssr_DeleteTimeout);
}

TEST(CommandContext, EmptyLinesDoNotRestartTheTimerAndAStepYieldsAfter4096Bytes)
{
  Ctx c;
  std::string blank;
  for (int i = 0; i < 3000; ++i) blank += "\r\n";
  c.Send(blank);
  EXPECT_EQ(c.StepNow(1500), zssr_Again);
  EXPECT_EQ(c.Cmd->GetSignal(), 1);
  // The rest of them, then nothing: waiting.
  TZAVSVCStepResult r;
  while ((r = c.StepNow(1600)) == zssr_Again) {
  }
  EXPECT_EQ(r, zssr_Wait);
  TZAVSVCWorkerStepRec s;
  s.Now = 1000 + 3000;
  EXPECT_TRUE(c.Cmd->ExecTimeout(s));
}

TEST(CommandContext, RefusalsAndEndOfInput)
{
  struct Case {
    const char *Name;
    std::string Input;
    bool CloseInput;
    TZAVSVCStepResult Result;
  } cases[] = {
      // Without a server every well-formed request is refused too.
      {"short line", "00R:0\r\n", false, zssr_DeleteError},
      {"control byte", "00W:01\x02\r\n", false, zssr_DeleteError},
      {"partial line at the end", "00R:00", true, zssr_Delete},
      {"nothing yet", "00R:", false, zssr_Wait},
  };
  for (const Case &k : cases) {
    Ctx c;
    c.Send(k.Input);
    if (k.CloseInput) shutdown(c.Pair.fd[1], SHUT_WR);
    EXPECT_EQ(c.StepNow(1100), k.Result) << k.Name;
    if (k.Result == zssr_DeleteError) {
      EXPECT_EQ(c.Cmd->GetDisconnectCause(), zsdc_CommandWrongCommand) << k.Name;
    }
  }
}

TEST(CommandContext, AnswersFromOtherThreads)
{
  Ctx c;
  c.Cmd->PutAnswer("");
  EXPECT_EQ(c.Cmd->GetFlags() & zwcf_OutputQueued, 0);
  c.Cmd->vSendChannelAnswer(true, zsca_NoNetwork);
  EXPECT_EQ(c.Cmd->PendingOutput(), 0);
  c.Cmd->PutAnswer("+1\r\n");
  c.Cmd->vSendChannelAnswer(false, zsca_NoNetwork);
  EXPECT_NE(c.Cmd->GetFlags() & zwcf_OutputQueued, 0);
  EXPECT_EQ(c.StepNow(1100), zssr_Wait);
  EXPECT_EQ(c.Pair.Drain(), "+1\r\n-NONET\r\n");
}

TEST(CommandContext, TheNextRequestWaitsUntilTheAnswerOwedToTheOneBeforeIsWritten)
{
  // A pipeline of a request the heartbeat answers later (threads) and one
  // answered at once (uptime): the second is taken only once the first's
  // answer is written, so the answers leave in the order of the requests.
  TCoreService core;
  SocketPair pair;
  TZAVSVCCommand cmd(core.Svc.get(), pair.fd[0], kLoopback, 50000);
  pair.fd[0] = -1;
  TZAVSVCWorkerStepRec step;
  step.Now = 1000;
  cmd.vExecAttach(step);
  const std::string pipeline = "00P:00\r\n00R:00\r\n00Q:00\r\n";
  ASSERT_EQ(write(pair.fd[1], pipeline.data(), pipeline.size()), ssize_t(pipeline.size()));
  step.FiredEvents = zwe_Read;
  EXPECT_EQ(cmd.vExecStep(step), zssr_Wait);
  EXPECT_TRUE(cmd.AnswerOwed());
  EXPECT_EQ(step.WaitEvents, 0) << "nothing is read while an answer is owed";
  EXPECT_EQ(pair.Drain(), "");

  // The heartbeat writes the answer; the step sends it, then answers the
  // uptime and posts the flush, whose answer is owed in turn.
  step.Now = 1200;
  cmd.PutAnswer("+1\r\n0\r\n");
  cmd.EndLaterAnswer();
  EXPECT_NE(cmd.GetFlags() & zwcf_OutputQueued, 0);
  EXPECT_EQ(cmd.vExecStep(step), zssr_Wait);
  const std::string out = pair.Drain();
  EXPECT_EQ(out.rfind("+1\r\n0\r\n+1\r\nServer uptime: ", 0), 0u) << out;
  EXPECT_TRUE(cmd.AnswerOwed());

  // An answer that never comes: the time-out of the read armed with the
  // request ends the connection, as for any request.
  step.Now = 1200 + TZAVSVCCommand::IdleTimeoutMs - 1;
  EXPECT_FALSE(cmd.ExecTimeout(step));
  step.Now = 1200 + TZAVSVCCommand::IdleTimeoutMs;
  EXPECT_TRUE(cmd.ExecTimeout(step));
}

TEST(CommandContext, OutputBoundGrowsWithTheClientsOfTheServer)
{
  struct Case {
    int64_t clients;
    int64_t bound;
  } cases[] = {
      {-1, 4 << 20},
      {0, 4 << 20},
      {1, (4 << 20) + 8192},
      {10000, (4 << 20) + 10000 * 8192},
      {1000000, INT32_MAX},
  };
  for (const Case &k : cases) EXPECT_EQ(TZAVSVCCommand::OutputBound(k.clients), k.bound) << k.clients;
}

TEST(CommandContext, AnswersPastTheBoundEndTheConnection)
{
  // A front end that asks and never reads: answers come from the heartbeat
  // in pieces, as a listing does.
  Ctx c;
  const int32_t bound = TZAVSVCCommand::OutputBound(0);
  const std::string piece(64 * 1024, 'L');
  int stored = 0;
  for (int i = 0; i < 1000 && !(c.Cmd->GetFlags() & zwcf_Terminate); ++i) {
    c.Cmd->PutAnswerBytes(piece.data(), int32_t(piece.size()));
    if (!(c.Cmd->GetFlags() & zwcf_Terminate)) ++stored;
  }
  ASSERT_TRUE(c.Cmd->GetFlags() & zwcf_Terminate);
  EXPECT_EQ(c.Cmd->GetDisconnectCause(), zsdc_BandWidthLimit);
  EXPECT_EQ(int64_t(stored) * int64_t(piece.size()), c.Cmd->PendingOutput());
  EXPECT_LE(c.Cmd->PendingOutput(), bound);
  EXPECT_GT(c.Cmd->PendingOutput() + int32_t(piece.size()), bound);
  // Later answers are dropped.
  const int32_t held = c.Cmd->PendingOutput();
  c.Cmd->PutAnswer("+OK\r\n");
  c.Cmd->vSendChannelAnswer(false, zsca_NoNetwork);
  EXPECT_EQ(c.Cmd->PendingOutput(), held);
  // The worker ends it without reading another request; the stop gives the
  // memory back.
  c.Send("00R:00\r\n");
  EXPECT_EQ(c.StepNow(1100), zssr_DeleteError);
  EXPECT_EQ(c.Cmd->GetDisconnectCause(), zsdc_BandWidthLimit);
  c.Cmd->vExecStop(nullptr);
  EXPECT_EQ(c.Cmd->PendingOutput(), 0);
  EXPECT_EQ(c.Cmd->Writer()->Capacity(), 2 * 2048);
}

TEST(CommandContext, AnswerUpToTheBoundGoesOutWhole)
{
  Ctx c;
  const int32_t bound = TZAVSVCCommand::OutputBound(0);
  std::string answer(size_t(bound), 'A');
  for (size_t i = 0; i < answer.size(); i += 100) answer[i] = char('0' + (i / 100) % 10);
  c.Cmd->PutAnswerBytes(answer.data(), int32_t(answer.size()));
  EXPECT_FALSE(c.Cmd->GetFlags() & zwcf_Terminate);
  std::string got;
  for (int i = 0; i < 100000 && got.size() < answer.size(); ++i) {
    ASSERT_EQ(c.StepNow(1100), zssr_Wait);
    got += c.Pair.Drain();
  }
  EXPECT_TRUE(got == answer);
  EXPECT_EQ(c.Cmd->GetDisconnectCause(), zsdc_DisconnectWithoutAuth);
}

TEST(CommandContext, LoggedRequestsHideManagerPasswords)
{
  struct Case {
    std::string Line;
    std::string Logged;
  } cases[] = {
      {"001:01106secret", "001:011***"},
      {"002:04host06secret", "002:04host***"},
      {"00c:04host03a@b06secret", "00c:04host03a@b***"},
      {"002:zz", "002:***"},
      {"00W:02a\x01", "00W:02a\\x01"},
      {"00X:00", "00X:00"},
  };
  for (const Case &k : cases) EXPECT_EQ(ZAVMaskCommandRequest(k.Line), k.Logged) << k.Line;
}

}  // namespace
