// The command lines of an online client: each handler validates one line on
// the client's worker, checks the client's privilege and posts one network
// command record to the server queue (the heartbeat routes it to the
// client's network, whose handler executes it).
//
// A handler returns true when the line was accepted (posted, or dropped on
// purpose) and false when it is invalid or not allowed; on false it has set
// the offending-line text (f_WrongText, the raw bytes: the disconnect line
// escapes them) and, where it applies, the cause zsdc_InvalidCharacter or
// zsdc_PrivilegeViolation (the privilege text then goes to the error text).
// The reader closes the connection, with zsdc_WrongCommand unless a cause
// was set.
//
// The record accessors below are the one place that says which field of a
// record carries what; the posters here and the network handlers both use
// them.
#pragma once

#include <cstdint>
#include <string>

#include "qen_zav_svc_server_snps.h"

class TZAVSVCContext;
class TZAVServNetwork;
struct TZAVSVCNetQueueRecord;

// Limits of the texts a client sends.
inline constexpr int32_t ZAVClientMessageLimit = 500;  // bytes (8-bit) or characters (UTF-8)
inline constexpr int32_t ZAVClientNoticeLimit = 500;
inline constexpr int32_t ZAVClientCmdTagCapacity = 10;
inline constexpr int32_t ZAVClientMsgTagCapacity = 8;

// Runs the handler of one recognised command line (ctx->f_Line, f_LineLen).
bool M2_ZAV_ProcessClientLine(TZAVSVCContext *ctx, TZAVClientLineKind kind);

// ---- Handlers, one per command word ----
bool M2_ZAV_Process_Visible_Status_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_MessageV0_Base(TZAVSVCContext *ctx, const char *line, int32_t len);
bool M2_ZAV_Process_MessageV1_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_Mute_Client_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_UnMute_Client_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_Block_Client_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_UnBlock_Client_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_MakeAdmin_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_DeleteAdmin_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_AccessListEnable_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_AccessListDisable_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_AccessMarkedEnable_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_AccessMarkedDisable_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_NetworkNotice_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_NetworkNoticeExt_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_AccessAddClient_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_AccessDelClient_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_AccessEnableTX_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_AccessDisableTX_Base(TZAVSVCContext *ctx);
bool M2_ZAV_Process_MoveClient_Base(TZAVSVCContext *ctx);
// True when the client is NOT a network (or server) owner; then the cause
// and the privilege text are set.
bool M2_ZAV_CheckNetworkOwner(TZAVSVCContext *ctx);

// ---- Record accessors (poster and handler agree through these) ----
// The client ID of snc_MuteClient, snc_BlockClient, snc_MakeAdmin (second
// byte string) and snc_UnmuteClient, snc_UnblockClient, snc_DeleteAdmin
// (first byte string).
const std::string &ZAVCmdClientId(const TZAVSVCNetQueueRecord &rec);
// The duration in seconds of snc_MuteClient and snc_BlockClient (0: none).
int32_t ZAVCmdDurationSeconds(const TZAVSVCNetQueueRecord &rec);
// snc_VisibleStatus: the new visible status.
int32_t ZAVCmdVisibleStatus(const TZAVSVCNetQueueRecord &rec);
// snc_MessageV0 / snc_MessageV1: the addressee's ID (empty: for all), the
// message bytes, the offset of the 8-bit form's marker byte.
const std::string &ZAVCmdMessageTarget(const TZAVSVCNetQueueRecord &rec);
std::string &ZAVCmdMessageBytes(TZAVSVCNetQueueRecord &rec);
int32_t ZAVCmdMessageMarker8(const TZAVSVCNetQueueRecord &rec);
// snc_MessageV1 only: the offset of the UTF-8 form in the message bytes,
// the offset of its marker byte (from the start of the bytes) and the
// length of the 8-bit form.
int32_t ZAVCmdMessageUtf8Offset(const TZAVSVCNetQueueRecord &rec);
int32_t ZAVCmdMessageMarkerUtf8(const TZAVSVCNetQueueRecord &rec);
int32_t ZAVCmdMessageLength8(const TZAVSVCNetQueueRecord &rec);
// snc_NetworkNotice / snc_NetworkNoticeExt: the 8-bit and the UTF-8 text.
const std::string &ZAVCmdNoticeText(const TZAVSVCNetQueueRecord &rec);
const std::string &ZAVCmdNoticeTextUTF8(const TZAVSVCNetQueueRecord &rec);
// snc_RightsAddClient, snc_RightsDeleteClient, snc_RightsMarkClient,
// snc_RightsUnmarkClient: the e-mail or ID and its UTF-8 form.
const std::string &ZAVCmdAccessEMail(const TZAVSVCNetQueueRecord &rec);
const std::string &ZAVCmdAccessEMailUTF8(const TZAVSVCNetQueueRecord &rec);

// ---- Seams for tests (no server object) ----
// Without a server the records go to Post (deleted when it is not set) and
// network names are looked up with FindNetwork (none when not set).
struct TZAVClientCmdHooks {
  void (*Post)(TZAVSVCContext *ctx, TZAVSVCNetQueueRecord *rec) = nullptr;
  TZAVServNetwork *(*FindNetwork)(const std::u16string &name) = nullptr;
};
extern TZAVClientCmdHooks ZAVClientCmdHooks;
