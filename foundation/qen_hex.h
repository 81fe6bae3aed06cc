// Hexadecimal text of bytes, and the two checksums of the system.
//
// Encoders always write upper-case digits. Decoders come in a strict form
// (data the program wrote itself: pairs of digits, nothing else) and a
// tolerant form (files people edit: blanks and control bytes skipped, either
// case). Only the strict and stream decoders raise, and only the classes
// below.
//
// Checksums: a bitwise CRC-16 (reflected polynomial 0xA001, no final XOR,
// start value chosen by the caller) and the standard table-driven CRC-32
// (reflected polynomial 0xEDB88320), which can be continued over
// concatenated data by feeding a result back as the start value.
//
// Every routine is reentrant; the tables are constant.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "qen_exception.h"

QEN_DECLARE_EXCEPTION(EInvalidHexError, Exception);
// "Invalid HEX character"
QEN_DECLARE_EXCEPTION(EInvalidHexCharacterError, EInvalidHexError);
// "Invalid HEX length"
QEN_DECLARE_EXCEPTION(EInvalidHexLengthError, EInvalidHexError);
// "Stream write error": an output stream took fewer bytes than it was given.
QEN_DECLARE_EXCEPTION(EStreamWriteError, Exception);

// ---- Encoders (never fail) ----

// Writes 2 x Count upper-case digits to Dest; returns Dest + 2 x Count
// (Dest when Count <= 0). Dest must hold 2 x Count bytes.
char *HexEncodeBuf(char *dest, const void *src, int32_t count);
// The same with one UTF-16 unit per digit.
char16_t *HexEncodeBufW(char16_t *dest, const void *src, int32_t count);
std::string HexEncode(std::string_view bytes);
std::u16string HexEncodeU(std::string_view bytes);

// ---- Decoders ----

// Strict: Len must be even and every byte 0-9, A-F, a-f. Writes Len div 2
// bytes to Dest and returns the position after them (Dest when Len <= 0).
// An odd Len raises EInvalidHexLengthError before anything is written; a bad
// character raises EInvalidHexCharacterError (earlier pairs already written).
char *HexDecodeBuf(char *dest, const char *hex, int32_t len);
// Byte string of Len div 2 bytes decoded by HexDecodeBuf (same failures).
std::string HexDecode(const char *hex, int32_t len);
std::string HexDecodeStr(std::string_view hex);

// Tolerant: bytes 0 to 32 are skipped anywhere, even between the two digits
// of one byte. Returns the number of bytes written, or -1 for any other
// non-digit byte (bytes completed before it stay written) or an odd number
// of digits. Only completed bytes are written, never more than Len div 2;
// Dest must hold Len div 2 bytes. Never raises.
int32_t HexDecodeLoose(char *dest, const char *hex, int32_t len);

// Strict decode written to the stream in chunks of at most 16384 bytes
// (chunks before a fault are already written). A short write raises
// EStreamWriteError.
void HexDecodeToStream(const char *hex, int32_t len, std::ostream &out);
// Blank-tolerant decode (bytes 0 to 32 skipped) written to the stream in
// chunks; a non-digit raises EInvalidHexCharacterError, an odd digit count
// EInvalidHexLengthError after the earlier chunks were written.
void HexDecodeLooseToStream(const char *hex, int32_t len, std::ostream &out);

// Copies every byte except 9 to 13 and 32; returns the position after the
// last byte copied. Dest must hold Count bytes.
char *CopyWithoutBlanks(char *dest, const char *src, int32_t count);
// Skips bytes 0 to 32, copies 0-9 and A-F, turns a-f into A-F; any other byte
// raises EInvalidHexCharacterError. Returns the number of digits kept. Dest
// must hold Count bytes.
int32_t HexFilterDigits(char *dest, const char *src, int32_t count);

// Leading characters up to U+0020 are skipped; then one to any number of hex
// digits (either case) up to the end, value at most FFFFFFFF. True and the
// value on success; False with Value untouched otherwise.
bool HexToCardinal(std::u16string_view text, uint32_t &value);

// ---- Checksums ----

// Start unchanged when Len <= 0 or Data is null.
uint16_t Crc16Update(uint16_t start, const void *data, int32_t len);
// Start unchanged when Len <= 0 or Data is null. With start 0 this is the
// standard CRC-32 (123456789 gives 0xCBF43926).
uint32_t Crc32Update(uint32_t start, const void *data, int32_t len);
uint32_t Crc32UpdateStr(uint32_t start, std::string_view bytes);
