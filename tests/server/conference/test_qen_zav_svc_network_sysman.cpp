// The network's side of the system managers: verdicts in every place,
// managers coming online and going offline, and mode changes, against a fake
// server, recording client contexts and a recording manager link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qen_zav_proto.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_globals.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_network_sysman.h"
#include "qen_zav_svc_server_types.h"
#include "zav_fake_network.h"

namespace {

// ---------------------------------------------------------------------------
// Manager verdicts

class TRecLink : public TZAVServNetwork::TManagerLink {
 public:
  void ConfirmEmail(const std::string &block, int32_t mask) override { Confirms.push_back({block, mask}); }
  // Records "index|text", so a stale access answer from manager 0 with text OLD shows up as
  // "0|OLD".
  void UnregisterClient(uint8_t index, const std::string &text, const std::string &, TZAVServNetwork *) override
  {
    Left.push_back(std::to_string(index) + "|" + text);
  }
  // Records "index|count"; after manager 0 comes back online with one visible client this is
  // "0|1".
  void ClientCountToManager(int32_t index, TZAVServNetwork *, int32_t count) override
  {
    Counts.push_back(std::to_string(index) + "|" + std::to_string(count));
  }
  void RegisterClient(uint8_t index, TZAVSVCContext *client, TZAVServNetwork *) override
  {
    Asked.push_back({index, client});
  }
  // Starts at 0xF; setting it to 0 makes a later mode change fall back to STANDALONE.
  int32_t PresentManagersMask() override { return Present; }

  std::vector<std::pair<std::string, int32_t>> Confirms;
  std::vector<std::string> Left, Counts;
  std::vector<std::pair<int, TZAVSVCContext *>> Asked;
  int32_t Present = 0xF;
};

// Each test builds its network through MakeMode, so the recording link is installed before any
// client arrives; helpers call the command handlers directly instead of going through the queue.
class VerdictTest : public NetworkTest {
 protected:
  // The configured mask and the effective mask are set to the same value, so managers counted in
  // the mask are treated as present from the start; for example, 3 means managers 0 and 1 both
  // have to answer.
  void MakeMode(TZAVSystemManagerMode mode, int32_t managers)
  {
    auto rec = MakeRec(u"Net01");
    rec.Options.ManagerMode = mode;
    rec.Options.ManagersMask = managers;
    Make(rec);
    Net->_set_EffectiveManagersMask(managers);
    Net->f_ManagerLink = &Link;
  }
  // A client waiting in the attach hold.
  TFakeClient *Waiting(const std::string &email, uint8_t privilege = clpr_USER)
  {
    TFakeClient *c = NewClient(email);
    Post(snc_HandshakeClient, c);
    Run();
    // The privilege is set only after the handshake has run, so it counts for the verdict and not
    // for the handshake.
    c->f_Privilege = privilege;
    return c;
  }
  void Answer(TZAVSVCContext *c, int32_t kind, int32_t index = 0, const std::string &text = "",
              int32_t mask = 0, int32_t requestId = -1)
  {
    // A null client gives context id 0; a negative requestId uses the client's current one, while
    // an explicit value such as f_RequestId - 1 stands for an answer meant for an older
    // connection.
    AnswerFor(c != nullptr ? c->f_ContextId : 0, kind, index, text, mask,
              requestId >= 0 ? requestId : (c ? c->f_RequestId : 0));
  }
  // A verdict for the context of an id (one that is gone, for instance).
  void AnswerFor(TZAVSVCContextId id, int32_t kind, int32_t index, const std::string &text, int32_t mask,
                 int32_t requestId)
  {
    TZAVSVCNetQueueRecord rec(snc_ManagerAnswer);
    rec.f_SourceId = id;
    rec.f_Target = Net.get();
    rec.f_RequestId = requestId;
    rec.f_Arg1 = kind;
    rec.f_Arg2 = index;
    rec.f_Text2 = text;
    // The mask travels in f_Extra and reaches ConfirmEmail unchanged, for example 0x2.
    rec.f_Extra = mask;
    Net->_CmdManagerAnswer(&rec);
  }
  void OnOff(int32_t index, int32_t online)
  {
    TZAVSVCNetQueueRecord rec(snc_ManagerOnOffLine);
    rec.f_Arg1 = index;
    rec.f_Arg2 = online;
    Net->_CmdManagerOnOffLine(&rec);
  }
  void Mode(int32_t mode)
  {
    TZAVSVCNetQueueRecord rec(snc_ChannelNetworkManagerMode);
    rec.f_Arg1 = mode;
    Net->_CmdChannelManagerMode(&rec);
  }
  // Admitted on an access answer and made visible.
  TFakeClient *Visible(const std::string &email)
  {
    // The client is admitted on the access answer, attached, and then shown after one tick, which
    // places it in f_VisualOper.
    TFakeClient *c = Waiting(email);
    Answer(c, mac_Access, 0, "ACCESS " + email);
    Post(snc_AttachNetwork, c);
    Run();
    Tick();
    return c;
  }
  // Admission and refusal are judged by which hold the client sits in together with whether its
  // connection was closed.
  bool Admitted(TFakeClient *c) const { return Net->f_ApprovedHold.IndexOf(c) >= 0 && !c->Closed; }
  bool Refused(TFakeClient *c) const { return Net->f_DelHold.IndexOf(c) >= 0 && c->Closed; }

  TRecLink Link;
};

TEST_F(VerdictTest, ModeKindAndPrivilegeInTheAttachHold)
{
  const TZAVSystemManagerMode modes[] = {smm_Notify, smm_Light, smm_ZAV};
  // 3 modes times 6 kinds times 2 privileges gives 36 separate networks, each one reset at the end
  // of its iteration.
  for (TZAVSystemManagerMode mode : modes)
    for (int kind = 0; kind <= 5; ++kind)
      for (bool owner : {false, true}) {
        MakeMode(mode, 1);
        Net->f_AlwaysAllow[clpr_NETOWNER] = true;
        TFakeClient *c = Waiting("a@example.org", owner ? clpr_NETOWNER : clpr_USER);
        ASSERT_EQ(Net->f_AttachHold.IndexOf(c), 0);
        Answer(c, kind, 0, kind == 1 ? "ACCESS" : "");
        // Owners are always allowed here, so an owner is admitted even when the table refuses,
        // unless the kind is 3 or 4; an owner with kind 5 (duplicate) is still admitted.
        const bool allowed = ZAVManagerAllowedTable[mode][kind] != 0;
        // An explicit WRONG or BLOCK refuses the privileged too.
        const bool admit = allowed || (owner && kind != 3 && kind != 4);
        const std::string what = "mode " + std::to_string(mode) + " kind " + std::to_string(kind) +
                                 (owner ? " owner" : " user");
        EXPECT_EQ(Net->f_AttachHold.IndexOf(c), -1) << what;
        if (admit) {
          EXPECT_TRUE(Admitted(c)) << what;
          EXPECT_FALSE(c->Answer.empty()) << what;
        } else {
          EXPECT_TRUE(Refused(c)) << what;
          // Only kinds 3, 4 and 5 are checked for a specific disconnect cause; the other refusals
          // only have to be refused.
          if (kind == 3) {
            EXPECT_EQ(c->GetDisconnectCause(), zsdc_ManagerWrongPassword) << what;
          }
          if (kind == 4) {
            EXPECT_EQ(c->GetDisconnectCause(), zsdc_ManagerBlock) << what;
          }
          if (kind == 5) {
            EXPECT_EQ(c->GetDisconnectCause(), zsdc_ManagerDuplicate) << what;
          }
        }
        Net.reset();
      }
}

TEST_F(VerdictTest, TwoManagersDecideOnlyWhenBothAnswered)
{
  MakeMode(smm_ZAV, 3);
  TFakeClient *a = Waiting("a@example.org");
  // With two managers, one WRONG leaves the client first in the attach hold; only the second
  // answer decides.
  Answer(a, mac_Wrong, 0);
  EXPECT_EQ(Net->f_AttachHold.IndexOf(a), 0);
  Answer(a, mac_Wrong, 1);
  EXPECT_TRUE(Refused(a));
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_ManagerWrongPassword);

  TFakeClient *b = Waiting("b@example.org");
  Answer(b, mac_Access, 1, "B");
  EXPECT_EQ(Net->f_AttachHold.IndexOf(b), 0);
  // Manager 1 granted access and manager 0 blocked, yet the client is admitted once both have
  // answered.
  Answer(b, mac_Block, 0);
  EXPECT_TRUE(Admitted(b));
}

TEST_F(VerdictTest, AccessForwardsTheConfirmationAndStaleAnswersReleaseTheManager)
{
  MakeMode(smm_ZAV, 1);
  TFakeClient *a = Waiting("a@example.org");
  Answer(a, mac_Access, 0, "ACCESS A", 0x2);
  ASSERT_EQ(Link.Confirms.size(), 1u);
  EXPECT_EQ(Link.Confirms[0].first, a->f_TransportBlock);
  EXPECT_EQ(Link.Confirms[0].second, 0x2);
  EXPECT_EQ(a->f_Managers[0].f_AccessText, "ACCESS A");
  // An answer for an older connection of the same context, and for a client
  // that is gone: a granting manager hears that the client left.
  Answer(a, mac_Access, 0, "OLD", 0, a->f_RequestId - 1);
  // A newly made id belongs to no client; its access answer is reported as "0|GONE", while the
  // WRONG answer for it adds nothing, because only a granting manager is told.
  const TZAVSVCContextId gone = ZAVNewContextId();
  AnswerFor(gone, mac_Access, 0, "GONE", 0, 5);
  AnswerFor(gone, mac_Wrong, 0, "", 0, 5);
  EXPECT_EQ(Link.Left, std::vector<std::string>({"0|OLD", "0|GONE"}));
  EXPECT_TRUE(Admitted(a));
}

TEST_F(VerdictTest, VisibleClientRefusedLaterIsTerminated)
{
  MakeMode(smm_ZAV, 1);
  TFakeClient *a = Visible("a@example.org");
  ASSERT_GE(Net->f_VisualOper.IndexOfObject(a), 0);
  EXPECT_FALSE(a->Terminated());
  // The manager went away and came back: it is asked again for the client.
  OnOff(0, 0);
  EXPECT_EQ(a->f_Managers[0].f_State, 0);
  OnOff(0, 1);
  EXPECT_EQ(Link.Counts, std::vector<std::string>({"0|1"}));
  ASSERT_EQ(Link.Asked.size(), 1u);
  EXPECT_EQ(Link.Asked[0].second, a);
  // A refusal after the client became visible ends it with the block cause rather than leaving it
  // in a hold.
  Answer(a, mac_Block, 0);
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_ManagerBlock);
}

TEST_F(VerdictTest, ModeChangeReexaminesVisibleClients)
{
  MakeMode(smm_Light, 1);
  TFakeClient *a = Waiting("a@example.org");
  Answer(a, mac_Error, 0);  // LIGHT lets ERROR in
  Post(snc_AttachNetwork, a);
  Run();
  Tick();
  ASSERT_GE(Net->f_VisualOper.IndexOfObject(a), 0);
  Mode(smm_Light);  // the configured mode: nothing
  EXPECT_EQ(Net->f_EffManagerMode, smm_Light);
  // STANDALONE keeps the client; switching to ZAV then re-examines it against its stored ERROR
  // verdict, which no longer admits it.
  Mode(smm_Standalone);
  EXPECT_EQ(Net->f_EffManagerMode, smm_Standalone);
  EXPECT_FALSE(a->Terminated());
  Mode(smm_ZAV);
  EXPECT_EQ(Net->f_EffManagerMode, smm_ZAV);
  EXPECT_TRUE(a->Terminated());
  // Without a present manager every manager mode becomes STANDALONE.
  MakeMode(smm_Light, 1);
  Link.Present = 0;
  Mode(smm_ZAV);
  EXPECT_EQ(Net->f_EffManagerMode, smm_Standalone);
}

TEST_F(VerdictTest, WaitingClientIsAdmittedWhenTheNetworkWentStandalone)
{
  MakeMode(smm_ZAV, 1);
  TFakeClient *a = Waiting("a@example.org");
  Mode(smm_Standalone);
  // Once the network is STANDALONE, even a WRONG answer admits the waiting client.
  Answer(a, mac_Wrong, 0);
  EXPECT_TRUE(Admitted(a));
}

TEST_F(VerdictTest, RefusalInTheNewbieHoldRebuildsTheLists)
{
  MakeMode(smm_ZAV, 1);
  TFakeClient *a = Waiting("a@example.org");
  Answer(a, mac_Access, 0, "A");
  Post(snc_AttachNetwork, a);
  Run();
  if (Net->f_NewbieHold.IndexOf(a) < 0) GTEST_SKIP() << "the client left the newbie hold at once";
  // f_Pending is cleared so that only flags raised by this refusal remain.
  Net->f_Pending = 0;
  Answer(a, mac_Wrong, 0);
  EXPECT_EQ(Net->f_NewbieHold.IndexOf(a), -1);
  EXPECT_GE(Net->f_DelHold.IndexOf(a), 0);
  EXPECT_NE(Net->f_Pending & 0x1, 0u);
  EXPECT_TRUE(a->Terminated());
}

}  // namespace
