// Fields of texts separated by one delimiter, and tails of texts.
//
// A text with k delimiters has k + 1 fields numbered from 1; adjacent
// delimiters enclose an empty field and a delimiter at either end adds an
// empty first or last field. The empty text has no fields. There is no
// quoting or escaping. Positions are 1-based (bytes or UTF-16 units).
#pragma once

#include <string>
#include <string_view>

#include "qen_types.h"

// Field N of the area P, Len: True with its start and length; False when the
// area is empty, N < 1 or there are fewer than N fields.
bool FindFieldA(const char *p, Int32 len, char delim, Int32 n, const char *&fieldStart,
                Int32 &fieldLen) noexcept;
bool FindFieldU(const char16_t *p, Int32 len, char16_t delim, Int32 n,
                const char16_t *&fieldStart, Int32 &fieldLen) noexcept;

// True when field N exists; Field := that field (empty when the field is
// empty or does not exist).
bool ExtractFieldA(std::string_view s, char delim, Int32 n, std::string &field);
bool ExtractFieldU(std::u16string_view s, char16_t delim, Int32 n, std::u16string &field);

// 0 for the empty text, else the number of delimiters + 1.
Int32 FieldCountU(std::u16string_view s, char16_t delim) noexcept;

// The characters from Pos to the end: all of S when Pos <= 0, empty when Pos
// lies beyond the last character.
std::string CopyFromPos(std::string_view s, Int32 pos);
std::u16string CopyFromPosU(std::u16string_view s, Int32 pos);
