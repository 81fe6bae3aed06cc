// The client socket context driven step by step over a socket pair, with
// the tick given by the test: input in arbitrary segments, the framing of
// handshake, lines and sound frames, its errors and timeouts, and sends that
// the kernel takes only in part.
#include "qen_zav_svc_server_snps.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "qen_zav_svc_direct_sends.h"
#include "zav_test_support.h"

namespace {

// Tests drive one client context without a worker. TestCtx replaces every hook the context would
// call (posts to the service, handshake and command parsing) with recorders and canned answers.
// SnpsTest builds a fresh socket pair and context in Make, attaches it at T0, and then feeds it
// bytes from the peer end. Each Step builds a new step record with the events and time the test
// chooses, and keeps it in `last` so the test can inspect its wait events. Every test calls Make
// (or SetUp) first, and GoOnline runs the handshake whenever a test needs framing of the online
// state.
constexpr uint32_t T0 = 100000;
// A non-slack context's handshake timeout, as LogPrefixNamesThePeer reads it back; a silent client
// times out at exactly T0 + 2000 and not 1 ms before.
constexpr uint32_t HandshakeMs = 2000;
// Given to the context as its activity timeout in Make; the tests use it as the line, verdict,
// backlog and close-after-send period.
constexpr uint32_t ActivityMs = 8000;

// Every Post and Process hook is overridden to record what the context hands on, so the tests can
// compare the order and content of those calls.
class TestCtx : public TZAVSVCContextSNPS {
 public:
  // The four address bytes and port 4567 are what LogPrefixNamesThePeer expects to see rendered;
  // `slack` selects the shorter handshake timeout (1000 instead of 2000 ms).
  TestCtx(int fd, bool slack) : TZAVSVCContextSNPS(nullptr, fd, std::string("\x7F\x00\x00\x01", 4), 4567, MakeHashedKeyRec("k"), slack)
  {
  }

  // Names of posted hooks in call order; sound frames are stored as "long:" or "short:" followed
  // by the frame bytes, so the expected strings can check content and kind together.
  std::vector<std::string> posts;
  // The records the frames were posted in (gone now: compared only).
  std::vector<const void *> frameRecords;
  // The cut handshake line as f_Line holds it: without the "CT:" prefix and without the line end,
  // as HandshakeInSegmentsIsCutAndPosted shows.
  std::vector<std::string> handshakeLines;
  std::vector<TZAVClientLineKind> commands;
  // Canned verdict and version bits that the next handshake line returns; set them before sending
  // the line.
  uint8_t nextHandshakeResult = zhr_Accepted;
  uint32_t nextVersionBits = 0;
  bool nextCommandResult = true;

 protected:
  void PostHandshakeClient() override { posts.push_back("handshake"); }
  void PostDisconnected(TZAVSVCWorker *) override { posts.push_back("disconnected"); }
  void PostAttachNetwork() override { posts.push_back("attach"); }
  // RX requests from a client that is still Newbie or already Leaving are not recorded, so the
  // tests that expect no "rx" for such clients rely on this filter.
  void PostRxRequest() override
  {
    if (!(Status() & (zcs_Newbie | zcs_Leaving))) posts.push_back("rx");
  }
  void PostTxRequest() override { posts.push_back("tx"); }
  void PostSoundFrame(TZAVSVCNetQueueRecordPtr rec) override
  {
    // Only the address is kept, so tests can check which record a frame left in without touching
    // the record afterwards.
    frameRecords.push_back(rec.get());
    posts.push_back((rec->f_Code == snc_TxSoundLong ? "long:" : "short:") +
                    std::string(rec->FrameData(), size_t(rec->FrameLength())));
  }

  // The context reads f_HandshakeResult and f_VersionBits after this call. A zhr_Close verdict
  // also sets zsdc_InvalidEmail, so a test can check that the context keeps the parser's cause
  // instead of putting its own in its place.
  void ProcessHandshakeLine() override
  {
    handshakeLines.emplace_back(f_Line, size_t(f_LineLen));
    f_HandshakeResult = nextHandshakeResult;
    f_VersionBits = nextVersionBits;
    if (nextHandshakeResult == zhr_Close) SetDisconnectCause(zsdc_InvalidEmail);
  }
  void ProcessHandshakeError(TZAVSVCWorkerStepRec &) override { posts.push_back("handshake-error"); }
  // Returning false makes the context end the connection with zsdc_WrongCommand (the
  // HandlerRefuses case).
  bool ProcessCommandLine(TZAVClientLineKind kind) override
  {
    commands.push_back(kind);
    return nextCommandResult;
  }
};

// Owns the socket pair and the context under test; `ctx` is replaced on every Make, so table tests
// can loop over cases within one test.
class SnpsTest : public ::testing::Test {
 protected:
  // sndbuf is passed on to SocketPair; PartialSend passes 4096 so that large sends are taken only
  // in part. The attach step runs at T0, the time from which handshake timeouts are counted.
  void Make(bool slack = false, int sndbuf = 0)
  {
    pair = std::make_unique<SocketPair>(sndbuf);
    ctx = std::make_unique<TestCtx>(pair->fd[0], slack);
    pair->fd[0] = -1;  // the context owns it now
    ctx->f_ActivityTimeoutMs = ActivityMs;
    TZAVSVCWorkerStepRec step;
    step.Now = T0;
    ctx->vExecAttach(step);
    EXPECT_EQ(step.WaitEvents, zwe_Read);
  }

  // Loops because send may take fewer bytes than asked. MSG_NOSIGNAL keeps a closed context end
  // from raising SIGPIPE. A failing ASSERT only returns from Send, so the caller carries on.
  void Send(const std::string &bytes)
  {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(pair->fd[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "peer send failed: errno " << errno;
      done += size_t(n);
    }
  }

  // A fresh record on each call keeps a previous step's Handle or WaitEvents from leaking into
  // this one. `fired` 0 stands for a pass the worker makes because of a signal or an Again, not a
  // socket event.
  TZAVSVCStepResult Step(uint8_t fired = zwe_Read, uint32_t now = T0)
  {
    last = TZAVSVCWorkerStepRec();
    last.Now = now;
    last.FiredEvents = fired;
    return ctx->vExecStep(last);
  }

  // Steps (read events) until the context stops asking for another pass.
  TZAVSVCStepResult StepAll(uint32_t now = T0)
  {
    TZAVSVCStepResult r = Step(zwe_Read, now);
    // Later passes fire no events, as a worker re-stepping a context would. The cap of 100 keeps a
    // context that always answers Again from hanging the test.
    for (int i = 0; i < 100 && r == zssr_Again; ++i) r = Step(0, now);
    return r;
  }

  // Handshake accepted and answered: the client is online.
  void GoOnline(uint32_t versionBits = 0)
  {
    ctx->nextVersionBits = versionBits;
    Send("CT:<VX>2014004</VX>\r\n");
    ASSERT_EQ(StepAll(), zssr_Wait);
    ASSERT_EQ(ctx->f_HandshakeState, zhs_VerdictPending);
    ctx->vSendHandshakeAnswer("ANSWER\r\n", 8);
    ASSERT_EQ(Step(0), zssr_Wait);
    EXPECT_EQ(pair->Drain(), "ANSWER\r\n");
    ctx->posts.clear();
    if (versionBits & zcvb_Below2010002) return;
    ASSERT_EQ(ctx->f_HandshakeState, zhs_Online);
    ctx->StatusAnd(~zcs_Newbie);  // joined
  }

  // FIONREAD on the context's own socket counts bytes the kernel still holds for it; 0 means the
  // context read everything that had arrived.
  size_t Unread() const
  {
    int n = 0;
    ioctl(ctx->f_Socket, FIONREAD, &n);
    return size_t(n);
  }

  std::unique_ptr<SocketPair> pair;
  std::unique_ptr<TestCtx> ctx;
  // The record of the latest Step, for checks on its WaitEvents.
  TZAVSVCWorkerStepRec last;
};

// ---- Handshake ----

TEST_F(SnpsTest, HandshakeInSegmentsIsCutAndPosted)
{
  Make();
  const std::string line = "<VX>2014004</VX> <EA>a@b.c</EA> <PW>secret</PW>";
  // The segments split even the "CT:" prefix across three sends, then cut the line at offsets 8
  // and 28, so no single read sees a whole token.
  for (std::string seg : {std::string("C"), std::string("T"), ":" + line.substr(0, 8), line.substr(8, 20),
                          line.substr(28)}) {
    Send(seg);
    ASSERT_EQ(StepAll(), zssr_Wait) << seg;
    EXPECT_TRUE(ctx->handshakeLines.empty());
  }
  // After "CT:" has been recognised but before the line end, the line is being read and not yet
  // handed to the parser.
  EXPECT_EQ(ctx->f_InputState, zis_HandshakeSeen);
  EXPECT_EQ(ctx->f_HandshakeState, zhs_Reading);
  Send("\r\n");
  ASSERT_EQ(StepAll(), zssr_Wait);
  ASSERT_EQ(ctx->handshakeLines.size(), 1u);
  EXPECT_EQ(ctx->handshakeLines[0], line);
  EXPECT_EQ(ctx->f_HandshakeState, zhs_VerdictPending);
  EXPECT_EQ(ctx->posts, std::vector<std::string>{"handshake"});
  // The log copy of the line never shows the password.
  EXPECT_EQ(ctx->f_DisconnectData.find("secret"), std::string::npos);
  // rfind at position 0 checks that the log copy starts with the whole line, prefix included.
  EXPECT_EQ(ctx->f_DisconnectData.rfind("CT:<VX>2014004</VX>", 0), 0u);
  EXPECT_EQ(ctx->f_StatusAtHandshake, ctx->Status());
}

// Each case is sent in one piece as the client's very first bytes; an empty disconnectData skips
// that check.
struct FirstInputCase {
  const char *name;
  std::string input;
  TZAVSVCDisconnectCause cause;
  std::string disconnectData;  // "" : not checked
};

class FirstInput : public SnpsTest, public ::testing::WithParamInterface<FirstInputCase> {};

// Every case must end the same way: DeleteError, socket closed, input Aborted and the client
// marked Leaving.
TEST_P(FirstInput, EndsTheConnection)
{
  const FirstInputCase &c = GetParam();
  Make();
  Send(c.input);
  EXPECT_EQ(StepAll(), zssr_DeleteError);
  EXPECT_EQ(ctx->GetDisconnectCause(), c.cause);
  if (!c.disconnectData.empty()) {
    EXPECT_EQ(ctx->f_DisconnectData, c.disconnectData);
  }
  EXPECT_EQ(ctx->f_Socket, -1);
  EXPECT_EQ(ctx->f_InputState, zis_Aborted);
  EXPECT_TRUE(ctx->Status() & zcs_Leaving);
}

// Input not starting with "CT:" is kept as disconnect data without its line end, with or without
// one. Of "XYZ" and 500 b's the case expects "XYZ" and 300 b's. A handshake of 2301 bytes after
// "CT:" is too long whether or not its line end has arrived.
INSTANTIATE_TEST_SUITE_P(
    Table, FirstInput,
    ::testing::Values(
        FirstInputCase{"NotHandshakeShortLine", "GET / HTTP/1.0\r\n", zsdc_InvalidConnectString, "GET / HTTP/1.0"},
        FirstInputCase{"NotHandshakeNoLineEnd", "XYZ" + std::string(150, 'a'), zsdc_InvalidConnectString,
                       "XYZ" + std::string(150, 'a')},
        FirstInputCase{"NotHandshakeLongKeeps300", "XYZ" + std::string(500, 'b') + "\r\n", zsdc_InvalidConnectString,
                       "XYZ" + std::string(300, 'b')},
        FirstInputCase{"HandshakeTooLongWithoutLineEnd", "CT:" + std::string(2301, 'x'), zsdc_TooLongString, ""},
        FirstInputCase{"HandshakeTooLongWithLineEnd", "CT:" + std::string(2301, 'x') + "\n", zsdc_TooLongString, ""}),
    [](const ::testing::TestParamInfo<FirstInputCase> &i) { return std::string(i.param.name); });

// The verdict zhr_Close ends the connection, but the cause stays the one the parser set, and the
// disconnect data is the line with its prefix and without its line end.
TEST_F(SnpsTest, RefusedHandshakeKeepsTheParsersCause)
{
  Make();
  ctx->nextHandshakeResult = zhr_Close;
  Send("CT:<VX>1</VX>\r\n");
  EXPECT_EQ(StepAll(), zssr_DeleteError);
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_InvalidEmail);
  EXPECT_EQ(ctx->f_DisconnectData, "CT:<VX>1</VX>");
  EXPECT_EQ(ctx->f_InputState, zis_Aborted);
}

// The limit of 2300 counts only what follows "CT:": 2300 x's plus the prefix and CRLF are
// accepted.
TEST_F(SnpsTest, HandshakeOfExactlyTheLimitIsAccepted)
{
  Make();
  Send("CT:" + std::string(2300, 'x') + "\r\n");
  EXPECT_EQ(StepAll(), zssr_Wait);
  ASSERT_EQ(ctx->handshakeLines.size(), 1u);
  EXPECT_EQ(ctx->handshakeLines[0].size(), 2300u);
}

// zhr_WrongPassword is not a close: the context keeps waiting and calls ProcessHandshakeError,
// whose override records it instead of building an answer.
TEST_F(SnpsTest, HandshakeErrorAnswerIsLeftToTheAnswerBuilder)
{
  Make();
  ctx->nextHandshakeResult = zhr_WrongPassword;
  Send("CT:<VX>2014004</VX>\r\n");
  EXPECT_EQ(StepAll(), zssr_Wait);
  EXPECT_EQ(ctx->posts, std::vector<std::string>{"handshake-error"});
}

// ---- Timeouts (the tick comes from the step) ----

TEST_F(SnpsTest, HandshakeTimeoutsByState)
{
  struct Case {
    const char *name;
    bool slack;
    std::string input;
    uint32_t after;  // ms after T0 at which the context must time out
    TZAVSVCDisconnectCause cause;
  } cases[] = {
      {"silent", false, "", HandshakeMs, zsdc_HandshakeTimeout},
      {"silent-inside-slack", true, "", ZAVSlackHandshakeTimeoutMs, zsdc_HandshakeTimeout},
      {"CT-without-line-end", false, "CT:<VX>20", HandshakeMs, zsdc_HandshakeTimeout},
      {"verdict-never-comes", false, "CT:<VX>2014004</VX>\r\n", ActivityMs, zsdc_ManagerTimeout},
  };
  // Make replaces the context per case. The boundary is checked on both sides: 1 ms before the
  // limit nothing happens, and at the limit the context closes with the case's cause. A verdict
  // that never comes is timed by the activity timeout and is charged to the manager.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.slack);
    if (!c.input.empty()) {
      Send(c.input);
      ASSERT_EQ(StepAll(), zssr_Wait);
    }
    TZAVSVCWorkerStepRec step;
    step.Now = T0 + c.after - 1;
    EXPECT_FALSE(ctx->ExecTimeout(step));
    step.Now = T0 + c.after;
    EXPECT_TRUE(ctx->ExecTimeout(step));
    EXPECT_EQ(ctx->GetDisconnectCause(), c.cause);
    EXPECT_EQ(ctx->f_Socket, -1);
  }
}

TEST_F(SnpsTest, ShortSoundFrameThenSilenceIsAClientTimeout)
{
  Make();
  GoOnline();
  // The frame has the time left of the line timeout that "TX1" began with.
  const uint32_t t1 = T0;
  Send("TX1\r\n" + std::string(100, 'z'));
  ASSERT_EQ(StepAll(t1), zssr_Wait);
  EXPECT_EQ(Step(0, t1 + ActivityMs - 1), zssr_Wait);
  EXPECT_EQ(Step(0, t1 + ActivityMs), zssr_DeleteError);
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_ClientTimeout);
  // An unfinished frame is never posted, not even when the timeout ends the connection.
  EXPECT_TRUE(ctx->posts.empty());
}

// Each line arrives 1 ms before the timeout would fire, three times in a row; the final check
// shows the timeout now counts from the last line, not from T0.
TEST_F(SnpsTest, EveryLineRestartsTheActivityTimeout)
{
  Make();
  GoOnline();
  uint32_t t = T0;
  for (int i = 0; i < 3; ++i) {
    t += ActivityMs - 1;
    Send("P\r\n");
    ASSERT_EQ(StepAll(t), zssr_Wait);
  }
  TZAVSVCWorkerStepRec step;
  step.Now = t + ActivityMs - 1;
  EXPECT_FALSE(ctx->ExecTimeout(step));
  step.Now = t + ActivityMs;
  EXPECT_TRUE(ctx->ExecTimeout(step));
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_ClientTimeout);
}

// Maps input and handshake states to the cause vSetDisconnectCauseOnTimeout picks. Before "CT:" is
// seen the handshake state does not matter, and once input is Aborted the cause is a client
// timeout even with a verdict pending. The unnamed handshake value 9 yields
// zsdc_DisconnectWithoutAuth.
TEST_F(SnpsTest, TimeoutCauseTable)
{
  struct Case {
    uint8_t input, handshake;
    TZAVSVCDisconnectCause cause;
  } cases[] = {
      {zis_Nothing, zhs_Online, zsdc_HandshakeTimeout},        {zis_HandshakeSeen, zhs_Reading, zsdc_HandshakeTimeout},
      {zis_HandshakeSeen, zhs_VerdictPending, zsdc_ManagerTimeout}, {zis_HandshakeSeen, zhs_WaitKeyLine, zsdc_KPAnswerTimeout},
      {zis_HandshakeSeen, zhs_Online, zsdc_ClientTimeout},     {zis_HandshakeSeen, zhs_Aborted, zsdc_ClientTimeout},
      {zis_Aborted, zhs_VerdictPending, zsdc_ClientTimeout},   {zis_HandshakeSeen, 9, zsdc_DisconnectWithoutAuth},
  };
  for (const Case &c : cases) {
    Make();
    ctx->f_InputState = c.input;
    ctx->f_HandshakeState = c.handshake;
    ctx->vSetDisconnectCauseOnTimeout();
    EXPECT_EQ(ctx->GetDisconnectCause(), c.cause) << int(c.input) << "/" << int(c.handshake);
    // A cause once set stays.
    ctx->f_InputState = zis_Nothing;
    ctx->vSetDisconnectCauseOnTimeout();
    // EndOfStreamRemovesWithoutCause shows zsdc_DisconnectWithoutAuth where no cause was set, so
    // the repeat call is not expected to keep it.
    if (c.cause != zsdc_DisconnectWithoutAuth) {
      EXPECT_EQ(ctx->GetDisconnectCause(), c.cause);
    }
  }
}

// ExecParameters reports the handle and read wait while the handshake time lasts. Once T0 +
// HandshakeMs is reached it returns zssr_DeleteTimeout instead, closing the socket and setting the
// cause itself.
TEST_F(SnpsTest, ContextArrivingAfterItsTimeoutIsRemovedWithTimeout)
{
  Make();
  TZAVSVCWorkerStepRec step;
  step.Now = T0 + 10;
  EXPECT_EQ(ctx->ExecParameters(step), zssr_Wait);
  EXPECT_EQ(step.Handle, ctx->f_Socket);
  EXPECT_EQ(step.WaitEvents, zwe_Read);
  step.Now = T0 + HandshakeMs;
  EXPECT_EQ(ctx->ExecParameters(step), zssr_DeleteTimeout);
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_HandshakeTimeout);
  EXPECT_EQ(ctx->f_Socket, -1);
}

// ---- Online framing ----

TEST_F(SnpsTest, OnlineLinesAndFramesReachTheirHandlers)
{
  Make();
  GoOnline();
  std::string longFrame(ZAVLongFrameLength, '\0');
  // i * 7 gives varied byte values, zero among them, so the frame cannot pass for text.
  for (size_t i = 0; i < longFrame.size(); ++i) longFrame[i] = char(i * 7);
  longFrame[10] = '\r';
  longFrame[11] = '\n';  // line ends inside a frame are frame bytes
  std::string shortFrame(ZAVShortFrameLength, 's');
  // A frame that starts with a line end must still be taken as frame bytes.
  shortFrame[0] = '\n';
  const std::string input = "P\r\n-\nTX0\r\nRX0\r\nTX1\r\n" + longFrame + "TX8\r\n" + shortFrame +
                            "ST:1\r\nENA:1\r\nTXR:0\r\nAIU:xx\r\nTME:hi\r\nTM:<MSG>x</MSG>\r\n";
  // Arbitrary segments: three bytes at a time.
  for (size_t i = 0; i < input.size(); i += 3) {
    Send(input.substr(i, 3));
    ASSERT_EQ(StepAll(), zssr_Wait) << "at " << i;
  }
  std::vector<std::string> want = {"tx", "rx", "long:" + std::string(3, '\0') + longFrame,
                                   "short:" + std::string(3, '\0') + shortFrame};
  EXPECT_EQ(ctx->posts, want);
  std::vector<TZAVClientLineKind> kinds = {zcl_VisibleStatus,     zcl_AccessListEnable, zcl_AccessMarkedDisable,
                                           zcl_NetworkNoticeExt,  zcl_MessageV1,        zcl_MessageV0};
  EXPECT_EQ(ctx->commands, kinds);
}

TEST_F(SnpsTest, FramesOfAClientNotYetJoinedAreReadAndDropped)
{
  Make();
  GoOnline();
  ctx->StatusOr(zcs_Newbie);
  Send("TX8\r\n" + std::string(ZAVShortFrameLength, 'q') + "RX0\r\nTX0\r\n");
  EXPECT_EQ(StepAll(), zssr_Wait);
  EXPECT_EQ(ctx->posts, std::vector<std::string>{"tx"});
  // Ignored sounds (internal flag) likewise.
  ctx->StatusAnd(~zcs_Newbie);
  ctx->f_Flags2.fetch_or(zcf2_IgnoreClientSounds);
  ctx->posts.clear();
  Send("TX1\r\n" + std::string(ZAVLongFrameLength, 'q') + "TX0\r\n");
  EXPECT_EQ(StepAll(), zssr_Wait);
  EXPECT_EQ(ctx->posts, std::vector<std::string>{"tx"});
  // The record a dropped frame was read into takes the next frame, which
  // leaves in it with none of the dropped bytes.
  const void *kept = ctx->f_FrameRecord.get();
  ASSERT_NE(kept, nullptr);
  ctx->f_Flags2.fetch_and(~zcf2_IgnoreClientSounds);
  ctx->posts.clear();
  Send("TX8\r\n" + std::string(ZAVShortFrameLength, 'w'));
  EXPECT_EQ(StepAll(), zssr_Wait);
  EXPECT_EQ(ctx->posts, std::vector<std::string>{"short:" + std::string(3, '\0') + std::string(ZAVShortFrameLength, 'w')});
  ASSERT_EQ(ctx->frameRecords.size(), 1u);
  EXPECT_EQ(ctx->frameRecords[0], kept);
  EXPECT_EQ(ctx->f_FrameRecord, nullptr);  // it left with the frame
}

// wrongText is what f_WrongText must hold as UTF-16: the whole line for unknown or malformed
// prefixes, and empty for bad switch values and handler refusals.
struct BadLineCase {
  const char *name;
  std::string line;
  std::u16string wrongText;
  bool handlerRefuses;
};

class BadLine : public SnpsTest, public ::testing::WithParamInterface<BadLineCase> {};

TEST_P(BadLine, EndsWithWrongCommand)
{
  const BadLineCase &c = GetParam();
  Make();
  GoOnline();
  ctx->nextCommandResult = !c.handlerRefuses;
  Send(c.line + "\r\n");
  EXPECT_EQ(StepAll(), zssr_DeleteError);
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_WrongCommand);
  EXPECT_EQ(ctx->f_WrongText, c.wrongText);
}

// "TX" alone and "TX1 " with a trailing space are not taken as frame headers. ENA and TXR with a
// missing or bad digit end the connection but leave no wrong text.
INSTANTIATE_TEST_SUITE_P(Table, BadLine,
                         ::testing::Values(BadLineCase{"Empty", "", u"", false},
                                           BadLineCase{"OneByte", "Q", u"Q", false},
                                           BadLineCase{"TwoBytes", "TX", u"TX", false},
                                           BadLineCase{"Unknown", "XYZW 1", u"XYZW 1", false},
                                           BadLineCase{"TX1WithTail", "TX1 ", u"TX1 ", false},
                                           BadLineCase{"EnaBadDigit", "ENA:2", u"", false},
                                           BadLineCase{"EnaNothing", "ENA:", u"", false},
                                           BadLineCase{"TxrBadDigit", "TXR:x", u"", false},
                                           BadLineCase{"HandlerRefuses", "MC:<IP>x</IP>", u"", true}),
                         [](const ::testing::TestParamInfo<BadLineCase> &i) { return std::string(i.param.name); });

// Online the limit counts the prefix: "TM:" plus 2297 bytes is 2300 and passes, and one more byte
// ends the connection. The handshake limit, by contrast, excludes "CT:".
TEST_F(SnpsTest, OnlineLineOverTheLimitEndsTheConnection)
{
  Make();
  GoOnline();
  Send("TM:" + std::string(2297, 'm') + "\r\n");  // exactly 2300
  EXPECT_EQ(StepAll(), zssr_Wait);
  EXPECT_EQ(ctx->commands.size(), 1u);
  Send("TM:" + std::string(2298, 'm') + "\r\n");  // 2301
  EXPECT_EQ(StepAll(), zssr_DeleteError);
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_TooLongString);
}

// A client below 2010002 must send one more line after the answer. Any such line, whatever its
// content, brings it online and posts the attach, and it is not parsed as a command.
TEST_F(SnpsTest, OldClientSendsOneMoreLineBeforeGoingOnline)
{
  Make();
  GoOnline(zcvb_Below2010002);
  EXPECT_EQ(ctx->f_HandshakeState, zhs_WaitKeyLine);
  EXPECT_TRUE(ctx->posts.empty());
  Send("anything at all\r\n");
  EXPECT_EQ(StepAll(), zssr_Wait);
  EXPECT_EQ(ctx->f_HandshakeState, zhs_Online);
  EXPECT_EQ(ctx->posts, std::vector<std::string>{"attach"});
  EXPECT_TRUE(ctx->commands.empty());
}

// A current client goes online in the step that sends the answer. Its activity clock starts at
// that step's Now (T0 + 7), and no signal flags remain.
TEST_F(SnpsTest, NewClientGoesOnlineWhenTheAnswerIsOut)
{
  Make();
  Send("CT:<VX>2014004</VX>\r\n");
  ASSERT_EQ(StepAll(), zssr_Wait);
  ctx->posts.clear();
  ctx->vSendHandshakeAnswer("A\r\n", 3);
  EXPECT_EQ(Step(0, T0 + 7), zssr_Wait);
  EXPECT_EQ(ctx->posts, std::vector<std::string>{"attach"});
  EXPECT_EQ(ctx->f_HandshakeState, zhs_Online);
  EXPECT_EQ(ctx->f_LastActivity, T0 + 7);
  EXPECT_EQ(ctx->GetSignalFlags(), 0u);
}

// While the verdict is pending, bytes are read and discarded so a readable socket cannot wake the
// worker without end, but no command or frame is taken from them.
TEST_F(SnpsTest, InputDuringVerdictIsReadNotInterpreted)
{
  Make();
  Send("CT:<VX>2014004</VX>\r\n");
  ASSERT_EQ(StepAll(), zssr_Wait);
  Send("TX0\r\nP\r\n");
  EXPECT_EQ(StepAll(), zssr_Wait);
  EXPECT_EQ(Unread(), 0u) << "a level-triggered wait would wake the worker again and again";
  EXPECT_EQ(ctx->posts, std::vector<std::string>{"handshake"});
  // The end of the stream still ends the wait.
  pair->Close(1);
  EXPECT_EQ(StepAll(), zssr_Delete);
}

// 2000 lines of 5 bytes make 10000 bytes, more than a 4096-byte pass.
TEST_F(SnpsTest, ClientServedInSlices)
{
  Make();
  GoOnline();
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "TX0\r\n";  // 10000 bytes
  Send(many);
  // A step that has read more than 4096 bytes asks for another pass (and
  // is then stepped as signalled); one that emptied its buffer waits for
  // the socket, which is still readable.
  int again = 0;
  // An Again is stepped with no events, as the worker does for signalled contexts; other results
  // are stepped as read events until the socket is empty.
  TZAVSVCStepResult r = zssr_Wait;
  for (int i = 0; i < 50; ++i) {
    r = Step(r == zssr_Again ? 0 : zwe_Read);
    if (r == zssr_Again) {
      ++again;
      EXPECT_TRUE(ctx->GetFlags() & zwcf_MoreInput);
    }
    if (r == zssr_Wait && Unread() == 0) break;
  }
  EXPECT_EQ(r, zssr_Wait);
  EXPECT_GE(again, 1);
  EXPECT_EQ(ctx->posts.size(), 2000u);
}

// The end of the stream gives zssr_Delete rather than zssr_DeleteError. No cause is set, and the
// partial "TX0" never reaches a handler.
TEST_F(SnpsTest, EndOfStreamRemovesWithoutCause)
{
  Make();
  GoOnline();
  Send("TX0");  // an unfinished line is dropped
  pair->Close(1);
  EXPECT_EQ(StepAll(), zssr_Delete);
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_DisconnectWithoutAuth);
  EXPECT_TRUE(ctx->posts.empty());
}

// ---- Requests and sends ----

TEST_F(SnpsTest, TerminateRequestWinsAndDropsLaterSends)
{
  Make();
  GoOnline();
  ctx->ClientTerminateSignal(zsdc_AdminBlock);
  ctx->ClientTerminateSignal(zsdc_ServerStopped);
  ctx->vSendBytes("late", 4);
  ctx->vQueueBytes("late", 4);
  EXPECT_EQ(ctx->f_Writer->Pending(), 0);
  Send("TX0\r\n");
  EXPECT_EQ(Step(), zssr_DeleteError);
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_AdminBlock);
  EXPECT_TRUE(ctx->posts.empty());
  EXPECT_EQ(pair->Drain(), "");
  // Sends to a closed context are dropped.
  ctx->vSendHandshakeAnswer("x", 1);
  ctx->vSendBytesAndClose("x", 1);
  EXPECT_EQ(ctx->f_Writer->Pending(), 0);
}

// Both kinds of send only flag the context for its worker. The step writes them in call order, and
// afterwards no signal flags are left.
TEST_F(SnpsTest, SendsGoOutOnTheNextStep)
{
  Make();
  GoOnline();
  ctx->vSendBytes("abc", 3);
  ctx->vQueueBytes("def", 3);
  EXPECT_EQ(ctx->GetFlags(), zwcf_OutputQueued);
  EXPECT_EQ(Step(0), zssr_Wait);
  EXPECT_EQ(pair->Drain(), "abcdef");
  EXPECT_EQ(ctx->GetSignalFlags(), 0u);
}

// While a TZAVSVCDirectSends scope is active, vSendBytes lists the client for the heartbeat
// instead of flagging the worker, and Run sends all of its bytes in one go. The final Run shows
// that an empty list after a destroyed client is harmless.
TEST_F(SnpsTest, HeartbeatSendsWhatItWroteAtTheEndOfItsStep)
{
  Make();
  GoOnline();
  TZAVSVCDirectSends direct;
  TZAVSVCDirectSends::TScope scope(direct);
  ctx->vSendBytes("abc", 3);
  ctx->vSendBytes("def", 3);
  ctx->vSendBytes("ghi", 3);
  // Nothing for the worker, and nothing sent before the step ends...
  EXPECT_EQ(ctx->GetFlags() & zwcf_OutputQueued, 0u);
  EXPECT_EQ(pair->Drain(), "");
  // ...then everything in one send.
  direct.Run();
  EXPECT_EQ(pair->Drain(), "abcdefghi");
  EXPECT_EQ(ctx->f_Writer->Pending(), 0);
  EXPECT_EQ(ctx->GetFlags() & zwcf_OutputQueued, 0u);
  EXPECT_TRUE(direct.Empty());
  // A client destroyed while listed leaves the list.
  ctx->vSendBytes("jkl", 3);
  EXPECT_FALSE(direct.Empty());
  ctx.reset();
  EXPECT_TRUE(direct.Empty());
  direct.Run();
}

// Run sends to only MostPerStep clients, the first to send. The three after them get nothing on
// the wire and are flagged for their workers instead.
TEST(DirectSends, BeyondItsShareOfAStepTheClientsGoToTheirWorkers)
{
  constexpr size_t kClients = TZAVSVCDirectSends::MostPerStep + 3;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::unique_ptr<TestCtx>> ctxs;
  for (size_t i = 0; i < kClients; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    ctxs.push_back(std::make_unique<TestCtx>(pairs.back()->fd[0], false));
    pairs.back()->fd[0] = -1;
  }
  TZAVSVCDirectSends direct;
  TZAVSVCDirectSends::TScope scope(direct);
  for (auto &c : ctxs) c->vSendBytes("frame", 5);
  direct.Run();
  for (size_t i = 0; i < kClients; ++i) {
    const bool heartbeats = i < TZAVSVCDirectSends::MostPerStep;
    EXPECT_EQ(pairs[i]->Drain(), heartbeats ? "frame" : "") << i;
    EXPECT_EQ(ctxs[i]->GetFlags() & zwcf_OutputQueued, heartbeats ? 0u : uint16_t(zwcf_OutputQueued)) << i;
  }
}

// zcs_Leaving is set at once; the step sends the bytes, closes, and leaves zwcf_Terminate as the
// only flag.
TEST_F(SnpsTest, CloseAfterSendClosesOnceTheBytesAreOut)
{
  Make();
  GoOnline();
  ctx->vSendBytesAndClose("BYE\r\n", 5);
  EXPECT_TRUE(ctx->Status() & zcs_Leaving);
  EXPECT_EQ(Step(0), zssr_DeleteError);
  EXPECT_EQ(pair->Drain(), "BYE\r\n");
  EXPECT_EQ(ctx->GetFlags(), zwcf_Terminate);
  EXPECT_EQ(ctx->f_Socket, -1);
}

// Big is 512 KiB, far more than the 4096-byte send buffer takes while the peer is not draining.
class PartialSend : public SnpsTest {
 protected:
  // A small send buffer and a peer that does not read: the kernel takes
  // only part of a large block.
  void SetUp() override { Make(false, 4096); }
  std::string Big() const { return std::string(512 * 1024, 'B'); }
};

// After a partial send the context waits for write readiness as well. A read-only event does not
// retry the send, and the loop alternates draining the peer and write steps until every byte
// arrives in order. With nothing left, the wait falls back to read only.
TEST_F(PartialSend, WaitsForWriteReadinessAndResumes)
{
  GoOnline();
  const std::string big = Big();
  ctx->vSendBytes(big.data(), int32_t(big.size()));
  EXPECT_EQ(Step(0), zssr_Wait);
  ASSERT_GT(ctx->f_Writer->Pending(), 0);
  EXPECT_EQ(last.WaitEvents, zwe_Read | zwe_Write);
  // Without write readiness no send is tried.
  int32_t before = ctx->f_Writer->Pending();
  EXPECT_EQ(Step(zwe_Read), zssr_Wait);
  EXPECT_EQ(ctx->f_Writer->Pending(), before);
  std::string got;
  for (int i = 0; i < 10000 && got.size() < big.size(); ++i) {
    got += pair->Drain();
    Step(zwe_Write);
  }
  got += pair->Drain();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);
  EXPECT_EQ(ctx->f_Writer->Pending(), 0);
  EXPECT_EQ(last.WaitEvents, zwe_Read);
}

// What Run cannot send stays pending and is flagged for the worker, which then finishes it through
// write steps.
TEST_F(PartialSend, WhatTheHeartbeatCannotSendGoesToTheWorker)
{
  GoOnline();
  const std::string big = Big();
  {
    TZAVSVCDirectSends direct;
    TZAVSVCDirectSends::TScope scope(direct);
    ctx->vSendBytes(big.data(), int32_t(big.size()));
    direct.Run();
  }
  ASSERT_GT(ctx->f_Writer->Pending(), 0);
  EXPECT_EQ(ctx->GetFlags() & zwcf_OutputQueued, zwcf_OutputQueued);
  // The worker waits until the socket takes more and sends the rest.
  EXPECT_EQ(Step(0), zssr_Wait);
  EXPECT_EQ(last.WaitEvents, zwe_Read | zwe_Write);
  std::string got;
  for (int i = 0; i < 10000 && got.size() < big.size(); ++i) {
    got += pair->Drain();
    Step(zwe_Write);
  }
  got += pair->Drain();
  EXPECT_TRUE(got == big);
  EXPECT_EQ(ctx->f_Writer->Pending(), 0);
}

// With a limit of 10000 bytes, the first check that sees the backlog (T0 + 100) only marks the
// time. The check turns true ActivityMs after the mark, and the mark stays through later queued
// writes. A send that empties the buffer clears the mark, so the clock restarts.
TEST_F(PartialSend, BacklogIsMeasuredOnWhatIsUnsentNow)
{
  GoOnline();
  // The timed check is for backlogs below the hard bound.
  ctx->vSetOutputBound(8 * 1024 * 1024);
  const int32_t limit = 10000;
  EXPECT_FALSE(ctx->vCheckOutputBacklog(limit, T0));
  const std::string big = Big();
  ctx->vSendBytes(big.data(), int32_t(big.size()));
  Step(0);
  ASSERT_GT(ctx->f_Writer->Pending(), limit);
  EXPECT_FALSE(ctx->vCheckOutputBacklog(limit, T0 + 100));  // first seen
  EXPECT_FALSE(ctx->vCheckOutputBacklog(limit, T0 + 100 + ActivityMs - 1));
  EXPECT_TRUE(ctx->vCheckOutputBacklog(limit, T0 + 100 + ActivityMs));
  // Writes that pile up without any send still count.
  ctx->vQueueBytes(big.data(), int32_t(big.size()));
  EXPECT_TRUE(ctx->vCheckOutputBacklog(limit, T0 + 200 + ActivityMs));
  // One send that empties the buffer resets the measurement.
  for (int i = 0; i < 20000 && ctx->f_Writer->Pending() > 0; ++i) {
    pair->Drain();
    Step(zwe_Write);
  }
  ASSERT_EQ(ctx->f_Writer->Pending(), 0);
  EXPECT_FALSE(ctx->f_BacklogMark.load());
  EXPECT_FALSE(ctx->vCheckOutputBacklog(limit, T0 + 300 + ActivityMs));
}

// The deadline counts from t1, the step that began the send, and runs for ActivityMs. Input
// received meanwhile is read and dropped, and when the deadline passes it is charged as a client
// timeout.
TEST_F(PartialSend, CloseAfterSendHasADeadline)
{
  GoOnline();
  const std::string big = Big();
  ctx->vSendBytesAndClose(big.data(), int32_t(big.size()));
  const uint32_t t1 = T0 + 50;
  EXPECT_EQ(Step(0, t1), zssr_Wait);
  EXPECT_EQ(last.WaitEvents, zwe_Read | zwe_Write);
  // Input is read and dropped meanwhile.
  Send("TX0\r\nP\r\n");
  EXPECT_EQ(Step(zwe_Read, t1 + 10), zssr_Wait);
  EXPECT_EQ(Unread(), 0u);
  EXPECT_TRUE(ctx->posts.empty());
  TZAVSVCWorkerStepRec step;
  step.Now = t1 + ActivityMs - 1;
  EXPECT_FALSE(ctx->ExecTimeout(step));
  step.Now = t1 + ActivityMs;
  EXPECT_TRUE(ctx->ExecTimeout(step));
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_ClientTimeout);
}

// The bound is ZAVClientOutputBound of 131072, 8 * 1700 and 0, which equals 4 * 131072 = 524288.
// vSetOutputBound replaces it.
TEST_F(SnpsTest, StartsWithTheServerWideOutputBound)
{
  Make();
  // OutputBufferLimit's default times four is above the floor without a list.
  EXPECT_EQ(ctx->f_Writer->Limit(), ZAVClientOutputBound(131072, 8 * 1700, 0));
  EXPECT_EQ(ctx->f_Writer->Limit(), 4 * 131072);
  ctx->vSetOutputBound(70000);
  EXPECT_EQ(ctx->f_Writer->Limit(), 70000);
}

// A frame that would push the held bytes past the bound is not stored. It terminates the client
// with zsdc_BandWidthLimit, so the bytes held end up within one frame of the bound. More frames
// than bound / frame size were stored because the kernel took some of them.
TEST_F(PartialSend, WritePastTheBoundEndsTheConnectionAtOnce)
{
  GoOnline();
  const int32_t bound = 64 * 1024;
  ctx->vSetOutputBound(bound);
  // Sound frames to a peer that does not read; the worker flushes after
  // every ten, as it would once per heartbeat pass.
  const std::string frame(size_t(ZAVOutputBoundFrameBytes), 'S');
  int stored = 0;
  for (int i = 0; i < 10000; ++i) {
    ctx->vSendBytes(frame.data(), int32_t(frame.size()));
    if (ctx->GetFlags() & zwcf_Terminate) break;
    ++stored;
    if (i % 10 == 9) {
      ASSERT_EQ(Step(zwe_Write), zssr_Wait);
    }
  }
  ASSERT_TRUE(ctx->GetFlags() & zwcf_Terminate);
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_BandWidthLimit);
  EXPECT_GT(stored, bound / ZAVOutputBoundFrameBytes);  // the kernel took some
  const int32_t held = ctx->f_Writer->Pending();
  EXPECT_LE(held, bound);
  EXPECT_GT(held, bound - ZAVOutputBoundFrameBytes);

  // Nothing more is stored for it, whichever send is used.
  ctx->vQueueBytes(frame.data(), 1);
  ctx->vSendHandshakeAnswer("A\r\n", 3);
  ctx->vSendBytesAndClose("BYE\r\n", 5);
  EXPECT_EQ(ctx->f_Writer->Pending(), held);
  // A close-after-send request is not recorded once the bound has terminated the client.
  EXPECT_FALSE(ctx->GetFlags() & zwcf_CloseAfterSend);

  // The worker ends it; what it held is given back.
  EXPECT_EQ(Step(0), zssr_DeleteError);
  EXPECT_EQ(ctx->f_Socket, -1);
  EXPECT_EQ(ctx->f_Writer->Pending(), 0);
  // After the worker deletes the context, the writer is back to twice ZAVClientWriterCapacity, and
  // later sends store nothing.
  EXPECT_EQ(ctx->f_Writer->Capacity(), 2 * ZAVClientWriterCapacity);
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_BandWidthLimit);
  ctx->vSendBytesAndClose("BYE\r\n", 5);
  EXPECT_EQ(ctx->f_Writer->Pending(), 0);
}

// The peer closed before the write, so the failed send is reported as zsdc_GracefullDisconnect
// instead of an error cause.
TEST_F(SnpsTest, WriteToVanishedPeerIsAGracefulDisconnect)
{
  Make();
  GoOnline();
  pair->Close(1);
  ctx->vSendBytes("x", 1);
  EXPECT_EQ(Step(0), zssr_DeleteError);
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_GracefullDisconnect);
}

// vExecStop closes the socket, marks the client Leaving and posts the disconnect. The signal flags
// then hold only zwcf_Terminate in the upper 16 bits; the 1 set before is gone.
TEST_F(SnpsTest, StopClosesMarksAndReports)
{
  Make();
  GoOnline();
  ctx->SetSignal(1);
  ctx->vExecStop(nullptr);
  EXPECT_EQ(ctx->f_Socket, -1);
  EXPECT_TRUE(ctx->Status() & zcs_Leaving);
  EXPECT_EQ(ctx->GetSignalFlags(), uint32_t(zwcf_Terminate) << 16);
  EXPECT_EQ(ctx->posts, std::vector<std::string>{"disconnected"});
}

// The peer text joins address and port with a colon, while the log prefix separates them with
// spaces; the second Make shows slack halves the handshake timeout.
TEST_F(SnpsTest, LogPrefixNamesThePeer)
{
  Make();
  EXPECT_EQ(ctx->f_LogPrefix, u"Client: 127.0.0.1 4567 ");
  EXPECT_EQ(ctx->f_PeerText, "127.0.0.1:4567");
  EXPECT_EQ(ctx->f_HandshakeTimeout, 2000u);
  Make(true);
  EXPECT_EQ(ctx->f_HandshakeTimeout, 1000u);
}

// ---- Prefixes ----

TEST(ClientLineKinds, PrefixTable)
{
  struct Case {
    const char *line;
    TZAVClientLineKind kind;
  } cases[] = {
      {"AA:", zcl_MakeAdmin},          {"DA:x", zcl_DeleteAdmin},      {"BC:x", zcl_BlockClient},
      {"UC:x", zcl_UnblockClient},     {"MC:x", zcl_MuteClient},       {"UM:x", zcl_UnmuteClient},
      {"AI:x", zcl_NetworkNotice},     {"TM:x", zcl_MessageV0},        {"AT:x", zcl_AccessAddClient},
      {"DT:x", zcl_AccessDelClient},   {"ST:1", zcl_VisibleStatus},    {"ENA:1", zcl_AccessListEnable},
      {"ENA:0x", zcl_AccessListDisable}, {"TXR:1", zcl_AccessMarkedEnable}, {"TXR:0", zcl_AccessMarkedDisable},
      {"TME:x", zcl_MessageV1},        {"AIU:x", zcl_NetworkNoticeExt}, {"MVU:x", zcl_MoveClient},
      {"ETX:x", zcl_AccessEnableTX},   {"RTX:x", zcl_AccessDisableTX}, {"ENA:", zcl_BadSwitch},
      {"TXR:9", zcl_BadSwitch},        {"aa:x", zcl_Unknown},          {"TMX:", zcl_Unknown},
      {"AIX:", zcl_Unknown},           {"XX", zcl_Unknown},
  };
  // The explicit length is passed, so the classifier is not asked to find the string's end on its
  // own.
  for (const Case &c : cases)
    EXPECT_EQ(ZAVClassifyClientLine(c.line, int32_t(strlen(c.line))), c.kind) << c.line;
}

}  // namespace

namespace {

// Built with a null service, the listener is only checked for the settings it reports.
TEST(ListenerSnps, ReportsBindingEventsWithTheConfiguredBacklog)
{
  TZAVSVCListenerSNPS listener(nullptr);
  EXPECT_EQ(listener.Options(), 1);
  EXPECT_EQ(listener.Backlog(), 5);  // MaxWaitConnections' default
  EXPECT_EQ(listener.f_Service, nullptr);
}

}  // namespace
