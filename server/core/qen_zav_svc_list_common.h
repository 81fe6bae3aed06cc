// What the admins, mutes and blocks, and access-rights lists share: the view
// of the network and of a client connection the lists work with, the field
// readers of their list-file lines, the file reader over a file collector,
// the exact-length line builder, the walk that merges a reread file into a
// live list, and the header of every generated list file.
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
#include <string>
#include <string_view>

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

// ---------------------------------------------------------------------------
// Field readers of list-file lines. Each takes one field as SplitFields
// cut it.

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

// True when every non-empty text is well-formed UTF-8; Any := at least one
// is non-empty.
bool ZAVSVCListUtf8Valid(const std::string *const texts[], int count, bool &any);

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

// Removes Entry from a time index when it is there.
template <class T>
void ZAVSVCTimeIndexRemove(TZAVSortedInt64NotUniqList<T> *byTime, const T *entry)
{
  if (!byTime) return;
  const int k = byTime->IndexOfObject(entry);
  if (k >= 0) byTime->Delete(k);
}
