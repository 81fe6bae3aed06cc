/*
 * Finds the N-th delimited field in one forward scan and builds the extracting and tail helpers on
 * it, with one template each for bytes and UTF-16 units behind thin A/U wrappers. FindFieldT
 * returns a pointer into the caller's text, and ExtractFieldT copies that span out.
 */
#include "qen_split.h"

namespace {

template <typename Ch>
bool FindFieldT(const Ch *p, Int32 len, Ch delim, Int32 n, const Ch *&fieldStart,
                Int32 &fieldLen) noexcept
{
  if (len <= 0 || n < 1)
    return false;
  const Ch *end = p + len;
  const Ch *start = p;
  Int32 count = 0;
  for (;;) {
    const Ch *q = start;
    while (q != end && *q != delim)
      ++q;
    // Trace "a,,b" with n 3: field 1 is "a", field 2 lies between the commas and is empty, and
    // field 3 is "b". A trailing delimiter leaves start equal to end, so the next round finds an
    // empty last field.
    if (++count == n) {
      fieldStart = start;
      fieldLen = static_cast<Int32>(q - start);
      return true;
    }
    // The last field has been counted without reaching N, so there are fewer than N fields.
    if (q == end)
      return false;
    start = q + 1;
  }
}

template <typename Ch>
bool ExtractFieldT(std::basic_string_view<Ch> s, Ch delim, Int32 n, std::basic_string<Ch> &field)
{
  const Ch *start = nullptr;
  Int32 len = 0;
  if (!FindFieldT(s.data(), static_cast<Int32>(s.size()), delim, n, start, len)) {
    // Field is emptied on failure so it never keeps an earlier value.
    field.clear();
    return false;
  }
  field.assign(start, static_cast<size_t>(len));
  return true;
}

template <typename Ch>
std::basic_string<Ch> CopyFromPosT(std::basic_string_view<Ch> s, Int32 pos)
{
  if (pos <= 0)
    return std::basic_string<Ch>(s);
  if (static_cast<size_t>(pos) > s.size())
    return std::basic_string<Ch>();
  // Pos is 1-based: Pos 3 of "abcde" takes substr(2), which is "cde", and Pos equal to the size
  // gives the last character.
  return std::basic_string<Ch>(s.substr(static_cast<size_t>(pos) - 1));
}

}  // namespace

bool FindFieldA(const char *p, Int32 len, char delim, Int32 n, const char *&fieldStart,
                Int32 &fieldLen) noexcept
{
  return FindFieldT(p, len, delim, n, fieldStart, fieldLen);
}

bool FindFieldU(const char16_t *p, Int32 len, char16_t delim, Int32 n,
                const char16_t *&fieldStart, Int32 &fieldLen) noexcept
{
  return FindFieldT(p, len, delim, n, fieldStart, fieldLen);
}

bool ExtractFieldA(std::string_view s, char delim, Int32 n, std::string &field)
{
  return ExtractFieldT(s, delim, n, field);
}

bool ExtractFieldU(std::u16string_view s, char16_t delim, Int32 n, std::u16string &field)
{
  return ExtractFieldT(s, delim, n, field);
}

Int32 FieldCountU(std::u16string_view s, char16_t delim) noexcept
{
  if (s.empty())
    return 0;
  Int32 count = 1;
  for (char16_t c : s)
    if (c == delim)
      ++count;
  return count;
}

std::string CopyFromPos(std::string_view s, Int32 pos)
{
  return CopyFromPosT(s, pos);
}

std::u16string CopyFromPosU(std::u16string_view s, Int32 pos)
{
  return CopyFromPosT(s, pos);
}
