/*
 * Decodes channel-command answers and prints them as text lines: plain answers re-encoded from
 * UTF-8, per-thread connection counts, and the client list. A client-list answer is a run of
 * blocks, each a header line of hex-length fields (name, character set, parrot ID), a count line
 * k, then k client lines and k listing lines, the i-th listing belonging to the i-th client.
 * PrintClientListAnswer walks these blocks, decodes each client line with DecodeClientLine (a hex
 * status byte, then tag/length/value fields) and its listing with ParseListing, and joins the
 * chosen columns with the delimiter. Write errors raise through TextFileCheckWriteError, and
 * malformed client lines raise through RaiseClientLineError.
 */
#include "qen_zav_svc_printers.h"

#include <memory>

#include "qen_ansi_unicode_converter.h"
#include "qen_fileutils.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_cmdline.h"
#include "qen_zav_svc_communicator.h"
#include "qen_zav_svc_setup_t.h"

namespace {

// Each converter gets the shared context from GetConverterContext before its character set is set.
std::unique_ptr<TAnsiUnicodeConverter> MakeConverter(const std::u16string &charset)
{
  auto c = std::make_unique<TAnsiUnicodeConverter>();
  c->AttachContext(GetConverterContext());
  c->SetCharset(charset);
  return c;
}

// Bytes are taken by value so LF can be appended in place; line and LF go out in one write, and
// its error raises.
void WriteLine(TTextFile &out, std::string bytes)
{
  bytes.push_back('\n');
  TextFileCheckWriteError(out.Write(bytes), out);
}

// One hex-length field of a line (the header and listing lines).
bool ReadField(const char *&cur, int32_t &rem, std::string &out) { return HexBerGetField(cur, rem, out); }

// The text of an 8-bit or UTF-8 field of a client line.
std::u16string FieldText(const char *p, int32_t n, bool utf8, TAnsiUnicodeConverter *conv)
{
  // A UTF-8 line is decoded as UTF-8 whatever the converter; otherwise the converter is used, or
  // BytesToUnicode when it is null.
  if (utf8) return Utf8ToUtf16(std::string_view(p, size_t(n)));
  if (conv != nullptr) return conv->BufToUnicode(p, n);
  return BytesToUnicode(std::string_view(p, size_t(n)));
}

// One listing line (privilege, address, e-mail, manager IDs, letters).
struct TListing {
  char Privilege = '0';
  std::string Address;
  std::string EMail;
  int32_t ManagerCount = 0;
  // Sized 256 because the manager count is read as one byte, so indexes 0..255 always fit.
  std::string Managers[256];
  std::string Extensions;
  std::string IntFlags;
};

bool ParseListing(const std::string &line, TListing &l)
{
  // Layout: privilege character, address and e-mail fields, a hex-BER byte count m, m manager
  // fields, then the extension and flag fields; any field that fails to read gives false.
  if (line.empty()) return false;
  l.Privilege = line[0];
  const char *cur = line.data() + 1;
  int32_t rem = int32_t(line.size()) - 1;
  if (!ReadField(cur, rem, l.Address) || !ReadField(cur, rem, l.EMail)) return false;
  uint8_t m = 0;
  if (!HexBerGetByte(cur, rem, m)) return false;
  l.ManagerCount = m;
  for (int32_t i = 0; i < m; ++i)
    if (!ReadField(cur, rem, l.Managers[i])) return false;
  return ReadField(cur, rem, l.Extensions) && ReadField(cur, rem, l.IntFlags);
}

}  // namespace

void RaiseClientLineError(std::u16string_view message) { throw Exception(std::u16string(message)); }

void RaiseInvalidTLV() { RaiseClientLineError(u"Invalid TLV"); }

// Reads two hex digits at p. Bits 0-1 are the status, bit 2 and bit 3 flags, bits 4-5 the client
// type, bit 7 UTF-8; bit 6 is ignored. Example: "91" is 0x91, giving status 1, type 1, UTF-8 set.
bool DecodeClientStatusByte(const char *p, TZAVClientRec &rec)
{
  auto hex = [](char c, int &v) {
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return false;
    return true;
  };
  int h, l;
  if (!hex(p[0], h) || !hex(p[1], l)) return false;
  const uint8_t b = uint8_t(h * 16 + l);
  // The value 3 is refused in either two-bit field.
  if ((b & 3) == 3 || (b & 0x30) == 0x30) return false;
  rec.StatusLow = b & 3;
  rec.StatusBit2 = (b >> 2) & 1;
  rec.StatusBit3 = (b >> 3) & 1;
  rec.ClientType = (b >> 4) & 3;
  rec.Utf8 = (b >> 7) & 1;
  return true;
}

void DecodeClientLine(const char *p, int32_t len, TZAVClientRec &rec, TAnsiUnicodeConverter *converter)
{
  // At least the two status digits must be there before DecodeClientStatusByte reads them.
  if (len < 2) RaiseClientLineError(u"Data is too short");
  if (!DecodeClientStatusByte(p, rec)) RaiseClientLineError(u"Invalid status");
  const char *cur = p + 2;
  int32_t rem = len - 2;
  // Each field is one tag character, a hex-BER length and that many bytes; tags not listed below
  // are skipped by their length.
  while (rem > 0) {
    const char tag = *cur++;
    --rem;
    uint32_t n = 0;
    if (!HexBerGetNumber(cur, rem, n)) RaiseInvalidTLV();
    // Compared in 64 bits, so a length above the int32 range cannot turn negative and pass.
    if (int64_t(n) > int64_t(rem)) RaiseClientLineError(u"Invalid format client line");
    std::u16string *field = nullptr;
    switch (tag) {
      case '8': field = &rec.ID; break;
      case '2': field = &rec.ON; break;
      case '5': field = &rec.NN; break;
      case '6': field = &rec.CT; break;
      case '3': field = &rec.BC; break;
      case '4': field = &rec.DS; break;
      default: break;
    }
    // The Utf8 bit of the status byte chooses the decoding for every field of the line.
    if (field != nullptr) *field = FieldText(cur, int32_t(n), rec.Utf8 != 0, converter);
    cur += n;
    rem -= int32_t(n);
  }
}

char16_t ZAVVisibleStatusChar(uint8_t status)
{
  static const char16_t c[3] = {u'a', u'n', u'g'};
  return status < 3 ? c[status] : u'?';
}

char16_t ZAVClientTypeChar(uint8_t type)
{
  static const char16_t c[3] = {u'C', u'G', u'P'};
  return type < 3 ? c[type] : u'?';
}

char16_t ZAVPrivilegeChar(char digit)
{
  switch (digit) {
    case '0': return u'.';
    case '1': return u'A';
    case '2': return u'N';
    case '3': return u'S';
    default: return u'?';
  }
}

// Answer lines are UTF-8 and are re-encoded into Charset before writing.
void PrintAnswerLines(TTextFile &out, const TZAVChannelCommandAnswerList &lines, const std::u16string &charset)
{
  auto conv = MakeConverter(charset);
  for (const std::string &l : lines) WriteLine(out, conv->UnicodeToAnsi(Utf8ToUtf16(l)));
  TextFileCheckWriteError(out.Flush(), out);
}

// The thread number is the line's index from 0; the line text is printed unconverted.
void PrintThreadsAnswer(TTextFile &out, const TZAVChannelCommandAnswerList &lines)
{
  for (size_t i = 0; i < lines.size(); ++i)
    WriteLine(out, "Working thread #" + std::to_string(i) + ": " + lines[i] + " connection(s)");
  TextFileCheckWriteError(out.Flush(), out);
}

void PrintClientListAnswer(TTextFile &out, const TZAVChannelCommandAnswerList &lines, char16_t delimiter,
                           const TZAVServiceConfig &config, const TZAVSVCCommandLineOptions &options)
{
  // The output character set comes from the Utf8Output option or the configured system character
  // set, through SelectCharsetName.
  auto outConv = MakeConverter(SelectCharsetName(options.Utf8Output, config.SystemCharsetName));
  std::unique_ptr<TAnsiUnicodeConverter> blockConv;
  std::string blockCharset;
  bool firstBlock = true;
  const size_t total = lines.size();
  size_t pos = 0;
  auto print = [&](const std::u16string &text) { WriteLine(out, outConv->UnicodeToAnsi(text)); };
  auto listing = std::make_unique<TListing>();
  bool stop = false;
  // A header or count line that does not parse ends the printing quietly, keeping the lines
  // already written.
  while (!stop && pos < total) {
    // The header: name, character set, the parrot's ID.
    std::string name, charset, parrotId;
    {
      const std::string &h = lines[pos];
      const char *cur = h.data();
      int32_t rem = int32_t(h.size());
      if (!ReadField(cur, rem, name) || !ReadField(cur, rem, charset) || !ReadField(cur, rem, parrotId)) break;
    }
    if (pos + 1 >= total) break;
    const std::string &countLine = lines[pos + 1];
    Int64 k = 0;
    if (countLine.empty() || !TryBufToInt64(countLine.data(), int32_t(countLine.size()), k) || k < 0) break;
    // A block shorter than its count ends the printing: nothing past the
    // answer is read.
    if (uint64_t(k) > (total - pos - 2) / 2) break;
    const size_t clients = pos + 2;
    const size_t listings = clients + size_t(k);
    // Pos moves past the block first, so the continue below skips the block whole.
    pos = listings + size_t(k);

    const std::u16string parrot = Utf8ToUtf16(parrotId);
    const std::u16string netName = Utf8ToUtf16(name);
    int64_t shown = 0;
    // A first pass decodes without a converter only to count clients other than the parrot; a
    // block with none is skipped unless ShowEmpty.
    for (size_t i = 0; i < size_t(k); ++i) {
      TZAVClientRec rec;
      ZAVClientRecClear(rec);
      DecodeClientLine(lines[clients + i].data(), int32_t(lines[clients + i].size()), rec, nullptr);
      if (rec.ID != parrot) ++shown;
    }
    if (shown == 0 && !options.ShowEmpty) continue;
    // The block converter is rebuilt only when the character set differs from the last printed
    // block's; an empty set leaves no converter.
    if (firstBlock || charset != blockCharset) {
      blockConv.reset();
      if (!charset.empty()) blockConv = MakeConverter(Utf8ToUtf16(charset));
      blockCharset = charset;
      firstBlock = false;
    }
    if (!options.FlatList) print(netName + u":");
    for (size_t i = 0; i < size_t(k); ++i) {
      TZAVClientRec rec;
      ZAVClientRecClear(rec);
      DecodeClientLine(lines[clients + i].data(), int32_t(lines[clients + i].size()), rec, blockConv.get());
      // The ID is compared as the server computed it (ASCII).
      if (rec.ID == parrot) continue;
      TListing &l = *listing;
      // An unparsable listing stops all further blocks; the final flush still runs.
      if (!ParseListing(lines[listings + i], l)) {
        stop = true;
        break;
      }
      // Flat lists start each line with the network name and delimiter; otherwise lines are
      // indented four spaces under a "name:" heading.
      std::u16string t = options.FlatList ? netName + delimiter : std::u16string(u"    ");
      t += rec.ON;
      t += delimiter;
      t += rec.CT;
      t += delimiter;
      t += rec.BC;
      t += delimiter;
      t += rec.DS;
      t += delimiter;
      t += rec.NN;
      const std::u16string email = blockConv ? blockConv->AnsiToUnicode(l.EMail) : BytesToUnicode(l.EMail);
      if (options.ShowEMail) t += delimiter + email;
      if (options.ShowIp) t += delimiter + BytesToUnicode(l.Address);
      if (options.ShowServerId) t += delimiter + rec.ID;
      if (options.ShowManagerId) {
        t += delimiter;
        bool first = true;
        // Managers print as "index=id" joined by commas, empty ones skipped: IDs "", "7", "9" give
        // "1=7,2=9".
        for (int32_t m = 0; m < l.ManagerCount; ++m) {
          if (l.Managers[m].empty()) continue;
          if (!first) t += u',';
          first = false;
          t += Int64ToStrU(m) + u"=" + BytesToUnicode(l.Managers[m]);
        }
      }
      if (options.ShowProto) {
        // Example: status 1, type 0, bit 3 set, bit 2 clear, privilege '1' gives "nCM.A/" followed
        // by extensions, "/" and flags.
        t += delimiter;
        t += ZAVVisibleStatusChar(rec.StatusLow);
        t += ZAVClientTypeChar(rec.ClientType);
        t += rec.StatusBit3 ? u'M' : u'.';
        t += rec.StatusBit2 ? u'L' : u'.';
        t += ZAVPrivilegeChar(l.Privilege);
        t += u'/';
        t += BytesToUnicode(l.Extensions);
        t += u'/';
        t += BytesToUnicode(l.IntFlags);
      }
      print(t);
    }
  }
  TextFileCheckWriteError(out.Flush(), out);
}
