// The boundary between the program's UTF-16 text and the 8-bit world:
// the system character set (decided once at start-up), one-call
// conversions through iconv that never fail (each falls back to a plain
// conversion), the iconv layer itself, small ASCII and Latin-1 routines and
// an environment lookup that ignores the case of names.
//
// The program side of every iconv conversion is UTF-16LE, so characters
// outside the Basic Multilingual Plane travel as surrogate pairs.
//
// Plain fallback conversions: text -> bytes turns each unit below 256 into
// the byte of that value and every other unit into '?'; bytes -> text widens
// each byte to the unit of the same value (Latin-1).
#pragma once

#include <iconv.h>

#include <cstdint>
#include <string>
#include <string_view>

// The program's side of every conversion.
inline constexpr const char *QenProgramCharset = "UTF-16LE";

// Set by DetectSystemCharset before any thread starts; read-only afterwards.
extern std::string SystemCharset;
extern std::string OutputCharset;

using TBytesToBytesProc = std::string (*)(std::string_view);
using TBytesToTextProc = std::u16string (*)(std::string_view);
using TTextToBytesProc = std::string (*)(std::u16string_view);

extern TBytesToBytesProc SystemToAnsiProc;   // SystemBytesToAnsi
extern TBytesToBytesProc AnsiToSystemProc;   // AnsiBytesToSystem
extern TBytesToTextProc SystemToUnicodeProc; // SystemCharsetToUnicode
extern TTextToBytesProc UnicodeToSystemProc; // UnicodeToSystemCharset

// LANG, else LANGUAGE, else MM_CHARSET (names in any case): the part after
// the first '.', "UTF-8" when empty or when iconv does not know the name.
// Runs once before main; fills SystemCharset and OutputCharset.
void DetectSystemCharset();

// One-call conversions; each falls back on failure, none raises for bad input.
std::string UnicodeToOutputCharset(std::u16string_view text);
std::string UnicodeToSystemCharset(std::u16string_view text);
std::u16string SystemCharsetToUnicode(std::string_view bytes);
std::u16string UTF8BufToUnicode(const void *p, int32_t n);
std::string UnicodeToUTF8(std::u16string_view text);
std::string SystemBytesToAnsi(std::string_view bytes);
std::string AnsiBytesToSystem(std::string_view bytes);

// iconv layer: one descriptor opened and closed per call. Empty input gives
// the empty result and 0 without opening anything.
//
// 0 on success; the error number of a failed iconv_open (out = the plain
// fallback); -1 when the conversion failed (out left as it was).
int UnicodeToCharset(std::u16string_view text, const std::string &charset, std::string &out);
// 0 on success; the error number of a failed iconv_open (out = Latin-1
// widening) or of a failed conversion (out = the text decoded before it).
int CharsetToUnicode(std::string_view bytes, const std::string &charset, std::u16string &out);
int CharsetBufToUnicode(const void *p, int32_t n, const std::string &charset, std::u16string &out);
// Cores over an open descriptor ((iconv_t)-1 gives the plain fallback or
// the widening, and 0). Encoding writes '?' for each unit the character set
// cannot hold; decoding stops at an invalid or cut-off sequence.
int UnicodeToCharsetCore(iconv_t cd, std::u16string_view text, std::string &out);
int CharsetToUnicodeCore(iconv_t cd, std::string_view bytes, std::u16string &out);
int CharsetBufToUnicodeCore(iconv_t cd, const void *p, int32_t n, std::u16string &out);

// Plain fallback, text -> bytes.
std::string UnicodeToLatin1Fallback(std::u16string_view text);

// ASCII and Latin-1 routines.
bool IsASCIIString(std::u16string_view text);
std::u16string AsciiLowerCaseU(std::u16string_view text);
std::u16string AsciiUpperCaseU(std::u16string_view text);
std::string AsciiUpperCaseA(std::string_view bytes);
// The low byte of each unit (no '?').
std::string UnicodeToLowBytes(std::u16string_view text);
// Each byte widened to one unit.
std::u16string BytesToUnicode(std::string_view bytes);
std::u16string BufToUnicode(const void *p, int32_t n);
// Return the position after the last byte or unit written.
char *NarrowToBytes(char *dst, const char16_t *src, int32_t n);
char16_t *WidenBytes(char16_t *dst, const char *src, int32_t n);

// Environment.
int32_t EnvCountWrap();
// The entry "name=value" (index from 1), cut to 255 bytes; empty beyond the last.
std::string EnvStrWrap(int32_t index);
// The value of the first entry whose name equals name, ASCII letters
// compared without case; empty when none.
std::string GetEnvIgnoreCase(std::string_view name);
