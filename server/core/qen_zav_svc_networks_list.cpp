/*
 * Keeps the server's networks and reads them from the networks file. Add turns each record into an
 * item that f_Networks owns, and indexes it twice: by its exact UTF-16 name, and by the hex of its
 * 8-bit name, so names that only collide after conversion are also refused. Networks are created
 * and destroyed only through the owner factory; an ownerless list keeps records with no network.
 * LoadNetworksFile clears the list, parses each line, adds it through CreateAndAdd and clears the
 * list again on any error. Add does not touch the client texts, so BuildNetworksWireList must run
 * after the last Add.
 */
#include "qen_zav_svc_networks_list.h"

#include <memory>
#include <vector>

#include "qen_ansi_unicode_converter.h"
#include "qen_fileutils.h"
#include "qen_hex.h"
#include "qen_split.h"
#include "qen_syscharset.h"
#include "qen_utf8.h"
#include "qen_zav_utils.h"

namespace {

const std::u16string_view DefaultNetworkTest = u"Test";
const std::u16string_view DefaultNetworkNet01 = u"Net01";

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// The network-list text header: 0x05, '0', the count, CR LF.
void StartListText(std::string &text, int32_t count)
{
  text.assign(1, '\x05');
  text += '0';
  text += IntToStrA(count);
  text += "\r\n";
}

} // namespace

std::string MakeNetworkNameAnsi(std::u16string_view name, std::u16string_view charsetName,
                                std::u16string_view serverCharsetName, void *converterContext)
{
  // The network's own charset wins; when both are empty the name falls back to the low byte of
  // each UTF-16 unit.
  const std::u16string_view charset = charsetName.empty() ? serverCharsetName : charsetName;
  const size_t limit = TZAVNetworksList::MaxNetworkNameAnsiLength;
  if (charset.empty()) {
    std::string bytes = UnicodeToLowBytes(name);
    // One byte per unit, so cutting at 20 bytes never splits a character.
    if (bytes.size() > limit) bytes.resize(limit);
    return bytes;
  }
  TAnsiUnicodeConverter converter;
  converter.AttachContext(converterContext)->SetCharset(charset);
  return UnicodeToAnsiFit(converter, static_cast<int32_t>(limit), name);
}

// ---------------------------------------------------------------------------
// TZAVNetworksList

TZAVNetworksList::TZAVNetworksList(TZAVNetworkFactory *owner, void *converterContext)
    : f_Owner(owner), f_ConverterContext(converterContext)
{
  // Only f_Networks frees its items; the two indexes hold the same pointers.
  f_Networks.SetOwnsObjects(true);
  f_NameIndex.SetCaseSensitive(true);
  // A duplicate key raises here as well, but Add checks both indexes itself before inserting.
  f_NameIndex.SetDuplicates(dupError);
  f_NameIndex.SetSorted(true);
  // The keys are hex digits, so ignoring case still compares the exact bytes.
  f_HexNameIndex.SetCaseSensitive(false);
  f_HexNameIndex.SetDuplicates(dupError);
  f_HexNameIndex.SetSorted(true);
}

TZAVNetworksList::~TZAVNetworksList()
{
  Clear();
}

void TZAVNetworksList::Clear() noexcept
{
  f_NetworkListText.clear();
  f_NetworkListTextUTF8.clear();
  // The indexes are emptied before the items are destroyed, so no index is left holding a freed
  // pointer.
  f_NameIndex.Clear();
  f_HexNameIndex.Clear();
  for (int32_t i = 0; i < f_Networks.Count(); ++i) {
    TZAVNetworksListItem *item = f_Networks.Objects(i);
    if (item->Network != nullptr && f_Owner != nullptr) f_Owner->DestroyNetwork(item->Network);
    item->Network = nullptr;
  }
  f_Networks.Clear();
}

void TZAVNetworksList::Add(TZAVServNetwork *network, const TZAVServNetworkRec &rec)
{
  auto item = std::make_unique<TZAVNetworksListItem>();
  item->Rec = rec;
  item->NameUTF8 = Utf16ToUtf8(rec.Name);
  item->NameAnsi = MakeNetworkNameAnsi(rec.Name, rec.Options.CharsetName, ServerCharsetName,
                                       f_ConverterContext);
  // The count before insertion is the position the item is about to take.
  item->Index = f_Networks.Count();

  // Both indexes are checked before anything is added, so a refused network
  // is in none of them.
  const std::string nameKey = UnicodeToListKey(rec.Name);
  // Example: two 22-character ASCII names that differ only in their last character are both cut to
  // the same 20 bytes, so they get the same hex key and the second one is refused.
  const std::string hexKey = HexEncode(item->NameAnsi);
  int pos = 0;
  if (f_NameIndex.Find(nameKey, pos) || f_HexNameIndex.Find(hexKey, pos)) RaiseStringListDuplicates();

  // Insertion order is name index, list, hex index; each catch below undoes only the steps that
  // already succeeded.
  f_NameIndex.AddObject(nameKey, item.get());
  try {
    f_Networks.AddObject(nameKey, item.get());
    try {
      f_HexNameIndex.AddObject(hexKey, item.get());
    } catch (...) {
      // The slot is nulled first so the owning list does not free the item that the unique_ptr
      // still owns.
      f_Networks.PutObject(f_Networks.Count() - 1, nullptr);
      f_Networks.Delete(f_Networks.Count() - 1);
      throw;
    }
  } catch (...) {
    f_NameIndex.Delete(f_NameIndex.IndexOfObject(item.get()));
    throw;
  }
  // Network is set only after all three insertions succeed, so on failure the network stays with
  // the caller.
  item->Network = network;
  // From here on f_Networks owns the item.
  item.release();
}

const TZAVNetworksListItem *TZAVNetworksList::FindItem(std::u16string_view name) const
{
  int pos = 0;
  // The key is built exactly as in Add.
  if (!f_NameIndex.Find(UnicodeToListKey(name), pos)) return nullptr;
  return f_NameIndex.Objects(pos);
}

const TZAVNetworksListItem *TZAVNetworksList::FindItemNoCase(std::u16string_view name) const
{
  const std::u16string wanted = AsciiUpperCaseU(name);
  // The name index is case-sensitive, so "net01" and "NET01" can both be present; scanning
  // backwards returns the one added later.
  for (int32_t i = f_Networks.Count() - 1; i >= 0; --i) {
    const TZAVNetworksListItem *item = f_Networks.Objects(i);
    if (AsciiUpperCaseU(item->Rec.Name) == wanted) return item;
  }
  return nullptr;
}

TZAVServNetwork *TZAVNetworksList::Find(std::u16string_view name) const
{
  const TZAVNetworksListItem *item = FindItem(name);
  return item != nullptr ? item->Network : nullptr;
}

TZAVServNetwork *TZAVNetworksList::FindNoCase(std::u16string_view name) const
{
  const TZAVNetworksListItem *item = FindItemNoCase(name);
  return item != nullptr ? item->Network : nullptr;
}

void TZAVNetworksList::ForEachNetwork(int32_t mask)
{
  if (f_Owner == nullptr) return;
  for (int32_t i = 0; i < f_Networks.Count(); ++i) {
    TZAVServNetwork *network = f_Networks.Objects(i)->Network;
    if (network != nullptr) f_Owner->SetEffectiveManagersMask(network, mask);
  }
}

namespace {

// Creates the network of Rec (when the list has an owner) and adds it; a
// network the list refuses is destroyed.
void CreateAndAdd(TZAVNetworksList &list, const TZAVServNetworkRec &rec)
{
  TZAVNetworkFactory *owner = list.Owner();
  // Without an owner no network is made, and the item keeps only the record.
  TZAVServNetwork *network = owner != nullptr ? owner->CreateNetwork(rec) : nullptr;
  try {
    list.Add(network, rec);
  } catch (...) {
    // Add raised before taking the network, so it is still ours to destroy.
    if (network != nullptr) owner->DestroyNetwork(network);
    throw;
  }
}

} // namespace

void TZAVNetworksList::LoadDefaults(const TZAVServiceNetOptions &defaults)
{
  TZAVServNetworkRec rec;
  InitServNetworkRec(rec);
  rec.Name = DefaultNetworkTest;
  InitNetworkOptions(defaults, rec.Options);
  rec.Options.Parrot.ParrotEnable = true;
  rec.Options.Parrot.ParrotStartStopEnable = true;
  CreateAndAdd(*this, rec);

  // The record is reset so that Test's parrot settings do not carry over to Net01.
  InitServNetworkRec(rec);
  rec.Name = DefaultNetworkNet01;
  InitNetworkOptions(defaults, rec.Options);
  CreateAndAdd(*this, rec);

  BuildNetworksWireList();
}

void TZAVNetworksList::BuildNetworksWireList()
{
  // Example: three networks with one hidden give "\x05", "0", "2", CR LF, followed by the two
  // visible names.
  int32_t visible = 0;
  for (int32_t i = 0; i < f_Networks.Count(); ++i) {
    if (!f_Networks.Objects(i)->Rec.Options.Hidden) ++visible;
  }
  StartListText(f_NetworkListText, visible);
  // Both texts share the same header.
  f_NetworkListTextUTF8 = f_NetworkListText;
  for (int32_t i = 0; i < f_Networks.Count(); ++i) {
    const TZAVNetworksListItem *item = f_Networks.Objects(i);
    if (item->Rec.Options.Hidden) continue;
    f_NetworkListText += item->NameAnsi;
    f_NetworkListText += "\r\n";
    f_NetworkListTextUTF8 += item->NameUTF8;
    f_NetworkListTextUTF8 += "\r\n";
  }
}

// ---------------------------------------------------------------------------
// The networks file

bool ParseNetworkFileLine(const TZAVServiceNetOptions &defaults, std::string_view line,
                          TZAVServNetworkRec &rec, void *converterContext)
{
  std::string field;
  if (!ExtractFieldA(line, '|', 1, field)) return false;
  std::u16string name = TrimU(Utf8ToUtf16(field));
  // Example: in a 40-unit name whose 32nd unit is a high surrogate, 31 units are kept; trimming
  // again removes any blank the cut exposes.
  if (name.size() > static_cast<size_t>(TZAVNetworksList::MaxNetworkNameLength)) {
    size_t cut = TZAVNetworksList::MaxNetworkNameLength;
    // Never keep half of a surrogate pair.
    if (IsHighSurrogate(name[cut - 1])) --cut;
    name.resize(cut);
    name = TrimU(name);
  }
  if (name.empty()) return false;

  rec.Name = name;
  // Options start from the defaults, and field 2 overrides them.
  InitNetworkOptions(defaults, rec.Options);
  if (ExtractFieldA(line, '|', 2, field)) {
    try {
      ParseNetworkOptions(defaults, Utf8ToUtf16(field), rec.Options, converterContext);
    } catch (...) {
      ReRaise(u"Network: \"" + name + u"\": ");
    }
  }
  return true;
}

void LoadNetworksFile(TZAVNetworksList &list, const TZAVServiceNetOptions &defaults,
                      std::u16string_view fileName, void *converterContext)
{
  try {
    list.Clear();
    // The buffer is declared before the file, so it is destroyed after the file that reads through
    // it.
    std::vector<char> buffer(TZAVNetworksList::FileBufferSize);
    TTextFile file;
    TextFileResetChecked(file, UnicodeToSystemCharset(fileName), buffer.data(),
                         static_cast<int32_t>(buffer.size()));
    try {
      std::string raw;
      TZAVServNetworkRec rec;
      int32_t lineNo = 0;
      while (!file.Eof()) {
        TextFileReadLine(file, raw);
        ++lineNo;
        try {
          std::string_view line(raw);
          if (lineNo == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
          const std::string trimmed = TrimA(line);
          if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
          // The record is reset for each line so nothing from the previous line carries over.
          InitServNetworkRec(rec);
          if (!ParseNetworkFileLine(defaults, trimmed, rec, converterContext)) continue;
          try {
            CreateAndAdd(list, rec);
          } catch (...) {
            ReRaise(u"Network: \"" + rec.Name + u"\": ");
          }
        } catch (...) {
          ReRaise(u"Line " + IntToStrU(lineNo) + u": ");
        }
      }
      TextFileClose(file);
    } catch (...) {
      TextFileClose(file);
      // Any failure leaves the list empty, and the outer catch adds the file prefix.
      list.Clear();
      throw;
    }
    // The texts are built only after every line has loaded.
    list.BuildNetworksWireList();
  } catch (...) {
    ReRaise(u"Network file \"" + std::u16string(fileName) + u"\": ");
  }
}

void TestLoadNetworksFile(const TZAVServiceNetOptions &defaults, std::u16string_view fileName,
                          void *converterContext)
{
  TZAVNetworksList list(nullptr, converterContext);
  // Without this, the test would compute 8-bit names and hex-duplicate checks differently from the
  // running server.
  list.ServerCharsetName = defaults.CharsetName;
  LoadNetworksFile(list, defaults, fileName, converterContext);
}

// ---------------------------------------------------------------------------
// Fields of the list files

int32_t ParseHexField(std::string &result, const char *p, int32_t len)
{
  result.clear();
  TrimBuf(p, len);
  // Each decoded byte needs two digits, so len/2 bounds the output; a single digit returns 0 with
  // an empty result.
  const int32_t half = len / 2;
  if (half == 0) return 0;
  std::string bytes(static_cast<size_t>(half), '\0');
  const int32_t got = HexDecodeLoose(bytes.data(), p, len);
  if (got < 0) return -1;
  // The result keeps only the byte count the decoder reports.
  bytes.resize(static_cast<size_t>(got));
  result = std::move(bytes);
  return got;
}

int32_t ParseClientTypeField(TZAVClientType &result, const char *p, int32_t len)
{
  // Set first, so every failure path leaves clt_PC.
  result = clt_PC;
  TrimBuf(p, len);
  Int32 value = 0;
  if (len <= 0 || !TryBufToInt(p, len, value) || value < 0 || value > 2) return -1;
  result = static_cast<TZAVClientType>(value);
  return value;
}

int32_t DecimalDigitCount(int32_t value)
{
  int32_t digits = 1;
  // Example: 1234 divides to 123, 12 and 1, giving 4; a negative value skips the loop and gives 1.
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}
