// Administration of a network (access list and modes, mutes and blocks,
// administrators, notices, internal flags, channel listing, test sound)
// against a fake server and recording client contexts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qen_zav_svc_intflags.h"
#include "qen_zav_svc_network_admin.h"
#include "zav_fake_network.h"

namespace {

// Fixed base time in Unix seconds; tests set Svc.Unix relative to it, so an entry's Start and End
// can be compared exactly, e.g. a 60-second mute at kT0 must end at kT0 + 60.
constexpr int64_t kT0 = 1700000000;

// The network fixture, with the command-channel answers recorded and the
// clients' output cleared once they are listed.
class AdminTest : public NetworkTest {
 protected:
  // Builds the network through the base fixture, then hooks the command-channel answer sink on the
  // network that call leaves in Net. Answers is not cleared here, so tests that read one answer
  // clear it first.
  void Make(const TZAVServNetworkRec &rec)
  {
    NetworkTest::Make(rec);
    // The context id and the integer argument are ignored; only the answer text is kept, in
    // arrival order.
    Net->f_ChannelAnswerSink = [this](TZAVSVCContextId, int32_t, const std::string &text) {
      Answers.push_back(text);
    };
  }
  void Make() { Make(MakeRec(u"Net01")); }
  // Output produced by joining is dropped, so later checks of Out see only the bytes caused by the
  // command under test.
  TFakeClient *Join(const std::string &email, const std::string &call = "CALL", uint32_t extra = 0)
  {
    TFakeClient *c = NetworkTest::Join(email, call, extra);
    c->Out.clear();
    return c;
  }
  // Runs one administration command at once (no queue).
  void Do(TZAVServNetworkCommand code, TZAVSVCContext *source, const std::string &t1 = "",
          const std::string &t2 = "", int32_t a1 = 0, int32_t a2 = 0, int32_t a3 = 0)
  {
    // The record is dispatched directly instead of being queued. Setting commands name their
    // target in Text2 and removal commands name it in Text1. Arg1 carries the seconds, a mode
    // value or a flag operation. Arg2 carries the set/remove switch of the channel commands or a
    // flag mask.
    TZAVSVCNetQueueRecord rec(code);
    // A null source gives id 0, which is how these tests issue command-channel requests.
    rec.f_SourceId = source != nullptr ? source->f_ContextId : 0;
    rec.f_Target = Net.get();
    rec.f_Text1 = t1;
    rec.f_Text2 = t2;
    rec.f_Arg1 = a1;
    rec.f_Arg2 = a2;
    rec.f_Arg3 = a3;
    // If dispatch fails, the ASSERT returns only from this void helper, and the calling test keeps
    // running with the failure recorded.
    ASSERT_TRUE(Net->DispatchAdminCommand(&rec)) << int(code);
  }
  // Sets both the privilege field and the class bits in the status word, since other checks read
  // the status. USER clears the class, ADMIN sets zcs_ClassAdmin, and every other privilege (net
  // or server owner) sets zcs_ClassOwner.
  static void SetPrivilege(TZAVSVCContext *c, TZAVClientPrivilege p)
  {
    c->f_Privilege = p;
    const uint32_t cls = p == clpr_USER ? 0 : p == clpr_ADMIN ? zcs_ClassAdmin : zcs_ClassOwner;
    c->StatusSetBits(zcs_ClassMask, cls);
  }
  static bool Muted(TZAVSVCContext *c) { return (c->Status() & zcs_Muted) != 0; }
  static bool ListenOnly(TZAVSVCContext *c) { return (c->Status() & zcs_ListenOnly) != 0; }
  // Lets a test name an offline target by address without creating a client for it.
  static std::string Id(const std::string &email) { return ZAVSourceIdFromString(email); }
  void ClearOut(std::initializer_list<TFakeClient *> cs)
  {
    for (TFakeClient *c : cs) c->Out.clear();
  }
  // The list counters as admission would count the visible clients now.
  void ExpectCountersConsistent()
  {
    int32_t full = 0, aggr = 0, none = 0;
    for (int i = 0; i < Net->f_VisualOper.Count(); ++i) {
      const uint32_t s = Net->f_VisualOper.Object(i)->Status();
      if (s & zcs_Parrot) continue;  // the parrot is not counted
      if ((s & 0x8000300) == 0) ++full;
      else if ((s & 0x8000300) == 0x8000000) ++aggr;
      if ((s & 0x300) == 0x100) ++none;
    }
    EXPECT_EQ(Net->f_Cntr_List_ZAV_Full, full);
    EXPECT_EQ(Net->f_Cntr_List_ZAV_Aggr, aggr);
    EXPECT_EQ(Net->f_Cntr_List_None, none);
  }

  // Texts sent back on the command channel, one per answer, filled by the sink installed in Make.
  std::vector<std::string> Answers;
};

// ---------------------------------------------------------------------------
// Mutes and blocks

TEST_F(AdminTest, TimedMuteOfOnlineClientExpiresOnTheTick)
{
  Make();
  TFakeClient *adm = Join("adm@example.org", "ADM");
  SetPrivilege(adm, clpr_ADMIN);
  TFakeClient *user = Join("user@example.org", "USR");
  // The clock and dirty flags are reset so the values checked next come from this mute alone.
  Svc.Unix = kT0;
  Svc.Dirty = 0;
  // A 60-second mute issued by an administrator; the target id goes in Text2 and the duration in
  // Arg1.
  Do(snc_MuteClient, adm, "", user->f_Id, 60);
  EXPECT_TRUE(Muted(user));
  // The entry records Start = now and End = Start + Duration, so 60 seconds at kT0 gives kT0 + 60.
  // It also holds the setter's id and privilege and the call names of both setter and target.
  TZAVSVCMuteBlock *e = Net->f_MutesByHash.FindObject(user->f_Id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Data.Start, kT0);
  EXPECT_EQ(e->Data.End, kT0 + 60);
  EXPECT_EQ(e->Data.Duration, 60);
  EXPECT_EQ(e->Data.ByID, adm->f_Id);
  EXPECT_EQ(e->Data.Privilege, clpr_ADMIN);
  EXPECT_EQ(e->Data.ByON, "ADM");
  EXPECT_EQ(e->Data.ON, "USR");
  EXPECT_EQ(Net->f_Pending & 0x1A, 0x1Au);
  EXPECT_EQ(Svc.Dirty & zsd_Mutes, zsd_Mutes);
  // The requesting administrator is queued in f_DummMutes, and the time-ordered list holds the
  // same single entry as the hash list.
  EXPECT_GE(Net->f_DummMutes.IndexOf(adm), 0);
  EXPECT_EQ(Net->f_MutesByTime.Count(), 1);

  // Muting a muted client again for less time changes nothing.
  Svc.Dirty = 0;
  // A 30-second request over a 60-second entry must leave the duration, the dirty flags and the
  // 0xA pending bits untouched.
  Net->f_Pending = 0;
  Do(snc_MuteClient, adm, "", user->f_Id, 30);
  EXPECT_EQ(e->Data.Duration, 60);
  EXPECT_EQ(Net->f_Pending & 0xA, 0u);
  EXPECT_EQ(Svc.Dirty, 0u);

  // At kT0 + 59 the entry survives the tick; at exactly kT0 + 60 it is gone from both lists and
  // the mute bit is cleared. Expiry therefore happens once now reaches End.
  Svc.Unix = kT0 + 59;
  Tick();
  EXPECT_NE(Net->f_MutesByHash.FindObject(user->f_Id), nullptr);
  EXPECT_TRUE(Muted(user));
  Svc.Unix = kT0 + 60;
  Tick();
  EXPECT_EQ(Net->f_MutesByHash.FindObject(user->f_Id), nullptr);
  EXPECT_EQ(Net->f_MutesByTime.Count(), 0);
  EXPECT_FALSE(Muted(user));
}

// A mute or block on top of a shorter one lasts as long as the newer
// request asks, from a client or the command channel, for an online or an
// offline client: the entry is saved and sent again, and the expiry goes by
// its new end. A shorter request over a longer entry changes nothing.
TEST_F(AdminTest, ARequestOnTopOfAShorterOneLasts)
{
  Make();
  TFakeClient *adm = Join("adm@example.org", "ADM");
  SetPrivilege(adm, clpr_ADMIN);
  // Four request paths: client or command channel, mute or block.
  struct Path {
    TZAVServNetworkCommand Code;
    bool Channel, Block;
  } paths[] = {
      {snc_MuteClient, false, false},
      {snc_ChannelMute, true, false},
      {snc_BlockClient, false, true},
      {snc_ChannelBlock, true, true},
  };
  // Worked cases, with the first request at kT0 and the second at kT0 + 5. Longer over shorter:
  // 600 s at kT0 + 5 ends at kT0 + 605. Shorter over longer: 30 s would end at kT0 + 35, before
  // kT0 + 600, so nothing changes. A zero duration is permanent, so End becomes 0.
  struct Kind {
    const char *Name;
    int32_t First, Second;  // seconds, at kT0 and at kT0 + 5
    int64_t End;            // the entry's end afterwards, 0 for none
    bool Changed;
  } kinds[] = {
      {"permanent over temporary", 60, 0, 0, true},
      {"longer over shorter", 60, 600, kT0 + 605, true},
      {"shorter over longer", 600, 30, kT0 + 600, false},
  };
  // One record per target, kept for the expiry checks after all requests have been made.
  struct Entry {
    std::string Name, Id;
    bool Block;
    int64_t End;
    TFakeClient *Online;
  };
  std::vector<Entry> entries;
  // Each of the 4 paths × 2 presence states × 3 kinds gets its own address, so the 24 entries
  // never collide.
  int n = 0;
  for (const Path &p : paths) {
    for (bool online : {false, true}) {
      for (const Kind &k : kinds) {
        const std::string email = "t" + std::to_string(n++) + "@example.org";
        TFakeClient *target = online ? Join(email, "T" + std::to_string(n)) : nullptr;
        const std::string id = Id(email);
        const std::string name = std::string(k.Name) + (p.Channel ? " by channel" : " by client") +
                                 (p.Block ? " block " : " mute ") + (online ? "online" : "offline");
        auto request = [&](int32_t seconds) {
          // Channel requests pass Arg2 = 1 to set the entry; client requests pass only the
          // seconds.
          if (p.Channel)
            Do(p.Code, nullptr, "", id, seconds, 1);
          else
            Do(p.Code, adm, "", id, seconds);
        };
        Svc.Unix = kT0;
        request(k.First);
        auto &list = p.Block ? Net->f_BlocksByHash : Net->f_MutesByHash;
        ASSERT_NE(list.FindObject(id), nullptr) << name;
        Svc.Unix = kT0 + 5;
        // Dirty and pending flags are cleared between the two requests, so the checks below
        // reflect the second request only.
        Svc.Dirty = 0;
        Net->f_Pending = 0;
        request(k.Second);
        const TZAVSVCMuteBlock *e = list.FindObject(id);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->Data.End, k.End) << name;
        EXPECT_EQ(e->Data.Duration, k.Changed ? k.Second : k.First) << name;
        // Channel requests are stored with the server-owner privilege; client requests keep the
        // administrator's.
        EXPECT_EQ(e->Data.Privilege, p.Channel ? clpr_SERVOWNER : clpr_ADMIN) << name;
        const uint32_t dirty = p.Block ? zsd_Blocks : zsd_Mutes;
        const uint32_t sent = p.Block ? znp_BlocksAll : znp_MutesAll;
        EXPECT_EQ(Svc.Dirty & dirty, k.Changed ? dirty : 0u) << name;
        EXPECT_EQ(Net->f_Pending & sent, k.Changed ? sent : 0u) << name;
        // An online client is kept only for mutes, because only the mute bit of a still-connected
        // client is checked later.
        entries.push_back({name, id, p.Block, k.End, online && !p.Block ? target : nullptr});
      }
    }
  }
  // Past the first minute every entry is there and every muted client is
  // still muted; past the longer ends only the permanent ones are left.
  for (int64_t t : {kT0 + 100, kT0 + 606}) {
    Svc.Unix = t;
    Tick();
    for (const Entry &x : entries) {
      const bool listed = x.End == 0 || x.End > t;
      auto &list = x.Block ? Net->f_BlocksByHash : Net->f_MutesByHash;
      EXPECT_EQ(list.FindObject(x.Id) != nullptr, listed) << x.Name << " at +" << (t - kT0);
      if (x.Online) {
        EXPECT_EQ(Muted(x.Online), listed) << x.Name << " at +" << (t - kT0);
      }
    }
  }
  // Expiry must remove entries from the time-ordered and hash lists alike, so their sizes stay
  // equal.
  EXPECT_EQ(Net->f_MutesByTime.Count(), Net->f_MutesByHash.Count());
  EXPECT_EQ(Net->f_BlocksByTime.Count(), Net->f_BlocksByHash.Count());
}

// Under the level rule a client administrator and the command channel (the
// server owner) lengthen each other's mutes and blocks only where they could
// lift them: the channel's permanent request over an administrator's
// temporary entry makes the entry the channel's, which the administrator
// then cannot lift; an administrator's over the channel's changes nothing.
TEST_F(AdminTest, ALongerRequestByAnotherSetterIsTakenOnlyWhereItCouldLiftTheEntry)
{
  // The server owner's id is what channel-made entries record as their setter.
  Svc.OwnerId = Id("root@example.org");
  int n = 0;
  for (bool block : {false, true}) {
    for (bool online : {false, true}) {
      for (bool channelFirst : {false, true}) {
        const std::string name = std::string(channelFirst ? "channel, then admin" : "admin, then channel") +
                                 (block ? " block " : " mute ") + (online ? "online" : "offline");
        // A fresh network with the level rule for each of the 8 combinations, so no entries carry
        // over.
        auto rec = MakeRec(u"Net01");
        rec.Options.LevelMuteBlock = true;
        Make(rec);
        TFakeClient *adm = Join("adm@example.org", "ADM");
        SetPrivilege(adm, clpr_ADMIN);
        const std::string email = "t" + std::to_string(n++) + "@example.org";
        if (online) Join(email, "TGT");
        const std::string target = Id(email);
        const auto on = block ? snc_BlockClient : snc_MuteClient;
        const auto off = block ? snc_UnblockClient : snc_UnmuteClient;
        const auto channel = block ? snc_ChannelBlock : snc_ChannelMute;
        auto request = [&](bool byChannel, int32_t seconds) {
          if (byChannel)
            Do(channel, nullptr, "", target, seconds, 1);
          else
            Do(on, adm, "", target, seconds);
        };
        auto &list = block ? Net->f_BlocksByHash : Net->f_MutesByHash;
        Svc.Unix = kT0;
        request(channelFirst, 60);
        ASSERT_NE(list.FindObject(target), nullptr) << name;
        Svc.Unix = kT0 + 5;
        Svc.Dirty = 0;
        // The second request is permanent (0 seconds) and comes from the other setter five seconds
        // later.
        request(!channelFirst, 0);
        const TZAVSVCMuteBlock *e = list.FindObject(target);
        ASSERT_NE(e, nullptr) << name;
        // Channel first with 60 s keeps its end at kT0 + 60. Administrator first is taken over by
        // the channel's permanent request, so End becomes 0. In both cases the owner is recorded
        // as setter.
        EXPECT_EQ(e->Data.End, channelFirst ? kT0 + 60 : 0) << name;
        EXPECT_EQ(e->Data.ByID, Svc.OwnerId) << name;
        EXPECT_EQ(e->Data.Privilege, clpr_SERVOWNER) << name;
        EXPECT_EQ(Svc.Dirty & (block ? zsd_Blocks : zsd_Mutes), channelFirst ? 0u : (block ? zsd_Blocks : zsd_Mutes))
            << name;
        // The administrator cannot lift what the channel made.
        Do(off, adm, target);
        EXPECT_NE(list.FindObject(target), nullptr) << name;
        // Clears the network and destroys every remaining context before the next combination. The
        // loop ends only if each Destroy takes its context out of g_LiveClients.
        Net.reset();
        while (!g_LiveClients.empty()) Svc.Contexts.Destroy(*g_LiveClients.begin());
      }
    }
  }
}

TEST_F(AdminTest, MuteEndsTheTransmissionOrTheFakeGrant)
{
  Make();
  TFakeClient *adm = Join("adm@example.org", "ADM");
  SetPrivilege(adm, clpr_ADMIN);
  TFakeClient *talker = Join("talker@example.org", "TLK");
  TFakeClient *other = Join("other@example.org", "OTH");
  // The talker first gets the transmission grant through the normal queued request.
  Post(snc_TxRequest, talker);
  Run();
  ASSERT_EQ(Net->f_TxHolder, talker);
  ClearOut({adm, talker, other});
  // A permanent mute of the holder ends the transmission; every other client, the requester
  // included, receives one zero byte.
  Do(snc_MuteClient, adm, "", talker->f_Id, 0);
  EXPECT_EQ(Net->f_TxHolder, nullptr);
  EXPECT_EQ(other->Out, std::string(1, '\0'));
  EXPECT_EQ(adm->Out, std::string(1, '\0'));

  // A client with a fake grant alone is told that its transmission ended.
  other->StatusOr(zcs_TxIgnored);
  ClearOut({adm, talker, other});
  Do(snc_MuteClient, adm, "", other->f_Id, 0);
  EXPECT_EQ(other->Out, std::string(1, '\0'));
  EXPECT_EQ(adm->Out, "");
  EXPECT_EQ(other->Status() & zcs_TxIgnored, 0u);
  EXPECT_TRUE(Muted(other));
}

TEST_F(AdminTest, DurationsBelowOneArePermanent)
{
  Make();
  TFakeClient *adm = Join("adm@example.org", "ADM");
  SetPrivilege(adm, clpr_ADMIN);
  // Six cases across all four paths use negative or zero seconds. Each must be stored with
  // Duration 0, End 0 and Start at the current clock, and no negative number may appear in its
  // file line.
  Svc.Unix = kT0;
  struct Case {
    TZAVServNetworkCommand code;
    bool byChannel, block;
    int32_t seconds;
  } cases[] = {
      {snc_MuteClient, false, false, -1},  {snc_MuteClient, false, false, 0},
      {snc_ChannelMute, true, false, -5},  {snc_BlockClient, false, true, -100},
      {snc_ChannelBlock, true, true, -7},  {snc_ChannelBlock, true, true, 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    // A distinct target per case; n is already incremented when used in messages, so the messages
    // count cases from 1.
    const std::string id = Id("target" + std::to_string(n++) + "@example.org");
    if (c.byChannel)
      Do(c.code, nullptr, "", id, c.seconds, 1);
    else
      Do(c.code, adm, "", id, c.seconds);
    TZAVSVCMuteBlock *e = (c.block ? Net->f_BlocksByHash : Net->f_MutesByHash).FindObject(id);
    ASSERT_NE(e, nullptr) << n;
    EXPECT_EQ(e->Data.Duration, 0) << n;
    EXPECT_EQ(e->Data.End, 0) << n;
    EXPECT_EQ(e->Data.Start, kT0) << n;
    EXPECT_EQ(e->FileLine.find("|-"), std::string::npos) << n;
  }
  // Permanent entries never expire.
  Svc.Unix = kT0 + 1000000;
  Tick();
  EXPECT_EQ(Net->f_MutesByHash.Count(), 3);
  EXPECT_EQ(Net->f_BlocksByHash.Count(), 3);
}

TEST_F(AdminTest, RemovalRuleOfMutesAndBlocks)
{
  // Maker and remover: a privilege 0..3, or 4 for the command channel
  // (which acts as the server owner).
  struct Case {
    // level and exact select the removal rule; maker and remover are privileges, with 4 standing
    // for the command channel. The table shows three behaviours. With neither option, any remover
    // succeeds. With exact alone, only the same setter can remove, and the channel counts as one
    // setter. With the level rule alone, an equal or higher level may remove. With both, the same
    // client or a strictly higher level may remove.
    bool level, exact;
    int maker, remover;
    bool sameClient, removed;
  } cases[] = {
      {false, false, clpr_NETOWNER, clpr_USER, false, true},
      {true, false, clpr_NETOWNER, clpr_ADMIN, false, false},
      {true, false, clpr_ADMIN, clpr_NETOWNER, false, true},
      {true, false, clpr_ADMIN, clpr_ADMIN, false, true},
      {true, false, 4, clpr_NETOWNER, false, false},
      {true, false, clpr_NETOWNER, 4, false, true},
      {true, true, clpr_ADMIN, clpr_ADMIN, false, false},
      {true, true, clpr_ADMIN, clpr_ADMIN, true, true},
      {true, true, clpr_ADMIN, clpr_NETOWNER, false, true},
      {true, true, clpr_NETOWNER, clpr_ADMIN, false, false},
      {false, true, clpr_ADMIN, clpr_NETOWNER, false, false},
      {false, true, clpr_ADMIN, clpr_ADMIN, true, true},
      {false, true, clpr_ADMIN, 4, false, false},
      {false, true, 4, 4, false, true},
      {false, true, 4, clpr_ADMIN, false, false},
  };
  Svc.OwnerId = Id("root@example.org");
  int n = 0;
  for (const Case &c : cases) {
    for (bool block : {false, true}) {
      auto rec = MakeRec(u"Net01");
      rec.Options.LevelMuteBlock = c.level;
      rec.Options.ExactMuteBlock = c.exact;
      Make(rec);
      // These clients are created but never joined; they act only as request sources, and the
      // unique_ptrs delete them at the end of each iteration.
      std::unique_ptr<TFakeClient> maker(NewClient("maker@example.org", "MKR"));
      std::unique_ptr<TFakeClient> other(NewClient("other@example.org", "OTH"));
      if (c.maker < 4) SetPrivilege(maker.get(), TZAVClientPrivilege(c.maker));
      TFakeClient *remover = c.sameClient ? maker.get() : other.get();
      if (c.remover < 4) SetPrivilege(remover, TZAVClientPrivilege(c.remover));
      const std::string target = Id("target@example.org");
      const auto on = block ? snc_BlockClient : snc_MuteClient;
      const auto off = block ? snc_UnblockClient : snc_UnmuteClient;
      const auto channel = block ? snc_ChannelBlock : snc_ChannelMute;
      // Channel requests use Arg2 = 1 to create the entry and Arg2 = 0 to remove it.
      if (c.maker == 4)
        Do(channel, nullptr, "", target, 0, 1);
      else
        Do(on, maker.get(), "", target, 0);
      auto &list = block ? Net->f_BlocksByHash : Net->f_MutesByHash;
      ASSERT_NE(list.FindObject(target), nullptr) << n;
      if (c.remover == 4)
        Do(channel, nullptr, "", target, 0, 0);
      else
        Do(off, remover, target);
      EXPECT_EQ(list.FindObject(target) == nullptr, c.removed) << "case " << n << (block ? " block" : " mute");
      Net.reset();
    }
    ++n;
  }
}

TEST_F(AdminTest, BlockTerminatesOnlyOnAChangeAndSparesOwnersAndTheParrot)
{
  auto rec = MakeRec(u"Net01");
  rec.Options.OwnerEMail = {u"boss@example.org"};
  rec.Options.Parrot.ParrotEnable = true;
  Make(rec);
  Svc.OwnerId = Id("root@example.org");
  TFakeClient *adm = Join("adm@example.org", "ADM");
  SetPrivilege(adm, clpr_ADMIN);
  TFakeClient *owner = Join("boss@example.org", "BOSS");
  SetPrivilege(owner, clpr_NETOWNER);
  TFakeClient *user = Join("user@example.org", "USR");
  TFakeClient *admin2 = Join("adm2@example.org", "AD2");
  SetPrivilege(admin2, clpr_ADMIN);
  ASSERT_NE(Net->f_Parrot, nullptr);

  for (bool channel : {false, true}) {
    // Owner ids, the parrot and the server owner are refused both by an administrator and by the
    // channel, so no block entry is made.
    for (const std::string &id : {owner->f_Id, Net->f_Parrot->f_Id, Id("boss@example.org"), Svc.OwnerId}) {
      if (channel)
        Do(snc_ChannelBlock, nullptr, "", id, 0, 1);
      else
        Do(snc_BlockClient, adm, "", id, 0);
    }
  }
  EXPECT_EQ(Net->f_BlocksByHash.Count(), 0);
  EXPECT_FALSE(owner->Terminated());

  // An entry that already holds the client's attributes changes nothing:
  // nobody is terminated.
  TZAVSVCClientAttrs attrs;
  // The preloaded entry already holds the user's attributes. Blocking it again is no change, so
  // the user is neither terminated nor saved.
  user->GetClientAttrs(attrs);
  TZAVSVCMuteBlockData d;
  d.ID = user->f_Id;
  ZAVSVCCopyClientAttrs(d, attrs);
  d.Start = kT0 - 10;
  ASSERT_TRUE(Net->NetAddBlockFromData(d));
  Svc.Dirty = 0;
  Do(snc_BlockClient, adm, "", user->f_Id, 0);
  EXPECT_FALSE(user->Terminated());
  EXPECT_EQ(Svc.Dirty & zsd_Blocks, 0u);

  // An administrator is blocked and disconnected.
  Do(snc_BlockClient, adm, "", admin2->f_Id, 0);
  EXPECT_TRUE(admin2->Terminated());
  EXPECT_EQ(admin2->GetDisconnectCause(), zsdc_AdminBlock);
  EXPECT_EQ(Svc.Dirty & zsd_Blocks, zsd_Blocks);
  EXPECT_NE(Net->f_Pending & 0x60, 0u);
  EXPECT_GE(Net->f_DummBlocks.IndexOf(adm), 0);
}

TEST_F(AdminTest, ChannelBlockAndUnblockActAsServerOwner)
{
  Make();
  Svc.OwnerId = Id("root@example.org");
  TFakeClient *user = Join("user@example.org", "USR");
  // A 30-second channel block of an online user records the owner as setter and the user's call
  // name, and disconnects the user at once.
  Do(snc_ChannelBlock, nullptr, "", user->f_Id, 30, 1);
  TZAVSVCMuteBlock *e = Net->f_BlocksByHash.FindObject(user->f_Id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Data.ByID, Svc.OwnerId);
  EXPECT_EQ(e->Data.Privilege, clpr_SERVOWNER);
  EXPECT_EQ(e->Data.ON, "USR");
  EXPECT_TRUE(user->Terminated());
  EXPECT_EQ(user->GetDisconnectCause(), zsdc_AdminBlock);
  // The channel has no client to answer, so nobody is queued in f_DummBlocks.
  EXPECT_EQ(Net->f_DummBlocks.Count(), 0);
  Do(snc_ChannelBlock, nullptr, "", user->f_Id, 0, 0);
  EXPECT_EQ(Net->f_BlocksByHash.Count(), 0);
  EXPECT_EQ(Net->f_BlocksByTime.Count(), 0);
}

// ---------------------------------------------------------------------------
// Access list and modes

TEST_F(AdminTest, ModeChangeReevaluatesEveryClientByPrivilegeAndEntry)
{
  // Outcomes: Kept, Silenced (listen-only), Terminated (attached and disconnected), or Refused (a
  // waiting handshake closed with a BLOCK answer).
  enum Expect { Kept, Silenced, Terminated, Refused };
  // connect selects connect-listed-only, otherwise talk-marked-only. listed and marked describe
  // the access entry; waiting means the client is still held for the managers. The table shows
  // that only net and server owners are exempt; administrators are not.
  struct Case {
    bool connect;  // else talk-marked-only
    TZAVClientPrivilege priv;
    bool listed, marked, waiting;  // waiting: still with the managers
    Expect expect;
  } cases[] = {
      {true, clpr_USER, false, false, false, Terminated},
      {true, clpr_ADMIN, false, false, false, Terminated},
      {true, clpr_NETOWNER, false, false, false, Kept},
      {true, clpr_SERVOWNER, false, false, false, Kept},
      {true, clpr_USER, true, false, false, Kept},
      {true, clpr_USER, false, false, true, Refused},
      {true, clpr_NETOWNER, false, false, true, Kept},
      {true, clpr_ADMIN, true, false, true, Kept},
      {false, clpr_USER, false, false, false, Silenced},
      {false, clpr_ADMIN, true, false, false, Silenced},
      {false, clpr_USER, true, true, false, Kept},
      {false, clpr_NETOWNER, false, false, false, Kept},
      {false, clpr_USER, true, false, true, Silenced},
      {false, clpr_USER, true, true, true, Kept},
  };
  // The clients admitted but not yet attached (standalone network) are ended
  // as well when connect-listed-only leaves them out.
  for (bool connect : {true, false}) {
    SCOPED_TRACE(connect ? "approved, connect" : "approved, talk");
    // A client approved by the handshake but not yet attached sits in f_ApprovedHold.
    Make();
    TFakeClient *cl = NewClient("new@example.org", "NEW");
    Post(snc_HandshakeClient, cl);
    Run();
    ASSERT_GE(Net->f_ApprovedHold.IndexOf(cl), 0);
    Do(connect ? snc_ChannelConnectListedOnly : snc_ChannelTalkMarkedOnly, nullptr, "", "", 1);
    // Connect-listed-only moves the approved client to f_DelHold and terminates it.
    // Talk-marked-only leaves it where it is, so only in that case does the test delete the client
    // itself.
    EXPECT_EQ(Net->f_ApprovedHold.IndexOf(cl) < 0, connect);
    EXPECT_EQ(Net->f_DelHold.IndexOf(cl) >= 0, connect);
    EXPECT_EQ(cl->Terminated(), connect);
    if (connect) {
      EXPECT_EQ(cl->GetDisconnectCause(), zsdc_AdminBlock);
    }
    Net.reset();
    if (!connect) delete cl;
  }
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n++);
    auto rec = MakeRec(u"Net01");
    rec.Options.Parrot.ParrotEnable = true;
    // Manager mode with mask 1 makes the handshake hold the client in f_AttachHold, which is the
    // waiting case.
    if (c.waiting) {
      rec.Options.ManagerMode = smm_ZAV;
      rec.Options.ManagersMask = 1;
    }
    Make(rec);
    if (c.waiting) Net->_set_EffectiveManagersMask(1);
    const std::string email = "client@example.org";
    TFakeClient *cl;
    if (c.waiting) {
      cl = NewClient(email, "CL");
      Post(snc_HandshakeClient, cl);
      Run();
      ASSERT_GE(Net->f_AttachHold.IndexOf(cl), 0);
    } else {
      cl = Join(email, "CL");
    }
    SetPrivilege(cl, c.priv);
    if (c.listed) {
      ASSERT_TRUE(Net->RightsAddEmail(email));
    }
    if (c.marked) Net->RightsMarkClient(email);
    // Pending is cleared so the 0xA00 check comes from the mode change alone.
    Net->f_Pending = 0;
    Do(c.connect ? snc_ChannelConnectListedOnly : snc_ChannelTalkMarkedOnly, nullptr, "", "", 1);
    EXPECT_EQ(Svc.Dirty & zsd_Modes, zsd_Modes);
    EXPECT_EQ(Net->f_Pending & 0xA00, 0xA00u);
    switch (c.expect) {
      case Kept:
        EXPECT_FALSE(cl->Terminated());
        EXPECT_FALSE(cl->Closed);
        EXPECT_FALSE(ListenOnly(cl));
        break;
      case Silenced:
        EXPECT_FALSE(cl->Terminated());
        EXPECT_TRUE(ListenOnly(cl));
        // The status-change broadcast is expected only for attached clients; a waiting client is
        // not listed yet.
        if (!c.waiting) {
          EXPECT_NE(Net->f_Pending & znp_StatusChanged, 0u);
        }
        break;
      case Terminated:
        EXPECT_TRUE(cl->Terminated());
        EXPECT_EQ(cl->GetDisconnectCause(), zsdc_AdminBlock);
        break;
      case Refused:
        EXPECT_TRUE(cl->Closed);
        EXPECT_NE(cl->Answer.find("BLOCK"), std::string::npos) << cl->Answer;
        EXPECT_EQ(cl->GetDisconnectCause(), zsdc_AdminBlock);
        EXPECT_LT(Net->f_AttachHold.IndexOf(cl), 0);
        break;
    }
    // The parrot is never restricted.
    EXPECT_EQ(Net->f_Parrot->GetFlags() & zwcf_Terminate, 0u);
    EXPECT_FALSE(ListenOnly(Net->f_Parrot));
    // Whoever is still attached or waiting goes away with the network.
    if (c.waiting && c.expect != Refused) {
      Net->f_AttachHold.Remove(cl);
      delete cl;
    }
    Net.reset();
    Svc.Dirty = 0;
  }
}

TEST_F(AdminTest, ModeSwitchOfAClientAlwaysAnswersTheRequester)
{
  Make();
  TFakeClient *owner = Join("boss@example.org", "BOSS");
  SetPrivilege(owner, clpr_NETOWNER);
  Svc.Dirty = 0;
  Net->f_Pending = 0;
  // Switching a mode that is already off still answers the requester. Pending is exactly 0x1400,
  // nothing is marked dirty, and the owner is queued for both modes and rights.
  Do(snc_RightsDisableConnectListedOnly, owner);  // already off
  EXPECT_EQ(Net->f_Pending, 0x1400u);
  EXPECT_EQ(Svc.Dirty, 0u);
  EXPECT_GE(Net->f_DummModes.IndexOf(owner), 0);
  EXPECT_GE(Net->f_DummRights.IndexOf(owner), 0);
  Net->f_Pending = 0;
  // The real switch also saves the modes; the mask shows bit 0x1000 clear while 0xE00 is set.
  Do(snc_RightsEnableTalkMarkedOnly, owner);
  EXPECT_EQ(Net->f_Pending & 0x1E00, 0xE00u);  // no access list for the requester alone
  EXPECT_EQ(Svc.Dirty, zsd_Modes);
  EXPECT_TRUE(Net->f_TalkMarkedOnly);
}

TEST_F(AdminTest, ChannelModeQueriesAnswerTheCurrentValue)
{
  // One network serves all cases, so each query sees the value left by the cases before it. Arg1 =
  // -1 queries and answers "+1" with the value on a second line. Any other value sets the mode and
  // gives no answer.
  Make();
  struct Case {
    TZAVServNetworkCommand code;
    int32_t value;
    const char *answer;  // none: no answer
  } cases[] = {
      {snc_ChannelConnectListedOnly, -1, "+1\r\n0\r\n"}, {snc_ChannelConnectListedOnly, 1, nullptr},
      {snc_ChannelConnectListedOnly, -1, "+1\r\n1\r\n"}, {snc_ChannelTalkMarkedOnly, -1, "+1\r\n0\r\n"},
      {snc_ChannelTalkMarkedOnly, 1, nullptr},           {snc_ChannelTalkMarkedOnly, -1, "+1\r\n1\r\n"},
      {snc_ChannelTalkMarkedOnly, 7, nullptr},           {snc_ChannelTalkMarkedOnly, 0, nullptr},
      {snc_ChannelTalkMarkedOnly, -1, "+1\r\n0\r\n"},
  };
  // Answers is cleared per case, so the check counts only this command's reply.
  for (const Case &c : cases) {
    Answers.clear();
    Do(c.code, nullptr, "", "", c.value);
    if (c.answer) {
      ASSERT_EQ(Answers.size(), 1u);
      EXPECT_EQ(Answers[0], c.answer);
    } else {
      EXPECT_TRUE(Answers.empty());
    }
  }
}

TEST_F(AdminTest, AccessEntriesByAddress)
{
  Make();
  TFakeClient *owner = Join("Boss@example.org", "BOSS");
  SetPrivilege(owner, clpr_NETOWNER);
  Svc.Unix = kT0;
  // Address keys are case-sensitive, so two spellings make two entries, each with its own
  // time-ordered record.
  EXPECT_TRUE(Net->RightsAddEmail("Boss@example.org"));
  EXPECT_TRUE(Net->RightsAddEmail("boss@example.org"));  // letter case makes another entry
  EXPECT_EQ(Net->f_RightsByEMail.Count(), 2);
  EXPECT_EQ(Net->f_RightsByTime.Count(), 2);
  // The entry is found by the online owner's e-mail key; its call name comes from that client and
  // its time from the clock.
  TZAVSVCAccess *e = Net->f_RightsByEMail.FindObject(owner->f_EMailKey);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Data.ON, "BOSS");  // taken from the online client
  EXPECT_EQ(e->Data.Time, kT0);
  Net->RightsMarkClient("Boss@example.org");
  EXPECT_TRUE(e->Data.Marked);
  // Adding an existing address is refused and keeps the Marked flag.
  EXPECT_FALSE(Net->RightsAddEmail("Boss@example.org"));
  EXPECT_TRUE(e->Data.Marked);
  // A client ID is no address: it matches nobody.
  EXPECT_TRUE(Net->RightsAddEmail(owner->f_Id));
  // Marking an unlisted address does nothing, even under talk-marked-only.
  Net->f_TalkMarkedOnly = true;
  Net->f_Pending = 0;
  // Unmarking an unknown address sets no pending bit, even with talk-marked-only on.
  Net->RightsUnmarkClient("nobody@example.org");
  EXPECT_EQ(Net->f_Pending, 0u);
  Net->f_TalkMarkedOnly = false;

  // Deleting the address of an online owner under connect-listed-only ends it.
  Net->f_AccessListEnabled = true;
  EXPECT_TRUE(Net->RightsDelEmail("Boss@example.org"));
  EXPECT_TRUE(owner->Terminated());
  EXPECT_EQ(owner->GetDisconnectCause(), zsdc_AdminBlock);
  EXPECT_FALSE(Net->RightsDelEmail("Boss@example.org"));
  EXPECT_EQ(Net->f_RightsByEMail.Count(), 2);
  EXPECT_EQ(Net->f_RightsByTime.Count(), 2);
}

TEST_F(AdminTest, UnmarkingTheTalkerUnderTalkMarkedOnlyEndsItsTransmission)
{
  Make();
  TFakeClient *talker = Join("talker@example.org", "TLK");
  TFakeClient *other = Join("other@example.org", "OTH");
  Net->RightsAddEmail("talker@example.org");
  Net->RightsMarkClient("talker@example.org");
  // Talk-marked-only leaves the marked talker able to speak and makes the other client
  // listen-only.
  Do(snc_ChannelTalkMarkedOnly, nullptr, "", "", 1);
  ASSERT_FALSE(ListenOnly(talker));
  ASSERT_TRUE(ListenOnly(other));
  Post(snc_TxRequest, talker);
  Run();
  ASSERT_EQ(Net->f_TxHolder, talker);
  ClearOut({talker, other});
  Net->f_Pending = 0;
  // The channel mark command names the address in Text1; Arg1 = 0 removes the mark.
  Do(snc_ChannelRightMark, nullptr, "talker@example.org", "", 0);
  // The unmarked holder becomes listen-only, loses the grant, and the other client gets the
  // one-byte transmission end.
  EXPECT_TRUE(ListenOnly(talker));
  EXPECT_EQ(Net->f_TxHolder, nullptr);
  EXPECT_EQ(other->Out, std::string(1, '\0'));
  EXPECT_EQ(Net->f_Pending & 0xA02, 0xA02u);
}

TEST_F(AdminTest, ClientRightsCommandsSendTheListToTheRequester)
{
  Make();
  TFakeClient *owner = Join("boss@example.org", "BOSS");
  SetPrivilege(owner, clpr_NETOWNER);
  Net->f_Pending = 0;
  // The client command passes the address in both texts. It sets pending bits 0x1800 and queues
  // the requester in f_DummRights.
  Do(snc_RightsAddClient, owner, "x@example.org", "x@example.org");
  EXPECT_EQ(Net->f_Pending & 0x1800, 0x1800u);
  EXPECT_GE(Net->f_DummRights.IndexOf(owner), 0);
  Net->f_Pending = 0;
  // An empty address changes nothing but still leaves pending exactly 0x1000, the same bit seen
  // when a mode switch changed nothing.
  Do(snc_RightsDeleteClient, owner, "");  // an empty address changes nothing
  EXPECT_EQ(Net->f_Pending, 0x1000u);
  Do(snc_RightsMarkClient, owner, "x@example.org");
  EXPECT_TRUE(Net->f_RightsByEMail.Object(0)->Data.Marked);
  Do(snc_RightsUnmarkClient, owner, "x@example.org");
  EXPECT_FALSE(Net->f_RightsByEMail.Object(0)->Data.Marked);
  Do(snc_RightsDeleteClient, owner, "x@example.org");
  EXPECT_EQ(Net->f_RightsByEMail.Count(), 0);
}

// ---------------------------------------------------------------------------
// Administrators

TEST_F(AdminTest, MakingAnOnlineUserAdministratorLogsAndDisconnectsIt)
{
  Make();
  TFakeClient *owner = Join("boss@example.org", "BOSS");
  SetPrivilege(owner, clpr_NETOWNER);
  TFakeClient *user = Join("user@example.org", "USR");
  // The password is set so the log check below can prove it never reaches the log line.
  user->f_Password = "secret-pass";
  Svc.Dirty = 0;
  Net->f_Pending = 0;
  // A net owner makes an online user administrator. The entry takes the user's call name, only the
  // admin list is marked dirty, and the user is disconnected with the change-role cause so it
  // reconnects with the new role.
  Do(snc_MakeAdmin, owner, "", user->f_Id);
  TZAVSVCAdmin *e = Net->f_AdminsByHash.FindObject(user->f_Id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Data.ON, "USR");
  EXPECT_EQ(Net->f_Pending & 0x180, 0x180u);
  EXPECT_EQ(Svc.Dirty, zsd_Admins);
  EXPECT_TRUE(user->Terminated());
  EXPECT_EQ(user->GetDisconnectCause(), zsdc_ChangeRole);
  // The expected log line is built from the client's own description, written into a 256-character
  // builder.
  TStringBldU descr;
  StringBldUInit(descr, 256);
  user->AppendClientDescription(descr);
  // Format: log prefix, the ADDED_INTO_ADMINS tag, the setter's privilege name, call and address
  // in backquotes, then the client description.
  const std::string expected = Utf16ToUtf8(user->f_LogPrefix) +
                               " ADDED_INTO_ADMINS: by=NETOWNER byCall=`BOSS` byEMail=`boss@example.org` " +
                               Utf16ToUtf8(StringBldUToString(descr));
  ASSERT_FALSE(Svc.Logs.empty());
  EXPECT_EQ(Svc.Logs.back(), expected);
  EXPECT_EQ(Svc.Logs.back().find("secret-pass"), std::string::npos);
}

TEST_F(AdminTest, MakeAdministratorChangesOnlyWhatDiffers)
{
  Make();
  TFakeClient *owner = Join("boss@example.org", "BOSS");
  SetPrivilege(owner, clpr_NETOWNER);
  TFakeClient *adm = Join("adm@example.org", "ADM");
  SetPrivilege(adm, clpr_ADMIN);
  // Its entry already holds what the client shows: nothing changes.
  TZAVSVCClientAttrs attrs;
  adm->GetClientAttrs(attrs);
  TZAVSVCAdminData d;
  d.ID = adm->f_Id;
  ZAVSVCCopyClientAttrs(d, attrs);
  d.Time = kT0 - 100;
  ASSERT_TRUE(Net->NetAddAdminFromData(d));
  Svc.Dirty = 0;
  const size_t logs = Svc.Logs.size();
  Do(snc_MakeAdmin, owner, "", adm->f_Id);
  EXPECT_FALSE(adm->Terminated());
  EXPECT_EQ(Svc.Dirty, 0u);
  EXPECT_EQ(Svc.Logs.size(), logs);

  // An offline ID: the same second changes nothing, a later one refills.
  const std::string id = Id("away@example.org");
  Svc.Unix = kT0;
  // For an offline id the entry time is the clock at creation.
  Do(snc_MakeAdmin, owner, "", id);
  ASSERT_NE(Net->f_AdminsByHash.FindObject(id), nullptr);
  EXPECT_EQ(Net->f_AdminsByHash.FindObject(id)->Data.Time, kT0);
  Svc.Dirty = 0;
  // The channel form names the id in Text1 with Arg1 = 1. A repeat in the same second is no
  // change; one second later the time is refreshed and the admin list is saved.
  Do(snc_ChannelAdmin, nullptr, id, "", 1);
  EXPECT_EQ(Svc.Dirty, 0u);
  Svc.Unix = kT0 + 1;
  Do(snc_ChannelAdmin, nullptr, id, "", 1);
  EXPECT_EQ(Svc.Dirty, zsd_Admins);
  EXPECT_EQ(Net->f_AdminsByHash.FindObject(id)->Data.Time, kT0 + 1);
  // The refresh reuses the entry, so the time list holds only the two administrators.
  EXPECT_EQ(Net->f_AdminsByTime.Count(), 2);
}

TEST_F(AdminTest, OwnersAndTheParrotAreNeverMadeAdministrators)
{
  auto rec = MakeRec(u"Net01");
  rec.Options.OwnerEMail = {u"boss@example.org"};
  rec.Options.Parrot.ParrotEnable = true;
  Make(rec);
  Svc.OwnerId = Id("root@example.org");
  TFakeClient *owner = Join("boss@example.org", "BOSS");
  SetPrivilege(owner, clpr_NETOWNER);
  TFakeClient *servOwner = Join("root@example.org", "ROOT");
  SetPrivilege(servOwner, clpr_SERVOWNER);
  // Each owner id and the parrot id are tried by a client and by the channel while the owners are
  // online; every request is refused.
  for (const std::string &id : {owner->f_Id, servOwner->f_Id, Svc.ParrotId, Id("boss@example.org")}) {
    Do(snc_MakeAdmin, owner, "", id);
    Do(snc_ChannelAdmin, nullptr, id, "", 1);
  }
  // Offline: the IDs of the owners and of the parrot.
  Leave(owner);
  Leave(servOwner);
  for (const std::string &id : {Id("boss@example.org"), Svc.OwnerId, Svc.ParrotId}) Do(snc_ChannelAdmin, nullptr, id, "", 1);
  EXPECT_EQ(Net->f_AdminsByHash.Count(), 0);
}

TEST_F(AdminTest, DeletingAnAdministratorDisconnectsItWhenOnline)
{
  Make();
  TFakeClient *owner = Join("boss@example.org", "BOSS");
  SetPrivilege(owner, clpr_NETOWNER);
  TFakeClient *adm = Join("adm@example.org", "ADM");
  SetPrivilege(adm, clpr_ADMIN);
  // The administrator is given a stored entry directly, with only id, time and client type filled
  // in.
  TZAVSVCAdminData d;
  d.ID = adm->f_Id;
  d.Time = kT0;
  d.ClientType = clt_PC;
  ASSERT_TRUE(Net->NetAddAdminFromData(d));
  Net->f_Pending = 0;
  // Deleting an unknown id sets pending exactly 0x100 and touches nobody.
  Do(snc_DeleteAdmin, owner, Id("nobody@example.org"));
  EXPECT_EQ(Net->f_Pending, 0x100u);
  EXPECT_FALSE(adm->Terminated());
  // Deleting the entry empties both lists and disconnects the online administrator with the
  // change-role cause.
  Do(snc_DeleteAdmin, owner, adm->f_Id);
  EXPECT_EQ(Net->f_AdminsByHash.Count(), 0);
  EXPECT_EQ(Net->f_AdminsByTime.Count(), 0);
  EXPECT_TRUE(adm->Terminated());
  EXPECT_EQ(adm->GetDisconnectCause(), zsdc_ChangeRole);
}

// ---------------------------------------------------------------------------
// Notices

TEST_F(AdminTest, NoticeIsTrimmedAndRefusesControlBytes)
{
  Make();
  // SetAccessNotice takes an ANSI and a UTF-8 text and reports whether anything changed. Both are
  // trimmed, so spaces-only counts as empty and equals the initial state. A tab is kept. A
  // carriage return or a 0x01 byte in either text refuses the whole call, leaving both stored
  // texts as they were.
  struct Case {
    const char *in8, *inU;
    bool changed;
    const char *stored8, *storedU;
  } cases[] = {
      {"   ", "", false, "", ""},
      {"  Hello  ", "  Hallo ", true, "Hello", "Hallo"},
      {"Hello", "Hallo", false, "Hello", "Hallo"},
      {"a\tb", "", true, "a\tb", ""},
      {"line\rbreak", "", false, "a\tb", ""},
      {"x", "y\x01z", false, "a\tb", ""},
      {"", "", true, "", ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n++);
    EXPECT_EQ(Net->SetAccessNotice(c.in8, c.inU), c.changed);
    EXPECT_EQ(Net->f_NoticeText, c.stored8);
    EXPECT_EQ(Net->f_NoticeTextUTF8, c.storedU);
  }
  // The messages follow the texts.
  Net->SetAccessNotice("Hi", "");
  EXPECT_NE(Net->f_NoticeMsg.find("Hi"), std::string::npos);
}

TEST_F(AdminTest, ClientNoticeLines)
{
  Make();
  TFakeClient *owner = Join("boss@example.org", "BOSS");
  SetPrivilege(owner, clpr_NETOWNER);
  Svc.Dirty = 0;
  Net->f_Pending = 0;
  // The extended client command sets both texts, sets pending bits 0x6000, saves the notices and
  // queues the requester.
  Do(snc_NetworkNoticeExt, owner, "News", "Neues");
  EXPECT_EQ(Net->f_NoticeTextUTF8, "Neues");
  EXPECT_EQ(Net->f_Pending & 0x6000, 0x6000u);
  EXPECT_EQ(Svc.Dirty, zsd_Notices);
  EXPECT_GE(Net->f_DummNotices.IndexOf(owner), 0);
  // The plain command gives only the ANSI text, so the UTF-8 text becomes empty.
  Do(snc_NetworkNotice, owner, "News");
  EXPECT_EQ(Net->f_NoticeText, "News");
  EXPECT_EQ(Net->f_NoticeTextUTF8, "");
  Svc.Dirty = 0;
  Net->f_Pending = 0;
  // The channel setting the same text is no change: no pending bit, nothing dirty.
  Do(snc_ChannelRightNoticeSet, nullptr, "News", "");
  EXPECT_EQ(Net->f_Pending, 0u);
  EXPECT_EQ(Svc.Dirty, 0u);
  // Clearing through the channel leaves pending exactly 0x2000, without the other bit the client
  // path set.
  Do(snc_ChannelRightNoticeSet, nullptr, "", "");
  EXPECT_EQ(Net->f_NoticeText, "");
  EXPECT_EQ(Net->f_Pending, 0x2000u);
}

TEST_F(AdminTest, HandshakeNoticeFollowsAccessInfoMode)
{
  // Original carries the notice only when connect-listed-only or talk-marked-only is on; Always
  // always carries it; Never never does.
  struct Case {
    TZAVSVCAccessInfoMode mode;
    bool connect, talk, carried;
  } cases[] = {
      {zsaim_Original, false, false, false}, {zsaim_Original, true, false, true},
      {zsaim_Original, false, true, true},   {zsaim_Always, false, false, true},
      {zsaim_Never, true, true, false},
  };
  for (const Case &c : cases) {
    auto rec = MakeRec(u"Net01");
    rec.Options.AccessInfoMode = c.mode;
    Make(rec);
    Net->SetAccessNotice("Hi", "Hü");
    Net->f_AccessListEnabled = c.connect;
    Net->f_TalkMarkedOnly = c.talk;
    // The outputs are preset to a non-null pointer and −1 so the check proves the getter
    // overwrites both. When the notice is not carried they become null and 0; "Hi" gives length 2.
    const char *p = reinterpret_cast<const char *>(1);
    int32_t len = -1;
    Net->GetNoticeActualInfoANSI(p, len);
    EXPECT_EQ(p != nullptr, c.carried);
    EXPECT_EQ(len, c.carried ? 2 : 0);
    Net->GetNoticeActualInfoUTF8(p, len);
    // For the carried case the UTF-8 text is read with the byte length returned, since ü takes
    // more than one byte.
    EXPECT_EQ(c.carried ? std::string(p, size_t(len)) : std::string(), c.carried ? "Hü" : "");
  }
}

TEST_F(AdminTest, HandshakeAnswerCarriesTheNoticeByAccessInfoMode)
{
  struct Case {
    TZAVSVCAccessInfoMode mode;
    bool talk, carried;
  } cases[] = {
      {zsaim_Original, false, false}, {zsaim_Original, true, true},  {zsaim_Always, false, true},
      {zsaim_Never, true, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    // The trace shows the case index before n is incremented to build a fresh address.
    SCOPED_TRACE(n);
    auto rec = MakeRec(u"Net01");
    rec.Options.AccessInfoMode = c.mode;
    Make(rec);
    Net->SetAccessNotice("Read the rules", "");
    Net->f_TalkMarkedOnly = c.talk;
    TFakeClient *cl = NewClient("c" + std::to_string(n++) + "@example.org", "CL");
    Post(snc_HandshakeClient, cl);
    Run();
    ASSERT_FALSE(cl->Answer.empty());
    // The handshake answer carries the notice inside an MT element only when the mode calls for
    // it.
    EXPECT_EQ(cl->Answer.find("<MT>Read the rules</MT>") != std::string::npos, c.carried) << cl->Answer;
    Net.reset();
  }
}

// ---------------------------------------------------------------------------
// Internal flags

TEST_F(AdminTest, ListFlagsSendExactBytesAndKeepCounters)
{
  Make();
  TFakeClient *classic = Join("classic@example.org", "CLS");
  TFakeClient *count = Join("count@example.org", "CNT", zcs_ListCOUNT);
  ExpectCountersConsistent();
  ClearOut({classic, count});
  // NOLIST: the classic client gets an empty classic list once.
  Do(snc_ChannelInternalFlags, nullptr, classic->f_Id, "", 1, ZAVIntFlag_NoList);
  // The expected bytes are built with an explicit length of 6 because they contain zero bytes that
  // would end a plain C string.
  EXPECT_EQ(classic->Out, std::string("\x03\x00\x00" "0\r\n", 6));
  EXPECT_EQ(classic->Status() & zcs_ListFormatMask, zcs_ListNOLIST);
  ExpectCountersConsistent();
  classic->Out.clear();
  // Setting NOLIST again sends nothing.
  Do(snc_ChannelInternalFlags, nullptr, classic->f_Id, "", 1, ZAVIntFlag_NoList);
  EXPECT_EQ(classic->Out, "");
  // COUNT clients keep their format.
  Do(snc_ChannelInternalFlags, nullptr, count->f_Id, "", 1, ZAVIntFlag_NoList);
  EXPECT_EQ(count->Out, "");
  EXPECT_EQ(count->Status() & zcs_ListFormatMask, zcs_ListCOUNT);
  ExpectCountersConsistent();

  // Aggregated while forced to NOLIST: clearing NOLIST brings back the
  // aggregated list and the client's own line.
  Do(snc_ChannelInternalFlags, nullptr, classic->f_Id, "", 1, ZAVIntFlag_AggregateList);
  ExpectCountersConsistent();
  classic->Out.clear();
  // Clearing NOLIST on a client that also has AGGREGATELIST sends the aggregated list followed by
  // the client's own line.
  Do(snc_ChannelInternalFlags, nullptr, classic->f_Id, "", 0, ZAVIntFlag_NoList);
  EXPECT_EQ(classic->Status() & zcs_ListFormatMask, 0u);
  EXPECT_EQ(classic->Out, Net->f_ClientsV0S + classic->f_ListLineV0);
  ExpectCountersConsistent();
  // Clearing AGGREGATELIST: the full list.
  classic->Out.clear();
  // Clearing AGGREGATELIST then sends the full list.
  Do(snc_ChannelInternalFlags, nullptr, classic->f_Id, "", 0, ZAVIntFlag_AggregateList);
  EXPECT_EQ(classic->Out, Net->f_ClientsV0);
  ExpectCountersConsistent();
  // Clearing what is not set changes nothing and still answers +OK.
  classic->Out.clear();
  Answers.clear();
  // 0x3F covers all six flags named in the query answers; clearing them when none are set sends
  // nothing but still answers +OK.
  Do(snc_ChannelInternalFlags, nullptr, classic->f_Id, "", 0, 0x3F);
  EXPECT_EQ(classic->Out, "");
  EXPECT_EQ(Answers, std::vector<std::string>{"+OK\r\n"});
  ExpectCountersConsistent();
}

TEST_F(AdminTest, SoundFlagsAndTheTransmitter)
{
  Make();
  TFakeClient *talker = Join("talker@example.org", "TLK");
  TFakeClient *other = Join("other@example.org", "OTH");
  TFakeClient *quiet = Join("quiet@example.org", "QUI");
  // NOSERVERSOUNDS while nobody transmits: nothing is sent.
  Do(snc_ChannelInternalFlags, nullptr, quiet->f_Id, "", 1, ZAVIntFlag_NoServerSounds);
  EXPECT_EQ(quiet->Out, "");
  Do(snc_ChannelInternalFlags, nullptr, quiet->f_Id, "", 0, ZAVIntFlag_NoServerSounds);
  Post(snc_TxRequest, talker);
  Run();
  ASSERT_EQ(Net->f_TxHolder, talker);
  ClearOut({talker, other, quiet});
  // While another client transmits: one end byte.
  Do(snc_ChannelInternalFlags, nullptr, quiet->f_Id, "", 1, ZAVIntFlag_NoServerSounds);
  EXPECT_EQ(quiet->Out, std::string(1, '\0'));
  // IGNORECLIENTSOUNDS on the holder: the others hear the end, the holder
  // keeps believing it transmits.
  ClearOut({talker, other, quiet});
  // Ignoring the holder's sounds ends its grant for everyone else with an end byte. The holder
  // gets nothing and is marked zcs_TxIgnored, so it goes on believing it transmits.
  Do(snc_ChannelInternalFlags, nullptr, talker->f_Id, "", 1, ZAVIntFlag_IgnoreClientSounds);
  EXPECT_EQ(Net->f_TxHolder, nullptr);
  EXPECT_EQ(other->Out, std::string(1, '\0'));
  EXPECT_EQ(talker->Out, "");
  EXPECT_NE(talker->Status() & zcs_TxIgnored, 0u);
  // Clearing the flag removes both the mark and the client flag bit.
  Do(snc_ChannelInternalFlags, nullptr, talker->f_Id, "", 0, ZAVIntFlag_IgnoreClientSounds);
  EXPECT_EQ(talker->Status() & zcs_TxIgnored, 0u);
  EXPECT_EQ(talker->Flags2() & zcf2_IgnoreClientSounds, 0u);
}

TEST_F(AdminTest, InternalFlagsRequestAnswers)
{
  auto rec = MakeRec(u"Net01");
  rec.Options.Parrot.ParrotEnable = true;
  Make(rec);
  TFakeClient *c = Join("c@example.org", "C");
  // The cases hold copies of the ids and are built after Join because the first rows use the
  // client's id.
  struct Case {
    std::string id;
    int32_t op;
    uint32_t flags;
    const char *answer;
  } cases[] = {
      {c->f_Id, 2, 0, "+1\r\nNo any internal flags are set\r\n"},
      {c->f_Id, 1, ZAVIntFlag_NoList | ZAVIntFlag_NoServerSounds, "+OK\r\n"},
      {c->f_Id, 2, 0, "+1\r\nNOSERVERSOUNDS NOLIST\r\n"},
      {c->f_Id, 1, 0x3F, "+OK\r\n"},
      {c->f_Id, 2, 0,
       "+1\r\nNOSERVERMESSAGES NOSERVERSOUNDS IGNORECLIENTSOUNDS IGNORECLIENTMESSAGES AGGREGATELIST NOLIST\r\n"},
      {c->f_Id, 0, 0x3F, "+OK\r\n"},
      {c->f_Id, 2, 0, "+1\r\nNo any internal flags are set\r\n"},
      {c->f_Id, 3, 0, "-ERROR\r\n"},
      {Id("absent@example.org"), 2, 0, "-NOCLIENT\r\n"},
      {Svc.ParrotId, 2, 0, "-NOCLIENT\r\n"},
  };
  for (const Case &k : cases) {
    Answers.clear();
    Do(snc_ChannelInternalFlags, nullptr, k.id, "", k.op, int32_t(k.flags));
    ASSERT_EQ(Answers.size(), 1u);
    EXPECT_EQ(Answers[0], k.answer);
  }
  // After all flags are cleared the list counters still match and f_Cntr_MessagesNo is back to 0.
  ExpectCountersConsistent();
  EXPECT_EQ(Net->f_Cntr_MessagesNo, 0);
}

TEST_F(AdminTest, RereadOfInternalFlagsDisconnectsTheNamedClients)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A");
  TFakeClient *b = Join("b@example.org", "B");
  // Rereading the flags passes a list keyed by client id in f_Second, which dispatch takes over
  // and sets to null.
  TZAVSVCNetQueueRecord rec(snc_ApplyNetIntFlags);
  auto *list = new TZAVSVCIntFlagsList(false);
  list->Add(a->f_Id, new TZAVSVCInternalFlagsStore());
  list->Add(Id("gone@example.org"), new TZAVSVCInternalFlagsStore());
  rec.f_Second = list;
  ASSERT_TRUE(Net->DispatchAdminCommand(&rec));
  EXPECT_EQ(rec.f_Second, nullptr);
  // Only the online client named in the list is disconnected, with the change-int-flags cause; the
  // unnamed client stays, and the absent id is ignored.
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_ChangeIntFlags);
  EXPECT_FALSE(b->Terminated());
}

// ---------------------------------------------------------------------------
// Listing and test sound

TEST_F(AdminTest, ChannelListingLine)
{
  Make();
  // An empty network yields a count of 0 and an empty scratch buffer.
  EXPECT_EQ(Net->PrepareChannelListInfo(), 0);
  EXPECT_EQ(Net->ScratchA().Len, 0);
  TFakeClient *u = Join("user@example.org", "USR");
  ASSERT_EQ(u->f_PeerText, "127.0.0.1:5000");
  EXPECT_EQ(Net->PrepareChannelListInfo(), 1);
  // Length-prefixed fields use two hex digits: 0E = 14 for the 14-character peer text, 10 = 16 for
  // the 16-character address, and 0A and 05 for the runs of 10 and 5 dots. The line ends with CR
  // LF.
  const std::string expected = std::string("0") + "0E127.0.0.1:5000" + "10user@example.org" + "04" + "00000000" +
                               "0A.........." + "05....." + "\r\n";
  EXPECT_EQ(std::string(Net->ScratchA().Data, size_t(Net->ScratchA().Len)), expected);
}

TEST_F(AdminTest, TestSoundRefusalsAndDelivery)
{
  auto rec = MakeRec(u"Net01");
  rec.Options.Parrot.ParrotEnable = true;
  Make(rec);
  TFakeClient *talker = Join("talker@example.org", "TLK");
  TFakeClient *target = Join("target@example.org", "TGT");
  TFakeClient *deaf = Join("deaf@example.org", "DEF");
  TFakeClient *other = Join("other@example.org", "OTH");
  // Issues the test-sound command for an id and returns its single answer, or "?" if zero or
  // several answers came back.
  auto ask = [&](const std::string &id) {
    Answers.clear();
    Do(snc_ChannelSendHugeSound, nullptr, id);
    return Answers.size() == 1 ? Answers[0] : std::string("?");
  };
  // Without a transmitting client there is nothing to base the sound on, so the answer is
  // -NOSPEAKER.
  EXPECT_EQ(ask(target->f_Id), "-NOSPEAKER\r\n");
  Post(snc_TxRequest, talker);
  Run();
  ASSERT_EQ(Net->f_TxHolder, talker);
  Do(snc_ChannelInternalFlags, nullptr, deaf->f_Id, "", 1, ZAVIntFlag_NoServerSounds);
  EXPECT_EQ(ask(Id("absent@example.org")), "-NOCLIENT\r\n");
  EXPECT_EQ(ask(Svc.ParrotId), "-NOCLIENT\r\n");
  // The holder itself is refused as busy, and a client with NOSERVERSOUNDS is denied.
  EXPECT_EQ(ask(talker->f_Id), "-BUSY\r\n");
  EXPECT_EQ(ask(deaf->f_Id), "-DENIED\r\n");
  ClearOut({talker, target, deaf, other});
  EXPECT_EQ(ask(target->f_Id), "+OK\r\n");
  // The target alone receives 328000 bytes, which is 1000 runs of 328. Each run starts with byte
  // 0x02, then the talker's list position in two bytes with the high byte first, then the silence
  // block. The first two runs are compared equal.
  ASSERT_EQ(target->Out.size(), 328000u);
  EXPECT_EQ(uint8_t(target->Out[0]), 0x02);
  EXPECT_EQ((uint8_t(target->Out[1]) << 8) | uint8_t(target->Out[2]), talker->f_ListPos);
  EXPECT_EQ(target->Out.compare(3, 65, reinterpret_cast<const char *>(ZAVSilenceBlock), 65), 0);
  EXPECT_EQ(target->Out.substr(328, 328), target->Out.substr(0, 328));
  EXPECT_EQ(other->Out, "");
  EXPECT_EQ(talker->Out, "");
  // Delivering the test sound leaves the grant with the talker.
  EXPECT_EQ(Net->f_TxHolder, talker);
}

}  // namespace
