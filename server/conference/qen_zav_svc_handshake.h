// The client's "CT:" handshake line and the answers to it.
//
// The parser runs on the owning worker, once per connection, before the
// heartbeat knows the context: it checks the tagged items in a fixed order,
// cuts every value to its limit, fills the context, chooses the network,
// derives the client ID, grants extension flags and builds the sort key,
// the list lines and the TransportBlock (the client's fields prepared once
// in every form the system managers use). Its outcome is
// f_HandshakeResult: 0 close without answer, 1 accepted, 2 to 5 refused
// (answered by M2_ZAV_Process_ClientError).
//
// The answer builders compose the version line and the tag line into a
// byte builder: the full answer of an admitted client and the error answer
// of a refused one (heartbeat, with the service's builder), and the
// network-change message of a moved client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_strbld.h"
#include "qen_zav_svc_context.h"

// Limits of the 8-bit fields (bytes) and of the Unicode-part fields
// (characters).
inline constexpr int32_t ZAVLimitEMail = 64;
inline constexpr int32_t ZAVLimitPassword = 100;
inline constexpr int32_t ZAVLimitCallsign = 50;
inline constexpr int32_t ZAVLimitBand = 36;
inline constexpr int32_t ZAVLimitCity = 64;
inline constexpr int32_t ZAVLimitCountry = 64;
inline constexpr int32_t ZAVLimitNetName = 32;
inline constexpr int32_t ZAVLimitDescription = 70;
inline constexpr int32_t ZAVLimitNetNameU = 64;

// Capacity of the tag-line parser for the handshake.
inline constexpr int32_t ZAVHandshakeTagCapacity = 64;

// The build text the answer's tail carries.
inline constexpr std::string_view ZAVBuildVersionText = "r7348(2022-10-13)-FreeBSD-amd64";

// Worker: parses f_Line/f_LineLen (the bytes after "CT:") into the context.
void M2_ZAV_Process_ClientConnect(TZAVSVCContext *ctx);

// Builds f_TransportBlock from the parsed fields (step of the parser; also
// callable on its own). Raises on a length mismatch.
void ZAVBuildTransportBlock(TZAVSVCContext *ctx);

// The common answer builder (the builder is cleared first): Full selects
// the admitted form, Tail the server-information tail.
void M2_ZAV_BuildHandshakeAnswer(TZAVSVCContext *ctx, TStringBldA &builder, bool full, bool tail,
                                 std::string_view word);
// The admitted answer with the word of the client's privilege.
void M2_ZAV_BuildHandshakeOkAnswer(TZAVSVCContext *ctx, TStringBldA &builder, bool tail);
// The refusal for a manager's or the network's answer kind.
void M2_ZAV_BuildHandshakeErrorAnswer(TZAVSVCContext *ctx, TStringBldA &builder, bool tail, int32_t kind);
// Worker: builds the error answer and posts it (snc_HandshakeError); the
// heartbeat sends it and closes the connection.
void M2_ZAV_PostHandshakeError(TZAVSVCContext *ctx, TStringBldA &builder, std::string_view word);
// The network-change message of a moved client (empty without a network).
void M2_ZAV_BuildNetChangeAnswer(TZAVSVCContext *ctx, TStringBldA &builder, bool tail);

// The handshake line as it may be logged: the values of <PW> and of the
// U8TF password field replaced by "***" (Line: the bytes after "CT:").
std::string ZAVMaskHandshakePasswords(std::string_view line);
