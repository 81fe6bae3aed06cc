// The network object, its run and the admission of clients, against a fake
// server and recording client contexts (no sockets, no threads).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qen_strbld.h"
#include "qen_utf8.h"
#include "qen_zav_command_common.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_client_cmds.h"
#include "qen_zav_svc_network_receivers.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_context_parrot.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_networks_list.h"
#include "qen_zav_svc_server_types.h"
#include "zav_fake_network.h"
#include "zav_replaced_new.h"

namespace {

// ---------------------------------------------------------------------------
// Object

TEST_F(NetworkTest, PrefixesFollowIndexAndWidth)
{
  // The padded name comes back as "Room A" in the named prefix, so construction trims the
  // surrounding spaces before the prefixes are built.
  Make(MakeRec(u"  Room A  "));
  // Each case pairs a digit width and an index with both expected prefixes; the index is
  // zero-padded to the width, so width 3 with index 42 gives "#042", while width 1 with index 9
  // stays "#9".
  struct Case {
    int32_t width, index;
    const char16_t *prefix, *named;
  } cases[] = {
      {1, 0, u"Net #0: ", u"Net #0 \"Room A\": "},
      {1, 9, u"Net #9: ", u"Net #9 \"Room A\": "},
      {2, 3, u"Net #03: ", u"Net #03 \"Room A\": "},
      {3, 42, u"Net #042: ", u"Net #042 \"Room A\": "},
  };
  // NetIndexWidth is static and shared by every network in the process, so the loop changes it
  // only between a save and a restore, leaving later tests the width they started with.
  const int32_t saved = TZAVServNetwork::NetIndexWidth;
  for (const Case &c : cases) {
    TZAVServNetwork::NetIndexWidth = c.width;
    // SetNetworkIndex rebuilds both prefixes from whatever static width is in force at the call,
    // so the width has to be set first.
    Net->SetNetworkIndex(c.index);
    EXPECT_EQ(Net->f_NetLogPrefix, c.prefix);
    EXPECT_EQ(Net->f_LogPrefixName, c.named);
  }
  // The width is restored before the next SetNetworkIndex, so the manager line heads checked below
  // are built under the width every other test runs with.
  TZAVServNetwork::NetIndexWidth = saved;
  Net->SetNetworkIndex(5);
  // All three manager line heads carry the same index text after their own two letters, "05" for
  // index 5.
  EXPECT_EQ(Net->f_ManagerLineHeads[0], "ZC:05");
  EXPECT_EQ(Net->f_ManagerLineHeads[1], "ZD:05");
  EXPECT_EQ(Net->f_ManagerLineHeads[2], "ZT:05");
}

TEST_F(NetworkTest, ConstructionSetsNameLinesAndDefaults)
{
  // The padded name checks trimming again, this time across the UTF-16, UTF-8 and 8-bit copies of
  // the name.
  auto rec = MakeRec(u" Net01 ");
  // With SpeechLimit off, the 120000 ms maximum is ignored: the seconds come out 0 and the text
  // stays empty.
  rec.Options.SpeechLimit = false;
  rec.Options.MaxSpeechTime = 120000;
  // The list repeats one address; the owner count of 2 below shows that the duplicate is stored
  // once.
  rec.Options.OwnerEMail = {u"boss@example.org", u"boss@example.org", u"other@example.org"};
  Make(rec);
  EXPECT_EQ(Net->f_Name, u"Net01");
  EXPECT_EQ(Net->f_NameUTF8, "Net01");
  EXPECT_EQ(Net->f_NameAnsi, "Net01");
  EXPECT_EQ(Net->f_MaxTxTimeSec, 0);
  EXPECT_TRUE(Net->f_MaxTxTimeText.empty());
  EXPECT_EQ(Net->f_Owners.Count(), 2);
  EXPECT_TRUE(Net->IsNetOwnerByHash(ZAVSourceIdFromString("boss@example.org")));
  EXPECT_FALSE(Net->IsNetOwnerByHash(ZAVSourceIdFromString("nobody@example.org")));
  // The server owner is set after the network was built and is still recognised, so the check
  // consults the server when it is called.
  Svc.OwnerId = ZAVSourceIdFromString("root@example.org");
  EXPECT_TRUE(Net->IsNetOrServerOwnerByHash(Svc.OwnerId));
  // The relay mask starts at this constructed value; the removal test expects it back at exactly
  // this value once a transmitter has gone.
  EXPECT_EQ(Net->f_RelayMask, 0xFFFFF7FFu);
  // The network's list line joins a two-character field, the name, two more fixed fields and the
  // server's parrot ID, and ends with CRLF.
  EXPECT_EQ(Net->f_NetLine, "05Net01" + std::string("00") + "18" + Svc.ParrotId + "\r\n");
  // These spot checks fix bytes of the prebuilt silence frames; 3 + 65 * 4 + 64 = 327 is the last
  // byte of the 328 bytes that the keep-alive test sends as long silence.
  EXPECT_EQ(Net->f_SilenceLong[0], 0x02);
  EXPECT_EQ(Net->f_SilenceLong[3], 0x20);
  EXPECT_EQ(Net->f_SilenceLong[3 + 65 * 4 + 64], 0x92);
  EXPECT_EQ(Net->f_SilenceShort[0], 0x81);
  // All 32 cache slots start free; the free array lists the slot numbers in descending order, 31
  // at index 0 and 0 at index 31.
  EXPECT_EQ(Net->f_CacheFreeCount, 32);
  EXPECT_EQ(Net->f_CacheListFreeArray[0], 31);
  EXPECT_EQ(Net->f_CacheListFreeArray[31], 0);
  // A network with no notice still holds a notice message: a count of 1 followed by an empty text
  // line.
  EXPECT_EQ(Net->f_NoticeMsg, std::string("\x0B") + "1\r\n\r\n");
  // With no separate UTF-8 text given, the extended notice equals the classic one.
  EXPECT_EQ(Net->f_NoticeMsgExt, Net->f_NoticeMsg);

  // With SpeechLimit left at its default, the limit applies: 120999 ms gives 120 whole seconds,
  // the fraction dropped, and the text "120". Make replaces the first network.
  auto limited = MakeRec(u"N2");
  limited.Options.MaxSpeechTime = 120999;
  Make(limited);
  EXPECT_EQ(Net->f_MaxTxTimeSec, 120);
  EXPECT_EQ(Net->f_MaxTxTimeText, "120");
}

TEST_F(NetworkTest, EffectiveManagersFallBackToStandalone)
{
  auto rec = MakeRec(u"Net01");
  // ZAV mode with configured managers 0 and 2 (mask 0x5) while none are active.
  rec.Options.ManagerMode = smm_ZAV;
  rec.Options.ManagersMask = 0x5;
  Make(rec);  // Make passes an empty mask of active managers
  // No configured manager is active, so the effective mode falls back to Standalone and a warning
  // is logged.
  EXPECT_EQ(Net->f_EffManagerMode, smm_Standalone);
  EXPECT_TRUE(Svc.Logged("WARNING: no active managers for the net(room); switching net(room) manager mode to STANDALONE"));
  // With managers 0 to 3 active, the effective mask is the intersection 0xF & 0x5 = 0x5, two
  // managers, and the configured ZAV mode is restored.
  Net->_set_EffectiveManagersMask(0xF);
  EXPECT_EQ(Net->f_EffectiveManagersMask, 0x5);
  EXPECT_EQ(Net->f_EffectiveManagersCount, 2);
  EXPECT_EQ(Net->f_EffManagerMode, smm_ZAV);
}

TEST_F(NetworkTest, NoticeMessages)
{
  Make();
  // A new notice text returns true and rebuilds both forms from that text.
  EXPECT_TRUE(Net->NetNoticeAddFromData("hello", ""));
  EXPECT_EQ(Net->f_NoticeMsg, std::string("\x0B") + "1\r\nhello\r\n");
  EXPECT_EQ(Net->f_NoticeMsgExt, Net->f_NoticeMsg);
  // The same text again returns false: nothing changed.
  EXPECT_FALSE(Net->NetNoticeAddFromData("hello", ""));
  // A different UTF-8 text counts as a change even though the 8-bit text is the same; only the
  // extended form takes it, under its own leading byte.
  EXPECT_TRUE(Net->NetNoticeAddFromData("hello", "h\xC3\xA9llo"));
  EXPECT_EQ(Net->f_NoticeMsgExt, std::string("\x8A") + "1\r\nh\xC3\xA9llo\r\n");
  // Clearing returns true only when a notice was set; a second clear finds nothing to clear.
  EXPECT_TRUE(Net->NetNoticeClear());
  EXPECT_FALSE(Net->NetNoticeClear());
  EXPECT_EQ(Net->f_NoticeMsg, std::string("\x0B") + "1\r\n\r\n");
}

TEST_F(NetworkTest, MemoryReportListsEveryItem)
{
  Make();
  // Every report item goes to the fake server's report list, one line per item: 43 here, and 44
  // once the network has a parrot.
  Net->_CmdMemoryReport();
  ASSERT_EQ(Svc.Report.size(), 43u);  // no parrot
  // Each report line starts with the network's log prefix followed by one more space, then the
  // item name and its value.
  EXPECT_EQ(Svc.Report.front().rfind("Net #0:  f_VisualBias=", 0), 0u);
  EXPECT_EQ(Svc.Report.back(), "Net #0:  Len(f_CacheListSortArray)=32");
}

// ---------------------------------------------------------------------------
// Admission

TEST_F(NetworkTest, StandaloneClientIsAnsweredQuarantinedAndListed)
{
  auto rec = MakeRec(u"Net01");
  // A quarantine of 1000 ms lasts two 500 ms ticks.
  rec.Options.QuarantineTime = 1000;
  Make(rec);
  TFakeClient *a = NewClient("a@example.org", "AAA");
  // The handshake alone admits the client in standalone mode: it gets an answer, is indexed and
  // waits in the approved hold for its attach.
  Post(snc_HandshakeClient, a);
  Run();
  EXPECT_EQ(Net->f_ApprovedHold.IndexOf(a), 0);
  EXPECT_TRUE(a->f_InIndex);
  EXPECT_FALSE(a->Answer.empty());
  EXPECT_FALSE(a->Closed);
  // The counter counts clients that take the full classic list, the default format of a client
  // that asked for none.
  EXPECT_EQ(Net->f_Cntr_List_ZAV_Full, 1);

  // The attach moves the client from the approved hold into quarantine.
  Post(snc_AttachNetwork, a);
  Run();
  EXPECT_EQ(Net->f_QuarantineHold.IndexOf(a), 0);
  Tick();  // 500 ms: still in quarantine
  EXPECT_EQ(Net->f_QuarantineHold.IndexOf(a), 0);
  EXPECT_EQ(Net->ListedCount(), 0);
  // The second tick takes the client out of quarantine, through the newbie hold and the injection,
  // onto the list within the same pass, so neither hold keeps it.
  Tick();  // 1000 ms: newbie, injected, listed
  EXPECT_EQ(Net->f_QuarantineHold.Count(), 0);
  EXPECT_EQ(Net->f_NewbieHold.Count(), 0);
  ASSERT_EQ(Net->ListedCount(), 1);
  // List positions count from 1 while the list holds indexes from 0.
  EXPECT_EQ(a->f_ListPos, 1);
  EXPECT_EQ(a->Status() & zcs_Newbie, 0u);
  // A full classic list is a 3-byte head, the client count on its own line, then every client's
  // list line.
  const std::string list = std::string("\x03\x00\x00", 3) + "1\r\n" + a->f_ListLineV0;
  EXPECT_NE(a->Out.find(list), std::string::npos);
  // The networks list follows the client list in the same pass.
  EXPECT_GT(a->Out.find(Svc.List.NetworkListText()), a->Out.find(list));
  // The fake server received exactly one count from the network, with the value 1.
  EXPECT_EQ(Svc.Counts, std::vector<int32_t>{1});
}

TEST_F(NetworkTest, TwoClientsSeeEachOther)
{
  Make();
  TFakeClient *a = Join("a@example.org", "AAA");
  TFakeClient *b = Join("b@example.org", "BBB");
  ASSERT_EQ(Net->ListedCount(), 2);
  // The visible list keeps clients in join order here: A before B.
  EXPECT_EQ(Net->f_VisualBias.Get(0), a);
  EXPECT_EQ(Net->f_VisualBias.Get(1), b);
  const std::string list = std::string("\x03\x00\x00", 3) + "2\r\n" + a->f_ListLineV0 + b->f_ListLineV0;
  // The network keeps the full classic list text, and each client got it verbatim.
  EXPECT_EQ(Net->f_ClientsV0, list);
  EXPECT_NE(a->Out.find(list), std::string::npos);
  EXPECT_NE(b->Out.find(list), std::string::npos);
  // Each client records where its line starts in that text: after the 3-byte head and "2\r\n", 3 +
  // 3 = 6 for A, and 6 plus the length of A's line for B.
  EXPECT_EQ(a->f_ListV0Offset, 6);
  EXPECT_EQ(b->f_ListV0Offset, 6 + int32_t(a->f_ListLineV0.size()));
}

TEST_F(NetworkTest, RefusalsAnswerAndHoldTheClient)
{
  // Each case joins A1 first, then refuses a second client for the given reason with the given
  // cause.
  struct Case {
    const char *name;
    int32_t maxClients;
    bool uniqCallsign;
    const char *email2, *call2;
    TZAVSVCDisconnectCause cause;
  } cases[] = {
      {"duplicate ID", 65533, false, "a@example.org", "OTHER", zsdc_ServerDuplicate},
      {"duplicate callsign", 65533, true, "b@example.org", "AAA", zsdc_ServerDuplicate},
      {"network full", 1, false, "b@example.org", "BBB", zsdc_NetMaxClients},
  };
  // Each round builds a new network through Make, so the cases share no state but g_Destroyed.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = MakeRec(u"Net01");
    rec.Options.MaxClients = c.maxClients;
    // Matching callsigns are refused only when UniqCallsign is on; the ID duplicate is refused
    // without it.
    rec.Options.UniqCallsign = c.uniqCallsign;
    Make(rec);
    TFakeClient *first = Join("a@example.org", "AAA");
    TFakeClient *second = NewClient(c.email2, c.call2);
    Post(snc_HandshakeClient, second);
    Run();
    EXPECT_TRUE(second->Closed);
    // A duplicate is answered DUPL; the full network is answered BLOCK.
    EXPECT_NE(second->Answer.find(c.cause == zsdc_ServerDuplicate ? "DUPL" : "BLOCK"), std::string::npos)
        << second->Answer;
    EXPECT_EQ(second->GetDisconnectCause(), c.cause);
    // The refused client is marked leaving and parked in the delete hold until its disconnect
    // report comes in.
    EXPECT_EQ(Net->f_DelHold.IndexOf(second), 0);
    EXPECT_NE(second->Status() & zcs_Leaving, 0u);
    // The first client keeps its place in the indexes.
    EXPECT_EQ(Net->f_EMailHash.FindObject(first->f_Id), first);
    // Disposing of the refused client must not touch the first client's index entry, even though
    // the two can share an ID.
    Leave(second);
    Tick();
    EXPECT_EQ(Net->f_EMailHash.FindObject(first->f_Id), first);
    EXPECT_EQ(Net->ListedCount(), 1);
    Leave(first);
    Tick();
    // With both gone the ID index is empty, so nothing of either survives into the next round.
    EXPECT_EQ(Net->f_EMailHash.Count(), 0);
  }
  // Three rounds of two clients each: 6 disposals in all.
  EXPECT_EQ(g_Destroyed, 6);
}

// A connection admitted inside the slack of a limit is refused by the
// network's rights evaluation: a BLOCK answer, the limit's cause in the
// disconnect log, and no error line.
TEST_F(NetworkTest, ClientOverAConnectionLimitIsBlockedWithTheLimitsCause)
{
  // The fake client's two flags stand for a connection that went over a per-address or a total
  // limit; the network refuses it while judging its rights.
  struct Case {
    const char *name;
    bool overAddress, overTotal;
    TZAVSVCDisconnectCause cause;
  } cases[] = {
      {"per address", true, false, zsdc_MaxClientConnectionsPerAddress},
      {"total", false, true, zsdc_MaxClientConnectionsTotal},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = MakeRec(u"Net01");
    rec.Options.LogClientLevel = 1;
    Make(rec);
    // The log is cleared after Make, so only lines of this admission are checked.
    Svc.Logs.clear();
    TFakeClient *x = NewClient("over@example.org");
    x->f_OverAddressLimit = c.overAddress;
    x->f_OverTotalLimit = c.overTotal;
    Post(snc_HandshakeClient, x);
    Run();
    EXPECT_TRUE(x->Closed);
    EXPECT_NE(x->Answer.find("BLOCK"), std::string::npos) << x->Answer;
    EXPECT_EQ(x->GetDisconnectCause(), c.cause);
    EXPECT_EQ(Net->f_DelHold.IndexOf(x), 0);
    // A refused client never enters the ID index, so its leaving cannot remove anybody else's
    // entry.
    EXPECT_EQ(Net->f_EMailHash.Count(), 0);
    // The expected disconnect line is the client's log prefix, a space, the cause's log name and a
    // space.
    const std::string disconnectLine =
        Utf16ToUtf8(x->f_LogPrefix) + " " + Utf16ToUtf8(std::u16string(ZAVDisconnectCauseLogName(c.cause))) + " ";
    Leave(x);
    Tick();
    EXPECT_TRUE(Svc.Logged(disconnectLine)) << "the disconnect line names the limit";
    // The refusal must leave no ERROR line in the log.
    EXPECT_FALSE(Svc.Logged("ERROR")) << "the refusal is no error";
  }
  // One client per round, two rounds: 2 disposals.
  EXPECT_EQ(g_Destroyed, 2);
}

TEST_F(NetworkTest, ManagerModeWaitsInAttachHold)
{
  auto rec = MakeRec(u"Net01");
  rec.Options.ManagerMode = smm_Light;
  Make(rec);
  // One manager active, so Light mode is kept and the client has to wait for an answer.
  Net->_set_EffectiveManagersMask(1);
  TFakeClient *a = NewClient("a@example.org");
  Post(snc_HandshakeClient, a);
  Run();
  // The client waits in the attach hold after one request went to the managers; it gets no answer
  // until they reply.
  EXPECT_EQ(Net->f_AttachHold.IndexOf(a), 0);
  EXPECT_EQ(Svc.ManagerRequests, 1);
  EXPECT_TRUE(a->Answer.empty());
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(NetworkTest, DisconnectFromEveryPlaceDisposesOfTheClient)
{
  // Each round removes the client from a different place, from waiting for managers to already in
  // the delete hold.
  enum Where { Attach, Approved, Quarantine, Newbie, Visible, Deleted };
  for (Where where : {Attach, Approved, Quarantine, Newbie, Visible, Deleted}) {
    SCOPED_TRACE(int(where));
    // The count is reset each round because Net.reset at its end also disposes of the remaining
    // clients.
    g_Destroyed = 0;
    auto rec = MakeRec(u"Net01");
    // Notify mode with one active manager keeps the client in the attach hold; no other client
    // joins in this round, since it would wait there as well.
    if (where == Attach) rec.Options.ManagerMode = smm_Notify;
    Make(rec);
    if (where == Attach) Net->_set_EffectiveManagersMask(1);
    // Another client stays through it all (none in manager mode: it would
    // wait for its managers too).
    TFakeClient *other = where == Attach ? nullptr : Join("other@example.org", "OTH");
    // The quarantine is lengthened only after the other client joined, so that client got through
    // the default one and only c is held.
    if (where == Quarantine) Net->f_Options.QuarantineTime = 60000;
    // Refused as a duplicate of the other client, it waits in the delete hold.
    TFakeClient *c = where == Deleted ? NewClient("other@example.org", "CCC") : NewClient("c@example.org", "CCC");
    Post(snc_HandshakeClient, c);
    Run();
    if (where == Deleted) {
      ASSERT_EQ(Net->f_DelHold.IndexOf(c), 0);
    }
    if (where == Quarantine || where == Newbie || where == Visible) {
      Post(snc_AttachNetwork, c);
      Run();
    }
    // Only the Visible round ticks after the attach; Newbie stays unticked, so c remains in the
    // newbie hold.
    if (where == Visible) Tick();
    if (where == Newbie) {
      ASSERT_EQ(Net->f_NewbieHold.IndexOf(c), 0);
    }
    // It holds the transmitter and a cache slot when it goes.
    if (where == Visible) {
      // Making c the transmitter and giving it a cache slot checks that the departure gives both
      // back.
      Net->f_TxHolder = c;
      c->StatusOr(zcs_Transmitter);
      Net->f_RelayMask |= zcs_Member;
      // Taking one slot leaves 31 of the 32 free.
      ASSERT_GE(Net->_ActivateCacheContext(c), 0);
      ASSERT_EQ(Net->f_CacheFreeCount, 31);
    }
    const int before = g_Destroyed;
    Leave(c);
    Tick();
    // Exactly one disposal per round, whichever place the client left from.
    EXPECT_EQ(g_Destroyed, before + 1);
    EXPECT_EQ(Net->f_TxHolder, nullptr);
    // The relay mask returns to its constructed value once the transmitter is gone.
    EXPECT_EQ(Net->f_RelayMask, 0xFFFFF7FFu);
    EXPECT_EQ(Net->f_CacheFreeCount, 32);
    EXPECT_EQ(Net->f_CacheSortCount, 0);
    // The client must be in none of the holds and absent from the visible list.
    for (auto *hold : {&Net->f_AttachHold, &Net->f_ApprovedHold, &Net->f_QuarantineHold, &Net->f_NewbieHold,
                       &Net->f_DelHold, &Net->f_ExtraDispHold, &Net->f_DispHold})
      EXPECT_EQ(hold->IndexOf(c), -1);
    EXPECT_EQ(Net->f_VisualOper.IndexOfObject(c), -1);
    // The other client keeps its index entry, its list place and its list format counter through
    // c's departure.
    if (other) {
      EXPECT_EQ(Net->f_EMailHash.Count(), 1);
      EXPECT_EQ(Net->ListedCount(), 1);
      EXPECT_EQ(Net->f_VisualBias.Get(0), other);
      EXPECT_EQ(Net->f_Cntr_List_ZAV_Full, 1);
    } else {
      EXPECT_EQ(Net->f_EMailHash.Count(), 0);
    }
    // Resetting the network ends the round and disposes of whatever it still holds.
    Net.reset();
  }
}

TEST_F(NetworkTest, DeparturesAreListedAsDifference)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *b = Join("b@example.org", "B1");
  TFakeClient *c = Join("c@example.org", "C1");
  // B leaves without a tick, so its removal and D's arrival fall into the same list rebuild.
  Leave(b);
  TFakeClient *d = NewClient("d@example.org", "D1");
  Post(snc_HandshakeClient, d);
  Post(snc_AttachNetwork, d);
  Run();
  Tick();
  // One difference holds both changes: B's removal at index 1 and D's insertion at index 2, the
  // list sorted by callsign A1, C1, D1.
  const std::string diff = std::string("\x84\x00\x00", 3) + "000002\r\n" + "0001-1\r\n" + "0002+" + d->f_ListLineV1U;
  EXPECT_EQ(Net->f_ClientsV1DU, diff);
  ASSERT_EQ(Net->ListedCount(), 3);
  EXPECT_EQ(Net->f_VisualBias.Get(0), a);
  EXPECT_EQ(Net->f_VisualBias.Get(1), c);
  EXPECT_EQ(Net->f_VisualBias.Get(2), d);
  // C moves up to position 2, one more than its index 1 in the difference.
  EXPECT_EQ(c->f_ListPos, 2);
  EXPECT_EQ(d->f_ListPos, 3);
}

// ---------------------------------------------------------------------------
// Run

TEST_F(NetworkTest, FailingCommandEndsOnlyItself)
{
  Make();
  TFakeClient *a = NewClient("a@example.org");
  // This command code is not one the network handles; it is queued ahead of a valid handshake.
  auto *bad = new TZAVSVCNetQueueRecord(snc_ChannelThreads);
  Net->NetQueue_Add(bad);
  Post(snc_HandshakeClient, a);
  Run();
  // The log names the code that was not understood and where it failed.
  EXPECT_TRUE(Svc.Logged("ERROR: Net #0 \"Net01\": TZAVServNetwork.NetHeartBeat: Exception: Unknown network command: 23"));
  // The handshake queued behind it still ran.
  EXPECT_EQ(Net->f_ApprovedHold.IndexOf(a), 0);
  // After a failure the network asks the server for another pass.
  EXPECT_NE(Svc.Dirty & zsd_RepeatPass, 0u);
  EXPECT_EQ(Net->f_NetQueueCount, 0);
}

TEST_F(NetworkTest, TheQueueAllocatesNothingOnceItHasGrown)
{
  // The test counts allocations through a replaced global operator new; builds without one skip
  // it.
  if (!ZAVReplacedNew()) GTEST_SKIP() << "this build cannot replace operator new";
  Make();
  // Each round appends 20 records (one allocation each) and runs them. The
  // queue and the batch it trades places with grow in the first two rounds;
  // from then on a round allocates its records and nothing else.
  constexpr int kRecords = 20;
  for (int round = 0; round < 6; ++round) {
    const int64_t before = g_Allocations.load();
    // Each NetQueue_FastOff call appends one record, one allocation each.
    for (int i = 0; i < kRecords; ++i) Net->NetQueue_FastOff();
    Run();
    // Rounds 0 and 1 may also grow the queue and the batch it swaps with; from round 2 the only
    // allocations are the 20 records.
    if (round >= 2) {
      EXPECT_EQ(g_Allocations.load() - before, kRecords) << "round " << round;
    }
    // Every round leaves the queue empty.
    EXPECT_EQ(Net->f_NetQueueCount, 0);
  }
}

TEST_F(NetworkTest, AFreshNetworkHoldsItsListsAtTheSmallestSize)
{
  Make();
  // Every list the memory report names, holds and indexes alike, and the
  // command queue, start small; they grow with their contents.
  Net->_CmdMemoryReport();
  int lists = 0;
  for (const std::string &line : Svc.Report) {
    const size_t eq = line.find('=');
    const std::string label = line.substr(0, eq);
    // Counters and Len() items are no list capacities, so they are skipped.
    if (label.find(" f_Cntr_") != std::string::npos || label.find("Len(") != std::string::npos) continue;
    // The f_Clients items are list texts: with no clients they are short, and under 500 shows
    // nothing was reserved for them in advance.
    if (label.find(" f_Clients") != std::string::npos) {
      EXPECT_LT(std::stoi(line.substr(eq + 1)), 500) << line;  // the list texts of no client, not reserved
      continue;
    }
    // Every other item must read exactly 8, the smallest size a list is given.
    EXPECT_EQ(line.substr(eq + 1), "8") << line;
    ++lists;
  }
  // 28 lists reported 8 (43 report lines less the counters, Len() items and list texts).
  EXPECT_EQ(lists, 28);
  // The command queue reserves nothing until the first record arrives.
  EXPECT_EQ(Net->f_NetQueue.capacity(), 0u);
}

TEST_F(NetworkTest, QueueKeepsRecordsBeyondItsUsualSize)
{
  Make();
  // 140 records, then the one that turns fast mode on: 141 in all.
  for (int i = 0; i < 140; ++i) Net->NetQueue_FastOff();
  Net->NetQueue_FastOn();
  EXPECT_EQ(Net->f_NetQueueCount, 141);
  // Going past 132 records is logged, and none is dropped.
  EXPECT_TRUE(Svc.Logged("Network command queue holds more than 132 records"));
  Run();
  // f_Fast true means the last record ran.
  EXPECT_TRUE(Net->f_Fast);  // the last record ran
}

TEST_F(NetworkTest, RebuildNowListsBeforeTheRestOfTheBatch)
{
  Make();
  TFakeClient *a = NewClient("a@example.org");
  Post(snc_HandshakeClient, a);
  Post(snc_AttachNetwork, a);
  Run();
  // Handshake and attach in one run leave the client in the newbie hold; only a tick puts it on
  // the list.
  ASSERT_EQ(Net->f_NewbieHold.IndexOf(a), 0);
  // Without a tick nothing is listed...
  Run();
  EXPECT_EQ(Net->ListedCount(), 0);
  // ...unless a rebuild is asked for; the record after it sees the list.
  Net->NetQueue_RebuildClientListNow();
  Post(snc_VisibleStatus, a, 2);
  Run();
  EXPECT_EQ(Net->ListedCount(), 1);
  EXPECT_EQ(a->Status() & zcs_VisibleMask, 2u);
  // The status change is left pending for the next pass to send.
  EXPECT_EQ(Net->f_Pending & znp_StatusChanged, znp_StatusChanged);
}

TEST_F(NetworkTest, TickCommandsWaitForTheNextPeriodicWork)
{
  Make();
  TFakeClient *a = NewClient("a@example.org");
  Post(snc_HandshakeClient, a);
  Post(snc_AttachNetwork, a);
  // Within a tick the periodic work comes first: the list is built while the handshake and attach
  // are still queued, so the client ends up only in the newbie hold.
  Tick();  // the periodic work runs before the commands
  EXPECT_EQ(Net->ListedCount(), 0);
  EXPECT_EQ(Net->f_NewbieHold.IndexOf(a), 0);
  // The second tick's periodic work finds it there and lists it.
  Tick();
  EXPECT_EQ(Net->ListedCount(), 1);
}

TEST_F(NetworkTest, KeepAlivesAndSilenceByStatus)
{
  Make();
  TFakeClient *plain = Join("a@example.org", "A1");
  // B asks for sound acknowledgement through zcs_SoundAck.
  TFakeClient *ack = Join("b@example.org", "B1", zcs_SoundAck);
  plain->Out.clear();
  ack->Out.clear();
  Tick();
  // Nobody transmits: 0x00 to everybody.
  EXPECT_EQ(plain->Out, std::string(1, '\0'));
  EXPECT_EQ(ack->Out, std::string(1, '\0'));

  // B transmits and its sound is recent: it alone gets 0x89 (SoundAck).
  Net->f_TxHolder = ack;
  ack->StatusOr(zcs_Transmitter);
  Net->f_RelayMask |= zcs_Member;
  // The fake server's tick advances 500 ms before the heartbeat, so this puts the last audio at
  // the moment of the next tick.
  Net->f_LastAudioTime = Svc.Tick + 500;
  plain->Out.clear();
  ack->Out.clear();
  Tick();
  EXPECT_EQ(plain->Out, "");
  EXPECT_EQ(ack->Out, "\x89");

  // Silent for a second: the others get silence in its name.
  Net->f_LastAudioTime = Svc.Tick + 500 - 1000;
  plain->Out.clear();
  ack->Out.clear();
  Tick();
  // The long silence frame is 328 bytes; its third byte 0x02 is B's list position, so the silence
  // goes out in B's name.
  std::string silence(reinterpret_cast<const char *>(Net->f_SilenceLong.data()), 328);
  EXPECT_EQ(silence.substr(0, 3), std::string("\x02\x00\x02", 3));
  EXPECT_EQ(plain->Out, silence);
  EXPECT_EQ(ack->Out, "\x89");
  // Sending silence moves the last audio time up to the current tick, so the next silence waits
  // another second.
  EXPECT_EQ(Net->f_LastAudioTime, Svc.Tick);
}

TEST_F(NetworkTest, FailedWriteEndsThatClientAlone)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *b = Join("b@example.org", "B1");
  a->FailWrites = true;
  b->Out.clear();
  static const char byte = 0x42;
  // The byte goes to every listed client; the call returns 1.
  EXPECT_EQ(Net->SendData(nullptr, 0, 0, &byte, 1), 1);
  // A's failing write ends A with an internal error that keeps the exception's text.
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_ServInternalError);
  EXPECT_EQ(a->f_ErrorText, "write refused");
  EXPECT_FALSE(b->Terminated());
  // B still gets the byte after A's failure.
  EXPECT_EQ(b->Out, "\x42");
  EXPECT_TRUE(Svc.Logged("ERROR: Net #0 \"Net01\": SendData: Exception: write refused"));
}

TEST_F(NetworkTest, StopDisconnectsEveryClientAndTurnsFastModeOn)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *b = NewClient("b@example.org", "B1");
  Post(snc_HandshakeClient, b);
  Run();
  // B is still waiting in the approved hold when the stop is queued, yet it is ended too.
  Net->NetQueue_ServerStopDisconnectAll();
  Run();
  EXPECT_TRUE(Net->f_Fast);
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_ServerStopped);
  EXPECT_TRUE(b->Terminated());
  // In fast mode the list follows the departure at once.
  Leave(a);
  EXPECT_EQ(Net->ListedCount(), 0);
  Leave(b);
  // Both clients are disposed of without a tick.
  EXPECT_EQ(g_Destroyed, 2);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// List formats

TEST_F(NetworkTest, EachListFormatGetsItsMessage)
{
  Make();
  // Each join picks a list format through status bits, and each format has its own counter.
  TFakeClient *diff = Join("d@example.org", "D1", zcs_ListDIFF | zcs_UTF8);
  TFakeClient *count = Join("c@example.org", "C1", zcs_ListCOUNT);
  TFakeClient *none = Join("n@example.org", "N1", zcs_ListNOLIST);
  EXPECT_EQ(Net->f_Cntr_List_DiffUTF8, 1);
  EXPECT_EQ(Net->f_Cntr_List_Count, 1);
  EXPECT_EQ(Net->f_Cntr_List_None, 1);
  EXPECT_EQ(Net->f_Cntr_List_ZAV_Full, 0);
  // The DIFF client got the full UTF-8 list once, as a newbie.
  EXPECT_EQ(diff->Out.rfind(std::string("\x83\x00\x00", 3) + "1\r\n" + diff->f_ListLineV1U, 0), 0u);
  diff->Out.clear();
  count->Out.clear();
  none->Out.clear();
  TFakeClient *zav = Join("z@example.org", "Z1");
  // Sorted by callsign: C1 D1 N1 Z1; the new one is inserted at index 3.
  EXPECT_EQ(diff->Out.rfind(std::string("\x84\x00\x00", 3) + "000001\r\n0003+" + zav->f_ListLineV1U, 0), 0u)
      << diff->Out;
  // The COUNT client gets only the new count, 4.
  EXPECT_EQ(count->Out.rfind(std::string("\x82") + "4\r\n", 0), 0u) << count->Out;
  // The NOLIST client gets none of the four list messages.
  EXPECT_EQ(none->Out.find('\x03'), std::string::npos);
  EXPECT_EQ(none->Out.find('\x83'), std::string::npos);
  EXPECT_EQ(none->Out.find('\x84'), std::string::npos);
  EXPECT_EQ(none->Out.find('\x82'), std::string::npos);
  // The classic client gets the whole list again, now with 4 clients.
  EXPECT_EQ(zav->Out.rfind(std::string("\x03\x00\x00", 3) + "4\r\n", 0), 0u);
}

TEST_F(NetworkTest, StatusChangeIsSentWithoutRebuild)
{
  Make();
  TFakeClient *diff = Join("d@example.org", "D1", zcs_ListDIFF | zcs_UTF8);
  TFakeClient *zav = Join("z@example.org", "Z1");
  diff->Out.clear();
  zav->Out.clear();
  // Status value 1 for Z1 is queued; Run applies it and the tick sends it.
  Post(snc_VisibleStatus, zav, 1);
  Run();
  Tick();
  // The difference carries a '*' entry for index 1 with the first two characters of Z1's UTF-8
  // line, so no full rebuild is needed.
  EXPECT_EQ(diff->Out.rfind(std::string("\x84\x00\x00", 3) + "000001\r\n0001*" + zav->f_ListLineV1U.substr(0, 2) +
                                "\r\n",
                            0),
            0u)
      << diff->Out;
  // The classic list was patched in place: status digit 1 at offset 3 of the line.
  const std::string &v0 = Net->f_ClientsV0;
  // The classic text is patched where Z1's line starts: the status digit sits 3 characters in, and
  // Z1 gets the patched text.
  EXPECT_EQ(v0[size_t(zav->f_ListV0Offset) + 3], '1');
  EXPECT_EQ(zav->Out.rfind(v0, 0), 0u);
}

TEST_F(NetworkTest, SessionLimitEndsLongSessions)
{
  auto rec = MakeRec(u"Net01");
  // The limit is given in seconds: 2 s is four 500 ms ticks.
  rec.Options.ClientSessionMaxTime = 2;
  Make(rec);
  TFakeClient *a = Join("a@example.org", "A1");
  Tick();  // 500 ms
  Tick();  // 1000 ms
  // Still connected after the second tick.
  EXPECT_FALSE(a->Terminated());
  Tick();
  Tick();  // 2000 ms
  // The fourth tick reaches 2000 ms, and the session ends with the time limit as its cause.
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_SessionTimeLimit);
}

TEST_F(NetworkTest, ParrotIsListedAndCountsAgainstMaxClients)
{
  auto rec = MakeRec(u"Echo");
  rec.Options.Parrot.ParrotEnable = true;
  rec.Options.MaxClients = 2;
  // With ParrotEnable the network creates its parrot when it is built; it is listed and indexed
  // like a client at once.
  Make(rec);
  ASSERT_NE(Net->f_Parrot, nullptr);
  EXPECT_EQ(Net->ListedCount(), 1);
  EXPECT_EQ(Net->f_EMailHash.FindObject(Net->f_Parrot->f_Id), Net->f_Parrot);
  TFakeClient *a = Join("a@example.org", "A1");
  // The parrot counts toward MaxClients 2, so A fills the network.
  EXPECT_EQ(Net->ListedCount(), 2);
  // A's list includes the parrot's line.
  EXPECT_NE(a->Out.find(Net->f_Parrot->f_ListLineV0), std::string::npos);
  TFakeClient *b = NewClient("b@example.org", "B1");
  Post(snc_HandshakeClient, b);
  Run();
  EXPECT_TRUE(b->Closed);
  // B is refused as the third member of a network whose limit is 2.
  EXPECT_EQ(b->GetDisconnectCause(), zsdc_NetMaxClients);
  Net->_CmdMemoryReport();
  // One report line more than the 43 of a network without a parrot.
  EXPECT_EQ(Svc.Report.size(), 44u);
  // The stop leaves the parrot alone.
  Net->NetQueue_ServerStopDisconnectAll();
  Run();
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(Net->f_Parrot->GetFlags() & zwcf_Terminate, 0);
}

}  // namespace

namespace {

TEST_F(NetworkTest, InjectionCanBeRepeated)
{
  // A run that fails after the injection leaves the client both visible
  // and in the newbie hold; the next run must neither fail nor add it twice.
  Make();
  TFakeClient *a = NewClient("a@example.org");
  Post(snc_HandshakeClient, a);
  Post(snc_AttachNetwork, a);
  Run();
  // The two direct injections repeat the step that a failed run may leave half done; the visible
  // list still holds the client once.
  Net->_tm_Injection();
  Net->_tm_Injection();
  EXPECT_EQ(Net->f_VisualOper.Count(), 1);
  Tick();
  // The tick lists it once and empties the newbie hold.
  EXPECT_EQ(Net->ListedCount(), 1);
  EXPECT_EQ(Net->f_NewbieHold.Count(), 0);
  // Leaving from that state disposes of it once.
  Leave(a);
  Tick();
  // One disposal, not two, for the client injected twice.
  EXPECT_EQ(g_Destroyed, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Client lines through the network: text messages, list messages, moves and
// disconnect commands.

namespace {

// Client posts go to the client's network, as the server routes them.
void RouteToClientNetwork(TZAVSVCContext *ctx, TZAVSVCNetQueueRecord *rec) { ctx->f_Network->NetQueue_Add(rec); }

// Builds one TME field: the length as two uppercase hex digits, then the text, so "hallo" becomes
// "05hallo".
std::string Field(const std::string &s)
{
  char h[3];
  snprintf(h, sizeof h, "%02X", unsigned(s.size()));
  return h + s;
}

// An 8-bit text message: three lines of sender ID, text and marker; the tests expect 'A' on public
// and 'P' on private messages.
std::string Msg8(const std::string &id, const std::string &text, char marker)
{
  return "\x04" "3\r\n" + id + "\r\n" + text + "\r\n" + marker + "\r\n";
}

std::string MsgU(const std::string &id, const std::string &text, char marker)
{
  // The UTF-8 form differs from Msg8 only in its first byte.
  return "\x85" "3\r\n" + id + "\r\n" + text + "\r\n" + marker + "\r\n";
}

// A DIFF list client with an extended list and UTF-8: it takes the UTF-8 form of messages.
constexpr uint32_t kDiffUTF8 = zcs_ListDIFF | zcs_ExtendedList | zcs_UTF8;

class ConfNetTest : public NetworkTest {
 protected:
  void SetUp() override
  {
    NetworkTest::SetUp();
    // Client command posts are routed to the client's own network so that the command code can be
    // run without a server.
    ZAVClientCmdHooks.Post = &RouteToClientNetwork;
  }
  // Restoring the default hooks keeps the routing from reaching later tests.
  void TearDown() override { ZAVClientCmdHooks = TZAVClientCmdHooks(); }

  // One line as the client's reader hands it over, then the commands run.
  bool Line(TFakeClient *c, const std::string &line)
  {
    // The line is handed over through the client's fields, the way its reader does it.
    c->f_Line = line.data();
    c->f_LineLen = int32_t(line.size());
    const bool ok = ZAVProcessClientCommandLine(c, ZAVClassifyClientLine(line.data(), int32_t(line.size())));
    // The pointer is cleared right away because it points into the caller's string, which does not
    // outlive this call.
    c->f_Line = nullptr;
    // A pass without a tick runs the records the command queued.
    if (c->f_Network) c->f_Network->NetHeartBeat(false);
    return ok;
  }
  static void ClearOut(std::initializer_list<TFakeClient *> clients)
  {
    for (TFakeClient *c : clients) c->Out.clear();
  }
  static void SetClass(TFakeClient *c, uint32_t cls, uint32_t entitle)
  {
    // Class and entitlement bits are replaced together, so an earlier class does not survive.
    c->StatusSetBits(zcs_ClassMask | zcs_EntitleMask, cls | entitle);
  }
};

TEST_F(ConfNetTest, PublicMessageReachesEveryFormIncludingTheSender)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *b = Join("b@example.org", "B1");
  // With the aggregated list B sees every message from the aggregate ID.
  b->StatusOr(zcs_AggregateList);
  TFakeClient *d = Join("d@example.org", "D1", kDiffUTF8);
  // A client that turns server messages off gets none of them.
  TFakeClient *n = Join("n@example.org", "N1", zcs_NoServerMessages);
  ClearOut({a, b, d, n});
  // Trailing spaces are trimmed, so "hello  " is sent as "hello".
  ASSERT_TRUE(Line(a, "TM:<MS>hello  </MS>"));
  const std::string m = Msg8(a->f_Id, "hello", 'A');
  // The sender gets its own public message back.
  EXPECT_EQ(a->Out, m);
  EXPECT_EQ(d->Out, m);
  EXPECT_EQ(n->Out, "");
  EXPECT_EQ(b->Out, Msg8(Svc.AggregateId, "hello", 'A'));

  // With a UTF-8 copy: the UTF-8 client of an extended list gets that form.
  ClearOut({a, b, d, n});
  // An empty addressee makes the message public; the 8-bit and UTF-8 texts follow.
  ASSERT_TRUE(Line(a, "TME:" + Field("") + Field("hallo") + Field("h\xC3\xA4llo")));
  EXPECT_EQ(a->Out, Msg8(a->f_Id, "hallo", 'A'));
  // Only the UTF-8 client of an extended list gets the UTF-8 text.
  EXPECT_EQ(d->Out, MsgU(a->f_Id, "h\xC3\xA4llo", 'A'));
  EXPECT_EQ(b->Out, Msg8(Svc.AggregateId, "hallo", 'A'));
  EXPECT_EQ(n->Out, "");
}

TEST_F(ConfNetTest, PrivateMessageReachesOnlyItsAddressee)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *b = Join("b@example.org", "B1");
  TFakeClient *d = Join("d@example.org", "D1", kDiffUTF8);
  ClearOut({a, b, d});
  // Private: only D gets it, marked 'P'; the sender gets no copy.
  ASSERT_TRUE(Line(a, "TM:<ID>" + d->f_Id + "</ID><MS>psst</MS>"));
  EXPECT_EQ(d->Out, Msg8(a->f_Id, "psst", 'P'));
  EXPECT_EQ(a->Out, "");
  EXPECT_EQ(b->Out, "");

  ClearOut({a, b, d});
  ASSERT_TRUE(Line(a, "TME:" + Field(d->f_Id) + Field("x") + Field("\xC3\xA4")));
  EXPECT_EQ(d->Out, MsgU(a->f_Id, "\xC3\xA4", 'P'));

  // A classic client with the aggregated list sees it from the "Server" line, for all.
  b->StatusOr(zcs_AggregateList);
  ClearOut({a, b, d});
  ASSERT_TRUE(Line(a, "TM:<ID>" + b->f_Id + "</ID><MS>to b</MS>"));
  // An aggregated-list client sees a private message to it from the aggregate ID, marked 'A'.
  EXPECT_EQ(b->Out, Msg8(Svc.AggregateId, "to b", 'A'));
  EXPECT_EQ(a->Out, "");

  // Addressed to the aggregate ID: public, 'A' in both forms.
  ClearOut({a, b, d});
  // Addressed to the aggregate ID the message is public, and the sender gets a copy as well.
  ASSERT_TRUE(Line(a, "TME:" + Field(Svc.AggregateId) + Field("y") + Field("y")));
  EXPECT_EQ(a->Out, Msg8(a->f_Id, "y", 'A'));
  EXPECT_EQ(d->Out, MsgU(a->f_Id, "y", 'A'));

  // An unknown addressee or one that refuses server messages: dropped.
  ClearOut({a, b, d});
  // An ID that nobody has sends nothing, and the command still succeeds.
  ASSERT_TRUE(Line(a, "TM:<ID>" + ZAVSourceIdFromString("nobody") + "</ID><MS>x</MS>"));
  d->StatusOr(zcs_NoServerMessages);
  ASSERT_TRUE(Line(a, "TM:<ID>" + d->f_Id + "</ID><MS>x</MS>"));
  EXPECT_EQ(a->Out + b->Out + d->Out, "");
}

TEST_F(ConfNetTest, NothingPrecedesTheHandshakeAnswerOfAWaitingClient)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  // A client whose managers have not answered yet.
  Net->f_EffManagerMode = smm_Light;
  TFakeClient *w = NewClient("w@example.org", "W1");
  Post(snc_HandshakeClient, w);
  Run();
  Net->f_EffManagerMode = smm_Standalone;
  ASSERT_EQ(Net->f_AttachHold.IndexOf(w), 0);
  // A private message to a client still waiting for its managers must not reach it before its
  // handshake answer.
  ASSERT_TRUE(Line(a, "TM:<ID>" + w->f_Id + "</ID><MS>early</MS>"));
  EXPECT_EQ(w->Out, "");
  // Public messages go only to visible clients anyway.
  ASSERT_TRUE(Line(a, "TM:<MS>all</MS>"));
  EXPECT_EQ(w->Out, "");
}

TEST_F(ConfNetTest, IgnoredSenderReachesNobodyNotEvenItself)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *b = Join("b@example.org", "B1");
  ClearOut({a, b});
  // Flagged after posting: the network drops it too.
  std::string line = "TM:<MS>x</MS>";
  a->f_Line = line.data();
  a->f_LineLen = int32_t(line.size());
  // The base call queues the message record without running it.
  ASSERT_TRUE(M2_ZAV_Process_MessageV0_Base(a, a->f_Line, a->f_LineLen));
  // The flag is set after posting and before Run: the network checks it again when it delivers the
  // record and drops the message, even for the sender.
  a->f_Flags2.fetch_or(zcf2_IgnoreClientMessages);
  Run();
  EXPECT_EQ(a->Out + b->Out, "");
}

TEST_F(ConfNetTest, CacheClientsGetMessengerSlotAndInfo)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *k = Join("k@example.org", "K1", kDiffUTF8 | zcs_CacheList);
  ClearOut({a, k});
  // Public: the sender takes a slot; the cache client gets its definition
  // and the messenger select before the message.
  ASSERT_TRUE(Line(a, "TM:<MS>one</MS>"));
  // The public sender takes a cache slot, numbered from 0.
  const int32_t s = a->f_CacheSlot;
  ASSERT_GE(s, 0);
  // The cache client first gets the cache definition and the messenger select, then the message.
  EXPECT_EQ(k->Out, Net->f_CacheDefMsg + Net->f_MessengerSelMsg + Msg8(a->f_Id, "one", 'A'));
  // The client remembers the selected slot, so the same sender needs no new select.
  EXPECT_EQ(k->f_CacheMessengerSlot, s);
  // A second public message needs neither again.
  ClearOut({a, k});
  ASSERT_TRUE(Line(a, "TM:<MS>two</MS>"));
  EXPECT_EQ(k->Out, Msg8(a->f_Id, "two", 'A'));

  // Private "TM:" to a cache client already on the sender's slot: 0x8F with
  // the line, and the slot is forgotten, so the next one selects it again.
  const std::string info = "\x8F" + a->f_ListLineV1U;
  ClearOut({a, k});
  ASSERT_TRUE(Line(a, "TM:<ID>" + k->f_Id + "</ID><MS>p1</MS>"));
  EXPECT_EQ(k->Out, info + Msg8(a->f_Id, "p1", 'P'));
  // A private TM: message forgets the selected slot, so the next one selects it again.
  EXPECT_EQ(k->f_CacheMessengerSlot, -1);
  ClearOut({a, k});
  ASSERT_TRUE(Line(a, "TM:<ID>" + k->f_Id + "</ID><MS>p2</MS>"));
  // The select comes back before the second private message.
  EXPECT_EQ(k->Out, Net->f_MessengerSelMsg + Msg8(a->f_Id, "p2", 'P'));
  EXPECT_EQ(k->f_CacheMessengerSlot, s);
  // "TME:" keeps the slot: every such message carries the line.
  for (int i = 0; i < 2; ++i) {
    ClearOut({a, k});
    ASSERT_TRUE(Line(a, "TME:" + Field(k->f_Id) + Field("e") + Field("e")));
    EXPECT_EQ(k->Out, info + MsgU(a->f_Id, "e", 'P'));
    EXPECT_EQ(k->f_CacheMessengerSlot, s);
  }
}

// ---- List messages ----

TEST_F(ConfNetTest, ListMessagesFollowEntitlement)
{
  Make();
  TFakeClient *o = Join("o@example.org", "O1");
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *u = Join("u@example.org", "U1");
  TFakeClient *ou = Join("ou@example.org", "OU1", zcs_UTF8);
  // Owner, administrator and user classes decide which list messages each client gets.
  SetClass(o, zcs_ClassOwner, zcs_EntitleOwner);
  SetClass(ou, zcs_ClassOwner, zcs_EntitleOwner);
  SetClass(a, zcs_ClassAdmin, zcs_EntitleAdmin);
  SetClass(u, 0, zcs_EntitleUser);
  TZAVSVCMuteBlockData mute;
  mute.ID = u->f_Id;
  mute.Start = 1700000000;
  mute.ON = "U1";
  mute.ONU = "U1";
  // The mute is added, so the mutes list has one entry.
  ASSERT_TRUE(Net->NetAddMuteFromData(mute));
  ClearOut({o, a, u, ou});
  // Every pending flag is set, so one PeriodicWork pass sends every list to whoever is entitled to
  // it.
  Net->f_Pending |= znp_BlocksAll | znp_MutesAll | znp_AdminsAll | znp_ModesAll | znp_RightsAll | znp_NoticeAll;
  Net->PeriodicWork(false);
  // The mute entry keeps prebuilt classic and TLV lines; the expected output is built from them.
  const TZAVSVCMuteBlock *e = Net->f_MutesByTime.Object(0);
  const std::string modes = "\x0A" "2\r\n0\r\n0\r\n";
  // The 8-bit owner gets blocks, mutes with the one entry, admins, modes, rights and the notice.
  EXPECT_EQ(o->Out, std::string("\x08") + "0\r\n" + "\x09" "1\r\n" + e->ClassicLine + "\x06" "0\r\n" + modes +
                        "\x07" "0\r\n" + Net->f_NoticeMsg);
  // The UTF-8 owner gets the same lists under other leading bytes, with the TLV line of the mute.
  EXPECT_EQ(ou->Out, std::string("\x86") + "0\r\n" + "\x87" "1\r\n" + e->TlvLine + "\x88" "0\r\n" + modes +
                         "\x8B" "0\r\n" + "\x0B" "1\r\n\r\n");
  // The administrator gets only the blocks and mutes lists.
  EXPECT_EQ(a->Out, std::string("\x08") + "0\r\n" + "\x09" "1\r\n" + e->ClassicLine);
  // A plain user gets no list message.
  EXPECT_EQ(u->Out, "");
}

TEST_F(ConfNetTest, NewbieOwnerGetsEachListOnceAndDueClientsAlone)
{
  Make();
  TFakeClient *old = Join("old@example.org", "OLD");
  SetClass(old, zcs_ClassOwner, zcs_EntitleOwner);
  TFakeClient *o = NewClient("o@example.org", "O1");
  Post(snc_HandshakeClient, o);
  Run();
  // The owner class is set after the handshake and before the attach, so the client goes on the
  // list as an owner.
  SetClass(o, zcs_ClassOwner, zcs_EntitleOwner);
  Post(snc_AttachNetwork, o);
  Run();
  ClearOut({old});
  Tick();
  // Each list message reaches the newbie owner exactly once, and none reaches the owner already
  // listed.
  for (const std::string &m : {std::string("\x08") + "0\r\n", std::string("\x09") + "0\r\n",
                               std::string("\x06") + "0\r\n", std::string("\x0A") + "2\r\n0\r\n0\r\n",
                               std::string("\x07") + "0\r\n", Net->f_NoticeMsg}) {
    const size_t at = o->Out.find(m);
    EXPECT_NE(at, std::string::npos) << m;
    EXPECT_EQ(o->Out.find(m, at + 1), std::string::npos) << m;
    EXPECT_EQ(old->Out.find(m), std::string::npos) << m;
  }

  // Due clients of a pending set: a failing one ends alone, the rest get it.
  TFakeClient *x = Join("x@example.org", "X1");
  TFakeClient *y = Join("y@example.org", "Y1");
  SetClass(x, zcs_ClassAdmin, zcs_EntitleAdmin);
  SetClass(y, zcs_ClassAdmin, zcs_EntitleAdmin);
  ClearOut({x, y});
  x->FailWrites = true;
  // X and Y are put on f_DummMutes and the due flag is set; the pass sends the mutes list to each
  // client on it.
  Net->f_DummMutes.Add(x);
  Net->f_DummMutes.Add(y);
  Net->f_Pending |= znp_MutesDue;
  Net->PeriodicWork(false);
  // X's failing write ends X alone.
  EXPECT_TRUE(x->Terminated());
  EXPECT_EQ(x->GetDisconnectCause(), zsdc_ServInternalError);
  // Y still gets the mutes list, and the pass empties f_DummMutes.
  EXPECT_EQ(y->Out, std::string("\x09") + "0\r\n");
  EXPECT_EQ(Net->f_DummMutes.Count(), 0);
}

// The named receiver sets against the (mask, value) pairs of the wire
// protocol, and who falls into them.
TEST(NetworkReceivers, SetsMatchTheProtocolAndPickTheirClients)
{
  struct Pair {
    const char *name;
    TZAVTxReceivers set;
    uint32_t mask, value;
  } pairs[] = {
      {"count", zlr_Count, 0x800700, 0x200},
      {"diff full", zlr_DiffFull, 0xC00780, 0x400380},
      {"diff delta", zlr_DiffDelta, 0xC00780, 0x380},
      {"zav aggregated", zlr_ZavAggregated, 0x8800700, 0x8000000},
      {"zav full", zlr_ZavFull, 0x8800700, 0},
      {"mutes/blocks utf8", zlm_MutesBlocksUTF8, 0x880480, 0x80080},
      {"mutes/blocks 8", zlm_MutesBlocks8, 0x880480, 0x80000},
      {"owner utf8", zlm_OwnerUTF8, 0x980480, 0x180080},
      {"owner 8", zlm_Owner8, 0x980480, 0x180000},
      {"modes", zlm_Modes, 0x980400, 0x180000},
      {"cache", zmr_Cache, 0x5810080, 0x4010080},
      {"messenger info", zmr_MessengerInfo, 0x7810080, 0x4010080},
      {"extended utf8", zmr_ExtendedUTF8, 0x1810080, 0x10080},
      {"extended 8", zmr_Extended8, 0x1810080, 0x10000},
      {"extended", zmr_Extended, 0x1810000, 0x10000},
      {"classic", zmr_Classic, 0x9810000, 0},
      {"aggregated", zmr_Aggregated, 0x9810000, 0x8000000},
      {"networks utf8", zbr_NetworksUTF8, 0x800080, 0x80},
      {"networks 8", zbr_Networks8, 0x800080, 0},
      {"parrot messenger", zbr_ParrotMessenger, 0x4800080, 0x4000080},
      {"tx approval", zbr_TxApproval, 0x801000, 0x1000},
  };
  // Each named set must carry exactly the literal mask and value of its pair.
  for (const Pair &p : pairs) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.set.Mask, p.mask);
    EXPECT_EQ(p.set.Value, p.value);
  }
  // Each sample status names a set that must include it and a set that must exclude it; a null
  // includes none.
  struct Member {
    const char *who;
    uint32_t status;
    const TZAVTxReceivers *in;
    const TZAVTxReceivers *out;
  } members[] = {
      {"owner, 8-bit", zcs_ClassOwner | zcs_EntitleOwner, &zlm_Owner8, &zlm_OwnerUTF8},
      {"owner, UTF-8", zcs_ClassOwner | zcs_EntitleOwner | zcs_UTF8, &zlm_MutesBlocksUTF8, &zlm_Owner8},
      {"administrator", zcs_ClassAdmin | zcs_EntitleAdmin, &zlm_MutesBlocks8, &zlm_Owner8},
      {"user", zcs_EntitleUser, &zmr_Classic, &zlm_MutesBlocks8},
      {"leaving owner", zcs_EntitleOwner | zcs_Leaving, nullptr, &zlm_Modes},
      {"parrot", zcs_ParrotInitial, &zbr_Networks8, &zlr_ZavFull},
      {"DIFF newbie", zcs_Initial | zcs_ListDIFF | zcs_UTF8, &zlr_DiffFull, &zlr_DiffDelta},
      {"DIFF without UTF-8", zcs_ListDIFF, &zbr_Networks8, &zlr_DiffDelta},
      {"no server messages", zcs_ExtendedList | zcs_NoServerMessages, &zbr_Networks8, &zmr_Extended},
  };
  for (const Member &m : members) {
    SCOPED_TRACE(m.who);
    if (m.in) {
      EXPECT_TRUE(m.in->Has(m.status));
    }
    EXPECT_FALSE(m.out->Has(m.status));
  }
}

TEST_F(ConfNetTest, FirstListedClientLeavingDropsOnlyItself)
{
  // The difference once re-listed every client behind a departed first one.
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *b = Join("b@example.org", "B1");
  TFakeClient *c = Join("c@example.org", "C1");
  Leave(a);
  Tick();
  // A's departure makes one removal, at index 0, and nothing else.
  EXPECT_EQ(Net->f_ClientsV1DU, std::string("\x84\x00\x00", 3) + "000001\r\n0000-1\r\n");
  // B and C each move up one place.
  EXPECT_EQ(b->f_ListPos, 1);
  EXPECT_EQ(c->f_ListPos, 2);
  // Nobody still here was taken for a departed client.
  for (TFakeClient *x : {b, c}) {
    EXPECT_EQ(x->Status() & zcs_Leaving, 0u);
    EXPECT_EQ(Net->f_ExtraDispHold.IndexOf(x), -1);
  }
  // Only A is disposed of.
  EXPECT_EQ(g_Destroyed, 1);
}

// ---- Moves ----

class MoveTest : public ConfNetTest {
 protected:
  void MakeBoth(const TZAVServNetworkRec &target)
  {
    Make();
    // The target network gets index 1 and no active managers, so it admits in standalone mode.
    Net2 = std::make_unique<TZAVServNetwork>(&Svc, target);
    Net2->SetNetworkIndex(1);
    Net2->_set_EffectiveManagersMask(0);
    // Its next tick is set to the shared server time, so both networks tick together.
    Net2->f_NextTick = Svc.Tick;
  }
  void Tick2()
  {
    // One tick of time drives both networks.
    Svc.Tick += 500;
    Net->NetHeartBeat(true);
    Net2->NetHeartBeat(true);
  }
  void TearDown() override
  {
    // Net2 is destroyed before the base fixture tears down.
    Net2.reset();
    ConfNetTest::TearDown();
  }
  std::unique_ptr<TZAVServNetwork> Net2;
};

TEST_F(MoveTest, MovedClientLeavesSourceAtOnceAndJoinsTarget)
{
  MakeBoth(MakeRec(u"Net02"));
  TFakeClient *a = Join("a@example.org", "A1", kDiffUTF8);
  TFakeClient *b = Join("b@example.org", "B1", kDiffUTF8);
  // NetChangeInfo granted and a handshake status on record make the move send a network change
  // message.
  a->f_CEFGranted |= ZAVCEF_NetChangeInfo;
  a->f_StatusAtHandshake = zcs_Initial | kDiffUTF8;
  Net->f_TxHolder = a;
  a->StatusOr(zcs_Transmitter);
  Net->f_RelayMask |= zcs_Member;
  ASSERT_GE(Net->_ActivateCacheContext(a), 0);
  ClearOut({a, b});

  TZAVServNetwork::TMoveInfo info;
  // The source first checks that the client can leave and fills info; the target checks that it
  // can enter.
  ASSERT_EQ(Net->MoveClient_CanDetachFromSourceByID(a->f_Id, info), zsca_OK);
  ASSERT_TRUE(Net2->MoveClient_CanAttachIntoTarget(a));
  // Detaching releases the transmitter and the cache slot and updates the source's lists in the
  // same call, with no tick.
  Net->MoveClient_DetachFromSource(info);
  // Released, dropped from the source's lists in the same call, nowhere there.
  EXPECT_EQ(Net->f_TxHolder, nullptr);
  EXPECT_EQ(Net->f_CacheFreeCount, 32);
  EXPECT_EQ(Net->ListedCount(), 1);
  EXPECT_EQ(Net->f_MovedHold.Count(), 0);
  EXPECT_EQ(Net->f_EMailHash.FindObject(a->f_Id), nullptr);
  // B sees A's removal at index 0.
  EXPECT_NE(b->Out.find(std::string("\x84\x00\x00", 3) + "000001\r\n0000-1\r\n"), std::string::npos)
      << Utf16ToUtf8(EscapeControlChars(b->Out));
  // The client remembers its source network.
  EXPECT_EQ(a->f_MoveHome, Net.get());
  EXPECT_FALSE(a->Terminated());

  a->Answer.clear();
  // Entering the target sends no handshake answer.
  Net2->MoveClient_AttachIntoTarget(a, 1, 0);
  EXPECT_EQ(a->f_Network, Net2.get());
  EXPECT_TRUE(a->Answer.empty());  // no handshake answer for a moved client
  a->Out.clear();
  Tick2();
  EXPECT_EQ(Net2->ListedCount(), 1);
  EXPECT_EQ(Net2->f_VisualBias.Get(0), a);
  // The network change comes first, then its new list.
  EXPECT_EQ(a->Out.rfind("\x90", 0), 0u) << Utf16ToUtf8(EscapeControlChars(a->Out));
  EXPECT_NE(a->Out.find(std::string("\x83\x00\x00", 3) + "1\r\n"), std::string::npos);

  // Back again: it is now listed here, so it can't enter a second time.
  EXPECT_FALSE(Net2->MoveClient_CanAttachIntoTarget(a));
  ASSERT_EQ(Net2->MoveClient_CanDetachFromSourceByCtx(a, info), zsca_OK);
  ASSERT_TRUE(Net->MoveClient_CanAttachIntoTarget(a));
  Net2->MoveClient_DetachFromSource(info);
  // Back in Net: the two listed clients are A and B.
  Net->MoveClient_AttachIntoTarget(a, 2, 0);
  Tick2();
  EXPECT_EQ(Net2->ListedCount(), 0);
  EXPECT_EQ(Net->ListedCount(), 2);
  // Checking with any other request ID than the client's own finds it not online.
  EXPECT_TRUE(Net->MoveClient_IsOnline(a, a->f_RequestId));
  EXPECT_FALSE(Net->MoveClient_IsOnline(a, a->f_RequestId + 1));
}

TEST_F(MoveTest, ChecksRefuseParrotBlockedDuplicateAndFull)
{
  auto target = MakeRec(u"Net02");
  target.Options.MaxClients = 2;
  MakeBoth(target);
  TFakeClient *a = Join("a@example.org", "A1");
  TZAVServNetwork::TMoveInfo info;
  // An ID that is not online is refused with zsca_NoClientOnline.
  EXPECT_EQ(Net->MoveClient_CanDetachFromSourceByID(ZAVSourceIdFromString("none"), info), zsca_NoClientOnline);
  EXPECT_TRUE(Net2->MoveClient_CanAttachIntoTarget(a));

  // Blocked in the target.
  TZAVSVCMuteBlockData block;
  block.ID = a->f_Id;
  block.Start = 1700000000;
  // A block in the target keeps the client out.
  ASSERT_TRUE(Net2->NetAddBlockFromData(block));
  EXPECT_FALSE(Net2->MoveClient_CanAttachIntoTarget(a));
  // The block is removed from both indexes and the entries freed, so the client can enter again.
  Net2->f_BlocksByTime.Clear();
  Net2->f_BlocksByHash.FreeObjects();
  Net2->f_BlocksByHash.Clear();
  EXPECT_TRUE(Net2->MoveClient_CanAttachIntoTarget(a));

  // The same ID already there.
  TFakeClient *twin = new TFakeClient(&Env, Net2.get(), "a@example.org", "T1");
  Svc.Contexts.Add(twin);
  auto *rec = new TZAVSVCNetQueueRecord(snc_HandshakeClient);
  rec->f_SourceId = twin->f_ContextId;
  Net2->NetQueue_Add(rec);
  Net2->NetHeartBeat(false);
  EXPECT_FALSE(Net2->MoveClient_CanAttachIntoTarget(a));

  // Full: two visible clients at MaxClients 2.
  auto fill = [&](const std::string &email) {
    TFakeClient *c = new TFakeClient(&Env, Net2.get(), email, email.substr(0, 2));
    Svc.Contexts.Add(c);
    for (TZAVServNetworkCommand code : {snc_HandshakeClient, snc_AttachNetwork}) {
      auto *r = new TZAVSVCNetQueueRecord(code);
      r->f_SourceId = c->f_ContextId;
      Net2->NetQueue_Add(r);
      Net2->NetHeartBeat(false);
    }
  };
  TFakeClient *b = Join("b@example.org", "B1");
  fill("x1@example.org");
  fill("x2@example.org");
  // One tick lists both fill clients, so Net2 holds 2 at MaxClients 2.
  Svc.Tick += 500;
  Net2->NetHeartBeat(true);
  ASSERT_EQ(Net2->f_VisualOper.Count(), 2);
  EXPECT_FALSE(Net2->MoveClient_CanAttachIntoTarget(b));

  // The parrot stays where it is.
  auto echo = MakeRec(u"Echo");
  echo.Options.Parrot.ParrotEnable = true;
  Make(echo);
  // Asked for by ID the parrot is refused as not supported; asked for by its context it is not
  // found online.
  EXPECT_EQ(Net->MoveClient_CanDetachFromSourceByID(Net->f_Parrot->f_Id, info), zsca_NotSupported);
  EXPECT_EQ(Net->MoveClient_CanDetachFromSourceByCtx(Net->f_Parrot, info), zsca_NoClientOnline);
}

TEST_F(MoveTest, FailedAttachEndsTheClientInsteadOfLosingIt)
{
  MakeBoth(MakeRec(u"Net02"));
  TFakeClient *a = Join("a@example.org", "A1");
  a->f_StatusAtHandshake = zcs_Initial;
  TZAVServNetwork::TMoveInfo info;
  ASSERT_EQ(Net->MoveClient_CanDetachFromSourceByID(a->f_Id, info), zsca_OK);
  Net->MoveClient_DetachFromSource(info);
  // Make the admission fail half way: the client is in the hold already.
  Net2->f_ApprovedHold.Add(a);
  Net2->MoveClient_AttachIntoTarget(a, 1, 0);
  // The failure ends A with an internal error and moves it to the delete hold.
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_ServInternalError);
  EXPECT_EQ(Net2->f_DelHold.IndexOf(a), 0);
  EXPECT_EQ(Net2->f_ApprovedHold.IndexOf(a), -1);
  EXPECT_TRUE(Svc.Logged("MoveClient_AttachIntoTarget"));
  // Its disconnect report reaches the target, which disposes of it.
  const int before = g_Destroyed;
  auto *rec = new TZAVSVCNetQueueRecord(snc_ClientDisconnected);
  rec->f_SourceId = a->f_ContextId;
  Net2->NetQueue_Add(rec);
  Net2->NetHeartBeat(false);
  Svc.Tick += 500;
  Net2->NetHeartBeat(true);
  EXPECT_EQ(g_Destroyed, before + 1);
  // A does not stay in Net2's ID index.
  EXPECT_EQ(Net2->f_EMailHash.Count(), 0);
}

// ---- Disconnect by ID ----

TEST_F(ConfNetTest, DisconnectByIdFindsTheClientInEachPlace)
{
  enum Where { Visible, Attach, Approved, Quarantine, Newbie };
  for (Where where : {Visible, Attach, Approved, Quarantine, Newbie}) {
    SCOPED_TRACE(int(where));
    auto rec = MakeRec(u"Net01");
    if (where == Quarantine) rec.Options.QuarantineTime = 60000;
    Make(rec);
    // Light mode without active managers keeps the client in the attach hold.
    if (where == Attach) Net->f_EffManagerMode = smm_Light;
    TFakeClient *c = where == Visible ? Join("c@example.org", "C1") : NewClient("c@example.org", "C1");
    if (where != Visible) {
      Post(snc_HandshakeClient, c);
      Run();
    }
    if (where == Quarantine || where == Newbie) {
      Post(snc_AttachNetwork, c);
      Run();
    }
    // Pending flags are cleared so the rebuild check below sees only what the disconnect sets.
    Net->f_Pending = 0;
    // An unknown ID returns false and ends nobody.
    EXPECT_FALSE(Net->_tmDisconnectClientById(ZAVSourceIdFromString("other"), zsdc_ByOwner));
    EXPECT_FALSE(c->Terminated());
    EXPECT_TRUE(Net->_tmDisconnectClientById(c->f_Id, zsdc_ByOwner));
    EXPECT_TRUE(c->Terminated());
    EXPECT_EQ(c->GetDisconnectCause(), zsdc_ByOwner);
    // A visible client is ended but stays on the list until its departure is handled.
    if (where == Visible) {
      EXPECT_GE(Net->f_VisualOper.IndexOfObject(c), 0);
    } else {
      // A held client moves to the delete hold and out of every other hold.
      EXPECT_EQ(Net->f_DelHold.IndexOf(c), 0);
      for (auto *hold : {&Net->f_AttachHold, &Net->f_ApprovedHold, &Net->f_QuarantineHold, &Net->f_NewbieHold})
        EXPECT_EQ(hold->IndexOf(c), -1);
    }
    // Only a client in the newbie hold asks for a rebuild.
    EXPECT_EQ((Net->f_Pending & znp_Rebuild) != 0, where == Newbie);
    Net.reset();
  }
  // The parrot is never disconnected: no client found.
  auto echo = MakeRec(u"Echo");
  echo.Options.Parrot.ParrotEnable = true;
  Make(echo);
  // The parrot's ID is not found, so it is never disconnected.
  EXPECT_FALSE(Net->_tmDisconnectClientById(Net->f_Parrot->f_Id, zsdc_ByOwner));
}

}  // namespace
