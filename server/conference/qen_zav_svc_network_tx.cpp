// Transmitting in a network: arbitration of the transmitter, pacing of the
// holder, relay of its frames with the speaker cache, the transmitter part
// of the 500 ms tick, and the message builders and parsers.
//
// Everything here runs on the heartbeat thread inside NetHeartBeat. The
// relay writes one prepared buffer per receiver variant into the output
// buffers of the clients (the frame itself, in the record that brought it:
// its three spare bytes become the header), so nothing is allocated per
// listener; the writes only mark the workers, which are woken once at the
// end of the heartbeat pass.
#include "qen_zav_svc_network_tx.h"

#include <cstring>

#include "qen_exception.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_server_types.h"

namespace {

// The keep-alive codes as one-byte chars, so their addresses can be passed to the send calls with
// a length of 1.
const char kKeepAlive = char(zsm_KeepAlive);
const char kKeepAliveExt = char(zsm_KeepAliveExt);

}  // namespace

// ---------------------------------------------------------------------------
// Message builders

void ZAVBuildCacheDefMsg(std::string &out, int32_t slot, const std::string &line)
{
  // The message is the CacheDef code, the slot as a hex number and the speaker's list line as
  // given. The parser reads it back as a hex-length slot followed by a TLV line, so the line is
  // expected to carry its own status, fields and CR LF.
  out.clear();
  out += char(zsm_CacheDef);
  out += HexBerPutNumber(uint32_t(slot));
  out += line;
}

// Builds a one-line selection message: the kind byte, the hex slot and CR LF.
// `_tm_ActivateCacheSpeaker` uses it with zsm_SpeakerSel, which the parser reads as a plain line
// from offset 1.
void ZAVBuildCacheSelMsg(std::string &out, uint8_t kind, int32_t slot)
{
  out.clear();
  out += char(kind);
  out += HexBerPutNumber(uint32_t(slot));
  out += "\r\n";
}

// ---------------------------------------------------------------------------
// Message parser

namespace {

// Parser results: 0 means more bytes are needed and -1 means malformed. Inside the helpers, -1 is
// incomplete and -2 is malformed, and Result maps them onto these two.
constexpr int32_t kIncomplete = 0;
constexpr int32_t kBad = -1;

// Only digits and upper-case A-F count; a lower-case letter makes the number malformed.
int HexDigit(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads Digits upper-case hex digits at Pos; -1 incomplete, -2 malformed.
int64_t ReadHex(std::string_view b, size_t &pos, int digits)
{
  // Pos moves only on success, so an incomplete read can be retried from the same place once more
  // bytes arrive.
  if (b.size() < pos + size_t(digits)) return -1;
  int64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = HexDigit(b[pos + size_t(i)]);
    if (d < 0) return -2;
    v = v * 16 + d;
  }
  pos += size_t(digits);
  return v;
}

// A hex-length number: two digits below 0x80, "81" + 2 digits, "82" + 4.
int64_t ReadHexLength(std::string_view b, size_t &pos)
{
  // For example, "7F" gives 127, "81A0" gives 160 and "820100" gives 256. "80" and anything above
  // 0x82 are malformed.
  const int64_t first = ReadHex(b, pos, 2);
  if (first < 0) return first;
  if (first < 0x80) return first;
  if (first == 0x81) return ReadHex(b, pos, 2);
  if (first == 0x82) return ReadHex(b, pos, 4);
  return -2;
}

// End of a plain line (after its CR LF) from Pos: >0, or kIncomplete.
int64_t PlainLineEnd(std::string_view b, size_t pos)
{
  // Returns 0 rather than -1 when incomplete, so callers convert that 0 before passing it to
  // Result.
  const size_t k = b.find("\r\n", pos);
  return k == std::string_view::npos ? kIncomplete : int64_t(k + 2);
}

// End of a TLV list line: two hex digits of status, then fields (tag,
// hex-length, bytes) up to CR LF. -1 incomplete, -2 malformed.
int64_t TlvLineEnd(std::string_view b, size_t pos)
{
  // For example, "00" "N" "03" "abc" "\r\n" read from pos 0 gives status 0, one field with tag N
  // and three bytes, and an end of 11.
  const int64_t st = ReadHex(b, pos, 2);
  if (st < 0) return st;
  for (;;) {
    if (b.size() < pos + 2) return -1;
    if (b[pos] == '\r' && b[pos + 1] == '\n') return int64_t(pos + 2);
    // The tag is one byte of any value and is not checked.
    ++pos;  // tag
    const int64_t len = ReadHexLength(b, pos);
    if (len < 0) return len;
    if (b.size() < pos + size_t(len)) return -1;
    pos += size_t(len);
  }
}

// The count line at Pos: decimal digits and CR LF. -1 incomplete, -2 bad.
int64_t ReadCountLine(std::string_view b, size_t &pos)
{
  // For example, "12\r\n" gives 12 and moves pos past the LF. An empty number, a non-digit, or a
  // tenth digit is malformed, which keeps n below 10^9 and inside int32.
  int64_t n = 0;
  size_t i = pos;
  for (;; ++i) {
    if (i >= b.size()) return -1;
    const char c = b[i];
    if (c == '\r') break;
    if (c < '0' || c > '9' || i - pos >= 9) return -2;
    n = n * 10 + (c - '0');
  }
  if (i == pos) return -2;
  if (i + 1 >= b.size()) return -1;
  if (b[i + 1] != '\n') return -2;
  pos = i + 2;
  return n;
}

// Maps a helper value onto the parser result: -1 becomes kIncomplete, any other negative becomes
// kBad, and an end offset is passed through.
int32_t Result(int64_t v)
{
  if (v == -1) return kIncomplete;
  if (v < 0) return kBad;
  return int32_t(v);
}

// A count line, then that many lines (TLV or plain).
int32_t CountedLines(std::string_view b, size_t pos, bool tlv)
{
  // Pos is a copy here, so the count line's end feeds the line loop directly. Each line's end
  // becomes the start of the next, and the last end is the message size.
  const int64_t n = ReadCountLine(b, pos);
  if (n < 0) return Result(n);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t end = tlv ? TlvLineEnd(b, pos) : PlainLineEnd(b, pos);
    // A plain line reports incomplete as 0; it is turned into -1 so that Result maps it to
    // kIncomplete, not to the size 0.
    if (end <= 0) return Result(end == 0 ? -1 : end);
    pos = size_t(end);
  }
  return int32_t(pos);
}

// The entry count is exactly six decimal digits and CR LF. Each entry is four hex digits of index
// and an operation byte: '+' and '=' carry a TLV line, '-' a count line, and '*' two hex status
// digits directly followed by CR LF.
int32_t DiffEntries(std::string_view b, size_t pos)
{
  // Eight bytes are the six digits and the CR LF.
  if (b.size() < pos + 8) return kIncomplete;
  int64_t n = 0;
  for (int i = 0; i < 6; ++i) {
    const char c = b[pos + size_t(i)];
    if (c < '0' || c > '9') return kBad;
    n = n * 10 + (c - '0');
  }
  if (b[pos + 6] != '\r' || b[pos + 7] != '\n') return kBad;
  pos += 8;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t index = ReadHex(b, pos, 4);
    if (index < 0) return Result(index);
    if (b.size() <= pos) return kIncomplete;
    const char op = b[pos++];
    int64_t end;
    switch (op) {
      case '+':
      case '=': end = TlvLineEnd(b, pos); break;
      case '-':
        end = ReadCountLine(b, pos);
        // For '-' the value read is ignored; only the position after the line matters, and
        // ReadCountLine has moved pos there.
        if (end >= 0) end = int64_t(pos);
        break;
      case '*': {
        const int64_t st = ReadHex(b, pos, 2);
        if (st < 0) return Result(st);
        end = PlainLineEnd(b, pos);
        // After '*' the line must end at once: any byte between the status and CR LF makes it
        // malformed.
        if (end != 0 && end != int64_t(pos + 2)) return kBad;
        if (end == 0) end = -1;
        break;
      }
      default: return kBad;
    }
    if (end < 0) return Result(end);
    pos = size_t(end);
  }
  return int32_t(pos);
}

}  // namespace

// Returns the full byte length of the server message at the start of b, 0 while it is still
// incomplete, or -1 if it is malformed or has an unknown code. Fixed-size messages are checked
// only for length, not content.
int32_t ZAVServerMessageSize(std::string_view b)
{
  if (b.empty()) return kIncomplete;
  // Fixed-size messages are complete once n bytes are present; no further bytes are inspected.
  const auto need = [&](size_t n) { return b.size() >= n ? int32_t(n) : kIncomplete; };
  switch (uint8_t(b[0])) {
    case zsm_KeepAlive:
    case zsm_KeepAliveExt: return 1;
    case zsm_TxApproval: return need(3);
    case zsm_SoundLong: return need(size_t(ZAVSoundLongSize));
    case zsm_SoundShort: return need(size_t(ZAVSoundShortSize));
    case zsm_ListV0:
      // The list messages have two more bytes after the code, which are not checked; their count
      // line starts at offset 3.
      if (b.size() < 3) return kIncomplete;
      return CountedLines(b, 3, false);
    case zsm_ListU:
      if (b.size() < 3) return kIncomplete;
      return CountedLines(b, 3, true);
    case zsm_ListDiff:
      if (b.size() < 3) return kIncomplete;
      return DiffEntries(b, 3);
    case zsm_TextV0:
    case zsm_TextU:
    case zsm_Networks:
    case zsm_AdminsV0:
    case zsm_RightsV0:
    case zsm_BlocksV0:
    case zsm_MutesV0:
    case zsm_Modes:
    case zsm_NoticeV0:
    case zsm_BlocksU:
    case zsm_MutesU:
    case zsm_AdminsU:
    case zsm_NoticeU:
    // Each of these is a count line right after the code, followed by that many plain lines.
    case zsm_RightsU: return CountedLines(b, 1, false);
    case zsm_ClientCount: {
      size_t pos = 1;
      const int64_t n = ReadCountLine(b, pos);
      return n < 0 ? Result(n) : int32_t(pos);
    }
    case zsm_NetChange:
    case zsm_SpeakerSel:
    // A plain line that is incomplete gives 0, which is mapped to -1 so Result reports
    // kIncomplete.
    case zsm_MessengerSel: return Result(PlainLineEnd(b, 1) == 0 ? -1 : PlainLineEnd(b, 1));
    case zsm_SpeakerInfo:
    case zsm_MessengerInfo: return Result(TlvLineEnd(b, 1));
    case zsm_CacheDef: {
      size_t pos = 1;
      // Same layout as ZAVBuildCacheDefMsg writes: a hex-length slot, then a TLV line.
      const int64_t slot = ReadHexLength(b, pos);
      if (slot < 0) return Result(slot);
      return Result(TlvLineEnd(b, pos));
    }
    default: return kBad;
  }
}

// ---------------------------------------------------------------------------
// Arbitration

bool TZAVServNetwork::ExplicitTxReject() const
{
  // When the network belongs to a service, the service config decides, and a missing config means
  // no explicit refusals. Otherwise the network's own flag is used.
  if (f_Service) return f_Service->f_Config && f_Service->f_Config->ExplicitTxReject;
  return f_ExplicitTxReject;
}

void TZAVServNetwork::GetMaxTxTimeText(const char *&text, int32_t &len) const
{
  // The pointer refers to the network's own text, so it stays valid only while that text is
  // unchanged.
  text = f_MaxTxTimeText.data();
  len = int32_t(f_MaxTxTimeText.size());
}

// Grants the transmitter only when none is held, no pause is running and a client is given. On
// success the pacing, the speaker info and the relay mask are all set for the new holder.
bool TZAVServNetwork::AcquareTX(TZAVSVCContext *client)
{
  try {
    if (f_TxHolder || f_TxPause || !client) return false;
    // The holder is set before the cache slot is activated, and the catch below undoes both the
    // holder and the status if the activation throws.
    f_TxHolder = client;
    f_ShortCount = 0;
    client->StatusOr(zcs_Transmitter);
    try {
      _tm_ActivateCacheSpeaker(client);
    } catch (...) {
      // Not granted after all: no holder may stay behind half set up.
      client->StatusAnd(~zcs_Transmitter);
      f_TxHolder = nullptr;
      throw;
    }
    const uint32_t t = f_Now;
    f_LastAudioTime = t;
    client->f_TxStart = t;
    f_TxCheckTime = t;
    // The allowance is the activity timeout in ms plus a margin. Without a service it is 8 s, so
    // 8000 + ZAVTxAllowanceExtraMs.
    const int32_t activitySec = f_Svc ? f_Svc->NetClientActivityTimeoutSec() : 8;
    f_TxAllowance = activitySec * 1000 + ZAVTxAllowanceExtraMs;
    f_TxBalance = 0;
    // The speaker info is rebuilt only when the request id or the line revision differs from the
    // last speaker, so a repeat talker reuses it.
    if (client->f_RequestId != f_SpeakerId || client->f_LineRevision != f_SpeakerRev) {
      f_SpeakerId = client->f_RequestId;
      f_SpeakerRev = client->f_LineRevision;
      f_SpeakerInfo.clear();
      f_SpeakerInfo += char(zsm_SpeakerInfo);
      f_SpeakerInfo += client->f_ListLineV1U;
    }
    // The member bit is added to the relay mask while a holder exists; ReleaseTX_IfEqual clears it
    // again.
    f_RelayMask |= zcs_Member;
    return true;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.AcquareTX: ");
  }
}

void TZAVServNetwork::_CmdTxRequest(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCContext *client = RecordClient(rec);
    // A request queued here before its client moved on must not make this
    // network hold a client whose removal it will never see.
    if (!client || client->f_Network != this) return;
    // The checks run in order: already holding, listen-only or muted, ignored sounds, and finally
    // arbitration. The first that applies decides the answer.
    const uint32_t w = client->Status();
    const bool away = (w & ztx_Away) != 0;
    // A refusal is sent only when explicit refusals are configured and the client is not leaving;
    // otherwise silence is the answer.
    const bool mayRefuse = ExplicitTxReject() && !(w & zcs_Leaving);
    const auto approve = [&] {
      try {
        client->SendTxApproval();
      } catch (...) {
        TerminateOnSendError(client, u"TZAVServNetwork._CmdTxRequest: ");
      }
    };
    const auto refuse = [&] {
      try {
        // The refusal is a single keep-alive byte. A failed send terminates that client instead of
        // aborting the command.
        client->vSendBytes(&kKeepAlive, 1);
      } catch (...) {
        TerminateOnSendError(client, u"TZAVServNetwork._CmdTxRequest: ");
      }
    };
    if (w & zcs_Transmitter) {
      // Already the holder: the approval again, the timing untouched.
      if (!away) approve();
      return;
    }
    if (w & (zcs_ListenOnly | zcs_Muted)) {
      if (mayRefuse) refuse();
      return;
    }
    // An away client with ignored sounds gets no approval and no ignored flag, and falls through
    // to the normal arbitration.
    if ((client->Flags2() & zcf2_IgnoreClientSounds) && !away) {
      // Approved for the client's sake; its sound is dropped and the
      // transmitter stays free for the others.
      approve();
      // The TxIgnored flag marks this false grant; `_CmdRxRequest` clears it without touching the
      // real holder.
      client->StatusOr(zcs_TxIgnored);
      return;
    }
    if (AcquareTX(client)) {
      // An away client may take the transmitter but is sent no approval.
      if (!away) approve();
    } else if (mayRefuse) {
      refuse();
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdTxRequest: ");
  }
}

void TZAVServNetwork::_CmdRxRequest(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCContext *client = RecordClient(rec);
    if (!client) return;
    const uint32_t w = client->Status();
    // The end of an ignored grant only clears its flag: no release happens and no notice is sent.
    if (w & zcs_TxIgnored) {
      client->StatusAnd(~zcs_TxIgnored);
      return;
    }
    // The release succeeds only if this client really holds the transmitter. The end notice, a
    // keep-alive byte, then goes to every receiver that matches ztr_EndNotice.
    if (ztr_RxHolder.Has(w) && ReleaseTX_IfEqual(client))
      SendData(nullptr, ztr_EndNotice.Mask, ztr_EndNotice.Value, &kKeepAlive, 1);
  } catch (...) {
    ReRaise(u"_CmdRxRequest: ");
  }
}

// ---------------------------------------------------------------------------
// Timing

void TZAVServNetwork::_CheckTxTiming(TZAVSVCContext *client)
{
  try {
    // Each frame adds its duration to the balance, and elapsed time subtracts from it. A positive
    // balance therefore means the holder is ahead of real time.
    if (!client || !ztr_PacedHolder.Has(client->Status())) return;
    // f_TxCheckTime only moves forward, so each elapsed millisecond is subtracted once, whichever
    // caller, frame or tick, comes first.
    const int32_t d = int32_t(f_Now - f_TxCheckTime);
    if (d > 0) {
      f_TxCheckTime += uint32_t(d);
      f_TxBalance -= d;
      // A holder that stays silent does not bank credit for a later burst:
      // it may lag real time by the allowance, no more.
      if (f_TxBalance < -int64_t(f_TxAllowance)) f_TxBalance = -int64_t(f_TxAllowance);
      if (f_TxBalance > int64_t(f_TxAllowance)) {
        // It keeps the transmitter until its disconnect is handled.
        client->ClientTerminateSignal(zsdc_TxTooFast);
        return;
      }
    }
    // Unsigned differences keep the elapsed speech time right across a wrap of f_Now. At the limit
    // the holder is released and everyone gets a keep-alive.
    if (f_Options.SpeechLimit &&
        uint32_t(f_Now - client->f_TxStart) >= uint32_t(f_Options.MaxSpeechTime) && ReleaseTX_IfEqual(client))
      SendKAToAll(nullptr);
  } catch (...) {
    ReRaise(u"_CheckTxTiming: ");
  }
}

// ---------------------------------------------------------------------------
// Sound relay

void TZAVServNetwork::_CmdTxSoundLong(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCContext *client = RecordClient(rec);
    // Only frames from the current holder are relayed; the others are dropped without an answer.
    if (!client || client != f_TxHolder) return;
    if (client->Flags2() & zcf2_IgnoreClientSounds) return;
    if (!ztr_LongSender.Has(client->Status())) return;
    // The frame is sent from the record that brought it.
    char *frame = rec->FrameData();
    // A frame of the wrong size is dropped before it counts toward the pacing.
    if (rec->FrameLength() != ZAVSoundLongSize) return;
    f_LastAudioTime = f_Now;
    f_TxBalance += ZAVSoundLongMs;
    // The timing check may terminate the holder's connection or release it at the speech limit, so
    // the holder is checked again before relaying.
    _CheckTxTiming(client);
    if (f_TxHolder != client) return;
    auto *msg = reinterpret_cast<uint8_t *>(frame);
    // The header is written into the frame itself, over its spare bytes, so the same buffer is
    // what the classic and extended receivers get.
    ZAVPutSoundHeader(msg, zsm_SoundLong, client->f_ListPos);
    const char *one = reinterpret_cast<const char *>(f_SilenceLongOne.data());
    // The aggregated variant points at f_SilenceLongOne, which `_SendSound` fills from msg with
    // position 1 before the first send that uses it.
    const TSoundSend sends[3] = {
        {ztr_LongExtended.Mask, ztr_LongExtended.Value, frame, ZAVSoundLongSize},
        {ztr_LongAggregated.Mask, ztr_LongAggregated.Value, one, ZAVSoundLongSize, msg},
        {ztr_LongClassic.Mask, ztr_LongClassic.Value, frame, ZAVSoundLongSize},
    };
    _SendSound(client, ztr_LongCache.Mask, ztr_LongCache.Value, sends, 3);
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdTxSoundLong: ");
  }
}

void TZAVServNetwork::_CmdTxSoundShort(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCContext *client = RecordClient(rec);
    if (!client || client != f_TxHolder) return;
    if (client->Flags2() & zcf2_IgnoreClientSounds) return;
    if (!ztr_ShortSender.Has(client->Status())) return;
    char *frame = rec->FrameData();
    if (rec->FrameLength() != ZAVSoundShortSize) return;
    f_LastAudioTime = f_Now;
    f_TxBalance += ZAVSoundShortMs;
    _CheckTxTiming(client);
    if (f_TxHolder != client) return;
    auto *msg = reinterpret_cast<uint8_t *>(frame);
    ZAVPutSoundHeader(msg, zsm_SoundShort, client->f_ListPos);
    const TSoundSend sends[1] = {
        {ztr_ShortExtended.Mask, ztr_ShortExtended.Value, frame, ZAVSoundShortSize},
    };
    _SendSound(client, ztr_ShortCache.Mask, ztr_ShortCache.Value, sends, 1);
    try {
      // A buffer already full is flushed before the copy, so the write below never goes past the
      // last block.
      if (f_ShortCount >= ZAVShortBlocksPerLong) FlushShortBuffersToLongClients();
      // Only the sound bytes after each short frame's header are gathered, block by block, behind
      // the collector's own header.
      std::memcpy(f_ShortCollect.data() + ZAVSoundHeaderBytes + ZAVGsmShortBytes * f_ShortCount,
                  msg + ZAVSoundHeaderBytes, size_t(ZAVGsmShortBytes));
      ++f_ShortCount;
      // The block that fills the collector sends it at once as one long frame to the long-only
      // receivers.
      if (f_ShortCount == ZAVShortBlocksPerLong) FlushShortBuffersToLongClients();
    } catch (...) {
      ReRaise(u"Flush long buffer prepare: ");
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdTxSoundShort: ");
  }
}

void TZAVServNetwork::FlushShortBuffersToLongClients()
{
  try {
    // Any missing blocks are filled with silence, so a partial collection, as at a release, still
    // goes out as a full long frame.
    if (f_ShortCount < 0) f_ShortCount = 0;
    for (int32_t i = f_ShortCount; i < ZAVShortBlocksPerLong; ++i)
      std::memcpy(f_ShortCollect.data() + ZAVSoundHeaderBytes + ZAVGsmShortBytes * i, ZAVSilenceBlock,
                  size_t(ZAVGsmShortBytes));
    f_ShortCount = 0;
    // The position comes from the holder, or 0 when there is none.
    ZAVPutSoundHeader(f_ShortCollect.data(), zsm_SoundLong, f_TxHolder ? f_TxHolder->f_ListPos : 0);
    const char *msg = reinterpret_cast<const char *>(f_ShortCollect.data());
    const char *one = reinterpret_cast<const char *>(f_SilenceLongOne.data());
    const TSoundSend sends[3] = {
        {ztr_LongExtended.Mask, ztr_LongExtended.Value, msg, ZAVSoundLongSize},
        {ztr_LongAggregated.Mask, ztr_LongAggregated.Value, one, ZAVSoundLongSize, f_ShortCollect.data()},
        {ztr_LongClassic.Mask, ztr_LongClassic.Value, msg, ZAVSoundLongSize},
    };
    _SendSound(f_TxHolder, ztr_AssembledCache.Mask, ztr_AssembledCache.Value, sends, 3);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.FlushShortBuffersToLongClients: ");
  }
}

// Relays one prepared buffer per receiver variant. Each receiver's status, masked by the relay
// mask, picks the variants it gets and whether it gets the speaker-cache messages first.
void TZAVServNetwork::_SendSound(TZAVSVCContext *except, uint32_t cacheMask, uint32_t cacheValue,
                                 const TSoundSend *sends, int32_t count)
{
  try {
    const int32_t slot = f_SpeakerSlot;
    const bool cache = slot >= 0 && slot < CacheSlots;
    // The definition is rebuilt only when the holder owns the speaker slot and the cached
    // definition belongs to a different slot, id or revision.
    if (cache && f_TxHolder && f_TxHolder->f_CacheSlot == slot &&
        (f_CacheDefSlot != slot || f_CacheDefId != f_TxHolder->f_RequestId ||
         f_CacheDefRev != f_TxHolder->f_LineRevision)) {
      // A public message may have rebuilt the definition for its sender
      // since the grant; a listener that lacks the speaker's slot must get
      // the speaker's definition, not the sender's.
      f_CacheDefSlot = slot;
      f_CacheDefId = f_TxHolder->f_RequestId;
      f_CacheDefRev = f_TxHolder->f_LineRevision;
      ZAVBuildCacheDefMsg(f_CacheDefMsg, slot, f_TxHolder->f_ListLineV1U);
    }
    // The slot's bit in each receiver's received set; for example, slot 37 is word 1, bit 1<<5.
    const size_t word = size_t(slot) >> 5;
    const uint32_t bit = 1u << (uint32_t(slot) & 31);
    bool oneMade = false;
    // The receivers are walked from the end. The except client, the speaker, is skipped so it does
    // not hear itself.
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_VisualOper.Object(i);
      if (!c || c == except) continue;
      const uint32_t e = c->Status() & f_RelayMask;
      try {
        if (cache && (e & cacheMask) == cacheValue) {
          // The definition goes to a receiver once per slot, until an eviction or deactivation
          // clears the bit again. The selection is sent only when that receiver's current speaker
          // slot differs.
          if (word < c->f_CacheReceived.size() && !(c->f_CacheReceived[word] & bit)) {
            c->f_CacheReceived[word] |= bit;
            c->vQueueBytes(f_CacheDefMsg.data(), int32_t(f_CacheDefMsg.size()));
          }
          if (c->f_CacheSpeakerSlot != slot) {
            c->f_CacheSpeakerSlot = slot;
            c->vQueueBytes(f_SpeakerSelMsg.data(), int32_t(f_SpeakerSelMsg.size()));
          }
        }
        for (int32_t k = 0; k < count; ++k) {
          const TSoundSend &s = sends[k];
          if ((e & s.Mask) != s.Value) continue;
          // The position-1 copy is made once per call, on the first receiver that needs it, and
          // then reused for the rest.
          if (s.OneOf && !oneMade) {
            // The aggregated list shows the talker at position 1.
            std::memcpy(f_SilenceLongOne.data(), s.OneOf, size_t(ZAVSoundLongSize));
            ZAVPutSoundHeader(f_SilenceLongOne.data(), zsm_SoundLong, 1);
            oneMade = true;
          }
          c->vSendBytes(s.Data, s.Len);
        }
      } catch (...) {
        // A failed send terminates only that receiver; the loop goes on for the others.
        TerminateOnSendError(c, u"TZAVServNetwork._SendSound: ");
      }
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._SendSound: ");
  }
}

// ---------------------------------------------------------------------------
// Speaker cache

void TZAVServNetwork::_tm_ActivateCacheSpeaker(TZAVSVCContext *client)
{
  try {
    // The selection message is rebuilt only when the speaker's slot actually changes.
    const int32_t s = _ActivateCacheContext(client);
    if (s != f_SpeakerSlot) {
      f_SpeakerSlot = s;
      ZAVBuildCacheSelMsg(f_SpeakerSelMsg, zsm_SpeakerSel, s);
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._tm_ActivateCacheSpeaker: ");
  }
}

// Keeps the slots in least-recently-used order: the sort array holds the oldest at index 0 and the
// newest at its end, and free slots sit on a stack.
int32_t TZAVServNetwork::_ActivateCacheContext(TZAVSVCContext *client)
{
  try {
    int32_t slot = client->f_CacheSlot;
    if (slot < 0) {
      // A free slot is taken from the top of the stack before anyone is evicted.
      if (f_CacheFreeCount > 0) {
        slot = f_CacheListFreeArray[size_t(--f_CacheFreeCount)];
      } else {
        // Every slot is taken: the least recently used one changes hands.
        if (f_CacheSortCount <= 0) throw Exception("Cache sort array is empty");
        slot = f_CacheListSortArray[0];
        TZAVSVCContext *old = (slot >= 0 && slot < CacheSlots) ? f_CacheSlotClient[size_t(slot)] : nullptr;
        if (!old || old->f_CacheSlot != slot) throw Exception("Cache sort array element not synchonized");
        // The evicted client loses its slot. Every cache-list receiver has that slot's bit
        // cleared, so it is sent the new owner's definition.
        old->f_CacheSlot = -1;
        _tm_ResetCacheIndex(slot >> 5, ~(1u << (uint32_t(slot) & 31)));
        for (int32_t j = 1; j < f_CacheSortCount; ++j)
          f_CacheListSortArray[size_t(j - 1)] = f_CacheListSortArray[size_t(j)];
        --f_CacheSortCount;
      }
      client->f_CacheSlot = slot;
      f_CacheListSortArray[size_t(f_CacheSortCount++)] = slot;
      f_CacheSlotClient[size_t(slot)] = client;
    } else {
      // A client that already has a slot moves to the newest end; for example, [4,7,2] activating
      // 7 becomes [4,2,7].
      int32_t i = f_CacheSortCount - 1;
      while (i >= 0 && f_CacheListSortArray[size_t(i)] != slot) --i;
      if (i < 0) throw Exception("Context not found in the cache sort array");
      if (f_CacheSlotClient[size_t(slot)] != client) throw Exception("Cache sort array element not synchonized");
      for (int32_t j = i + 1; j < f_CacheSortCount; ++j)
        f_CacheListSortArray[size_t(j - 1)] = f_CacheListSortArray[size_t(j)];
      f_CacheListSortArray[size_t(f_CacheSortCount - 1)] = slot;
    }
    // The definition is rebuilt whenever the slot, request id or line revision differs from the
    // cached one.
    if (slot != f_CacheDefSlot || client->f_RequestId != f_CacheDefId || client->f_LineRevision != f_CacheDefRev) {
      f_CacheDefSlot = slot;
      f_CacheDefId = client->f_RequestId;
      f_CacheDefRev = client->f_LineRevision;
      ZAVBuildCacheDefMsg(f_CacheDefMsg, slot, client->f_ListLineV1U);
    }
    return slot;
  } catch (...) {
    ReRaise(u"_ActivateCacheContext: ");
  }
}

void TZAVServNetwork::_tm_ResetCacheIndex(int32_t word, uint32_t mask)
{
  try {
    // Only receivers with zcs_CacheList are touched, and a word outside a receiver's set is
    // skipped.
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_VisualOper.Object(i);
      if (!c || !(c->Status() & zcs_CacheList)) continue;
      if (word >= 0 && size_t(word) < c->f_CacheReceived.size()) c->f_CacheReceived[size_t(word)] &= mask;
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._tm_ResetCacheIndex: ");
  }
}

void TZAVServNetwork::_DeactivateCacheContext(TZAVSVCContext *client)
{
  try {
    const int32_t slot = client->f_CacheSlot;
    // A client without a slot is left alone, so calling this twice is harmless.
    if (slot < 0) return;
    int32_t i = 0;
    while (i < f_CacheSortCount && f_CacheListSortArray[size_t(i)] != slot) ++i;
    if (i >= f_CacheSortCount) throw Exception("Context not found in the cache sort array");
    if (f_CacheSlotClient[size_t(slot)] != client) throw Exception("Cache sort array element not synchonized");
    for (int32_t j = i + 1; j < f_CacheSortCount; ++j)
      f_CacheListSortArray[size_t(j - 1)] = f_CacheListSortArray[size_t(j)];
    --f_CacheSortCount;
    client->f_CacheSlot = -1;
    f_CacheSlotClient[size_t(slot)] = nullptr;
    _tm_ResetCacheIndex(slot >> 5, ~(1u << (uint32_t(slot) & 31)));
    // The freed slot goes on top of the stack, so it is the next one `_ActivateCacheContext` hands
    // out.
    f_CacheListFreeArray[size_t(f_CacheFreeCount++)] = slot;
  } catch (...) {
    ReRaise(u"_DeactivateCacheContext: ");
  }
}

// ---------------------------------------------------------------------------
// Release and the notices

bool TZAVServNetwork::ReleaseTX_IfEqual(TZAVSVCContext *client)
{
  try {
    // Returns true only when the client was the holder; any other call changes nothing.
    if (!f_TxHolder || !client || f_TxHolder != client) return false;
    if (f_ShortCount > 0) {
      // The rest of the collected blocks goes out while the holder is still
      // set; a failure there must not leave the holder behind.
      try {
        FlushShortBuffersToLongClients();
      } catch (...) {
        // A failed flush drops the partial collection and is only logged, so the release below
        // still happens.
        f_ShortCount = 0;
        LogError(u"TZAVServNetwork.ReleaseTX_IfEqual: " + CurrentExceptionText());
      }
    }
    client->StatusAnd(~zcs_Transmitter);
    f_RelayMask &= ~zcs_Member;
    f_TxHolder = nullptr;
    // With a speech pause configured, the transmitter stays unavailable after the release, because
    // AcquareTX refuses while f_TxPause is set.
    if (f_Options.SpeechPause != 0) {
      f_TxPause = true;
      f_TxPauseStart = f_Now;
    }
    return true;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.ReleaseTX_IfEqual: ");
  }
}

void TZAVServNetwork::SendKAToAll(TZAVSVCContext *except)
{
  try {
    // The keep-alive goes to every receiver matching ztr_KAToAll except the given client; nullptr
    // excludes no one.
    SendData(except, ztr_KAToAll.Mask, ztr_KAToAll.Value, &kKeepAlive, 1);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.SendKAToAll: ");
  }
}

// ---------------------------------------------------------------------------
// The transmitter part of the 500 ms tick

void TZAVServNetwork::_hb_KeepAlive()
{
  // The extended keep-alive goes out on every tick, whether or not a holder exists.
  SendData(nullptr, ztr_TickFakeAck.Mask, ztr_TickFakeAck.Value, &kKeepAliveExt, 1);
  if (!f_TxHolder) {
    SendData(nullptr, ztr_TickIdle.Mask, ztr_TickIdle.Value, reinterpret_cast<const char *>(&f_KeepAliveByte), 1);
    return;
  }
  // The timing check may release the holder, so f_TxHolder is read again afterwards.
  _CheckTxTiming(f_TxHolder);
  TZAVSVCContext *h = f_TxHolder;
  if (!h) return;
  if (ztr_HolderAck.Has(h->Status())) {
    try {
      h->vSendBytes(&kKeepAliveExt, 1);
    } catch (...) {
      TerminateOnSendError(h, u"SendData: ");
    }
  }
  // No holder audio for ZAVSilenceFillMs: a silence frame is sent in each variant. The fill time
  // is reset, so the next fill comes only after another full interval.
  if (uint32_t(f_Now - f_LastAudioTime) >= ZAVSilenceFillMs) {
    // The holder is silent: the others hear silence in its name.
    f_LastAudioTime = f_Now;
    SendData(h, ztr_SilenceAck.Mask, ztr_SilenceAck.Value, &kKeepAliveExt, 1);
    ZAVPutSoundHeader(f_SilenceLong.data(), zsm_SoundLong, h->f_ListPos);
    ZAVPutSoundHeader(f_SilenceShort.data(), zsm_SoundShort, h->f_ListPos);
    SendData(h, ztr_SilenceShort.Mask, ztr_SilenceShort.Value, reinterpret_cast<const char *>(f_SilenceShort.data()),
             ZAVSoundShortSize);
    // The position-1 copy is taken from the silence that already carries the holder's header, and
    // only its header is rewritten.
    f_SilenceLongOne = f_SilenceLong;
    ZAVPutSoundHeader(f_SilenceLongOne.data(), zsm_SoundLong, 1);
    SendData(h, ztr_SilenceLongExt.Mask, ztr_SilenceLongExt.Value, reinterpret_cast<const char *>(f_SilenceLong.data()),
             ZAVSoundLongSize);
    SendData(h, ztr_SilenceLongOne.Mask, ztr_SilenceLongOne.Value,
             reinterpret_cast<const char *>(f_SilenceLongOne.data()), ZAVSoundLongSize);
    SendData(h, ztr_SilenceLongClassic.Mask, ztr_SilenceLongClassic.Value,
             reinterpret_cast<const char *>(f_SilenceLong.data()), ZAVSoundLongSize);
  }
  // Receivers matching ztr_TickNoSounds get a plain keep-alive, except the holder.
  SendData(h, ztr_TickNoSounds.Mask, ztr_TickNoSounds.Value, &kKeepAlive, 1);
}
