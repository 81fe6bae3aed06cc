// The codecs every protocol of the system shares: the client ID, the tag-line
// parser with its item writers, and the hex-length number, field and tagged
// record.
//
// Readers work on the caller's bytes without copying and never read past the
// length they are given, whatever the input claims. In-place writers take the
// end of the caller's buffer and raise Exception "Buffer too small" (writing
// nothing) when the output would not fit; nothing else here raises except
// ZAVSourceIdAddCheck.
//
// Everything is reentrant and keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_exception.h"

// ===================================================================
// Client ID
// ===================================================================
//
// 24 ASCII characters: the first 22 characters of the Base64 form of the MD5
// digest of an e-mail address's bytes, then two check characters from the
// Base64 alphabet: alphabet[(crc >> 8) & 63] and alphabet[crc & 63], where
// crc is Crc16Update(0xADB9) over the first 22 characters. The address is
// hashed byte for byte (no case folding, no trimming).
//
// Other accepted forms (ZAVSourceIdNormalize): the 22-character body alone,
// the 24-character Base64 form ending in "==", and any form with '[' written
// for '+' and ']' for '/'.

constexpr int32_t ZAVSourceIdLength = 24;
constexpr int32_t ZAVSourceIdBodyLength = 22;

std::string ZAVSourceIdFromData(const void *data, int32_t len);
// Also leaves the 16-byte MD5 digest of the bytes in Digest.
std::string ZAVSourceIdFromStringEx(std::string_view bytes, uint8_t (&digest)[16]);
std::string ZAVSourceIdFromString(std::string_view bytes);
// The first 22 characters of S followed by the check characters computed over
// them; characters beyond 22 are ignored. Fewer than 22 raise Exception
// "Invalid source id length".
std::string ZAVSourceIdAddCheck(std::string_view s);
// Length exactly 24 and both check characters right.
bool ZAVSourceIdIsValid(std::string_view s);
bool ZAVSourceIdIsValidBuf(const char *p, int32_t len);
// A '[' or ']' among the first Len bytes.
bool ZAVSourceIdHasBrackets(const char *p, int32_t len);
// '[' -> '+' and ']' -> '/' in place in the first Len bytes.
void ZAVSourceIdUnbracket(char *p, int32_t len);
// True when Id now holds a usable ID. Sets Changed whenever it rewrote Id and
// never clears it; a plain 24-character ID is accepted only with right check
// characters and is never altered; any other length gives False and leaves
// Id and Changed untouched.
bool ZAVSourceIdNormalize(std::string &id, bool &changed);

// ===================================================================
// Tag lines: "<NAME>value</NAME>" items, separated by blanks or TABs
// ===================================================================

// One parsed item; the pointers point into the parsed input.
struct TZAVTagItem {
  char *NamePtr = nullptr;  // first byte of the name (after '<')
  char *ValuePtr = nullptr; // first byte of the value (after '>')
  int32_t NameLen = 0;      // at least 1
  int32_t ValueLen = 0;     // 0 or more
};

// Flags of TZAVTagsParseRec (every caller of the system passes 5):
//   1  strict: a control byte (0-8, 10-31) anywhere is an error (-2)
//   2  when not strict, a control byte inside a value is overwritten in the
//      input with a blank
//   4  a repeated name is an error (-3)
// Without flag 1 a control byte between items is skipped like a blank and one
// in a value (without flag 2) stays part of it.
struct TZAVTagsParseRec {
  TZAVTagItem *Items = nullptr; // caller: room for Capacity items
  char *Input = nullptr;        // caller: the line without its line end
  int32_t InputLen = 0;         // caller
  uint32_t Flags = 0;           // caller
  int32_t Capacity = 0;         // caller: items beyond it are parsed, not stored
  int32_t Count = 0;            // parser: items stored
  int32_t DupIndex = 0;         // parser: index of the repeated item (result -3)
};

// Result: n > 0 items stored; 0 no item (empty or blanks only); -1 malformed;
// -2 control byte with flag 1; -3 repeated name with flag 4. On a negative
// result Count and Items hold the items stored before the fault.
int32_t ZAVTagsParse(TZAVTagsParseRec &rec);
// The first stored item whose name has exactly these bytes (case-sensitive),
// or null.
TZAVTagItem *ZAVTagsFind(const TZAVTagsParseRec &rec, const char *name, int32_t len);
// "No any tags", "Invalid format", "Invalid characters", "Duplicate tags",
// "Too many tags" for 0 to -4; "Parse unknown error" for any other value.
std::u16string ZAVTagsErrorText(int32_t result);
// Drops bytes 0 to 32 at both ends of the value; returns the new length.
int32_t ZAVTagValueTrim(TZAVTagItem &item);

// Item writers into [Buf, End). A two-character tag is one 16-bit value
// whose low byte is the first character. Each returns the position after the
// last byte written; nothing is escaped, so a value must not hold its own
// closing tag. Room needed: value length + 9 (two-character tag).
char *BufPutTagItem(char *buf, const char *end, uint16_t tag, const TZAVTagItem &item);
char *BufPutTagString(char *buf, const char *end, uint16_t tag, std::string_view value);
// A negative length writes no value.
char *BufPutTagBytes(char *buf, const char *end, uint16_t tag, const char *p, int32_t len);
// "<" tag ">" c "</" tag ">": 10 bytes.
char *BufPutTagChar(char *buf, const char *end, uint16_t tag, char c);
// The same with a one-character tag: 8 bytes.
char *BufPutTag1Char(char *buf, const char *end, char tag, char c);

// ===================================================================
// Hex-length numbers, fields and tagged records
// ===================================================================
//
// Number: 0-127 as two hex digits; above, "81" to "84" followed by the value
// in 1 to 4 big-endian bytes as hex digits (128 = 8180, 300 = 82012C).
// Written in upper case, read in either case. "80" is refused where a length
// is read and read as 128 where a number is read; "85" to "FF" are refused.
// Field: a number n followed by n raw bytes. Tagged field: a tag byte, then a
// field.

// One parsed tagged field; DataPtr points into the parsed input.
struct TZAVFieldItem {
  char Tag = 0;
  const char *DataPtr = nullptr;
  int32_t DataLen = 0;
};

// Slot tags: '0' to '9' and 'A' to 'E', in this order.
constexpr int32_t ZAVFieldSlotCount = 15;
// SeenMask bit of each slot (irregular; callers test these values). Bits
// 0x20 and 0x200 are never set by the parser and are free for callers.
constexpr uint32_t ZAVFieldSeenBits[ZAVFieldSlotCount] = {
    0x1,    0x2,    0x4,    0x8,    0x40,   // '0' '1' '2' '3' '4'
    0x100,  0x10,   0x80,   0x400,  0x800,  // '5' '6' '7' '8' '9'
    0x1000, 0x2000, 0x4000, 0x8000, 0x10000 // 'A' 'B' 'C' 'D' 'E'
};
// Slot index of a tag byte, -1 for a tag without a slot.
constexpr int32_t ZAVFieldSlotIndex(char tag)
{
  if (tag >= '0' && tag <= '9') return tag - '0';
  if (tag >= 'A' && tag <= 'E') return tag - 'A' + 10;
  return -1;
}
// SeenMask bit of a slot tag, 0 for a tag without a slot.
constexpr uint32_t ZAVFieldSeenBit(char tag)
{
  const int32_t i = ZAVFieldSlotIndex(tag);
  return i < 0 ? 0 : ZAVFieldSeenBits[i];
}

struct TZAVFieldsParseRec {
  TZAVFieldItem *Items = nullptr;                    // caller: room for Capacity
  const char *Input = nullptr;                       // caller
  int32_t InputLen = 0;                              // caller
  int32_t Capacity = 0;                              // caller
  TZAVFieldItem *Slots[ZAVFieldSlotCount] = {};      // parser: per slot tag, or null
  int32_t Count = 0;                                 // parser
  uint32_t SeenMask = 0;                             // parser
};

// Writers into a new byte string.
std::string HexBerPutNumber(uint32_t value);
// A negative value is written as 0.
std::string HexBerPutInt(int32_t value);
// The empty string for a negative value.
std::string HexBerPutNumberOrEmpty(int32_t value);
// The field of the bytes ("00" for none).
std::string HexBerPutString(std::string_view bytes);
// The tagged field; the empty string when Data is empty.
std::string HexBerPutTaggedField(char tag, std::string_view data);
// Appends one tag-line item "<TAG>value</TAG>" to Line.
void ZAVAppendTag(std::string &line, std::string_view tag, std::string_view value);
// The text as UTF-8, then as HexBerPutTaggedField.
std::string HexBerPutTaggedFieldU(char tag, std::u16string_view text);

// Writers into [Buf, End), returning the position after the last byte
// written. Room needed: at most 11 bytes more than the data.
// Nothing for a negative value.
char *BufPutHexBerNumber(char *buf, const char *end, int32_t value);
char *BufPutHexBerString(char *buf, const char *end, std::string_view bytes);
// A negative length is written as 0 (the tag followed by "00").
char *BufPutTaggedBytes(char *buf, const char *end, char tag, const char *p, int32_t len);
// The field of the item's data; nothing when DataLen is negative.
char *BufPutHexBerFieldItem(char *buf, const char *end, const TZAVFieldItem &item);
// The field of the item's value; nothing when ValueLen is negative.
char *BufPutHexBerTagValue(char *buf, const char *end, const TZAVTagItem &item);

// Readers over a cursor and the count of bytes from it to the end of the
// input. On success they move the cursor past what they read and reduce
// Remaining by as much; on failure both stay as they were.
//
// Two hex digits as one byte.
bool HexBerGetByte(const char *&cur, int32_t &remaining, uint8_t &value);
// A number used as the length of the bytes that follow: "80" is refused and
// the value must fit in the bytes remaining after the number (and below
// 2^31). The data itself is not consumed.
bool HexBerGetLength(const char *&cur, int32_t &remaining, int32_t &length);
// A whole hex-length field: its length prefix and its bytes, which Field
// views (inside the input); the cursor moves past both.
bool HexBerGetField(const char *&cur, int32_t &remaining, std::string_view &field);
// The same, copying the bytes.
bool HexBerGetField(const char *&cur, int32_t &remaining, std::string &field);
// A number ("80" reads as 128), not compared with the input.
bool HexBerGetNumber(const char *&cur, int32_t &remaining, uint32_t &value);
// A number without a remaining count: only for data the program holds itself
// with the whole number known to be present, never for received data. It
// stops at the first byte that is not a hex digit, so it stays within a
// NUL-terminated buffer.
bool HexBerReadNumberUnchecked(const char *&cur, uint32_t &value);

// Parses a record of tagged fields. Result: the field count; -1 malformed (a
// tag without a number, a bad number, data running past the input); -3 a slot
// tag repeated; -4 more fields than Capacity. A tag byte without a slot is an
// ordinary field.
int32_t ZAVTaggedFieldsParse(TZAVFieldsParseRec &rec);
// Drops bytes 0 to 32 at both ends of the data; returns the new length.
int32_t ZAVTaggedFieldTrim(TZAVFieldItem &item);
