/*
 * Checks a worker context on its own, with no running worker or service. It covers how the peer
 * address and port become text, that the first disconnect cause and error text win, how the
 * terminate signal marks a worker, and how the packed signal-and-flags word changes. It also
 * covers which base steps raise and how a disconnect is described for the log. PlainCtx has socket
 * -1 and steps that only wait, so only base-class behaviour runs.
 */
#include "qen_zav_svc_wrkctx.h"

#include <gtest/gtest.h>

#include <string>

#include "qen_exception.h"
#include "qen_zav_svc_setup_t.h"
#include "qen_zav_svc_worker.h"

namespace {

class PlainCtx : public TZAVSVCWrkCtx {
 public:
  PlainCtx(const std::string &addr, int32_t port) : TZAVSVCWrkCtx(nullptr, -1, addr, port) {}
  TZAVSVCContextKind vKind() const noexcept override { return zwk_Client; }
  void vExecAttach(TZAVSVCWorkerStepRec &) override {}
  TZAVSVCStepResult vExecStep(TZAVSVCWorkerStepRec &) override { return zssr_Wait; }
  TZAVSVCStepResult ExecParameters(TZAVSVCWorkerStepRec &) override { return zssr_Wait; }
  bool ExecTimeout(TZAVSVCWorkerStepRec &) override { return false; }
};

// Four address bytes in network order; PeerTexts shows they render as 192.168.1.2.
const std::string V4("\xC0\xA8\x01\x02", 4);

TEST(WrkCtx, PeerTexts)
{
  PlainCtx v4(V4, 10024);
  EXPECT_EQ(v4.f_PeerAddrText, "192.168.1.2");
  EXPECT_EQ(v4.f_PortText, "10024");
  EXPECT_EQ(v4.f_PeerText, "192.168.1.2:10024");
  EXPECT_EQ(v4.f_NameU, u"192.168.1.2:10024");
  EXPECT_EQ(v4.f_RequestId, 1);  // no service
  EXPECT_EQ(v4.f_Socket, -1);
  EXPECT_EQ(v4.f_Priority, 0);

  // Sixteen bytes select IPv6 text: the zero run between 2001:db8 and the final 1 compresses to
  // ::, and the peer text brackets the address before the port.
  std::string v6(16, '\0');
  v6[0] = '\x20';
  v6[1] = '\x01';
  v6[2] = '\x0d';
  v6[3] = '\xb8';
  v6[15] = '\x01';
  PlainCtx six(v6, 5);
  EXPECT_EQ(six.f_PeerAddrText, "2001:db8::1");
  EXPECT_EQ(six.f_PeerText, "[2001:db8::1]:5");

  // Five bytes fit neither family, so the address text stays empty while the port is still
  // appended.
  PlainCtx odd(std::string(5, '\x01'), 7);
  EXPECT_EQ(odd.f_PeerAddrText, "");
  EXPECT_EQ(odd.f_PeerText, ":7");
}

TEST(WrkCtx, FirstCauseAndFirstErrorTextStay)
{
  PlainCtx c(V4, 1);
  // DisconnectWithoutAuth is the starting cause and counts as unset. Only the first real cause is
  // taken, and the timeout hook sets ClientTimeout only from that state, as t shows below.
  EXPECT_EQ(c.GetDisconnectCause(), zsdc_DisconnectWithoutAuth);
  EXPECT_TRUE(c.SetDisconnectCause(zsdc_SocketError));
  EXPECT_FALSE(c.SetDisconnectCause(zsdc_ClientTimeout));
  EXPECT_EQ(c.GetDisconnectCause(), zsdc_SocketError);
  c.vSetDisconnectCauseOnTimeout();
  EXPECT_EQ(c.GetDisconnectCause(), zsdc_SocketError);

  c.SetErrorText("first");
  c.SetErrorText("second");
  EXPECT_EQ(c.f_ErrorText, "first");

  PlainCtx t(V4, 1);
  t.vSetDisconnectCauseOnTimeout();
  EXPECT_EQ(t.GetDisconnectCause(), zsdc_ClientTimeout);
}

TEST(WrkCtx, TerminateSignalKeepsCauseSetsFlagAndMarksWorker)
{
  TZAVServiceConfig cfg;
  TZAVSVCWorker worker(nullptr, &cfg, false, 0);  // never started
  PlainCtx c(V4, 1);
  c.ClientTerminateSignal(zsdc_AdminBlock);  // not registered yet: nothing to mark
  EXPECT_EQ(c.GetFlags(), zwcf_Terminate);
  EXPECT_FALSE(worker.f_WakeMark.load());

  c.f_Worker.store(&worker);
  c.SetDisconnectCause(zsdc_ServerStopped);
  PlainCtx d(V4, 1);
  d.SetDisconnectCause(zsdc_ChangeRole);
  d.f_Worker.store(&worker);
  d.SetFlags(zwcf_OutputQueued);
  // On a registered context the signal ORs zwcf_Terminate into the existing flags and keeps the
  // earlier cause ChangeRole. It also sets the worker's wake mark.
  d.ClientTerminateSignal(zsdc_AdminBlock);
  EXPECT_EQ(d.GetDisconnectCause(), zsdc_ChangeRole);
  EXPECT_EQ(d.GetFlags(), zwcf_Terminate | zwcf_OutputQueued);
  EXPECT_TRUE(worker.f_WakeMark.load());
}

TEST(WrkCtx, FlagWordOperationsLeaveOtherBits)
{
  PlainCtx c(V4, 1);
  c.SetFlags(zwcf_OutputQueued | zwcf_HandshakeAnswer);
  c.SetSignal(1);
  // Flags sit in the high 16 bits and the signal in the low 16: here
  // (OutputQueued|HandshakeAnswer) shifted left by 16, plus signal 1.
  EXPECT_EQ(c.GetSignalFlags(), (uint32_t(zwcf_OutputQueued | zwcf_HandshakeAnswer) << 16) | 1u);
  // Clears the signal and only the named flags, so HandshakeAnswer survives.
  c.ClearSignalAndFlags(zwcf_OutputQueued);
  EXPECT_EQ(c.GetSignal(), 0);
  EXPECT_EQ(c.GetFlags(), zwcf_HandshakeAnswer);
  c.SetFlags(zwcf_MoreInput);
  c.ClearFlags(zwcf_HandshakeAnswer);
  EXPECT_EQ(c.GetFlags(), zwcf_MoreInput);
  c.SetSignal(1);
  // Replaces the whole flag half and zeroes the signal set just above.
  c.StoreFlagsOnly(zwcf_Terminate);
  EXPECT_EQ(c.GetSignalFlags(), uint32_t(zwcf_Terminate) << 16);
}

TEST(WrkCtx, BaseStepsThatMustBeOverriddenRaise)
{
  PlainCtx c(V4, 1);
  struct Case {
    std::u16string text;
    void (*call)(PlainCtx &);
  } cases[] = {
      {u"TZAVSVCWrkCtx.vFlush", [](PlainCtx &x) { x.vFlush(); }},
      {u"TZAVSVCWrkCtx.vAbortConnection", [](PlainCtx &x) { x.vAbortConnection(); }},
      {u"TZAVSVCWrkCtx.vExecStop", [](PlainCtx &x) { x.vExecStop(nullptr); }},
  };
  // Each base method a real context must override raises an Exception whose message is the class
  // and method name.
  for (const Case &k : cases) {
    try {
      k.call(c);
      ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
      EXPECT_EQ(e.Message(), k.text);
    }
  }
  // These two have working base bodies: the answer is dropped, and closing socket -1 leaves it at
  // -1.
  c.vSendChannelAnswer(false, TZAVChannelCommandAnswer(0));  // nothing happens
  c.vCloseSocket();
  EXPECT_EQ(c.f_Socket, -1);
}

TEST(WrkCtx, DisconnectDescription)
{
  struct Case {
    TZAVSVCDisconnectCause cause;
    std::u16string wrong;
    std::string error;
    std::u16string tail;  // after the prefix and the cause's name
  } cases[] = {
      {zsdc_InvalidCharacter, u"ab", "", u" WRONG_CHARS=`ab`"},
      {zsdc_WrongCommand, u"XYZ 1", "", u" WRONG_CMD=`XYZ 1`"},
      {zsdc_SocketError, u"ignored", "Write error: broken", u" ERROR_TEXT=`Write error: broken`"},
      {zsdc_WrongCommand, u"", "", u""},
      // The client's bytes cannot start a new log line.
      {zsdc_WrongCommand, u"a\r\nERROR: x\\", "", u" WRONG_CMD=`a\\0D\\0AERROR: x\\5C`"},
  };
  for (const Case &c : cases) {
    // A fresh context per case, since the first-cause rule would otherwise keep an earlier cause.
    PlainCtx x(V4, 1);
    x.f_LogPrefix = u"Client: 192.168.1.2 1 ";
    x.SetDisconnectCause(c.cause);
    x.f_WrongText = c.wrong;
    x.f_ErrorText = c.error;
    TStringBldU b;
    StringBldUInit(b, 10);
    // The tail depends on the cause: WRONG_CHARS, WRONG_CMD or ERROR_TEXT. An empty wrong text
    // adds nothing, and CR, LF and backslash become a backslash plus two hex digits.
    x.AppendDisconnectDescription(b);
    // Two spaces follow the prefix: its own trailing one and one written before the cause name.
    std::u16string want = u"Client: 192.168.1.2 1  " + std::u16string(ZAVDisconnectCauseLogName(c.cause)) + c.tail;
    EXPECT_EQ(StringBldUToString(b), want);
  }
}

}  // namespace
