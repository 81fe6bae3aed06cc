/*
 * Holds the per-connection state of a conference client and the environment it consults.
 * TZAVSVCContext evaluates privilege and network rights at handshake, keeps an atomic status word,
 * builds a sort key and client-list lines in three formats, and patches those lines in place when
 * the status changes. Status bits change through compare-and-exchange loops, so bits another
 * thread sets meanwhile survive. Four manager slots record answers from external managers, judged
 * through ZAVManagerAllowedTable by manager mode and answer kind. Every question about the server
 * or a network goes through f_Env; TZAVSVCServiceEnv answers from the server object, or from fixed
 * defaults when there is none. The list lines must be built before RefreshStatusInfo can patch
 * them.
 */
#include "qen_zav_svc_context.h"

#include <cstring>

#include "qen_ansi_unicode_converter.h"
#include "qen_hex.h"
#include "qen_syscharset.h"
#include "qen_utf8.h"
#include "qen_zav_keys.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_server_types.h"
#include "qen_zav_svc_setup_t.h"

#include <memory>

// [mode][kind]: STANDALONE, NOTIFY, LIGHT, ZAV by the answer kinds 0 to 5.
const uint8_t ZAVManagerAllowedTable[4][6] = {
    {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 0, 0, 1}, {1, 1, 0, 0, 0, 0}};

std::u16string_view ZAVPrivilegeWord(uint8_t privilege)
{
  // Any privilege of 4 or more reads as USER instead of indexing past the text table.
  return privilege < 4 ? ZAVClientPrivilegeText[privilege] : std::u16string_view(u"USER");
}

namespace {

uint8_t AllowedFor(TZAVSystemManagerMode mode, uint8_t kind)
{
  // The mode is masked to 0..3 and a kind of 6 or more is read as kind 0, so no input can index
  // outside the table. For example, mode LIGHT with kind 3 gives 0.
  return ZAVManagerAllowedTable[mode & 3][kind < 6 ? kind : 0];
}

// The Unicode-part form when the client has one, else the 8-bit form widened.
std::u16string PreferredText(const TZAVSVCContext *c, int32_t ix8, int32_t ixU, const std::string &a,
                             const std::string &u)
{
  // The order is: the filled Unicode slot for the UTF-8 form, then the UTF-8 bytes decoded, then
  // the filled Unicode slot for the 8-bit form, then the 8-bit bytes widened. The size checks keep
  // a short f_TextsU from being indexed out of range.
  if (!u.empty() && c->f_TextsU.size() > size_t(ixU) && !c->f_TextsU[ixU].empty()) return c->f_TextsU[ixU];
  if (!u.empty()) return Utf8ToUtf16(u);
  if (c->f_TextsU.size() > size_t(ix8) && !c->f_TextsU[ix8].empty()) return c->f_TextsU[ix8];
  return BytesToUnicode(a);
}

void AddBQValue(TStringBldU &b, std::u16string_view label, std::u16string_view value)
{
  // Produces label`value`; a label " City=" with value "a" gives " City=`a`".
  StringBldUAddString(b, label);
  StringBldUAddChar(b, u'`');
  StringBldUAddString(b, value);
  StringBldUAddChar(b, u'`');
}

// One TLV field: tag, hex-length of the value, the value.
void AddTlvField(std::string &out, char tag, const std::string &value)
{
  // A value longer than 65535 bytes throws, and the exception ends the whole line build.
  if (value.size() > 65535) throw Exception("Field value too long");
  out += tag;
  out += HexBerPutString(value);
}

std::string BuildTlvLine(uint32_t statusMask, uint32_t status, const std::string &country,
                         const std::string &city, const std::string &band, const std::string &callsign,
                         const std::string &id, const std::string &description)
{
  std::string line;
  line.reserve(country.size() + city.size() + band.size() + callsign.size() + id.size() + description.size() + 32);
  static const char hex[] = "0123456789ABCDEF";
  // The status is masked before encoding, so the caller chooses which status bits the line shows.
  // With status 0x41 and mask 0xBF the line starts "01".
  const uint32_t s = status & statusMask;
  line += hex[(s >> 4) & 0xF];
  line += hex[s & 0xF];
  // The tags go out in a fixed order: country, city, band, callsign, ID, description. A reader of
  // the line depends on that order.
  AddTlvField(line, '5', country);
  AddTlvField(line, '6', city);
  AddTlvField(line, '3', band);
  AddTlvField(line, '2', callsign);
  AddTlvField(line, '8', id);
  AddTlvField(line, '4', description);
  line += "\r\n";
  return line;
}

}  // namespace

// ---------------------------------------------------------------------------

TZAVSVCContext::TZAVSVCContext(TZAVService *owner, int32_t socket, const std::string &peerAddr, int32_t port)
    : TZAVSVCWrkCtx(owner, socket, peerAddr, port), f_ServiceEnv(owner), f_Env(&f_ServiceEnv)
{
  // f_TextsU is sized to zct_Count here, so every zct_ index used by ConvertFieldsToUnicode and
  // PreferredText is in range from the start.
  f_TextsU.resize(zct_Count);
  f_Priority = 0;
  // Each manager slot gets its own index digit, "0" to "3", which AppendClientDescription prints
  // after " MID".
  for (int i = 0; i < 4; ++i) f_Managers[i].f_IndexText = std::u16string(1, char16_t(u'0' + i));
  f_LastActivity = GetTick32();
}

TZAVSVCContext::~TZAVSVCContext() = default;

bool TZAVSVCContext::vCheckOutputBacklog(int32_t limit, uint32_t now) { return false; }

void TZAVSVCContext::vSetOutputBound(int32_t bytes) {}

int32_t ZAVClientOutputBound(int32_t outputBufferLimit, int64_t timedLimit, int64_t fullListBytes)
{
  // Negative limits count as 0. When outputBufferLimit is 0 or less, the product is 0 and the
  // floor (timed limit + full list + a fixed frame reserve) decides the bound.
  const int64_t multiple = int64_t(ZAVOutputBoundFactor) * (outputBufferLimit > 0 ? outputBufferLimit : 0);
  const int64_t floor = (timedLimit > 0 ? timedLimit : 0) + (fullListBytes > 0 ? fullListBytes : 0) +
                        int64_t(ZAVOutputBoundFrames) * ZAVOutputBoundFrameBytes;
  const int64_t bound = multiple > floor ? multiple : floor;
  // The 64-bit sum is clamped, so a large factor or list size gives INT32_MAX instead of wrapping
  // to a negative bound.
  return bound > INT32_MAX ? INT32_MAX : int32_t(bound);
}

void TZAVSVCContext::StatusSetBits(uint32_t mask, uint32_t value) noexcept
{
  uint32_t old = f_Status.load();
  // Only the masked bits are replaced, and the loop retries until no other writer has changed the
  // word in between. Example: old 1010b, mask 0110b, value 0100b gives (1010b & 1001b) | 0100b =
  // 1100b.
  while (!f_Status.compare_exchange_weak(old, (old & ~mask) | (value & mask))) {
  }
}

int32_t TZAVSVCContext::ClientLogLevel()
{
  // A client in a network follows that network's log level; before it joins one, the environment
  // level applies.
  if (f_Network) return f_Env->NetOptions(f_Network).LogClientLevel;
  return f_Env->EnvLogClientLevel();
}

// ---- Sort key ----

void TZAVSVCContext::BuildSortKey()
{
  char key[ZAVSortKeyLength];
  // Space padding means short fields sort as if blank-filled. For example, country "DE" fills
  // bytes 1 and 2, and bytes 3 to 20 stay spaces.
  std::memset(key, ' ', sizeof key);
  // Byte 0 sorts clients by type first. Only the last decimal digit of f_ClientType is used, so
  // types 3 and 13 sort alike.
  key[0] = char('0' + (f_ClientType % 10));
  auto put = [&key](int32_t at, int32_t width, const std::string &s) {
    // Each field is cut to its slot width; a 30-byte city keeps its first 21 bytes, so slots never
    // overlap. This needs ZAVSortKeyLength of at least 88.
    std::memcpy(key + at, s.data(), std::min<size_t>(size_t(width), s.size()));
  };
  put(1, 20, f_Country);
  put(21, 21, f_City);
  put(42, 21, f_Callsign);
  put(63, 21, f_Band);
  const uint32_t id = uint32_t(f_RequestId);
  // The request ID goes in low byte first at bytes 84 to 87. It separates clients whose text
  // fields match.
  key[84] = char(id & 0xFF);
  key[85] = char((id >> 8) & 0xFF);
  key[86] = char((id >> 16) & 0xFF);
  key[87] = char((id >> 24) & 0xFF);
  SwapTextSortKey(key, ZAVSortKeyLength);
  f_SortKey.assign(key, ZAVSortKeyLength);
}

// ---- Rights ----

void TZAVSVCContext::EvaluateNetworkRights(TStringBldA &builder)
{
  try {
    TZAVSVCContextEnv *env = f_Env;
    TZAVServNetwork *net = f_Network;
    // Every per-evaluation result is reset first, so a client evaluated again, for example after a
    // move, keeps nothing from its previous network.
    f_ListPos = 0;
    f_BlockState = f_MuteState = f_RightsState = 0;
    f_AdminDiffers = false;
    // One compare-and-exchange, so that a leaving bit the worker sets
    // meanwhile is kept.
    uint32_t old = f_Status.load();
    while (!f_Status.compare_exchange_weak(old, (old & zcs_KeepOnEvaluate) | zcs_Member | zcs_Newbie |
                                                    zcs_EntitleUser)) {
    }
    // The extension flags are cut back to zsef_KeepOnEvaluate in the same way; the grants below
    // add the rest again.
    SEFAnd(zsef_KeepOnEvaluate);

    // Privilege. In STANDALONE mode nothing but a password that matches the
    // configured hash vouches for the client's identity: the e-mail address
    // alone is not a credential.
    uint8_t priv = clpr_USER;
    bool adminDiffers = false;
    // The checks run from the highest privilege down, and the first match wins: the server owner
    // by ID, then the network owner, then a listed admin. An empty ID can never match the server
    // owner.
    if (!f_Id.empty() && f_Id == env->EnvServerOwnerId())
      priv = clpr_SERVOWNER;
    else if (env->NetIsOwner(net, this))
      priv = clpr_NETOWNER;
    else if (env->NetFindAdmin(net, this, adminDiffers))
      priv = clpr_ADMIN;
    if (priv != clpr_USER && env->NetManagerMode(net) == smm_Standalone) {
      const std::u16string &hash = env->EnvStandalonePrivilegedPasswordHash();
      const bool ok = ZAVCheckPrivilegedPassword(hash, f_Password) ||
                      (f_HasUTF8Part && ZAVCheckPrivilegedPassword(hash, f_PasswordUTF8));
      if (!ok) {
        priv = clpr_USER;
        // On demotion the admin-differs mark is dropped as well, so f_AdminDiffers is never set
        // for a user.
        adminDiffers = false;
      }
    }
    f_Privilege = priv;
    switch (priv) {
      case clpr_SERVOWNER:
      case clpr_NETOWNER:
        StatusSetBits(zcs_ClassMask | zcs_EntitleMask, zcs_ClassOwner | zcs_EntitleOwner);
        break;
      case clpr_ADMIN:
        StatusSetBits(zcs_ClassMask | zcs_EntitleMask, zcs_ClassAdmin | zcs_EntitleAdmin);
        f_AdminDiffers = adminDiffers;
        break;
      default:
        StatusSetBits(zcs_ClassMask | zcs_EntitleMask, zcs_EntitleUser);
        break;
    }

    // Block: only users are refused by it.
    uint8_t state = 0;
    const bool blocked = env->NetIsBlocked(net, this, state);
    f_BlockState = state;
    // A blocked owner or admin still connects; the block state is recorded either way. The early
    // return leaves the access list, mute and grant steps undone for the refused client.
    if (blocked && priv == clpr_USER) {
      SetDisconnectCause(zsdc_AdminBlock);
      f_HandshakeResult = zhr_Blocked;
      return;
    }

    // Access list.
    bool mayConnect = true, mayTalk = true;
    state = 0;
    env->NetGetRights(net, this, mayConnect, mayTalk, state);
    f_RightsState = state;
    // The comparison relies on the privilege ordering used throughout this method: users and
    // admins are refused by the access list, owners are not.
    if (!mayConnect && priv <= clpr_ADMIN) {
      SetDisconnectCause(zsdc_AdminBlock);
      f_HandshakeResult = zhr_Blocked;
      return;
    }

    // Mute and talk right.
    state = 0;
    // Muting only sets the bit here; it is never cleared, because the status was reset at the top.
    if (env->NetIsMuted(net, this, state)) StatusOr(zcs_Muted);
    f_MuteState = state;
    if (mayTalk)
      StatusAnd(~zcs_ListenOnly);
    else
      StatusOr(zcs_ListenOnly);

    // Extension grants.
    const TZAVSVCNetworkOptions &opt = env->NetOptions(net);
    const uint32_t g = f_CEFGranted;
    // Each extension is granted only when the client asked for it (f_CEFGranted) and, where a
    // check is present, the network option and the privilege allow it. For example, MoveClient
    // needs at least network owner.
    if ((g & ZAVCEF_ShortFrames) && opt.ShortFrames) {
      StatusOr(zcs_ShortFrames);
      SEFOr(ZAVCEF_ShortFrames);
    }
    if (g & ZAVCEF_NoMessagesFromServer) {
      StatusOr(zcs_NoServerMessages);
      SEFOr(ZAVCEF_NoMessagesFromServer);
    }
    if ((g & ZAVCEF_TempMuteBlock) && opt.TempMuteBlock && priv > clpr_USER) SEFOr(ZAVCEF_TempMuteBlock);
    if (g & ZAVCEF_NetChangeInfo) SEFOr(ZAVCEF_NetChangeInfo);
    if ((g & ZAVCEF_MoveClient) && priv >= clpr_NETOWNER) SEFOr(ZAVCEF_MoveClient);

    // Connections admitted inside the slack of a limit.
    const TZAVClientPrivilege p = TZAVClientPrivilege(priv);
    // These checks come after privilege is known, because NetAlwaysAllow decides by privilege
    // whether a connection counted over a limit may stay.
    if (f_OverAddressLimit && !env->NetAlwaysAllow(net, p)) {
      SetDisconnectCause(zsdc_MaxClientConnectionsPerAddress);
      f_HandshakeResult = zhr_Close;
      return;
    }
    if (f_OverTotalLimit && !env->NetAlwaysAllow(net, p)) {
      SetDisconnectCause(zsdc_MaxClientConnectionsTotal);
      f_HandshakeResult = zhr_Close;
      return;
    }

    // The shared list-text positions are cleared; until the list code sets them again,
    // RefreshStatusInfo patches only the client's own lines.
    f_ListV0Offset = f_ListV1Offset = 0;
    f_ListV0Text = f_ListV1Text = nullptr;
    if (f_HandshakeResult == zhr_Accepted && priv == clpr_SERVOWNER) f_OwnerDiffers = env->EnvIsOwnerInfoDifferent(this);
  } catch (...) {
    ReRaise(u"TZAVSVCContext.EvaluateNetworkRights: ");
  }
}

void TZAVSVCContext::ConvertFieldsToUnicode(TAnsiUnicodeConverter *converter)
{
  // Without a converter the Unicode slots keep whatever they held.
  if (!converter) return;
  try {
    // Only the 8-bit slots are filled here; the zct_...U slots used for UTF-8 forms are not
    // touched.
    f_TextsU[zct_EMail] = converter->AnsiToUnicode(f_EMail);
    f_TextsU[zct_Password] = converter->AnsiToUnicode(f_Password);
    f_TextsU[zct_Band] = converter->AnsiToUnicode(f_Band);
    f_TextsU[zct_City] = converter->AnsiToUnicode(f_City);
    f_TextsU[zct_Callsign] = converter->AnsiToUnicode(f_Callsign);
    f_TextsU[zct_Description] = converter->AnsiToUnicode(f_Description);
    f_TextsU[zct_Country] = converter->AnsiToUnicode(f_Country);
  } catch (...) {
    ReRaise(u"TZAVSVCContext.ConvertFieldsToUnicode: ");
  }
}

// ---- Status setters ----

bool TZAVSVCContext::SetVisibleStatus(uint32_t status)
{
  try {
    // An unchanged visible status returns false and leaves zcs_StatusChanged and the list lines
    // alone.
    if ((Status() & zcs_VisibleMask) == status) return false;
    // zcs_StatusChanged is set in the same exchange as the new status, so no reader sees the new
    // status without the change mark.
    StatusSetBits(zcs_VisibleMask | zcs_StatusChanged, (status & zcs_VisibleMask) | zcs_StatusChanged);
    RefreshStatusInfo();
    return true;
  } catch (...) {
    ReRaise(u"TZAVSVCContext.SetVisibleStatus: ");
  }
}

bool TZAVSVCContext::SetMuted(bool muted)
{
  try {
    const uint32_t s = Status();
    if (((s & zcs_Muted) != 0) == muted) return false;
    // A parrot client can be muted only when its network enables ParrotMuteEnable; with no network
    // it is never muted.
    if (muted && (s & zcs_Parrot) && (!f_Network || !f_Env->NetOptions(f_Network).Parrot.ParrotMuteEnable))
      return false;
    // zcs_LineChanged is in the mask but not in the value, so muting or unmuting always clears it.
    StatusSetBits(zcs_Muted | zcs_LineChanged | zcs_StatusChanged, zcs_StatusChanged | (muted ? zcs_Muted : 0));
    RefreshStatusInfo();
    return true;
  } catch (...) {
    ReRaise(u"TZAVSVCContext.SetMuted: ");
  }
}

bool TZAVSVCContext::SetTalkRight(bool allowed)
{
  try {
    const uint32_t s = Status();
    if (((s & zcs_ListenOnly) == 0) == allowed) return false;
    if (allowed)
      StatusSetBits(zcs_ListenOnly | zcs_StatusChanged, zcs_StatusChanged);
    else if (!(s & zcs_Parrot))
      StatusOr(zcs_ListenOnly | zcs_StatusChanged);
    RefreshStatusInfo();
    return true;
  } catch (...) {
    ReRaise(u"TZAVSVCContext.SetTalkRight: ");
  }
}

// Unlike SetTalkRight, this sets the bit with no change mark, no parrot check and no line refresh.
void TZAVSVCContext::SetTalkAllowed(bool allowed) noexcept
{
  if (allowed)
    StatusAnd(~zcs_ListenOnly);
  else
    StatusOr(zcs_ListenOnly);
}

void TZAVSVCContext::RefreshStatusInfo()
{
  const uint32_t s = Status();
  // The status character is '0' plus the visible status, or '5' plus it when listen-only. Visible
  // status 2 while listen-only gives '7'.
  const char sc = char(((s & zcs_ListenOnly) ? '5' : '0') + (s & zcs_VisibleMask));
  const char mc = (s & zcs_Muted) ? '1' : '0';
  // In the V0 line "<S>" takes bytes 0 to 2, so the status character is byte 3. "</S><M>" takes
  // bytes 4 to 10, so the mute character is byte 11. BuildListLineV0 must keep this layout.
  if (f_ListLineV0.size() > 11) {
    f_ListLineV0[3] = sc;
    f_ListLineV0[11] = mc;
  }
  // An offset of 0 means the client's line has no place in the shared list text yet. The size
  // check keeps a shorter text from being written past its end.
  if (f_ListV0Offset > 0 && f_ListV0Text && f_ListV0Text->size() > size_t(f_ListV0Offset) + 11) {
    (*f_ListV0Text)[f_ListV0Offset + 3] = sc;
    (*f_ListV0Text)[f_ListV0Offset + 11] = mc;
  }
  static const char hex[] = "0123456789ABCDEF";
  // Only the two leading hex digits of the UTF-8 V1 line and of its copy in the shared list are
  // rewritten. Status 0x41 becomes 0x01 under this mask and is written "01".
  const uint32_t v = s & 0xBF;
  if (f_ListLineV1U.size() >= 2) {
    f_ListLineV1U[0] = hex[(v >> 4) & 0xF];
    f_ListLineV1U[1] = hex[v & 0xF];
  }
  if (f_ListV1Offset > 0 && f_ListV1Text && f_ListV1Text->size() > size_t(f_ListV1Offset) + 1) {
    (*f_ListV1Text)[f_ListV1Offset] = hex[(v >> 4) & 0xF];
    (*f_ListV1Text)[f_ListV1Offset + 1] = hex[v & 0xF];
  }
}

void TZAVSVCContext::InitCacheMask(int32_t slots)
{
  f_CacheSlot = f_CacheSpeakerSlot = f_CacheMessengerSlot = -1;
  // Slots round up to whole 32-bit words: 33 slots give 2 words and a capacity of 64. Zero or
  // negative slots give no words and a capacity of 0.
  const int32_t words = slots > 0 ? (slots + 31) / 32 : 0;
  f_CacheReceived.assign(size_t(words), 0);
  f_CacheCapacity = words * 32;
}

void TZAVSVCContext::SendTxApproval()
{
  // The approval is sent only in the handshake-seen input state; in any other state the call does
  // nothing.
  if (f_InputState != zis_HandshakeSeen) return;
  uint16_t pos = f_ListPos;
  // In aggregate-list mode with no list format bits, the position sent is always 2 instead of the
  // client's list position.
  if ((Status() & (zcs_AggregateList | zcs_ListFormatMask)) == zcs_AggregateList) pos = 2;
  f_TxApproval[0] = 1;
  // The position goes high byte first. Position 300 is sent as 1, 0x01, 0x2C.
  f_TxApproval[1] = uint8_t(pos >> 8);
  f_TxApproval[2] = uint8_t(pos & 0xFF);
  vSendBytes(reinterpret_cast<const char *>(f_TxApproval), 3);
}

void TZAVSVCContext::AbortConnection()
{
  // The leaving bit is set before the connection is torn down, so code that reads the status stops
  // treating the client as present.
  StatusOr(zcs_Leaving);
  vAbortConnection();
  SetAbortedState();
}

void TZAVSVCContext::SetAbortedState() noexcept
{
  // A second call leaves both states as they are.
  if (f_InputState != zis_Aborted) {
    f_InputState = zis_Aborted;
    f_HandshakeState = zhs_Aborted;
  }
}

// ---- Manager slots ----

void TZAVSVCContext::UnregisterFromManagers()
{
  try {
    // Before the server has started, nothing is unregistered and the answer kinds are kept.
    if (!f_Env->EnvStarted()) return;
    const int32_t mask = f_Network ? f_Env->NetEffectiveManagersMask(f_Network) : 0;
    for (int32_t i = 0; i < 4; ++i) {
      TZAVSVCContextManagerInfo &m = f_Managers[i];
      // Only slots that are active for the network, have access text and are in state 2 are
      // unregistered. The kinds of all four slots are cleared afterwards regardless.
      if ((mask & (1 << i)) && !m.f_AccessText.empty() && m.f_State == 2) {
        f_Env->EnvUnregisterClientOnManager(i, m.f_AccessText, f_Id, f_Network);
        m.f_State = 0;
      }
    }
    for (auto &m : f_Managers) m.f_Kind = 0;
  } catch (...) {
    ReRaise(u"TZAVSVCContext.UnregisterFromManagers: ");
  }
}

bool TZAVSVCContext::GetManagersVerdict(uint8_t &verdict)
{
  // The verdict has no meaning without managers, so a standalone network is a caller error and
  // throws.
  if (f_Env->NetManagerMode(f_Network) == smm_Standalone)
    throw Exception("TZAVSVCContext.GetManagersVerdict: Manager mode must not be STANDALONE");
  const int32_t mask = f_Env->NetEffectiveManagersMask(f_Network);
  bool dupl = false, wrong = false, block = false;
  for (int32_t i = 0; i < 4; ++i) {
    if (!(mask & (1 << i))) continue;
    const TZAVSVCContextManagerInfo &m = f_Managers[i];
    // One allowed active slot is enough: the method returns true at once, and verdict is left
    // unwritten.
    if (m.f_Allowed) return true;
    if (m.f_Kind == zhr_Duplicate) dupl = true;
    if (m.f_Kind == zhr_WrongPassword) wrong = true;
    if (m.f_Kind == zhr_Blocked || m.f_Kind == zhr_Error) block = true;
  }
  // When several kinds appear, duplicate wins over wrong password, which wins over blocked or
  // error. For example, one slot blocked and one duplicate gives zhr_Duplicate. With no such kinds
  // the verdict is 0.
  verdict = dupl ? zhr_Duplicate : wrong ? zhr_WrongPassword : block ? zhr_Blocked : 0;
  return false;
}

void TZAVSVCContext::ReleaseManagerSlot(int32_t index, TZAVSystemManagerMode mode)
{
  // An index outside 0 to 3 changes nothing, and the answer count is left as well.
  if (index < 0 || index > 3) return;
  --f_ManagerAnswers;
  TZAVSVCContextManagerInfo &m = f_Managers[index];
  m.f_Kind = 0;
  m.f_Number = 0;
  m.f_State = 0;
  // Resetting to kind 0 makes the slot allowed again in every mode, as column 0 of the table
  // shows.
  m.f_Allowed = AllowedFor(mode, 0);
}

void TZAVSVCContext::ResetManagerSlots(TZAVServNetwork *network)
{
  f_ManagerAnswers = 0;
  // With no network the slots are judged as standalone.
  const TZAVSystemManagerMode mode = network ? f_Env->NetManagerMode(network) : smm_Standalone;
  for (auto &m : f_Managers) {
    m.f_Kind = 0;
    m.f_Number = 0;
    m.f_State = 0;
    m.f_Allowed = AllowedFor(mode, 0);
  }
}

void TZAVSVCContext::UpdateManagerSlotModes(TZAVSystemManagerMode mode)
{
  // This must run after a network's manager mode changes, because f_Allowed caches the table
  // lookup of the old mode.
  for (auto &m : f_Managers) m.f_Allowed = AllowedFor(mode, m.f_Kind);
}

// ---- List lines ----

void TZAVSVCContext::BuildListLineV0()
{
  try {
    const uint32_t s = Status();
    std::string line;
    line.reserve(f_Country.size() + f_City.size() + f_Band.size() + f_Callsign.size() + f_Id.size() +
                 f_Description.size() + 84);
    line += "<S>";
    line += char(((s & zcs_ListenOnly) ? '5' : '0') + (s & zcs_VisibleMask));
    line += "</S><M>";
    line += (s & zcs_Muted) ? '1' : '0';
    line += "</M><NN>";
    line += f_Country;
    line += "</NN><CT>";
    line += f_City;
    line += "</CT><BC>";
    line += f_Band;
    line += "</BC><CL>";
    // Only one digit fits between the CL tags, so the type is reduced to its last decimal digit,
    // as in the sort key.
    line += char('0' + (f_ClientType % 10));
    line += "</CL><ON>";
    line += f_Callsign;
    line += "</ON><ID>";
    line += f_Id;
    line += "</ID><DS>";
    line += f_Description;
    line += "</DS>\r\n";
    f_ListLineV0 = std::move(line);
    // The length is kept next to the text for code that reads the length field instead of the
    // string.
    f_ListLineV0Len = int32_t(f_ListLineV0.size());
  } catch (...) {
    ReRaise(u"TZAVSVCContext.BuildListLineV0: ");
  }
}

void TZAVSVCContext::BuildListLineV1()
{
  try {
    // The 8-bit V1 line uses mask 0x3F, so status bits 6 and 7 never appear in it.
    f_ListLineV1 = BuildTlvLine(0x3F, Status(), f_Country, f_City, f_Band, f_Callsign, f_Id, f_Description);
  } catch (...) {
    ReRaise(u"TZAVSVCContext.BuildListLineV1: ");
  }
}

void TZAVSVCContext::BuildListLineV1UTF8()
{
  try {
    f_ListLineV1U = BuildTlvLine(0xBF, Status(), f_CountryUTF8, f_CityUTF8, f_BandUTF8, f_CallsignUTF8, f_Id,
                                 f_DescriptionUTF8);
  } catch (...) {
    ReRaise(u"TZAVSVCContext.BuildListLineV1UTF8: ");
  }
}

void TZAVSVCContext::BuildListLines()
{
  BuildListLineV0();
  BuildListLineV1();
  // Without a UTF-8 part the UTF-8 line is a copy of the 8-bit V1 line, which keeps f_ListLineV1U
  // filled for RefreshStatusInfo.
  if (f_HasUTF8Part)
    BuildListLineV1UTF8();
  else
    f_ListLineV1U = f_ListLineV1;
}

// ---- Descriptions ----

void TZAVSVCContext::AppendClientDescription(TStringBldU &b)
{
  auto add = [&](std::u16string_view label, int32_t ix8, int32_t ixU, const std::string &a, const std::string &u) {
    // A field with neither form is left out entirely.
    if (a.empty() && u.empty()) return;
    AddBQValue(b, label, PreferredText(this, ix8, ixU, a, u));
  };
  add(u" EMail=", zct_EMail, zct_EMailU, f_EMail, f_EMailUTF8);
  add(u" Call=", zct_Callsign, zct_CallsignU, f_Callsign, f_CallsignUTF8);
  if (f_Network) AddBQValue(b, u" Net=", f_Env->NetNameU(f_Network));
  for (const auto &m : f_Managers) {
    if (m.f_AccessText.empty()) continue;
    StringBldUAddString(b, u" MID");
    StringBldUAddString(b, m.f_IndexText);
    // The manager's bytes, escaped as in the link's "Got:" line: control
    // bytes never reach the log raw.
    AddBQValue(b, u"=", EscapeControlChars(m.f_AccessText));
  }
  // The ID prefers its stored Unicode form and otherwise widens the bytes.
  if (!f_Id.empty()) AddBQValue(b, u" SID=", f_IdU.empty() ? BytesToUnicode(f_Id) : f_IdU);
  add(u" City=", zct_City, zct_CityU, f_City, f_CityUTF8);
  add(u" Band=", zct_Band, zct_BandU, f_Band, f_BandUTF8);
  // Unlike the other fields, the description always appears, as ` Descr=`` ` when empty, so the
  // log shows that none was given.
  if (f_Description.empty() && f_DescriptionUTF8.empty())
    AddBQValue(b, u" Descr=", u"");
  else
    add(u" Descr=", zct_Description, zct_DescriptionU, f_Description, f_DescriptionUTF8);
  add(u" Country=", zct_Country, zct_CountryU, f_Country, f_CountryUTF8);
  // The password never reaches a log line.
  if (!f_Password.empty() || !f_PasswordUTF8.empty()) AddBQValue(b, u" Pass=", u"***");
  // USER and values above the text table print no privilege.
  if (f_Privilege > clpr_USER && f_Privilege < 4) {
    StringBldUAddString(b, u" Priv=");
    StringBldUAddString(b, ZAVPrivilegeWord(f_Privilege));
  }
  const uint32_t s = Status();
  const uint32_t sef = SEF();
  if (s & zcs_ListenOnly) StringBldUAddSpaceString(b, u"ListenOnly");
  if (s & zcs_UTF8) StringBldUAddSpaceString(b, u"UTF8");
  if (s & zcs_SoundAck) StringBldUAddSpaceString(b, u"SoundAck");
  if (s & zcs_ListFormatMask) {
    StringBldUAddSpaceString(b, u"ListFormat=");
    // The list-format field is shifted down to index ZAVProtoListFormatText.
    StringBldUAddString(b, ZAVProtoListFormatText[(s & zcs_ListFormatMask) >> zcs_ListFormatShift]);
  }
  if (s & zcs_ShortFrames) StringBldUAddSpaceString(b, u"ShortFrames");
  if (s & zcs_NoServerMessages) StringBldUAddSpaceString(b, u"NoMessagesFromServer");
  if (sef & ZAVCEF_TempMuteBlock) StringBldUAddSpaceString(b, u"TempMuteBlock");
  if (sef & ZAVCEF_NetChangeInfo) StringBldUAddSpaceString(b, u"NetChangeInfo");
  if (sef & ZAVCEF_MoveClient) StringBldUAddSpaceString(b, u"MoveClient");
  if (sef & ZAVCEF_CacheList) StringBldUAddSpaceString(b, u"CacheList");
  StringBldUAddString(b, u" [");
  if (s & zcs_ExtendedList) StringBldUAddSpaceString(b, u"EXTENDED");
  StringBldUAddChar(b, u']');
}

void TZAVSVCContext::AppendByDescription(TStringBldU &b, TZAVSVCContext *actor, TZAVSVCContext *target,
                                         std::u16string_view text)
{
  // The builder is cleared first, so anything the caller put in it is lost. The result starts with
  // the target's log prefix, then the actor's privilege, callsign and e-mail, then the target's
  // full description.
  StringBldUClear(b);
  StringBldUAddString(b, target->f_LogPrefix);
  StringBldUAddSpaceString(b, text);
  StringBldUAddString(b, u": by=");
  StringBldUAddString(b, ZAVPrivilegeWord(actor->f_Privilege));
  StringBldUAddString(b, u" byCall=`");
  StringBldUAddString(b, PreferredText(actor, zct_Callsign, zct_CallsignU, actor->f_Callsign, actor->f_CallsignUTF8));
  StringBldUAddString(b, u"` byEMail=`");
  StringBldUAddString(b, PreferredText(actor, zct_EMail, zct_EMailU, actor->f_EMail, actor->f_EMailUTF8));
  StringBldUAddString(b, u"` ");
  target->AppendClientDescription(b);
}

void TZAVSVCContext::AppendModeWords(TStringBldA &b)
{
  const uint32_t s = Status();
  const uint32_t f2 = Flags2();
  auto word = [&b](std::string_view w) {
    // A word is preceded by a space only when the builder already holds text, so the result can
    // follow earlier text without a leading or doubled space.
    if (b.Len > 0) StringBldAAddChar(b, ' ');
    StringBldAAddString(b, w);
  };
  if (s & zcs_NoServerMessages) word("NOSERVERMESSAGES");
  if (s & zcs_NoServerSounds) word("NOSERVERSOUNDS");
  if (f2 & zcf2_IgnoreClientSounds) word("IGNORECLIENTSOUNDS");
  if (f2 & zcf2_IgnoreClientMessages) word("IGNORECLIENTMESSAGES");
  if (s & zcs_AggregateList) word("AGGREGATELIST");
  if (f2 & zcf2_NoList) word("NOLIST");
}

void TZAVSVCContext::AppendModeLetters(TStringBldA &b)
{
  const uint32_t s = Status();
  const uint32_t f2 = Flags2();
  // The result always has 7 characters: "05" and five positions, each a letter or '.'. A reader
  // can find each flag by its position.
  StringBldAAddString(b, "05");
  StringBldAAddChar(b, (s & zcs_AggregateList) ? 'A' : '.');
  StringBldAAddChar(b, (s & zcs_NoServerSounds) ? 'S' : '.');
  StringBldAAddChar(b, (f2 & zcf2_IgnoreClientSounds) ? 's' : '.');
  StringBldAAddChar(b, (f2 & zcf2_IgnoreClientMessages) ? 'm' : '.');
  StringBldAAddChar(b, (f2 & zcf2_NoList) ? 'F' : '.');
}

void TZAVSVCContext::AppendExtFlagLetters(TStringBldA &b)
{
  const uint32_t s = Status();
  const uint32_t sef = SEF();
  // The list-format field indexes this four-entry table.
  static const char formatLetter[4] = {'.', 'N', 'C', 'D'};
  // The result always has 12 characters: "0A" and ten positions. The sixth position is always '.'.
  StringBldAAddString(b, "0A");
  StringBldAAddChar(b, formatLetter[(s & zcs_ListFormatMask) >> zcs_ListFormatShift]);
  StringBldAAddChar(b, (s & zcs_UTF8) ? 'U' : '.');
  StringBldAAddChar(b, (s & zcs_SoundAck) ? 'A' : '.');
  StringBldAAddChar(b, (s & zcs_ShortFrames) ? 'S' : '.');
  StringBldAAddChar(b, (s & zcs_NoServerMessages) ? 'M' : '.');
  StringBldAAddChar(b, '.');
  StringBldAAddChar(b, (sef & ZAVCEF_TempMuteBlock) ? 'T' : '.');
  StringBldAAddChar(b, (sef & ZAVCEF_NetChangeInfo) ? 'G' : '.');
  StringBldAAddChar(b, (sef & ZAVCEF_MoveClient) ? 'V' : '.');
  StringBldAAddChar(b, (s & zcs_CacheList) ? 'H' : '.');
}

void TZAVSVCContext::GetClientAttrs(TZAVSVCClientAttrs &a) const
{
  a.ID = f_Id;
  a.EMail = f_EMail;
  a.NN = f_Country;
  a.CT = f_City;
  a.BC = f_Band;
  a.ON = f_Callsign;
  // The UTF-8 fields are cleared when there is no UTF-8 part, so a reused attribute block keeps no
  // values from an earlier client.
  if (f_HasUTF8Part) {
    a.NNU = f_CountryUTF8;
    a.CTU = f_CityUTF8;
    a.BCU = f_BandUTF8;
    a.ONU = f_CallsignUTF8;
  } else {
    a.NNU.clear();
    a.CTU.clear();
    a.BCU.clear();
    a.ONU.clear();
  }
  a.ClientType = TZAVClientType(f_ClientType);
  a.Unicode = f_HasUTF8Part;
  a.Privilege = TZAVClientPrivilege(f_Privilege);
}

// ---------------------------------------------------------------------------
// The real environment over the server object and its networks.

namespace {
const std::string kEmptyA;
const std::u16string kEmptyU;
const TZAVSVCNetworkOptions &DefaultNetOptions()
{
  // The defaults are built once, on first use, and returned to every caller that has no network.
  static const TZAVSVCNetworkOptions options;
  return options;
}
}  // namespace

// Every env method checks f_Svc. Without a server, as in tests, each returns a fixed default,
// mostly empty, zero or false. The exceptions are a log level of 2, server info on and the current
// tick.
uint32_t TZAVSVCServiceEnv::EnvTick() { return f_Svc ? f_Svc->f_Now : GetTick32(); }
const TZAVServiceConfig *TZAVSVCServiceEnv::EnvConfig() { return f_Svc ? f_Svc->f_Config : nullptr; }
int32_t TZAVSVCServiceEnv::EnvLogClientLevel() { return f_Svc ? f_Svc->LogClientLevel.load() : 2; }
void TZAVSVCServiceEnv::EnvLog(const std::u16string &line)
{
  if (f_Svc) f_Svc->Log(line);
}
int32_t TZAVSVCServiceEnv::EnvNetworkCount() { return f_Svc ? int32_t(f_Svc->f_Networks.size()) : 0; }
TZAVServNetwork *TZAVSVCServiceEnv::EnvNetwork(int32_t index)
{
  if (!f_Svc || index < 0 || size_t(index) >= f_Svc->f_Networks.size()) return nullptr;
  return f_Svc->f_Networks[size_t(index)];
}
TZAVServNetwork *TZAVSVCServiceEnv::EnvDefaultNetwork() { return f_Svc ? f_Svc->f_DefaultNetwork : nullptr; }
const std::string &TZAVSVCServiceEnv::EnvDefaultCountryA() { return f_Svc ? f_Svc->DefaultCountryAnsi : kEmptyA; }
const std::string &TZAVSVCServiceEnv::EnvDefaultCountryUTF8() { return f_Svc ? f_Svc->DefaultCountryUTF8 : kEmptyA; }
const std::u16string &TZAVSVCServiceEnv::EnvDefaultCountryU() { return f_Svc ? f_Svc->DefaultCountry : kEmptyU; }
bool TZAVSVCServiceEnv::EnvDisableDUPL() { return f_Svc ? f_Svc->DisableDUPL : false; }
const std::string &TZAVSVCServiceEnv::EnvPresentServerAddress()
{
  return f_Svc ? f_Svc->PresentServerAddressA : kEmptyA;
}
const std::string &TZAVSVCServiceEnv::EnvPresentServerPort() { return f_Svc ? f_Svc->PresentServerPortA : kEmptyA; }
const std::string &TZAVSVCServiceEnv::EnvBackupServerAddress()
{
  return f_Svc ? f_Svc->BackupServerAddressA : kEmptyA;
}
const std::string &TZAVSVCServiceEnv::EnvBackupServerPort() { return f_Svc ? f_Svc->BackupServerPortA : kEmptyA; }
bool TZAVSVCServiceEnv::EnvServerInfoDefault() { return f_Svc ? f_Svc->ServerInfo : true; }
const std::string &TZAVSVCServiceEnv::EnvClientKPKey()
{
  // A fixed protocol constant, no secret: taken from the configuration once.
  static const std::string fallback = UnicodeToLowBytes(ZAVDefaultClientKPKey);
  if (!f_Svc || !f_Svc->f_Config) return fallback;
  // The configured key is converted once and cached. If the configured key converts to empty, the
  // fallback is returned on every call.
  if (f_KPKey.empty()) f_KPKey = UnicodeToLowBytes(f_Svc->f_Config->ClientKPKey);
  return f_KPKey.empty() ? fallback : f_KPKey;
}
int64_t TZAVSVCServiceEnv::EnvUptimeSeconds() { return f_Svc ? int64_t(f_Svc->f_Seconds.load()) : 0; }
const std::string &TZAVSVCServiceEnv::EnvServerOwnerId() { return f_Svc ? f_Svc->f_ServerOwnerId : kEmptyA; }
const std::u16string &TZAVSVCServiceEnv::EnvStandalonePrivilegedPasswordHash()
{
  return (f_Svc && f_Svc->f_Config) ? f_Svc->f_Config->StandalonePrivilegedPasswordHash : kEmptyU;
}
bool TZAVSVCServiceEnv::EnvIsOwnerInfoDifferent(TZAVSVCContext *client)
{
  return f_Svc ? f_Svc->IsOwnerInfoDifferent(client) : false;
}
bool TZAVSVCServiceEnv::EnvStarted() { return f_Svc ? f_Svc->f_Started.load() : false; }
void TZAVSVCServiceEnv::EnvUnregisterClientOnManager(int32_t index, const std::string &accessText,
                                                     const std::string &clientId, TZAVServNetwork *network)
{
  if (f_Svc) f_Svc->UnregisterClientOnManager(uint8_t(index), accessText, clientId, network);
}
void TZAVSVCServiceEnv::EnvPostHandshakeError(TZAVSVCContext *client, const std::string &answer)
{
  // A handshake error cannot be posted without the server's queue, so this throws.
  if (!f_Svc) throw Exception("EnvPostHandshakeError: no server");
  f_Svc->ServQueue_HandshakeError(client, answer);
}
void TZAVSVCServiceEnv::EnvPostClientCommand(TZAVSVCContext *client, int32_t command, const std::string &s1,
                                             const std::string &s2, int32_t a1)
{
  // The record carries the command code and the two texts and argument. Posting goes through the
  // virtual EnvPostClientRecord, so an env that overrides only that method still receives every
  // command.
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(TZAVServNetworkCommand(command));
  rec->f_Text1 = s1;
  rec->f_Text2 = s2;
  rec->f_Arg1 = a1;
  EnvPostClientRecord(client, std::move(rec));
}
void TZAVSVCContextEnv::EnvPostClientRecord(TZAVSVCContext *client, TZAVSVCNetQueueRecordPtr rec)
{
  // This base form does the reverse: it turns a record into a command call, passing the frame
  // bytes as the first text and an empty second text.
  EnvPostClientCommand(client, rec->f_Code, std::string(rec->FrameData(), size_t(rec->FrameLength())), std::string(),
                       rec->f_Arg1);
}
void TZAVSVCServiceEnv::EnvPostClientRecord(TZAVSVCContext *client, TZAVSVCNetQueueRecordPtr rec)
{
  // The source and request IDs are stamped from the client here, so the poster does not need to
  // fill them.
  rec->f_SourceId = client->f_ContextId;
  rec->f_RequestId = client->f_RequestId;
  // The heartbeat routes the record to the network the client is in when it
  // dispatches it; f_Network is the heartbeat's and is not read here (a
  // worker posts while a move may change it).
  if (f_Svc)
    f_Svc->ServQueue_Post(std::move(rec));
  else if (client->f_Network)
    client->f_Network->NetQueue_Add(rec.release());  // no server (tests): straight to the network
}
int32_t TZAVSVCServiceEnv::EnvCommandCode(int32_t which)
{
  // Only these five protocol items map to network commands; any other value gives -1.
  switch (which) {
    case zpp_TxRequest:
      return snc_TxRequest;
    case zpp_RxRequest:
      return snc_RxRequest;
    case zpp_TxSoundLong:
      return snc_TxSoundLong;
    case zpp_MessageV0:
      return snc_MessageV0;
    case zpp_RebuildClientListNow:
      return snc_RebuildClientListNow;
    default:
      return -1;
  }
}

const std::u16string &TZAVSVCServiceEnv::NetNameU(TZAVServNetwork *net) { return net ? net->f_Name : kEmptyU; }
const std::string &TZAVSVCServiceEnv::NetNameA(TZAVServNetwork *net) { return net ? net->f_NameAnsi : kEmptyA; }
const std::string &TZAVSVCServiceEnv::NetNameUTF8(TZAVServNetwork *net) { return net ? net->f_NameUTF8 : kEmptyA; }
const TZAVSVCNetworkOptions &TZAVSVCServiceEnv::NetOptions(TZAVServNetwork *net)
{
  return net ? net->f_Options : DefaultNetOptions();
}
TZAVSystemManagerMode TZAVSVCServiceEnv::NetManagerMode(TZAVServNetwork *net)
{
  return net ? net->f_EffManagerMode : smm_Standalone;
}
int32_t TZAVSVCServiceEnv::NetEffectiveManagersMask(TZAVServNetwork *net)
{
  return net ? net->f_EffectiveManagersMask : 0;
}
// The handshake answer carries the notice only as the network's
// AccessInfoMode says.
const std::string &TZAVSVCServiceEnv::NetNoticeA(TZAVServNetwork *net)
{
  if (!net) return kEmptyA;
  const char *data = nullptr;
  int32_t len = 0;
  // The actual-info call decides whether the notice goes out. Its length is not used; only whether
  // it yields data selects the stored text or an empty one.
  net->GetNoticeActualInfoANSI(data, len);
  return data ? net->f_NoticeText : kEmptyA;
}
const std::string &TZAVSVCServiceEnv::NetNoticeUTF8(TZAVServNetwork *net)
{
  if (!net) return kEmptyA;
  const char *data = nullptr;
  int32_t len = 0;
  net->GetNoticeActualInfoUTF8(data, len);
  return data ? net->f_NoticeTextUTF8 : kEmptyA;
}
int32_t TZAVSVCServiceEnv::NetMaxTxSeconds(TZAVServNetwork *net)
{
  return net ? net->f_MaxTxTimeSec : 0;
}
TAnsiUnicodeConverter *TZAVSVCServiceEnv::NetConverter(TZAVServNetwork *net) { return net ? net->f_Converter : nullptr; }
bool TZAVSVCServiceEnv::NetIsOwner(TZAVServNetwork *net, TZAVSVCContext *client)
{
  // Ownership is decided by the client ID alone.
  return net && net->IsNetOwnerByHash(client->f_Id);
}
bool TZAVSVCServiceEnv::NetFindAdmin(TZAVServNetwork *net, TZAVSVCContext *client, bool &differs)
{
  differs = false;
  if (!net) return false;
  TZAVSVCAdmin *admin = net->NetFindAdmin(client->f_Id);
  if (!admin) return false;
  TZAVSVCClientAttrs attrs;
  client->GetClientAttrs(attrs);
  // The admin still counts when its stored attributes differ from the client's; differs only marks
  // that difference for the caller.
  differs = !admin->SameAsContext(attrs);
  return true;
}
bool TZAVSVCServiceEnv::NetIsBlocked(TZAVServNetwork *net, TZAVSVCContext *client, uint8_t &state)
{
  bool differs = false;
  const bool blocked = net && net->IsBlockedOnNetwork(client, differs);
  // The state byte is 1 when the network reports a difference and 0 otherwise, including when
  // there is no network.
  state = differs ? 1 : 0;
  return blocked;
}
void TZAVSVCServiceEnv::NetGetRights(TZAVServNetwork *net, TZAVSVCContext *client, bool &mayConnect, bool &mayTalk,
                                     uint8_t &state)
{
  // Both rights start as granted, so with no network the client may connect and talk.
  mayConnect = mayTalk = true;
  state = 0;
  if (!net) return;
  bool differs = false;
  net->GetRights(client, mayConnect, mayTalk, differs);
  state = differs ? 1 : 0;
}
bool TZAVSVCServiceEnv::NetIsMuted(TZAVServNetwork *net, TZAVSVCContext *client, uint8_t &state)
{
  bool differs = false;
  const bool muted = net && net->IsMutedOnNetwork(client, differs);
  state = differs ? 1 : 0;
  return muted;
}
bool TZAVSVCServiceEnv::NetAlwaysAllow(TZAVServNetwork *net, TZAVClientPrivilege privilege)
{
  // Privileges of 4 or more, and clients with no network, are never always-allowed, so
  // EvaluateNetworkRights closes them when they are over a limit.
  return net && privilege < 4 && net->f_AlwaysAllow[privilege];
}
