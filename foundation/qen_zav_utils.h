// Small routines of the shared protocol code: a delimiter given with escapes,
// port and IP-version parsing, a prefix test for abbreviated words, fitting a
// text into a byte limit of a character set, clamping a 64-bit setting,
// four-digit hex output, the in-place writers for raw bytes and line ends,
// and the answer to the system manager's handshake challenge.
//
// The in-place writers take the end of the caller's buffer and raise
// Exception "Buffer too small" (writing nothing) when the output would not
// fit. Everything else is a pure function that does not raise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_exception.h"
#include "qen_snps_types.h"

class TIniFileUTF8;
class TAnsiUnicodeConverter;

// The character a setting names: empty -> Default; "\t" -> TAB; "\UX<hex>" or
// "\X<hex>" (either case) -> that character (up to 0xFFFF); "\\" -> '\';
// "\<decimal>" -> that character (0 to 65535); otherwise the first character.
// Anything unusable gives Default.
char16_t ParseEscapedChar(std::u16string_view text, char16_t def);

// True with the port when the trimmed text is a decimal integer 1 to 65535.
bool ParsePortU(std::u16string_view text, int32_t &port);
bool ParsePortA(std::string_view text, int32_t &port);

// Trimmed "46" or "64" -> ipver_46, "4" -> ipver_4, "6" -> ipver_6.
bool ParseIPVersion(std::u16string_view text, TSynapseListenerIPVersions &version);

// The key's trimmed value parsed as a port; the default when the key is
// missing, empty or not a port.
int32_t IniReadPort(const TIniFileUTF8 &ini, std::u16string_view section, std::u16string_view key,
                    int32_t defaultPort);

// True when m = min(length of word, length of text) is at least MinLen (and at
// least 1) and the first m characters of both are equal (case-sensitive).
bool IsAbbreviationOf(std::u16string_view word, std::u16string_view text, int32_t minLen);

// The bytes of the longest leading part of the text whose conversion fits in
// Limit bytes (empty for a limit of 0 or less).
std::string UnicodeToAnsiFit(TAnsiUnicodeConverter &converter, int32_t limit,
                             std::u16string_view text);

// False for a negative value; a value above 2147483647 becomes 2147483647.
bool ClampInt64ToMaxInt(int64_t &value);

// The low 16 bits as four upper-case hex digits, most significant first.
// Returns the position after them.
char *PutHex4(char *buf, const char *end, uint32_t value);
// Len bytes (nothing for a negative length); returns the position after them.
char *BufPutBytes(char *buf, const char *end, const void *p, int32_t len);
// Two upper-case hex digits per byte.
char *BufPutHex(char *buf, const char *end, const void *p, int32_t len);
// The string's bytes, then CR LF.
char *BufPutStrCRLF(char *buf, const char *end, std::string_view s);
// Len bytes (none for a negative length), then CR LF.
char *BufPutBytesCRLF(char *buf, const char *end, const void *p, int32_t len);

// The answer to the system manager's challenge of eight decimal digits: five
// decimal digits. False (and an empty answer) when the challenge is not
// eight digits.
bool ZAVCalcKPAnswer(std::string_view challenge, std::string &answer);
