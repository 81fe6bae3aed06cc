/*
 * Holds the helpers behind the service settings: key lookups, parsers for manager modes, log
 * levels, access-info modes, listen ports and e-mail addresses, and clamps that turn raw numbers
 * into ranged settings with defaults. Most parsers trim the text, accept a number first and then
 * fall back to an ASCII case-insensitive word. Unknown input either makes the parser return false
 * or gives a fixed default, depending on the parser. The disconnect-cause table is indexed by
 * cause value and gives each cause its log name and the lowest log level at which it is logged.
 */
#include "qen_zav_svc_globals.h"

#include "qen_split.h"
#include "qen_syscharset.h"
#include "qen_zav_utils.h"

namespace {

// Only the ASCII letters a to z are folded; every other unit is compared unchanged.
inline char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool EqualNoCaseAscii(std::u16string_view a, std::u16string_view b)
{
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Every occurrence of Pattern replaced, repeated until nothing changes the
// length any more.
std::u16string ReplaceAllU(std::u16string s, std::u16string_view pattern, std::u16string_view by)
{
  return StringReplaceU(s, pattern, by, 1);
}

} // namespace

// ---- Key tables ----

std::u16string_view ZAVManagerSectionName(int32_t index)
{
  // The index is clamped to 0..3, so an out-of-range index names the first or the last manager
  // section.
  return ZAVSvcConfigKeys[zck_SectionManager0 + ClampManagerIndex(index)];
}

int32_t FindNetOptionKey(std::u16string_view key)
{
  // A linear search ignoring ASCII case; -1 when no key matches.
  for (int32_t i = 0; i < znok_OptionCount; ++i) {
    if (EqualNoCaseAscii(ZAVNetOptionKeys[i], key)) return i;
  }
  return -1;
}

// ---- Manager modes ----

bool ParseManagerMode(std::u16string_view text, TZAVSystemManagerMode &mode)
{
  const std::u16string t = TrimU(text);
  Int32 number = 0;
  // Only numbers 0 to 3 are taken as modes; any other text, other numbers included, must equal a
  // mode word exactly after upper-casing.
  if (TryStrToIntU(t, number) && number >= 0 && number <= 3) {
    mode = static_cast<TZAVSystemManagerMode>(number);
    return true;
  }
  const std::u16string upper = AsciiUpperCaseU(t);
  for (const TZAVManagerModeWord &w : ZAVManagerModeWords) {
    if (upper == w.Word) {
      mode = w.Mode;
      return true;
    }
  }
  return false;
}

// ---- Value parsers ----

int32_t ParseOutputBufferLimit(std::u16string_view text, int32_t def)
{
  Int32 v = 0;
  // Non-numbers and values of 0 or below give Def, and the rest are clamped to 4096..16777216. For
  // example, 1000 becomes 4096.
  if (!TryStrToIntU(TrimU(text), v) || v <= 0) return def;
  if (v < 4096) return 4096;
  if (v > 16777216) return 16777216;
  return v;
}

TZAVSVCAccessInfoMode ParseAccessInfoMode(std::u16string_view text)
{
  // Numbers outside 0..2 and unknown words both give zsaim_Original. Each word is accepted in full
  // or as its first letter.
  const std::u16string t = AsciiUpperCaseU(TrimU(text));
  Int32 v = 0;
  if (TryStrToIntU(t, v)) {
    if (v >= 0 && v <= 2) return static_cast<TZAVSVCAccessInfoMode>(v);
    return zsaim_Original;
  }
  if (t == u"ORIGINAL" || t == u"O") return zsaim_Original;
  if (t == u"ALWAYS" || t == u"A") return zsaim_Always;
  if (t == u"NEVER" || t == u"N") return zsaim_Never;
  return zsaim_Original;
}

// One pass over the units with three counters: '@' seen, dots after the '@'
// and the length of the current domain label.
// - Units of 128 or more are accepted anywhere (and count in a label).
// - Invalid anywhere: units below 43, ',', '/', ':' to '?', '[' to '^', '`',
//   '{' to 127. '+' and '_' are valid only before the '@'.
// - A second '@' is invalid; the '@' starts the first domain label.
// - A '.' as the last unit is invalid; after the '@' a '.' that closes an
//   empty label is invalid, otherwise it counts and starts a new label.
// - Valid at the end when there was an '@', the domain has a dot and its
//   last label at least two units. The part before the '@' may be empty.
bool IsValidEmail(const char16_t *p, int32_t n)
{
  if (p == nullptr || n <= 0) return false;
  bool atSeen = false;
  int32_t dots = 0;
  int32_t label = 0;
  for (int32_t i = 0; i < n; ++i) {
    const char16_t c = p[i];
    if (c >= 128) {
      if (atSeen) ++label;
      continue;
    }
    if (c < 43 || c == u',' || c == u'/' || (c >= u':' && c <= u'?') || (c >= u'[' && c <= u'^') ||
        c == u'`' || c >= u'{') {
      return false;
    }
    if (c == u'+' || c == u'_') {
      if (atSeen) return false;
      continue;
    }
    if (c == u'@') {
      if (atSeen) return false;
      atSeen = true;
      label = 0;
      continue;
    }
    if (c == u'.') {
      if (i == n - 1) return false;
      if (atSeen) {
        if (label == 0) return false;
        ++dots;
        label = 0;
      }
      continue;
    }
    if (atSeen) ++label;
  }
  return atSeen && dots > 0 && label >= 2;
}

bool IsValidEmailStr(std::u16string_view text)
{
  return IsValidEmail(text.data(), static_cast<int32_t>(text.size()));
}

std::u16string ManagerExtFlagsToText(uint32_t flags)
{
  // Only bits 0x08, 0x10 and 0x20 have names, always in this order; other bits are ignored. For
  // example, 0x28 gives "Multiple, UTF8Clients".
  static constexpr struct {
    uint32_t Bit;
    std::u16string_view Name;
  } kNames[] = {{0x08, u"Multiple"}, {0x10, u"ConfirmEmail"}, {0x20, u"UTF8Clients"}};
  std::u16string out;
  for (const auto &n : kNames) {
    if ((flags & n.Bit) == 0) continue;
    if (!out.empty()) out += u", ";
    out += n.Name;
  }
  return out;
}

TArrayOfUnicodeString SplitListText(std::u16string_view text)
{
  // Tabs become spaces, and the text is trimmed and its runs of spaces collapsed, so splitting on
  // single spaces yields no empty fields. Field numbers start at 1.
  std::u16string s(text);
  for (char16_t &c : s) {
    if (c == u'\t') c = u' ';
  }
  s = TrimU(s);
  for (;;) {
    const size_t before = s.size();
    s = ReplaceAllU(s, u"  ", u" ");
    if (s.size() == before) break;
  }
  TArrayOfUnicodeString out;
  const Int32 count = FieldCountU(s, u' ');
  out.reserve(static_cast<size_t>(count));
  for (Int32 i = 1; i <= count; ++i) {
    std::u16string field;
    ExtractFieldU(s, u' ', i, field);
    out.push_back(std::move(field));
  }
  return out;
}

std::u16string NormalizeListenPortsText(std::u16string_view text)
{
  // Removes spaces before a slash and doubled slashes until the length stops changing. For
  // example, "80 //6" becomes "80/6". Spaces after a slash stay, and ParseListenPort trims them.
  std::u16string s(text);
  for (;;) {
    const size_t before = s.size();
    s = ReplaceAllU(s, u" /", u"/");
    s = ReplaceAllU(s, u"//", u"/");
    if (s.size() == before) break;
  }
  return s;
}

bool ParseListenPort(std::u16string_view entry, TSynapseListenerIPVersions defaultVersion, int32_t &port,
                     TSynapseListenerIPVersions &version)
{
  // Only the first slash splits the entry. An empty version part keeps DefaultVersion, and a port
  // part that is empty or not a port fails. Port and Version are only written on success.
  const size_t slash = entry.find(u'/');
  int32_t p = 0;
  if (slash == std::u16string_view::npos) {
    if (!ParsePortU(entry, p)) return false;
    port = p;
    version = defaultVersion;
    return true;
  }
  const std::u16string head = TrimU(entry.substr(0, slash));
  if (head.empty() || !ParsePortU(head, p)) return false;
  const std::u16string tail = TrimU(entry.substr(slash + 1));
  TSynapseListenerIPVersions v = defaultVersion;
  if (!tail.empty() && !ParseIPVersion(tail, v)) return false;
  port = p;
  version = v;
  return true;
}

// ---- Range clamps ----

int32_t ClampRange(int32_t v, int32_t min, int32_t max)
{
  if (v < min) return min;
  if (v > max) return max;
  return v;
}

int32_t ClampSetting(int32_t v, int32_t unsetBelow, int32_t def, int32_t min, int32_t max)
{
  // A value below UnsetBelow means not set and gives Def unclamped. ClampMaxConnectionsPerAddress
  // therefore gives -1 for negatives, which the admission's "above 0" test treats as no
  // per-address limit.
  return v < unsetBelow ? def : ClampRange(v, min, max);
}

int32_t ClampConnectionsPerThread(int32_t v) { return ClampRange(v, 1, 5000); }
int32_t ClampManagerIndex(int32_t v) { return ClampRange(v, 0, 3); }
int32_t ClampLogLevel(int32_t v) { return ClampRange(v, 0, 7); }
int32_t ClampManagerDelayRequestsTicks(int32_t v) { return ClampRange(v, 0, 20000); }

int32_t RoundManagerSendBufferSize(int32_t v)
{
  // Rounds up to a multiple of 4096: 5000 becomes (5000+4095)/4096*4096 = 8192, and an unset value
  // becomes 32768.
  return (ClampSetting(v, 0, 32768, 4096, 131072) + 4095) / 4096 * 4096;
}

int32_t ClampManagerTimeout(int32_t v) { return ClampSetting(v, 1, 10, 1, 30); }
// For example, 0 gives the default 5, and 1 is set but clamped up to 2.
int32_t ClampMaxWaitConnections(int32_t v) { return ClampSetting(v, 1, 5, 2, 1000); }
int32_t ClampMaxConnectionsPerAddress(int32_t v) { return ClampSetting(v, 0, -1, 0, 100000); }
int32_t ClampAddressCounterHashFactor(int32_t v) { return ClampSetting(v, 1, 6, 3, 12); }
int32_t ClampMaxConnectionsPerAddressPerMeasureTime(int32_t v) { return ClampSetting(v, 0, 150, 1, 600); }
int32_t ClampMaxConnectionsPerAddressMeasureTime(int32_t v) { return ClampSetting(v, 0, 30, 5, 60); }
int32_t ClampMaxTotalConnections(int32_t v) { return ClampSetting(v, 1, 1000, 1, 1000000); }
int32_t ClampLimitConnectionsOverhead(int32_t v) { return ClampSetting(v, 0, 3, 0, 10); }
int32_t ClampClientHandshakeTimeout(int32_t v) { return ClampSetting(v, 1, 2, 1, 20); }
int32_t ClampMaxSpeechTime(int32_t v) { return ClampSetting(v, 1, 300, 10, 1800); }
int32_t ClampSpeechPause(int32_t v) { return ClampRange(v, 0, 10000); }
int32_t ClampManagerSecondaryAuthTime(int32_t v) { return ClampRange(v, 0, 300); }
int32_t ClampQuarantineTime(int32_t v) { return ClampRange(v, 0, 4000); }
int32_t ClampClientActivityTimeout(int32_t v) { return ClampSetting(v, 1, 8, 3, 30); }
int32_t ClampOutputBufferFactor(int32_t v) { return ClampSetting(v, 0, 3, 1, 10); }

// ---- Client log levels ----

bool ParseLogLevel(std::u16string_view text, int32_t &level)
{
  // A number must lie in 0 to ZAVLogLevelCount-1. Otherwise the prefix length grows from 1 up to
  // the text length, and the first length at which exactly one level name accepts the text wins.
  // If none does, the parse fails.
  const std::u16string t = TrimU(text);
  Int32 number = 0;
  if (TryStrToIntU(t, number)) {
    if (number < 0 || number >= ZAVLogLevelCount) return false;
    level = number;
    return true;
  }
  const std::u16string upper = AsciiUpperCaseU(t);
  const int32_t len = static_cast<int32_t>(upper.size());
  for (int32_t minLen = 1; minLen <= len; ++minLen) {
    int32_t found = -1;
    int32_t count = 0;
    for (int32_t i = 0; i < ZAVLogLevelCount; ++i) {
      if (IsAbbreviationOf(ZAVLogLevelNames[i], upper, minLen)) {
        ++count;
        found = i;
      }
    }
    if (count == 1) {
      level = found;
      return true;
    }
  }
  return false;
}

// ---- Disconnect causes ----

const TZAVSVCDisconnectCauseRec ZAVSVCDisconnectCauses[ZAVSVCDisconnectCauseCount] = {
    {u"HANDSHAKE_NONE", 1},
    {u"HANDSHAKE_TIMEOUT", 1},
    {u"DISCONNECT_KP_ANSWER_TIMEOUT", 2},
    {u"DISCONNECT_MANAGER_TIMEOUT", 5},
    {u"DISCONNECT_TIMEOUT", 3},
    {u"DISCONNECT_INVALID_HANDSHAKE", 1},
    {u"DISCONNECT_INVALID_EMAIL", 2},
    {u"DISCONNECT_INVALID_CHARACTERS", 1},
    {u"DISCONNECT_INVALID_KP_ANSWER", 1},
    {u"DISCONNECT_INVALID_COMMAND", 1},
    {u"DISCONNECT_SERVER_ERROR", 3},
    {u"DISCONNECT_SERVER_BLOCK", 3},
    {u"DISCONNECT_SERVER_WRONG", 3},
    {u"DISCONNECT_SERVER_DUPL", 3},
    {u"DISCONNECT_BANDWIDTH", 2},
    {u"DISCONNECT_MANAGER_ERROR", 3},
    {u"DISCONNECT_MANAGER_WRONG", 3},
    {u"DISCONNECT_MANAGER_DUPL", 3},
    {u"DISCONNECT_MANAGER_BLOCK", 3},
    {u"DISCONNECT_ADMIN_BLOCK", 3},
    {u"DISCONNECT_TERMINATED_BY_SERVER", 4},
    {u"DISCONNECT_SERVER_STOP", 4},
    {u"DISCONNECT_MAX_CLIENTS", 2},
    {u"DISCONNECT_LIMIT_CONNECTS_PER_SERVER", 1},
    {u"DISCONNECT_LIMIT_CONNECTS_PER_ADDRESS", 1},
    {u"DISCONNECT_OUT_OF_MEMORY", 1},
    {u"DISCONNECT_INTERNAL_ERROR", 1},
    {u"DISCONNECT_SOCKET_ERROR", 3},
    {u"DISCONNECT_BY_PEER", 4},
    {u"DISCONNECT_LIMIT_SESSION_TIME", 2},
    {u"DISCONNECT_NEW_ROLE", 4},
    {u"HANDSHAKE_INVALID_PEER", 1},
    {u"DISCONNECT_MAX_COMMAND_CONNECTIONS", 2},
    {u"DISCONNECT_INVALID_CONTROL_COMMAND", 1},
    {u"DISCONNECT_PRIVILEGE_VIOLATION", 1},
    {u"DISCONNECT_INVALID_AUDIO", 1},
    {u"DISCONNECT_TX_TOO_FAST", 1},
    {u"DISCONNECT_TX_TOO_SLOW", 1},
    {u"DISCONNECT_EXT_PROTO_VIOLATION", 1},
    {u"DISCONNECT_WRONG_UNICODE", 1},
    {u"DISCONNECT_TOO_LONG", 1},
    {u"DISCONNECT_BY_SERVER_OWNER", 4},
    {u"DISCONNECT_TOO_FAST_CONNECTIONS", 1},
    {u"DISCONNECT_BLACK_EMAIL", 1},
    {u"DISCONNECT_BLACK_SOURCE_IP", 1},
    {u"DISCONNECT_BLACK_ADDRESS", 1},
    {u"DISCONNECT_NO_ANSWERING_SERVER", 3},
    {u"DISCONNECT_ALREADY_USED", 3},
    {u"DISCONNECT_ACCOUNT_NOT_REGISTERED", 3},
    {u"DISCONNECT_SYSMAN_DYNPASS_OK", 5},
    {u"DISCONNECT_SYSMAN_WRONG_PASSWORD", 3},
    {u"DISCONNECT_SYSMAN_EMAIL_OK", 5},
    {u"DISCONNECT_SYSMAN_IP_ALREADY_ACCUPIED", 3},
    {u"DISCONNECT_SYSMAN_LIST_OF_SERVERS", 5},
    {u"DISCONNECT_SYSMAN_TOO_MANY_NETWORKS", 1},
    {u"DISCONNECT_SYSMAN_WRONG_NETWORKS_LIST", 1},
    {u"DISCONNECT_SYSMAN_OK", 4},
    {u"DISCONNECT_NEW_INTERNAL_FLAGS", 4},
};

// Checks that the table has exactly one row per cause, ending with zsdc_ChangeIntFlags.
static_assert(zsdc_ChangeIntFlags + 1 == ZAVSVCDisconnectCauseCount, "cause table size");

std::u16string_view ZAVDisconnectCauseLogName(TZAVSVCDisconnectCause cause)
{
  // A cause beyond the table gives an empty name and, below, minimum level 1.
  if (cause >= ZAVSVCDisconnectCauseCount) return {};
  return ZAVSVCDisconnectCauses[cause].LogName;
}

int32_t ZAVDisconnectCauseMinLogLevel(TZAVSVCDisconnectCause cause)
{
  if (cause >= ZAVSVCDisconnectCauseCount) return 1;
  return ZAVSVCDisconnectCauses[cause].MinLogLevel;
}

bool ZAVDisconnectCauseLogged(TZAVSVCDisconnectCause cause, int32_t level)
{
  return level >= ZAVDisconnectCauseMinLogLevel(cause);
}
