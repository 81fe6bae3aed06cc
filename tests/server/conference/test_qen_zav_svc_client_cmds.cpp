// The command lines of an online client against a recording context: what
// each line posts, or why it ends the connection.
#include "qen_zav_svc_client_cmds.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_server_types.h"

namespace {

// A context whose send, attach and step overrides do nothing, so the only visible effects of a
// command line are the records it posts through the hooks and the fields it sets on the client
// itself.
class TCmdClient : public TZAVSVCContext {
 public:
  // The address is built with an explicit length of 4 so the embedded zero bytes stay in the
  // string instead of ending it.
  TCmdClient() : TZAVSVCContext(nullptr, -1, std::string("\x7f\0\0\1", 4), 5000)
  {
    f_Id = ZAVSourceIdFromString("me@example.org");
  }
  // The send overrides drop their bytes, so nothing a command writes back to the client can be
  // checked here.
  void vSendBytes(const char *, int32_t) override {}
  void vQueueBytes(const char *, int32_t) override {}
  void vSendHandshakeAnswer(const char *, int32_t) override {}
  void vSendBytesAndClose(const char *, int32_t) override {}
  void vExecAttach(TZAVSVCWorkerStepRec &) override {}
  // vExecStep and ExecParameters report zssr_Wait and ExecTimeout reports false, so no worker step
  // ever moves forward.
  TZAVSVCStepResult vExecStep(TZAVSVCWorkerStepRec &) override { return zssr_Wait; }
  TZAVSVCStepResult ExecParameters(TZAVSVCWorkerStepRec &) override { return zssr_Wait; }
  bool ExecTimeout(TZAVSVCWorkerStepRec &) override { return false; }
};

// Owns every record handed to the Post hook; clear() frees them, so each test or case starts with
// an empty list.
std::vector<std::unique_ptr<TZAVSVCNetQueueRecord>> g_Posted;
int g_LobbyTag;
// The address of an int is used as a network pointer only as an identity, compared with f_Target
// and never dereferenced here.
TZAVServNetwork *const g_Lobby = reinterpret_cast<TZAVServNetwork *>(&g_LobbyTag);

// Ignores the posting context and takes ownership of the record.
void RecordPost(TZAVSVCContext *, TZAVSVCNetQueueRecord *rec) { g_Posted.emplace_back(rec); }
// Matches only the exact name "Lobby"; the MVU test passes " Lobby " and still hits it, so the
// command trims the name before the lookup, while "Nowhere" gets null and the line is refused.
TZAVServNetwork *FindLobby(const std::u16string &name) { return name == u"Lobby" ? g_Lobby : nullptr; }

const std::string kId = ZAVSourceIdFromString("you@example.org");
const std::string kMe = ZAVSourceIdFromString("me@example.org");

// A hex-length field of a short value.
std::string F(const std::string &s)
{
  // Two uppercase hex digits plus the terminator, e.g. F("abc") gives "03abc"; with this buffer
  // only values shorter than 256 bytes get their full length.
  char h[3];
  snprintf(h, sizeof h, "%02X", unsigned(s.size()));
  return h + s;
}

// kUser carries no class bits; these values are the status argument of Line, which sets the class
// and UTF-8 bits.
constexpr uint32_t kUser = 0, kAdmin = zcs_ClassAdmin, kOwner = zcs_ClassOwner;

class ClientCmdsTest : public ::testing::Test {
 protected:
  // Routes Post and FindNetwork to the recorders above for the length of each test.
  void SetUp() override
  {
    g_Posted.clear();
    ZAVClientCmdHooks.Post = &RecordPost;
    ZAVClientCmdHooks.FindNetwork = &FindLobby;
  }
  void TearDown() override
  {
    // Restores default-constructed hooks so no later test posts into g_Posted or finds the fake
    // lobby.
    ZAVClientCmdHooks = TZAVClientCmdHooks();
    g_Posted.clear();
  }

  // Runs one line as the reader would; the client is made anew each time.
  bool Line(const std::string &line, uint8_t privilege = clpr_USER, uint32_t status = 0, uint32_t sef = 0,
            uint32_t flags2 = 0)
  {
    // A fresh client per line, so a disconnect cause or error text from an earlier line cannot
    // leak into the next check.
    c = std::make_unique<TCmdClient>();
    c->f_Privilege = privilege;
    c->StatusSetBits(zcs_ClassMask | zcs_UTF8, status);
    c->f_SEF.store(sef);
    c->f_Flags2.store(flags2);
    // Request id 42 is later expected on the posted move record, showing the id is copied from the
    // client.
    c->f_RequestId = 42;
    // f_Line points into the caller's string, which may be a temporary; it is reset after the call
    // so the client never keeps a dangling pointer.
    c->f_Line = line.data();
    c->f_LineLen = int32_t(line.size());
    // Classifying first and then processing mirrors the reader; false means the connection is to
    // be ended, with the cause and texts left on the client.
    const bool ok = ZAVProcessClientCommandLine(c.get(), ZAVClassifyClientLine(line.data(), int32_t(line.size())));
    c->f_Line = nullptr;
    return ok;
  }
  // The newest record, or null when nothing was posted.
  TZAVSVCNetQueueRecord *Rec() { return g_Posted.empty() ? nullptr : g_Posted.back().get(); }

  // Kept after Line returns so tests can read the cause, f_WrongText and f_ErrorText of the last
  // line.
  std::unique_ptr<TCmdClient> c;
};

// Lines that are accepted and what they post.
TEST_F(ClientCmdsTest, AcceptedLinesPostTheirRecords)
{
  // s1 and s2 are the expected f_Text1 and f_Text2 and a1 the expected f_Arg1; mute, block and
  // make-admin put the id in Text2, their undo commands in Text1.
  struct Case {
    std::string line;
    uint8_t privilege;
    uint32_t status, sef;
    TZAVServNetworkCommand code;
    std::string s1, s2;
    int32_t a1;
  } cases[] = {
      {"ST:1", clpr_USER, kUser, 0, snc_VisibleStatus, "", "", 1},
      {"ST:2", clpr_USER, kUser, 0, snc_VisibleStatus, "", "", 2},
      {"MC:<IP>" + kId + "</IP>", clpr_ADMIN, kAdmin, 0, snc_MuteClient, "", kId, 0},
      // <TI> counts only with TempMuteBlock.
      {"MC:<IP> " + kId + " </IP><TI>30</TI>", clpr_ADMIN, kAdmin, 0, snc_MuteClient, "", kId, 0},
      {"MC:<IP>" + kId + "</IP><TI>30</TI>", clpr_ADMIN, kAdmin, 0x100, snc_MuteClient, "", kId, 30},
      {"MC:<IP>" + kId + "</IP><TI>-1</TI>", clpr_ADMIN, kAdmin, 0, snc_MuteClient, "", kId, 0},
      {"BC:<IP>" + kId + "</IP><TI>7</TI>", clpr_NETOWNER, kOwner, 0x100, snc_BlockClient, "", kId, 7},
      {"UM:<IP>" + kId + "</IP>", clpr_ADMIN, kAdmin, 0, snc_UnmuteClient, kId, "", 0},
      {"UC:<IP>" + kId + "</IP>", clpr_SERVOWNER, kOwner, 0, snc_UnblockClient, kId, "", 0},
      {"AA:<IP>" + kId + "</IP>", clpr_NETOWNER, kOwner, 0, snc_MakeAdmin, "", kId, 0},
      {"DA:<IP>" + kId + "</IP>", clpr_NETOWNER, kOwner, 0, snc_DeleteAdmin, kId, "", 0},
      {"ENA:1", clpr_NETOWNER, kOwner, 0, snc_RightsEnableConnectListedOnly, "", "", 0},
      {"ENA:0", clpr_NETOWNER, kOwner, 0, snc_RightsDisableConnectListedOnly, "", "", 0},
      {"TXR:1", clpr_NETOWNER, kOwner, 0, snc_RightsEnableTalkMarkedOnly, "", "", 0},
      {"TXR:0", clpr_NETOWNER, kOwner, 0, snc_RightsDisableTalkMarkedOnly, "", "", 0},
      {"AI:<SMS>  Hello all  </SMS>", clpr_NETOWNER, kOwner, 0, snc_NetworkNotice, "Hello all", "", 0},
      {"AI:<SMS> </SMS>", clpr_NETOWNER, kOwner, 0, snc_NetworkNotice, "", "", 0},
      {"AIU:" + F("abc") + F("\xC3\xA4" "bc"), clpr_NETOWNER, kOwner, 0, snc_NetworkNoticeExt, "abc",
       "\xC3\xA4" "bc", 0},
      // <EAU> only for a client with an accepted Unicode part.
      {"AT:<EA> x@y.org </EA><EAU>u@y.org</EAU>", clpr_NETOWNER, kOwner, 0, snc_RightsAddClient, "x@y.org", "", -1},
      {"AT:<EA>x@y.org</EA><EAU>u@y.org</EAU>", clpr_NETOWNER, kOwner | zcs_UTF8, 0, snc_RightsAddClient, "x@y.org",
       "u@y.org", -1},
      {"DT:<EA>x@y.org</EA>", clpr_NETOWNER, kOwner, 0, snc_RightsDeleteClient, "x@y.org", "", -1},
      // ETX and RTX go on with the first of repeated tags.
      {"ETX:<EA>x@y.org</EA><EA>z@y.org</EA>", clpr_NETOWNER, kOwner, 0, snc_RightsMarkClient, "x@y.org", "", 0},
      {"RTX:<EA>x@y.org</EA><EAU> </EAU>", clpr_NETOWNER, kOwner | zcs_UTF8, 0, snc_RightsUnmarkClient, "x@y.org",
       "", 0},
  };
  // In the rows here an SEF of 0x100 is what makes <TI> count: 30 without it gives Arg1 0, with it
  // 30, and AT and DT always give Arg1 -1.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.line);
    // Cleared per case so the size check counts only this line's record.
    g_Posted.clear();
    // A negative TI without TempMuteBlock is ignored, not refused.
    ASSERT_TRUE(Line(k.line, k.privilege, k.status, k.sef)) << Utf16ToUtf8(c->f_WrongText);
    ASSERT_EQ(g_Posted.size(), 1u);
    TZAVSVCNetQueueRecord *r = Rec();
    EXPECT_EQ(r->f_Code, k.code);
    // Every record is stamped with the posting client's context id.
    EXPECT_EQ(r->f_SourceId, c->f_ContextId);
    EXPECT_EQ(r->f_Text1, k.s1);
    EXPECT_EQ(r->f_Text2, k.s2);
    EXPECT_EQ(r->f_Arg1, k.a1);
    if (k.code == snc_MuteClient || k.code == snc_BlockClient || k.code == snc_MakeAdmin ||
        k.code == snc_UnmuteClient || k.code == snc_UnblockClient || k.code == snc_DeleteAdmin) {
      // The client-id accessor yields kId whatever text field the id was stored in.
      EXPECT_EQ(ZAVCmdClientId(*r), kId);
    }
  }
}

// Lines that end the connection: the cause they set (none: the reader's
// zsdc_WrongCommand), the offending text and the error text.
TEST_F(ClientCmdsTest, RefusedLinesSetCauseAndText)
{
  // A 30-character id inside <ID> is refused by the TM parser with its generic parse error.
  const std::string longId(30, 'x');
  struct Case {
    std::string line;
    uint8_t privilege;
    uint32_t status, sef;
    TZAVSVCDisconnectCause cause;
    std::string wrong, error;
  } cases[] = {
      {"ST:3", clpr_USER, kUser, 0, zsdc_DisconnectWithoutAuth, "Invalid status command: \"ST:3\"", ""},
      {"ST:10", clpr_USER, kUser, 0, zsdc_DisconnectWithoutAuth, "Invalid status command: \"ST:10\"", ""},
      {"ST:\x01", clpr_USER, kUser, 0, zsdc_InvalidCharacter, "Invalid status command: \"ST:\x01\"", ""},
      {"MC:<IP>" + kId + "</IP>", clpr_USER, kUser, 0, zsdc_PrivilegeViolation, "",
       "Client has no privilege for MC command"},
      {"AA:<IP>" + kId + "</IP>", clpr_ADMIN, kAdmin, 0, zsdc_PrivilegeViolation, "",
       "Client has no privilege for AA command"},
      {"ENA:1", clpr_ADMIN, kAdmin, 0, zsdc_PrivilegeViolation, "", "Client is not a network owner"},
      {"AT:<EA>x</EA>", clpr_ADMIN, kAdmin, 0, zsdc_PrivilegeViolation, "", "Client is not a network owner"},
      {"MVU:" + F(kId) + F("Lobby") + "00", clpr_NETOWNER, kOwner, 0, zsdc_PrivilegeViolation, "",
       "Client has no privilege for MVU command"},
      {"MC:<IP>" + kId + "</IP><TI>-1</TI>", clpr_ADMIN, kAdmin, 0x100, zsdc_DisconnectWithoutAuth,
       "Invalid mute client \"MC\" command: MC:<IP>" + kId + "</IP><TI>-1</TI>", ""},
      {"MC:<IP>nonsense</IP>", clpr_ADMIN, kAdmin, 0, zsdc_DisconnectWithoutAuth,
       "Invalid mute client \"MC\" command: MC:<IP>nonsense</IP>", ""},
      {"UM:<IP>" + kId, clpr_ADMIN, kAdmin, 0, zsdc_DisconnectWithoutAuth,
       "Invalid unmute client \"UM\" command: UM:<IP>" + kId, ""},
      {"BC:<IP>a\x02</IP>", clpr_ADMIN, kAdmin, 0, zsdc_InvalidCharacter,
       "Invalid block client \"BC\" command: BC:<IP>a\x02</IP>", ""},
      {"UC:", clpr_ADMIN, kAdmin, 0, zsdc_DisconnectWithoutAuth, "Invalid unblock client \"UC\" command: UC:", ""},
      {"DA:<IP>" + kId + "</IP><IP>" + kId + "</IP>", clpr_NETOWNER, kOwner, 0, zsdc_DisconnectWithoutAuth,
       "Invalid delete admin \"DA\" command: DA:<IP>" + kId + "</IP><IP>" + kId + "</IP>", ""},
      {"AT:<EA>a</EA><EA>b</EA>", clpr_NETOWNER, kOwner, 0, zsdc_DisconnectWithoutAuth,
       "Invalid add client into access list \"AT\" command: AT:<EA>a</EA><EA>b</EA>", ""},
      {"DT:<EA> </EA>", clpr_NETOWNER, kOwner, 0, zsdc_DisconnectWithoutAuth,
       "Invalid delete client from access list \"DT\" command: DT:<EA> </EA>", ""},
      {"ETX:<XX>a</XX>", clpr_NETOWNER, kOwner, 0, zsdc_DisconnectWithoutAuth,
       "Invalid enable transmit \"ETX\" command: ETX:<XX>a</XX>", ""},
      {"RTX:<EA>a", clpr_NETOWNER, kOwner, 0, zsdc_DisconnectWithoutAuth, "Invalid RTX command: RTX:<EA>a", ""},
      {"AI:<MS>x</MS>", clpr_NETOWNER, kOwner, 0, zsdc_DisconnectWithoutAuth,
       "Invalid set access info \"AI\" command: AI:<MS>x</MS>", ""},
      // The UTF-8 text must have as many characters as the 8-bit text bytes.
      {"AIU:" + F("ab") + F("\xC3\xA4" "bc"), clpr_NETOWNER, kOwner, 0, zsdc_DisconnectWithoutAuth,
       "Invalid AIU(EXT) command: AIU:" + F("ab") + F("\xC3\xA4" "bc"), ""},
      {"AIU:" + F("a") + F("b") + "x", clpr_NETOWNER, kOwner, 0, zsdc_DisconnectWithoutAuth,
       "Invalid AIU(EXT) command: AIU:" + F("a") + F("b") + "x", ""},
      {"AIU:" + F("a\x01") + F("bc"), clpr_NETOWNER, kOwner, 0, zsdc_InvalidCharacter,
       "Invalid AIU(EXT) command: AIU:" + F("a\x01") + F("bc"), ""},
      {"TM:<MS>hi</MS><ID>" + longId + "</ID>", clpr_USER, kUser, 0, zsdc_WrongCommand,
       "invalid message command: Parse unknown error: TM:<MS>hi</MS><ID>" + longId + "</ID>", ""},
      {"TM:<ID>" + kId + "</ID>", clpr_USER, kUser, 0, zsdc_WrongCommand,
       "invalid message command: Parse unknown error: TM:<ID>" + kId + "</ID>", ""},
      {"TM:", clpr_USER, kUser, 0, zsdc_WrongCommand, "invalid message command: No any tags: TM:", ""},
      {"TM:<MS>a\x03</MS>", clpr_USER, kUser, 0, zsdc_InvalidCharacter,
       "invalid message command: Invalid characters: TM:<MS>a\x03</MS>", ""},
      {"TME:" + F("") + F("x") + "05abc", clpr_USER, kUser, 0, zsdc_DisconnectWithoutAuth,
       "invalid message(EXT) command: \"TME:" + F("") + F("x") + "05abc\"", ""},
      {"TME:0001x\x01", clpr_USER, kUser, 0, zsdc_InvalidCharacter, "invalid message(EXT) command: \"TME:0001x\x01\"",
       ""},
      {"MVU:" + F(kId) + F("Nowhere") + "00", clpr_USER, kUser, 0x400, zsdc_DisconnectWithoutAuth,
       "invalid \"move client\" command: \"MVU:" + F(kId) + F("Nowhere") + "00\"", ""},
      {"MVU:" + F(kId.substr(1)) + F("Lobby") + "00", clpr_USER, kUser, 0x400, zsdc_DisconnectWithoutAuth,
       "invalid \"move client\" command: \"MVU:" + F(kId.substr(1)) + F("Lobby") + "00\"", ""},
      // Beyond the signed range the seconds would read as a move for good.
      {"MVU:" + F(kId) + F("Lobby") + "8480000000", clpr_USER, kUser, 0x400, zsdc_DisconnectWithoutAuth,
       "invalid \"move client\" command: \"MVU:" + F(kId) + F("Lobby") + "8480000000\"", ""},
      {"MVU:" + F(kId) + F("\xC3") + "00", clpr_USER, kUser, 0x400, zsdc_DisconnectWithoutAuth,
       "invalid \"move client\" command: \"MVU:" + F(kId) + F("\xC3") + "00\"", ""},
  };
  // Privilege failures leave the wrong text empty and set only the error text; parse failures do
  // the reverse, and a control byte below space turns the cause into zsdc_InvalidCharacter.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.line);
    g_Posted.clear();
    // Every refused line must post nothing, so a rejected command never reaches the network queue.
    EXPECT_FALSE(Line(k.line, k.privilege, k.status, k.sef));
    EXPECT_TRUE(g_Posted.empty());
    EXPECT_EQ(c->GetDisconnectCause(), k.cause);
    std::u16string wrong;
    // The expected wrong text is widened one byte per UTF-16 unit, so f_WrongText must hold the
    // raw line bytes, not decoded UTF-8.
    for (unsigned char ch : k.wrong) wrong += char16_t(ch);
    EXPECT_EQ(c->f_WrongText, wrong);
    EXPECT_EQ(c->f_ErrorText, k.error);
  }
}

// An 8-bit message is a prefix byte and "3\r\n", the sender id, the text and a marker, each ended
// by CRLF; the marker is A for all and P for one target.
TEST_F(ClientCmdsTest, MessagesAreEncodedWithTheirMarkers)
{
  // For all, cut to 500 bytes and trimmed at the right.
  const std::string text(600, 'x');
  // The 600-byte body is cut to 500 before the marker is added.
  ASSERT_TRUE(Line("TM:<MS>" + text + "</MS>"));
  ASSERT_EQ(g_Posted.size(), 1u);
  TZAVSVCNetQueueRecord *r = Rec();
  const std::string all = "\x04" "3\r\n" + kMe + "\r\n" + text.substr(0, 500) + "\r\nA\r\n";
  EXPECT_EQ(r->f_Code, snc_MessageV0);
  EXPECT_EQ(ZAVCmdMessageBytes(*r), all);
  EXPECT_TRUE(ZAVCmdMessageTarget(*r).empty());
  EXPECT_EQ(ZAVCmdMessageBytes(*r)[size_t(ZAVCmdMessageMarker8(*r))], 'A');

  ASSERT_TRUE(Line("TM:<ID> " + kId + " </ID><MS>hi there  </MS>"));
  r = Rec();
  EXPECT_EQ(ZAVCmdMessageBytes(*r), "\x04" "3\r\n" + kMe + "\r\nhi there\r\nP\r\n");
  EXPECT_EQ(ZAVCmdMessageTarget(*r), kId);
  // The P sits after 4 prefix bytes, the id, CRLF, the 8 bytes of "hi there" and CRLF: kMe.size()
  // + 16, with the right-hand spaces gone.
  EXPECT_EQ(ZAVCmdMessageMarker8(*r), int32_t(kMe.size()) + 8 + 8);

  // An empty <ID> is a message for all.
  ASSERT_TRUE(Line("TM:<ID> </ID><MS>x</MS>"));
  // A blank target is the same as none, so the marker reads A.
  EXPECT_EQ(ZAVCmdMessageBytes(*Rec()).substr(ZAVCmdMessageMarker8(*Rec())), "A\r\n");

  // UTF-8 copy: cut to 500 characters (not bytes), behind the 8-bit form
  // at the next multiple of 8.
  std::string utf;
  // 510 two-byte characters make 1020 bytes; the cut to 500 characters keeps the first 1000 bytes.
  for (int i = 0; i < 510; ++i) utf += "\xC3\xA4";
  char len[16];
  // The body length is written as four hex digits, 1020 giving 03FC.
  snprintf(len, sizeof len, "82%04X", unsigned(utf.size()));
  // The leading space of the target and the trailing space of "abc " are trimmed, as in the 8-bit
  // form.
  ASSERT_TRUE(Line("TME:" + F(" " + kId) + F("abc ") + len + utf));
  r = Rec();
  EXPECT_EQ(r->f_Code, snc_MessageV1);
  EXPECT_EQ(ZAVCmdMessageTarget(*r), kId);
  const std::string m8 = "\x04" "3\r\n" + kMe + "\r\nabc\r\nP\r\n";
  // The UTF-8 copy starts at the next multiple of 8 after the 8-bit form: a 21-byte form would put
  // it at 24, a 24-byte form at 24.
  const int32_t offU = (int32_t(m8.size()) + 7) / 8 * 8;
  // The UTF-8 copy has its own prefix byte but the same sender, trimmed text layout and marker.
  const std::string mU = "\x85" "3\r\n" + kMe + "\r\n" + utf.substr(0, 1000) + "\r\nP\r\n";
  EXPECT_EQ(ZAVCmdMessageLength8(*r), int32_t(m8.size()));
  EXPECT_EQ(ZAVCmdMessageUtf8Offset(*r), offU);
  const std::string &bytes = ZAVCmdMessageBytes(*r);
  EXPECT_EQ(bytes.substr(0, m8.size()), m8);
  EXPECT_EQ(bytes.substr(size_t(offU)), mU);
  EXPECT_EQ(bytes[size_t(ZAVCmdMessageMarker8(*r))], 'P');
  // Each form has its own marker offset, and both must point at the same P.
  EXPECT_EQ(bytes[size_t(ZAVCmdMessageMarkerUtf8(*r))], 'P');

  // A client flagged to be ignored stays connected; nothing is posted.
  g_Posted.clear();
  // With zcf2_IgnoreClientMessages both TM and TME still return true, so the client stays
  // connected, but nothing is posted.
  EXPECT_TRUE(Line("TM:<MS>hi</MS>", clpr_USER, 0, 0, zcf2_IgnoreClientMessages));
  EXPECT_TRUE(Line("TME:" + F("") + F("a") + F("b"), clpr_USER, 0, 0, zcf2_IgnoreClientMessages));
  EXPECT_TRUE(g_Posted.empty());
}

TEST_F(ClientCmdsTest, MoveRequestPostsTargetIdAndSeconds)
{
  // SEF 0x400 lets a plain user past the MVU privilege check; the name is trimmed to Lobby and the
  // hex seconds 1E give 30.
  ASSERT_TRUE(Line("MVU:" + F(kId) + F(" Lobby ") + "1E", clpr_USER, 0, 0x400));
  ASSERT_EQ(g_Posted.size(), 1u);
  TZAVSVCNetQueueRecord *r = Rec();
  EXPECT_EQ(r->f_Code, snc_ContextMoveClient);
  // The target is the network FindLobby returned, compared by address only.
  EXPECT_EQ(r->f_Target, g_Lobby);
  EXPECT_EQ(r->f_Text1, kId);
  EXPECT_EQ(r->f_Arg1, 30);
  // The request id set by Line rides along so the answer can be matched to the request.
  EXPECT_EQ(r->f_RequestId, 42);
}

}  // namespace
