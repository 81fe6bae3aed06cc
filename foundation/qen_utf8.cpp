/*
 * Converts UTF-8 bytes to UTF-16 text and back, each in one pass with no state. Decoding replaces
 * each bad lead byte or malformed sequence with one '?', and encoding drops surrogates without a
 * partner, so neither direction fails.
 */
#include "qen_utf8.h"

std::u16string Utf8ToUtf16(std::string_view s)
{
  std::u16string out;
  // Each UTF-16 unit comes from at least one byte, so the output never exceeds this reservation.
  out.reserve(s.size());
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      out.push_back(char16_t(c));
      ++i;
      continue;
    }
    unsigned need, cp, min;
    // Stray continuation bytes and F8..FF take the last branch; overlong C0/C1 and E0/F0 forms are
    // caught by min, and F5..F7 by the 0x10FFFF bound.
    if (c >= 0xC0 && c <= 0xDF) { need = 1; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { need = 2; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF7) { need = 3; cp = c & 0x07; min = 0x10000; }
    else { out.push_back(u'?'); ++i; continue; }
    size_t j = i + 1;
    bool ok = true;
    for (unsigned k = 0; k < need; ++k, ++j) {
      if (j >= n || (p[j] & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (p[j] & 0x3F);
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'?');
      // a malformed sequence counts once: skip its lead and the continuation bytes read
      i = j > i + 1 ? j : i + 1;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // For example, U+1F600: 0xF600 splits into 0xD83D and 0xDE00.
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i = j;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s)
{
  std::string out;
  out.reserve(s.size());
  size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        // This reverses the split in Utf8ToUtf16: 0xD83D 0xDE00 gives 0x1F600 and the bytes F0 9F
        // 98 80.
        unsigned cp = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
      }
      continue; // unpaired high surrogate dropped
    }
    if (c >= 0xDC00 && c <= 0xDFFF) continue; // unpaired low surrogate dropped
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}
