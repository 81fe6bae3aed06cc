// The requests of the command channel as the front end builds them: one
// builder per request, each composing its line (the letter and the body's
// shape from qen_zav_command_table, the field encoding from
// qen_zav_command_common) and sending it through the communicator. The
// result is 0 or the socket error; Answer receives the mapped answer and,
// for list requests, Lines the answer's lines.
#pragma once

#include <cstdint>
#include <string>

#include "qen_zav_command_common.h"
#include "qen_zav_svc_setup_t.h"

using TZAVChannelConfig = TZAVCommandChannelConfig;
using TZAVAnswer = TZAVChannelCommandAnswer;
using TZAVLines = TZAVChannelCommandAnswerList;

// F(text): one hex-length field of the text's UTF-8 form.
std::string ChannelField(const std::u16string &text);

// The longest text "logtext" and "noticeset" send, in UTF-16 units.
inline constexpr size_t ZAVChannelTextLimit = 500;

// ---- Server-wide ----
int32_t ChannelRequestStop(const TZAVChannelConfig &c, TZAVAnswer &answer);
// Body is only "00"; the result is 0 or the socket error, and Answer receives the mapped answer.
int32_t ChannelRequestReopenLog(const TZAVChannelConfig &c, TZAVAnswer &answer);
// List request: the answer's lines arrive in Lines.
int32_t ChannelRequestUptime(const TZAVChannelConfig &c, TZAVAnswer &answer, TZAVLines &lines);
int32_t ChannelRequestPid(const TZAVChannelConfig &c, TZAVAnswer &answer, TZAVLines &lines);
// Text longer than ZAVChannelTextLimit UTF-16 units is cut; blanks are kept.
int32_t ChannelRequestLogText(const TZAVChannelConfig &c, const std::u16string &text, TZAVAnswer &answer);
int32_t ChannelRequestThreads(const TZAVChannelConfig &c, TZAVAnswer &answer, TZAVLines &lines);
int32_t ChannelRequestFlushData(const TZAVChannelConfig &c, TZAVAnswer &answer);
int32_t ChannelRequestMemoryReport(const TZAVChannelConfig &c, TZAVAnswer &answer, TZAVLines &lines);
// The level is sent as decimal text after the network field.
int32_t ChannelRequestLogLevel(const TZAVChannelConfig &c, const std::u16string &network, int32_t level,
                               TZAVAnswer &answer);
// List request without parameters.
int32_t ChannelRequestManagersList(const TZAVChannelConfig &c, TZAVAnswer &answer, TZAVLines &lines);

// ---- List files (an empty name: the file of the configuration) ----
int32_t ChannelRequestRereadAdmins(const TZAVChannelConfig &c, const std::u16string &file, TZAVAnswer &answer);
// The file name is always encoded as one field, even when empty.
int32_t ChannelRequestRereadMutes(const TZAVChannelConfig &c, const std::u16string &file, TZAVAnswer &answer);
// Builds the same body as the admins and mutes builders but is checked against the zcfs_StrEnd row
// shape.
int32_t ChannelRequestRereadBlocks(const TZAVChannelConfig &c, const std::u16string &file, TZAVAnswer &answer);
int32_t ChannelRequestRereadRights(const TZAVChannelConfig &c, const std::u16string &file, TZAVAnswer &answer);
int32_t ChannelRequestRereadModes(const TZAVChannelConfig &c, const std::u16string &file, TZAVAnswer &answer);
int32_t ChannelRequestRereadNotices(const TZAVChannelConfig &c, const std::u16string &file, TZAVAnswer &answer);
int32_t ChannelRequestRereadIntFlags(const TZAVChannelConfig &c, const std::u16string &file, TZAVAnswer &answer);
// Takes no file name; its body is only "00".
int32_t ChannelRequestRereadAll(const TZAVChannelConfig &c, TZAVAnswer &answer);

// ---- Networks and clients ----
int32_t ChannelRequestListAll(const TZAVChannelConfig &c, TZAVAnswer &answer, TZAVLines &lines);
// Same request as ChannelRequestListAll; the encoded network name replaces that builder's "00".
int32_t ChannelRequestListNet(const TZAVChannelConfig &c, const std::u16string &network, TZAVAnswer &answer,
                              TZAVLines &lines);
// Seconds of 0 or less send the empty field (no time limit).
int32_t ChannelRequestMute(const TZAVChannelConfig &c, const std::u16string &network, const std::u16string &client,
                           int64_t seconds, TZAVAnswer &answer);
// Same request as mute, sent with "00" for the seconds and the switch "0".
int32_t ChannelRequestUnmute(const TZAVChannelConfig &c, const std::u16string &network,
                             const std::u16string &client, TZAVAnswer &answer);
// Seconds follow the same rule as mute: 0 or less sends "00".
int32_t ChannelRequestBlock(const TZAVChannelConfig &c, const std::u16string &network, const std::u16string &client,
                            int64_t seconds, TZAVAnswer &answer);
int32_t ChannelRequestUnblock(const TZAVChannelConfig &c, const std::u16string &network,
                              const std::u16string &client, TZAVAnswer &answer);
// Add and delete send the same request and differ only in the trailing "1" or "0".
int32_t ChannelRequestAdminAdd(const TZAVChannelConfig &c, const std::u16string &network,
                               const std::u16string &client, TZAVAnswer &answer);
int32_t ChannelRequestAdminDelete(const TZAVChannelConfig &c, const std::u16string &network,
                                  const std::u16string &client, TZAVAnswer &answer);
// The email is encoded as a text field after the network.
int32_t ChannelRequestRightAdd(const TZAVChannelConfig &c, const std::u16string &network,
                               const std::u16string &email, TZAVAnswer &answer);
int32_t ChannelRequestRightDelete(const TZAVChannelConfig &c, const std::u16string &network,
                                  const std::u16string &email, TZAVAnswer &answer);
// A request of its own, separate from add/delete, using the same "1"/"0" switch.
int32_t ChannelRequestRightMark(const TZAVChannelConfig &c, const std::u16string &network,
                                const std::u16string &email, TZAVAnswer &answer);
int32_t ChannelRequestRightUnmark(const TZAVChannelConfig &c, const std::u16string &network,
                                  const std::u16string &email, TZAVAnswer &answer);
// Text is trimmed of units at or below U+0020, cut to ZAVChannelTextLimit units and trimmed again,
// so an all-blank text sends an empty field.
int32_t ChannelRequestNoticeSet(const TZAVChannelConfig &c, const std::u16string &network,
                                const std::u16string &text, TZAVAnswer &answer);
// Body is the network field only.
int32_t ChannelRequestNoticeClear(const TZAVChannelConfig &c, const std::u16string &network, TZAVAnswer &answer);
// Enable, disable and status share one request; the trailing token is "1", "0" or "?".
int32_t ChannelRequestConnEnable(const TZAVChannelConfig &c, const std::u16string &network, TZAVAnswer &answer);
int32_t ChannelRequestConnDisable(const TZAVChannelConfig &c, const std::u16string &network, TZAVAnswer &answer);
// The "?" query is a list request; its reply arrives in Lines.
int32_t ChannelRequestConnStatus(const TZAVChannelConfig &c, const std::u16string &network, TZAVAnswer &answer,
                                 TZAVLines &lines);
// Same three-way pattern as the connection builders, under the talk request.
int32_t ChannelRequestTalkEnable(const TZAVChannelConfig &c, const std::u16string &network, TZAVAnswer &answer);
int32_t ChannelRequestTalkDisable(const TZAVChannelConfig &c, const std::u16string &network, TZAVAnswer &answer);
int32_t ChannelRequestTalkStatus(const TZAVChannelConfig &c, const std::u16string &network, TZAVAnswer &answer,
                                 TZAVLines &lines);
// Modes 0 to 3 are sent as "00" to "03"; any other value is sent as "00".
int32_t ChannelRequestServerManagerMode(const TZAVChannelConfig &c, uint8_t mode, TZAVAnswer &answer);
int32_t ChannelRequestNetworkManagerMode(const TZAVChannelConfig &c, const std::u16string &network, uint8_t mode,
                                         TZAVAnswer &answer);
// Seconds are clamped to 0 through INT32_MAX and sent as a hex-BER integer after the client,
// source and target fields.
int32_t ChannelRequestMoveClient(const TZAVChannelConfig &c, const std::u16string &client,
                                 const std::u16string &from, const std::u16string &to, int64_t seconds,
                                 TZAVAnswer &answer);
int32_t ChannelRequestDisconnect(const TZAVChannelConfig &c, const std::u16string &network,
                                 const std::u16string &client, TZAVAnswer &answer);
// Client precedes network in this builder's parameters and body.
int32_t ChannelRequestSendHugeSound(const TZAVChannelConfig &c, const std::u16string &client,
                                    const std::u16string &network, TZAVAnswer &answer);
// A leading subcode "01" sets the flags and "00" clears them, before the client, network and flags
// fields.
int32_t ChannelRequestSetClearIntFlags(const TZAVChannelConfig &c, bool set, const std::u16string &client,
                                       const std::u16string &network, const std::u16string &flags,
                                       TZAVAnswer &answer);
// Subcode "02" followed by client and network; a list request.
int32_t ChannelRequestGetIntFlags(const TZAVChannelConfig &c, const std::u16string &client,
                                  const std::u16string &network, TZAVAnswer &answer, TZAVLines &lines);
// Body is only the subcode "03".
int32_t ChannelRequestListIntFlags(const TZAVChannelConfig &c, TZAVAnswer &answer, TZAVLines &lines);

// ---- System managers ----
int32_t ChannelRequestSetManPassIdx(const TZAVChannelConfig &c, int32_t index, const std::u16string &password,
                                    TZAVAnswer &answer);
// The index is sent as decimal text in a string field, then the email.
int32_t ChannelRequestSetManEmailIdx(const TZAVChannelConfig &c, int32_t index, const std::u16string &email,
                                     TZAVAnswer &answer);
// Address and password are each sent as one text field.
int32_t ChannelRequestSetManPassAddr(const TZAVChannelConfig &c, const std::u16string &address,
                                     const std::u16string &password, TZAVAnswer &answer);
int32_t ChannelRequestSetManPassAddrEmail(const TZAVChannelConfig &c, const std::u16string &address,
                                          const std::u16string &email, const std::u16string &password,
                                          TZAVAnswer &answer);
// Only the low three bits of the index are sent, as one digit '0' to '7' after "0".
int32_t ChannelRequestDisconnectManIdx(const TZAVChannelConfig &c, int32_t index, TZAVAnswer &answer);
// The port is sent as decimal text in a string field.
int32_t ChannelRequestDisconnectManAddr(const TZAVChannelConfig &c, const std::u16string &address, int32_t port,
                                        TZAVAnswer &answer);
// Index and level are cast to unsigned 32-bit values and sent as hex-BER numbers.
int32_t ChannelRequestManagerLogLevel(const TZAVChannelConfig &c, int32_t index, int32_t level, TZAVAnswer &answer);
// Body is the index digit, limited to '0' to '7', followed by "1" or "0".
int32_t ChannelRequestManagerAuth(const TZAVChannelConfig &c, int32_t index, bool enable, TZAVAnswer &answer);
