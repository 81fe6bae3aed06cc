// Administration of a network: the access list and the two access modes,
// mutes and blocks, administrators, the notice, the internal flags of online
// clients, the command-channel listing of the clients and the test sound.
//
// The members live in class TZAVServNetwork (qen_zav_svc_network.h, block
// "Administration"); they run on the heartbeat thread inside the network's
// run. This header holds what they share beyond the class.
#pragma once

#include <cstdint>
#include <string>

class TZAVSVCContext;
struct TZAVSVCCommandMaker;

// The 328-byte test sound message: kind 0x02, the talker's list position
// (u16, big-endian), then five silence blocks.
inline constexpr int32_t ZAVTestSoundMessageSize = 328;
// How many test messages one request queues (200 seconds of sound).
inline constexpr int32_t ZAVTestSoundRepeat = 1000;

// A notice a client or the command channel may store: no byte below 32 other
// than TAB (it would split the notice message and the handshake answer).
bool ZAVNoticeTextAcceptable(const std::string &text) noexcept;

// The maker of a client's list command, as the command's handler takes it
// (kept in the command when the command has to wait).
void ZAVSVCCommandMakerOf(const TZAVSVCContext *client, TZAVSVCCommandMaker &maker);

// A mute or block duration as stored: below 1 means permanent (0).
inline int32_t ZAVMuteBlockDuration(int32_t seconds) noexcept { return seconds < 1 ? 0 : seconds; }
