/*
 * Implements the converter: SetCharset trims and upper-cases the name, then either switches to BIN
 * mode or opens both iconv handles, between the program's character set and the named one, and
 * installs them only after both have opened. CloseHandles releases whatever is open and leaves
 * iconv mode. The conversions use the handles in iconv mode and the qen_syscharset fallbacks
 * otherwise. CheckCharsetName validates a name with a converter that is thrown away.
 */
#include "qen_ansi_unicode_converter.h"

#include "qen_syscharset.h"
#include "qen_types.h"

namespace {

// iconv_open answers (iconv_t)-1 on failure; the handle fields also start at this value, so it
// marks "no handle" throughout.
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// iconv names are printable ASCII; anything else would only reach iconv cut
// to its low byte and could name a different set.
bool IsPlausibleCharsetName(std::u16string_view name)
{
  for (char16_t c : name)
    if (c <= 0x20 || c >= 0x7F)
      return false;
  return true;
}

} // namespace

TAnsiUnicodeConverter::~TAnsiUnicodeConverter()
{
  CloseHandles();
}

void TAnsiUnicodeConverter::CloseHandles() noexcept
{
  if (f_ToCharset != kNoIconv) {
    iconv_close(f_ToCharset);
    f_ToCharset = kNoIconv;
  }
  if (f_FromCharset != kNoIconv) {
    iconv_close(f_FromCharset);
    f_FromCharset = kNoIconv;
  }
  f_IconvMode = false;
}

void TAnsiUnicodeConverter::SetCharset(std::u16string_view name)
{
  // For example, "  utf-8 " becomes "UTF-8"; an equal stored name makes the call a no-op, and so
  // does a repeat of "bin".
  std::u16string normalised = AsciiUpperCaseU(TrimU(std::u16string(name)));
  if (normalised == f_Name)
    return;
  std::string nameBytes = UnicodeToLowBytes(normalised);

  if (nameBytes == "BIN") {
    CloseHandles();
    // BIN keeps no handles; the byte-widening fallback in BufToUnicode serves it.
    f_BinMode = true;
    f_Name = std::move(normalised);
    f_NameBytes = std::move(nameBytes);
    return;
  }

  // Open the new pair first: a name that does not open leaves the converter
  // as it was (and the same name fails again next time).
  if (!IsPlausibleCharsetName(normalised))
    RaiseInvalidCharsetName(name);
  iconv_t to = iconv_open(nameBytes.c_str(), QenProgramCharset);
  if (to == kNoIconv)
    RaiseInvalidCharsetName(name);
  iconv_t from = iconv_open(QenProgramCharset, nameBytes.c_str());
  if (from == kNoIconv) {
    iconv_close(to);
    RaiseInvalidCharsetName(name);
  }
  // CloseHandles clears f_IconvMode, so iconv mode must be set after it, never before.
  CloseHandles();
  f_BinMode = false;
  f_ToCharset = to;
  f_FromCharset = from;
  f_IconvMode = true;
  f_Name = std::move(normalised);
  f_NameBytes = std::move(nameBytes);
}

std::u16string TAnsiUnicodeConverter::BufToUnicode(const void *p, int32_t n)
{
  if (n <= 0 || !p)
    return std::u16string();
  if (f_BinMode || !f_IconvMode)
    return ::BufToUnicode(p, n);
  std::u16string r;
  CharsetBufToUnicodeCore(f_FromCharset, p, n, r); // the text up to an invalid sequence
  return r;
}

std::u16string TAnsiUnicodeConverter::AnsiToUnicode(std::string_view bytes)
{
  return BufToUnicode(bytes.data(), static_cast<int32_t>(bytes.size()));
}

std::string TAnsiUnicodeConverter::UnicodeToAnsi(std::u16string_view text)
{
  if (text.empty())
    return std::string();
  if (f_IconvMode) {
    std::string r;
    // A nonzero answer discards the partial result and converts the whole text with the Latin-1
    // fallback instead.
    if (UnicodeToCharsetCore(f_ToCharset, text, r) == 0)
      return r;
  }
  return UnicodeToLatin1Fallback(text);
}

void RaiseInvalidCharsetName(std::u16string_view name)
{
  throw EAnsiUnicodeConverterInvalidCharsetName(u"Invalid or unknown charset name: " +
                                                BytesToUnicode(UnicodeToLatin1Fallback(name)));
}

void CheckCharsetName(std::u16string_view name, std::u16string_view context, void *converterContext)
{
  try {
    // The converter's destructor closes any handles the trial opened, on success and on a raise.
    TAnsiUnicodeConverter converter;
    converter.AttachContext(converterContext)->SetCharset(name);
  } catch (Exception &e) {
    if (!context.empty()) {
      std::u16string prefix(context);
      prefix += u": ";
      e.Prepend(prefix);
    }
    // The same exception object passes on, its message now prefixed.
    throw;
  }
}

void *GetConverterContext() noexcept
{
  return nullptr;
}
