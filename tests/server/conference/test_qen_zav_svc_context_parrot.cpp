// The parrot: identity, recording and replay against a fake network and an
// injected tick, and its "start"/"stop" messages.
#include <gtest/gtest.h>

#include <memory>

#include "qen_zav_keys.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_context_parrot.h"
#include "zav_fake_ctx_env.h"

namespace {

// A full-size frame of ZAVParrotFrameBytes bytes with a fixed three-byte head, the rest filled
// with one byte, so each replayed frame can be matched back to the one sent.
std::string LongFrame(uint8_t fill)
{
  std::string f(ZAVParrotFrameBytes, char(fill));
  f[0] = 0x02;
  f[1] = 0;
  f[2] = 3;
  return f;
}

// A text message as the parrot receives it: the kind byte, the "3" line, a sender id, the text and
// the closing "A" line, each ended by CRLF. The parrot's replies use the same layout with its own
// id.
std::string TextMessage(const std::string &text, char kind = 0x04)
{
  return std::string(1, kind) + "3\r\nSENDERID\r\n" + text + "\r\nA\r\n";
}

class ParrotContextTest : public ::testing::Test {
 protected:
  // The parrot is enabled, with a 2000 ms pause before replay and two replays of each recording.
  void SetUp() override
  {
    net = env.AddNet("Test");
    net->Options.Parrot.ParrotEnable = true;
    net->Options.Parrot.ParrotPause = 2000;
    net->Options.Parrot.ParrotRepeatCount = 2;
  }
  // The parrot keeps the network's parrot options in f_Options, so tests call Make again after
  // changing an option.
  void Make() { parrot = std::make_unique<TZAVSVCContextParrot>(&env, net->Ptr(), nullptr); }
  void Send(const std::string &m, uint32_t tick)
  {
    // The clock is set before the bytes arrive, so anything the parrot stamps with the current
    // tick gets this value.
    env.Tick = tick;
    parrot->vSendBytes(m.data(), int32_t(m.size()));
  }
  int Count(int32_t code) const
  {
    // Counts the posts made to the environment with the given command.
    int n = 0;
    for (const auto &p : env.Posts) n += p.Command == code;
    return n;
  }
  // The payloads of the sound posts, in the order the parrot made them.
  std::vector<std::string> Frames() const
  {
    std::vector<std::string> v;
    for (const auto &p : env.Posts)
      if (p.Command == TFakeCtxEnv::kSound) v.push_back(p.S1);
    return v;
  }
  TFakeCtxEnv env;
  TFakeNet *net = nullptr;
  std::unique_ptr<TZAVSVCContextParrot> parrot;
};

TEST_F(ParrotContextTest, Identity)
{
  Make();
  // The whole status word is pinned.
  EXPECT_EQ(parrot->Status(), 0x300D20u);
  // The parrot has a fixed identity made from " ", and a sort key made from " 0".
  EXPECT_EQ(parrot->f_Id, ZAVSourceIdFromString(" "));
  EXPECT_EQ(parrot->f_SortKey, MakeTextSortKeyBE(" 0"));
  // It starts past the handshake, so no handshake line is needed.
  EXPECT_EQ(parrot->f_InputState, zis_HandshakeSeen);
  EXPECT_EQ(parrot->f_ClientType, clt_PC);
  EXPECT_EQ(parrot->f_Network, net->Ptr());
  EXPECT_EQ(parrot->f_ListLineV0, "<S>0</S><M>0</M><NN>The tree</NN><CT>The branch</CT><BC>Parrot</BC><CL>2</CL>"
                                  "<ON>The Parrot</ON><ID>" + parrot->f_Id + "</ID><DS>Talkative bird</DS>\r\n");
  EXPECT_EQ(parrot->f_ListLineV1U.substr(0, 2), "20");
  EXPECT_EQ(parrot->f_TextsU[zct_CityU], u"The branch");
  EXPECT_EQ(parrot->f_TextsU[zct_Callsign], u"The Parrot");
  EXPECT_EQ(parrot->f_Options.ParrotPause, 2000);
  std::string peer;
  parrot->vGetPeerText(peer);
  EXPECT_EQ(peer, "Parrot");
  // A worker step on it returns zssr_DeleteError, and a timeout check returns true.
  TZAVSVCWorkerStepRec step;
  EXPECT_EQ(parrot->vExecStep(step), zssr_DeleteError);
  EXPECT_TRUE(parrot->ExecTimeout(step));
}

TEST_F(ParrotContextTest, RecordsAndReplaysInRealTime)
{
  Make();
  // Five frames 200 ms apart, sent from 1000 to 1800.
  for (int i = 0; i < 5; ++i) Send(LongFrame(uint8_t(0x10 + i)), 1000 + uint32_t(i) * 200);
  EXPECT_EQ(parrot->f_State, zps_Recording);
  EXPECT_EQ(parrot->f_FrameCount, 5);
  // 1000 ms for five frames, or 200 ms per frame, the pace the replay keeps below.
  EXPECT_EQ(parrot->f_RecordedMs, 1000);
  // A one-byte 0 message ends the recording, and the parrot then waits out its pause.
  Send(std::string(1, '\0'), 2000);
  EXPECT_EQ(parrot->f_State, zps_Waiting);

  // The pause runs 2000 ms from the end at 2000, so nothing is asked for before 4000.
  parrot->ParrotHeartBeat(3999);
  EXPECT_EQ(Count(TFakeCtxEnv::kTx), 0) << "the pause is not over";
  parrot->ParrotHeartBeat(4000);
  // The transmitter is requested again on each heartbeat until a grant arrives, hence 2 requests
  // by 4100.
  parrot->ParrotHeartBeat(4100);
  EXPECT_EQ(Count(TFakeCtxEnv::kTx), 2) << "asked on every tick until granted";

  // A one-byte 1 message is the grant. Replay starts and the first frame goes out at once.
  Send(std::string(1, '\x01'), 4200);
  EXPECT_EQ(parrot->f_State, zps_Replaying);
  EXPECT_EQ(Frames().size(), 1u) << "the first frame goes at once";
  std::vector<size_t> sentAt;
  // Heartbeats come every 100 ms up to 7000, and a frame goes every 200 ms: 4400, 4600 and so on,
  // with the tenth, the last of the second replay, at 6000.
  for (uint32_t t = 4300; t <= 7000; t += 100) {
    parrot->ParrotHeartBeat(t);
    sentAt.push_back(Frames().size());
  }
  // One frame per 200 ms: 2 replays of 5 frames.
  EXPECT_EQ(sentAt[0], 1u);  // 4300
  EXPECT_EQ(sentAt[1], 2u);  // 4400
  EXPECT_EQ(sentAt[3], 3u);  // 4600
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(frames[i], LongFrame(uint8_t(0x10 + i % 5))) << i;
  // After the last replay the recording is dropped, the parrot goes idle, and it releases the
  // transmitter with exactly one post, the final one.
  EXPECT_EQ(parrot->f_State, zps_Idle);
  EXPECT_EQ(parrot->f_FrameCount, 0);
  EXPECT_EQ(parrot->FrameStoreSize(), 0);
  EXPECT_EQ(Count(TFakeCtxEnv::kRx), 1);
  EXPECT_EQ(env.Posts.back().Command, TFakeCtxEnv::kRx);
}

TEST_F(ParrotContextTest, TransmitterTakenAwayEndsTheReplay)
{
  Make();
  // Two frames, the end at 400, then a grant at 3000 with no heartbeat in between: the grant alone
  // starts the replay.
  Send(LongFrame(1), 100);
  Send(LongFrame(2), 300);
  Send(std::string(1, '\0'), 400);
  Send(std::string(1, '\x01'), 3000);
  ASSERT_EQ(parrot->f_State, zps_Replaying);
  // A 0 byte during replay takes the transmitter away. The replay stops, the recording is dropped
  // and the release is posted once.
  Send(std::string(1, '\0'), 3100);
  EXPECT_EQ(parrot->f_State, zps_Idle);
  EXPECT_EQ(parrot->f_FrameCount, 0);
  EXPECT_EQ(Count(TFakeCtxEnv::kRx), 1);
  // A grant while idle is ignored; a grant without frames ends at once.
  Send(std::string(1, '\x01'), 3200);
  EXPECT_EQ(Count(TFakeCtxEnv::kRx), 1);
}

TEST_F(ParrotContextTest, WhatIsNotRecorded)
{
  // 1000 ms caps a recording at 5 frames of 200 ms.
  net->Options.Parrot.ParrotMaxRecordTime = 1000;
  Make();
  // A 68-byte frame starting with 0x81; it does not start a recording.
  std::string shortFrame(68, '\x05');
  shortFrame[0] = char(0x81);
  Send(shortFrame, 10);
  EXPECT_EQ(parrot->f_State, zps_Idle) << "short frames are not recorded";
  // A full frame cut to 100 bytes is not copied either.
  Send(LongFrame(1).substr(0, 100), 20);
  EXPECT_EQ(parrot->f_FrameCount, 0) << "a cut message is not copied";
  // Of eight frames only five fit the cap, while f_FrameSlots reads 50.
  for (int i = 0; i < 8; ++i) Send(LongFrame(uint8_t(i)), 100 + uint32_t(i));
  EXPECT_EQ(parrot->f_FrameCount, 5) << "the recording stops at ParrotMaxRecordTime";
  EXPECT_EQ(parrot->f_FrameSlots, 50);
  // End without frames: idle again.
  Make();
  Send(shortFrame, 10);
  Send(std::string(1, '\0'), 20);
  EXPECT_EQ(parrot->f_State, zps_Idle);
}

TEST_F(ParrotContextTest, LongRecordingUsesChunks)
{
  // 300000 ms allows 1500 frames of 200 ms, so the last 100 of the 1600 sent are dropped.
  net->Options.Parrot.ParrotMaxRecordTime = 300000;
  Make();
  for (int i = 0; i < 1600; ++i) Send(LongFrame(uint8_t(i)), uint32_t(i));
  EXPECT_EQ(parrot->f_FrameCount, 1500);
  EXPECT_EQ(parrot->f_FrameSlots, 1500);
  // The last kept frame is checked by content: uint8_t(1499) is 219, so the fill proves it is
  // frame 1499 and not an earlier one.
  EXPECT_EQ(parrot->_Frame(1499), LongFrame(uint8_t(1499)));
}

// One row per text message: start/stop option, talkativeness before, the text, the expected reply
// and talkativeness after.
struct TCommandCase {
  const char *Name;
  bool StartStop;
  bool Talkative;
  std::string Text;
  const char *Reply;  // null: no reply
  bool TalkativeAfter;
};

TEST_F(ParrotContextTest, StartAndStopMessages)
{
  // Commands ignore case and surrounding blanks. With start/stop disabled a stop is refused and
  // talkativeness kept. Text that is no command gets no answer at all.
  const TCommandCase cases[] = {
      {"stop", true, true, "stop", "Parrot is stopped. Type message \"start\" to start parrot.", false},
      {"stop again", true, false, "STOP", "Parrot is stopped already. Type message \"start\" to start parrot.", false},
      {"start", true, false, " start ", "Parrot is started. Type message \"stop\" to stop parrot.", true},
      {"start again", true, true, "Start", "Parrot is started already. Type message \"stop\" to stop parrot.", true},
      {"cannot stop", false, true, "stop", "Parrot can not be stopped.", true},
      {"started already", false, true, "start", "Parrot is started already.", true},
      {"other text", true, true, "hello", nullptr, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    net->Options.Parrot.ParrotStartStopEnable = c.StartStop;
    Make();
    // Posts made during construction are cleared, so only the reply is counted.
    env.Posts.clear();
    parrot->f_Talkative = c.Talkative;
    // Every answered command bumps the revision by one, even when the state stays the same.
    const int32_t revision = parrot->f_LineRevision;
    Send(TextMessage(c.Text), 50);
    EXPECT_EQ(parrot->f_Talkative, c.TalkativeAfter);
    if (!c.Reply) {
      EXPECT_TRUE(env.Posts.empty());
      continue;
    }
    // A reply is two posts: a line rebuild, then the message, sent with the parrot's id as its
    // sender.
    ASSERT_EQ(env.Posts.size(), 2u);
    EXPECT_EQ(env.Posts[0].Command, TFakeCtxEnv::kRebuild);
    EXPECT_EQ(env.Posts[1].Command, TFakeCtxEnv::kMessage);
    const std::string reply = c.Reply;
    EXPECT_EQ(env.Posts[1].S2, "\x04" "3\r\n" + parrot->f_Id + "\r\n" + reply + "\r\nA\r\n");
    // A1 is the offset of the closing "A" in the message.
    EXPECT_EQ(env.Posts[1].S2[size_t(env.Posts[1].A1)], 'A');
    EXPECT_EQ(parrot->f_LineRevision, revision + 1);
    EXPECT_NE(parrot->Status() & zcs_LineChanged, 0u);
    // The description, and with it the classic list line, tells a talkative bird from a silent
    // one.
    const std::string ds = c.TalkativeAfter ? "Talkative bird" : "Silent bird";
    EXPECT_EQ(parrot->f_Description, ds);
    EXPECT_NE(parrot->f_ListLineV0.find("<DS>" + ds + "</DS>"), std::string::npos);
  }
}

TEST_F(ParrotContextTest, StopDiscardsAndSilencesRecording)
{
  net->Options.Parrot.ParrotStartStopEnable = true;
  Make();
  Send(LongFrame(1), 10);
  // Kind 0x85 is read as a text too. The stop drops the frame already recorded.
  Send(TextMessage("stop", char(0x85)), 20);
  EXPECT_EQ(parrot->f_FrameCount, 0);
  Send(LongFrame(2), 30);
  EXPECT_EQ(parrot->f_FrameCount, 0) << "a silent bird records nothing";
  // After start, recording works again.
  Send(TextMessage("start"), 40);
  Send(LongFrame(3), 50);
  EXPECT_EQ(parrot->f_FrameCount, 1);
  // Without the option a stop changes nothing about the recording.
  net->Options.Parrot.ParrotStartStopEnable = false;
  // With start/stop disabled, both frames are kept across the stop.
  Make();
  Send(LongFrame(1), 10);
  Send(TextMessage("stop"), 20);
  Send(LongFrame(2), 30);
  EXPECT_EQ(parrot->f_FrameCount, 2);
}

TEST_F(ParrotContextTest, StateMessagesAndDisabledReplies)
{
  net->Options.Parrot.ParrotStartStopEnable = true;
  Make();
  // The state message has the same layout as a reply; its text depends on start/stop and
  // talkativeness.
  ASSERT_NE(parrot->_GetStateMessage(), nullptr);
  EXPECT_EQ(*parrot->_GetStateMessage(),
            "\x04" "3\r\n" + parrot->f_Id + "\r\nParrot is started. Type message \"stop\" to stop parrot.\r\nA\r\n");
  parrot->f_Talkative = false;
  EXPECT_NE(parrot->_GetStateMessage()->find("Parrot is stopped. Type"), std::string::npos);
  net->Options.Parrot.ParrotStartStopEnable = false;
  Make();
  // Without start/stop, the text carries no instruction.
  EXPECT_NE(parrot->_GetStateMessage()->find("\r\nParrot is started.\r\n"), std::string::npos);
  net->Options.Parrot.ParrotMessageDisable = true;
  Make();
  // With messages disabled there is no state message. A command still rebuilds the line but sends
  // nothing.
  EXPECT_EQ(parrot->_GetStateMessage(), nullptr);
  Send(TextMessage("start"), 10);
  EXPECT_EQ(Count(TFakeCtxEnv::kMessage), 0);
  EXPECT_EQ(Count(TFakeCtxEnv::kRebuild), 1);
  // Too short to be a command.
  Send(std::string("\x04" "3\r\n", 4), 20);
  EXPECT_EQ(Count(TFakeCtxEnv::kRebuild), 1);
}

TEST_F(ParrotContextTest, WaitingWithoutFramesGoesIdle)
{
  Make();
  // Waiting is forced without any recorded frame. A heartbeat returns to idle without asking for
  // the transmitter.
  parrot->f_State = zps_Waiting;
  parrot->ParrotHeartBeat(10);
  EXPECT_EQ(parrot->f_State, zps_Idle);
  EXPECT_TRUE(env.Posts.empty());
}

}  // namespace
