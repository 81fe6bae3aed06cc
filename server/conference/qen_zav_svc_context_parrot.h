// The parrot: a client context without a socket that sits in its network
// like a listening client, records the next transmission it hears and,
// after a pause, transmits it back, so that a user can hear how they sound.
// Text messages "start" and "stop" switch recording on and off when the
// network allows it.
//
// It lives on the heartbeat thread only: the network delivers to it what it
// would send to a client (vSendBytes), the heartbeat drives its timing
// (ParrotHeartBeat), and it acts on the network only through the records a
// client's lines would post.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "qen_zav_svc_context.h"
#include "qen_zav_svc_netoptions.h"

// One chunk of recorded frames.
inline constexpr int32_t ZAVParrotChunkFrames = 50;
inline constexpr int32_t ZAVParrotMaxChunks = 30;
inline constexpr int32_t ZAVParrotMaxFrames = ZAVParrotChunkFrames * ZAVParrotMaxChunks;  // 1500
inline constexpr int32_t ZAVParrotFrameMs = 200;
// A stored frame: the whole long sound message (kind, position, sound).
inline constexpr int32_t ZAVParrotFrameBytes = 328;

using TZAVParrotBuffer = std::array<std::string, ZAVParrotChunkFrames>;

// Parrot states.
inline constexpr uint8_t zps_Idle = 0;
inline constexpr uint8_t zps_Recording = 1;
inline constexpr uint8_t zps_Waiting = 2;
inline constexpr uint8_t zps_Replaying = 3;

// Reply texts, in table order.
enum TZAVParrotReply : int32_t {
  zpr_StartedLong,
  zpr_StartedAlreadyLong,
  zpr_StoppedLong,
  zpr_StoppedAlreadyLong,
  zpr_Started,
  zpr_Stopped,
  zpr_CanNotBeStopped,
  zpr_StartedAlready,
  zpr_StoppedAlready,
  zpr_Count
};

class TZAVSVCContextParrot : public TZAVSVCContext {
 public:
  // The network creates its parrot when ParrotEnable is set.
  TZAVSVCContextParrot(TZAVService *service, TZAVServNetwork *network, TAnsiUnicodeConverter *converter);
  // The same over a given environment (tests).
  TZAVSVCContextParrot(TZAVSVCContextEnv *env, TZAVServNetwork *network, TAnsiUnicodeConverter *converter);
  ~TZAVSVCContextParrot() override;

  static constexpr uint8_t ContextKinds = zwk_Parrot;
  TZAVSVCContextKind vKind() const noexcept override { return zwk_Parrot; }

  // ---- Fields ----
  int32_t f_FrameSlots = 0;
  int32_t f_FrameCount = 0;
  int32_t f_RecordedMs = 0;
  std::array<std::unique_ptr<TZAVParrotBuffer>, ZAVParrotMaxChunks> f_Chunks;
  uint8_t f_State = zps_Idle;
  uint32_t f_RecordEnd = 0;
  uint32_t f_ReplayClock = 0;
  bool f_Talkative = true;
  TZAVSVCParrotOptions f_Options;
  int32_t f_ReplayIndex = 0;
  int32_t f_RepeatsLeft = 0;
  std::string f_TextParrotA, f_TextParrotUTF8;          // "The Parrot"
  std::string f_TextTalkativeA, f_TextTalkativeUTF8;    // "Talkative bird"
  std::string f_TextSilentA, f_TextSilentUTF8;          // "Silent bird"
  std::string f_MsgStartedLong, f_MsgStoppedLong, f_MsgStarted, f_MsgStopped;
  std::array<std::string, zpr_Count> f_Replies;          // "TM:<ID></ID><MS>...</MS>" CR LF

  // ---- What the network sends to the parrot ----
  void vSendBytes(const char *data, int32_t len) override;
  void vQueueBytes(const char *data, int32_t len) override;
  void vSendHandshakeAnswer(const char *data, int32_t len) override;
  void vSendBytesAndClose(const char *data, int32_t len) override;

  // ---- Never driven by a worker ----
  void vFlush() override;
  void vAbortConnection() override;
  void vGetPeerText(std::string &text) override;
  void vExecAttach(TZAVSVCWorkerStepRec &step) override;
  TZAVSVCStepResult vExecStep(TZAVSVCWorkerStepRec &step) override;
  TZAVSVCStepResult ExecParameters(TZAVSVCWorkerStepRec &step) override;
  bool ExecTimeout(TZAVSVCWorkerStepRec &step) override;
  void vExecStop(TZAVSVCWorker *worker) override;

  // Heartbeat, every 100 ms tick while the state is 2 or 3.
  void ParrotHeartBeat(uint32_t now);
  // The state message for newcomers, or null.
  const std::string *_GetStateMessage() const;
  // Bytes of the frame store (the memory report).
  int32_t FrameStoreSize() const;

  // ---- Inside ----
  void _ParseCommand(const char *data, int32_t len);
  int32_t _GetReplyText(bool start, bool talkativeBefore) const;
  void _SendReply(int32_t reply);
  void _send(uint32_t now);
  void _StopReplay();
  void _FreeFrames() noexcept;
  void _StoreFrame(const char *data, int32_t len);
  const std::string &_Frame(int32_t index) const;

 private:
  void Init(TZAVServNetwork *network, TAnsiUnicodeConverter *converter);
};
