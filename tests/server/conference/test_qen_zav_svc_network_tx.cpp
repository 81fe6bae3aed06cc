// Transmitting in a network: arbitration, pacing, relay with the speaker
// cache, the transmitter tick and the message layouts, against a fake
// server and clients that record what they are sent (no sockets, no
// threads, the tick injected).
#include <gtest/gtest.h>

#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "qen_zav_proto.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_network_tx.h"
#include "qen_zav_svc_server_types.h"
#include "zav_fake_network.h"

namespace {

std::string Bytes(std::initializer_list<int> v)
{
  std::string s;
  for (int b : v) s += char(b);
  return s;
}

std::string SoundFrame(char fill, int32_t gsm)
{
  return std::string(3, '\0') + std::string(size_t(gsm), fill);
}

class TxTest : public ::testing::Test {
 protected:
  // The clients of these tests are numbered from 5001 on (the number is the
  // last tie-break of the list order) and the activity timeout is 8 s.
  static void SetUpTestSuite() { g_NextId = 5000; }
  void SetUp() override { Svc.ActivitySec = 8; }
  // The network never frees the contexts it holds; the test does, after
  // the network is gone.
  void TearDown() override
  {
    Net.reset();
    Clients.clear();
  }

  void Make(const TZAVServNetworkRec &rec)
  {
    Net = std::make_unique<TZAVServNetwork>(&Svc, rec);
    Net->SetNetworkIndex(0);
    Net->_set_EffectiveManagersMask(0);
    Net->f_NextTick = Svc.Tick;
  }
  void Make() { Make(MakeRec()); }

  void Post(TZAVServNetworkCommand code, TZAVSVCContext *client, std::string text = std::string())
  {
    auto *rec = new TZAVSVCNetQueueRecord(code);
    rec->f_SourceId = client != nullptr ? client->f_ContextId : 0;
    rec->f_Target = Net.get();
    rec->f_Text1 = std::move(text);
    Net->NetQueue_Add(rec);
  }
  // Runs one command directly (not every network dispatches these yet).
  void Do(TZAVServNetworkCommand code, TZAVSVCContext *client, std::string text = std::string())
  {
    TZAVSVCNetQueueRecord rec(code);
    rec.f_SourceId = client != nullptr ? client->f_ContextId : 0;
    rec.f_Target = Net.get();
    rec.f_Text1 = std::move(text);
    Net->f_Now = Svc.Tick;
    switch (code) {
      case snc_TxRequest: Net->_CmdTxRequest(&rec); break;
      case snc_RxRequest: Net->_CmdRxRequest(&rec); break;
      case snc_TxSoundLong: Net->_CmdTxSoundLong(&rec); break;
      case snc_TxSoundShort: Net->_CmdTxSoundShort(&rec); break;
      default: FAIL() << "not a transmitting command";
    }
  }
  void Run() { Net->NetHeartBeat(false); }
  void Tick(uint32_t ms = 500)
  {
    Svc.Tick += ms;
    Net->NetHeartBeat(true);
  }

  // Handshake, answer, next tick: the client is listed and no newbie.
  TFakeClient *Join(const std::string &email, uint32_t extra = 0)
  {
    auto *c = new TFakeClient(&Env, Net.get(), email, "C" + email.substr(0, 1));
    Clients.emplace_back(c);
    Svc.Contexts.Add(c);
    Post(snc_HandshakeClient, c);
    Run();
    Post(snc_AttachNetwork, c);
    Run();
    Tick();
    EXPECT_EQ(c->Status() & (zcs_Newbie | zcs_Leaving), 0u) << email;
    EXPECT_GT(c->f_ListPos, 0) << email;
    c->StatusOr(extra);
    return c;
  }
  void ClearAll(std::initializer_list<TFakeClient *> cs)
  {
    for (TFakeClient *c : cs) c->Out.clear();
  }

  TFakeService Svc;
  TFakeEnv Env;
  std::unique_ptr<TZAVServNetwork> Net;
  std::vector<std::unique_ptr<TFakeClient>> Clients;
};

std::string Approval(uint16_t pos) { return Bytes({0x01, pos >> 8, pos & 0xFF}); }

// ---------------------------------------------------------------------------
// Receiver sets

TEST(TxReceivers, EachKindOfClientGetsExactlyItsVariants)
{
  // Words of listeners as the relay sees them during a transmission (the
  // relay mask then carries the member bit).
  const uint32_t base = zcs_Member | zcs_EntitleUser;
  const uint32_t ext = zcs_ExtendedList | zcs_ListDIFF;
  const uint32_t cache = zcs_CacheList | zcs_UTF8;
  struct Kind {
    const char *name;
    uint32_t status;
    // long ext, long aggr, long classic, short ext, long cache, short
    // cache, assembled cache, end notice, KA to all, tick no-sounds
    const char *want;
  } kinds[] = {
      {"classic", base, "0010000110"},
      {"classic aggregated", base | zcs_AggregateList, "0100000110"},
      {"extended long", base | ext, "1000000110"},
      {"extended short", base | ext | zcs_ShortFrames, "0001000110"},
      {"classic short", base | zcs_ShortFrames, "0000000110"},
      {"cache long", base | ext | cache, "1000101110"},
      {"cache short", base | ext | cache | zcs_ShortFrames, "0001110110"},
      {"cache without UTF-8", base | ext | zcs_CacheList, "1000000110"},
      {"newbie", base | zcs_Newbie, "0000000100"},
      {"leaving", base | zcs_Leaving, "0000000000"},
      {"no server sounds", base | zcs_NoServerSounds, "0000000011"},
      {"fake transmitter", base | zcs_TxIgnored, "0000000000"},
  };
  const TZAVTxReceivers sets[] = {ztr_LongExtended, ztr_LongAggregated, ztr_LongClassic, ztr_ShortExtended,
                                  ztr_LongCache,    ztr_ShortCache,     ztr_AssembledCache, ztr_EndNotice,
                                  ztr_KAToAll,      ztr_TickNoSounds};
  for (const Kind &k : kinds) {
    std::string got;
    for (const TZAVTxReceivers &s : sets) got += s.Has(k.status) ? '1' : '0';
    EXPECT_EQ(got, k.want) << k.name;
    // At most one long variant per listener: nobody hears a frame twice.
    EXPECT_LE(int(got[0] == '1') + int(got[1] == '1') + int(got[2] == '1'), 1) << k.name;
  }
  // Without a transmission the relay mask removes the member bit: no sound
  // reaches anybody.
  const uint32_t idle = 0xFFFFF7FF;
  for (const Kind &k : kinds)
    for (const TZAVTxReceivers *s : {&ztr_LongExtended, &ztr_LongAggregated, &ztr_LongClassic, &ztr_ShortExtended})
      EXPECT_FALSE(s->Has(k.status & idle)) << k.name;
}

TEST(TxReceivers, SilenceFillVariants)
{
  const uint32_t base = zcs_Member | zcs_EntitleUser;
  const uint32_t ext = zcs_ExtendedList | zcs_ListDIFF;
  struct Kind {
    const char *name;
    uint32_t status;
    const char *want;  // ack, short, long ext, long one, long classic
  } kinds[] = {
      {"classic", base, "00001"},
      {"classic aggregated", base | zcs_AggregateList, "00010"},
      {"extended long", base | ext, "00100"},
      {"extended short", base | ext | zcs_ShortFrames, "01000"},
      {"sound acknowledgements", base | ext | zcs_SoundAck, "10000"},
      {"parrot", base | zcs_Parrot, "00000"},
      {"no server sounds", base | zcs_NoServerSounds, "00000"},
      {"leaving", base | zcs_Leaving, "00000"},
  };
  for (const Kind &k : kinds) {
    std::string got;
    for (const TZAVTxReceivers &s :
         {ztr_SilenceAck, ztr_SilenceShort, ztr_SilenceLongExt, ztr_SilenceLongOne, ztr_SilenceLongClassic})
      got += s.Has(k.status) ? '1' : '0';
    EXPECT_EQ(got, k.want) << k.name;
  }
}

// ---------------------------------------------------------------------------
// Arbitration

TEST_F(TxTest, GrantRepeatAndRelease)
{
  Make();
  TFakeClient *a = Join("a@example.org");
  TFakeClient *b = Join("b@example.org");
  ClearAll({a, b});

  Do(snc_TxRequest, a);
  EXPECT_EQ(a->Out, Approval(a->f_ListPos));
  EXPECT_EQ(b->Out, "");
  EXPECT_EQ(Net->f_TxHolder, a);
  EXPECT_TRUE(a->Status() & zcs_Transmitter);
  EXPECT_TRUE(Net->f_RelayMask & zcs_Member);
  EXPECT_EQ(a->f_TxStart, Svc.Tick);
  EXPECT_EQ(Net->f_TxAllowance, 8000 + 3000);

  // Again from the holder: the approval again, the timing untouched.
  const uint32_t start = a->f_TxStart;
  Svc.Tick += 300;
  a->Out.clear();
  Do(snc_TxRequest, a);
  EXPECT_EQ(a->Out, Approval(a->f_ListPos));
  EXPECT_EQ(a->f_TxStart, start);
  EXPECT_EQ(Net->f_TxCheckTime, start);

  // "RX0" from somebody else changes nothing and sends nothing.
  ClearAll({a, b});
  Do(snc_RxRequest, b);
  EXPECT_EQ(Net->f_TxHolder, a);
  EXPECT_EQ(a->Out + b->Out, "");

  // "RX0" from the holder: the end notice to everybody, itself included.
  Do(snc_RxRequest, a);
  EXPECT_EQ(Net->f_TxHolder, nullptr);
  EXPECT_FALSE(a->Status() & zcs_Transmitter);
  EXPECT_FALSE(Net->f_RelayMask & zcs_Member);
  EXPECT_EQ(a->Out, std::string(1, '\0'));
  EXPECT_EQ(b->Out, std::string(1, '\0'));
  EXPECT_FALSE(Net->f_TxPause);  // SpeechPause 0: no pause
}

TEST_F(TxTest, CommandsArriveThroughTheNetworkQueue)
{
  Make();
  TFakeClient *a = Join("a@example.org");
  TFakeClient *b = Join("b@example.org");
  ClearAll({a, b});
  Post(snc_TxRequest, a);
  Post(snc_TxSoundLong, a, SoundFrame('q', 325));
  Post(snc_TxSoundShort, a, SoundFrame('s', 65));  // a long-frame client: dropped
  Post(snc_RxRequest, a);
  Run();
  const uint16_t pos = a->f_ListPos;
  EXPECT_EQ(a->Take(), std::vector<std::string>({Approval(pos), std::string(1, '\0')}));
  EXPECT_EQ(b->Take(),
            std::vector<std::string>({Bytes({0x02, pos >> 8, pos & 0xFF}) + std::string(325, 'q'), std::string(1, '\0')}));
  EXPECT_EQ(Net->f_TxHolder, nullptr);

  // A request that reaches a network its client has left is dropped.
  TZAVServNetwork other(&Svc, MakeRec());
  b->f_Network = &other;
  Do(snc_TxRequest, b);
  EXPECT_EQ(Net->f_TxHolder, nullptr);
  EXPECT_EQ(b->Out, "");
  b->f_Network = Net.get();
}

TEST_F(TxTest, RefusalsAnswerOnlyWithExplicitReject)
{
  struct Case {
    const char *name;
    uint32_t status;  // of the asking client
    bool busy;        // somebody else holds the transmitter
    bool explicitReject;
    const char *want;
  } cases[] = {
      {"busy", 0, true, false, ""},
      {"busy, explicit", 0, true, true, "0"},
      {"muted", zcs_Muted, false, false, ""},
      {"muted, explicit", zcs_Muted, false, true, "0"},
      {"may not talk, explicit", zcs_ListenOnly, false, true, "0"},
      {"muted and leaving, explicit", zcs_Muted | zcs_Leaving, false, true, ""},
  };
  for (const Case &c : cases) {
    Make();
    Net->f_ExplicitTxReject = c.explicitReject;
    TFakeClient *holder = Join("h@example.org");
    TFakeClient *asker = Join("q@example.org", c.status);
    if (c.busy) Do(snc_TxRequest, holder);
    ClearAll({holder, asker});
    Do(snc_TxRequest, asker);
    EXPECT_EQ(asker->Out, std::string(c.want).empty() ? "" : std::string(1, '\0')) << c.name;
    EXPECT_EQ(holder->Out, "") << c.name;
    EXPECT_EQ(Net->f_TxHolder, c.busy ? holder : nullptr) << c.name;
    EXPECT_FALSE(asker->Status() & zcs_Transmitter) << c.name;
  }
}

TEST_F(TxTest, FakeTransmitterIsApprovedButNeverHolds)
{
  Make();
  TFakeClient *fake = Join("f@example.org", zcs_SoundAck);
  TFakeClient *b = Join("b@example.org");
  fake->f_Flags2.fetch_or(zcf2_IgnoreClientSounds);
  ClearAll({fake, b});

  Do(snc_TxRequest, fake);
  EXPECT_EQ(fake->Out, Approval(fake->f_ListPos));
  EXPECT_TRUE(fake->Status() & zcs_TxIgnored);
  EXPECT_EQ(Net->f_TxHolder, nullptr);

  // Its frames go nowhere; the tick acknowledges it with 0x89.
  ClearAll({fake, b});
  Do(snc_TxSoundLong, fake, SoundFrame('x', 325));
  Tick();
  EXPECT_EQ(fake->Out, "\x89");
  EXPECT_EQ(b->Out, std::string(1, '\0'));  // nobody transmits: keep-alive

  // Somebody else may take the transmitter meanwhile.
  ClearAll({fake, b});
  Do(snc_TxRequest, b);
  EXPECT_EQ(Net->f_TxHolder, b);

  // Its "RX0" only clears its mark.
  ClearAll({fake, b});
  Do(snc_RxRequest, fake);
  EXPECT_FALSE(fake->Status() & zcs_TxIgnored);
  EXPECT_EQ(Net->f_TxHolder, b);
  EXPECT_EQ(fake->Out + b->Out, "");
}

TEST_F(TxTest, PauseAfterTransmissionBlocksTheNextGrant)
{
  auto rec = MakeRec();
  rec.Options.SpeechPause = 2000;
  Make(rec);
  TFakeClient *a = Join("a@example.org");
  TFakeClient *b = Join("b@example.org");
  Do(snc_TxRequest, a);
  Do(snc_RxRequest, a);
  EXPECT_TRUE(Net->f_TxPause);
  EXPECT_EQ(Net->f_TxPauseStart, Svc.Tick);
  Svc.Tick += 1900;
  ClearAll({a, b});
  Do(snc_TxRequest, b);
  EXPECT_EQ(Net->f_TxHolder, nullptr);
  EXPECT_EQ(b->Out, "");
  // The server's 100 ms tick ends the pause; then the grant follows.
  Net->f_TxPause = false;
  Do(snc_TxRequest, b);
  EXPECT_EQ(Net->f_TxHolder, b);
  EXPECT_EQ(b->Out, Approval(b->f_ListPos));
}

// ---------------------------------------------------------------------------
// Timing

TEST_F(TxTest, HolderSendingFasterThanRealTimeIsDisconnected)
{
  Make();
  TFakeClient *a = Join("a@example.org");
  Join("b@example.org");
  Do(snc_TxRequest, a);
  // Five long frames (1 s of sound) every 200 ms: the balance grows by
  // 800 ms per 200 ms until it exceeds 8 s + 3 s.
  int32_t elapsed = 0;
  while (!a->Terminated() && elapsed < 10000) {
    Svc.Tick += 200;
    elapsed += 200;
    for (int i = 0; i < 5; ++i) Do(snc_TxSoundLong, a, SoundFrame('s', 325));
  }
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_TxTooFast);
  // The balance is checked at the first frame of each period: 800 ms per
  // period before it, so the 15th period's check is the first beyond 11 s.
  EXPECT_EQ(elapsed, 3000);
  EXPECT_EQ(Net->f_TxHolder, a);  // kept until its disconnect is handled
}

TEST_F(TxTest, SilentHolderBanksNoCreditForABurst)
{
  Make();
  TFakeClient *a = Join("a@example.org");
  Do(snc_TxRequest, a);
  // A minute without sound, the tick checking the holder meanwhile.
  for (int i = 0; i < 120; ++i) Tick();
  EXPECT_EQ(Net->f_TxBalance, -int64_t(Net->f_TxAllowance));
  EXPECT_EQ(Net->f_TxHolder, a);  // silence is never punished
  // Then a burst far beyond real time: stopped after the allowance twice
  // over (the lag it may make up plus the lead it may take), not after a
  // minute's worth.
  int frames = 0;
  while (!a->Terminated() && frames < 1000) {
    Svc.Tick += 1;
    Do(snc_TxSoundLong, a, SoundFrame('s', 325));
    ++frames;
  }
  EXPECT_TRUE(a->Terminated());
  EXPECT_LT(frames, 2 * 11000 / 199 + 3);
}

TEST_F(TxTest, MaximumSpeechTimeReleasesOnlyWithSpeechLimit)
{
  for (bool limit : {true, false}) {
    auto rec = MakeRec();
    rec.Options.SpeechLimit = limit;
    rec.Options.MaxSpeechTime = 1000;
    Make(rec);
    TFakeClient *a = Join("a@example.org");
    TFakeClient *b = Join("b@example.org");
    Do(snc_TxRequest, a);
    ClearAll({a, b});
    Tick();  // 500 ms
    EXPECT_EQ(Net->f_TxHolder, a);
    Net->f_LastAudioTime = Svc.Tick;  // no silence fill in this test
    Tick();  // 1000 ms: the limit
    if (limit) {
      EXPECT_EQ(Net->f_TxHolder, nullptr);
      EXPECT_EQ(a->Take(), std::vector<std::string>({std::string(1, '\0')}));
      EXPECT_EQ(b->Take(), std::vector<std::string>({std::string(1, '\0')}));
      // A frame after the release is not relayed.
      Do(snc_TxSoundLong, a, SoundFrame('s', 325));
      EXPECT_EQ(b->Out, "");
    } else {
      EXPECT_EQ(Net->f_TxHolder, a);
    }
  }
}

// ---------------------------------------------------------------------------
// Relay

TEST_F(TxTest, LongFrameReachesEachListenerInItsVariant)
{
  Make();
  TFakeClient *talker = Join("t@example.org");
  TFakeClient *classic = Join("c@example.org");
  TFakeClient *aggr = Join("g@example.org", zcs_AggregateList);
  TFakeClient *ext = Join("e@example.org", zcs_ExtendedList | zcs_ListDIFF);
  TFakeClient *shortOnly = Join("s@example.org", zcs_ExtendedList | zcs_ListDIFF | zcs_ShortFrames);
  TFakeClient *deaf = Join("d@example.org", zcs_NoServerSounds);
  Do(snc_TxRequest, talker);
  ClearAll({talker, classic, aggr, ext, shortOnly, deaf});

  const std::string gsm(325, '\x5A');
  Do(snc_TxSoundLong, talker, std::string(3, '\0') + gsm);
  const uint16_t pos = talker->f_ListPos;
  const std::string withPos = Bytes({0x02, pos >> 8, pos & 0xFF}) + gsm;
  EXPECT_EQ(classic->Out, withPos);
  EXPECT_EQ(ext->Out, withPos);
  EXPECT_EQ(aggr->Out, Bytes({0x02, 0, 1}) + gsm);
  EXPECT_EQ(shortOnly->Out, "");
  EXPECT_EQ(deaf->Out, "");
  EXPECT_EQ(talker->Out, "");

  // Frames from anybody but the holder, or from a muted holder, are dropped.
  ClearAll({classic});
  Do(snc_TxSoundLong, ext, SoundFrame('x', 325));
  talker->StatusOr(zcs_Muted);
  Do(snc_TxSoundLong, talker, SoundFrame('y', 325));
  EXPECT_EQ(classic->Out, "");
}

TEST_F(TxTest, FrameCarriedInItsRecordIsRelayedFromThere)
{
  // A client connection reads a frame into the record's own buffer; the
  // relay writes the header there and sends from it. The aggregated-list
  // variant is made once per frame, when its first client comes, and never
  // carries an earlier frame.
  Make();
  TFakeClient *talker = Join("t@example.org");
  TFakeClient *classic = Join("c@example.org");
  TFakeClient *aggr1 = Join("g@example.org", zcs_AggregateList);
  TFakeClient *aggr2 = Join("h@example.org", zcs_AggregateList);
  TFakeClient *shortL = Join("s@example.org", zcs_ExtendedList | zcs_ListDIFF | zcs_ShortFrames);
  Do(snc_TxRequest, talker);
  ClearAll({talker, classic, aggr1, aggr2, shortL});
  const uint16_t pos = talker->f_ListPos;
  for (char fill : {'a', 'b'}) {
    TZAVSVCNetQueueRecord rec(snc_TxSoundLong);
    rec.f_SourceId = talker->f_ContextId;
    rec.f_FrameLen = ZAVSoundLongSize;
    std::memset(rec.f_Frame, 0x77, 3);  // whatever the spare bytes hold
    std::memset(rec.f_Frame + 3, fill, ZAVGsmLongBytes);
    Svc.Tick += ZAVSoundLongMs;
    Net->f_Now = Svc.Tick;
    Net->_CmdTxSoundLong(&rec);
    const std::string gsm(ZAVGsmLongBytes, fill);
    EXPECT_EQ(classic->Out, Bytes({0x02, pos >> 8, pos & 0xFF}) + gsm) << fill;
    EXPECT_EQ(aggr1->Out, Bytes({0x02, 0, 1}) + gsm) << fill;
    EXPECT_EQ(aggr2->Out, Bytes({0x02, 0, 1}) + gsm) << fill;
    EXPECT_EQ(shortL->Out, "") << fill;
    EXPECT_EQ(std::string(rec.f_Frame, 3), Bytes({0x02, pos >> 8, pos & 0xFF}));
    ClearAll({classic, aggr1, aggr2});
  }
  // A frame of the wrong length for its command is dropped.
  TZAVSVCNetQueueRecord bad(snc_TxSoundLong);
  bad.f_SourceId = talker->f_ContextId;
  bad.f_FrameLen = ZAVSoundShortSize;
  std::memset(bad.f_Frame, 'z', size_t(ZAVSoundShortSize));
  Net->_CmdTxSoundLong(&bad);
  EXPECT_EQ(classic->Out, "");
}

TEST_F(TxTest, ShortFramesAreAssembledForLongFrameClients)
{
  Make();
  TFakeClient *talker = Join("t@example.org", zcs_ExtendedList | zcs_ListDIFF | zcs_ShortFrames);
  TFakeClient *shortL = Join("s@example.org", zcs_ExtendedList | zcs_ListDIFF | zcs_ShortFrames);
  TFakeClient *longL = Join("l@example.org");
  TFakeClient *aggr = Join("g@example.org", zcs_AggregateList);
  // A long-frame cache client learns the speaker with the first assembled
  // frame.
  TFakeClient *cacheL = Join("c@example.org", zcs_CacheList | zcs_UTF8 | zcs_ExtendedList | zcs_ListDIFF);
  Do(snc_TxRequest, talker);
  ClearAll({talker, shortL, longL, aggr, cacheL});

  std::string gsm[12];
  for (int i = 0; i < 12; ++i) {
    gsm[i] = std::string(65, char('a' + i));
    Svc.Tick += 40;
    Do(snc_TxSoundShort, talker, std::string(3, '\0') + gsm[i]);
  }
  Do(snc_RxRequest, talker);

  const uint16_t pos = talker->f_ListPos;
  const std::string hdrS = Bytes({0x81, pos >> 8, pos & 0xFF});
  const std::string hdrL = Bytes({0x02, pos >> 8, pos & 0xFF});
  const std::string silence(reinterpret_cast<const char *>(ZAVSilenceBlock), 65);
  std::vector<std::string> wantShort, wantLong, wantAggr;
  for (int i = 0; i < 12; ++i) wantShort.push_back(hdrS + gsm[i]);
  wantShort.push_back(std::string(1, '\0'));  // end of transmission
  const std::string long1 = gsm[0] + gsm[1] + gsm[2] + gsm[3] + gsm[4];
  const std::string long2 = gsm[5] + gsm[6] + gsm[7] + gsm[8] + gsm[9];
  const std::string long3 = gsm[10] + gsm[11] + silence + silence + silence;
  wantLong = {hdrL + long1, hdrL + long2, hdrL + long3, std::string(1, '\0')};
  const std::string hdr1 = Bytes({0x02, 0, 1});
  wantAggr = {hdr1 + long1, hdr1 + long2, hdr1 + long3, std::string(1, '\0')};
  EXPECT_EQ(shortL->Take(), wantShort);
  EXPECT_EQ(longL->Take(), wantLong);
  EXPECT_EQ(aggr->Take(), wantAggr);
  const std::string def = "\x91" "00" + talker->f_ListLineV1U, sel = "\x92" "00\r\n";
  wantLong.insert(wantLong.begin(), {def, sel});
  EXPECT_EQ(cacheL->Take(), wantLong);
  EXPECT_EQ(Net->f_ShortCount, 0);

  // A long-frame holder's short frames are dropped.
  Do(snc_TxRequest, longL);
  Do(snc_TxSoundShort, longL, SoundFrame('z', 65));
  EXPECT_EQ(shortL->Out, "");
  EXPECT_EQ(Net->f_ShortCount, 0);
}

TEST_F(TxTest, CacheClientsGetTheSpeakerDefinitionOncePerSlot)
{
  Make();
  const uint32_t cache = zcs_CacheList | zcs_UTF8 | zcs_ExtendedList | zcs_ListDIFF;
  TFakeClient *talker = Join("t@example.org");
  TFakeClient *c1 = Join("c@example.org", cache);
  TFakeClient *cs = Join("s@example.org", cache | zcs_ShortFrames);
  Do(snc_TxRequest, talker);
  ClearAll({talker, c1, cs});
  const int32_t slot = talker->f_CacheSlot;
  ASSERT_EQ(slot, 0);  // the first slot taken is 0

  const std::string def = "\x91" "00" + talker->f_ListLineV1U;
  const std::string sel = "\x92" "00\r\n";
  const std::string gsm(325, 'g');
  const uint16_t pos = talker->f_ListPos;
  const std::string msg = Bytes({0x02, pos >> 8, pos & 0xFF}) + gsm;
  Do(snc_TxSoundLong, talker, std::string(3, '\0') + gsm);
  Do(snc_TxSoundLong, talker, std::string(3, '\0') + gsm);
  EXPECT_EQ(c1->Take(), std::vector<std::string>({def, sel, msg, msg}));
  // A short-frame cache client hears nothing of a long-frame talker, but
  // learns who talks.
  EXPECT_EQ(cs->Take(), std::vector<std::string>({def, sel}));

  // The next transmission of the same speaker: only the sound.
  Do(snc_RxRequest, talker);
  Do(snc_TxRequest, talker);
  ClearAll({talker, c1, cs});
  Do(snc_TxSoundLong, talker, std::string(3, '\0') + gsm);
  EXPECT_EQ(c1->Take(), std::vector<std::string>({msg}));
}

TEST_F(TxTest, ThirtyThirdSpeakerTakesTheLeastRecentlyUsedSlot)
{
  Make();
  const uint32_t cache = zcs_CacheList | zcs_UTF8 | zcs_ExtendedList | zcs_ListDIFF;
  TFakeClient *listener = Join("listener@example.org", cache);
  std::vector<TFakeClient *> speakers;
  for (int i = 0; i < 33; ++i) speakers.push_back(Join("sp" + std::to_string(100 + i) + "@example.org"));
  const std::string gsm(325, 'g');
  for (int i = 0; i < 32; ++i) {
    Do(snc_TxRequest, speakers[size_t(i)]);
    Do(snc_TxSoundLong, speakers[size_t(i)], std::string(3, '\0') + gsm);
    Do(snc_RxRequest, speakers[size_t(i)]);
  }
  EXPECT_EQ(Net->f_CacheFreeCount, 0);
  EXPECT_EQ(listener->f_CacheReceived[0], 0xFFFFFFFFu);
  // The first speaker talks again: its slot becomes the most recent one.
  Do(snc_TxRequest, speakers[0]);
  Do(snc_RxRequest, speakers[0]);
  listener->Out.clear();

  // The 33rd takes the slot of the second (least recently used now).
  const int32_t slot = speakers[1]->f_CacheSlot;
  Do(snc_TxRequest, speakers[32]);
  EXPECT_EQ(speakers[32]->f_CacheSlot, slot);
  EXPECT_EQ(speakers[1]->f_CacheSlot, -1);
  Do(snc_TxSoundLong, speakers[32], std::string(3, '\0') + gsm);
  const std::vector<std::string> got = listener->Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::string("\x91") + HexBerPutNumber(uint32_t(slot)) + speakers[32]->f_ListLineV1U);
  EXPECT_EQ(got[1], std::string("\x92") + HexBerPutNumber(uint32_t(slot)) + "\r\n");
  EXPECT_EQ(uint8_t(got[2][0]), zsm_SoundLong);
}

TEST_F(TxTest, ListenerGetsTheSpeakersDefinitionAfterAnotherWasBuilt)
{
  Make();
  const uint32_t cache = zcs_CacheList | zcs_UTF8 | zcs_ExtendedList | zcs_ListDIFF;
  TFakeClient *talker = Join("t@example.org");
  TFakeClient *writer = Join("w@example.org");
  TFakeClient *late = Join("l@example.org", cache);
  Do(snc_TxRequest, talker);
  // A public message activates its sender in the cache meanwhile; the
  // definition built last is then the sender's.
  Net->_ActivateCacheContext(writer);
  ASSERT_EQ(Net->f_CacheDefSlot, writer->f_CacheSlot);
  late->Out.clear();
  Do(snc_TxSoundLong, talker, SoundFrame('g', 325));
  const std::vector<std::string> got = late->Take();
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0], std::string("\x91") + HexBerPutNumber(uint32_t(talker->f_CacheSlot)) + talker->f_ListLineV1U);
}

TEST_F(TxTest, LeavingClientGivesItsSlotBack)
{
  Make();
  const uint32_t cache = zcs_CacheList | zcs_UTF8 | zcs_ExtendedList | zcs_ListDIFF;
  TFakeClient *talker = Join("t@example.org");
  TFakeClient *listener = Join("l@example.org", cache);
  Do(snc_TxRequest, talker);
  Do(snc_TxSoundLong, talker, SoundFrame('g', 325));
  const int32_t slot = talker->f_CacheSlot;
  EXPECT_TRUE(listener->f_CacheReceived[0] & (1u << slot));
  Net->ReleaseTX_IfEqual(talker);
  Net->_DeactivateCacheContext(talker);
  EXPECT_EQ(talker->f_CacheSlot, -1);
  EXPECT_EQ(Net->f_CacheFreeCount, 32);
  EXPECT_EQ(Net->f_CacheSortCount, 0);
  EXPECT_FALSE(listener->f_CacheReceived[0] & (1u << slot));
  // Bookkeeping out of step is reported, not followed.
  talker->f_CacheSlot = 5;
  EXPECT_THROW(Net->_DeactivateCacheContext(talker), Exception);
}

TEST_F(TxTest, FailingListenerIsEndedAloneAndLogged)
{
  Make();
  TFakeClient *talker = Join("t@example.org");
  TFakeClient *bad = Join("b@example.org");
  TFakeClient *good = Join("g@example.org");
  Do(snc_TxRequest, talker);
  bad->FailWrites = true;
  bad->FailQueues = true;
  good->Out.clear();
  Do(snc_TxSoundLong, talker, SoundFrame('g', 325));
  EXPECT_TRUE(bad->Terminated());
  EXPECT_EQ(bad->GetDisconnectCause(), zsdc_ServInternalError);
  EXPECT_EQ(good->Out.size(), 328u);
  EXPECT_TRUE(Svc.Logged("ERROR: Net #0 \"Net01\": TZAVServNetwork._SendSound: Exception: write refused"));
}

// ---------------------------------------------------------------------------
// The tick

TEST_F(TxTest, SilentHolderGetsSilenceRelayedNeverAReleaseForIt)
{
  Make();
  TFakeClient *talker = Join("t@example.org");
  TFakeClient *classic = Join("c@example.org");
  TFakeClient *aggr = Join("g@example.org", zcs_AggregateList);
  TFakeClient *shortL = Join("s@example.org", zcs_ExtendedList | zcs_ListDIFF | zcs_ShortFrames);
  TFakeClient *ack = Join("a@example.org", zcs_ExtendedList | zcs_ListDIFF | zcs_SoundAck);
  TFakeClient *deaf = Join("d@example.org", zcs_NoServerSounds);
  Do(snc_TxRequest, talker);
  ClearAll({talker, classic, aggr, shortL, ack, deaf});
  Tick();  // 500 ms without sound: nothing yet but the deaf client's keep-alive
  EXPECT_EQ(classic->Out, "");
  EXPECT_EQ(deaf->Out, std::string(1, '\0'));
  deaf->Out.clear();
  Tick();  // 1000 ms: silence in the talker's name
  const uint16_t pos = talker->f_ListPos;
  const std::string silence(reinterpret_cast<const char *>(ZAVSilenceBlock), 65);
  std::string five;
  for (int i = 0; i < 5; ++i) five += silence;
  EXPECT_EQ(classic->Out, Bytes({0x02, pos >> 8, pos & 0xFF}) + five);
  EXPECT_EQ(aggr->Out, Bytes({0x02, 0, 1}) + five);
  EXPECT_EQ(shortL->Out, Bytes({0x81, pos >> 8, pos & 0xFF}) + silence);
  EXPECT_EQ(ack->Out, "\x89");
  EXPECT_EQ(deaf->Out, std::string(1, '\0'));
  EXPECT_EQ(talker->Out, "");
  EXPECT_EQ(Net->f_TxHolder, talker);
}

// ---------------------------------------------------------------------------
// Message layouts

TEST(ServerMessages, SizeFollowsFromTheKind)
{
  const std::string tlv = "00" "5" "02NN" "6" "02CT" "3" "02BC" "2" "02ON" "8" "02ID" "4" "00" "\r\n";
  struct Case {
    const char *name;
    std::string msg;
  } cases[] = {
      {"keep-alive", std::string(1, '\0')},
      {"extended keep-alive", "\x89"},
      {"approval", Bytes({1, 0, 7})},
      {"long sound", Bytes({2, 0, 1}) + std::string(325, '\r')},
      {"short sound", Bytes({0x81, 0, 1}) + std::string(65, '\n')},
      {"classic list", Bytes({3, 0, 0}) + "2\r\n<S>0</S>a\r\n<S>0</S>b\r\n"},
      {"text", "\x04" "3\r\nID\r\nhello\r\nA\r\n"},
      {"networks", "\x05" "02\r\nLobby\r\nNet01\r\n"},
      {"admins", "\x06" "1\r\nline\r\n"},
      {"modes", "\x0A" "2\r\n0\r\n1\r\n"},
      {"notice", "\x0B" "1\r\nnotice\r\n"},
      {"count", "\x82" "17\r\n"},
      {"UTF-8 list", Bytes({0x83, 0, 1}) + "2\r\n" + tlv + tlv},
      {"difference", Bytes({0x84, 0, 0}) + "000004\r\n" + "0000+" + tlv + "0001=" + tlv + "0002-3\r\n" + "0000*05\r\n"},
      {"UTF-8 text", "\x85" "3\r\nID\r\ntext\r\nP\r\n"},
      {"UTF-8 notice", "\x8A" "1\r\nn\r\n"},
      {"access list", "\x8B" "0\r\n"},
      {"speaker info", "\x8E" + tlv},
      {"messenger info", "\x8F" + tlv},
      {"net change", "\x90<NT>x</NT>\r\n"},
      {"slot definition", "\x91" "1F" + tlv},
      {"speaker select", "\x92" "1F\r\n"},
      {"messenger select", "\x93" "00\r\n"},
  };
  for (const Case &c : cases) {
    // Complete: its own size, even with the next message behind it.
    EXPECT_EQ(ZAVServerMessageSize(c.msg), int32_t(c.msg.size())) << c.name;
    EXPECT_EQ(ZAVServerMessageSize(c.msg + std::string(1, '\0')), int32_t(c.msg.size())) << c.name;
    // Every proper beginning is incomplete, never a message of its own.
    for (size_t n = 1; n < c.msg.size(); ++n)
      EXPECT_EQ(ZAVServerMessageSize(std::string_view(c.msg).substr(0, n)), 0) << c.name << " cut at " << n;
  }
  // A field value may hold line ends; the TLV length carries it.
  const std::string crlfValue = "\x8E" "00" "4" "02\r\n" "\r\n";
  EXPECT_EQ(ZAVServerMessageSize(crlfValue), int32_t(crlfValue.size()));
  for (const std::string &bad : {std::string("\x0C"), std::string("\x82x\r\n"), std::string("\x04\r\n"),
                                 Bytes({0x84, 0, 0}) + "00000x\r\n", std::string("\x91" "ZZ")})
    EXPECT_EQ(ZAVServerMessageSize(bad), -1) << int(uint8_t(bad[0]));
}

TEST(ServerMessages, CacheMessageBuilders)
{
  std::string out;
  ZAVBuildCacheDefMsg(out, 31, "AB\r\n");
  EXPECT_EQ(out, "\x91" "1FAB\r\n");
  ZAVBuildCacheSelMsg(out, zsm_SpeakerSel, 0);
  EXPECT_EQ(out, "\x92" "00\r\n");
  ZAVBuildCacheSelMsg(out, zsm_MessengerSel, 10);
  EXPECT_EQ(out, "\x93" "0A\r\n");
}

}  // namespace
