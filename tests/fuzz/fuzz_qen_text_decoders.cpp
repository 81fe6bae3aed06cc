// libFuzzer target for the foundation's text decoders: the UTF-8 decoders
// and codec, the character set conversions, IDNA both ways (with the round
// trip of every label the encoder accepts), the hex decoders, durations,
// timestamps, escaped characters and field splitting.
//
// Every buffer a decoder reads or writes is a heap block of exactly the size
// its header documents, so a read or write past it is reported by the
// sanitizer; properties that the headers promise are checked with a trap.
// Built only with ZAV_BUILD_FUZZERS (clang, -fsanitize=fuzzer,address,undefined).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "qen_ansi_unicode_converter.h"
#include "qen_hex.h"
#include "qen_idna.h"
#include "qen_split.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_unixutils.h"
#include "qen_utf8.h"
#include "qen_zav_keys.h"
#include "qen_zav_utils.h"

namespace {

void Require(bool ok)
{
  if (!ok) __builtin_trap();
}

// A heap block of exactly N elements (N may be 0: then any access is out of
// bounds), optionally filled from Src.
template <typename T>
class TExact {
 public:
  explicit TExact(size_t n, const T *src = nullptr) : f_Size(n), f_Data(new T[n])
  {
    if (src != nullptr && n > 0) std::memcpy(f_Data.get(), src, n * sizeof(T));
  }
  T *Data() { return f_Data.get(); }
  size_t Size() const { return f_Size; }

 private:
  size_t f_Size;
  std::unique_ptr<T[]> f_Data;
};

std::u16string Widen(std::string_view s)
{
  std::u16string r;
  r.reserve(s.size());
  for (char c : s) r.push_back(static_cast<unsigned char>(c));
  return r;
}

// ---------------------------------------------------------------- UTF-8

void FuzzUtf8(std::string_view bytes, std::u16string_view text)
{
  const Int32 n = static_cast<Int32>(bytes.size());
  TExact<char> in(bytes.size(), bytes.data());

  // The standard codec: its output has only paired surrogates, so it
  // survives another trip; well-formed input comes back byte for byte.
  const std::u16string decoded = Utf8ToUtf16(bytes);
  const std::string encoded = Utf16ToUtf8(decoded);
  Require(Utf8ToUtf16(encoded) == decoded);
  const bool wellFormed = IsAnsiRoundTrip(bytes);
  Require(wellFormed == (encoded == bytes));
  Require(AnsiToUnicodeRTL(bytes) == decoded);
  // Text comes back from the codec without its unpaired surrogates.
  std::u16string paired;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      paired.push_back(c);
      paired.push_back(text[++i]);
    } else if (c < 0xD800 || c > 0xDFFF) {
      paired.push_back(c);
    }
  }
  Require(Utf8ToUtf16(Utf16ToUtf8(text)) == paired);
  Require(static_cast<Int64>(Utf16ToUtf8(text).size()) <= UTF8EncodedSize(text));

  // The program's own decoder never makes more units than bytes, and agrees
  // with the codec on well-formed text without four-byte sequences.
  const std::u16string own = UTF8BufDecode(in.Data(), n);
  Require(own.size() <= bytes.size());
  bool fourByte = false;
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0xF0) fourByte = true;
  if (wellFormed && !fourByte) Require(own == decoded);
  Require(UTF8StrDecode(bytes) == own);

  const Int32 chars = UTF8CharCount(in.Data(), n);
  Require(chars >= 0 && chars <= n);
  for (Int32 count : {-1, 0, 1, 2, chars / 2, chars, chars + 1}) {
    const Int32 taken = UTF8CharsToBytes(in.Data(), n, count);
    Require(taken >= 0 && taken <= n);
  }

  // The system side's UTF-8 reader.
  (void)UTF8BufToUnicode(in.Data(), n);
  (void)UnicodeToUTF8(text);
}

// ---------------------------------------------------------------- character sets

// Converters are long-lived in the server, so they are here too: one per
// character set, made on the first run.
struct TConverters {
  TAnsiUnicodeConverter Latin1, Cp1251, Utf8, ShiftJis, Iso2022Jp, Bin;
  TConverters()
  {
    // A character set this system's iconv lacks leaves its converter on the
    // plain fallback; the checks below hold for that too.
    auto set = [](TAnsiUnicodeConverter &c, std::u16string_view name) {
      try {
        c.SetCharset(name);
      } catch (const EAnsiUnicodeConverterError &) {
      }
    };
    set(Latin1, u"ISO-8859-1");
    set(Cp1251, u"cp1251");
    set(Utf8, u" utf-8 ");
    set(ShiftJis, u"SHIFT_JIS");
    set(Iso2022Jp, u"ISO-2022-JP");
    set(Bin, u"BIN");
  }
};

void FuzzCharsets(std::string_view bytes, std::u16string_view text)
{
  static TConverters conv;
  const Int32 n = static_cast<Int32>(bytes.size());
  TExact<char> in(bytes.size(), bytes.data());

  // Latin-1 and BIN map every byte: the trip back gives the input.
  Require(conv.Latin1.UnicodeToAnsi(conv.Latin1.BufToUnicode(in.Data(), n)) == bytes);
  const std::u16string wide = conv.Bin.AnsiToUnicode(bytes);
  Require(wide == Widen(bytes));
  Require(conv.Bin.UnicodeToAnsi(wide) == bytes);

  // Decoding stops at the first invalid sequence: what it gives encodes back
  // to a leading part of the input.
  for (TAnsiUnicodeConverter *c : {&conv.Cp1251, &conv.Utf8}) {
    const std::string back = c->UnicodeToAnsi(c->BufToUnicode(in.Data(), n));
    Require(back.size() <= bytes.size() && bytes.substr(0, back.size()) == back);
  }
  for (TAnsiUnicodeConverter *c : {&conv.ShiftJis, &conv.Iso2022Jp}) {
    (void)c->AnsiToUnicode(bytes);
    (void)c->UnicodeToAnsi(text);
  }
  for (TAnsiUnicodeConverter *c : {&conv.Latin1, &conv.Cp1251, &conv.Utf8, &conv.Bin}) {
    (void)c->UnicodeToAnsi(text);
    // The fit is bounded by its limit (a short text: it converts once per unit).
    const std::u16string_view head = text.substr(0, 48);
    for (int32_t limit : {-1, 0, 1, 5, 40}) {
      const std::string fit = UnicodeToAnsiFit(*c, limit, head);
      Require(static_cast<int32_t>(fit.size()) <= (limit > 0 ? limit : 0));
    }
  }

  // One-call conversions and the plain routines.
  std::u16string out;
  (void)CharsetBufToUnicode(in.Data(), n, "UTF-8", out);
  (void)CharsetBufToUnicode(in.Data(), n, "EUC-KR", out);
  std::string outBytes;
  (void)UnicodeToCharset(text, "CP1251", outBytes);
  (void)SystemCharsetToUnicode(bytes);
  (void)UnicodeToSystemCharset(text);

  TExact<char16_t> widened(bytes.size());
  Require(WidenBytes(widened.Data(), in.Data(), n) == widened.Data() + n);
  Require(std::u16string_view(widened.Data(), widened.Size()) == wide);
  TExact<char> narrowed(text.size());
  TExact<char16_t> units(text.size(), text.data());
  Require(NarrowToBytes(narrowed.Data(), units.Data(), static_cast<int32_t>(text.size())) ==
          narrowed.Data() + text.size());
  Require(std::string_view(narrowed.Data(), narrowed.Size()) == UnicodeToLowBytes(text));
}

// ---------------------------------------------------------------- IDNA

bool AllBasic(std::u16string_view s)
{
  for (char16_t c : s)
    if (c >= 0x80) return false;
  return true;
}

// Punycode of Label into a block of exactly the measured length.
int EncodeExact(std::u16string_view label, std::string &code)
{
  uint32_t len = 0;
  int rc = PunycodeEncode(static_cast<uint32_t>(label.size()), label.data(), len, nullptr);
  if (rc != pcs_Success) return rc;
  TExact<char16_t> in(label.size(), label.data());
  TExact<char> out(len);
  uint32_t cap = len;
  rc = PunycodeEncode(static_cast<uint32_t>(label.size()), in.Data(), cap, out.Data());
  Require(rc == pcs_Success && cap == len);
  code.assign(out.Data(), cap);
  return rc;
}

int DecodeExact(std::string_view code, std::u16string &label)
{
  TExact<char> in(code.size(), code.data());
  uint32_t len = 0;
  int rc = PunycodeDecode(static_cast<uint32_t>(code.size()), in.Data(), len, nullptr);
  if (rc != pcs_Success) return rc;
  TExact<char16_t> out(len);
  uint32_t cap = len;
  rc = PunycodeDecode(static_cast<uint32_t>(code.size()), in.Data(), cap, out.Data());
  Require(rc == pcs_Success && cap == len);
  label.assign(out.Data(), cap);
  return rc;
}

void FuzzLabel(std::u16string_view label)
{
  if (AllBasic(label)) return;
  std::string code;
  const int rc = EncodeExact(label, code);
  const std::string ascii = IDNToASCII(label);
  if (rc != pcs_Success) {
    // Not encodable: copied as the low byte of each unit.
    Require(rc == pcs_Overflow);
    Require(ascii == UnicodeToLowBytes(label));
    return;
  }
  // Accepted by the encoder: the decoder gives the label back.
  std::u16string back;
  Require(DecodeExact(code, back) == pcs_Success);
  Require(back == label);
  Require(ascii == std::string(IDNAcePrefix) + code);
  Require(IDNToUnicode(ascii) == label);
}

// Calls F for every label of Host ('.' separated; empty labels included).
template <typename F>
void ForEachLabel(std::u16string_view host, F &&f)
{
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i)
    if (i == host.size() || host[i] == u'.') {
      f(host.substr(start, i - start));
      start = i + 1;
    }
}

void FuzzIdna(std::string_view bytes, std::u16string_view text)
{
  // Arbitrary host names both ways.
  const std::string ascii = IDNToASCII(text);
  (void)IDNToUnicode(bytes);
  (void)IDNToUnicode(ascii);

  // Every label of the text, and of the bytes read as UTF-8 (more likely to
  // hold the letters of real names).
  const std::u16string fromUtf8 = Utf8ToUtf16(bytes);
  ForEachLabel(text, FuzzLabel);
  ForEachLabel(fromUtf8, FuzzLabel);

  // A whole host comes back when each label is either plain ASCII not
  // starting with the prefix, or encodable.
  bool wholeTrip = true;
  ForEachLabel(fromUtf8, [&](std::u16string_view label) {
    std::string code;
    if (AllBasic(label))
      wholeTrip = wholeTrip && label.substr(0, IDNAcePrefix.size()) != u"xn--";
    else
      wholeTrip = wholeTrip && EncodeExact(label, code) == pcs_Success;
  });
  if (wholeTrip) Require(IDNToUnicode(IDNToASCII(fromUtf8)) == fromUtf8);

  // The bytes as Punycode: what decodes encodes again to the same code (its
  // digits in lower case) and so decodes to the same units.
  std::u16string label;
  const int rc = DecodeExact(bytes, label);
  Require(rc >= pcs_Success && rc <= pcs_Overflow && rc != pcs_BigOutput);
  if (rc == pcs_Success) {
    std::string code;
    Require(EncodeExact(label, code) == pcs_Success);
    std::string expected(bytes);
    const size_t delim = expected.rfind('-');
    for (size_t i = delim == std::string::npos ? 0 : delim + 1; i < expected.size(); ++i)
      if (expected[i] >= 'A' && expected[i] <= 'Z') expected[i] = static_cast<char>(expected[i] + 32);
    Require(code == expected);
  }
}

// ---------------------------------------------------------------- hex

void FuzzHex(std::string_view bytes)
{
  const int32_t n = static_cast<int32_t>(bytes.size());
  TExact<char> in(bytes.size(), bytes.data());

  // Tolerant: Dest holds exactly Len div 2 bytes.
  TExact<char> loose(bytes.size() / 2);
  const int32_t got = HexDecodeLoose(loose.Data(), in.Data(), n);
  Require(got >= -1 && got <= n / 2);

  // The blank-tolerant stream decoder and the digit filter agree with it on
  // input of digits and bytes 0 to 32 only.
  bool hexAndBlanks = true;
  for (char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u > 32 && !((u >= '0' && u <= '9') || (u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f')))
      hexAndBlanks = false;
  }
  std::ostringstream stream;
  bool streamOk = true;
  try {
    HexDecodeLooseToStream(in.Data(), n, stream);
  } catch (const EInvalidHexError &) {
    streamOk = false;
  }
  if (hexAndBlanks) {
    TExact<char> digits(bytes.size());
    const int32_t kept = HexFilterDigits(digits.Data(), in.Data(), n);
    Require(kept >= 0 && kept <= n);
    Require((got >= 0) == (kept % 2 == 0));
    Require(streamOk == (got >= 0));
    if (got >= 0) {
      Require(stream.str() == std::string_view(loose.Data(), static_cast<size_t>(got)));
      Require(HexDecode(digits.Data(), kept) == stream.str());
    }
  } else {
    Require(got == -1 && !streamOk);
  }

  TExact<char> copied(bytes.size());
  const char *end = CopyWithoutBlanks(copied.Data(), in.Data(), n);
  Require(end >= copied.Data() && end <= copied.Data() + n);

  // Strict: an even length into exactly Len div 2 bytes; any other input
  // raises one of the two classes.
  TExact<char> strict(bytes.size() / 2);
  try {
    char *stop = HexDecodeBuf(strict.Data(), in.Data(), n);
    Require(n % 2 == 0 && stop == strict.Data() + n / 2);
    Require(HexEncode(std::string_view(strict.Data(), strict.Size())) ==
            std::string(AsciiUpperCaseA(bytes)));
  } catch (const EInvalidHexError &) {
  }
  std::ostringstream strictStream;
  try {
    HexDecodeToStream(in.Data(), n, strictStream);
    Require(strictStream.str() == HexDecodeStr(bytes));
  } catch (const EInvalidHexError &) {
  }

  uint32_t value = 0xA5A5A5A5u;
  const std::u16string wide = Widen(bytes);
  if (!HexToCardinal(wide, value)) Require(value == 0xA5A5A5A5u);
}

// ---------------------------------------------------------------- durations

void FuzzDuration(std::u16string_view text)
{
  TDurationParts parts;
  if (!ParseDuration(text, parts)) return;
  for (int32_t v : {parts.Years, parts.Months, parts.Days, parts.Hours, parts.Minutes, parts.Seconds})
    Require(v >= 0 && v <= 999999999);
  const int64_t seconds = DurationToSeconds(parts);
  Require(seconds >= 0);
  // The written form reads back to the same length of time while its day
  // count fits the nine digits a count may have.
  const std::u16string written = FormatDuration(seconds);
  TDurationParts again;
  if (seconds / DurationDaySeconds <= 999999999) {
    Require(ParseDuration(written, again));
    Require(DurationToSeconds(again) == seconds);
  }
}

// ---------------------------------------------------------------- timestamps

void FuzzTimestamp(std::string_view bytes)
{
  const Int32 n = static_cast<Int32>(bytes.size());
  TExact<char> in(bytes.size(), bytes.data());
  TDateTime value = -1;
  Int32 errorPos = -7;
  ParseTimestamp(in.Data(), n, value, errorPos);
  Require(errorPos >= 0 && errorPos <= n + 1);
  Require(TryParseTimestamp(in.Data(), n, value) == (errorPos == 0));
  if (errorPos != 0) return;
  // Before the origin (1899-12-30) the parser adds the time of day to a
  // negative day count while the formatter reads the fraction as a positive
  // time of day, so such values are not compared.
  if (value < 0) return;

  // Written and read again, the text is stable (rounding to the millisecond
  // happens once). A value that rounds into year 10000 writes year 0000,
  // which does not read back.
  for (bool compact : {false, true}) {
    std::u16string text;
    if (compact)
      FormatTimestampCompact(text, value);
    else
      FormatTimestamp(text, value);
    const std::string textBytes = UnicodeToLowBytes(text);
    TExact<char> again(textBytes.size(), textBytes.data());
    TDateTime value2 = 0;
    if (textBytes.compare(0, 4, "0000") == 0) continue;
    Require(TryParseTimestamp(again.Data(), static_cast<Int32>(textBytes.size()), value2));
    std::u16string text2;
    if (compact)
      FormatTimestampCompact(text2, value2);
    else
      FormatTimestamp(text2, value2);
    Require(text2 == text);
  }
}

// ---------------------------------------------------------------- escaped characters

void FuzzEscaped(std::u16string_view text)
{
  const char16_t c = ParseEscapedChar(text, u'|');
  // Every unit can be named by its decimal and its hex form.
  const std::u16string decimal = u"\\" + Widen(std::to_string(static_cast<unsigned>(c)));
  Require(ParseEscapedChar(decimal, u'|') == c);
  std::u16string hex = u"\\x";
  for (int shift = 12; shift >= 0; shift -= 4) hex.push_back(u"0123456789abcdef"[(c >> shift) & 15]);
  Require(ParseEscapedChar(hex, u'|') == c);
}

void FuzzEscapeControls(std::string_view bytes)
{
  TExact<char> in(bytes.size(), bytes.data());
  const std::u16string escaped = EscapeControlCharsBuf(in.Data(), static_cast<Int32>(bytes.size()));
  Require(escaped.size() >= bytes.size());
  for (char16_t u : escaped) Require(u >= 32);
  Require(EscapeControlChars(bytes) == escaped);
}

// ---------------------------------------------------------------- fields

void FuzzFields(std::string_view bytes, std::u16string_view text, uint8_t sel)
{
  const Int32 n = static_cast<Int32>(bytes.size());
  TExact<char> in(bytes.size(), bytes.data());
  const char delims[] = {'|', ',', ';', ' ', '\t', '\0', '=', ':'};
  const char delim = delims[sel & 7];

  const std::u16string wide = Widen(bytes);
  const Int32 count = FieldCountU(wide, static_cast<char16_t>(static_cast<unsigned char>(delim)));
  Require(count >= 0 && count <= n + 1);
  for (Int32 k : {-1, 0, 1, 2, count / 2, count, count + 1}) {
    const char *start = nullptr;
    Int32 len = -1;
    const bool found = FindFieldA(in.Data(), n, delim, k, start, len);
    Require(found == (k >= 1 && k <= count));
    if (found) {
      Require(len >= 0 && start >= in.Data() && start + len <= in.Data() + n);
      std::string field;
      Require(ExtractFieldA(bytes, delim, k, field));
      Require(field == std::string_view(start, static_cast<size_t>(len)));
    }
    TExact<char16_t> units(text.size(), text.data());
    const char16_t *ustart = nullptr;
    Int32 ulen = -1;
    if (FindFieldU(units.Data(), static_cast<Int32>(text.size()), u'|', k, ustart, ulen))
      Require(ulen >= 0 && ustart >= units.Data() &&
              ustart + ulen <= units.Data() + text.size());
  }

  // The list-file splitter fills exactly MaxFields slices.
  const int32_t maxFields = 1 + (sel >> 4);
  TExact<TFieldSlice> slices(static_cast<size_t>(maxFields));
  TFieldSplitRec rec;
  rec.Data = in.Data();
  rec.Len = n;
  rec.Fields = slices.Data();
  rec.MaxFields = maxFields;
  rec.Separator = delim;
  const int32_t r = SplitFields(rec);
  Require(r == -2 || (r >= 0 && r <= maxFields));
  if (r >= 0)
    for (int32_t i = 0; i < maxFields; ++i) {
      const TFieldSlice &f = slices.Data()[i];
      Require(f.Len >= 0 && f.P >= in.Data() && f.P + f.Len <= in.Data() + n);
      if (i >= r) Require(f.Len == 0);
    }

  const char *p = in.Data();
  Int32 len = n;
  TrimBuf(p, len);
  Require(len >= 0 && p >= in.Data() && p + len <= in.Data() + n);
  for (Int32 pos : {-1, 0, 1, n / 2, n, n + 1}) Require(CopyFromPos(bytes, pos).size() <= bytes.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Short inputs keep each run fast; the decoders are linear or, for IDNA
  // labels and the fit, quadratic in the input.
  if (size > 4096) return 0;
  const uint8_t sel = size > 0 ? data[0] : 0;
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  // The same input as UTF-16 (little-endian unit pairs; an odd last byte is
  // dropped), for the decoders of text.
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  const std::u16string wide = Widen(bytes);

  FuzzUtf8(bytes, text);
  FuzzCharsets(bytes, text);
  FuzzIdna(bytes, text);
  FuzzHex(bytes);
  FuzzDuration(wide);
  FuzzDuration(text);
  FuzzTimestamp(bytes);
  FuzzEscaped(wide);
  FuzzEscaped(text);
  FuzzEscapeControls(bytes);
  FuzzFields(bytes, text, sel);
  return 0;
}
