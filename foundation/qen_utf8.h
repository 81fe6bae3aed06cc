// The standard UTF-8 codec (RFC 3629) between byte strings and UTF-16 text.
// Decoding turns four-byte sequences into surrogate pairs and every malformed,
// overlong or surrogate-coding sequence into one '?'; encoding writes one to
// four bytes per character and drops unpaired surrogates.
#pragma once

#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
