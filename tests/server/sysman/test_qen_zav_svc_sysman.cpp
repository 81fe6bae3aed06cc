// The system-manager link: its line builders and parsers, and the link
// itself driven pass by pass on a fake tick, with the manager's side played
// by the test on the other end of a socket pair (no thread, no real time).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_sysman.h"
#include "qen_zav_utils.h"
#include "zav_e2e.h"
#include "zav_test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Line builders and parsers

TZAVSvcSysmanParams BaseParams()
{
  TZAVSvcSysmanParams p;
  p.ManagerAddress = u"127.0.0.1";
  p.ManagerPort = 10025;
  p.PresentServerAddress = u"srv.example";
  p.PresentServerPort = u"10024";
  p.ManagerAuthEMail = u"owner@example.org";
  p.ManagerAuthPassword = u"s3cret";
  p.ServerVersion = 2014004;
  p.ManagerMultiple = false;
  p.ManagerUnicodeClient = false;
  p.ManagerConfirmEmailEnabled = false;
  // Five seconds is the pause after a failure. HandshakeTimeoutAndReconnectFromTheFailure crosses
  // it at 4999 and 5000 ms, and the 5000 ms cases of PausesRunTheirLengthWhileTheClockMoves rely
  // on it too.
  p.ManagerReconnectInterval = 5;
  // One second in smst_Delay. Operate's Advance(1000) crosses it, and HandshakeToOperating checks
  // the edge at 999 and then 1000 ms.
  p.ManagerDelayAfterConnect = 1;
  // At level 9 the link logs its steps, such as "Operating". MemoryReportAndLogLevel drops the
  // level to 0 and finds that line gone.
  p.ManagerLogDebug = 9;
  p.ManagerLogErrors = true;
  p.ManagerEnabled = true;
  p.SubstituteSource = false;
  // ConnectTimeoutAndConnectError waits 1999 ms and then 2000 ms in smst_Connecting against this
  // connect time-out.
  p.ConnectionParams.ConnectTimeout = 2000;
  // A manager silent for 6000 ms is dropped (SilentManagerTimesOut). The unanswered-request test
  // reaches its limit at 6000 + 4500 = 10500 ms.
  p.ConnectionParams.ActivityTimeout = 6000;
  return p;
}

TEST(SysManLines, RegistrationLineFollowsTheFlags)
{
  // One flag combination per case, with the SEF it must give and whether the SEF and U8TF items
  // appear in the line.
  struct Case {
    bool multiple, confirm, unicode;
    uint32_t sef;
    bool hasSEF, hasU8TF;
  };
  // The rows show Multiple as 0x8, ConfirmEmail as 0x10 and Unicode as 0x20, added together: all
  // three give 0x38. SEF appears only when nonzero, and U8TF only when Multiple is set.
  const Case cases[] = {
      {false, false, false, 0, false, false}, {false, false, true, 0x20, true, false},
      {true, false, false, 0x8, true, true},  {false, true, false, 0x10, true, false},
      {true, true, true, 0x38, true, true},
  };
  for (const Case &c : cases) {
    TZAVSvcSysmanParams p = BaseParams();
    p.ManagerMultiple = c.multiple;
    p.ManagerConfirmEmailEnabled = c.confirm;
    p.ManagerUnicodeClient = c.unicode;
    const uint32_t sef = ZAVSysManSEF(p);
    EXPECT_EQ(sef, c.sef);
    // The line is built with the SEF just computed, so the SEF check and the line check agree.
    const std::string line = ZAVSysManRegistrationLine(p, p.ManagerAuthEMail, p.ManagerAuthPassword, sef);
    const std::string head =
        "SC:<VX>2014004</VX><SN>srv.example</SN><PT>10024</PT><OW>owner@example.org</OW><PW>s3cret</PW>";
    // The head's order is version, server name, port, owner e-mail, password. Items that depend on
    // the flags only follow it.
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    EXPECT_EQ(line.find("<SEF>" + std::to_string(c.sef) + "</SEF>") != std::string::npos, c.hasSEF) << line;
    EXPECT_EQ(line.find("<U8TF>") != std::string::npos, c.hasU8TF) << line;
    if (c.hasU8TF) {
      // U8TF carries the e-mail and the password again, as hex-BER fields tagged '0' and '1'.
      const std::string u8 = "<U8TF>" + HexBerPutTaggedFieldU('0', p.ManagerAuthEMail) +
                             HexBerPutTaggedFieldU('1', p.ManagerAuthPassword) + "</U8TF>";
      EXPECT_NE(line.find(u8), std::string::npos) << line;
    }
    // Every line, whatever its flags, ends in CR LF.
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  }
  // With SEF 0 the line is exactly the head plus CR LF.
  TZAVSvcSysmanParams p = BaseParams();
  EXPECT_EQ(ZAVSysManRegistrationLine(p, p.ManagerAuthEMail, p.ManagerAuthPassword, 0),
            "SC:<VX>2014004</VX><SN>srv.example</SN><PT>10024</PT><OW>owner@example.org</OW><PW>s3cret</PW>\r\n");
}

TEST(SysManLines, RegistrationNamesTheServerInASCII)
{
  TZAVSvcSysmanParams p = BaseParams();
  // A non-ASCII host name must reach the manager in its IDNA ASCII form, the xn-- label expected
  // below.
  p.PresentServerAddress = u"b\u00fccher.example";
  const std::string line = ZAVSysManRegistrationLine(p, p.ManagerAuthEMail, p.ManagerAuthPassword, 0);
  EXPECT_NE(line.find("<SN>xn--bcher-kva.example</SN>"), std::string::npos) << line;
}

TEST(SysManLines, HandshakeAnswerParser)
{
  // Each case gives an answer line, the parse result, AL code, MEF and rejected value it must
  // yield.
  struct Case {
    const char *line;
    TZAVSysManAnswerParse result;
    int32_t code;
    uint32_t mef;
    const char *bad;
  };
  // The cases show the rules. AL must occur once and hold a number. With AL 0, KP must be exactly
  // eight digits. Blanks around values are allowed, and a blank MEF counts as 0. A control byte or
  // an unclosed tag makes the line invalid. A nonzero AL is a refusal, needs no KP, and keeps its
  // code, negative or positive.
  const Case cases[] = {
      {"", smap_Invalid, 0, 0, ""},
      {"hello", smap_Invalid, 0, 0, ""},
      {"<KP>12345678</KP>", smap_Invalid, 0, 0, ""},
      {"<AL></AL><KP>12345678</KP>", smap_Invalid, 0, 0, ""},
      {"<AL>  </AL><KP>12345678</KP>", smap_Invalid, 0, 0, ""},
      {"<AL>x</AL><KP>12345678</KP>", smap_Invalid, 0, 0, ""},
      {"<AL>0</AL><AL>0</AL><KP>12345678</KP>", smap_Invalid, 0, 0, ""},
      {"<AL>0</AL><KP>12345678", smap_Invalid, 0, 0, ""},
      {"<AL>0</AL>\x01<KP>12345678</KP>", smap_Invalid, 0, 0, ""},
      {"<AL>0</AL>", smap_Invalid, 0, 0, ""},
      {"<AL>0</AL><KP>12345678</KP>", smap_Ok, 0, 0, ""},
      {"<AL> 0 </AL>\t<MEF>  </MEF> <KP>  12345678 </KP>", smap_Ok, 0, 0, ""},
      {"<AL>0</AL><MEF>40</MEF><KP>12345678</KP>", smap_Ok, 0, 40, ""},
      {"<AL>0</AL><MEF>x</MEF><KP>12345678</KP>", smap_WrongMEF, 0, 0, "x"},
      {"<AL>0</AL><KP>1234567</KP>", smap_WrongKP, 0, 0, "1234567"},
      {"<AL>0</AL><KP>123456789</KP>", smap_WrongKP, 0, 0, "123456789"},
      {"<AL>0</AL><KP>1234567a</KP>", smap_WrongKP, 0, 0, "1234567a"},
      {"<AL>-4</AL>", smap_Refused, -4, 0, ""},
      {"<AL>5</AL>", smap_Refused, 5, 0, ""},
      {"<AL>-10</AL><KP>1</KP>", smap_Refused, -10, 0, ""},
  };
  for (const Case &c : cases) {
    TZAVSysManHandshakeAnswer a;
    EXPECT_EQ(ZAVSysManParseAnswer(c.line, a), c.result) << c.line;
    EXPECT_EQ(a.Code, c.code) << c.line;
    EXPECT_EQ(a.MEF, c.mef) << c.line;
    // BadValue is checked only for the two "wrong" results, where it holds the rejected text, such
    // as the seven-digit "1234567".
    if (c.result == smap_WrongMEF || c.result == smap_WrongKP) {
      EXPECT_EQ(a.BadValue, c.bad) << c.line;
    }
  }
  // The AL item beyond the 32nd is not seen.
  std::string many;
  // Thirty-two filler tags, <T0> to <T31>, come first, so AL is item 33 and KP item 34.
  for (int i = 0; i < 32; ++i) many += "<T" + std::to_string(i) + ">v</T" + std::to_string(i) + ">";
  many += "<AL>0</AL><KP>12345678</KP>";
  TZAVSysManHandshakeAnswer a;
  // The result is invalid, not Ok: past the item limit the answer counts as having no AL.
  EXPECT_EQ(ZAVSysManParseAnswer(many, a), smap_Invalid);
}

TEST(SysManLines, RefusalTexts)
{
  const TZAVSvcSysmanParams p = BaseParams();
  // Codes -1 to -9 have fixed texts, and anything else, such as 5 or -10, gives "Unknown".
  const std::pair<int32_t, std::u16string> cases[] = {
      {-1, u"access denied (ip blocked)"},
      {-2, u"sysman busy"},
      {-3, u"no e-mail"},
      {-4, u"invalid e-mail and/or password"},
      {-5, u"no working ZAV server at srv.example:10024"},
      {-6, u"server version is too old"},
      {-7, u"access denied"},
      {-8, u"server address is already accupied"},
      {-9, u"e-mail already used with other server"},
      {5, u"Unknown"},
      {-10, u"Unknown"},
  };
  // The parameters are passed so that the -5 text can name PresentServerAddress:PresentServerPort,
  // here srv.example:10024.
  for (const auto &c : cases) EXPECT_EQ(ZAVSysManRefusalText(c.first, p), c.second) << c.first;
}

// A TransportBlock whose nine parts are recognisable texts; the UTF-8 main
// part is empty for a client without a complete Unicode part.
std::string MakeBlock(bool withUTF8)
{
  std::vector<std::string> parts = {"CC:<EA>a@b</EA><PW>pw</PW>", "<DS>descr</DS>", "<IP>10.1.2.3</IP>",
                                    "HEXMAIN",                    "0810.1.2.3",     withUTF8 ? "HEXU8" : "",
                                    "05descr",                    "HEXU8DS",        "ZE:confirm\r\n"};
  // The 72-byte header is nine 8-byte entries, one per part: a 32-bit offset, then a 32-bit
  // length.
  std::string block(72, '\0');
  for (size_t i = 0; i < parts.size(); ++i) {
    // A part's offset is the block's size before the part is appended. Part 0 gets offset 72 and
    // length 26, so part 1 starts at 98.
    const uint32_t off = uint32_t(block.size()), len = uint32_t(parts[i].size());
    for (int b = 0; b < 4; ++b) {
      // Shifting by 8*b writes the lowest byte first, so both fields are little-endian.
      block[i * 8 + size_t(b)] = char((off >> (8 * b)) & 0xFF);
      block[i * 8 + 4 + size_t(b)] = char((len >> (8 * b)) & 0xFF);
    }
    block += parts[i];
  }
  return block;
}

TEST(SysManLines, RequestLines)
{
  struct Case {
    uint32_t mef;
    bool utf8, empty, subst;
    const char *line;
  };
  const Case cases[] = {
      {0, true, false, false, "CC:<EA>a@b</EA><PW>pw</PW><DS>descr</DS><IP>10.1.2.3</IP>\r\n"},
      {0, false, true, true, "CC:<EA>a@b</EA><PW>pw</PW><DS></DS><IP>127.0.0.1</IP>\r\n"},
      {0x8, true, false, false, "ZC:0100HEXMAIN05descr0810.1.2.3\r\n"},
      {0x28, false, false, false, "ZC:0100HEXMAIN05descr0810.1.2.3\r\n"},
      {0x28, true, false, false, "ZC:0100HEXMAIN05descr0810.1.2.3HEXU8HEXU8DS\r\n"},
      {0x28, true, true, true, "ZC:0100HEXMAIN0009127.0.0.1HEXU800\r\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ZAVSysManRequestLine(MakeBlock(c.utf8), c.mef, "ZC:0100", c.empty, c.subst), c.line) << c.mef;
  // Part 8 is read back as it was stored.
  EXPECT_EQ(ZAVTransportBlockPart(MakeBlock(true), 8), "ZE:confirm\r\n");
  // A text too short to hold the header yields an empty part instead of a read past its end.
  EXPECT_EQ(ZAVTransportBlockPart("short", 3), "");
  // The client-left line takes the classic CD form without MEF 8, and the given head plus a
  // hex-BER id with it.
  EXPECT_EQ(ZAVSysManClientLeftLine("ACCESS", 0, "ZD:0100"), "CD:<ID>ACCESS</ID>\r\n");
  EXPECT_EQ(ZAVSysManClientLeftLine("ACCESS", 0x8, "ZD:0100"), "ZD:0100" + HexBerPutString("ACCESS") + "\r\n");
  // The client-count line always uses the given head with a hex-BER number, whatever the flags.
  EXPECT_EQ(ZAVSysManClientCountLine(18, "ZT:0100"), "ZT:0100" + HexBerPutNumber(18) + "\r\n");
}

TEST(SysManLines, AnswerCodesCompareTheWholeLine)
{
  // Only the exact words BLOCK, DUPL, ERROR and WRONG map to their codes. A trailing blank, a
  // longer word, lower case or an added number all give mac_Access.
  const std::pair<const char *, TZAVManagerAnswerCode> cases[] = {
      {"BLOCK", mac_Block}, {"DUPL", mac_Dupl},     {"ERROR", mac_Error},   {"WRONG", mac_Wrong},
      {"DUPL ", mac_Access}, {"BLOCKED", mac_Access}, {"ERROR 5", mac_Access}, {"wrong", mac_Access},
      {"Access 1", mac_Access},
  };
  // The length is passed explicitly, so the comparison covers exactly the bytes of the line.
  for (const auto &c : cases) EXPECT_EQ(ZAVSysManAnswerCode(c.first, int32_t(strlen(c.first))), c.second) << c.first;
}

// ---------------------------------------------------------------------------
// The link on a socket pair

struct TAnswer {
  // One recorded HostManagerAnswer call, keeping only what the tests compare.
  TZAVManagerAnswerCode Code;
  int32_t RequestId;
  std::string Text;
  int32_t Mask;
};

// Each host callback is recorded into a vector, so tests can run a pass and then inspect what the
// link reported.
class TRecHost : public TZAVSysManHost {
 public:
  void HostLog(const std::u16string &line) override
  {
    Logs.push_back(Utf16ToUtf8(line));
    // A log line that takes time: the clock moves on within the pass.
    g_FakeTick += LogCostMs;
  }
  // The network, context and two numeric arguments are dropped. Only request id, code, text and
  // mask are kept.
  void HostManagerAnswer(TZAVServNetwork *, TZAVSVCContextId, int32_t requestId, TZAVManagerAnswerCode code,
                         uint8_t, const std::string &text, int32_t, int32_t mask) override
  {
    Answers.push_back({code, requestId, text, mask});
  }
  // Online reports are stored in order as 1 or 0. A link that operated and then dropped leaves {1,
  // 0}.
  void HostOnOffLine(int32_t, int32_t online) override { OnOff.push_back(online); }
  void HostChannelAnswer(TZAVSVCContextId, int32_t, const std::string &text) override { Channel.push_back(text); }
  void HostMemoryLine(const std::string &line) override { Memory.push_back(line); }
  void HostMemoryReady(TZAVSvcSysMan *) override { ++MemoryReady; }
  void HostThreadStartStop(TZAVSvcSysMan *, uint8_t, uint8_t) override {}
  // Returning true lets the EXEC lines reach the log, which the script tests search for.
  bool HostLogExec() override { return true; }
  // 4242 is the last argument the scripts receive in ScriptsStartWithTheirArguments.
  std::u16string HostProcessIdText() override { return u"4242"; }

  // A substring search over every log line so far. Lines gathered before a Make stay unless a test
  // clears them.
  bool Logged(const std::string &part) const
  {
    for (const std::string &l : Logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int CountLogged(const std::string &part) const
  {
    int n = 0;
    for (const std::string &l : Logs)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  std::string AllLogs() const
  {
    std::string s;
    for (const std::string &l : Logs) s += l + "\n";
    return s;
  }

  std::vector<std::string> Logs, Channel, Memory;
  std::vector<TAnswer> Answers;
  std::vector<int32_t> OnOff;
  int MemoryReady = 0;
  // The default of 0 means logging costs no fake time.
  TQenTick32 LogCostMs = 0;
};

// Hands the link one end of a fresh socket pair per attempt (connected at
// once), or reports a pending or failed connect.
class TPairConnector : public TZAVSysManConnector {
 public:
  // Connected hands over a socket at once. Pending leaves the connect open. Fail refuses.
  enum TMode { Connected, Pending, Fail };
  ~TPairConnector() override
  {
    if (Peer >= 0) close(Peer);
  }
  // Each attempt is counted and its fake tick recorded.
  // ConnectionAttemptsAreNeverCloserThanThreeSeconds measures the gaps between these ticks.
  int32_t Connect(const std::u16string &, int32_t, bool, int32_t, int &fd, int &err) override
  {
    ++Attempts;
    AttemptTicks.push_back(GetTick32());
    if (Mode == Fail) {
      // Fail mode reports ECONNREFUSED with -1, the error ConnectTimeoutAndConnectError expects in
      // the log.
      err = ECONNREFUSED;
      return -1;
    }
    int p[2];
    // The link's end is non-blocking, so a pass that finds nothing to read returns instead of
    // waiting.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, p) != 0) {
      err = errno;
      return -1;
    }
    // Closing the previous peer means Peer is always the newest link's other end. An older socket
    // the link still holds then sees end of stream.
    if (Peer >= 0) close(Peer);
    Peer = p[1];
    fd = p[0];
    // 0 means connected, 1 means still pending.
    return Mode == Connected ? 0 : 1;
  }
  int32_t Complete(int, int &err) override
  {
    err = 0;
    // Because the connect never completes, Pending mode stays in smst_Connecting until the connect
    // time-out.
    return 1;  // never completes
  }

  TMode Mode = Connected;
  int Peer = -1;
  int Attempts = 0;
  std::vector<TQenTick32> AttemptTicks;
};

// Host and Conn outlive each Make. Only Link is rebuilt, so logs, answers and attempt counts carry
// over unless a test clears them.
class SysManLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(BaseParams()); }

  void Make(const TZAVSvcSysmanParams &p)
  {
    Params = p;
    // Index 0 is the "Manager[0]" the expected log lines name.
    Link = std::make_unique<TZAVSvcSysMan>(&Host, &Conn, 0, p);
    // The networks list goes out after the KP answer only when MEF has 0x8. The count of 1 gives
    // "Put networks list: 1".
    Link->f_NetworksList = "ZN:02\r\n04Test04Test\r\n0000\r\n";
    Link->f_NetworkCount = 1;
  }

  void Pass(int n = 1)
  {
    // Each pass runs one round of the link's loop on the test thread, so no real time or thread is
    // involved.
    for (int i = 0; i < n; ++i) Link->RunPassForTests(0);
  }
  void Advance(TQenTick32 ms)
  {
    // The clock moves first; the two passes that follow let the link act on the new time before
    // State() is checked.
    g_FakeTick += ms;
    Pass(2);
  }
  // Everything the link has written so far.
  std::string Read()
  {
    std::string s;
    char buf[4096];
    for (;;) {
      // MSG_DONTWAIT stops the loop when nothing more is buffered. Both 0 (closed) and -1 (EAGAIN)
      // end the read.
      ssize_t n = recv(Conn.Peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      s.append(buf, size_t(n));
    }
    return s;
  }
  void Send(const std::string &s)
  {
    // MSG_NOSIGNAL turns a write to a closed link into an error instead of SIGPIPE. The ASSERT
    // stops the test on a short write.
    ASSERT_EQ(send(Conn.Peer, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
    Pass(2);
  }
  void Start()
  {
    // The record passes to the link through a unique_ptr, so the test keeps no pointer to it.
    auto *r = new TZAVSysManQueueData;
    r->f_Command = smc_Start;
    Link->QueueRecord(std::unique_ptr<TZAVSysManQueueData>(r));
    Pass();
  }
  // Connect, handshake with MEF, acknowledge, wait the delay: operating.
  void Operate(uint32_t mef = 0)
  {
    // In Connected mode one pass gets the socket and sends the registration line, so the link
    // waits for the handshake at once.
    Start();
    ASSERT_EQ(Link->State(), smst_WaitHandshake);
    Registration = Read();
    // The KP is exactly eight digits, which the parser requires with AL 0.
    Send("<AL>0</AL><MEF>" + std::to_string(mef) + "</MEF><KP>12345678</KP>\r\n");
    ASSERT_EQ(Link->State(), smst_WaitAck) << Host.AllLogs();
    // This keeps the KP answer, the networks list when MEF has 0x8, and the first P.
    AfterAnswer = Read();
    // A bare F is the only acknowledgement accepted (see WrongAcknowledgementCloses).
    Send("F\r\n");
    ASSERT_EQ(Link->State(), smst_Delay) << Host.AllLogs();
    // 1000 ms equals ManagerDelayAfterConnect of 1 s.
    Advance(1000);
    ASSERT_EQ(Link->State(), smst_Operating) << Host.AllLogs();
  }
  void Request(int32_t id)
  {
    auto *r = new TZAVSysManQueueData;
    r->f_Command = smc_RegisterClient;
    r->f_RequestId = id;
    r->f_Text1 = MakeBlock(false);
    r->f_Head = "ZC:0100";
    // f_Secret1 repeats the block's password. HandshakeToOperating checks that "<PW>pw</PW>" never
    // reaches the log.
    r->f_Secret1 = "pw";
    Link->QueueRecord(std::unique_ptr<TZAVSysManQueueData>(r));
    Pass(2);
  }
  // Channel requests go through the link's posters, reports as records.
  void Command(TZAVSysManQueueCommand c, int32_t value = 0, const std::u16string &text = u"")
  {
    // These five commands go through the link's own posting methods. All others are queued as raw
    // records below.
    switch (c) {
      case smc_NewPassword: Link->SysMan_NewPassword(text); Pass(2); return;
      case smc_NewEmail: Link->SysMan_NewEmail(text); Pass(2); return;
      case smc_LogLevel: Link->ManagerQueue_ManagerLogLevel(value); Pass(2); return;
      case smc_AuthEnable: Link->ManagerQueue_ManagerAuthEnable(value); Pass(2); return;
      case smc_MemoryReport: Link->SysMan_MemoryReport(); Pass(2); return;
      default: break;
    }
    auto *r = new TZAVSysManQueueData;
    r->f_Command = c;
    r->f_Value = value;
    r->f_NewValue = text;
    r->f_Text1 = MakeBlock(false);
    // ZT heads the client-count line; ZD heads the client-left line.
    r->f_Head = c == smc_NetClientCountChanged ? "ZT:0100" : "ZD:0100";
    // Unregister carries "ACCESS" as the client id, the text the expected CD and ZD lines contain.
    if (c == smc_UnregisterClient) r->f_Text1 = "ACCESS";
    Link->QueueRecord(std::unique_ptr<TZAVSysManQueueData>(r));
    Pass(2);
  }

  // Declared first, the fake clock is set to a fixed base before Link exists.
  FakeTickScope Tick{1000000};
  TRecHost Host;
  TPairConnector Conn;
  TZAVSvcSysmanParams Params;
  // Members are destroyed in reverse order, so Link goes before Conn and Host, which it points to.
  std::unique_ptr<TZAVSvcSysMan> Link;
  std::string Registration, AfterAnswer;
};

TEST_F(SysManLinkTest, HandshakeToOperating)
{
  Start();
  EXPECT_EQ(Link->State(), smst_WaitHandshake);
  EXPECT_EQ(Read(),
            "SC:<VX>2014004</VX><SN>srv.example</SN><PT>10024</PT><OW>owner@example.org</OW><PW>s3cret</PW>\r\n");
  Send("<AL>0</AL><KP>12345678</KP>\r\n");
  std::string kp;
  // The expected reply to the KP comes from the same calculation the link uses.
  ASSERT_TRUE(ZAVCalcKPAnswer("12345678", kp));
  EXPECT_EQ(Read(), kp + "\r\nP\r\n");  // no networks list without MEF 8
  EXPECT_EQ(Link->State(), smst_WaitAck);
  Send("F\r\n");
  EXPECT_EQ(Link->State(), smst_Delay);
  // 999 ms of the 1 s delay keep the link in smst_Delay, with no online report yet.
  Advance(999);
  EXPECT_EQ(Link->State(), smst_Delay);
  EXPECT_TRUE(Host.OnOff.empty());
  Advance(1);
  EXPECT_EQ(Link->State(), smst_Operating);
  // Online is reported once, only on reaching smst_Operating.
  EXPECT_EQ(Host.OnOff, std::vector<int32_t>({1}));
  EXPECT_TRUE(Host.Logged("Manager[0]: Handshake string: SC:"));
  // The logged registration line shows the password as ***.
  EXPECT_TRUE(Host.Logged("<PW>***</PW>"));
  EXPECT_FALSE(Host.Logged("s3cret")) << Host.AllLogs();
  // Classic request form without MEF 8.
  Request(7);
  EXPECT_EQ(Read(), "CC:<EA>a@b</EA><PW>pw</PW><DS>descr</DS><IP>10.1.2.3</IP>\r\n");
  EXPECT_FALSE(Host.Logged("<PW>pw</PW>")) << Host.AllLogs();
}

TEST_F(SysManLinkTest, ExtendedFlagsSendNetworksListAndGateReports)
{
  Operate(0x8);
  std::string kp;
  ZAVCalcKPAnswer("12345678", kp);
  // With MEF 8 the networks list sits between the KP answer and the first P.
  EXPECT_EQ(AfterAnswer, kp + "\r\nZN:02\r\n04Test04Test\r\n0000\r\nP\r\n");
  EXPECT_TRUE(Host.Logged("Put networks list: 1"));
  EXPECT_TRUE(Host.Logged("Brindlex Manager-Server extended flags: Multiple"));
  Command(smc_NetClientCountChanged, 3);
  // The client count is sent only with 0x8, as the head plus a hex-BER number.
  EXPECT_EQ(Read(), "ZT:0100" + HexBerPutNumber(3) + "\r\n");
  Command(smc_ConfirmEmail);  // MEF lacks 0x10: not sent
  Command(smc_UnregisterClient);
  EXPECT_EQ(Read(), "ZD:0100" + HexBerPutString("ACCESS") + "\r\n");
  // Without 0x10 the link sets no e-mail confirmation.
  EXPECT_FALSE(Link->f_EmailConfirmation.load());
}

TEST(SysManLines, ConfirmationPasswordsAreFound)
{
  // Two groups of e-mail, password, call and name. The passwords to mask are the second field of
  // each group.
  const std::string line = "ZE:" + HexBerPutString("a@b") + HexBerPutString("pw1") + HexBerPutString("CALL") +
                           HexBerPutString("NN") + HexBerPutString("a@b") + HexBerPutString("pw2u") +
                           HexBerPutString("CALL") + HexBerPutString("NN") + "\r\n";
  std::string pw, pwU;
  ZAVSysManConfirmSecrets(line, pw, pwU);
  EXPECT_EQ(pw, "pw1");
  EXPECT_EQ(pwU, "pw2u");
  // Both passwords are masked, so no "pw" is left in the line, not even the one inside "pw2u".
  EXPECT_EQ(ZAVSysManMaskSecrets(line, pw, pwU).find("pw"), std::string::npos);
}

TEST_F(SysManLinkTest, ClassicLinkSendsNoCountsButConfirmationsWithTheirFlag)
{
  // MEF 0x10 alone: confirmations on, extended lines off.
  Operate(0x10);
  EXPECT_TRUE(Link->f_EmailConfirmation.load());
  Command(smc_NetClientCountChanged, 3);
  // Without 0x8 no count line is sent at all.
  EXPECT_EQ(Read(), "");
  Command(smc_ConfirmEmail);
  // The confirmation goes out as block part 8, unchanged.
  EXPECT_EQ(Read(), "ZE:confirm\r\n");
  Command(smc_UnregisterClient);
  EXPECT_EQ(Read(), "CD:<ID>ACCESS</ID>\r\n");
}

TEST_F(SysManLinkTest, HandshakeFailuresCloseAndPause)
{
  struct Case {
    const char *answer;
    const char *log;
  };
  const Case cases[] = {
      {"garbage\r\n", "ERROR: Manager[0]: Got invalid answer: garbage"},
      {"<AL>0</AL><MEF>x</MEF><KP>12345678</KP>\r\n", "manager answered with wrong extention flag: \"x\""},
      {"<AL>0</AL><KP>1234567</KP>\r\n", "manager sent unknown KP length: \"1234567\""},
      {"<AL>-2</AL>\r\n", "Manager returned code [-2]: sysman busy"},
      {"<AL>5</AL>\r\n", "Manager returned code [5]: Unknown"},
  };
  for (const Case &c : cases) {
    // A fresh link per case. Host logs build up, which Logged tolerates.
    Make(BaseParams());
    Start();
    Read();
    Send(c.answer);
    EXPECT_EQ(Link->State(), smst_Pause) << c.answer;
    EXPECT_TRUE(Host.Logged(c.log)) << c.answer << Host.AllLogs();
    // After a refusal or bad answer the link writes nothing before pausing.
    EXPECT_EQ(Read(), "") << c.answer;  // nothing after the refusal
  }
  // No case reached smst_Operating, so no online or offline report was made.
  EXPECT_TRUE(Host.OnOff.empty());
}

TEST_F(SysManLinkTest, WrongAcknowledgementCloses)
{
  // Only an exact F is an acknowledgement: a trailing blank, lower case or OK all close the link.
  for (const char *ack : {"F \r\n", "f\r\n", "OK\r\n"}) {
    Make(BaseParams());
    Start();
    Send("<AL>0</AL><KP>12345678</KP>\r\n");
    Send(ack);
    EXPECT_EQ(Link->State(), smst_Pause) << ack;
    EXPECT_TRUE(Host.Logged("Got wrong ack: ")) << ack;
  }
}

TEST_F(SysManLinkTest, AnswersMatchRequestsInOrder)
{
  Operate(0x8);
  Request(1);
  Request(2);
  Request(3);
  EXPECT_EQ(Link->RequestsWaiting(), 3);
  // All three requests are written before any answer, so answers must be matched in order.
  EXPECT_EQ(Read(), std::string("ZC:0100HEXMAIN05descr0810.1.2.3\r\n") + "ZC:0100HEXMAIN05descr0810.1.2.3\r\n" +
                        "ZC:0100HEXMAIN05descr0810.1.2.3\r\n");
  // Only two lines become answers: WRONG for request 1 and the text for request 2. The OK line
  // takes no request, so request 3 still waits.
  Send("WRONG\r\nOK\r\nUser Name 42\r\n");
  ASSERT_EQ(Host.Answers.size(), 2u);
  EXPECT_EQ(Host.Answers[0].Code, mac_Wrong);
  EXPECT_EQ(Host.Answers[0].RequestId, 1);
  EXPECT_EQ(Host.Answers[1].Code, mac_Access);
  EXPECT_EQ(Host.Answers[1].RequestId, 2);
  EXPECT_EQ(Host.Answers[1].Text, "User Name 42");
  EXPECT_EQ(Link->RequestsWaiting(), 1);
  // The connection drops: the third is answered "no manager", offline once.
  close(Conn.Peer);
  Conn.Peer = -1;
  Pass(2);
  EXPECT_EQ(Link->State(), smst_Pause);
  ASSERT_EQ(Host.Answers.size(), 3u);
  EXPECT_EQ(Host.Answers[2].Code, mac_NoManager);
  EXPECT_EQ(Host.Answers[2].RequestId, 3);
  // Offline is reported once, even though the drop also answered a request.
  EXPECT_EQ(Host.OnOff, std::vector<int32_t>({1, 0}));
  EXPECT_TRUE(Host.Logged("Manager disconnected"));
}

TEST_F(SysManLinkTest, ExtraAnswerDropsTheLink)
{
  Operate();
  // A line with no request waiting is a protocol error that ends the link.
  Send("DUPL\r\n");
  EXPECT_EQ(Link->State(), smst_Pause);
  EXPECT_TRUE(Host.Logged("ERROR: Manager[0]: Got extra answer without request"));
  EXPECT_EQ(Host.OnOff, std::vector<int32_t>({1, 0}));
}

TEST_F(SysManLinkTest, UnansweredRequestTimesOutDespiteKeepAlives)
{
  Operate();
  Request(9);
  Read();
  // Activity timeout 6000 + 4500: the pongs keep the line alive meanwhile.
  for (int i = 0; i < 3; ++i) {
    g_FakeTick += 3000;
    Pass();
    Send("F\r\n");
  }
  EXPECT_EQ(Link->State(), smst_Operating);
  // The request went out at t; three 3000 ms steps give t+9000. At t+10499 the link still
  // operates, and at t+10500 (6000 + 4500) it gives up.
  g_FakeTick += 1499;
  Pass();
  EXPECT_EQ(Link->State(), smst_Operating);
  g_FakeTick += 1;
  Pass();
  EXPECT_EQ(Link->State(), smst_Pause);
  EXPECT_TRUE(Host.Logged("Detected request without answer on time of timeout"));
  ASSERT_EQ(Host.Answers.size(), 1u);
  EXPECT_EQ(Host.Answers[0].Code, mac_NoManager);
}

TEST_F(SysManLinkTest, KeepAliveStaysOnItsGrid)
{
  TZAVSvcSysmanParams p = BaseParams();
  p.ConnectionParams.ActivityTimeout = 20000;  // the stall below stays within it
  Make(p);
  Operate();
  Read();
  const TQenTick32 start = g_FakeTick;
  // Operate: answer at start-1000; pings due every 3000 ms from there.
  g_FakeTick = start + 1999;
  Pass();
  EXPECT_EQ(Read(), "");
  g_FakeTick = start + 2000;
  Pass();
  EXPECT_EQ(Read(), "P\r\n") << Host.AllLogs();
  Send("F\r\n");
  // A stall of 7 s: one P, and the next on the 3000 ms grid.
  g_FakeTick = start + 9000;
  Pass();
  // After the 7 s stall only one P goes out, not one per missed interval.
  EXPECT_EQ(Read(), "P\r\n");
  Send("F\r\n");
  // The grid runs from start+2000 in 3000 ms steps (5000, 8000, 11000), so after the ping at 9000
  // the next is due at 11000, not 12000.
  g_FakeTick = start + 10999;
  Pass();
  EXPECT_EQ(Read(), "");
  g_FakeTick = start + 11000;
  Pass();
  EXPECT_EQ(Read(), "P\r\n");
}

TEST_F(SysManLinkTest, SilentManagerTimesOut)
{
  Operate();
  // No line arrives during the whole 6000 ms activity time-out.
  g_FakeTick += 6000;  // the activity timeout without any line
  Pass(2);
  EXPECT_EQ(Link->State(), smst_Pause);
  EXPECT_TRUE(Host.Logged("Manager timed out"));
}

TEST_F(SysManLinkTest, ShortActivityTimeoutIsRaised)
{
  // A 1 s activity timeout would drop a healthy link between two pongs.
  TZAVSvcSysmanParams p = BaseParams();
  p.ConnectionParams.ActivityTimeout = 1000;
  Make(p);
  Operate();
  // Forty steps of 500 ms are 20 s, with each P answered at once. The link must survive far longer
  // than the configured 1 s.
  for (int i = 0; i < 40; ++i) {
    g_FakeTick += 500;
    Pass();
    if (Read().find("P\r\n") != std::string::npos) Send("F\r\n");
  }
  EXPECT_EQ(Link->State(), smst_Operating) << Host.AllLogs();
}

TEST_F(SysManLinkTest, HandshakeTimeoutAndReconnectFromTheFailure)
{
  Start();
  EXPECT_EQ(Conn.Attempts, 1);
  // The handshake waits 15000 ms: 14999 ms keep it in smst_WaitHandshake and one more ends it.
  g_FakeTick += 14999;
  Pass();
  EXPECT_EQ(Link->State(), smst_WaitHandshake);
  g_FakeTick += 1;
  Pass();
  EXPECT_EQ(Link->State(), smst_Pause);
  EXPECT_TRUE(Host.Logged("ERROR: Manager[0]: Handshake timed out"));
  EXPECT_TRUE(Host.Logged("Pause for 5 seconds"));
  // The five-second pause counts from the time-out. At 4999 ms there is still one attempt; at 5000
  // ms the second is made.
  g_FakeTick += 4999;
  Pass();
  EXPECT_EQ(Conn.Attempts, 1);
  g_FakeTick += 1;
  Pass();
  EXPECT_EQ(Conn.Attempts, 2);
  EXPECT_EQ(Link->State(), smst_WaitHandshake);
}

TEST_F(SysManLinkTest, ConnectTimeoutAndConnectError)
{
  // Pending leaves the link in smst_Connecting until the 2000 ms connect time-out.
  Conn.Mode = TPairConnector::Pending;
  Start();
  EXPECT_EQ(Link->State(), smst_Connecting);
  g_FakeTick += 1999;
  Pass();
  EXPECT_EQ(Link->State(), smst_Connecting);
  g_FakeTick += 1;
  Pass();
  EXPECT_EQ(Link->State(), smst_Pause);
  EXPECT_TRUE(Host.Logged("ERROR: Manager[0]: Connection timed out"));

  TZAVSvcSysmanParams p = BaseParams();
  p.ManagerLogErrors = false;
  Make(p);
  // Fail mode refuses at the first pass, so the link pauses straight from the start.
  Conn.Mode = TPairConnector::Fail;
  Start();
  EXPECT_EQ(Link->State(), smst_Pause);
  // Connect errors are logged whatever ManagerLogErrors says.
  EXPECT_TRUE(Host.Logged("ERROR: Manager[0]: Connect error: " + Utf16ToUtf8(SysErrorMessageU(ECONNREFUSED))));
}

TEST_F(SysManLinkTest, RequestsWhileNotOperatingGetNoManager)
{
  // Before the link operates, a request is answered at once with mac_NoManager.
  Request(5);
  ASSERT_EQ(Host.Answers.size(), 1u);
  EXPECT_EQ(Host.Answers[0].Code, mac_NoManager);
  Operate();
  // Authentication turned off refuses requests even while operating, and nothing is written to the
  // manager.
  Command(smc_AuthEnable, 0);
  Request(6);
  ASSERT_EQ(Host.Answers.size(), 2u);
  EXPECT_EQ(Host.Answers[1].RequestId, 6);
  EXPECT_EQ(Host.Answers[1].Code, mac_NoManager);
  EXPECT_EQ(Read(), "");
}

TEST_F(SysManLinkTest, DisconnectCommand)
{
  auto disconnect = [&] {
    // The reply goes to the channel as text: "-NOTCONNECTED" when idle, "+OK" when a link was
    // dropped.
    Link->SysMan_DisconnectManager(0, 12, 1);
    Pass();
  };
  disconnect();
  EXPECT_EQ(Host.Channel, std::vector<std::string>({"-NOTCONNECTED\r\n"}));
  Operate();
  disconnect();
  EXPECT_EQ(Host.Channel.back(), "+OK\r\n");
  EXPECT_EQ(Link->State(), smst_PauseShort);
  EXPECT_EQ(Host.OnOff, std::vector<int32_t>({1, 0}));
  const int attempts = Conn.Attempts;
  // The short pause after a disconnect is 3000 ms: no attempt at 2999 ms, one at 3000 ms.
  g_FakeTick += 2999;
  Pass();
  EXPECT_EQ(Conn.Attempts, attempts);
  g_FakeTick += 1;
  Pass();
  EXPECT_EQ(Conn.Attempts, attempts + 1);
}

TEST_F(SysManLinkTest, NewPassword)
{
  Operate();
  // A password equal to the current one changes nothing and keeps the link up.
  Command(smc_NewPassword, 0, u"s3cret");  // the same: nothing
  EXPECT_EQ(Link->State(), smst_Operating);
  Command(smc_NewPassword, 0, u"n3wpass");
  EXPECT_EQ(Link->State(), smst_PauseShort);
  EXPECT_TRUE(Host.Logged("Got new password: ***"));
  EXPECT_FALSE(Host.Logged("n3wpass"));
  // After the 3 s short pause the link reconnects and registers with the new password, which the
  // log never shows.
  g_FakeTick += 3000;
  Pass();
  EXPECT_EQ(Link->State(), smst_WaitHandshake);
  EXPECT_NE(Read().find("<PW>n3wpass</PW>"), std::string::npos);
  EXPECT_FALSE(Host.Logged("n3wpass")) << Host.AllLogs();
}

TEST_F(SysManLinkTest, NewEmailDuringAnOldPauseReconnectsAtOnce)
{
  Start();
  Send("garbage\r\n");
  ASSERT_EQ(Link->State(), smst_Pause);
  // 3.5 s into the 5 s pause there is still only the first attempt.
  g_FakeTick += 3500;
  Pass();
  EXPECT_EQ(Conn.Attempts, 1);
  // The new e-mail starts an attempt at once. The last attempt was 3.5 s ago, more than the 3 s
  // minimum.
  Command(smc_NewEmail, 0, u"new@example.org");
  EXPECT_EQ(Link->AuthEMail(), u"new@example.org");
  EXPECT_EQ(Conn.Attempts, 2);
  EXPECT_NE(Read().find("<OW>new@example.org</OW>"), std::string::npos);
  EXPECT_TRUE(Host.Logged("Got new email: new@example.org"));
}

TEST_F(SysManLinkTest, ConnectionAttemptsAreNeverCloserThanThreeSeconds)
{
  TZAVSvcSysmanParams p = BaseParams();
  // A 1 s reconnect interval is still held to at least 3 s between attempts.
  p.ManagerReconnectInterval = 1;
  Make(p);
  Start();
  Send("garbage\r\n");  // fails at once
  EXPECT_EQ(Link->State(), smst_Pause);
  // A new password during a pause asks for an attempt at once.
  Command(smc_NewPassword, 0, u"other");
  // Forty steps of 100 ms cover 4 s, enough for two attempts but not for two closer than 3000 ms.
  for (int i = 0; i < 40; ++i) {
    g_FakeTick += 100;
    Pass();
  }
  ASSERT_GE(Conn.AttemptTicks.size(), 2u);
  for (size_t i = 1; i < Conn.AttemptTicks.size(); ++i)
    EXPECT_GE(Conn.AttemptTicks[i] - Conn.AttemptTicks[i - 1], 3000u);
}

TEST_F(SysManLinkTest, OverLongLineDropsTheLink)
{
  Operate();
  // 600 bytes exceed the limit; the line of 512 bytes below is accepted.
  Send(std::string(600, 'x') + "\r\n");
  EXPECT_EQ(Link->State(), smst_Pause);
  EXPECT_TRUE(Host.Logged("Manager sent too long line: len=")) << Host.AllLogs();
  // A line of exactly 512 bytes is fine.
  Make(BaseParams());
  Operate();
  Request(1);
  Send(std::string(512, 'y') + "\r\n");
  EXPECT_EQ(Link->State(), smst_Operating);
  // The whole 512-byte line is the answer text, not cut short.
  EXPECT_EQ(Host.Answers.back().Text, std::string(512, 'y'));
}

// The length logged for an over-long line is the line's own, without its
// CR LF and without what follows it; the bytes shown are the line's.
TEST_F(SysManLinkTest, OverLongLineIsLoggedWithItsLength)
{
  struct Case {
    std::string bytes;
    int len;
  };
  // The cases are a bare LF end, a CR LF end, a line followed by more data, and 700 bytes with no
  // end yet. Each must be logged with its own length.
  const Case cases[] = {
      {std::string(513, 'x') + "\n", 513},
      {std::string(513, 'x') + "\r\n", 513},
      {std::string(600, 'x') + "\r\nF\r\n", 600},
      {std::string(700, 'x'), 700},  // no end yet
  };
  for (const Case &c : cases) {
    Make(BaseParams());
    Host.Logs.clear();
    Operate();
    Send(c.bytes);
    EXPECT_EQ(Link->State(), smst_Pause) << c.len;
    // The log must show, after the length, at least 200 of the line's own bytes.
    EXPECT_TRUE(Host.Logged("ERROR: Manager[0]: Manager sent too long line: len=" + std::to_string(c.len) + ": " +
                            std::string(200, 'x')))
        << c.len << "\n"
        << Host.AllLogs();
  }
}

// An unfinished last line is no answer: the stream ended, so the waiting
// request gets "no manager" as on any end of stream.
TEST_F(SysManLinkTest, UnfinishedLineAtTheEndIsNoAnswer)
{
  // The bytes are sent and the peer closed at once, so the link reads the tail and end of stream
  // in the same passes.
  auto sendAndClose = [&](const std::string &tail) {
    ASSERT_EQ(send(Conn.Peer, tail.data(), tail.size(), MSG_NOSIGNAL), ssize_t(tail.size()));
    close(Conn.Peer);
    Conn.Peer = -1;
    Pass(2);
  };
  // Each tail is cut off before its line end. "WRONG\r" lacks only the LF.
  for (const char *tail : {"WRONG", "BLO", "User Name 42", "WRONG\r"}) {
    Make(BaseParams());
    Host.Answers.clear();
    Host.Logs.clear();
    Operate(0x8);
    Request(1);
    Read();
    sendAndClose(tail);
    EXPECT_EQ(Link->State(), smst_Pause) << tail;
    ASSERT_EQ(Host.Answers.size(), 1u) << tail;
    EXPECT_EQ(Host.Answers[0].Code, mac_NoManager) << tail;
    // A no-manager answer has empty text, so none of the tail reached it.
    EXPECT_EQ(Host.Answers[0].Text, "") << tail;
    EXPECT_TRUE(Host.Logged("ERROR: Manager[0]: Manager disconnected")) << tail << Host.AllLogs();
  }
  // Nor is an unfinished handshake answer one.
  Make(BaseParams());
  Host.Logs.clear();
  Start();
  Read();
  // A complete handshake answer without CR LF is not parsed, so no KP answer is sent.
  sendAndClose("<AL>0</AL><KP>12345678</KP>");
  EXPECT_EQ(Link->State(), smst_Pause);
  EXPECT_TRUE(Host.Logged("ERROR: Manager[0]: Manager disconnected")) << Host.AllLogs();
  EXPECT_FALSE(Host.Logged("Put KP answer")) << Host.AllLogs();
}

// The clock moves on while a failure is handled (its log lines take time):
// the pause that follows still runs its whole length from the failure.
TEST_F(SysManLinkTest, PausesRunTheirLengthWhileTheClockMoves)
{
  struct Case {
    const char *name;
    std::function<void()> fail;
    uint8_t state;
    TQenTick32 pauseMs;
  };
  // Each case fails with LogCostMs 1, so handling the failure moves the clock. The pause must
  // still run its full length from that point.
  const Case cases[] = {
      {"handshake time-out",
       [this] {
         Start();
         Host.LogCostMs = 1;
         g_FakeTick += 15000;
         Pass();
       },
       smst_Pause, 5000},
      {"unanswered request",
       [this] {
         Operate();
         Request(9);
         for (int i = 0; i < 3; ++i) {
           g_FakeTick += 3000;
           Pass();
           Send("F\r\n");
         }
         Host.LogCostMs = 1;
         // With the three steps before it, 1500 ms reach the 10500 ms limit of the unanswered
         // request.
         g_FakeTick += 1500;
         Pass();
       },
       smst_Pause, 5000},
      {"silent manager",
       [this] {
         Operate();
         Host.LogCostMs = 1;
         g_FakeTick += 6000;
         Pass();
       },
       smst_Pause, 5000},
      {"new password",
       [this] {
         Operate();
         g_FakeTick += 2500;  // the last attempt more than 3 s ago
         Pass();
         Host.LogCostMs = 1;
         Link->SysMan_NewPassword(u"n3wpass");
         Pass();
       },
       smst_PauseShort, 3000},
  };
  for (const Case &c : cases) {
    Make(BaseParams());
    Host.LogCostMs = 0;
    c.fail();
    const int attempts = Conn.Attempts;
    EXPECT_EQ(Link->State(), c.state) << c.name << "\n" << Host.AllLogs();
    // Without moving the clock, two passes must make no attempt.
    Pass(2);
    EXPECT_EQ(Conn.Attempts, attempts) << c.name << ": no pause\n" << Host.AllLogs();
    // For a 5000 ms pause: no attempt at 4900 ms, and one by 5100 ms.
    g_FakeTick += c.pauseMs - 100;
    Pass(2);
    EXPECT_EQ(Conn.Attempts, attempts) << c.name;
    g_FakeTick += 200;
    Pass(2);
    EXPECT_EQ(Conn.Attempts, attempts + 1) << c.name;
    Host.LogCostMs = 0;
  }
}

TEST_F(SysManLinkTest, MemoryReportAndLogLevel)
{
  // The report works without a start: five lines, then one MemoryReady call.
  Command(smc_MemoryReport);
  ASSERT_EQ(Host.Memory.size(), 5u);
  // rfind(..., 0) == 0 is a prefix test.
  EXPECT_EQ(Host.Memory[0].rfind("Manager[0]: f_Queue=", 0), 0u);
  EXPECT_EQ(Host.Memory[4], "Manager[0]: f_WR=1024");
  EXPECT_EQ(Host.MemoryReady, 1);
  // At level 0 the "Operating" line is no longer logged.
  Command(smc_LogLevel, 0);
  Host.Logs.clear();
  Operate();
  EXPECT_FALSE(Host.Logged("Operating"));
}

// The scripts get their arguments; their log lines show no password.
TEST_F(SysManLinkTest, ScriptsStartWithTheirArguments)
{
  ScratchDir dir("zav_sysman");
  const std::string out = dir.Path() + "/args";
  // The script writes each argument followed by "|", then a newline, so the arguments can be told
  // apart.
  const std::string script = dir.Write("record.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> " +
                                                        out + "\necho >> " + out + "\n");
  chmod(script.c_str(), 0700);
  TZAVSvcSysmanParams p = BaseParams();
  p.ManagerInvalidPasswordScript = Utf8ToUtf16(script);
  p.ManagerSuccessAuthScript = Utf8ToUtf16(script);
  // A path containing a blank must arrive as one argument, and is shown quoted in the EXEC log
  // line.
  p.ConfigFileName = u"/etc/zav server.ini";
  Make(p);
  Start();
  // Code -4 runs the invalid-password script.
  Send("<AL>-4</AL>\r\n");
  EXPECT_TRUE(Host.Logged("Manager returned code [-4]: invalid e-mail and/or password"));
  // The script runs in its own process, so the test polls the file in real time for up to 10 s.
  ASSERT_TRUE(ZavWaitFor([&] { return ReadFile(out).find('\n') != std::string::npos; }, 10000));
  // The arguments are 0, the manager's address and port, the owner e-mail, the server's address
  // and port, the config file and the process id.
  EXPECT_EQ(ReadFile(out), "0|127.0.0.1|10025|owner@example.org|srv.example|10024|/etc/zav server.ini|4242|\n");
  EXPECT_TRUE(Host.Logged("EXEC: " + script + " 0 127.0.0.1 10025 owner@example.org srv.example 10024 "
                                              "\"/etc/zav server.ini\" 4242"))
      << Host.AllLogs();

  // Success script: arguments from the request's copy of the attributes.
  unlink(out.c_str());
  // This waits out the 5 s pause after the -4 refusal, so the next pass reconnects.
  g_FakeTick += 5000;
  Pass();
  Send("<AL>0</AL><KP>12345678</KP>\r\n");
  Send("F\r\n");
  Advance(1000);
  ASSERT_EQ(Link->State(), smst_Operating);
  auto *r = new TZAVSysManQueueData;
  r->f_Command = smc_RegisterClient;
  r->f_RequestId = 3;
  r->f_Text1 = MakeBlock(false);
  r->f_Text2 = "10.1.2.3";
  // The attributes are by index: 0 e-mail, 2 password, 3, 4, 5, 7, 15 and 16. The script gets them
  // in its own order, with the IP from f_Text2 and the answer text.
  r->f_Attributes.assign(17, u"");
  r->f_Attributes[0] = u"a@b";
  r->f_Attributes[2] = u"pw";
  r->f_Attributes[3] = u"band";
  r->f_Attributes[4] = u"My City";
  r->f_Attributes[5] = u"CALL Name";
  r->f_Attributes[7] = u"Land";
  r->f_Attributes[15] = u"K15";
  r->f_Attributes[16] = u"K16";
  r->f_Secret1 = "pw";
  Link->QueueRecord(std::unique_ptr<TZAVSysManQueueData>(r));
  Pass(2);
  Send("Granted 1\r\n");
  ASSERT_TRUE(ZavWaitFor([&] { return ReadFile(out).find('\n') != std::string::npos; }, 10000));
  EXPECT_EQ(ReadFile(out),
            "a@b|CALL Name|pw|band|My City|Land|10.1.2.3|Granted 1|0|127.0.0.1|10025|K15|K16|\n");
  // In the logged EXEC line the password is ***, and arguments with blanks are quoted.
  EXPECT_TRUE(Host.Logged("EXEC: " + script +
                          " a@b \"CALL Name\" *** band \"My City\" Land 10.1.2.3 Granted 1 0 127.0.0.1 10025 K15 K16"))
      << Host.AllLogs();
  EXPECT_FALSE(Host.Logged("|pw|"));
}

TEST_F(SysManLinkTest, FailedScriptStartIsAlwaysLogged)
{
  TZAVSvcSysmanParams p = BaseParams();
  p.ManagerInvalidPasswordScript = u"/nonexistent/zav-script";
  // ManagerLogErrors is off, yet the failed start must still be logged as an error.
  p.ManagerLogErrors = false;
  Make(p);
  Start();
  Send("<AL>-4</AL>\r\n");
  EXPECT_TRUE(Host.Logged("ERROR: Manager[0]: EXEC: Error of execiting \"/nonexistent/zav-script\": "))
      << Host.AllLogs();
  // The failed script does not stop the refusal from pausing the link.
  EXPECT_EQ(Link->State(), smst_Pause);
}

// The thread itself: started idle, started by the command, ended by the
// stop with the waiting requests answered.
TEST(SysManThread, StartsAndStops)
{
  TRecHost host;
  TPairConnector conn;
  TZAVSvcSysmanParams p = BaseParams();
  // Index 1 and a real thread: there is no fake clock here, so waits run on real time.
  auto link = std::make_unique<TZAVSvcSysMan>(&host, &conn, 1, p);
  link->Start();
  link->SysMan_Start();
  // The state changes on the link's own thread, so the test polls it with a deadline.
  ASSERT_TRUE(ZavWaitFor([&] { return link->State() == smst_WaitHandshake; }, 10000));
  // The link is woken so its thread sees the stop before Join waits for it to end.
  link->TerminateAndWake();
  link->Join();
  EXPECT_TRUE(link->Ended());
  EXPECT_EQ(link->State(), smst_Stopped);
}

}  // namespace
