// What the admins, mutes and blocks, and access-rights lists share: the view
// of the network and of a client connection the lists work with, the field
// readers of their list-file lines, the file readers (over a file collector,
// and over a buffered text file for the rereads and the small files) with
// the chain of records they fill, the exact-length line builder, the
// operations on the live indexes, the walk that merges a reread file into a
// live list, and the header of every generated list file. Where the lists
// differ on purpose (byte-order mark, ';' comments, "u0" times, malformed
// UTF-8 forms, over-long lines) the caller says which rule holds.
//
// A list file holds one entry per line, fields separated by '|'; texts are
// hex pairs of their bytes (8-bit and UTF-8 forms side by side), times "u"
// and Unix seconds. Readers never stop at a bad line: they drop it and set
// the caller's Changed flag, so that the file is written again in the
// current form.
//
// Everything here runs on the thread that owns the lists it touches and
// keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "qen_strbld.h"
#include "qen_types.h"
#include "qen_zav_classes.h"
#include "qen_zav_keys.h"
#include "qen_zav_types.h"

// The 65-byte header every generated list file begins with.
inline constexpr std::string_view ZAVSVCListFileHeader =
    "# This file was created automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n";

// Longest line the list readers take (without its line end).
inline constexpr Int32 ZAVSVCListMaxLineLength = 2048;
// Buffer of the list readers.
inline constexpr Int32 ZAVSVCListReadBufferSize = 16384;

// Latest Unix time a list file may carry (9999-12-31 23:59:59 UTC): a
// later start time is refused, so that start + duration always fits.
inline constexpr Int64 ZAVSVCListMaxUnixTime = 253402300799;

// ---------------------------------------------------------------------------
// The network as its lists see it. The network owns its list indexes and
// implements this view; an entry keeps a reference to it (not owned).

class TZAVSVCListNetwork {
 public:
  virtual ~TZAVSVCListNetwork() = default;

  // The network's name in UTF-8, trimmed: field 0 of every line its entries
  // write.
  virtual const std::string &ListNetNameUTF8() const = 0;
  // The server's current Unix time (seconds, refreshed by the heartbeat).
  virtual Int64 ListUnixTime() const = 0;
  // The server's RereadCompareAttr setting.
  virtual bool ListRereadCompareAttr() const = 0;
  // The network's LevelMuteBlock and ExactMuteBlock options.
  virtual bool ListLevelMuteBlock() const = 0;
  virtual bool ListExactMuteBlock() const = 0;

  // When the ID is online here, its connection is ended with the cause
  // zsdc_ChangeRole.
  virtual void TerminateContextOnChangeAttributesIfConnected(const std::string &clientId) = 0;
  // When the ID is online here and not a network or server owner, its
  // connection is ended with the cause zsdc_AdminBlock.
  virtual void TerminateContextOnBlockIfConnected(const std::string &clientId) = 0;
  // Mutes an online client that is not muted yet.
  virtual void AutoMuteClient(const std::string &clientId) = 0;
  // Unmutes an online muted client.
  virtual void AutoUnmuteClient(const std::string &clientId) = 0;
};

// The network's name in UTF-8, empty without a network.
const std::string &ZAVSVCListNetName(const TZAVSVCListNetwork *network);

// ---------------------------------------------------------------------------
// The attributes of a client connection that the lists copy and compare.

struct TZAVSVCClientAttrs {
  std::string ID;                // client ID, 24 characters
  std::string EMail;             // e-mail address, bytes as sent
  std::string NN, CT, BC, ON;    // country, city, band and channel, call sign: 8-bit
  std::string NNU, CTU, BCU, ONU;  // the same in UTF-8
  TZAVClientType ClientType = clt_PC;
  bool Unicode = false;          // the client sent valid UTF-8 attributes
  TZAVClientPrivilege Privilege = clpr_USER;  // in the client's network
};

// The client that made a list command, as it was when the command was
// taken: its attributes and privilege, and its call sign and e-mail address
// as a log line shows them.
struct TZAVSVCCommandMaker {
  TZAVSVCClientAttrs Attrs;
  std::u16string LogCallsign, LogEMail;
};

// The eight attribute texts and the client type of A and B (list data or a
// client connection) are equal.
template <class A, class B>
bool ZAVSVCSameAttrs(const A &a, const B &b)
{
  return a.NN == b.NN && a.CT == b.CT && a.BC == b.BC && a.ON == b.ON && a.NNU == b.NNU && a.CTU == b.CTU &&
         a.BCU == b.BCU && a.ONU == b.ONU && a.ClientType == b.ClientType;
}

// Copies the client's eight attribute texts, client type and Unicode flag
// into list data.
template <class TData>
void ZAVSVCCopyClientAttrs(TData &d, const TZAVSVCClientAttrs &c)
{
  d.NN = c.NN;
  d.CT = c.CT;
  d.BC = c.BC;
  d.ON = c.ON;
  d.NNU = c.NNU;
  d.CTU = c.CTU;
  d.BCU = c.BCU;
  d.ONU = c.ONU;
  d.ClientType = c.ClientType;
  d.Unicode = c.Unicode;
}

// ---------------------------------------------------------------------------
// Field readers of list-file lines. Each takes one field as SplitFields
// cut it.

// Cuts a line at '|' into Fields (SplitFields; slices beyond the line are
// empty): the number of fields found, below 0 for a control byte.
template <size_t N>
int32_t ZAVSVCListSplitLine(const char *p, Int32 len, TFieldSlice (&fields)[N])
{
  TFieldSplitRec split;
  split.Data = p;
  split.Fields = fields;
  split.Len = len;
  split.MaxFields = int32_t(N);
  split.Separator = '|';
  return SplitFields(split);
}

// Field 0: trimmed of bytes 0..32, not empty, well-formed UTF-8; Name := the
// decoded text. False rejects the line.
bool ZAVSVCListParseNetwork(const TFieldSlice &field, std::u16string &name);

// A client ID field: trimmed, 22 or 24 characters, normalised (which may
// rewrite it and set Changed). False when it is not usable.
bool ZAVSVCListParseClientId(const TFieldSlice &field, std::string &id, bool &changed);

// A hex text field (ParseHexField): a bad field, or decoded bytes holding a
// byte below 32 (which would break the lines sent to clients), give False.
bool ZAVSVCListParseText(const TFieldSlice &field, std::string &text);

// A time field, trimmed: empty is 0; 'u' or 'U' and a signed decimal: a
// value above 0 is taken, an unreadable one gives 0 and sets Changed, 0 or a
// negative value gives 0 and sets Changed (0 itself does not when
// ZeroIsValid); a 17-digit local-time stamp is converted (0 when it does
// not read or lies before 1970) and always sets Changed; anything else gives
// 0 and sets Changed.
Int64 ZAVSVCListParseTime(const TFieldSlice &field, bool zeroIsValid, bool &changed);

// A client-type field (ParseClientTypeField): False when it is missing or
// not 0..2.
bool ZAVSVCListParseClientType(const TFieldSlice &field, TZAVClientType &type);

// The fields from F on as hex texts (ZAVSVCListParseText), one field for
// each text in order: False at the first bad one.
bool ZAVSVCListParseTexts(const TFieldSlice *f, std::initializer_list<std::string *> texts);

// True when every non-empty text is well-formed UTF-8; Any := at least one
// is non-empty.
bool ZAVSVCListUtf8Valid(const std::string *const texts[], int count, bool &any);

// Sets the Unicode flag of list data whose UTF-8 forms NNU, CTU, BCU and ONU
// were read: True when at least one is present and every present one is
// well-formed. When one is malformed they stay as read, or with DropBad all
// four are cleared and Changed is set; the result is True when they were
// dropped.
template <class TData>
bool ZAVSVCListCheckUtf8Forms(TData &d, bool dropBad, bool &changed)
{
  const std::string *const u[4] = {&d.NNU, &d.CTU, &d.BCU, &d.ONU};
  bool any = false;
  const bool valid = ZAVSVCListUtf8Valid(u, 4, any);
  d.Unicode = any && valid;
  if (valid || !dropBad) return false;
  d.NNU.clear();
  d.CTU.clear();
  d.BCU.clear();
  d.ONU.clear();
  changed = true;
  return true;
}

// ---------------------------------------------------------------------------
// What the list readers of this thread read while a tally exists (the
// innermost one counts): lines taken as entries (an entry dropped as
// expired counts) and lines refused. A file with refused lines and no
// entry is no list file.

class TZAVSVCListReadTally {
 public:
  TZAVSVCListReadTally() noexcept;
  ~TZAVSVCListReadTally();
  TZAVSVCListReadTally(const TZAVSVCListReadTally &) = delete;
  TZAVSVCListReadTally &operator=(const TZAVSVCListReadTally &) = delete;

  Int64 Entries = 0;
  Int64 Refused = 0;
  bool NoList() const noexcept { return Refused > 0 && Entries == 0; }

 private:
  TZAVSVCListReadTally *f_Outer;
};

// A line of the file being read was taken (Entry) or refused; counted by
// the current tally, if any.
void ZAVSVCListTallyLine(bool entry) noexcept;

// ---------------------------------------------------------------------------
// File reader over a file collector (the start readers).

// Reads the file (name converted to the system character set) through a
// file collector with a 16384-byte buffer, one line of at most 2048 bytes
// at a time; an unterminated last line counts. Line 1 loses a UTF-8
// byte-order mark; leading bytes 0..32 are skipped; empty lines and lines
// beginning with '#' or ';' are skipped; BomSetsChanged: the byte-order mark
// sets Changed. A longer line is one rejected line:
// it is skipped up to its LF and sets Changed. Every other line goes to
// Handle, which returns False for a rejected line (Changed is then set). A
// read error raises ECollectorFileError "line <n>: Read error: <text>", so a
// file read only in part never passes for the whole list. An exception while a line is handled
// leaves with "line <n>: " in front of its message; opening errors leave as
// they are.
void ZAVSVCListReadFile(std::u16string_view fileName, bool &changed, bool bomSetsChanged,
                        const std::function<bool(const char *p, Int32 n)> &handle);

// Reads the file (name converted to the system character set) as a
// buffered text file with a buffer of BufferSize bytes, line by line through
// the caller's builder (StringBldAReadLnLimited: LF ends a line, a CR before
// it is dropped). Line 1 loses a UTF-8 byte-order mark without setting
// Changed; leading bytes 0..32 are skipped; empty lines and lines beginning
// with '#' are skipped (a ';' line is handled like any other). A line longer
// than 2048 bytes is one rejected line (Changed is set), or with
// CutLongLines its first 2048 bytes are handled. Every other line goes to
// Handle, which returns False for a rejected line (Changed is then set).
// Opening and read errors raise as they are; an exception while a line is
// handled leaves with "line <n>: " in front of its message.
void ZAVSVCListReadTextFile(TStringBldA &sb, std::u16string_view fileName, Int32 bufferSize, bool cutLongLines,
                            bool &changed, const std::function<bool(const char *p, Int32 n)> &handle);

// Skips a UTF-8 byte-order mark at the start of the area: True when there
// was one.
bool ZAVSVCListSkipByteOrderMark(const char *&p, Int32 &n) noexcept;

// Prepends "line <n>: " to the exception being handled and raises it again
// (call in a catch block only).
[[noreturn]] void ZAVSVCListReRaiseLine(Int32 lineNo);

// ---------------------------------------------------------------------------
// Line building: every text form is built in one allocation of its exact
// length.

// Bytes of a tagged field (tag, hex-length, data) for Len data bytes.
Int32 ZAVSVCTaggedFieldSize(Int32 len) noexcept;
// Bytes of "<XX>" value "</XX>".
inline Int32 ZAVSVCTagItemSize(Int32 len) noexcept { return len + 9; }
// Decimal digits (and sign) of V.
Int32 ZAVSVCDecimalSize(Int64 v) noexcept;
// A two-character tag as the tag writers take it.
constexpr uint16_t ZAVSVCTag(char a, char b) { return uint16_t(uint8_t(a) | (uint8_t(b) << 8)); }

// A string of a fixed length written front to back; Finish checks that
// exactly that length was written.
class TZAVSVCLineBuf {
 public:
  explicit TZAVSVCLineBuf(Int32 size);
  void Char(char c);
  void Bytes(std::string_view s);
  void Hex(std::string_view s);
  // Each text as hex followed by '|'.
  void HexFields(std::initializer_list<std::string_view> texts);
  void Decimal(Int64 v);
  void Tag(uint16_t tag, std::string_view value);
  void TagChar(uint16_t tag, char c);
  void Tagged(char tag, std::string_view value);
  // A tagged field holding the decimal digits of V.
  void TaggedDecimal(char tag, Int64 v);
  void CRLF();
  std::string Finish();

 private:
  std::string f_S;
  char *f_P;
  const char *f_End;
};

// Bytes of a tagged field holding the decimal digits of V.
inline Int32 ZAVSVCTaggedDecimalSize(Int64 v) noexcept { return ZAVSVCTaggedFieldSize(ZAVSVCDecimalSize(v)); }
// "u" and the decimal seconds; nothing for 0.
inline Int32 ZAVSVCTimeFieldSize(Int64 t) noexcept { return t != 0 ? 1 + ZAVSVCDecimalSize(t) : 0; }
void ZAVSVCPutTimeField(TZAVSVCLineBuf &b, Int64 t);

// The tagged-field line of an admins or rights entry: '1' or '0' for
// Unicode, Second, the texts sent (the UTF-8 forms when Unicode) as fields
// '5', '6', '3' and '2', the entry's ID or address as field IdTag, its time
// as field 'C' when it has one, CR LF.
template <class TData>
std::string ZAVSVCAttrsTlvLine(const TData &d, char second, char idTag, std::string_view id)
{
  const std::string &nn = d.Unicode ? d.NNU : d.NN;
  const std::string &ct = d.Unicode ? d.CTU : d.CT;
  const std::string &bc = d.Unicode ? d.BCU : d.BC;
  const std::string &on = d.Unicode ? d.ONU : d.ON;
  TZAVSVCLineBuf tlv(2 + ZAVSVCTaggedFieldSize(Int32(nn.size())) + ZAVSVCTaggedFieldSize(Int32(ct.size())) +
                     ZAVSVCTaggedFieldSize(Int32(bc.size())) + ZAVSVCTaggedFieldSize(Int32(on.size())) +
                     ZAVSVCTaggedFieldSize(Int32(id.size())) + (d.Time > 0 ? ZAVSVCTaggedDecimalSize(d.Time) : 0) +
                     2);
  tlv.Char(d.Unicode ? '1' : '0');
  tlv.Char(second);
  tlv.Tagged('5', nn);
  tlv.Tagged('6', ct);
  tlv.Tagged('3', bc);
  tlv.Tagged('2', on);
  tlv.Tagged(idTag, id);
  if (d.Time > 0) tlv.TaggedDecimal('C', d.Time);
  tlv.CRLF();
  return tlv.Finish();
}

// ---------------------------------------------------------------------------
// Live entries. A network keeps a list in a key index (binary mode, owning
// the entries) and, where the caller passes one, a time index over the same
// entries. An entry (TEntry) holds its file data in Data and is built with
// its network; FillFromData copies data in and rebuilds its lines.

// Where a list's data keeps its key (the key index's key) and its time (the
// time index's key; of two records for one key the later time wins).
template <class TData>
struct TZAVSVCListFields {
  std::string TData::*Key;
  Int64 TData::*Time;
};

// Inserts a new entry at Pos of the key index (where Find placed it) and
// into the time index; when the time index fails, the key index is restored
// and the entry freed.
template <class TEntry, class TData>
void ZAVSVCInsertEntry(TZAVSortedAnsiStringList<TEntry> &byKey, TZAVSortedInt64NotUniqList<TEntry> *byTime, int pos,
                       std::unique_ptr<TEntry> e, TZAVSVCListFields<TData> fields)
{
  byKey.InsertAt(pos, e->Data.*fields.Key, e.get());
  if (byTime) {
    try {
      byTime->Add(e->Data.*fields.Time, e.get());
    } catch (...) {
      byKey.Delete(pos);
      throw;
    }
  }
  e.release();
}

// Refills a live entry from file data and keeps the time index in step.
template <class TEntry, class TData>
void ZAVSVCRefillEntry(TEntry *e, const TData &data, TZAVSortedInt64NotUniqList<TEntry> *byTime,
                       TZAVSVCListFields<TData> fields)
{
  const Int64 oldTime = e->Data.*fields.Time;
  e->FillFromData(data);
  if (byTime && e->Data.*fields.Time != oldTime) byTime->ChangeKey(e->Data.*fields.Time, e);
}

// Inserts or updates from file data: a listed key is refilled only when
// Data's time is later (False otherwise); a new key gets a new entry of
// Network. True when the list changed.
template <class TEntry, class TData>
bool ZAVSVCAddEntryFromData(TZAVSortedAnsiStringList<TEntry> &byKey, TZAVSortedInt64NotUniqList<TEntry> *byTime,
                            const TData &data, TZAVSVCListNetwork *network, TZAVSVCListFields<TData> fields)
{
  int pos = 0;
  if (byKey.Find(data.*fields.Key, pos)) {
    TEntry *e = byKey.Object(pos);
    if (e->Data.*fields.Time >= data.*fields.Time) return false;
    ZAVSVCRefillEntry(e, data, byTime, fields);
    return true;
  }
  auto e = std::make_unique<TEntry>(network);
  e->FillFromData(data);
  ZAVSVCInsertEntry(byKey, byTime, pos, std::move(e), fields);
  return true;
}

// Removes Entry from a time index when it is there.
template <class T>
void ZAVSVCTimeIndexRemove(TZAVSortedInt64NotUniqList<T> *byTime, const T *entry)
{
  if (!byTime) return;
  const int k = byTime->IndexOfObject(entry);
  if (k >= 0) byTime->Delete(k);
}

// Removes the entry at I from both indexes; the caller owns it.
template <class TEntry>
std::unique_ptr<TEntry> ZAVSVCTakeEntry(TZAVSortedAnsiStringList<TEntry> &byKey,
                                        TZAVSortedInt64NotUniqList<TEntry> *byTime, int i)
{
  TEntry *e = byKey.Object(i);
  ZAVSVCTimeIndexRemove(byTime, e);
  byKey.Delete(i);
  return std::unique_ptr<TEntry>(e);
}

// Takes Rec into a reread list (binary mode, by key, owning the records):
// True when the list now holds it; False when the list holds the key with an
// equal or later time (Rec stays the caller's). A record it replaces is
// freed.
template <class TRec, class TData>
bool ZAVSVCAddRecToSortedList(TZAVSortedAnsiStringList<TRec> &list, TRec *rec, TZAVSVCListFields<TData> fields)
{
  int pos = 0;
  if (!list.Find(rec->Data.*fields.Key, pos)) {
    list.InsertAt(pos, rec->Data.*fields.Key, rec);
    return true;
  }
  TRec *held = list.Object(pos);
  if (held && held->Data.*fields.Time >= rec->Data.*fields.Time) return false;
  list.SetObject(pos, rec);
  delete held;
  return true;
}

// ---------------------------------------------------------------------------
// Merging a reread file into a live list. Both lists are sorted by the same
// binary-mode keys; one index walks both:
// - a key only in the file: OnNew(i) adds the record at i to the live list
//   (where it takes index i) and disposes of the record;
// - a key only in the live list: OnGone(i) removes the live entry at i;
// - a key in both: OnBoth(i) returns whether the live entry changed.
// When one list ends, the live entries left are gone and the records left
// are new. Returns True when anything changed.

template <class TLive, class TRec, class FNew, class FGone, class FBoth>
bool ZAVSVCMergeSortedLists(TZAVSortedAnsiStringList<TLive> &live, TZAVSortedAnsiStringList<TRec> &recs,
                            FNew onNew, FGone onGone, FBoth onBoth)
{
  bool changed = false;
  int i = 0;
  while (i < recs.Count() && i < live.Count()) {
    const int c = CompareTextSortKeysSigned(recs.Key(i), live.Key(i));
    if (c < 0) {
      onNew(i);
      ++i;
      changed = true;
    } else if (c > 0) {
      onGone(i);
      changed = true;
    } else {
      if (onBoth(i)) changed = true;
      ++i;
    }
  }
  while (live.Count() > i) {
    onGone(live.Count() - 1);
    changed = true;
  }
  for (; i < recs.Count(); ++i) {
    onNew(i);
    changed = true;
  }
  return changed;
}

// Frees a linked list of records (each with a Next link); Head becomes null.
template <class TRec>
void ZAVSVCDisposeRecordChain(TRec *&head) noexcept
{
  while (head) {
    TRec *next = head->Next;
    delete head;
    head = next;
  }
}

// Frees every record of a sorted record list, last to first, then the
// list; the reference becomes null.
template <class TRec>
void ZAVSVCDisposeRecordSortedList(TZAVSortedAnsiStringList<TRec> *&list) noexcept
{
  if (!list) return;
  list->FreeObjects();
  delete list;
  list = nullptr;
}

// The records of the accepted lines of a list file, linked last line first.
// Each line is parsed into a scratch record: an accepted one is linked in
// front and the next line gets a new one; a rejected one is used again.
// Whatever is still held is freed on destruction.
template <class TRec>
class TZAVSVCRecordChain {
 public:
  TZAVSVCRecordChain() = default;
  TZAVSVCRecordChain(const TZAVSVCRecordChain &) = delete;
  TZAVSVCRecordChain &operator=(const TZAVSVCRecordChain &) = delete;
  ~TZAVSVCRecordChain() { ZAVSVCDisposeRecordChain(f_Head); }

  // Parse(record) fills the scratch record from one line; True links it in.
  template <class FParse>
  bool Take(FParse parse)
  {
    if (!f_Scratch) f_Scratch = std::make_unique<TRec>();
    if (!parse(*f_Scratch)) return false;
    f_Scratch->Next = f_Head;
    f_Head = f_Scratch.release();
    return true;
  }

  // The chain, last line first (null for none); the caller owns it now.
  TRec *Release() noexcept
  {
    TRec *head = f_Head;
    f_Head = nullptr;
    return head;
  }

 private:
  TRec *f_Head = nullptr;
  std::unique_ptr<TRec> f_Scratch;
};
