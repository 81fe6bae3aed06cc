/*
 * Reads a client's connect line and fills its context: the tag line and the optional UTF-8 part
 * are parsed, required fields are checked, extension flags granted, a network chosen, and the
 * transport block and list lines built. Parse leaves f_HandshakeResult as close for malformed
 * input, as blocked for refusals after the basic checks, and as accepted only at the very end. The
 * answer builders then write the version line and tagged reply for an admission, a refusal or a
 * network change, taking the privilege word, flags and network texts from the context.
 * ZAVMaskHandshakePasswords returns a copy of a connect line with the passwords hidden, for logs.
 */
#include "qen_zav_svc_handshake.h"

#include <cstring>

#include "qen_hex.h"
#include "qen_syscharset.h"
#include "qen_utf8.h"
#include "qen_zav_keys.h"
#include "qen_zav_proto.h"

namespace {

// ---------------------------------------------------------------------------
// Parser helpers

struct THandshakeParse {
  TZAVSVCContext *Ctx = nullptr;
  TZAVSVCContextEnv *Env = nullptr;
  int32_t LogLevel = 0;
  std::string Line;  // our own copy: the tag parser wants writable input
  // Fixed arrays: the tag parser fills at most ZAVHandshakeTagCapacity items and the field parser
  // at most 64.
  TZAVTagItem Items[ZAVHandshakeTagCapacity];
  TZAVTagsParseRec Tags;
  TZAVFieldItem FieldItems[64];
  TZAVFieldsParseRec Fields;
  // Set only when a U8TF tag was present and its fields parsed; Slot returns null without it.
  bool HasFields = false;
  // First character of the U8TF value, the client type digit that the Unicode part claims.
  char U8TFType = 0;
};

void ErrorLine(THandshakeParse &p, int32_t minLevel, std::u16string_view text)
{
  // A line is logged only when the client log level reaches minLevel; error lines carry the error
  // prefix before the context's log prefix.
  if (p.LogLevel < minLevel) return;
  std::u16string line(ZAVLogPrefixError);
  line += p.Ctx->f_LogPrefix;
  line += text;
  p.Env->EnvLog(line);
}

void InfoLine(THandshakeParse &p, int32_t minLevel, std::u16string_view text)
{
  if (p.LogLevel < minLevel) return;
  std::u16string line(p.Ctx->f_LogPrefix);
  line += text;
  p.Env->EnvLog(line);
}

// Close without answer: result 0 with the cause.
void Close(THandshakeParse &p, TZAVSVCDisconnectCause cause, std::u16string_view text, int32_t minLevel = 1)
{
  // A close sends no answer; its text is logged at minLevel (1 by default), and an empty text logs
  // nothing.
  p.Ctx->SetDisconnectCause(cause);
  p.Ctx->f_HandshakeResult = zhr_Close;
  if (!text.empty()) ErrorLine(p, minLevel, text);
}

// Refuse with BLOCK: result 4 (the cause is set by the error answer).
void Block(THandshakeParse &p, std::u16string_view text)
{
  p.Ctx->f_HandshakeResult = zhr_Blocked;
  if (!text.empty()) ErrorLine(p, 1, text);
}

TZAVTagItem *Find(THandshakeParse &p, const char *name)
{
  return ZAVTagsFind(p.Tags, name, int32_t(std::strlen(name)));
}

// The trimmed value, cut to Limit bytes and trimmed again (Limit <= 0: no
// cut).
std::string TagValue(const TZAVTagItem *item, int32_t limit)
{
  // Example with limit 3: " ab  cd " trims to "ab  cd", is cut to "ab " and is trimmed again to
  // "ab".
  if (!item) return std::string();
  const char *v = item->ValuePtr;
  int32_t n = item->ValueLen;
  TrimBuf(v, n);
  if (limit > 0 && n > limit) {
    n = limit;
    TrimBuf(v, n);
  }
  return std::string(v, size_t(n));
}

// A Unicode-part field, cut to Limit characters and trimmed.
std::string FieldValue(const TZAVFieldItem *item, int32_t limitChars)
{
  if (!item) return std::string();
  const char *v = item->DataPtr;
  int32_t n = item->DataLen;
  TrimBuf(v, n);
  // The limit counts UTF-8 characters; the cut is the byte length that UTF8CharsToBytes gives for
  // that many characters.
  const int32_t cut = UTF8CharsToBytes(v, n, limitChars);
  if (cut < n) {
    n = cut;
    TrimBuf(v, n);
  }
  return std::string(v, size_t(n));
}

const TZAVFieldItem *Slot(const THandshakeParse &p, char tag)
{
  if (!p.HasFields) return nullptr;
  // A tag with no slot gives null, the same as an absent field.
  const int32_t i = ZAVFieldSlotIndex(tag);
  return i < 0 ? nullptr : p.Fields.Slots[i];
}

// Digits only, at most 32 bits unsigned.
bool ParseFlags(const std::string &s, uint32_t &value)
{
  // At most 10 digits and at most 4294967295: "4294967296" fits in 64 bits but is refused, and
  // signs, spaces and empty text are refused as well.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  value = uint32_t(v);
  return true;
}

// Only ASCII letters are folded, so bytes above 127 must match exactly.
bool AsciiEqualNoCase(const std::string &a, const std::string &b)
{
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::u16string KeyText(const std::string &email, const std::u16string &callsign)
{
  // Hex text holds no NUL, so the NUL separator keeps each e-mail and callsign pair distinct.
  std::u16string t = HexEncodeU(email);
  t += u'\0';
  t += callsign;
  return t;
}

TZAVServNetwork *ChooseNetwork(THandshakeParse &p)
{
  TZAVSVCContext *c = p.Ctx;
  TZAVSVCContextEnv *env = p.Env;
  const int32_t count = env->EnvNetworkCount();
  // Order of trial: the UTF-8 name against UTF-8 network names, then the 8-bit name against UTF-8
  // names, against 8-bit names, and against 8-bit names ignoring ASCII case. The first match
  // within a pass wins.
  if (!c->f_NetName.empty() || !c->f_NetNameUTF8.empty()) {
    if (c->f_HasUTF8Part && !c->f_NetNameUTF8.empty())
      for (int32_t i = 0; i < count; ++i)
        if (env->NetNameUTF8(env->EnvNetwork(i)) == c->f_NetNameUTF8) return env->EnvNetwork(i);
    if (!c->f_NetName.empty()) {
      for (int32_t i = 0; i < count; ++i)
        if (env->NetNameUTF8(env->EnvNetwork(i)) == c->f_NetName) return env->EnvNetwork(i);
      for (int32_t i = 0; i < count; ++i)
        if (env->NetNameA(env->EnvNetwork(i)) == c->f_NetName) return env->EnvNetwork(i);
      for (int32_t i = 0; i < count; ++i)
        if (AsciiEqualNoCase(env->NetNameA(env->EnvNetwork(i)), c->f_NetName)) return env->EnvNetwork(i);
    }
  }
  // No name, or no match, falls back to the default network and then the first one; the result is
  // null only when there are no networks.
  if (TZAVServNetwork *def = env->EnvDefaultNetwork()) return def;
  return count > 0 ? env->EnvNetwork(0) : nullptr;
}

void Parse(THandshakeParse &p)
{
  TZAVSVCContext *c = p.Ctx;
  TZAVSVCContextEnv *env = p.Env;

  // 1.
  c->f_ClientVersion = ZAVClientVersionUnread;
  // Until step 8, every failure closes the connection without an answer.
  c->f_HandshakeResult = zhr_Close;
  c->f_Privilege = clpr_USER;
  c->f_Network = nullptr;

  // 2. The tag line.
  p.Line.assign(c->f_Line ? c->f_Line : "", c->f_Line ? size_t(std::max(c->f_LineLen, 0)) : 0);
  p.Tags.Items = p.Items;
  p.Tags.Input = p.Line.data();
  p.Tags.InputLen = int32_t(p.Line.size());
  p.Tags.Flags = 5;
  p.Tags.Capacity = ZAVHandshakeTagCapacity;
  const int32_t r = ZAVTagsParse(p.Tags);
  // A result of 0 or below is a parse error; -2 marks an invalid character and gets its own cause.
  if (r <= 0) {
    Close(p, r == -2 ? zsdc_InvalidCharacter : zsdc_InvalidConnectString,
          std::u16string(u"Client connect error: ") + ZAVTagsErrorText(r));
    return;
  }

  // 3. The Unicode part is checked for its form whether or not it is used.
  if (const TZAVTagItem *u = Find(p, "U8TF")) {
    // The value needs the type character and at least two bytes of fields; a shorter one closes
    // the connection even when UTF-8 is never requested.
    if (u->ValueLen < 3) {
      Close(p, zsdc_InvalidConnectString, std::u16string(u"Client connect error: ") + ZAVTagsErrorText(0));
      return;
    }
    p.U8TFType = u->ValuePtr[0];
    p.Fields.Items = p.FieldItems;
    p.Fields.Input = u->ValuePtr + 1;
    p.Fields.InputLen = u->ValueLen - 1;
    p.Fields.Capacity = 64;
    const int32_t fr = ZAVTaggedFieldsParse(p.Fields);
    if (fr < 0) {
      Close(p, fr == -2 ? zsdc_InvalidCharacter : zsdc_InvalidConnectString,
            std::u16string(u"Client connect error: ") + ZAVTagsErrorText(fr));
      return;
    }
    p.HasFields = true;
  }

  // 4. E-mail.
  const TZAVTagItem *ea = Find(p, "EA");
  if (!ea) return Close(p, zsdc_InvalidConnectString, u"No EA (Email) field");
  // The untrimmed-length value serves only for the presence check and the probe; step 10 reads the
  // stored e-mail again with ZAVLimitEMail.
  const std::string eaValue = TagValue(ea, 0);
  if (eaValue.empty()) return Close(p, zsdc_InvalidConnectString, u"Empty EA (Email) field");

  // 5. A server probe.
  if (eaValue == "@") {
    // A value of "@" is a server probe: it is blocked with the server-block cause but logged as
    // information at level 5, not as an error.
    c->f_HandshakeResult = zhr_Blocked;
    c->SetDisconnectCause(zsdc_ServerBlock);
    InfoLine(p, 5, u"Brindlex testing server procedure EA=@");
    return;
  }

  // 6. and 7. Required items.
  const TZAVTagItem *vx = Find(p, "VX");
  if (!vx) return Close(p, zsdc_InvalidConnectString, u"No VX (Client version) field");
  struct TRequired {
    const char *Tag;
    const char16_t *Missing;
    const char16_t *Empty;
    int32_t Limit;
  };
  static const TRequired required[] = {
      {"PW", u"No PW (Password) field", u"Empty PW (Password) field", ZAVLimitPassword},
      {"ON", u"No ON (Callsign&OperatorName) field", u"Empty ON (Callsign&OperatorName) field", ZAVLimitCallsign},
      {"BC", u"No BC (Band&Channel) field", u"Empty BC (Band&Channel) field", ZAVLimitBand},
      {"CT", u"No CT (City&CityPart) field", u"Empty CT (City&CityPart) field", ZAVLimitCity},
  };
  // values[] follows the table order: 0 password, 1 callsign, 2 band, 3 city. Step 10 reads them
  // by these indexes.
  std::string values[4];
  for (int i = 0; i < 4; ++i) {
    const TZAVTagItem *it = Find(p, required[i].Tag);
    if (!it) return Close(p, zsdc_InvalidConnectString, required[i].Missing);
    values[i] = TagValue(it, required[i].Limit);
    if (values[i].empty()) return Close(p, zsdc_InvalidConnectString, required[i].Empty);
  }
  const TZAVTagItem *nn = Find(p, "NN");
  // NN and NT may be left out only when the server has a default country or a default network to
  // fill in.
  if (!nn && env->EnvDefaultCountryA().empty() && env->EnvDefaultCountryUTF8().empty())
    return Close(p, zsdc_InvalidConnectString, u"No NN (Country) field");
  const TZAVTagItem *nt = Find(p, "NT");
  if (!nt && !env->EnvDefaultNetwork()) return Close(p, zsdc_InvalidConnectString, u"No NT (Network/room) field");

  // 8. From here on a failure blocks.
  c->f_HandshakeResult = zhr_Blocked;

  // 9. Version.
  const std::string vxValue = TagValue(vx, 0);
  if (vxValue.empty()) return Block(p, u"Empty VX (Client version) field");
  int32_t version = 0;
  // VX must be a whole integer. It is kept both as text, which the answer's first line echoes, and
  // as a number.
  if (!TryBufToInt(vxValue.data(), int32_t(vxValue.size()), version))
    return Block(p, u"Wrong value of ANSI VX [ClientVersion] field");
  c->f_VersionText = vxValue;
  c->f_VersionNumber = version;
  c->f_ClientVersion = version;

  // 10. The 8-bit fields.
  c->f_Band = values[2];
  c->f_TextsU[zct_Band] = BytesToUnicode(c->f_Band);
  // The client type is derived from the band text and is also stored in the status bits below.
  c->f_ClientType = ZAVClientTypeFromText(c->f_Band);
  c->f_EMail = TagValue(ea, ZAVLimitEMail);
  c->f_EMailKey = MakeTextSortKey(c->f_EMail);
  c->f_TextsU[zct_EMail] = BytesToUnicode(c->f_EMail);
  c->f_Password = values[0];
  c->f_TextsU[zct_Password] = BytesToUnicode(c->f_Password);
  c->f_Callsign = values[1];
  c->f_CallKey = MakeTextSortKey(c->f_Callsign);
  c->f_TextsU[zct_Callsign] = BytesToUnicode(c->f_Callsign);
  c->f_City = values[3];
  c->f_TextsU[zct_City] = BytesToUnicode(c->f_City);
  c->StatusSetBits(zcs_ClientTypeMask, uint32_t(c->f_ClientType) << zcs_ClientTypeShift);
  int32_t proto = 0;
  c->f_VersionBits = ClientVersionFlags(ZAVProtoVersion, version, proto);
  if (nt) {
    // An NT value that trims to empty leaves f_NetName unset, so ChooseNetwork falls back to the
    // default network.
    const std::string ntValue = TagValue(nt, ZAVLimitNetName);
    if (!ntValue.empty()) {
      c->f_NetName = ntValue;
      c->f_NetNameAnsiU = BytesToUnicode(ntValue);
    }
  }
  if (const TZAVTagItem *ds = Find(p, "DS")) {
    c->f_Description = TagValue(ds, ZAVLimitDescription);
    c->f_TextsU[zct_Description] = BytesToUnicode(c->f_Description);
  }

  // 11. Extension flags.
  c->f_SEF.store(0);
  c->f_CEFRequested = 0;
  c->f_CEFGranted = 0;
  if (const TZAVTagItem *cef = Find(p, "CEF")) {
    const std::string cefValue = TagValue(cef, 0);
    if (!cefValue.empty()) {
      uint32_t flags = 0;
      if (!ParseFlags(cefValue, flags)) {
        c->f_CEFRequested = 0;
        return Block(p, u"Wrong CEF [Brindlex Client-Server extension Flags] field: " + EscapeControlChars(cefValue));
      }
      c->f_CEFRequested = flags;
      if (p.LogLevel >= 6) {
        std::u16string line = u"Requested Brindlex Client-Server extension flags: ";
        line += Int64ToStrU(int64_t(flags));
        line += u": ";
        line += ZAVExtFlagsToText(flags);
        InfoLine(p, 6, line);
      }
    }
  }
  // Only the bits ZAVExtFlagsNormalize keeps of the request are granted; step 12 and the later
  // steps test these granted bits.
  c->f_CEFGranted = ZAVExtFlagsNormalize(c->f_CEFRequested);

  // 12. The Unicode part, when the client asked for UTF-8.
  if (c->f_CEFGranted & ZAVCEF_UTF8) {
    // Asking for UTF-8 without a U8TF tag closes the connection with the wrong-Unicode-part cause
    // and logs nothing.
    if (!p.HasFields) return Close(p, zsdc_WrongUnicodePart, u"");
    // The type digit must be 0 to 2 and equal the client type taken from the band; for example "1"
    // passes only with client type 1.
    if (p.U8TFType < '0' || p.U8TFType > '2' || uint8_t(p.U8TFType - '0') != c->f_ClientType)
      return Close(p, zsdc_WrongUnicodePart, u"Wrong client type on Unicode(UTF8) part");
    constexpr uint32_t requiredMask = 0x1 | 0x2 | 0x4 | 0x8 | 0x10;  // '0' '1' '2' '3' '6'
    // If any of fields '0', '1', '2', '3' or '6' is missing, the Unicode part is ignored: the
    // client goes on with 8-bit texts only and no UTF-8 bit in its server flags.
    if ((p.Fields.SeenMask & requiredMask) == requiredMask) {
      struct TUField {
        char Tag;
        int32_t Limit;
        const char16_t *Empty;  // required fields only
      };
      // Limits are in characters per field. A field with an Empty text is required, and one that
      // trims to empty closes the connection, logged only from level 2.
      static const TUField ufields[8] = {
          {'0', 64, u"Empty UTF8 Email field"},
          {'1', 100, u"Empty UTF8 Password field"},
          {'2', 50, u"Empty UTF8 Callsign&OperatorName field"},
          {'3', 36, u"Empty UTF8 Band&Channel field"},
          {'4', 70, nullptr},
          {'5', 64, nullptr},
          {'6', 64, u"Empty UTF8 CityCityPart field"},
          {'7', 64, nullptr},
      };
      std::string u[8];
      for (int i = 0; i < 8; ++i) {
        u[i] = FieldValue(Slot(p, ufields[i].Tag), ufields[i].Limit);
        if (u[i].empty() && ufields[i].Empty) return Close(p, zsdc_WrongUnicodePart, ufields[i].Empty, 2);
      }
      c->f_HasUTF8Part = true;
      c->f_EMailUTF8 = u[0];
      c->f_PasswordUTF8 = u[1];
      c->f_CallsignUTF8 = u[2];
      c->f_BandUTF8 = u[3];
      c->f_DescriptionUTF8 = u[4];
      c->f_CountryUTF8 = u[5];
      c->f_CityUTF8 = u[6];
      c->f_NetNameUTF8 = u[7];
      c->f_TextsU[zct_EMailU] = Utf8ToUtf16(u[0]);
      c->f_TextsU[zct_PasswordU] = Utf8ToUtf16(u[1]);
      c->f_TextsU[zct_CallsignU] = Utf8ToUtf16(u[2]);
      c->f_TextsU[zct_BandU] = Utf8ToUtf16(u[3]);
      c->f_TextsU[zct_DescriptionU] = Utf8ToUtf16(u[4]);
      c->f_TextsU[zct_CountryU] = Utf8ToUtf16(u[5]);
      c->f_TextsU[zct_CityU] = Utf8ToUtf16(u[6]);
      c->f_NetNameU = Utf8ToUtf16(u[7]);
      // An empty country or network name takes the server's default, as the 8-bit fields do.
      if (c->f_CountryUTF8.empty()) {
        c->f_CountryUTF8 = env->EnvDefaultCountryUTF8();
        c->f_TextsU[zct_CountryU] = env->EnvDefaultCountryU();
      }
      if (c->f_NetNameUTF8.empty()) {
        if (TZAVServNetwork *def = env->EnvDefaultNetwork()) {
          c->f_NetNameUTF8 = env->NetNameUTF8(def);
          c->f_NetNameU = env->NetNameU(def);
        }
      }
      c->StatusOr(zcs_UTF8);
      c->SEFOr(ZAVCEF_UTF8);
      // The Unicode key pairs the UTF-8 e-mail with the UTF-16 callsign.
      c->f_TextsU[zct_KeyU] = KeyText(c->f_EMailUTF8, c->f_TextsU[zct_CallsignU]);
    }
  }

  // 13. Granted flags.
  const uint32_t granted = c->f_CEFGranted;
  if (granted != 0) {
    c->f_VersionBits |= zcvb_ExtFlagsGranted;
    if (granted & ZAVCEF_SoundAck) {
      c->StatusOr(zcs_SoundAck);
      c->SEFOr(ZAVCEF_SoundAck);
    }
    // List format 0 clears the format and extended-list bits; any other format is written into
    // both the status and the server flags.
    const uint32_t format = granted & ZAVCEF_ListFormatMask;
    if (format == 0) {
      c->StatusAnd(~(zcs_ListFormatMask | zcs_ExtendedList));
      c->SEFAnd(~ZAVCEF_ListFormatMask);
    } else {
      c->StatusSetBits(zcs_ListFormatMask | zcs_ExtendedList, (format << zcs_ListFormatShift) | zcs_ExtendedList);
      uint32_t old = c->f_SEF.load();
      // The compare-exchange loop replaces only the list-format bits of f_SEF and retries until no
      // concurrent change slipped in, which keeps every other flag.
      while (!c->f_SEF.compare_exchange_weak(old, (old & ~ZAVCEF_ListFormatMask) | format)) {
      }
    }
  }

  // 14.
  c->f_TextsU[zct_Key] = KeyText(c->f_EMail, c->f_TextsU[zct_Callsign]);

  // 15. Speaker information is granted only as the cache.
  {
    const uint32_t format = granted & ZAVCEF_ListFormatMask;
    constexpr uint32_t both = ZAVCEF_SpeakerInfo | ZAVCEF_CacheList;
    // The cache is granted only with no list or a count list and with both speaker info and cache
    // granted; the server flags then keep the cache and drop speaker info.
    if ((format == zplf_NOLIST || format == zplf_COUNT) && (granted & both) == both) {
      c->StatusOr(zcs_CacheList);
      uint32_t old = c->f_SEF.load();
      while (!c->f_SEF.compare_exchange_weak(old, (old | ZAVCEF_CacheList) & ~ZAVCEF_SpeakerInfo)) {
      }
    }
  }

  // 16. The client ID.
  c->f_Id = ZAVSourceIdFromString(c->f_EMail);
  c->f_IdU = BytesToUnicode(c->f_Id);

  // 17. The network.
  TZAVServNetwork *net = ChooseNetwork(p);
  // Blocking with an empty text logs nothing.
  if (!net) return Block(p, u"");

  // 18. Country.
  c->f_Country = nn ? TagValue(nn, ZAVLimitCountry) : std::string();
  // An absent or empty NN takes the server's 8-bit default country.
  if (c->f_Country.empty()) c->f_Country = env->EnvDefaultCountryA();
  c->f_TextsU[zct_Country] = BytesToUnicode(c->f_Country);

  // 19.
  c->f_HandshakeResult = zhr_Accepted;
  c->f_Network = net;

  // 20. and 21.
  ZAVBuildTransportBlock(c);
  c->BuildSortKey();
  c->BuildListLines();
}

// ---------------------------------------------------------------------------
// TransportBlock

void PutU32LE(std::string &s, size_t at, uint32_t v)
{
  s[at] = char(v & 0xFF);
  s[at + 1] = char((v >> 8) & 0xFF);
  s[at + 2] = char((v >> 16) & 0xFF);
  s[at + 3] = char((v >> 24) & 0xFF);
}

size_t HexLenFieldSize(size_t n)
{
  size_t h = 2;
  // The length prefix takes 2 hex digits below 128, otherwise 4, 6, 8 or 10 depending on size: a
  // 200-byte field takes 4 + 200 = 204 bytes.
  if (n >= 128) h = n < 0x100 ? 4 : n < 0x10000 ? 6 : n < 0x1000000 ? 8 : 10;
  return h + n;
}

size_t HexLenNumberSize(uint32_t v)
{
  // The same prefix sizes for a bare number: kind 5 takes 2 bytes.
  return v < 128 ? 2 : v < 0x100 ? 4 : v < 0x10000 ? 6 : v < 0x1000000 ? 8 : 10;
}

class TBlockWriter {
 public:
  std::string S;
  // The block opens with a 72-byte table of 9 pairs, numbered 0 to 8, each a 32-bit little-endian
  // offset and length.
  TBlockWriter() : S(72, '\0') {}
  // Begins part Pair at the next multiple of 8.
  void Begin(int pair, size_t expected)
  {
    // Each part starts on a multiple of 8: the first starts at 72, and a 9-byte part ending at 81
    // moves the next start to 88.
    S.resize((S.size() + 7) & ~size_t(7), '\0');
    f_Pair = pair;
    f_Start = S.size();
    f_Expected = expected;
  }
  void End(const char *error)
  {
    const size_t len = S.size() - f_Start;
    // The measured length must equal the precomputed one, or an exception names the part; only
    // after that are the pair's offset and length written into the table.
    if (len != f_Expected) throw Exception(error);
    PutU32LE(S, size_t(f_Pair) * 8, uint32_t(f_Start));
    PutU32LE(S, size_t(f_Pair) * 8 + 4, uint32_t(len));
  }
  void Tag(const char *tag, const std::string &v) { ZAVAppendTag(S, tag, v); }
  void Field(const std::string &v) { S += HexBerPutString(v); }

 private:
  int f_Pair = 0;
  size_t f_Start = 0;
  size_t f_Expected = 0;
};

// Tag "EA" with a 3-byte value: the opening and closing tags add 2 * 2 + 5 = 9 bytes, 12 in all.
size_t TagSize(size_t tagLen, size_t n) { return 2 * tagLen + 5 + n; }

}  // namespace

void ZAVBuildTransportBlock(TZAVSVCContext *c)
{
  TZAVSVCContextEnv *env = c->f_Env;
  // The chosen network's 8-bit name, or the client's own NT text while no network is set.
  const std::string &netName = c->f_Network ? env->NetNameA(c->f_Network) : c->f_NetName;
  // One digit: the client type modulo 10.
  const std::string typeDigit(1, char('0' + (c->f_ClientType % 10)));
  const bool u8 = c->f_HasUTF8Part;
  TBlockWriter w;

  // Main.
  w.Begin(0, 3 + TagSize(2, c->f_EMail.size()) + TagSize(2, c->f_Password.size()) +
                 TagSize(2, c->f_Callsign.size()) + TagSize(2, 1) + TagSize(2, c->f_Band.size()) +
                 TagSize(2, c->f_Country.size()) + TagSize(2, c->f_City.size()) + TagSize(2, netName.size()));
  // The main part is 3 bytes for "CC:" plus eight tags; CL carries the one-digit type, hence
  // TagSize(2, 1).
  w.S += "CC:";
  w.Tag("EA", c->f_EMail);
  w.Tag("PW", c->f_Password);
  w.Tag("ON", c->f_Callsign);
  w.Tag("CL", typeDigit);
  w.Tag("BC", c->f_Band);
  w.Tag("NN", c->f_Country);
  w.Tag("CT", c->f_City);
  w.Tag("NT", netName);
  w.End("TransportBlock: original ClientConnectANSI main part fact length does not match with calculated length");

  // Description.
  w.Begin(1, TagSize(2, c->f_Description.size()));
  w.Tag("DS", c->f_Description);
  w.End("TransportBlock: original DiscripionANSI part fact length does not match with calculated length");

  // Hex-length description.
  w.Begin(6, HexLenFieldSize(c->f_Description.size()));
  w.Field(c->f_Description);
  w.End("TransportBlock: original Z Discripion ANSI part fact length does not match with calculated length");

  // Address.
  w.Begin(2, TagSize(2, c->f_PeerAddrText.size()));
  w.Tag("IP", c->f_PeerAddrText);
  w.End("TransportBlock: IP part fact length does not match with calculated length");

  // Hex-length main.
  const uint32_t kind = uint32_t(c->f_ClientType) + (u8 ? 4 : 0);
  w.Begin(3, HexLenNumberSize(kind) + HexLenFieldSize(c->f_EMail.size()) + HexLenFieldSize(c->f_Password.size()) +
                 HexLenFieldSize(c->f_Callsign.size()) + HexLenFieldSize(c->f_Band.size()) +
                 HexLenFieldSize(c->f_City.size()) + HexLenFieldSize(c->f_Country.size()));
  w.S += HexBerPutNumber(kind);
  w.Field(c->f_EMail);
  w.Field(c->f_Password);
  w.Field(c->f_Callsign);
  w.Field(c->f_Band);
  w.Field(c->f_City);
  w.Field(c->f_Country);
  w.End("TransportBlock: Z ANSI main part fact length does not match with calculated length");

  // Hex-length address.
  w.Begin(4, HexLenFieldSize(c->f_PeerAddrText.size()));
  w.Field(c->f_PeerAddrText);
  w.End("TransportBlock: IP part fact length does not match with calculated length");

  // Parts 7 and 5 are written only with a UTF-8 part; without one their table pairs stay zero.
  if (u8) {
    w.Begin(7, HexLenFieldSize(c->f_DescriptionUTF8.size()));
    w.Field(c->f_DescriptionUTF8);
    w.End("TransportBlock: Z U8TF DS part fact length does not match with calculated length");

    w.Begin(5, HexLenFieldSize(c->f_EMailUTF8.size()) + HexLenFieldSize(c->f_PasswordUTF8.size()) +
                   HexLenFieldSize(c->f_CallsignUTF8.size()) + HexLenFieldSize(c->f_BandUTF8.size()) +
                   HexLenFieldSize(c->f_CityUTF8.size()) + HexLenFieldSize(c->f_CountryUTF8.size()));
    w.Field(c->f_EMailUTF8);
    w.Field(c->f_PasswordUTF8);
    w.Field(c->f_CallsignUTF8);
    w.Field(c->f_BandUTF8);
    w.Field(c->f_CityUTF8);
    w.Field(c->f_CountryUTF8);
    w.End("TransportBlock: Z U8TF main part fact length does not match with calculated length");
  }

  // E-mail confirmation.
  const size_t ansiPart = 3 + HexLenFieldSize(c->f_EMail.size()) + HexLenFieldSize(c->f_Password.size()) +
                          HexLenFieldSize(c->f_Callsign.size()) + HexLenFieldSize(c->f_Country.size());
  if (u8) {
    w.Begin(8, ansiPart + HexLenFieldSize(c->f_EMailUTF8.size()) + HexLenFieldSize(c->f_PasswordUTF8.size()) +
                   HexLenFieldSize(c->f_CallsignUTF8.size()) + HexLenFieldSize(c->f_CountryUTF8.size()) + 2);
  } else {
    w.Begin(8, ansiPart + 8 + 2);
  }
  w.S += "ZE:";
  w.Field(c->f_EMail);
  w.Field(c->f_Password);
  w.Field(c->f_Callsign);
  w.Field(c->f_Country);
  if (u8) {
    w.Field(c->f_EMailUTF8);
    w.Field(c->f_PasswordUTF8);
    w.Field(c->f_CallsignUTF8);
    w.Field(c->f_CountryUTF8);
    w.S += "\r\n";
    w.End("TransportBlock: ZE ConfirmEmail ANSI+U8TF part fact length does not match with calculated length");
  } else {
    w.S += "00000000\r\n";
    w.End("TransportBlock: ZE ConfirmEmail ANSI-only part fact length does not match with calculated length");
  }

  // Spare bytes nobody reads.
  w.S.resize(((w.S.size() + 7) & ~size_t(7)) + 32, '\0');
  c->f_TransportBlock = std::move(w.S);
}

void M2_ZAV_Process_ClientConnect(TZAVSVCContext *ctx)
{
  try {
    // Each call gets a fresh parse record; any exception is passed on through ReRaise with the
    // function name.
    THandshakeParse p;
    p.Ctx = ctx;
    p.Env = ctx->f_Env;
    p.LogLevel = ctx->f_Env->EnvLogClientLevel();
    Parse(p);
  } catch (...) {
    ReRaise(u"M2_ZAV_Process_ClientConnect: ");
  }
}

// ---------------------------------------------------------------------------
// Answers

namespace {

void AddTag(TStringBldA &b, std::string_view tag, std::string_view value)
{
  // Writes <tag>value</tag>, so AL with OK gives <AL>OK</AL>.
  StringBldAAddChar(b, '<');
  StringBldAAddString(b, tag);
  StringBldAAddChar(b, '>');
  StringBldAAddString(b, value);
  StringBldAAddString(b, "</");
  StringBldAAddString(b, tag);
  StringBldAAddChar(b, '>');
}

void AddTagInt(TStringBldA &b, std::string_view tag, int64_t value)
{
  AddTag(b, tag, Int64ToStrA(value));
}

void AddNotice(TZAVSVCContext *c, TStringBldA &b)
{
  TZAVSVCContextEnv *env = c->f_Env;
  if (!c->f_Network) {
    AddTag(b, "MT", "");
    return;
  }
  // The UTF-8 notice goes as MTT only to a client with the UTF-8 server flag, and only when the
  // network has one; otherwise the 8-bit notice goes as MT, even when it is empty.
  if ((c->SEF() & ZAVCEF_UTF8) && !env->NetNoticeUTF8(c->f_Network).empty())
    AddTag(b, "MTT", env->NetNoticeUTF8(c->f_Network));
  else
    AddTag(b, "MT", env->NetNoticeA(c->f_Network));
}

void AddTail(TZAVSVCContext *c, TStringBldA &b, bool tail)
{
  if (tail) {
    if (c->f_Network) {
      static const char letters[4] = {'S', 'N', 'L', 'Z'};
      // The low two bits of the manager mode pick S, N, L or Z.
      AddTag(b, "EM", std::string(1, letters[c->f_Env->NetManagerMode(c->f_Network) & 3]));
    }
    AddTagInt(b, "UT", c->f_Env->EnvUptimeSeconds());
    AddTag(b, "BVR", ZAVBuildVersionText);
  }
  // The line always ends with CR LF, with or without the tail tags.
  StringBldAAddCRLF(b);
}

std::string_view NetName(TZAVSVCContext *c)
{
  if (!c->f_Network) return {};
  return (c->SEF() & ZAVCEF_UTF8) ? c->f_Env->NetNameUTF8(c->f_Network) : c->f_Env->NetNameA(c->f_Network);
}

// The privilege's answer word; empty outside 0 to 3.
std::string_view PrivilegeAnswerWord(TZAVSVCContext *c)
{
  switch (c->f_Privilege) {
    case clpr_USER:
      return "OK";
    case clpr_ADMIN:
      return "ADMIN";
    case clpr_NETOWNER:
      // Network owners whose version bits include zcvb_UpTo2012002 are told OWNER.
      return (c->f_VersionBits & zcvb_UpTo2012002) ? "OWNER" : "NETOWNER";
    case clpr_SERVOWNER:
      return "OWNER";
    default:
      return {};
  }
}

std::string ServerKeyA(TZAVSVCContext *c)
{
  const std::string &k = c->f_Env->EnvClientKPKey();
  return k;
}

}  // namespace

void M2_ZAV_BuildHandshakeAnswer(TZAVSVCContext *c, TStringBldA &b, bool full, bool tail, std::string_view word)
{
  TZAVSVCContextEnv *env = c->f_Env;
  StringBldAClear(b);
  // 1. Version line.
  if (c->f_ClientVersion == ZAVClientVersionUnread)
    StringBldAAddInt(b, ZAVProtoVersion);
  else
    StringBldAAddString(b, c->f_VersionText);
  StringBldAAddCRLF(b);
  // 2. A refusal keeps only the UTF-8 bit.
  if (!full) c->SEFAnd(ZAVCEF_UTF8);
  // 3. to 8.
  AddNotice(c, b);
  AddTagInt(b, "SV", c->f_ProtoVersion);
  AddTag(b, "AL", word);
  const bool old = (c->f_VersionBits & zcvb_From2014003) == 0;
  const std::string &bn = env->EnvBackupServerAddress();
  const std::string &bp = env->EnvBackupServerPort();
  // Clients without zcvb_From2014003 get the present server address and port when no backup is
  // set; newer ones get the backup values even when those are empty.
  AddTag(b, "BN", (old && bn.empty()) ? env->EnvPresentServerAddress() : bn);
  AddTag(b, "BP", (old && bp.empty()) ? env->EnvPresentServerPort() : bp);
  const uint32_t sef = c->SEF();
  if (sef != 0) AddTagInt(b, "SEF", sef);
  // 9. The admitted form.
  if (full) {
    // The admitted form adds KP for clients with zcvb_Below2010002, then the ID, the network name,
    // a cache size of 32 when the cache was granted, and TT when the network limits transmit time.
    if (c->f_VersionBits & zcvb_Below2010002) AddTag(b, "KP", ServerKeyA(c));
    AddTag(b, "ID", c->f_Id);
    AddTag(b, "NT", NetName(c));
    if (sef & ZAVCEF_CacheList) StringBldAAddString(b, "<CZ>32</CZ>");
    const int32_t tt = c->f_Network ? env->NetMaxTxSeconds(c->f_Network) : 0;
    if (tt > 0) AddTagInt(b, "TT", tt);
  }
  // 10.
  AddTail(c, b, tail);
}

void M2_ZAV_BuildHandshakeOkAnswer(TZAVSVCContext *c, TStringBldA &b, bool tail)
{
  try {
    const std::string_view word = PrivilegeAnswerWord(c);
    // A privilege outside the four known ones raises instead of answering.
    if (word.empty()) throw Exception("Undetected client mode");
    M2_ZAV_BuildHandshakeAnswer(c, b, true, tail, word);
  } catch (...) {
    ReRaise(u"M2_ZAV_BuildHandshakeOkAnswer: ");
  }
}

void M2_ZAV_BuildHandshakeErrorAnswer(TZAVSVCContext *c, TStringBldA &b, bool tail, int32_t kind)
{
  try {
    std::string_view word = "BLOCK";
    switch (kind) {
      case zhr_Error:
      case zhr_Blocked:
        break;
      case zhr_WrongPassword:
        word = "WRONG";
        break;
      case zhr_Duplicate:
        // Duplicates answer DUPL unless DUPL answers are disabled, in which case they get BLOCK.
        if (!c->f_Env->EnvDisableDUPL()) word = "DUPL";
        break;
      default: {
        // Unknown codes are logged and answered with BLOCK.
        std::u16string line(ZAVLogPrefixError);
        line += c->f_LogPrefix;
        line += u"Software problem: Got unknown error code [";
        line += IntToStrU(kind);
        line += u"], answer with BLOCK";
        c->f_Env->EnvLog(line);
        break;
      }
    }
    M2_ZAV_BuildHandshakeAnswer(c, b, false, tail, word);
  } catch (...) {
    ReRaise(u"M2_ZAV_BuildHandshakeErrorAnswer: ");
  }
}

void M2_ZAV_PostHandshakeError(TZAVSVCContext *c, TStringBldA &b, std::string_view word)
{
  try {
    // Whether the server-info tail is added follows the network's ServerInfo option, or the server
    // default when no network was chosen.
    const bool tail = c->f_Network ? c->f_Env->NetOptions(c->f_Network).ServerInfo : c->f_Env->EnvServerInfoDefault();
    M2_ZAV_BuildHandshakeAnswer(c, b, false, tail, word);
    c->f_Env->EnvPostHandshakeError(c, std::string(b.Data, size_t(b.Len)));
  } catch (...) {
    ReRaise(u"M2_ZAV_PostHandshakeError: ");
  }
}

void TZAVSVCContext::M2_ZAV_Process_ClientError(TStringBldA &b)
{
  try {
    std::string_view word = "BLOCK";
    // Cause and word follow f_HandshakeResult; for example a wrong password gives the WRONG word,
    // and an accepted client raises instead.
    TZAVSVCDisconnectCause cause = zsdc_ServInternalError;
    switch (f_HandshakeResult) {
      case zhr_Error:
        cause = zsdc_ServerError;
        break;
      case zhr_WrongPassword:
        cause = zsdc_ServerWrongPasssword;
        word = "WRONG";
        break;
      case zhr_Blocked:
        cause = zsdc_ServerBlock;
        break;
      case zhr_Duplicate:
        if (f_Env->EnvDisableDUPL()) {
          cause = zsdc_ServerBlock;
        } else {
          cause = zsdc_ServerDuplicate;
          word = "DUPL";
        }
        break;
      case zhr_Accepted:
        throw Exception("TCP_client_error: there is no any error");
      default: {
        std::u16string line(ZAVLogPrefixError);
        line += f_LogPrefix;
        line += u"Software problem: ClientError got unknown code ";
        line += IntToStrU(f_HandshakeResult);
        line += u": answer with BLOCK";
        f_Env->EnvLog(line);
        break;
      }
    }
    SetDisconnectCause(cause);
    M2_ZAV_PostHandshakeError(this, b, word);
  } catch (...) {
    ReRaise(u"TZAVSVCContext.M2_ZAV_Process_ClientError: ");
  }
}

void M2_ZAV_BuildNetChangeAnswer(TZAVSVCContext *c, TStringBldA &b, bool tail)
{
  StringBldAClear(b);
  if (!c->f_Network) return;
  TZAVSVCContextEnv *env = c->f_Env;
  // The answer opens with byte 0x90; without a network the builder is left empty.
  StringBldAAddChar(b, char(0x90));
  const std::string_view word = PrivilegeAnswerWord(c);
  if (!word.empty()) AddTag(b, "AL", word);
  const uint32_t sef = c->SEF();
  if (sef != 0) AddTagInt(b, "SEF", sef);
  AddTag(b, "NT", NetName(c));
  AddTag(b, "ID", c->f_Id);
  AddNotice(c, b);
  const int32_t tt = env->NetMaxTxSeconds(c->f_Network);
  if (tt > 0) AddTagInt(b, "TT", tt);
  AddTail(c, b, tail);
}

// ---------------------------------------------------------------------------

std::string ZAVMaskHandshakePasswords(std::string_view line)
{
  std::string out(line);
  // <PW>...</PW>: every occurrence (a duplicated tag is refused by the
  // parser, but the log must not show it either).
  for (size_t pos = 0;;) {
    const size_t open = out.find("<PW>", pos);
    if (open == std::string::npos) break;
    const size_t from = open + 4;
    const size_t close = out.find("</PW>", from);
    const size_t to = close == std::string::npos ? out.size() : close;
    out.replace(from, to - from, "***");
    pos = from + 3;
  }
  // The password field '1' of the Unicode part.
  const size_t open = out.find("<U8TF>");
  if (open != std::string::npos) {
    const size_t from = open + 6;
    const size_t close = out.find("</U8TF>", from);
    const size_t to = close == std::string::npos ? out.size() : close;
    const std::string value = out.substr(from, to - from);
    std::string masked;
    bool ok = value.size() >= 1;
    if (ok) {
      masked += value[0];
      TZAVFieldItem items[64];
      TZAVFieldsParseRec rec;
      rec.Items = items;
      rec.Input = value.data() + 1;
      rec.InputLen = int32_t(value.size() - 1);
      rec.Capacity = 64;
      const int32_t n = ZAVTaggedFieldsParse(rec);
      ok = n >= 0;
      for (int32_t i = 0; ok && i < n; ++i) {
        if (items[i].Tag == '1')
          masked += HexBerPutTaggedField('1', "***");
        else
          masked += HexBerPutTaggedField(items[i].Tag, std::string_view(items[i].DataPtr, size_t(items[i].DataLen)));
      }
    }
    out.replace(from, to - from, ok ? masked : std::string("***"));
  }
  return out;
}
