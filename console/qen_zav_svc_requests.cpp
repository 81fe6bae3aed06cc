/*
 * Builds each command-channel request line and sends it through the communicator. Each public
 * builder composes a body from encoded fields (ChannelField for texts, fixed tokens such as "00",
 * "1", "0", "?" or a subcode). It then hands the body to Send or SendList, which add the request
 * letter and line framing. SendList also collects the answer's lines. Letter and shape are read
 * from ZAVCommandRequests at compile time, so a builder whose shape disagrees with its table row
 * fails to build. Several builders share one request and differ only in a trailing switch or a
 * leading subcode.
 */
#include "qen_zav_svc_requests.h"

#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_command_table.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_communicator.h"

namespace {

// Frames a body as one request line: "00", the letter, a colon, the body, then CR LF. For a body
// of "00" the line is "00", the letter, ":00", CR LF.
std::string Line(char letter, const std::string &body)
{
  std::string s = "00";
  s += letter;
  s += ':';
  s += body;
  s += "\r\n";
  return s;
}

// The letter of request R, whose body the builder composes in shape S; a
// builder that no longer matches its row does not compile.
template <TZAVCommandRequest R, TZAVCommandShape S>
constexpr char LetterOf()
{
  // If a table row changes its shape, every builder still composing the old shape stops compiling
  // instead of sending a body laid out for the old row.
  static_assert(ZAVCommandRequests[R].Shape == S, "the builder composes another shape than its row's");
  return ZAVCommandRequests[R].Letter;
}

// One-shot request: only the mapped answer comes back; the result is passed through unchanged from
// CommandChannelSend.
template <TZAVCommandRequest R, TZAVCommandShape S>
int32_t Send(const TZAVChannelConfig &c, const std::string &body, TZAVAnswer &answer)
{
  return CommandChannelSend(c, Line(LetterOf<R, S>(), body), answer);
}

// Same framing as Send, but through the list variant of the communicator, which also fills Lines
// with the answer's lines.
template <TZAVCommandRequest R, TZAVCommandShape S>
int32_t SendList(const TZAVChannelConfig &c, const std::string &body, TZAVAnswer &answer, TZAVLines &lines)
{
  return CommandChannelSendList(c, Line(LetterOf<R, S>(), body), answer, lines);
}

// Strips every leading and trailing unit at or below U+0020, so control characters such as tab, CR
// and LF go too. An empty or all-blank text yields an empty string, and "\t ab \r" yields "ab".
std::u16string TrimBlanks(const std::u16string &s)
{
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

// Zero and negative counts become "00", the same token the unmute and unblock builders put in this
// position. A positive count goes as its decimal text in one field, so 60 is sent as
// ChannelField(u"60").
std::string SecondsField(int64_t seconds)
{
  return seconds <= 0 ? std::string("00") : ChannelField(Int64ToStrU(seconds));
}

const char *const ModeCodes[4] = {"00", "01", "02", "03"};

// Modes 0 to 3 map to "00" through "03"; any larger mode falls back to "00", so mode 7 sends the
// same body as mode 0.
std::string ModeCode(uint8_t mode) { return mode < 4 ? ModeCodes[mode] : "00"; }

// Only the low three bits of v are used, so the result is always one of the characters '0' to '7'.
char Digit(int32_t v) { return char('0' + (v & 7)); }

}  // namespace

// The text is converted to UTF-8 before encoding, so the field carries UTF-8 bytes rather than
// UTF-16 units.
std::string ChannelField(const std::u16string &text) { return HexBerPutString(Utf16ToUtf8(text)); }

int32_t ChannelRequestStop(const TZAVChannelConfig &c, TZAVAnswer &a)
{
  // A request without parameters sends "00" as its whole body.
  return Send<zcq_Stop, zcfs_Empty>(c, "00", a);
}
int32_t ChannelRequestReopenLog(const TZAVChannelConfig &c, TZAVAnswer &a)
{
  return Send<zcq_ReopenLog, zcfs_Empty>(c, "00", a);
}
int32_t ChannelRequestUptime(const TZAVChannelConfig &c, TZAVAnswer &a, TZAVLines &l)
{
  return SendList<zcq_Uptime, zcfs_Zero>(c, "00", a, l);
}
int32_t ChannelRequestPid(const TZAVChannelConfig &c, TZAVAnswer &a, TZAVLines &l)
{
  return SendList<zcq_Pid, zcfs_Zero>(c, "00", a, l);
}
int32_t ChannelRequestLogText(const TZAVChannelConfig &c, const std::u16string &text, TZAVAnswer &a)
{
  // The text is cut to ZAVChannelTextLimit UTF-16 units before encoding; unlike the notice text,
  // it is not trimmed.
  return Send<zcq_LogText, zcfs_Str>(c, ChannelField(text.substr(0, ZAVChannelTextLimit)), a);
}
int32_t ChannelRequestThreads(const TZAVChannelConfig &c, TZAVAnswer &a, TZAVLines &l)
{
  return SendList<zcq_Threads, zcfs_Zero>(c, "00", a, l);
}
int32_t ChannelRequestFlushData(const TZAVChannelConfig &c, TZAVAnswer &a)
{
  return Send<zcq_FlushData, zcfs_Zero>(c, "00", a);
}
int32_t ChannelRequestMemoryReport(const TZAVChannelConfig &c, TZAVAnswer &a, TZAVLines &l)
{
  return SendList<zcq_MemoryReport, zcfs_Empty>(c, "0000", a, l);
}
int32_t ChannelRequestLogLevel(const TZAVChannelConfig &c, const std::u16string &network, int32_t level,
                               TZAVAnswer &a)
{
  // The level travels as its decimal text inside a string field, not as a hex-BER number as the
  // manager log level does.
  return Send<zcq_LogLevel, zcfs_StrStr>(c, ChannelField(network) + ChannelField(Int64ToStrU(level)), a);
}
int32_t ChannelRequestManagersList(const TZAVChannelConfig &c, TZAVAnswer &a, TZAVLines &l)
{
  return SendList<zcq_ManagersList, zcfs_Zero>(c, "00", a, l);
}

int32_t ChannelRequestRereadAdmins(const TZAVChannelConfig &c, const std::u16string &f, TZAVAnswer &a)
{
  // The file name is encoded even when empty, so the body always holds exactly one field.
  return Send<zcq_RereadAdmins, zcfs_Str>(c, ChannelField(f), a);
}
int32_t ChannelRequestRereadMutes(const TZAVChannelConfig &c, const std::u16string &f, TZAVAnswer &a)
{
  return Send<zcq_RereadMutes, zcfs_Str>(c, ChannelField(f), a);
}
int32_t ChannelRequestRereadBlocks(const TZAVChannelConfig &c, const std::u16string &f, TZAVAnswer &a)
{
  // Blocks, Rights, Modes and Notices are checked against zcfs_StrEnd, while Admins, Mutes and
  // IntFlags are checked against zcfs_Str. The bodies are built the same way; the shape only ties
  // each builder to its row.
  return Send<zcq_RereadBlocks, zcfs_StrEnd>(c, ChannelField(f), a);
}
int32_t ChannelRequestRereadRights(const TZAVChannelConfig &c, const std::u16string &f, TZAVAnswer &a)
{
  return Send<zcq_RereadRights, zcfs_StrEnd>(c, ChannelField(f), a);
}
int32_t ChannelRequestRereadModes(const TZAVChannelConfig &c, const std::u16string &f, TZAVAnswer &a)
{
  return Send<zcq_RereadModes, zcfs_StrEnd>(c, ChannelField(f), a);
}
int32_t ChannelRequestRereadNotices(const TZAVChannelConfig &c, const std::u16string &f, TZAVAnswer &a)
{
  return Send<zcq_RereadNotices, zcfs_StrEnd>(c, ChannelField(f), a);
}
int32_t ChannelRequestRereadIntFlags(const TZAVChannelConfig &c, const std::u16string &f, TZAVAnswer &a)
{
  return Send<zcq_RereadIntFlags, zcfs_Str>(c, ChannelField(f), a);
}
int32_t ChannelRequestRereadAll(const TZAVChannelConfig &c, TZAVAnswer &a)
{
  return Send<zcq_RereadAll, zcfs_Empty>(c, "00", a);
}

int32_t ChannelRequestListAll(const TZAVChannelConfig &c, TZAVAnswer &a, TZAVLines &l)
{
  // Uses the same request as ChannelRequestListNet, with "00" where that builder puts the network
  // field.
  return SendList<zcq_ListClients, zcfs_Str>(c, "00", a, l);
}
int32_t ChannelRequestListNet(const TZAVChannelConfig &c, const std::u16string &n, TZAVAnswer &a, TZAVLines &l)
{
  return SendList<zcq_ListClients, zcfs_Str>(c, ChannelField(n), a, l);
}
int32_t ChannelRequestMute(const TZAVChannelConfig &c, const std::u16string &n, const std::u16string &client,
                           int64_t seconds, TZAVAnswer &a)
{
  // Body order is network, seconds field, client, then the switch "1". Unmute uses the same
  // request with "00" for the seconds and the switch "0".
  return Send<zcq_Mute, zcfs_StrNumStrSwitch>(c, ChannelField(n) + SecondsField(seconds) + ChannelField(client) + "1",
                                              a);
}
int32_t ChannelRequestUnmute(const TZAVChannelConfig &c, const std::u16string &n, const std::u16string &client,
                             TZAVAnswer &a)
{
  return Send<zcq_Mute, zcfs_StrNumStrSwitch>(c, ChannelField(n) + "00" + ChannelField(client) + "0", a);
}
int32_t ChannelRequestBlock(const TZAVChannelConfig &c, const std::u16string &n, const std::u16string &client,
                            int64_t seconds, TZAVAnswer &a)
{
  // Mirrors the mute body field for field, under the block request.
  return Send<zcq_Block, zcfs_StrNumStrSwitch>(c, ChannelField(n) + SecondsField(seconds) + ChannelField(client) + "1",
                                               a);
}
int32_t ChannelRequestUnblock(const TZAVChannelConfig &c, const std::u16string &n, const std::u16string &client,
                              TZAVAnswer &a)
{
  return Send<zcq_Block, zcfs_StrNumStrSwitch>(c, ChannelField(n) + "00" + ChannelField(client) + "0", a);
}
int32_t ChannelRequestAdminAdd(const TZAVChannelConfig &c, const std::u16string &n, const std::u16string &client,
                               TZAVAnswer &a)
{
  // Add and delete share one request and differ only in the trailing switch. The right and
  // right-mark builders below follow the same scheme.
  return Send<zcq_Admin, zcfs_StrStrSwitch>(c, ChannelField(n) + ChannelField(client) + "1", a);
}
int32_t ChannelRequestAdminDelete(const TZAVChannelConfig &c, const std::u16string &n,
                                  const std::u16string &client, TZAVAnswer &a)
{
  return Send<zcq_Admin, zcfs_StrStrSwitch>(c, ChannelField(n) + ChannelField(client) + "0", a);
}
int32_t ChannelRequestRightAdd(const TZAVChannelConfig &c, const std::u16string &n, const std::u16string &e,
                               TZAVAnswer &a)
{
  return Send<zcq_Right, zcfs_StrStrSwitch>(c, ChannelField(n) + ChannelField(e) + "1", a);
}
int32_t ChannelRequestRightDelete(const TZAVChannelConfig &c, const std::u16string &n, const std::u16string &e,
                                  TZAVAnswer &a)
{
  return Send<zcq_Right, zcfs_StrStrSwitch>(c, ChannelField(n) + ChannelField(e) + "0", a);
}
int32_t ChannelRequestRightMark(const TZAVChannelConfig &c, const std::u16string &n, const std::u16string &e,
                                TZAVAnswer &a)
{
  return Send<zcq_RightMark, zcfs_StrStrSwitch>(c, ChannelField(n) + ChannelField(e) + "1", a);
}
int32_t ChannelRequestRightUnmark(const TZAVChannelConfig &c, const std::u16string &n, const std::u16string &e,
                                  TZAVAnswer &a)
{
  return Send<zcq_RightMark, zcfs_StrStrSwitch>(c, ChannelField(n) + ChannelField(e) + "0", a);
}
int32_t ChannelRequestNoticeSet(const TZAVChannelConfig &c, const std::u16string &n, const std::u16string &text,
                                TZAVAnswer &a)
{
  // Trimming first keeps leading blanks from using up the limit, the cut applies the limit, and
  // the second trim drops blanks the cut exposed. For example, 498 letters, four spaces and "xyz"
  // are cut to the letters plus two spaces, which the second trim removes.
  const std::u16string t = TrimBlanks(TrimBlanks(text).substr(0, ZAVChannelTextLimit));
  return Send<zcq_NoticeSet, zcfs_StrStr>(c, ChannelField(n) + ChannelField(t), a);
}
int32_t ChannelRequestNoticeClear(const TZAVChannelConfig &c, const std::u16string &n, TZAVAnswer &a)
{
  return Send<zcq_NoticeClear, zcfs_Str>(c, ChannelField(n), a);
}
int32_t ChannelRequestConnEnable(const TZAVChannelConfig &c, const std::u16string &n, TZAVAnswer &a)
{
  // Enable, disable and status share one request with the switch "1", "0" or "?". Only the "?"
  // query goes through SendList and returns lines; the talk builders follow the same pattern.
  return Send<zcq_ConnListedOnly, zcfs_StrQuery>(c, ChannelField(n) + "1", a);
}
int32_t ChannelRequestConnDisable(const TZAVChannelConfig &c, const std::u16string &n, TZAVAnswer &a)
{
  return Send<zcq_ConnListedOnly, zcfs_StrQuery>(c, ChannelField(n) + "0", a);
}
int32_t ChannelRequestConnStatus(const TZAVChannelConfig &c, const std::u16string &n, TZAVAnswer &a, TZAVLines &l)
{
  return SendList<zcq_ConnListedOnly, zcfs_StrQuery>(c, ChannelField(n) + "?", a, l);
}
int32_t ChannelRequestTalkEnable(const TZAVChannelConfig &c, const std::u16string &n, TZAVAnswer &a)
{
  return Send<zcq_TalkMarkedOnly, zcfs_StrQuery>(c, ChannelField(n) + "1", a);
}
int32_t ChannelRequestTalkDisable(const TZAVChannelConfig &c, const std::u16string &n, TZAVAnswer &a)
{
  return Send<zcq_TalkMarkedOnly, zcfs_StrQuery>(c, ChannelField(n) + "0", a);
}
int32_t ChannelRequestTalkStatus(const TZAVChannelConfig &c, const std::u16string &n, TZAVAnswer &a, TZAVLines &l)
{
  return SendList<zcq_TalkMarkedOnly, zcfs_StrQuery>(c, ChannelField(n) + "?", a, l);
}
int32_t ChannelRequestServerManagerMode(const TZAVChannelConfig &c, uint8_t mode, TZAVAnswer &a)
{
  return Send<zcq_ServerManagerMode, zcfs_Mode>(c, ModeCode(mode), a);
}
int32_t ChannelRequestNetworkManagerMode(const TZAVChannelConfig &c, const std::u16string &n, uint8_t mode,
                                         TZAVAnswer &a)
{
  return Send<zcq_NetworkManagerMode, zcfs_StrMode>(c, ChannelField(n) + ModeCode(mode), a);
}
int32_t ChannelRequestMoveClient(const TZAVChannelConfig &c, const std::u16string &client, const std::u16string &from,
                                 const std::u16string &to, int64_t seconds, TZAVAnswer &a)
{
  // Clamps the count into the int32 range before encoding: -5 becomes 0 and 5000000000 becomes
  // 2147483647.
  const int32_t s = seconds > INT32_MAX ? INT32_MAX : seconds < 0 ? 0 : int32_t(seconds);
  // Client comes first, then the source and target networks, then the seconds as a hex-BER
  // integer.
  return Send<zcq_MoveClient, zcfs_StrStrStrNumEnd>(
      c, ChannelField(client) + ChannelField(from) + ChannelField(to) + HexBerPutInt(s), a);
}
int32_t ChannelRequestDisconnect(const TZAVChannelConfig &c, const std::u16string &n, const std::u16string &client,
                                 TZAVAnswer &a)
{
  return Send<zcq_Disconnect, zcfs_StrStr>(c, ChannelField(n) + ChannelField(client), a);
}
int32_t ChannelRequestSendHugeSound(const TZAVChannelConfig &c, const std::u16string &client,
                                    const std::u16string &n, TZAVAnswer &a)
{
  // Client precedes network here, the reverse of most builders in this file.
  return Send<zcq_SendHugeSound, zcfs_StrStr>(c, ChannelField(client) + ChannelField(n), a);
}
int32_t ChannelRequestSetClearIntFlags(const TZAVChannelConfig &c, bool set, const std::u16string &client,
                                       const std::u16string &n, const std::u16string &flags, TZAVAnswer &a)
{
  // A leading subcode selects the operation: "01" sets and "00" clears. The get builder below uses
  // "02" and the list builder sends "03" alone.
  return Send<zcq_IntFlags, zcfs_SubCoded>(
      c, std::string(set ? "01" : "00") + ChannelField(client) + ChannelField(n) + ChannelField(flags), a);
}
int32_t ChannelRequestGetIntFlags(const TZAVChannelConfig &c, const std::u16string &client, const std::u16string &n,
                                  TZAVAnswer &a, TZAVLines &l)
{
  return SendList<zcq_IntFlags, zcfs_SubCoded>(c, "02" + ChannelField(client) + ChannelField(n), a, l);
}
int32_t ChannelRequestListIntFlags(const TZAVChannelConfig &c, TZAVAnswer &a, TZAVLines &l)
{
  return SendList<zcq_IntFlags, zcfs_SubCoded>(c, "03", a, l);
}

int32_t ChannelRequestSetManPassIdx(const TZAVChannelConfig &c, int32_t index, const std::u16string &password,
                                    TZAVAnswer &a)
{
  // The index travels as decimal text in a string field, followed by the password field.
  return Send<zcq_SetManPassIdx, zcfs_IndexValue>(c, ChannelField(Int64ToStrU(index)) + ChannelField(password), a);
}
int32_t ChannelRequestSetManEmailIdx(const TZAVChannelConfig &c, int32_t index, const std::u16string &email,
                                     TZAVAnswer &a)
{
  return Send<zcq_SetManEmailIdx, zcfs_IndexValue>(c, ChannelField(Int64ToStrU(index)) + ChannelField(email), a);
}
int32_t ChannelRequestSetManPassAddr(const TZAVChannelConfig &c, const std::u16string &address,
                                     const std::u16string &password, TZAVAnswer &a)
{
  return Send<zcq_SetManPassAddr, zcfs_StrStr>(c, ChannelField(address) + ChannelField(password), a);
}
int32_t ChannelRequestSetManPassAddrEmail(const TZAVChannelConfig &c, const std::u16string &address,
                                          const std::u16string &email, const std::u16string &password,
                                          TZAVAnswer &a)
{
  return Send<zcq_SetManPassAddrEmail, zcfs_StrStrStrNum>(
      c, ChannelField(address) + ChannelField(email) + ChannelField(password), a);
}
int32_t ChannelRequestDisconnectManIdx(const TZAVChannelConfig &c, int32_t index, TZAVAnswer &a)
{
  // Body is "0" followed by the index digit from Digit.
  return Send<zcq_DisconnectManIdx, zcfs_IndexDigit>(c, std::string("0") + Digit(index), a);
}
int32_t ChannelRequestDisconnectManAddr(const TZAVChannelConfig &c, const std::u16string &address, int32_t port,
                                        TZAVAnswer &a)
{
  return Send<zcq_DisconnectManAddr, zcfs_StrStr>(c, ChannelField(address) + ChannelField(Int64ToStrU(port)), a);
}
int32_t ChannelRequestManagerLogLevel(const TZAVChannelConfig &c, int32_t index, int32_t level, TZAVAnswer &a)
{
  // Index and level are cast to uint32_t and each sent as a hex-BER number.
  return Send<zcq_ManagerLogLevel, zcfs_IndexLevel>(
      c, HexBerPutNumber(uint32_t(index)) + HexBerPutNumber(uint32_t(level)), a);
}
int32_t ChannelRequestManagerAuth(const TZAVChannelConfig &c, int32_t index, bool enable, TZAVAnswer &a)
{
  // Body is the index digit followed by the switch "1" or "0".
  return Send<zcq_ManagerAuth, zcfs_IndexSwitch>(c, std::string(1, Digit(index)) + (enable ? "1" : "0"), a);
}
