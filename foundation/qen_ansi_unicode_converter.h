// A long-lived converter between text and one named 8-bit character set
// (the server keeps one per configured character set for client traffic),
// with the pseudo character set "BIN": one byte per character.
//
// Use: create, AttachContext(GetConverterContext()), SetCharset(name).
// Until a character set is selected the converter uses the plain fallback
// conversions of qen_syscharset. One thread at a time.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_exception.h"

QEN_DECLARE_EXCEPTION(EAnsiUnicodeConverterError, Exception);
// "Invalid or unknown charset name: %s"
QEN_DECLARE_EXCEPTION(EAnsiUnicodeConverterInvalidCharsetName, EAnsiUnicodeConverterError);

class TAnsiUnicodeConverter {
 public:
  TAnsiUnicodeConverter() = default;
  TAnsiUnicodeConverter(const TAnsiUnicodeConverter &) = delete;
  TAnsiUnicodeConverter &operator=(const TAnsiUnicodeConverter &) = delete;
  ~TAnsiUnicodeConverter();

  // The context is not used; returns the converter.
  TAnsiUnicodeConverter *AttachContext(void *context) noexcept { return this; }

  // Selects the character set: the name trimmed and with ASCII letters
  // upper-cased; "BIN" or any name iconv knows in both directions. The same
  // name again changes nothing. An unknown name raises
  // EAnsiUnicodeConverterInvalidCharsetName and leaves the converter as it was.
  void SetCharset(std::u16string_view name);
  std::u16string GetCharsetName() const { return f_Name; }

  // BIN: each byte widened; iconv: decoded up to the first invalid or
  // cut-off sequence; otherwise Latin-1 widening.
  std::u16string AnsiToUnicode(std::string_view bytes);
  std::u16string BufToUnicode(const void *p, int32_t n);
  // iconv: '?' for each unit the character set cannot hold; otherwise (BIN
  // included) the plain fallback.
  std::string UnicodeToAnsi(std::u16string_view text);

  void CloseHandles() noexcept;

 private:
  iconv_t f_ToCharset = reinterpret_cast<iconv_t>(-1);
  iconv_t f_FromCharset = reinterpret_cast<iconv_t>(-1);
  bool f_IconvMode = false;
  bool f_BinMode = false;
  std::string f_NameBytes;
  std::u16string f_Name;
};

// Creates a converter and selects the name, to validate a configured name.
// A failure gets Context and ": " in front of its message (when Context is
// not empty) and passes on.
void CheckCharsetName(std::u16string_view name, std::u16string_view context, void *converterContext);
[[noreturn]] void RaiseInvalidCharsetName(std::u16string_view name);
// The context value handed to AttachContext and CheckCharsetName: null.
void *GetConverterContext() noexcept;
