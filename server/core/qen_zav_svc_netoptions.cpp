/*
 * Parses a network's options text into a TZAVSVCNetworkOptions record, and writes a record back as
 * text that holds only what differs from the defaults. ParseNetworkOptions resets the record with
 * InitNetworkOptions, which sets the fixed defaults and then the server-wide ones through
 * CopyServerWideOptions. It then splits the text on ';' and hands each known key and its trimmed
 * value to ApplyOption. FormatNetworkOptions checks most fields against the server-wide defaults,
 * or against the fixed constants below for options without one, and appends "Key=Value" items
 * through AddKey and its helpers. No state is shared: each function works only on the records
 * passed to it.
 */
#include "qen_zav_svc_netoptions.h"

#include "qen_ansi_unicode_converter.h"
#include "qen_split.h"
#include "qen_utf8.h"
#include "qen_zav_keys.h"
#include "qen_zav_svc_setup_t.h"
#include "qen_zav_utils.h"


namespace {

// Fixed defaults of the parrot options that have no server-wide value.
constexpr int32_t ParrotMaxRecordTimeDef = 120000;
constexpr int32_t ParrotPauseDef = 2000;
constexpr int32_t ParrotRepeatCountDef = 1;
constexpr int32_t ParrotPrefixMaxTimeDef = 10;
// MaxClientsDef is both the fixed default and the upper bound ApplyOption accepts for MaxClients.
// ManagersMaskDef sets all four bits of the accepted 0..15 range.
constexpr int32_t MaxClientsDef = 65533;
constexpr int32_t ManagersMaskDef = 15;

// An unreadable boolean resets the field to Fallback. Because items are applied in text order, a
// later bad item for the same key undoes an earlier valid one.
void SetBoolOr(bool &field, std::u16string_view value, bool fallback)
{
  bool b = false;
  field = TryStrToBool(value, b) ? b : fallback;
}

// An unreadable boolean leaves the field as it was, so the default or an earlier item's value
// survives.
void SetBoolIfValid(bool &field, std::u16string_view value)
{
  bool b = false;
  if (TryStrToBool(value, b)) field = b;
}

// Keeps the UTF-16 name and its UTF-8 bytes in step without calling CheckCharsetName; it is used
// only for the server-wide default name.
void SetCharset(TZAVSVCNetworkOptions &options, std::u16string_view name)
{
  options.CharsetName.assign(name);
  options.CharsetNameA = Utf16ToUtf8(name);
}

// Applies one recognised key to Options. The value is tried as an integer once, up front. Each
// numeric case then either keeps the current value on a non-number or falls back to a default,
// case by case. A repeated key is applied again, so the last valid item usually wins.
void ApplyOption(int32_t key, std::u16string_view value, const TZAVServiceNetOptions &defaults,
                 TZAVSVCNetworkOptions &options, void *converterContext)
{
  TZAVSVCParrotOptions &parrot = options.Parrot;
  Int32 n = 0;
  const bool isNumber = TryStrToIntU(value, n);
  switch (key) {
    // Replaces rather than appends: the list is cleared, then each comma-separated part is trimmed
    // and kept only if nonempty, so " p , ,q" gives the two entries "p" and "q".
    case znok_OwnerEMail: {
      options.OwnerEMail.clear();
      const Int32 count = FieldCountU(value, u',');
      std::u16string part;
      for (Int32 i = 1; i <= count; ++i) {
        ExtractFieldU(value, u',', i, part);
        std::u16string address = TrimU(part);
        if (!address.empty()) options.OwnerEMail.push_back(std::move(address));
      }
      break;
    }
    case znok_MaxClients:
      // A non-number or a value outside 1..65533 is ignored, and the earlier value stays.
      if (isNumber && n >= 1 && n <= MaxClientsDef) options.MaxClients = n;
      break;
    case znok_CharsetName:
      // An empty value restores the server-wide character set. A nonempty name is stored before
      // CheckCharsetName runs, so if that call raises, CharsetName already holds the new name
      // while CharsetNameA still holds the old bytes.
      if (value.empty()) {
        SetCharset(options, defaults.CharsetName);
      } else {
        options.CharsetName.assign(value);
        std::u16string context = u"Network option \"";
        context += ZAVNetOptionKeys[znok_CharsetName];
        context += u'"';
        CheckCharsetName(value, context, converterContext);
        options.CharsetNameA = Utf16ToUtf8(value);
      }
      break;
    case znok_MaxSpeechTime:
      // The text is in seconds and the record in milliseconds; the clamp acts on the seconds
      // before the multiplication. FormatNetworkOptions divides by 1000 to write it back.
      if (isNumber) options.MaxSpeechTime = ClampMaxSpeechTime(n) * 1000;
      break;
    case znok_SpeechPause:
      if (isNumber) options.SpeechPause = ClampSpeechPause(n);
      break;
    case znok_QuarantineTime:
      if (isNumber) options.QuarantineTime = ClampQuarantineTime(n);
      break;
    case znok_AccessInfoMode:
      // Always assigned, so what an unreadable value becomes is decided by ParseAccessInfoMode
      // alone.
      options.AccessInfoMode = ParseAccessInfoMode(value);
      break;
    case znok_ServerInfo:
      SetBoolIfValid(options.ServerInfo, value);
      break;
    case znok_NetChangeInfo:
      SetBoolIfValid(options.NetChangeInfo, value);
      break;
    case znok_ParrotEnable:
      SetBoolIfValid(parrot.ParrotEnable, value);
      break;
    case znok_ParrotStartStopEnable:
      SetBoolIfValid(parrot.ParrotStartStopEnable, value);
      break;
    case znok_ParrotMuteEnable:
      SetBoolIfValid(parrot.ParrotMuteEnable, value);
      break;
    // A non-number or a value below 1 restores the fixed 120000 ms. Otherwise the seconds go
    // through ClampRange with bounds 10 and 300 and are then scaled to milliseconds.
    case znok_ParrotMaxRecordTime:
      // Seconds in the text, milliseconds in the record.
      parrot.ParrotMaxRecordTime = isNumber && n >= 1 ? ClampRange(n, 10, 300) * 1000 : ParrotMaxRecordTimeDef;
      break;
    case znok_ParrotPause:
      parrot.ParrotPause = isNumber ? ClampSetting(n, 1, ParrotPauseDef, 100, 10000) : ParrotPauseDef;
      break;
    case znok_ParrotRepeatCount:
      parrot.ParrotRepeatCount = isNumber ? ClampSetting(n, 1, ParrotRepeatCountDef, 1, 50) : ParrotRepeatCountDef;
      break;
    case znok_ParrotMessageDisable:
      SetBoolOr(parrot.ParrotMessageDisable, value, false);
      break;
    case znok_ParrotPrefixFileName:
      parrot.ParrotPrefixFileName.assign(value);
      break;
    case znok_ParrotPrefixMaxTime:
      // A non-number restores the fixed 10; a number goes through ClampRange with bounds 0 and 30.
      parrot.ParrotPrefixMaxTime = isNumber ? ClampRange(n, 0, 30) : ParrotPrefixMaxTimeDef;
      break;
    case znok_ParrotPrefixRepeatEach:
      SetBoolOr(parrot.ParrotPrefixRepeatEach, value, false);
      break;
    case znok_ManagerMode: {
      TZAVSystemManagerMode mode = smm_Standalone;
      // ManagerModeSet records that the text named a valid mode, and FormatNetworkOptions writes
      // the mode only then. An invalid value restores the server-wide mode but leaves
      // ManagerModeSet as an earlier valid item set it.
      if (ParseManagerMode(value, mode)) {
        options.ManagerMode = mode;
        options.ManagerModeSet = true;
      } else {
        options.ManagerMode = defaults.ManagerMode;
      }
      break;
    }
    case znok_OutputBufferLimit:
      options.OutputBufferLimit = ParseOutputBufferLimit(value, defaults.OutputBufferLimit);
      break;
    case znok_OutputBufferFactor:
      // A non-number restores the server-wide factor. LogClientLevel below instead keeps its
      // current value.
      options.OutputBufferFactor = isNumber ? ClampOutputBufferFactor(n) : defaults.OutputBufferFactor;
      break;
    case znok_LogClientLevel:
      if (isNumber) options.LogClientLevel = ClampLogLevel(n);
      break;
    case znok_ManagersMask:
      // Only 0..15 is accepted, one bit per manager section; anything else is ignored.
      if (isNumber && n >= 0 && n <= 15) options.ManagersMask = n;
      break;
    case znok_ShortFrames:
      SetBoolOr(options.ShortFrames, value, defaults.ShortFrames);
      break;
    case znok_SpeechLimit:
      SetBoolOr(options.SpeechLimit, value, defaults.SpeechLimit);
      break;
    case znok_AlwaysAllowServerOwner:
      SetBoolOr(options.AlwaysAllowServerOwner, value, defaults.AlwaysAllowServerOwner);
      break;
    case znok_AlwaysAllowNetworkOwner:
      SetBoolOr(options.AlwaysAllowNetworkOwner, value, defaults.AlwaysAllowNetworkOwner);
      break;
    case znok_AlwaysAllowAdmin:
      SetBoolOr(options.AlwaysAllowAdmin, value, defaults.AlwaysAllowAdmin);
      break;
    case znok_ClientSessionMaxTime: {
      TDurationParts parts;
      // The value is stored only when the duration parses and ClampInt64ToMaxInt returns true;
      // otherwise the option keeps its current value.
      if (ParseDuration(value, parts)) {
        int64_t seconds = DurationToSeconds(parts);
        if (ClampInt64ToMaxInt(seconds)) options.ClientSessionMaxTime = static_cast<int32_t>(seconds);
      }
      break;
    }
    case znok_Hidden:
      SetBoolIfValid(options.Hidden, value);
      break;
    case znok_LogAdmin:
      SetBoolOr(options.LogAdmin, value, defaults.LogAdmin);
      break;
    case znok_TempMuteBlock:
      SetBoolOr(options.TempMuteBlock, value, defaults.TempMuteBlock);
      break;
    case znok_LevelMuteBlock:
      SetBoolOr(options.LevelMuteBlock, value, defaults.LevelMuteBlock);
      break;
    case znok_ExactMuteBlock:
      SetBoolOr(options.ExactMuteBlock, value, defaults.ExactMuteBlock);
      break;
    case znok_UniqCallsign:
      SetBoolOr(options.UniqCallsign, value, defaults.UniqCallsign);
      break;
    default:
      break;
  }
}

// The options that have a server-wide default and carry the same name and
// unit in the configuration, the server-wide defaults and a network's
// options (CharsetName and MaxSpeechTime differ and are copied by the
// callers).
template <class TDest, class TSource>
void CopyServerWideOptions(TDest &d, const TSource &s)
{
  // Only field names are used, so one template serves both the configuration and the defaults
  // record. A field that exists in one record but not the other fails to compile here.
  d.ManagerMode = s.ManagerMode;
  d.OutputBufferLimit = s.OutputBufferLimit;
  d.OutputBufferFactor = s.OutputBufferFactor;
  d.LogClientLevel = s.LogClientLevel;
  d.ClientSessionMaxTime = s.ClientSessionMaxTime;
  d.SpeechPause = s.SpeechPause;
  d.QuarantineTime = s.QuarantineTime;
  d.ShortFrames = s.ShortFrames;
  d.SpeechLimit = s.SpeechLimit;
  d.LogAdmin = s.LogAdmin;
  d.TempMuteBlock = s.TempMuteBlock;
  d.LevelMuteBlock = s.LevelMuteBlock;
  d.ExactMuteBlock = s.ExactMuteBlock;
  d.UniqCallsign = s.UniqCallsign;
  d.AlwaysAllowServerOwner = s.AlwaysAllowServerOwner;
  d.AlwaysAllowNetworkOwner = s.AlwaysAllowNetworkOwner;
  d.AlwaysAllowAdmin = s.AlwaysAllowAdmin;
  d.ServerInfo = s.ServerInfo;
  d.NetChangeInfo = s.NetChangeInfo;
}

// Appends "; " (unless Result is empty), the key's name and "=".
void AddKey(std::u16string &result, TZAVNetOptionKey key)
{
  if (!result.empty()) result += u"; ";
  result += ZAVNetOptionKeys[key];
  result += u'=';
}

void AddInt(std::u16string &result, TZAVNetOptionKey key, int32_t value)
{
  AddKey(result, key);
  result += IntToStrU(value);
}

void AddBool(std::u16string &result, TZAVNetOptionKey key, bool value)
{
  AddKey(result, key);
  result += value ? u"Yes" : u"No";
}

void AddText(std::u16string &result, TZAVNetOptionKey key, std::u16string_view value)
{
  AddKey(result, key);
  result += value;
}

} // namespace

void InitParrotOptions(TZAVSVCParrotOptions &options)
{
  // Value-initialisation takes the member initialisers of the header. The constants at the top of
  // this file, which FormatNetworkOptions compares against, must stay equal to them.
  options = TZAVSVCParrotOptions();
}

void InitNetworkOptionsDefaults(TZAVSVCNetworkOptions &options)
{
  options = TZAVSVCNetworkOptions();
  InitParrotOptions(options.Parrot);
}

void InitServNetworkRec(TZAVServNetworkRec &rec)
{
  rec.Name.clear();
  InitNetworkOptionsDefaults(rec.Options);
}

void InitNetworkOptions(const TZAVServiceNetOptions &defaults, TZAVSVCNetworkOptions &options)
{
  // Order matters: fixed defaults first, then the server-wide values overwrite the fields that
  // have one. CharsetName and MaxSpeechTime are set separately because the template leaves them
  // out.
  InitNetworkOptionsDefaults(options);
  CopyServerWideOptions(options, defaults);
  SetCharset(options, defaults.CharsetName);
  options.MaxSpeechTime = defaults.MaxSpeechTime;
  options.ManagerModeSet = false;
}

void GetConfigNetOptions(TZAVServiceNetOptions &defaults, const TZAVServiceConfig &config)
{
  CopyServerWideOptions(defaults, config);
  defaults.CharsetName = config.ServerCharsetName;
  // The configuration holds seconds and the defaults hold milliseconds, so 300 becomes 300000.
  defaults.MaxSpeechTime = config.MaxSpeechTime * 1000;
}

void ParseNetworkOptions(const TZAVServiceNetOptions &defaults, std::u16string_view text,
                         TZAVSVCNetworkOptions &options, void *converterContext)
{
  // Every call starts from the defaults, so an option missing from Text ends at its default, and
  // nothing from an earlier parse of the same record survives.
  InitNetworkOptions(defaults, options);
  const Int32 count = FieldCountU(text, u';');
  std::u16string field;
  for (Int32 i = 1; i <= count; ++i) {
    ExtractFieldU(text, u';', i, field);
    const std::u16string item = TrimU(field);
    if (item.empty()) continue;
    const size_t eq = item.find(u'=');
    // Every option needs a value: an item without '=' changes nothing.
    if (eq == std::u16string::npos) continue;
    // FindNetOptionKey returns a negative number for an unknown key, which is skipped. Only the
    // first '=' splits the item, so a value may itself contain '='.
    const int32_t key = FindNetOptionKey(TrimU(std::u16string_view(item).substr(0, eq)));
    if (key < 0) continue;
    const std::u16string value = TrimU(std::u16string_view(item).substr(eq + 1));
    ApplyOption(key, value, defaults, options, converterContext);
  }
}

void FormatNetworkOptions(std::u16string &result, const TZAVServiceNetOptions &defaults,
                          const TZAVSVCNetworkOptions &options)
{
  result.clear();
  const TZAVSVCParrotOptions &parrot = options.Parrot;

  // The mode is written only when the text set it and it differs from the server-wide mode. The "&
  // 3" keeps the table index within 0..3.
  if (options.ManagerModeSet && options.ManagerMode != defaults.ManagerMode)
    AddText(result, znok_ManagerMode, ZAVSystemManagerModeText[options.ManagerMode & 3]);

  if (options.ManagersMask != ManagersMaskDef) AddInt(result, znok_ManagersMask, options.ManagersMask);
  if (!options.OwnerEMail.empty()) {
    AddKey(result, znok_OwnerEMail);
    for (size_t i = 0; i < options.OwnerEMail.size(); ++i) {
      if (i > 0) result += u',';
      result += options.OwnerEMail[i];
    }
  }
  if (options.MaxClients != MaxClientsDef) AddInt(result, znok_MaxClients, options.MaxClients);

  // Written back in seconds, so 45000 ms gives 45.
  if (options.MaxSpeechTime != defaults.MaxSpeechTime)
    AddInt(result, znok_MaxSpeechTime, options.MaxSpeechTime / 1000);
  if (options.SpeechPause != defaults.SpeechPause) AddInt(result, znok_SpeechPause, options.SpeechPause);
  if (options.QuarantineTime != defaults.QuarantineTime)
    AddInt(result, znok_QuarantineTime, options.QuarantineTime);
  if (options.ShortFrames != defaults.ShortFrames) AddBool(result, znok_ShortFrames, options.ShortFrames);
  if (options.OutputBufferLimit != defaults.OutputBufferLimit)
    AddInt(result, znok_OutputBufferLimit, options.OutputBufferLimit);
  if (options.OutputBufferFactor != defaults.OutputBufferFactor)
    AddInt(result, znok_OutputBufferFactor, options.OutputBufferFactor);
  if (options.LogClientLevel != defaults.LogClientLevel)
    AddInt(result, znok_LogClientLevel, options.LogClientLevel);

  // Only Always and Never are written. When the key is left out, InitNetworkOptions leaves
  // zsaim_Original on the next parse.
  if (options.AccessInfoMode == zsaim_Always || options.AccessInfoMode == zsaim_Never)
    AddText(result, znok_AccessInfoMode, ZAVSVCAccessInfoModeText[options.AccessInfoMode]);

  if (options.SpeechLimit != defaults.SpeechLimit) AddBool(result, znok_SpeechLimit, options.SpeechLimit);
  if (options.AlwaysAllowServerOwner != defaults.AlwaysAllowServerOwner)
    AddBool(result, znok_AlwaysAllowServerOwner, options.AlwaysAllowServerOwner);
  if (options.AlwaysAllowNetworkOwner != defaults.AlwaysAllowNetworkOwner)
    AddBool(result, znok_AlwaysAllowNetworkOwner, options.AlwaysAllowNetworkOwner);
  if (options.AlwaysAllowAdmin != defaults.AlwaysAllowAdmin)
    AddBool(result, znok_AlwaysAllowAdmin, options.AlwaysAllowAdmin);
  if (options.ClientSessionMaxTime != defaults.ClientSessionMaxTime)
    AddInt(result, znok_ClientSessionMaxTime, options.ClientSessionMaxTime);

  // Hidden and four of the parrot flags below have no server-wide value and default to false, so
  // they are written only when true.
  if (options.Hidden) AddBool(result, znok_Hidden, true);

  if (options.LogAdmin != defaults.LogAdmin) AddBool(result, znok_LogAdmin, options.LogAdmin);
  if (options.TempMuteBlock != defaults.TempMuteBlock)
    AddBool(result, znok_TempMuteBlock, options.TempMuteBlock);
  if (options.LevelMuteBlock != defaults.LevelMuteBlock)
    AddBool(result, znok_LevelMuteBlock, options.LevelMuteBlock);
  if (options.ExactMuteBlock != defaults.ExactMuteBlock)
    AddBool(result, znok_ExactMuteBlock, options.ExactMuteBlock);
  if (options.UniqCallsign != defaults.UniqCallsign)
    AddBool(result, znok_UniqCallsign, options.UniqCallsign);
  // The names are compared as exact UTF-16 text, so a name that differs from the default only in
  // letter case is still written.
  if (options.CharsetName != defaults.CharsetName) AddText(result, znok_CharsetName, options.CharsetName);
  if (options.ServerInfo != defaults.ServerInfo) AddBool(result, znok_ServerInfo, options.ServerInfo);
  if (options.NetChangeInfo != defaults.NetChangeInfo)
    AddBool(result, znok_NetChangeInfo, options.NetChangeInfo);

  if (parrot.ParrotEnable) AddBool(result, znok_ParrotEnable, true);
  if (parrot.ParrotStartStopEnable) AddBool(result, znok_ParrotStartStopEnable, true);
  // The parrot options are compared with the fixed constants, since they have no server-wide
  // default. The record time is written back in seconds.
  if (parrot.ParrotMaxRecordTime != ParrotMaxRecordTimeDef)
    AddInt(result, znok_ParrotMaxRecordTime, parrot.ParrotMaxRecordTime / 1000);
  if (parrot.ParrotPause != ParrotPauseDef) AddInt(result, znok_ParrotPause, parrot.ParrotPause);
  if (parrot.ParrotRepeatCount != ParrotRepeatCountDef)
    AddInt(result, znok_ParrotRepeatCount, parrot.ParrotRepeatCount);
  if (parrot.ParrotMessageDisable) AddBool(result, znok_ParrotMessageDisable, true);
  if (!parrot.ParrotPrefixFileName.empty())
    AddText(result, znok_ParrotPrefixFileName, parrot.ParrotPrefixFileName);
  if (parrot.ParrotPrefixMaxTime != ParrotPrefixMaxTimeDef)
    AddInt(result, znok_ParrotPrefixMaxTime, parrot.ParrotPrefixMaxTime);
  if (parrot.ParrotPrefixRepeatEach) AddBool(result, znok_ParrotPrefixRepeatEach, true);
}

void CopyParrotOptions(TZAVSVCParrotOptions &dest, const TZAVSVCParrotOptions &src)
{
  // Plain assignment copies every field, including the prefix file name.
  dest = src;
}

void CopyNetworkOptions(TZAVSVCNetworkOptions &dest, const TZAVSVCNetworkOptions &src)
{
  // Plain assignment copies every field, including the nested parrot record and the owner list.
  dest = src;
}
