/*
 * Turns a conference client's command lines into network queue records: status, text messages,
 * mutes, blocks, administrators, access modes and entries, network notices and moves. Each handler
 * first checks the client's right from its status class or SEF bits. It then validates the line by
 * length, control characters, tags or hex-length fields. On failure it returns false with
 * f_WrongText set and sometimes a disconnect cause. Records go to the service queue, or through
 * ZAVClientCmdHooks when the context has no service. Handlers pack their values into the record's
 * generic fields, and the accessors at the end name which field holds what for each command code.
 */
#include "qen_zav_svc_client_cmds.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "qen_exception.h"
#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_networks_list.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_server_types.h"

// Used only when a context has no service: Post and FindNetwork fall back to these hooks.
TZAVClientCmdHooks ZAVClientCmdHooks;

namespace {

using TRecPtr = std::unique_ptr<TZAVSVCNetQueueRecord>;

// Each received byte as one character: the disconnect description escapes
// control characters and the backslash when it writes the text.
std::u16string Raw(const char *p, int32_t n)
{
  std::u16string s;
  if (n <= 0) return s;
  s.resize(size_t(n));
  // Bytes are widened and not decoded, so a two-byte UTF-8 character shows as two characters.
  for (int32_t i = 0; i < n; ++i) s[size_t(i)] = char16_t(uint8_t(p[i]));
  return s;
}

std::u16string LineText(TZAVSVCContext *ctx) { return Raw(ctx->f_Line, ctx->f_LineLen); }

// The offending-line text "Head" + the line.
bool Invalid(TZAVSVCContext *ctx, std::u16string_view head)
{
  ctx->f_WrongText = std::u16string(head) + LineText(ctx);
  return false;
}

// The same with the line in quotation marks after the head's own one.
bool InvalidQuoted(TZAVSVCContext *ctx, std::u16string_view head)
{
  ctx->f_WrongText = std::u16string(head) + LineText(ctx) + u"\"";
  return false;
}

bool NoPrivilege(TZAVSVCContext *ctx, const char *word)
{
  // Returning false after setting the cause lets a handler simply return this result.
  ctx->SetDisconnectCause(zsdc_PrivilegeViolation);
  ctx->SetErrorText(std::string("Client has no privilege for ") + word + " command");
  return false;
}

// The rights word of the client's privilege (user 0, administrator 1,
// network or server owner 7): bit 0 mutes and blocks, bit 1
// administrators. Taken from the privilege class of the status word, which
// the heartbeat sets together with the privilege and which, unlike the
// privilege field, is read atomically on this thread.
uint32_t RightsWord(const TZAVSVCContext *ctx)
{
  switch (ctx->Status() & zcs_ClassMask) {
    case zcs_ClassAdmin: return 1;
    case zcs_ClassOwner: return 7;
    default: return 0;
  }
}

TRecPtr NewRecord(TZAVSVCContext *ctx, TZAVServNetworkCommand code)
{
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(code);
  // The source id lets the queue consumer tell which client context sent the record.
  rec->f_SourceId = ctx->f_ContextId;
  return rec;
}

void Post(TZAVSVCContext *ctx, TRecPtr rec)
{
  if (ctx->f_Service) {
    // With a service the queue takes the record. With only a hook, the raw pointer is handed to
    // the hook. With neither, the record is destroyed on return and the command is dropped.
    ctx->f_Service->ServQueue_Post(std::move(rec));
  } else if (ZAVClientCmdHooks.Post) {
    ZAVClientCmdHooks.Post(ctx, rec.release());
  }
}

TZAVServNetwork *FindNetwork(TZAVSVCContext *ctx, const std::u16string &name)
{
  if (ctx->f_Service) return ctx->f_Service->f_NetworksList ? ctx->f_Service->f_NetworksList->Find(name) : nullptr;
  return ZAVClientCmdHooks.FindNetwork ? ZAVClientCmdHooks.FindNetwork(name) : nullptr;
}

// The tag line after the command word, parsed into its own copy (the
// parser writes into its input).
struct TTagLine {
  std::string Buf;
  TZAVTagItem Items[ZAVClientCmdTagCapacity];
  TZAVTagsParseRec Rec;
  int32_t Result = 0;

  // A negative length gives an empty copy; the parser then works on Buf, never on the context's
  // line.
  TTagLine(const char *p, int32_t n, int32_t capacity) : Buf(p, size_t(n > 0 ? n : 0))
  {
    Rec.Items = Items;
    Rec.Input = Buf.data();
    Rec.InputLen = int32_t(Buf.size());
    Rec.Flags = 5;
    Rec.Capacity = capacity;
    Result = ZAVTagsParse(Rec);
  }
  TZAVTagItem *Find(const char *name) const { return ZAVTagsFind(Rec, name, int32_t(strlen(name))); }
};

std::string TrimmedValue(const TZAVTagItem *item)
{
  // TrimBuf narrows the span, which is then copied so the result outlives the TTagLine that holds
  // the bytes.
  const char *p = item->ValuePtr;
  int32_t n = item->ValueLen;
  TrimBuf(p, n);
  return std::string(p, size_t(n));
}

// The privilege test and the tag parse of a tagged command. False: the
// line is invalid (cause set where it applies). Strict: a repeated tag
// makes the line invalid too.
bool ParseTagged(TZAVSVCContext *ctx, int32_t wordLen, bool strict, std::unique_ptr<TTagLine> &tags)
{
  // WordLen skips the command word and its separator, such as 3 for "MC ".
  tags = std::make_unique<TTagLine>(ctx->f_Line + wordLen, ctx->f_LineLen - wordLen, ZAVClientCmdTagCapacity);
  const int32_t r = tags->Result;
  if (r == -2) ctx->SetDisconnectCause(zsdc_InvalidCharacter);
  // Results 0, -1 and -2 always reject; other negatives pass unless Strict. Example: -3 with
  // Strict false still yields true.
  if (r == 0 || r == -1 || r == -2) return false;
  if (r < 0 && strict) return false;
  return true;
}

// MC, UM, BC, UC, AA, DA: the <IP> client ID, and for MC and BC the
// optional <TI> duration.
bool ParseIdCommand(TZAVSVCContext *ctx, bool withTime, std::string &id, int32_t &seconds)
{
  std::unique_ptr<TTagLine> tags;
  if (!ParseTagged(ctx, 3, true, tags)) return false;
  const TZAVTagItem *ip = tags->Find("IP");
  if (!ip) return false;
  id = TrimmedValue(ip);
  if (!ZAVSourceIdIsValid(id)) return false;
  seconds = 0;
  // TI is read only when SEF bit 0x100 is set; otherwise Seconds stays 0 even if the tag is
  // present. An empty, non-numeric or negative TI rejects the line.
  if (withTime && (ctx->SEF() & 0x100)) {
    if (const TZAVTagItem *ti = tags->Find("TI")) {
      const std::string t = TrimmedValue(ti);
      int32_t v = 0;
      if (t.empty() || !TryBufToInt(t.data(), int32_t(t.size()), v) || v < 0) return false;
      seconds = v;
    }
  }
  return true;
}

bool IdCommand(TZAVSVCContext *ctx, const char *word, uint32_t rightsBit, bool withTime, bool idInSecond,
               TZAVServNetworkCommand code, std::u16string_view invalidText)
{
  // Bit 1 (mute, block) is held by administrators and owners; bit 2 (administrators) only by
  // owners, whose word is 7.
  if (!(RightsWord(ctx) & rightsBit)) return NoPrivilege(ctx, word);
  std::string id;
  int32_t seconds = 0;
  if (!ParseIdCommand(ctx, withTime, id, seconds)) return Invalid(ctx, invalidText);
  TRecPtr rec = NewRecord(ctx, code);
  (idInSecond ? rec->f_Text2 : rec->f_Text1) = id;
  if (withTime) rec->f_Arg1 = seconds;
  Post(ctx, std::move(rec));
  return true;
}

bool OwnerSwitch(TZAVSVCContext *ctx, TZAVServNetworkCommand code)
{
  // The check returns true when the client is not an owner, having already set the cause and error
  // text.
  if (M2_ZAV_CheckNetworkOwner(ctx)) return false;
  Post(ctx, NewRecord(ctx, code));
  return true;
}

// AT, DT, ETX, RTX: <EA> and, for a client with an accepted Unicode part,
// <EAU>.
bool AccessCommand(TZAVSVCContext *ctx, int32_t wordLen, bool strict, bool dropEmptyU, TZAVServNetworkCommand code,
                   int32_t arg1, std::u16string_view invalidText)
{
  if (M2_ZAV_CheckNetworkOwner(ctx)) return false;
  std::unique_ptr<TTagLine> tags;
  if (!ParseTagged(ctx, wordLen, strict, tags)) return Invalid(ctx, invalidText);
  const TZAVTagItem *ea = tags->Find("EA");
  if (!ea) return Invalid(ctx, invalidText);
  std::string email = TrimmedValue(ea), emailU;
  if (email.empty()) return Invalid(ctx, invalidText);
  // EAU is taken only from a client whose status carries zcs_UTF8.
  if (ctx->Status() & zcs_UTF8)
    if (const TZAVTagItem *eau = tags->Find("EAU")) emailU = TrimmedValue(eau);
  TRecPtr rec = NewRecord(ctx, code);
  rec->f_Text1 = email;
  // With DropEmptyU, f_Text2 is assigned only when a Unicode address was given.
  if (!(dropEmptyU && emailU.empty())) rec->f_Text2 = emailU;
  rec->f_Arg1 = arg1;
  Post(ctx, std::move(rec));
  return true;
}

// One hex-length field (length, then that many bytes) inside [cur, cur +
// remaining).
bool ReadField(const char *&cur, int32_t &remaining, const char *&p, int32_t &n)
{
  std::string_view field;
  // HexBerGetField advances Cur and Remaining past the field, so consecutive calls read
  // consecutive fields.
  if (!HexBerGetField(cur, remaining, field)) return false;
  p = field.data();
  n = int32_t(field.size());
  return true;
}

void CutBytes(int32_t &n, int32_t limit)
{
  if (n > limit) n = limit;
}

// Unlike CutBytes, the limit counts characters, and UTF8CharsToBytes turns it into the byte length
// kept.
void CutChars(const char *p, int32_t &n, int32_t limit) { n = UTF8CharsToBytes(p, n, limit); }

// The 8-bit (kind 0x04) or UTF-8 (kind 0x85) text message: kind, "3", the
// sender's ID, the text, 'P' or 'A', each line ending in CR LF.
void AppendMessage(std::string &out, char kind, const std::string &senderId, const char *text, int32_t textLen,
                   bool isPrivate)
{
  // The 'P' or 'A' byte sits at offset ID length + text length + 8. Example: ID "ABC" and text
  // "hi" give 16 bytes with the marker at offset 13.
  out += kind;
  out += "3\r\n";
  out += senderId;
  out += "\r\n";
  out.append(text, size_t(textLen));
  out += "\r\n";
  out += isPrivate ? 'P' : 'A';
  out += "\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

bool ZAVProcessClientCommandLine(TZAVSVCContext *ctx, TZAVClientLineKind kind)
{
  return M2_ZAV_ProcessClientLine(ctx, kind);
}

bool M2_ZAV_ProcessClientLine(TZAVSVCContext *ctx, TZAVClientLineKind kind)
{
  switch (kind) {
    case zcl_VisibleStatus: return M2_ZAV_Process_Visible_Status_Base(ctx);
    case zcl_MessageV0: return M2_ZAV_Process_MessageV0_Base(ctx, ctx->f_Line, ctx->f_LineLen);
    case zcl_MessageV1: return M2_ZAV_Process_MessageV1_Base(ctx);
    case zcl_MuteClient: return M2_ZAV_Process_Mute_Client_Base(ctx);
    case zcl_UnmuteClient: return M2_ZAV_Process_UnMute_Client_Base(ctx);
    case zcl_BlockClient: return M2_ZAV_Process_Block_Client_Base(ctx);
    case zcl_UnblockClient: return M2_ZAV_Process_UnBlock_Client_Base(ctx);
    case zcl_MakeAdmin: return M2_ZAV_Process_MakeAdmin_Base(ctx);
    case zcl_DeleteAdmin: return M2_ZAV_Process_DeleteAdmin_Base(ctx);
    case zcl_AccessListEnable: return M2_ZAV_Process_AccessListEnable_Base(ctx);
    case zcl_AccessListDisable: return M2_ZAV_Process_AccessListDisable_Base(ctx);
    case zcl_AccessMarkedEnable: return M2_ZAV_Process_AccessMarkedEnable_Base(ctx);
    case zcl_AccessMarkedDisable: return M2_ZAV_Process_AccessMarkedDisable_Base(ctx);
    case zcl_NetworkNotice: return M2_ZAV_Process_NetworkNotice_Base(ctx);
    case zcl_NetworkNoticeExt: return M2_ZAV_Process_NetworkNoticeExt_Base(ctx);
    case zcl_AccessAddClient: return M2_ZAV_Process_AccessAddClient_Base(ctx);
    case zcl_AccessDelClient: return M2_ZAV_Process_AccessDelClient_Base(ctx);
    case zcl_AccessEnableTX: return M2_ZAV_Process_AccessEnableTX_Base(ctx);
    case zcl_AccessDisableTX: return M2_ZAV_Process_AccessDisableTX_Base(ctx);
    case zcl_MoveClient: return M2_ZAV_Process_MoveClient_Base(ctx);
    // An unknown kind returns false without setting f_WrongText or a cause.
    default: return false;
  }
}

bool M2_ZAV_CheckNetworkOwner(TZAVSVCContext *ctx)
{
  if ((ctx->Status() & zcs_ClassMask) == zcs_ClassOwner) return false;
  ctx->SetDisconnectCause(zsdc_PrivilegeViolation);
  ctx->SetErrorText("Client is not a network owner");
  return true;
}

// ---------------------------------------------------------------------------
// Status and messages

bool M2_ZAV_Process_Visible_Status_Base(TZAVSVCContext *ctx)
{
  try {
    const char *p = ctx->f_Line;
    const int32_t n = ctx->f_LineLen;
    // The line must be exactly 4 bytes, the last a digit from 0 to 2, which is posted as 0, 1 or 2
    // in f_Arg1.
    if (n != 4) return InvalidQuoted(ctx, u"Invalid status command: \"");
    if (HasControlChars(p, n)) {
      ctx->SetDisconnectCause(zsdc_InvalidCharacter);
      return InvalidQuoted(ctx, u"Invalid status command: \"");
    }
    if (p[3] < '0' || p[3] > '2') return InvalidQuoted(ctx, u"Invalid status command: \"");
    TRecPtr rec = NewRecord(ctx, snc_VisibleStatus);
    rec->f_Arg1 = p[3] - '0';
    Post(ctx, std::move(rec));
    return true;
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_Visible_Status_Base: ");
  }
}

bool M2_ZAV_Process_MessageV0_Base(TZAVSVCContext *ctx, const char *line, int32_t len)
{
  try {
    TTagLine tags(line + 3, len - 3, ZAVClientMsgTagCapacity);
    auto invalid = [&](int32_t result) {
      ctx->f_WrongText = u"invalid message command: " + ZAVTagsErrorText(result) + u": " + Raw(line, len);
      return false;
    };
    // Unlike ParseTagged, every result at or below 0 rejects the message. -2 marks an invalid
    // character; any other result is a wrong command.
    if (tags.Result <= 0) {
      ctx->SetDisconnectCause(tags.Result == -2 ? zsdc_InvalidCharacter : zsdc_WrongCommand);
      return invalid(tags.Result);
    }
    const TZAVTagItem *ms = tags.Find("MS");
    if (!ms) {
      ctx->SetDisconnectCause(zsdc_WrongCommand);
      return invalid(tags.Result);
    }
    std::string target;
    // An empty or absent ID makes the message public; a non-empty one must be a valid source id.
    if (const TZAVTagItem *id = tags.Find("ID")) {
      target = TrimmedValue(id);
      if (!target.empty() && !ZAVSourceIdIsValid(target)) {
        ctx->SetDisconnectCause(zsdc_WrongCommand);
        return invalid(tags.Result);
      }
    }
    // With this flag a valid line is accepted but nothing is posted.
    if (ctx->Flags2() & zcf2_IgnoreClientMessages) return true;
    const char *text = ms->ValuePtr;
    int32_t textLen = ms->ValueLen;
    CutBytes(textLen, ZAVClientMessageLimit);
    TrimBufRight(text, textLen);
    const bool isPrivate = !target.empty();
    TRecPtr rec = NewRecord(ctx, snc_MessageV0);
    AppendMessage(rec->f_Text2, '\x04', ctx->f_Id, text, textLen, isPrivate);
    rec->f_Text1 = target;
    // f_Arg1 holds the offset of the 'P' or 'A' marker, as worked out for AppendMessage.
    rec->f_Arg1 = int32_t(ctx->f_Id.size()) + textLen + 8;
    Post(ctx, std::move(rec));
    return true;
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_MessageV0_Base: ");
  }
}

bool M2_ZAV_Process_MessageV1_Base(TZAVSVCContext *ctx)
{
  try {
    static constexpr std::u16string_view head = u"invalid message(EXT) command: \"";
    const char *p = ctx->f_Line;
    const int32_t n = ctx->f_LineLen;
    if (n < 10) return InvalidQuoted(ctx, head);
    if (HasControlChars(p, n)) {
      ctx->SetDisconnectCause(zsdc_InvalidCharacter);
      return InvalidQuoted(ctx, head);
    }
    const char *cur = p + 4;
    int32_t remaining = n - 4;
    const char *id, *text8, *textU;
    int32_t idLen, len8, lenU;
    // Three hex-length fields follow the 4-byte word: the target ID, the 8-bit text and the UTF-8
    // text.
    if (!ReadField(cur, remaining, id, idLen) || !ReadField(cur, remaining, text8, len8) ||
        !ReadField(cur, remaining, textU, lenU))
      return InvalidQuoted(ctx, head);
    TrimBuf(id, idLen);
    CutBytes(len8, ZAVClientMessageLimit);
    TrimBufRight(text8, len8);
    CutChars(textU, lenU, ZAVClientMessageLimit);
    TrimBufRight(textU, lenU);
    if (ctx->Flags2() & zcf2_IgnoreClientMessages) return true;
    const bool isPrivate = idLen > 0;
    TRecPtr rec = NewRecord(ctx, snc_MessageV1);
    std::string &out = rec->f_Text2;
    AppendMessage(out, '\x04', ctx->f_Id, text8, len8, isPrivate);
    const int32_t length8 = int32_t(out.size());
    // The UTF-8 copy starts at the next multiple of 8, with zero padding between. Example: an
    // 8-bit part of 21 bytes puts the UTF-8 part at 24 after 3 zero bytes, while 16 stays 16.
    const int32_t offsetU = (length8 + 7) & ~7;
    out.resize(size_t(offsetU), '\0');
    AppendMessage(out, '\x85', ctx->f_Id, textU, lenU, isPrivate);
    rec->f_Text1.assign(id, size_t(idLen));
    // f_Extra holds the UTF-8 part's offset, f_Arg1 and f_Arg2 the offsets of the two markers in
    // the whole buffer, and f_Arg3 the unpadded 8-bit length.
    rec->f_Extra = offsetU;
    rec->f_Arg1 = int32_t(ctx->f_Id.size()) + len8 + 8;
    rec->f_Arg2 = offsetU + int32_t(ctx->f_Id.size()) + lenU + 8;
    rec->f_Arg3 = length8;
    Post(ctx, std::move(rec));
    return true;
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_MessageV1_Base: ");
  }
}

// ---------------------------------------------------------------------------
// Mutes, blocks, administrators

bool M2_ZAV_Process_Mute_Client_Base(TZAVSVCContext *ctx)
{
  try {
    return IdCommand(ctx, "MC", 1, true, true, snc_MuteClient, u"Invalid mute client \"MC\" command: ");
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_Mute_Client_Base: ");
  }
}

bool M2_ZAV_Process_UnMute_Client_Base(TZAVSVCContext *ctx)
{
  try {
    return IdCommand(ctx, "UM", 1, false, false, snc_UnmuteClient, u"Invalid unmute client \"UM\" command: ");
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_UnMute_Client_Base: ");
  }
}

bool M2_ZAV_Process_Block_Client_Base(TZAVSVCContext *ctx)
{
  try {
    return IdCommand(ctx, "BC", 1, true, true, snc_BlockClient, u"Invalid block client \"BC\" command: ");
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_Block_Client_Base: ");
  }
}

bool M2_ZAV_Process_UnBlock_Client_Base(TZAVSVCContext *ctx)
{
  try {
    return IdCommand(ctx, "UC", 1, false, false, snc_UnblockClient, u"Invalid unblock client \"UC\" command: ");
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_UnBlock_Client_Base: ");
  }
}

bool M2_ZAV_Process_MakeAdmin_Base(TZAVSVCContext *ctx)
{
  try {
    // Rights bit 2 limits AA to owners; the ID goes in f_Text2.
    return IdCommand(ctx, "AA", 2, false, true, snc_MakeAdmin, u"Invalid assign admin \"AA\" command: ");
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_MakeAdmin_Base: ");
  }
}

bool M2_ZAV_Process_DeleteAdmin_Base(TZAVSVCContext *ctx)
{
  try {
    return IdCommand(ctx, "DA", 2, false, false, snc_DeleteAdmin, u"Invalid delete admin \"DA\" command: ");
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_DeleteAdmin_Base: ");
  }
}

// ---------------------------------------------------------------------------
// Access modes and list, notice

bool M2_ZAV_Process_AccessListEnable_Base(TZAVSVCContext *ctx)
{
  try {
    return OwnerSwitch(ctx, snc_RightsEnableConnectListedOnly);
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_AccessListEnable_Base: ");
  }
}

bool M2_ZAV_Process_AccessListDisable_Base(TZAVSVCContext *ctx)
{
  try {
    return OwnerSwitch(ctx, snc_RightsDisableConnectListedOnly);
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_AccessListDisable_Base: ");
  }
}

bool M2_ZAV_Process_AccessMarkedEnable_Base(TZAVSVCContext *ctx)
{
  try {
    return OwnerSwitch(ctx, snc_RightsEnableTalkMarkedOnly);
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_AccessMarkedEnable_Base: ");
  }
}

bool M2_ZAV_Process_AccessMarkedDisable_Base(TZAVSVCContext *ctx)
{
  try {
    return OwnerSwitch(ctx, snc_RightsDisableTalkMarkedOnly);
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_AccessMarkedDisable_Base: ");
  }
}

bool M2_ZAV_Process_NetworkNotice_Base(TZAVSVCContext *ctx)
{
  try {
    static constexpr std::u16string_view head = u"Invalid set access info \"AI\" command: ";
    if (M2_ZAV_CheckNetworkOwner(ctx)) return false;
    std::unique_ptr<TTagLine> tags;
    // The parse is not strict here, so a repeated tag does not reject the notice.
    if (!ParseTagged(ctx, 3, false, tags)) return Invalid(ctx, head);
    const TZAVTagItem *sms = tags->Find("SMS");
    if (!sms) return Invalid(ctx, head);
    const char *p = sms->ValuePtr;
    int32_t n = sms->ValueLen;
    TrimBuf(p, n);
    // The SMS value is trimmed, then cut to ZAVClientNoticeLimit bytes.
    CutBytes(n, ZAVClientNoticeLimit);
    TRecPtr rec = NewRecord(ctx, snc_NetworkNotice);
    rec->f_Text1.assign(p, size_t(n));
    Post(ctx, std::move(rec));
    return true;
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_NetworkNotice_Base: ");
  }
}

bool M2_ZAV_Process_NetworkNoticeExt_Base(TZAVSVCContext *ctx)
{
  try {
    static constexpr std::u16string_view head = u"Invalid AIU(EXT) command: ";
    if (M2_ZAV_CheckNetworkOwner(ctx)) return false;
    const char *p = ctx->f_Line;
    const int32_t n = ctx->f_LineLen;
    if (n < 8) return Invalid(ctx, head);
    // Only the part after the 4-byte word is checked for control characters.
    if (HasControlChars(p + 4, n - 4)) {
      ctx->SetDisconnectCause(zsdc_InvalidCharacter);
      return Invalid(ctx, head);
    }
    const char *cur = p + 4;
    int32_t remaining = n - 4;
    const char *text8, *textU;
    int32_t len8, lenU;
    // Both fields must use up the line exactly; any trailing byte rejects it.
    if (!ReadField(cur, remaining, text8, len8) || !ReadField(cur, remaining, textU, lenU) || remaining != 0)
      return Invalid(ctx, head);
    // The 8-bit text must have one byte for each character of the UTF-8 text.
    if (UTF8CharCount(textU, lenU) != len8) return Invalid(ctx, head);
    TrimBuf(text8, len8);
    CutBytes(len8, ZAVClientNoticeLimit);
    // Trimming again after the cut removes blanks that the cut may have left at the end.
    TrimBuf(text8, len8);
    TrimBuf(textU, lenU);
    CutChars(textU, lenU, ZAVClientNoticeLimit);
    TrimBuf(textU, lenU);
    TRecPtr rec = NewRecord(ctx, snc_NetworkNoticeExt);
    rec->f_Text1.assign(text8, size_t(len8));
    rec->f_Text2.assign(textU, size_t(lenU));
    Post(ctx, std::move(rec));
    return true;
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_NetworkNoticeExt_Base: ");
  }
}

bool M2_ZAV_Process_AccessAddClient_Base(TZAVSVCContext *ctx)
{
  try {
    return AccessCommand(ctx, 3, true, false, snc_RightsAddClient, -1,
                         u"Invalid add client into access list \"AT\" command: ");
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_AccessAddClient_Base: ");
  }
}

bool M2_ZAV_Process_AccessDelClient_Base(TZAVSVCContext *ctx)
{
  try {
    return AccessCommand(ctx, 3, true, false, snc_RightsDeleteClient, -1,
                         u"Invalid delete client from access list \"DT\" command: ");
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_AccessDelClient_Base: ");
  }
}

bool M2_ZAV_Process_AccessEnableTX_Base(TZAVSVCContext *ctx)
{
  try {
    // ETX and RTX have a 4-byte word and a non-strict parse, drop an empty EAU and post 0 in
    // f_Arg1, where AT and DT post -1.
    return AccessCommand(ctx, 4, false, true, snc_RightsMarkClient, 0, u"Invalid enable transmit \"ETX\" command: ");
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_AccessEnableTX_Base: ");
  }
}

bool M2_ZAV_Process_AccessDisableTX_Base(TZAVSVCContext *ctx)
{
  try {
    return AccessCommand(ctx, 4, false, true, snc_RightsUnmarkClient, 0, u"Invalid RTX command: ");
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_AccessDisableTX_Base: ");
  }
}

// ---------------------------------------------------------------------------
// Move

bool M2_ZAV_Process_MoveClient_Base(TZAVSVCContext *ctx)
{
  try {
    static constexpr std::u16string_view head = u"invalid \"move client\" command: \"";
    // The move right comes from SEF bit 0x400, not from the privilege class.
    if (!(ctx->SEF() & 0x400)) return NoPrivilege(ctx, "MVU");
    const char *p = ctx->f_Line;
    const int32_t n = ctx->f_LineLen;
    if (n < 12) return InvalidQuoted(ctx, head);
    if (HasControlChars(p, n)) {
      ctx->SetDisconnectCause(zsdc_InvalidCharacter);
      return InvalidQuoted(ctx, head);
    }
    const char *cur = p + 4;
    int32_t remaining = n - 4;
    const char *id, *name;
    int32_t idLen, nameLen;
    uint32_t seconds = 0;
    // After the ID and network name fields comes a hex-encoded duration number.
    if (!ReadField(cur, remaining, id, idLen) || !ReadField(cur, remaining, name, nameLen) ||
        !HexBerGetNumber(cur, remaining, seconds))
      return InvalidQuoted(ctx, head);
    // A value beyond the signed range would turn into a negative time,
    // which reads as a move for good.
    if (seconds > 0x7FFFFFFFu) return InvalidQuoted(ctx, head);
    TrimBuf(name, nameLen);
    const std::string nameUTF8(name, size_t(nameLen));
    // The name must be non-empty and pass IsAnsiRoundTrip; it is decoded from UTF-8 before the
    // network search.
    if (nameUTF8.empty() || !IsAnsiRoundTrip(nameUTF8)) return InvalidQuoted(ctx, head);
    TrimBuf(id, idLen);
    const std::string clientId(id, size_t(idLen));
    // After trimming, the ID must be exactly ZAVSourceIdLength bytes long.
    if (idLen != ZAVSourceIdLength || !ZAVSourceIdIsValid(clientId)) return InvalidQuoted(ctx, head);
    TZAVServNetwork *target = FindNetwork(ctx, UTF8StrDecode(nameUTF8));
    if (!target) return InvalidQuoted(ctx, head);
    // With a service the move goes straight to ServQueue_ContextMoveClient; only the hook path
    // builds a record, which also carries the target and the request id.
    if (ctx->f_Service) {
      ctx->f_Service->ServQueue_ContextMoveClient(ctx, target, clientId, int32_t(seconds));
    } else {
      TRecPtr rec = NewRecord(ctx, snc_ContextMoveClient);
      rec->f_Target = target;
      rec->f_Text1 = clientId;
      rec->f_RequestId = ctx->f_RequestId;
      rec->f_Arg1 = int32_t(seconds);
      Post(ctx, std::move(rec));
    }
    return true;
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_MoveClient_Base: ");
  }
}

// ---------------------------------------------------------------------------
// Record accessors

const std::string &ZAVCmdClientId(const TZAVSVCNetQueueRecord &rec)
{
  // This follows the split IdCommand makes: MC, BC and AA keep the ID in f_Text2, all other codes
  // in f_Text1.
  switch (rec.f_Code) {
    case snc_MuteClient:
    case snc_BlockClient:
    case snc_MakeAdmin: return rec.f_Text2;
    default: return rec.f_Text1;
  }
}

// f_Arg1 is shared: the duration for MC and BC, the status value, the 8-bit marker offset for
// messages and the move time.
int32_t ZAVCmdDurationSeconds(const TZAVSVCNetQueueRecord &rec) { return rec.f_Arg1; }
int32_t ZAVCmdVisibleStatus(const TZAVSVCNetQueueRecord &rec) { return rec.f_Arg1; }
const std::string &ZAVCmdMessageTarget(const TZAVSVCNetQueueRecord &rec) { return rec.f_Text1; }
std::string &ZAVCmdMessageBytes(TZAVSVCNetQueueRecord &rec) { return rec.f_Text2; }
int32_t ZAVCmdMessageMarker8(const TZAVSVCNetQueueRecord &rec) { return rec.f_Arg1; }
int32_t ZAVCmdMessageUtf8Offset(const TZAVSVCNetQueueRecord &rec) { return rec.f_Extra; }
int32_t ZAVCmdMessageMarkerUtf8(const TZAVSVCNetQueueRecord &rec) { return rec.f_Arg2; }
int32_t ZAVCmdMessageLength8(const TZAVSVCNetQueueRecord &rec) { return rec.f_Arg3; }
const std::string &ZAVCmdNoticeText(const TZAVSVCNetQueueRecord &rec) { return rec.f_Text1; }
const std::string &ZAVCmdNoticeTextUTF8(const TZAVSVCNetQueueRecord &rec) { return rec.f_Text2; }
const std::string &ZAVCmdAccessEMail(const TZAVSVCNetQueueRecord &rec) { return rec.f_Text1; }
const std::string &ZAVCmdAccessEMailUTF8(const TZAVSVCNetQueueRecord &rec) { return rec.f_Text2; }
