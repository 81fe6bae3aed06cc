/*
 * Runs the parrot as a client context with no socket. vSendBytes takes what the network would send
 * a client and moves a state machine from idle to recording on long sound frames, to waiting on
 * the end-of-transmission byte, and to replaying on the transmitter grant. ParrotHeartBeat asks
 * for the transmitter once the pause has passed and paces the replay through _send, which posts
 * one stored frame per 200 ms and ends with _StopReplay. Recorded frames live in 50-frame chunks
 * that are allocated as needed. The text commands start and stop rebuild the description and list
 * lines, and the replies go out as public 8-bit messages.
 */
#include "qen_zav_svc_context_parrot.h"

#include <cstring>

#include "qen_ansi_unicode_converter.h"
#include "qen_syscharset.h"
#include "qen_utf8.h"
#include "qen_zav_keys.h"
#include "qen_zav_proto.h"

namespace {

// Indexed by TZAVParrotReply, so the order must follow that enum; every text is ASCII, which lets
// _SendReply narrow them to low bytes without a converter.
const char16_t *const kReplyTexts[zpr_Count] = {
    u"Parrot is started. Type message \"stop\" to stop parrot.",
    u"Parrot is started already. Type message \"stop\" to stop parrot.",
    u"Parrot is stopped. Type message \"start\" to start parrot.",
    u"Parrot is stopped already. Type message \"start\" to start parrot.",
    u"Parrot is started.",
    u"Parrot is stopped.",
    u"Parrot can not be stopped.",
    u"Parrot is started already.",
    u"Parrot is stopped already.",
};

// The text in the network's 8-bit character set (the low byte of each unit
// without a converter).
std::string ToAnsi(TAnsiUnicodeConverter *converter, std::u16string_view text)
{
  return converter ? converter->UnicodeToAnsi(text) : UnicodeToLowBytes(text);
}

// A public 8-bit text message from the parrot: 0x04, "3", the ID, the text
// and "A", each line ending in CR LF.
std::string PublicMessage(const std::string &id, const std::string &text)
{
  // The framing adds 11 bytes to the ID and text: a 1-byte ID with the 18-byte text "Parrot is
  // started." gives 1 + 3 + 1 + 2 + 18 + 5 = 30 bytes.
  std::string m;
  m += char(0x04);
  m += "3\r\n";
  m += id;
  m += "\r\n";
  m += text;
  m += "\r\nA\r\n";
  return m;
}

}  // namespace

TZAVSVCContextParrot::TZAVSVCContextParrot(TZAVService *service, TZAVServNetwork *network,
                                           TAnsiUnicodeConverter *converter)
    : TZAVSVCContext(service, -1, std::string(), 0)
{
  Init(network, converter);
}

TZAVSVCContextParrot::TZAVSVCContextParrot(TZAVSVCContextEnv *env, TZAVServNetwork *network,
                                           TAnsiUnicodeConverter *converter)
    : TZAVSVCContext(nullptr, -1, std::string(), 0)
{
  // SetEnv must come before Init, which reads f_Env for the network's parrot options.
  SetEnv(env);
  Init(network, converter);
}

TZAVSVCContextParrot::~TZAVSVCContextParrot() { _FreeFrames(); }

void TZAVSVCContextParrot::Init(TZAVServNetwork *network, TAnsiUnicodeConverter *converter)
{
  try {
    f_NameU = u"Parrot";
    f_LogPrefix = u"Parrot: ";
    f_Network = network;
    f_Id = ZAVSourceIdFromString(" ");
    f_IdU = BytesToUnicode(f_Id);

    f_TextParrotA = ToAnsi(converter, u"The Parrot");
    f_TextParrotUTF8 = "The Parrot";
    f_TextTalkativeA = ToAnsi(converter, u"Talkative bird");
    f_TextTalkativeUTF8 = "Talkative bird";
    f_TextSilentA = ToAnsi(converter, u"Silent bird");
    f_TextSilentUTF8 = "Silent bird";

    // The list shows the parrot under its 8-bit callsign with the talkative description;
    // _ParseCommand later swaps only the description.
    f_Callsign = f_TextParrotA;
    f_CallsignUTF8 = f_TextParrotUTF8;
    f_Band = f_BandUTF8 = "Parrot";
    f_City = f_CityUTF8 = "The branch";
    f_Country = f_CountryUTF8 = "The tree";
    f_Description = f_TextTalkativeA;
    f_DescriptionUTF8 = f_TextTalkativeUTF8;
    f_TextsU[zct_Callsign] = BytesToUnicode(f_Callsign);
    f_TextsU[zct_Description] = BytesToUnicode(f_Description);
    f_TextsU[zct_BandU] = u"Parrot";
    f_TextsU[zct_CityU] = u"The branch";
    f_TextsU[zct_DescriptionU] = u"Talkative bird";
    f_TextsU[zct_CountryU] = u"The tree";
    f_ClientType = clt_PC;
    f_SortKey = MakeTextSortKeyBE(" 0");
    f_CallKey = MakeTextSortKey(f_Callsign);
    f_Status.store(zcs_ParrotInitial);
    // The parrot starts in the handshake-seen input state, since no handshake ever reaches it
    // (vSendHandshakeAnswer does nothing).
    f_InputState = zis_HandshakeSeen;

    f_Talkative = true;
    // f_Options is a value member, so the network's parrot options are copied once here and later
    // changes on the network do not reach this context.
    f_Options = f_Env->NetOptions(network).Parrot;
    f_State = zps_Idle;

    f_MsgStartedLong = PublicMessage(f_Id, "Parrot is started. Type message \"stop\" to stop parrot.");
    f_MsgStoppedLong = PublicMessage(f_Id, "Parrot is stopped. Type message \"start\" to start parrot.");
    f_MsgStarted = PublicMessage(f_Id, "Parrot is started.");
    f_MsgStopped = PublicMessage(f_Id, "Parrot is stopped.");
    // One UTF-8 tagged reply line per reply text, in kReplyTexts order.
    for (int32_t i = 0; i < zpr_Count; ++i)
      f_Replies[size_t(i)] = "TM:<ID></ID><MS>" + Utf16ToUtf8(kReplyTexts[i]) + "</MS>\r\n";

    // The three list lines are built last, after every text field above is set.
    BuildListLineV0();
    BuildListLineV1();
    BuildListLineV1UTF8();
  } catch (...) {
    ReRaise(u"TZAVSVCContextParrot.Create: ");
  }
}

// ---- What the network sends ----

void TZAVSVCContextParrot::vSendBytes(const char *data, int32_t len)
{
  try {
    // f_LastActivity is stamped before the empty-input check, so even an empty delivery updates
    // it.
    const uint32_t now = f_Env->EnvTick();
    f_LastActivity = now;
    if (!data || len <= 0) return;
    switch (uint8_t(data[0])) {
      case 0x00:  // end of a transmission, refusal or keep-alive
        // A recording that holds frames waits for the pause, which is measured from f_RecordEnd;
        // one that captured none goes back to idle. During a replay the same byte ends the replay.
        if (f_State == zps_Recording) {
          if (f_FrameCount > 0) {
            f_RecordEnd = now;
            f_State = zps_Waiting;
          } else {
            f_State = zps_Idle;
          }
        } else if (f_State == zps_Replaying) {
          _StopReplay();
        }
        break;
      case 0x01:  // the transmitter is granted
        if (f_State != zps_Waiting) break;
        // A grant with nothing recorded only returns the parrot to receiving.
        if (f_FrameCount == 0) {
          _StopReplay();
          break;
        }
        // Setting the clock one frame back makes the _send call below post the first frame at
        // once: now = 5000 gives a clock of 4800, and (5000 - 4800) / 200 = 1.
        f_ReplayClock = now - uint32_t(ZAVParrotFrameMs);
        f_ReplayIndex = 0;
        f_RepeatsLeft = f_Options.ParrotRepeatCount;
        f_State = zps_Replaying;
        _send(now);
        break;
      case 0x02:  // a long sound frame of another client
        // A sound frame heard while waiting resumes recording and appends to the frames already
        // kept, so the pause starts again from the next end byte.
        if (f_State == zps_Idle || f_State == zps_Waiting) f_State = zps_Recording;
        // Once the recorded time reaches ParrotMaxRecordTime, the 1500-frame store is full or the
        // bird is silent, frames are dropped but the state stays recording.
        if (f_State == zps_Recording && f_RecordedMs < f_Options.ParrotMaxRecordTime &&
            f_FrameCount < ZAVParrotMaxFrames && f_Talkative)
          _StoreFrame(data, len);
        break;
      case 0x04:
      case 0x85:
        // Both text message kinds go to the start and stop command parser.
        _ParseCommand(data, len);
        break;
      default:
        break;
    }
  } catch (...) {
    ReRaise(u"TZAVSVCContextParrot.vSendBytes: ");
  }
}

// Queued bytes are handled at once, the same way as sent bytes.
void TZAVSVCContextParrot::vQueueBytes(const char *data, int32_t len) { vSendBytes(data, len); }
void TZAVSVCContextParrot::vSendHandshakeAnswer(const char *data, int32_t len) {}
void TZAVSVCContextParrot::vSendBytesAndClose(const char *data, int32_t len) {}

// ---- Never driven by a worker ----

void TZAVSVCContextParrot::vFlush() {}
void TZAVSVCContextParrot::vAbortConnection() {}
void TZAVSVCContextParrot::vGetPeerText(std::string &text) { text = "Parrot"; }
void TZAVSVCContextParrot::vExecAttach(TZAVSVCWorkerStepRec &step) {}
TZAVSVCStepResult TZAVSVCContextParrot::vExecStep(TZAVSVCWorkerStepRec &step) { return zssr_DeleteError; }
TZAVSVCStepResult TZAVSVCContextParrot::ExecParameters(TZAVSVCWorkerStepRec &step) { return zssr_DeleteError; }
bool TZAVSVCContextParrot::ExecTimeout(TZAVSVCWorkerStepRec &step) { return true; }
void TZAVSVCContextParrot::vExecStop(TZAVSVCWorker *worker) {}

// ---- Timing ----

void TZAVSVCContextParrot::ParrotHeartBeat(uint32_t now)
{
  try {
    // While waiting, an empty store goes back to idle; otherwise the transmitter is requested once
    // ParrotPause ms have passed since the end of the recording. The unsigned subtraction keeps
    // the pause correct across a tick-counter wrap.
    if (f_State == zps_Waiting) {
      if (f_FrameCount == 0)
        f_State = zps_Idle;
      else if (now - f_RecordEnd >= uint32_t(f_Options.ParrotPause))
        // Asked again on every tick until the grant arrives.
        f_Env->EnvPostClientCommand(this, f_Env->EnvCommandCode(zpp_TxRequest), std::string(), std::string(), 0);
    } else if (f_State == zps_Replaying) {
      _send(now);
    }
  } catch (...) {
    ReRaise(u"TZAVSVCContextParrot.ParrotHeartBeat: ");
  }
}

const std::string *TZAVSVCContextParrot::_GetStateMessage() const
{
  // With start/stop enabled, newcomers get the long text that names the command to switch; with
  // messages disabled they get none.
  if (f_Options.ParrotMessageDisable) return nullptr;
  if (f_Options.ParrotStartStopEnable) return f_Talkative ? &f_MsgStartedLong : &f_MsgStoppedLong;
  return f_Talkative ? &f_MsgStarted : &f_MsgStopped;
}

// Counts allocated slots, not stored frames: two chunks give 100 * 328 = 32800 bytes even when
// only 51 frames are kept.
int32_t TZAVSVCContextParrot::FrameStoreSize() const { return f_FrameSlots * ZAVParrotFrameBytes; }

// ---- Commands ----

void TZAVSVCContextParrot::_ParseCommand(const char *data, int32_t len)
{
  // The command is the third line, so shorter input and input with fewer than two LFs are ignored.
  if (len < 8) return;
  // The text is the third line: after the kind byte and two LF-ended lines.
  const char *p = data + 1;
  const char *end = data + len;
  for (int i = 0; i < 2; ++i) {
    const char *lf = FindLF(p, int32_t(end - p));
    if (!lf) return;
    p = lf + 1;
  }
  // The command ends at the first CR, else the first LF, else the end of the data; trimming and
  // upper-casing let " stop" and "Start" match as well.
  const char *stop = FindByte('\r', p, int32_t(end - p));
  if (!stop) stop = FindLF(p, int32_t(end - p));
  if (!stop) stop = end;
  const std::string text = AsciiUpperCaseA(TrimA(std::string_view(p, size_t(stop - p))));
  bool start;
  if (text == "START")
    start = true;
  else if (text == "STOP")
    start = false;
  else
    return;

  const bool talkativeBefore = f_Talkative;
  // The command changes f_Talkative only when the network allows start/stop. Stopping also frees
  // the recording, so a replay in progress ends at its next _send, which finds no frames. Without
  // start/stop the bird stays talkative and only the reply differs.
  if (f_Options.ParrotStartStopEnable) {
    f_Talkative = start;
    if (!start) _FreeFrames();
  }

  // The description tells the listeners whether the bird records.
  f_Description = f_Talkative ? f_TextTalkativeA : f_TextSilentA;
  f_DescriptionUTF8 = f_Talkative ? f_TextTalkativeUTF8 : f_TextSilentUTF8;
  f_TextsU[zct_DescriptionU] = f_Talkative ? u"Talkative bird" : u"Silent bird";
  // Bumping the revision, setting the line-changed bit and asking for an immediate client list
  // rebuild is what shows listeners the new description.
  ++f_LineRevision;
  StatusOr(zcs_LineChanged);
  BuildListLineV0();
  BuildListLineV1();
  BuildListLineV1UTF8();
  f_Env->EnvPostClientCommand(this, f_Env->EnvCommandCode(zpp_RebuildClientListNow), std::string(), std::string(), 0);

  if (!f_Options.ParrotMessageDisable) _SendReply(_GetReplyText(start, talkativeBefore));
}

// With start/stop enabled, "start" while talkative gives zpr_StartedAlreadyLong and "stop" while
// talkative gives zpr_StoppedLong. Without it, "start" answers started already and "stop" answers
// can not be stopped.
int32_t TZAVSVCContextParrot::_GetReplyText(bool start, bool talkativeBefore) const
{
  if (f_Options.ParrotStartStopEnable) {
    if (start) return talkativeBefore ? zpr_StartedAlreadyLong : zpr_StartedLong;
    return talkativeBefore ? zpr_StoppedLong : zpr_StoppedAlreadyLong;
  }
  return start ? zpr_StartedAlready : zpr_CanNotBeStopped;
}

void TZAVSVCContextParrot::_SendReply(int32_t reply)
{
  // An index outside the table sends nothing.
  if (reply < 0 || reply >= zpr_Count) return;
  // The reply goes to the network as the public message the line
  // "TM:<ID></ID><MS>text</MS>" of a client would post.
  const std::string text = UnicodeToLowBytes(kReplyTexts[reply]);
  const std::string msg = PublicMessage(f_Id, text);
  f_Env->EnvPostClientCommand(this, f_Env->EnvCommandCode(zpp_MessageV0), std::string(), msg,
                              int32_t(f_Id.size() + text.size() + 8));
}

// ---- Replay ----

void TZAVSVCContextParrot::_send(uint32_t now)
{
  try {
    if (f_FrameCount == 0) {
      _StopReplay();
      return;
    }
    // Frames due since the clock: with 100 ms ticks, alternate calls find n = 1 and n = 0. The
    // clock advances 200 ms per frame sent, so a late tick is caught up by sending several frames
    // instead of drifting.
    uint32_t n = (now - f_ReplayClock) / uint32_t(ZAVParrotFrameMs);
    while (n > 0 && f_State == zps_Replaying) {
      f_Env->EnvPostClientCommand(this, f_Env->EnvCommandCode(zpp_TxSoundLong), _Frame(f_ReplayIndex),
                                  std::string(), 0);
      f_ReplayClock += uint32_t(ZAVParrotFrameMs);
      // The state is checked again after the post, so a state change during it ends the loop
      // before the index moves.
      if (f_State != zps_Replaying) break;
      --n;
      // After the last frame the index wraps to 0 and one repeat is used up; reaching zero ends
      // the loop, so a count of 2 plays the recording twice.
      if (++f_ReplayIndex >= f_FrameCount) {
        f_ReplayIndex = 0;
        if (f_RepeatsLeft > 0 && --f_RepeatsLeft == 0) break;
      }
    }
    // A count that started at 0 also lands here, so the replay then stops after this call's
    // frames.
    if (f_RepeatsLeft == 0) _StopReplay();
  } catch (...) {
    ReRaise(u"TZAVSVCContextParrot._send: ");
  }
}

void TZAVSVCContextParrot::_StopReplay()
{
  // Drops the recording and asks the network to put the parrot back to receiving; a grant or
  // replay that finds no frames uses it too.
  f_State = zps_Idle;
  _FreeFrames();
  f_Env->EnvPostClientCommand(this, f_Env->EnvCommandCode(zpp_RxRequest), std::string(), std::string(), 0);
}

void TZAVSVCContextParrot::_FreeFrames() noexcept
{
  // Every chunk is released and the counts reset, so the next stored frame allocates chunk 0
  // again.
  for (int32_t i = ZAVParrotMaxChunks - 1; i >= 0; --i) f_Chunks[size_t(i)].reset();
  f_FrameSlots = 0;
  f_FrameCount = 0;
  f_RecordedMs = 0;
}

void TZAVSVCContextParrot::_StoreFrame(const char *data, int32_t len)
{
  // Only a whole long sound message is kept: a shorter one would make the
  // replay read past its end.
  if (len < ZAVParrotFrameBytes) return;
  // When every slot is used, a new 50-frame chunk is added: frame 0 allocates chunk 0 and frame 50
  // allocates chunk 1. After 30 chunks, further frames are dropped.
  if (f_FrameCount >= f_FrameSlots) {
    const int32_t chunk = f_FrameSlots / ZAVParrotChunkFrames;
    if (chunk >= ZAVParrotMaxChunks) return;
    f_Chunks[size_t(chunk)] = std::make_unique<TZAVParrotBuffer>();
    f_FrameSlots += ZAVParrotChunkFrames;
  }
  (*f_Chunks[size_t(f_FrameCount / ZAVParrotChunkFrames)])[size_t(f_FrameCount % ZAVParrotChunkFrames)].assign(
      data, size_t(ZAVParrotFrameBytes));
  ++f_FrameCount;
  f_RecordedMs += ZAVParrotFrameMs;
}

const std::string &TZAVSVCContextParrot::_Frame(int32_t index) const
{
  // Index must be below f_FrameCount so that its chunk exists; frame 73 is slot 23 of chunk 1.
  return (*f_Chunks[size_t(index / ZAVParrotChunkFrames)])[size_t(index % ZAVParrotChunkFrames)];
}
