// Transmitting in a network: who holds the transmitter, the timing of the
// holder's sound, the relay of its frames to every client that may hear
// them, the speaker cache, the keep-alives and silence fill of the 500 ms
// tick, and the layouts of the messages the server writes to its clients.
//
// The members of TZAVServNetwork that do this are declared in the network's
// header (block "Transmitting") and defined in qen_zav_svc_network_tx.cpp.
// This header holds what they share with tests and tools: the message kinds
// and sizes, the receiver sets as (mask, value) pairs over a client's status
// word, and small builders and parsers of the messages.
//
// A receiver set (mask, value) addresses every client of the network whose
// status word ANDed with the network's relay mask and with Mask equals
// Value. Every pair below is composed of the named status bits of
// qen_zav_svc_context.h, so a test of the table reads as what it means.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_zav_svc_context.h"

// ---------------------------------------------------------------------------
// Message kinds: the first byte of every message after the handshake answer.

inline constexpr uint8_t zsm_KeepAlive = 0x00;      // also TX refusal, end of transmission
inline constexpr uint8_t zsm_TxApproval = 0x01;     // + position
inline constexpr uint8_t zsm_SoundLong = 0x02;      // + position + 325 GSM bytes
inline constexpr uint8_t zsm_ListV0 = 0x03;         // classic client list
inline constexpr uint8_t zsm_TextV0 = 0x04;         // text message, 8-bit
inline constexpr uint8_t zsm_Networks = 0x05;       // networks list
inline constexpr uint8_t zsm_AdminsV0 = 0x06;
inline constexpr uint8_t zsm_RightsV0 = 0x07;
inline constexpr uint8_t zsm_BlocksV0 = 0x08;
inline constexpr uint8_t zsm_MutesV0 = 0x09;
inline constexpr uint8_t zsm_Modes = 0x0A;
inline constexpr uint8_t zsm_NoticeV0 = 0x0B;
inline constexpr uint8_t zsm_SoundShort = 0x81;     // + position + 65 GSM bytes
inline constexpr uint8_t zsm_ClientCount = 0x82;
inline constexpr uint8_t zsm_ListU = 0x83;          // UTF-8 client list
inline constexpr uint8_t zsm_ListDiff = 0x84;       // client-list difference
inline constexpr uint8_t zsm_TextU = 0x85;          // text message, UTF-8
inline constexpr uint8_t zsm_BlocksU = 0x86;
inline constexpr uint8_t zsm_MutesU = 0x87;
inline constexpr uint8_t zsm_AdminsU = 0x88;
inline constexpr uint8_t zsm_KeepAliveExt = 0x89;   // extended keep-alive, sound acknowledgement
inline constexpr uint8_t zsm_NoticeU = 0x8A;
inline constexpr uint8_t zsm_RightsU = 0x8B;
inline constexpr uint8_t zsm_SpeakerInfo = 0x8E;    // + talker's TLV line
inline constexpr uint8_t zsm_MessengerInfo = 0x8F;  // + sender's TLV line
inline constexpr uint8_t zsm_NetChange = 0x90;      // + tag line
inline constexpr uint8_t zsm_CacheDef = 0x91;       // + hex-length slot + TLV line
inline constexpr uint8_t zsm_SpeakerSel = 0x92;     // + hex-length slot + CR LF
inline constexpr uint8_t zsm_MessengerSel = 0x93;   // + hex-length slot + CR LF

inline constexpr int32_t ZAVGsmLongBytes = 325;     // 200 ms of sound
inline constexpr int32_t ZAVGsmShortBytes = 65;     // 40 ms of sound
inline constexpr int32_t ZAVSoundHeaderBytes = 3;   // kind + u16 big-endian position
inline constexpr int32_t ZAVSoundLongSize = ZAVSoundHeaderBytes + ZAVGsmLongBytes;    // 328
inline constexpr int32_t ZAVSoundShortSize = ZAVSoundHeaderBytes + ZAVGsmShortBytes;  // 68
inline constexpr int32_t ZAVShortBlocksPerLong = 5;
inline constexpr int32_t ZAVSoundLongMs = 200;
inline constexpr int32_t ZAVSoundShortMs = 40;
// A holder without sound for this long gets silence relayed for it.
inline constexpr uint32_t ZAVSilenceFillMs = 1000;
// The margin over the activity timeout by which a holder's sound may run
// ahead of real time before it is disconnected.
inline constexpr int32_t ZAVTxAllowanceExtraMs = 3000;

// ---------------------------------------------------------------------------
// Receiver sets and the tests of a client's own word.

struct TZAVTxReceivers {
  uint32_t Mask;
  uint32_t Value;
  // Whether a client with the status word Status (already ANDed with the
  // network's relay mask) belongs to the set.
  constexpr bool Has(uint32_t status) const noexcept { return (status & Mask) == Value; }
};

// Bits that keep a client away from whatever the server sends on its own.
inline constexpr uint32_t ztx_Away = zcs_Newbie | zcs_Leaving;
inline constexpr uint32_t ztx_NoSounds = zcs_NoServerSounds;

// End-of-transmission notice after "RX0", mute, block, access list: every
// client that gets server sounds, is not leaving and is not a fake
// transmitter, newbies included.
inline constexpr TZAVTxReceivers ztr_EndNotice{zcs_NoServerSounds | zcs_Leaving | zcs_TxIgnored, 0};
// SendKAToAll: every client not joining, leaving or fake transmitting.
inline constexpr TZAVTxReceivers ztr_KAToAll{ztx_Away | zcs_TxIgnored, 0};

// The 500 ms tick.
// Fake transmitters that want sound acknowledgements get 0x89.
inline constexpr TZAVTxReceivers ztr_TickFakeAck{ztx_Away | zcs_TxIgnored | zcs_SoundAck,
                                                 zcs_TxIgnored | zcs_SoundAck};
// Nobody holds the transmitter: the keep-alive to everybody else (the member
// bit is masked out by the relay mask then, so it only excludes nobody).
inline constexpr TZAVTxReceivers ztr_TickIdle{ztx_Away | zcs_TxIgnored | zcs_Member, 0};
// Silence fill: acknowledgements instead of silence for SoundAck clients.
// (Neither set reaches the holder or the parrot.)
inline constexpr TZAVTxReceivers ztr_SilenceAck{zcs_Leaving | zcs_SoundAck | zcs_Transmitter | zcs_Parrot,
                                                zcs_SoundAck};
inline constexpr uint32_t ztx_SilenceMask = zcs_NoServerSounds | zcs_Leaving | zcs_ExtendedList | zcs_ShortFrames |
                                            zcs_SoundAck | zcs_Transmitter | zcs_Parrot;
inline constexpr TZAVTxReceivers ztr_SilenceShort{ztx_SilenceMask, zcs_ExtendedList | zcs_ShortFrames};
inline constexpr TZAVTxReceivers ztr_SilenceLongExt{ztx_SilenceMask, zcs_ExtendedList};
inline constexpr TZAVTxReceivers ztr_SilenceLongOne{ztx_SilenceMask | zcs_AggregateList, zcs_AggregateList};
inline constexpr TZAVTxReceivers ztr_SilenceLongClassic{ztx_SilenceMask | zcs_AggregateList, 0};
// Clients without server sounds hear a keep-alive while somebody talks.
inline constexpr TZAVTxReceivers ztr_TickNoSounds{zcs_NoServerSounds | ztx_Away | zcs_TxIgnored, zcs_NoServerSounds};

// Sound relay. Every set requires the member bit, which the relay mask
// carries only while a transmission runs.
inline constexpr uint32_t ztx_RelayAway = zcs_NoServerSounds | ztx_Away | zcs_TxIgnored;
inline constexpr uint32_t ztx_RelayMask = ztx_RelayAway | zcs_ExtendedList | zcs_ShortFrames | zcs_Member;
inline constexpr TZAVTxReceivers ztr_LongCache{ztx_RelayAway | zcs_CacheList | zcs_Member | zcs_UTF8,
                                               zcs_CacheList | zcs_Member | zcs_UTF8};
inline constexpr TZAVTxReceivers ztr_LongExtended{ztx_RelayMask, zcs_ExtendedList | zcs_Member};
inline constexpr TZAVTxReceivers ztr_LongAggregated{ztx_RelayMask | zcs_AggregateList, zcs_AggregateList | zcs_Member};
inline constexpr TZAVTxReceivers ztr_LongClassic{ztx_RelayMask | zcs_AggregateList, zcs_Member};
// Short frames go to short-frame clients of an extended list format only;
// the long-frame clients get them assembled into long frames.
inline constexpr TZAVTxReceivers ztr_ShortCache{ztr_LongCache.Mask | zcs_ShortFrames,
                                                ztr_LongCache.Value | zcs_ShortFrames};
inline constexpr TZAVTxReceivers ztr_ShortExtended{ztx_RelayMask, zcs_ExtendedList | zcs_ShortFrames | zcs_Member};
inline constexpr TZAVTxReceivers ztr_AssembledCache{ztr_LongCache.Mask | zcs_ShortFrames, ztr_LongCache.Value};

// Tests of one client's own word.
// A frame is taken from the holder only while it is a member that may
// talk, is not muted, joining or leaving (and for short frames uses them).
inline constexpr TZAVTxReceivers ztr_LongSender{ztx_Away | zcs_Transmitter | zcs_Member | zcs_Muted | zcs_ListenOnly,
                                                zcs_Transmitter | zcs_Member};
inline constexpr TZAVTxReceivers ztr_ShortSender{ztr_LongSender.Mask | zcs_ShortFrames,
                                                 ztr_LongSender.Value | zcs_ShortFrames};
// The holder's sound is paced (the parrot replays and is not).
inline constexpr TZAVTxReceivers ztr_PacedHolder{zcs_Transmitter | zcs_Parrot, zcs_Transmitter};
// The holder gets its sound acknowledgement on the tick.
inline constexpr TZAVTxReceivers ztr_HolderAck{zcs_Leaving | zcs_SoundAck, zcs_SoundAck};
// "RX0" releases only a holder that has joined and is not leaving.
inline constexpr TZAVTxReceivers ztr_RxHolder{ztx_Away | zcs_Transmitter, zcs_Transmitter};

// The numbers these pairs stand for (the wire behaviour peers rely on).
static_assert(ztr_EndNotice.Mask == 0x10808000 && ztr_KAToAll.Mask == 0xC08000 && ztr_TickIdle.Value == 0);
static_assert(ztr_TickFakeAck.Mask == 0xC0A000 && ztr_TickFakeAck.Value == 0xA000);
static_assert(ztr_TickIdle.Mask == 0xC08800 && ztr_SilenceAck.Mask == 0x803400 && ztr_SilenceAck.Value == 0x2000);
static_assert(ztr_SilenceShort.Mask == 0x10817400 && ztr_SilenceShort.Value == 0x14000);
static_assert(ztr_SilenceLongExt.Value == 0x10000 && ztr_SilenceLongOne.Mask == 0x18817400);
static_assert(ztr_TickNoSounds.Mask == 0x10C08000 && ztr_TickNoSounds.Value == 0x10000000);
static_assert(ztr_LongCache.Mask == 0x14C08880 && ztr_LongCache.Value == 0x4000880);
static_assert(ztr_LongExtended.Mask == 0x10C1C800 && ztr_LongExtended.Value == 0x10800);
static_assert(ztr_LongAggregated.Mask == 0x18C1C800 && ztr_LongAggregated.Value == 0x8000800);
static_assert(ztr_LongClassic.Mask == 0x18C1C800 && ztr_LongClassic.Value == 0x800);
static_assert(ztr_ShortCache.Mask == 0x14C0C880 && ztr_ShortCache.Value == 0x4004880);
static_assert(ztr_ShortExtended.Value == 0x14800 && ztr_AssembledCache.Value == 0x4000880);
static_assert(ztr_LongSender.Mask == 0xC0180C && ztr_ShortSender.Mask == 0xC0580C && ztr_ShortSender.Value == 0x5800);
static_assert(ztr_PacedHolder.Mask == 0x1400 && ztr_HolderAck.Mask == 0x802000 && ztr_RxHolder.Mask == 0xC01000);

// ---------------------------------------------------------------------------
// Builders.

// Writes the kind byte and the big-endian position into the first three
// bytes of a sound message (or of the TX approval).
inline void ZAVPutSoundHeader(uint8_t *msg, uint8_t kind, uint16_t pos) noexcept
{
  msg[0] = kind;
  msg[1] = uint8_t(pos >> 8);
  msg[2] = uint8_t(pos & 0xFF);
}
inline uint16_t ZAVGetSoundPos(const uint8_t *msg) noexcept { return uint16_t((msg[1] << 8) | msg[2]); }

// 0x91, the slot as a hex-length number, the client's UTF-8 TLV line
// (which ends in CR LF).
void ZAVBuildCacheDefMsg(std::string &out, int32_t slot, const std::string &line);
// Kind (0x92 speaker, 0x93 messenger), the slot as a hex-length number,
// CR LF.
void ZAVBuildCacheSelMsg(std::string &out, uint8_t kind, int32_t slot);

// ---------------------------------------------------------------------------
// Parsers (what a client does with the stream: tests, tools, benchmark).

// The size of the first message of Buf: its fixed size, or the bytes up to
// the end of the lines its first line announces. 0 when Buf holds only the
// beginning of a message; -1 when Buf does not begin with a message the
// server sends (unknown kind or a malformed count or line).
int32_t ZAVServerMessageSize(std::string_view buf);
