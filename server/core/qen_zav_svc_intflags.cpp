/*
 * Reads the internal-flags file into one client-ID-keyed list for all networks and one list per
 * network index, and supplies the flag-word parser and list comparison that go with it.
 * LoadFromFile pulls lines from a file collector and skips blank and comment lines.
 * ParseIntFlagsLine splits each remaining line into key, network and flag words, and Store files
 * the record in its network's list, or the shared one, replacing an earlier entry of the same key.
 * Callers then take the lists out with TakeServerList or TakeNetworkList and free lists and object
 * through the Dispose functions.
 */
#include "qen_zav_svc_intflags.h"

#include <memory>

#include "qen_collector_socket.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_networks_list.h"

// Rows are tried in this order and the first whose minimum prefix matches wins; e.g.
// "IGNORECLIENTS" (13 characters) fails the MESSAGES row at its 13th character and then matches
// the SOUNDS row.
const _int_flag_conv_rec_a ZAVIntFlagWords[ZAVIntFlagWordCount] = {
    {"IGNORECLIENTMESSAGES", 13, 0x08}, {"IGNORECLIENTSOUNDS", 13, 0x04}, {"IGNORECLIENTDATA", 13, 0x0C},
    {"NOSERVERMESSAGES", 9, 0x01},      {"NOSERVERSOUNDS", 9, 0x02},      {"NOSERVERDATA", 9, 0x03},
    {"AGGREGATELIST", 2, 0x10},         {"NOLIST", 3, 0x20},              {"DUMMY", 2, 0x0F},
    {"SVX", 2, 0x21}};

namespace {

inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
// Control bytes of a line: below 9 and 10 to 31 (a tab is not one).
inline bool IsControl(char c)
{
  // The cast keeps bytes of 128 and above from turning negative, so UTF-8 bytes are never taken
  // for control bytes.
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 9 || (u >= 10 && u < 32);
}
// Only a to z change; every other byte, non-ASCII included, passes through as it is.
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Parses one line (not a comment) into Rec.Key, Rec.Network, Rec.Flags and
// Rec.NotFlags. Raises "Invalid line format", "Invalid flag(s)" or
// "Unknown network: <name>".
void ParseIntFlagsLine(const TZAVNetworksList &networks, char *p, int32_t n, TZAVSVCInternalFlagsCfgRec &rec)
{
  int32_t i = 0;
  while (i < n && IsBlankOrTab(p[i])) ++i;

  // Field 1: the key.
  const int32_t keyStart = i;
  while (i < n && static_cast<unsigned char>(p[i]) > 32 && p[i] != '#' && p[i] != ';') ++i;
  const int32_t keyLen = i - keyStart;
  // The key must be non-empty and end at a blank or tab, so "abc#x" or a line holding only a key
  // is refused.
  if (keyLen == 0 || i >= n || !IsBlankOrTab(p[i])) RaiseInvalidLineFormat();
  while (i < n && IsBlankOrTab(p[i])) ++i;
  // After the blanks a control byte or the end of the line is an error, because the network and
  // flags are still required.
  if (i < n && IsControl(p[i])) RaiseInvalidLineFormat();
  if (i >= n) RaiseInvalidLineFormat();

  // Field 2: the network.
  bool allNetworks = false;
  std::string name;
  // A '*' counts as "all networks" only when it stands alone, so "*net" is read as a bare network
  // name.
  if (p[i] == '*' && (i + 1 >= n || IsBlankOrTab(p[i + 1]))) {
    allNetworks = true;
    ++i;
  } else if (p[i] == '"') {
    ++i;
    for (;;) {
      if (i >= n) RaiseInvalidLineFormat();  // no closing quote
      const char c = p[i];
      if (c == '"') {
        // Inside quotes a doubled quote yields one quote, e.g. "My ""Net""" gives the name My
        // "Net"; '#', ';' and control bytes are refused there as well.
        if (i + 1 < n && p[i + 1] == '"') {
          name += '"';
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      if (c == '#' || c == ';' || IsControl(c)) RaiseInvalidLineFormat();
      name += c;
      ++i;
    }
  } else {
    while (i < n && !IsBlankOrTab(p[i])) {
      const char c = p[i];
      if (c == '#' || c == ';' || IsControl(c)) RaiseInvalidLineFormat();
      name += c;
      ++i;
    }
  }
  // The limit is checked on the UTF-8 bytes collected, after quote pairs have been collapsed.
  if (name.size() > static_cast<size_t>(TZAVSVCIntFlagsCfgObject::MaxNetworkNameLength))
    RaiseInvalidLineFormat();
  // The network must be followed by a tab or blank, and then the flags.
  if (i >= n || !IsBlankOrTab(p[i])) RaiseInvalidLineFormat();

  // Key: a client ID as written, otherwise the ID of the e-mail address.
  if (ZAVSourceIdIsValidBuf(p + keyStart, keyLen))
    rec.Key.assign(p + keyStart, static_cast<size_t>(keyLen));
  else
    rec.Key = ZAVSourceIdFromData(p + keyStart, keyLen);

  // Reset here so that a '*' line leaves the record pointing to no network, which Store reads as
  // the shared list.
  rec.Network = nullptr;
  if (!allNetworks) {
    // Network names are looked up in UTF-16, so the UTF-8 name is converted first; a miss raises
    // with the converted name.
    const std::u16string text = Utf8ToUtf16(name);
    rec.Network = FindNetworkByName(networks, text);
    if (rec.Network == nullptr) throw Exception(u"Unknown network: " + text);
  }

  TZAVSVCIntFlagsParseResult flags;
  // Parsing starts at the blank after the network and blanks bytes of the collector's line in
  // place, which is harmless because key and name were already copied.
  ParseIntFlags(p + i, n - i, flags);
  // A line needs at least one known word and no unknown one; "NOL xyz" is refused as a whole
  // rather than keeping NOL.
  if (flags.KnownCount == 0 || flags.UnknownCount != 0) RaiseInvalidFlags();
  rec.Flags = flags.Flags;
  rec.NotFlags = flags.NotFlags;
}

std::u16string LinePrefix(int32_t lineNo)
{
  return u"line " + IntToStrU(lineNo) + u": ";
}

} // namespace

// ---------------------------------------------------------------------------
// TZAVSVCIntFlagsCfgObject

TZAVSVCIntFlagsCfgObject::TZAVSVCIntFlagsCfgObject(int32_t networkCount, std::u16string fileName)
    : f_FileName(std::move(fileName))
{
  try {
    f_ServerList = new TZAVSVCIntFlagsList(false);
    // A negative count is treated as zero, so no per-network lists are made.
    const int32_t count = networkCount > 0 ? networkCount : 0;
    f_NetLists.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) f_NetLists.push_back(new TZAVSVCIntFlagsList(false));
  } catch (...) {
    DisposeNetIntFlagsList(f_ServerList);
    for (TZAVSVCIntFlagsList *&list : f_NetLists) DisposeNetIntFlagsList(list);
    throw;
  }
}

TZAVSVCIntFlagsCfgObject::~TZAVSVCIntFlagsCfgObject()
{
  DisposeNetIntFlagsList(f_ServerList);
  for (TZAVSVCIntFlagsList *&list : f_NetLists) DisposeNetIntFlagsList(list);
}

// After this the destructor no longer frees the shared list; the caller owns it and its entries.
TZAVSVCIntFlagsList *TZAVSVCIntFlagsCfgObject::TakeServerList() noexcept
{
  TZAVSVCIntFlagsList *list = f_ServerList;
  f_ServerList = nullptr;
  return list;
}

TZAVSVCIntFlagsList *TZAVSVCIntFlagsCfgObject::TakeNetworkList(int32_t index)
{
  // at() throws on a bad index before the slot is cleared, so a bad call changes nothing.
  TZAVSVCIntFlagsList *list = f_NetLists.at(index);
  f_NetLists[index] = nullptr;
  return list;
}

void TZAVSVCIntFlagsCfgObject::Store(const TZAVSVCInternalFlagsCfgRec &rec)
{
  // A null network selects the shared list; otherwise the network's Index picks the list, with
  // at() throwing when it is out of range.
  TZAVSVCIntFlagsList *list = rec.Network == nullptr ? f_ServerList : f_NetLists.at(rec.Network->Index);
  // A list that was already taken out receives nothing; the line is dropped silently.
  if (list == nullptr) return;
  auto entry = std::make_unique<TZAVSVCInternalFlagsStore>();
  entry->Key = rec.Key;
  entry->Flags = rec.Flags;
  entry->NotFlags = rec.NotFlags;
  int pos = 0;
  // A repeated key replaces the earlier entry, so the last line for a key wins; on a miss the
  // entry goes in at the pos Find reported.
  if (list->Find(rec.Key, pos)) {
    delete list->Object(pos);
    list->SetObject(pos, entry.release());
  } else {
    list->InsertAt(pos, rec.Key, entry.get());
    // The pointer is released only after InsertAt has returned, so an InsertAt that throws still
    // leaves the entry freed by the unique_ptr.
    entry.release();
  }
}

TZAVSVCIntFlagsCfgObject *TZAVSVCIntFlagsCfgObject::LoadFromFile(const TZAVNetworksList &networks,
                                                                 std::u16string_view fileName)
{
  // The object is held by a unique_ptr until the end, so any exception frees every list read so
  // far.
  auto object = std::make_unique<TZAVSVCIntFlagsCfgObject>(networks.Count(), std::u16string(fileName));
  TCollectorFile collector(UnicodeToSystemCharset(fileName), FileBufferSize);
  collector.TooLongPolicy = ctlp_Report;
  collector.DefaultTimeout = -1;  // a file never times out
  TZAVSVCInternalFlagsCfgRec rec;
  int32_t lineNo = 0;
  try {
    for (;;) {
      const TCollectorResult result = collector.CollectLineInPlace(MaxLineLength, GetTick32());
      if (result == colr_EOF) break;
      if (result != colr_Ready) {
        // The line being read could not be read: nothing of the file counts.
        std::u16string message;
        if (result == colr_TooLong)
          message = CollectorTooLongMessage();
        else if (result == colr_Error)
          message = u"Read error: " + collector.ErrorText;
        else
          message = u"Read error";
        // This throw lies outside the per-line handler, so it gets exactly one "line n: " prefix,
        // counted for the line that could not be read.
        throw ECollectorFileError(LinePrefix(lineNo + 1) + message);
      }
      ++lineNo;
      try {
        char *p = collector.Item;
        int32_t n = collector.ItemLen;
        // A UTF-8 byte order mark is dropped from the first line only, e.g. a first line of only
        // the mark becomes empty and is skipped.
        if (lineNo == 1 && n > 2 && static_cast<unsigned char>(p[0]) == 0xEF &&
            static_cast<unsigned char>(p[1]) == 0xBB && static_cast<unsigned char>(p[2]) == 0xBF) {
          p += 3;
          n -= 3;
        }
        int32_t i = 0;
        while (i < n && IsBlankOrTab(p[i])) ++i;
        if (i >= n || p[i] == '#' || p[i] == ';') continue;
        // The record is reset on every line so that no field of an earlier line carries over.
        rec = TZAVSVCInternalFlagsCfgRec();
        rec.LineNo = lineNo;
        ParseIntFlagsLine(networks, p, n, rec);
        object->Store(rec);
      } catch (...) {
        // Any error while parsing or storing a line is raised again with that line's number in
        // front of it.
        ReRaise(LinePrefix(lineNo));
      }
    }
  } catch (...) {
    // The collector is closed on both the error path and the normal path.
    collector.Close();
    throw;
  }
  collector.Close();
  return object.release();
}

void DisposeNetIntFlagsList(TZAVSVCIntFlagsList *&list) noexcept
{
  // Null is accepted, and the reference is set to null afterwards, so calling this twice is
  // harmless.
  if (list == nullptr) return;
  // The entries are freed before the list because the list does not delete its objects by itself.
  list->FreeObjects();
  delete list;
  list = nullptr;
}

void DisposeIntFlagsCfgObject(TZAVSVCIntFlagsCfgObject *&object) noexcept
{
  delete object;
  object = nullptr;
}

// ---------------------------------------------------------------------------
// Flag words

bool FindIntFlag(const char *p, int32_t len, uint32_t &bits)
{
  for (const _int_flag_conv_rec_a &row : ZAVIntFlagWords) {
    // A word shorter than the row's minimum is skipped, and characters past the minimum are never
    // compared: "AGGR" and "AGXY" both match AGGREGATELIST through "AG".
    if (len < row.MinLength) continue;
    bool equal = true;
    for (int32_t i = 0; i < row.MinLength; ++i) {
      if (AsciiUpper(p[i]) != row.Name[static_cast<size_t>(i)]) {
        equal = false;
        break;
      }
    }
    if (equal) {
      bits = row.Bits;
      return true;
    }
  }
  return false;
}

void ParseIntFlags(char *p, int32_t len, TZAVSVCIntFlagsParseResult &result)
{
  // The result is cleared first, so an empty or null buffer yields all counts and bits at zero.
  result = TZAVSVCIntFlagsParseResult();
  if (p == nullptr || len <= 0) return;
  int32_t n = len;
  // E.g. "noServerM, !ignoreclientsounds" becomes "NOSERVERM   !IGNORECLIENTSOUNDS": two words
  // with Flags 0x05 and NotFlags 0x04.
  for (int32_t i = 0; i < len; ++i) {
    char &c = p[i];
    if (c == '#' || c == ';') {
      n = i;
      break;
    }
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (!(c == '!' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
      c = ' ';
  }

  int32_t i = 0;
  for (;;) {
    while (i < n && p[i] == ' ') ++i;
    if (i >= n) break;
    bool negated = false;
    // Blanks may follow the '!', so "! NOL" still negates; a '!' with nothing after it ends the
    // loop without counting a word.
    if (p[i] == '!') {
      negated = true;
      ++i;
      while (i < n && p[i] == ' ') ++i;
      if (i >= n) break;  // a '!' at the end
    }
    const int32_t start = i;
    while (i < n && p[i] != ' ') ++i;
    ++result.WordCount;
    uint32_t bits = 0;
    if (FindIntFlag(p + start, i - start, bits)) {
      result.Flags |= bits;
      // A negated word sets its bits in both masks, so NotFlags is always a subset of Flags.
      if (negated) result.NotFlags |= bits;
      ++result.KnownCount;
    } else {
      ++result.UnknownCount;
    }
  }
}

const TZAVNetworksListItem *FindNetworkByName(const TZAVNetworksList &networks, std::u16string_view name)
{
  const TZAVNetworksListItem *item = networks.FindItem(name);
  // The exact name takes precedence; the case-insensitive lookup runs only when it finds nothing.
  if (item == nullptr) item = networks.FindItemNoCase(name);
  return item;
}

void DiffIntFlagLists(const TZAVSVCIntFlagsList *oldList, const TZAVSVCIntFlagsList *newList,
                      TZAVSVCIntFlagsList &result)
{
  int pos = 0;
  if (oldList != nullptr) {
    for (int i = 0; i < oldList->Count(); ++i) {
      const TZAVSVCInternalFlagsStore *was = oldList->Object(i);
      const TZAVSVCInternalFlagsStore *now = nullptr;
      if (newList != nullptr && newList->Find(oldList->Key(i), pos)) now = newList->Object(pos);
      // A missing or null entry on either side counts as a difference; e.g. old {A:1, B:2} and new
      // {B:3, C:1} add A and B here and C in the second loop.
      const bool differs = now == nullptr || was == nullptr || now->Flags != was->Flags ||
                           now->NotFlags != was->NotFlags;
      if (differs) result.AddOrGet(oldList->Key(i), nullptr);
    }
  }
  if (newList != nullptr) {
    for (int i = 0; i < newList->Count(); ++i) {
      // Only keys absent from the old list are added here, so this loop never repeats a key added
      // by the first one.
      if (oldList == nullptr || !oldList->Find(newList->Key(i), pos)) result.AddOrGet(newList->Key(i), nullptr);
    }
  }
}

void RaiseInvalidFlags()
{
  throw Exception(u"Invalid flag(s)");
}

void RaiseInvalidLineFormat()
{
  throw Exception(u"Invalid line format");
}
