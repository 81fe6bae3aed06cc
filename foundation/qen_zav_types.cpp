/*
 * Turns client extension flags into display text and into the set the server grants, maps a
 * client-type text to its enumeration, resets a client-list row and reads the log-reopen signal
 * from option text. The list format sits in the low two bits, so both flag routines mask it out
 * before the named bits are tested.
 */
#include "qen_zav_types.h"

#include "qen_types.h"
#include "qen_zav_utils.h"

namespace {

struct TFlagName {
  uint32_t Bit;
  std::u16string_view Name;
};

// The named flags in the order their names are written.
constexpr TFlagName kFlagNames[] = {
    {ZAVCEF_UTF8, u"UTF8"},
    {ZAVCEF_SoundAck, u"SoundAck"},
    {ZAVCEF_ShortFrames, u"ShortFrames"},
    {ZAVCEF_NoMessagesFromServer, u"NoMessagesFromServer"},
    {ZAVCEF_SpeakerInfo, u"SpeakerInfo"},
    {ZAVCEF_TempMuteBlock, u"TempMuteBlock"},
    {ZAVCEF_NetChangeInfo, u"NetChangeInfo"},
    {ZAVCEF_MoveClient, u"MoveClient"},
    {ZAVCEF_CacheList, u"CacheList"},
    {ZAVCEF_Extender1, u"Extender1"},
};

// Puts ", " before every name but the first, so a single name has no separator.
void AppendName(std::u16string &out, std::u16string_view name)
{
  if (!out.empty()) out.append(u", ");
  out.append(name);
}

bool StartsWithWord(std::u16string_view text, std::u16string_view word)
{
  // With the word's own length as the minimum, this is true only when Text is at least as long as
  // Word and begins with it: "USR1X" matches "USR1", "USR" does not.
  return IsAbbreviationOf(word, text, static_cast<int32_t>(word.size()));
}

} // namespace

std::u16string ZAVExtFlagsToText(uint32_t flags)
{
  std::u16string out;
  const uint32_t format = flags & ZAVCEF_ListFormatMask;
  // Format ZAV (0) writes no word; UTF8 with DIFF (0x0B) gives "DIFF, UTF8".
  if (format != zplf_ZAV) AppendName(out, ZAVProtoListFormatText[format]);
  for (const TFlagName &f : kFlagNames) {
    if (flags & f.Bit) AppendName(out, f.Name);
  }
  return out;
}

uint32_t ZAVExtFlagsNormalize(uint32_t flags)
{
  const uint32_t format = flags & ZAVCEF_ListFormatMask;
  const bool utf8 = (flags & ZAVCEF_UTF8) != 0;
  constexpr uint32_t listInfo = ZAVCEF_SpeakerInfo | ZAVCEF_NetChangeInfo | ZAVCEF_CacheList;
  // ZAV keeps only NoMessagesFromServer (0x4C gives 0x40); UTF8 with another format keeps
  // everything; without UTF8 the speaker, net-change and cache-list bits go, and DIFF falls back
  // to NOLIST, so 0x883 gives 0x001.
  if (format == zplf_ZAV) return flags & (ZAVCEF_ListFormatMask | ZAVCEF_NoMessagesFromServer);
  if (utf8) return flags;
  if (format == zplf_DIFF) return (flags & ~(listInfo | ZAVCEF_ListFormatMask)) | zplf_NOLIST;
  return flags & ~listInfo;
}

TZAVClientType ZAVClientTypeFromText(std::string_view text)
{
  if (text == "Crosslink") return clt_CROSSLINK;
  if (text == "PC Only" || text == "Parrot") return clt_PC;
  return clt_GATEWAY;
}

void ZAVClientRecClear(TZAVClientRec &rec)
{
  rec.ID.clear();
  rec.ON.clear();
  rec.NN.clear();
  rec.CT.clear();
  rec.BC.clear();
  rec.DS.clear();
  rec.StatusLow = 0;
  rec.StatusBit3 = 0;
  rec.StatusBit2 = 0;
  rec.ClientType = clt_PC;
  rec.Utf8 = 0;
}

bool ParseReopenLogSignal(std::u16string_view text, TZAVReopenLogSignal &signal)
{
  std::u16string t = TrimU(text);
  for (char16_t &c : t) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  Int32 number = 0;
  // A number other than 0 or 1 fails at once, without trying the word forms; on every failure
  // Signal keeps the value it had.
  if (TryStrToIntU(t, number)) {
    if (number == 0) {
      signal = rls_SIGUSR1;
      return true;
    }
    if (number == 1) {
      signal = rls_SIGUSR2;
      return true;
    }
    return false;
  }
  if (StartsWithWord(t, u"SIGUSR1") || StartsWithWord(t, u"USR1") || StartsWithWord(t, u"U1")) {
    signal = rls_SIGUSR1;
    return true;
  }
  if (StartsWithWord(t, u"SIGUSR2") || StartsWithWord(t, u"USR2") || StartsWithWord(t, u"U2")) {
    signal = rls_SIGUSR2;
    return true;
  }
  return false;
}

TZAVReopenLogSignal ParseReopenLogSignalDef(std::u16string_view text)
{
  TZAVReopenLogSignal signal = rls_SIGUSR1;
  if (!ParseReopenLogSignal(text, signal)) signal = rls_SIGUSR1;
  return signal;
}
