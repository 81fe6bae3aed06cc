#include "qen_idna.h"

namespace {

constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr char kDelimiter = '-';
// Code points are 16-bit units, so every intermediate quantity stays 16-bit.
constexpr uint32_t kMaxInt = 65535;

inline bool IsBasic(uint32_t c) { return c < 0x80; }

inline char EncodeDigit(uint32_t d)
{
  // 0..25 -> 'a'..'z', 26..35 -> '0'..'9'
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// The value of a digit byte, or kBase for a byte that is no digit.
inline uint32_t DecodeDigit(unsigned char c)
{
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return kBase;
}

inline uint32_t Threshold(uint32_t k, uint32_t bias)
{
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

// Calls F(Begin, End, Terminated) for every label of a host name: every '.'
// ends the label before it; the text after the last '.' is a label only when
// it is not empty.
template <typename Char, typename F>
void ForEachLabel(std::basic_string_view<Char> host, F &&f)
{
  size_t start = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == Char('.')) {
      f(host.substr(start, i - start), true);
      start = i + 1;
    }
  }
  if (start < host.size()) f(host.substr(start), false);
}

bool AllBasic(std::u16string_view label)
{
  for (char16_t c : label)
    if (!IsBasic(c)) return false;
  return true;
}

}  // namespace

uint32_t PunycodeAdapt(uint32_t Delta, uint32_t NumPoints, bool FirstTime)
{
  Delta = FirstTime ? Delta / kDamp : Delta / 2;
  Delta += Delta / NumPoints;
  uint32_t k = 0;
  while (Delta > ((kBase - kTMin) * kTMax) / 2) {
    Delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * Delta / (Delta + kSkew);
}

int PunycodeEncode(uint32_t InputLength, const char16_t *Input, uint32_t &OutputLength, char *Output)
{
  const bool measure = Output == nullptr;
  const uint32_t maxOut = OutputLength;
  uint32_t out = 0;

  // Basic code points first, unchanged.
  for (uint32_t j = 0; j < InputLength; ++j) {
    if (IsBasic(Input[j])) {
      if (!measure) {
        if (maxOut - out < 2) return pcs_BigOutput;
        Output[out] = static_cast<char>(Input[j]);
      }
      ++out;
    }
  }
  const uint32_t b = out;
  uint32_t h = b;
  if (b > 0) {
    if (!measure) Output[out] = kDelimiter;
    ++out;
  }

  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  // The decoder reads each delta on top of its insertion state: the position
  // after the unit it inserted last (0 before the first). Its 16-bit limit
  // applies to that sum, so the same sum is bounded here; bounding the delta
  // alone would let through labels whose code the decoder refuses. (Its
  // other test, on the digit weights, never fails for a number within the
  // limit: that would need a bias above 142, and the bias stays below 93.)
  uint32_t decoderPos = 0;
  while (h < InputLength) {
    // The smallest code point not below n.
    uint32_t m = kMaxInt + 1;
    for (uint32_t j = 0; j < InputLength; ++j)
      if (Input[j] >= n && Input[j] < m) m = Input[j];
    if (m - n > (kMaxInt - delta) / (h + 1)) return pcs_Overflow;
    delta += (m - n) * (h + 1);
    n = m;
    // Units before j that the decoder holds when it inserts the unit at j.
    uint32_t before = 0;
    for (uint32_t j = 0; j < InputLength; ++j) {
      const uint32_t c = Input[j];
      if (c < n) {
        if (++delta > kMaxInt) return pcs_Overflow;
      }
      if (c == n) {
        if (delta > kMaxInt - decoderPos) return pcs_Overflow;
        decoderPos = before + 1;
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          const uint32_t t = Threshold(k, bias);
          if (q < t) break;
          if (!measure) {
            if (out >= maxOut) return pcs_BigOutput;
            Output[out] = EncodeDigit(t + (q - t) % (kBase - t));
          }
          ++out;
          q = (q - t) / (kBase - t);
        }
        if (!measure) {
          if (out >= maxOut) return pcs_BigOutput;
          Output[out] = EncodeDigit(q);
        }
        ++out;
        bias = PunycodeAdapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
      if (c <= n) ++before;
    }
    if (++delta > kMaxInt) return pcs_Overflow;
    ++n;
  }
  OutputLength = out;
  return pcs_Success;
}

int PunycodeDecode(uint32_t InputLength, const char *Input, uint32_t &OutputLength, char16_t *Output)
{
  const bool measure = Output == nullptr;
  const uint32_t maxOut = OutputLength;

  // Everything before the last delimiter is basic code points.
  uint32_t b = 0;
  for (uint32_t j = 0; j < InputLength; ++j)
    if (Input[j] == kDelimiter) b = j;
  if (!measure && b > maxOut) return pcs_BigOutput;
  for (uint32_t j = 0; j < b; ++j) {
    const unsigned char c = static_cast<unsigned char>(Input[j]);
    if (!IsBasic(c)) return pcs_BadInput;
    if (!measure) Output[j] = c;
  }
  uint32_t out = b;

  uint32_t n = kInitialN;
  uint32_t i = 0;
  uint32_t bias = kInitialBias;
  for (uint32_t in = b > 0 ? b + 1 : 0; in < InputLength;) {
    const uint32_t oldi = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= InputLength) return pcs_BadInput;
      const uint32_t digit = DecodeDigit(static_cast<unsigned char>(Input[in++]));
      if (digit >= kBase) return pcs_BadInput;
      if (digit > (kMaxInt - i) / w) return pcs_Overflow;
      i += digit * w;
      const uint32_t t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return pcs_Overflow;
      w *= kBase - t;
    }
    bias = PunycodeAdapt(i - oldi, out + 1, oldi == 0);
    if (i / (out + 1) > kMaxInt - n) return pcs_Overflow;
    n += i / (out + 1);
    i %= out + 1;
    if (!measure) {
      if (out >= maxOut) return pcs_BigOutput;
      for (uint32_t j = out; j > i; --j) Output[j] = Output[j - 1];
      Output[i] = static_cast<char16_t>(n);
    }
    ++i;
    ++out;
  }
  OutputLength = out;
  return pcs_Success;
}

std::string IDNToASCII(std::u16string_view Host)
{
  std::string result;
  result.reserve(Host.size());
  ForEachLabel(Host, [&](std::u16string_view label, bool dotted) {
    uint32_t needed = 0;
    int rc = pcs_Success;
    const bool plain = AllBasic(label);
    if (!plain) rc = PunycodeEncode(static_cast<uint32_t>(label.size()), label.data(), needed, nullptr);
    if (plain || rc != pcs_Success) {
      // Copied unchanged, each unit as its low byte.
      for (char16_t c : label) result.push_back(static_cast<char>(c & 0xFF));
    } else {
      const size_t at = result.size();
      result.append(IDNAcePrefix);
      result.resize(at + IDNAcePrefix.size() + needed);
      uint32_t len = needed;
      PunycodeEncode(static_cast<uint32_t>(label.size()), label.data(), len,
                     result.data() + at + IDNAcePrefix.size());
      result.resize(at + IDNAcePrefix.size() + len);
    }
    if (dotted) result.push_back('.');
  });
  return result;
}

std::u16string IDNToUnicode(std::string_view Host)
{
  std::u16string result;
  result.reserve(Host.size());
  ForEachLabel(Host, [&](std::string_view label, bool dotted) {
    bool decoded = false;
    if (label.size() > IDNAcePrefix.size() && label.substr(0, IDNAcePrefix.size()) == IDNAcePrefix) {
      const std::string_view code = label.substr(IDNAcePrefix.size());
      uint32_t needed = 0;
      if (PunycodeDecode(static_cast<uint32_t>(code.size()), code.data(), needed, nullptr) == pcs_Success) {
        const size_t at = result.size();
        result.resize(at + needed);
        uint32_t len = needed;
        if (PunycodeDecode(static_cast<uint32_t>(code.size()), code.data(), len, result.data() + at) ==
            pcs_Success) {
          result.resize(at + len);
          decoded = true;
        } else {
          result.resize(at);
        }
      }
    }
    if (!decoded)
      for (char c : label) result.push_back(static_cast<unsigned char>(c));
    if (dotted) result.push_back(u'.');
  });
  return result;
}
