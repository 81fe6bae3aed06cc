// Host names beyond ASCII: the Punycode codec (RFC 3492) and the label-wise
// conversion between a host name's UTF-16 form and its ASCII form, where a
// label of non-ASCII characters is written "xn--" + its Punycode.
//
// The codec works on 16-bit units (no surrogate pairing) and every
// intermediate quantity is limited to 65535. No name preparation is applied:
// basic characters keep their case. A label that cannot be converted is
// copied as it is (each unit cut to its low byte on the way to ASCII, each
// byte widened on the way back), so neither conversion fails on content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Result codes of the codec.
enum TPunycodeStatus : int {
  pcs_Success = 0,
  pcs_BadInput = 1,   // a byte that is no digit, a non-basic character before the delimiter, a cut number
  pcs_BigOutput = 2,  // the output area is too small
  pcs_Overflow = 3,   // an intermediate quantity would exceed 65535
};

// The ACE prefix of a converted label.
inline constexpr std::string_view IDNAcePrefix = "xn--";

// Encodes InputLength units of Input into Output. OutputLength holds the
// capacity on entry and the length written on return. With Output null the
// routine only measures: OutputLength receives the length needed and no
// capacity test is made. A label whose code the decoder would refuse as an
// overflow fails with pcs_Overflow, so every code written decodes back to
// the same units.
int PunycodeEncode(uint32_t InputLength, const char16_t *Input, uint32_t &OutputLength, char *Output);

// Decodes InputLength bytes of Input into 16-bit units; OutputLength as for
// the encoder (capacity in units on entry, units written on return; with
// Output null it only measures).
int PunycodeDecode(uint32_t InputLength, const char *Input, uint32_t &OutputLength, char16_t *Output);

// The bias adaptation of RFC 3492 section 6.1.
uint32_t PunycodeAdapt(uint32_t Delta, uint32_t NumPoints, bool FirstTime);

// The ASCII form of a host name, label by label ('.' separated; a trailing
// '.' is kept).
std::string IDNToASCII(std::u16string_view Host);

// The UTF-16 form of a host name: labels "xn--" + valid Punycode are decoded,
// every other label is widened byte by byte.
std::u16string IDNToUnicode(std::string_view Host);
