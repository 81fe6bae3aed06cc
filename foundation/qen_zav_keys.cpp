/*
 * Builds the byte keys and texts the header describes. Sort keys and hashed keys are the source
 * bytes copied into a zero-filled buffer rounded up to whole 8-byte words. The comparators read
 * those words little-endian, so every word of the shorter key is compared before the lengths
 * decide. Durations go from text to parts with ParseDuration, from parts to seconds with
 * DurationToSeconds, and from seconds back to parts or text with SplitDuration and FormatDuration.
 * SplitFields slices one separator-delimited line in place, without copying it.
 */
#include "qen_zav_keys.h"

#include <endian.h>

#include <cstring>

#include "qen_hex.h"

namespace {

// Adds 7 and clears the low three bits: 0 stays 0, 5 becomes 8, 8 stays 8 and 9 becomes 16.
inline size_t PaddedLength(size_t len)
{
  return (len + 7) & ~static_cast<size_t>(7);
}

inline uint64_t LoadWordLE(const char *p)
{
  uint64_t w;
  std::memcpy(&w, p, 8);
  return le64toh(w);
}

// Only whole 8-byte blocks are swapped, and any trailing partial block is left as it is.
inline void ReverseBlocks(char *p, size_t len)
{
  for (size_t i = 0; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w = __builtin_bswap64(w);
    std::memcpy(p + i, &w, 8);
  }
}

// Because keys are padded, min(la, lb) / 8 words cover every byte of the shorter key. When all of
// those are equal the length difference decides, so a key that is a prefix of a longer key sorts
// first.
template <class Word>
int CompareWords(std::string_view a, std::string_view b)
{
  const size_t la = a.size();
  const size_t lb = b.size();
  const size_t words = (la < lb ? la : lb) / 8;
  for (size_t i = 0; i < words; ++i) {
    const Word wa = static_cast<Word>(LoadWordLE(a.data() + i * 8));
    const Word wb = static_cast<Word>(LoadWordLE(b.data() + i * 8));
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  return static_cast<int>(static_cast<int64_t>(la) - static_cast<int64_t>(lb));
}

inline char16_t AsciiLower(char16_t c)
{
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

// Digits are made least significant first and emitted reversed, and the zeros added while n <
// minDigits become leading zeros: v = 5 with minDigits 2 gives "05". The magnitude is taken in
// uint64_t, so INT64_MIN negates without overflow.
void AppendDecimal(std::u16string &out, int64_t v, int minDigits)
{
  char16_t buf[24];
  int n = 0;
  const bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char16_t>(u'0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < minDigits) buf[n++] = u'0';
  if (neg) out.push_back(u'-');
  while (n > 0) out.push_back(buf[--n]);
}

} // namespace

std::string MakeTextSortKey(std::string_view s)
{
  std::string key(PaddedLength(s.size()), '\0');
  if (!s.empty()) std::memcpy(key.data(), s.data(), s.size());
  return key;
}

std::string MakeTextSortKeyBE(std::string_view s)
{
  std::string key = MakeTextSortKey(s);
  // After the reversal, a little-endian load of a block puts the first source byte in the most
  // significant position, so unsigned word comparison follows byte order.
  ReverseBlocks(key.data(), key.size());
  return key;
}

void SwapTextSortKey(void *p, int32_t len)
{
  // The check runs before any byte is changed.
  if (len < 0 || (len % 8) != 0) {
    throw Exception("Wrong length for text sort: " + std::to_string(len));
  }
  ReverseBlocks(static_cast<char *>(p), static_cast<size_t>(len));
}

int CompareTextSortKeys(std::string_view a, std::string_view b)
{
  return CompareWords<uint64_t>(a, b);
}

int CompareTextSortKeysSigned(std::string_view a, std::string_view b)
{
  return CompareWords<int64_t>(a, b);
}

std::string MakeHashedKey(int32_t hash, std::string_view s)
{
  // The two hash bytes count toward the padding: 6 source bytes give a key of 8 bytes, and 7 give
  // 16.
  std::string key(PaddedLength(s.size() + 2), '\0');
  key[0] = static_cast<char>(hash & 0xFF);
  key[1] = static_cast<char>((hash >> 8) & 0xFF);
  if (!s.empty()) std::memcpy(key.data() + 2, s.data(), s.size());
  return key;
}

TQenHashSearch MakeHashedKeyRec(std::string_view s)
{
  TQenHashSearch rec;
  rec.Hash = Crc16Update(QenHashSearchCrcStart, s.data(), static_cast<int32_t>(s.size()));
  rec.Key = MakeHashedKey(rec.Hash, s);
  return rec;
}

void AssignIntText(TQenHashSearch &rec, int32_t number, std::string text)
{
  rec.Hash = number;
  rec.Key = std::move(text);
}

bool ParseDuration(std::u16string_view text, TDurationParts &parts)
{
  // Indexes 0-5 are y, o, d, h, m, s. seen allows at most one count per unit.
  int32_t counts[6] = {0, 0, 0, 0, 0, 0}; // y o d h m s
  bool seen[6] = {false, false, false, false, false, false};
  bool any = false;
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i < n && text[i] <= u' ') ++i; // blanks before a number
    if (i >= n) break;
    int digits = 0;
    int32_t value = 0;
    while (i < n && text[i] >= u'0' && text[i] <= u'9') {
      // Nine digits at most keep value within int32_t (up to 999999999).
      if (++digits > 9) return false;
      value = value * 10 + (text[i] - u'0');
      ++i;
    }
    int unit;
    // "1h 30" reads 1 with h, skips the blank, then takes the 30 at the very end as seconds.
    if (i >= n) {
      if (digits == 0) break;
      unit = 5; // digits at the very end are seconds
    } else {
      switch (AsciiLower(text[i])) {
        case u'y':
          unit = 0;
          break;
        case u'o':
          unit = 1;
          break;
        case u'd':
          unit = 2;
          break;
        case u'h':
          unit = 3;
          break;
        case u'm':
          unit = 4;
          break;
        case u's':
        case u' ':
          unit = 5;
          break;
        default:
          return false;
      }
      // A unit with no digits before it, such as a lone "h", is rejected.
      if (digits == 0) return false;
      ++i;
    }
    if (seen[unit]) return false;
    seen[unit] = true;
    counts[unit] = value;
    any = true;
  }
  // Empty or all-blank text is refused. parts is written only on success.
  if (!any) return false;
  parts.Years = counts[0];
  parts.Months = counts[1];
  parts.Days = counts[2];
  parts.Hours = counts[3];
  parts.Minutes = counts[4];
  parts.Seconds = counts[5];
  return true;
}

int64_t DurationToSeconds(const TDurationParts &parts)
{
  int64_t total = 0;
  // The int32_t counts are promoted to int64_t by the constants. Zero or negative counts add
  // nothing, so 1d 2h gives 86400 + 7200 = 93600.
  if (parts.Years > 0) total += parts.Years * DurationYearSeconds;
  if (parts.Months > 0) total += parts.Months * DurationMonthSeconds;
  if (parts.Days > 0) total += parts.Days * DurationDaySeconds;
  if (parts.Hours > 0) total += parts.Hours * DurationHourSeconds;
  if (parts.Minutes > 0) total += parts.Minutes * DurationMinuteSeconds;
  if (parts.Seconds > 0) total += parts.Seconds;
  return total;
}

void SplitDuration(int64_t seconds, TDurationParts &parts)
{
  parts.Years = 0;
  parts.Months = 0;
  // Days absorb everything above a day: 93600 splits into 1 day, 2 hours, 0 minutes and 0 seconds.
  parts.Days = static_cast<int32_t>(seconds / DurationDaySeconds);
  int64_t rest = seconds % DurationDaySeconds;
  parts.Hours = static_cast<int32_t>(rest / DurationHourSeconds);
  rest %= DurationHourSeconds;
  parts.Minutes = static_cast<int32_t>(rest / DurationMinuteSeconds);
  parts.Seconds = static_cast<int32_t>(rest % DurationMinuteSeconds);
}

std::u16string FormatDuration(int64_t seconds)
{
  // Split as SplitDuration does, keeping the day count in 64 bits.
  const int64_t days = seconds / DurationDaySeconds;
  int64_t rest = seconds % DurationDaySeconds;
  const int64_t hours = rest / DurationHourSeconds;
  rest %= DurationHourSeconds;
  const int64_t minutes = rest / DurationMinuteSeconds;
  const int64_t secs = rest % DurationMinuteSeconds;
  // Once a larger unit appears, every smaller unit follows it with two digits. 3661 gives
  // 1h01m01s, and 86461 gives 1d00h01m01s.
  const bool d = days != 0, h = hours != 0, m = minutes != 0;
  std::u16string out;
  if (d) {
    AppendDecimal(out, days, 1);
    out.push_back(u'd');
  }
  if (d || h) {
    AppendDecimal(out, hours, d ? 2 : 1);
    out.push_back(u'h');
  }
  if (d || h || m) {
    AppendDecimal(out, minutes, (d || h) ? 2 : 1);
    out.push_back(u'm');
  }
  AppendDecimal(out, secs, (d || h || m) ? 2 : 1);
  out.push_back(u's');
  return out;
}

uint32_t ClientVersionFlags(int32_t protoVersion, int32_t clientVersion, int32_t &outProtoVersion)
{
  uint32_t flags = 0;
  // 2011000 sets only ZAVCVF_UpTo2012002. 2010001 also sets ZAVCVF_Below2010002, and 2013000 sets
  // no bit.
  if (clientVersion < 2010002) flags |= ZAVCVF_Below2010002;
  if (clientVersion <= 2012002) flags |= ZAVCVF_UpTo2012002;
  if (clientVersion >= 2014003) flags |= ZAVCVF_From2014003;
  outProtoVersion = protoVersion;
  return flags;
}

int32_t SplitFields(TFieldSplitRec &rec)
{
  // A null Data or non-positive Len gives 0 fields, with every slice empty.
  const int32_t len = rec.Len > 0 && rec.Data != nullptr ? rec.Len : 0;
  const char *data = rec.Data;
  const unsigned char sep = static_cast<unsigned char>(rec.Separator);
  int32_t count = 0;
  int32_t pos = 0;
  while (count < rec.MaxFields && pos < len) {
    const int32_t start = pos;
    while (pos < len) {
      const unsigned char c = static_cast<unsigned char>(data[pos]);
      if (c == sep) break;
      if (c < 32 && c != 9) return -2;
      ++pos;
    }
    rec.Fields[count].P = data + start;
    rec.Fields[count].Len = pos - start;
    ++count;
    if (pos < len) {
      ++pos; // the separator
      // A separator as the last byte adds one empty field, so "a|b|" gives "a", "b" and "".
      if (pos == len && count < rec.MaxFields) {
        rec.Fields[count].P = data + pos;
        rec.Fields[count].Len = 0;
        ++count;
      }
    }
  }
  // Unused slices point at the stop position with length 0, so every slot can be read.
  for (int32_t i = count; i < rec.MaxFields; ++i) {
    rec.Fields[i].P = data + pos;
    rec.Fields[i].Len = 0;
  }
  return count;
}
