// The access list of a network: the e-mail addresses of the clients that
// may connect when the network admits listed clients only, each with a mark
// that lets the client talk when the network lets marked clients only talk.
// Unlike the admins, mutes and blocks it is keyed by e-mail address (its
// bytes unchanged, zero-padded to whole 8-byte words), not by client ID. A
// network keeps it in two indexes over the same entries, by address (owning
// them) and by time; it is persisted in the rights file ("rights.dat").
//
// Rights file line (fields separated by '|'; 13 fields written, each
// followed by '|', then CR LF; up to 22 read):
//
//   0 network name (UTF-8)   1 mark: '1' or '0'   2 hex of the e-mail address
//   3-6 hex of NN, CT, BC, ON                     7 client type 0..2
//   8 "u" + Unix seconds, empty for none          9-12 hex of NNU, CTU, BCU, ONU
//
// A line needs fields 0, 2 and 7. Of two lines for one address in one
// network the later time wins, on equal times the lower line.
//
// The networks' indexes are touched by the heartbeat thread only; reading
// files and the per-network record lists of a reread by the service thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qen_types.h"
#include "qen_zav_classes.h"
#include "qen_zav_svc_list_common.h"
#include "qen_zav_types.h"

struct TZAVSVCAccessData {
  Int64 Time = 0;                  // when the entry was made (Unix seconds); 0 = none
  std::string EA;                  // the e-mail address, bytes unchanged
  std::string Key;                 // EA zero-padded to whole 8-byte words: the list key
  std::string NN, CT, BC, ON;      // the client's last known attributes, 8-bit
  std::string NNU, CTU, BCU, ONU;  // the same in UTF-8
  bool Marked = false;             // may talk when the network lets marked clients only talk
  TZAVClientType ClientType = clt_CROSSLINK;
  bool Unicode = false;            // the UTF-8 forms are present, valid and the ones to send
};

// One accepted line of the rights file; the reader links them, last line
// first.
struct TZAVSVCAccessRecord {
  TZAVSVCAccessRecord *Next = nullptr;
  std::u16string Network;  // the network name of the line
  TZAVSVCAccessData Data;
};

// One live entry of a network. Its three lines are rebuilt from Data by
// BuildLines whenever Data changes.
class TZAVSVCAccess {
 public:
  explicit TZAVSVCAccess(TZAVSVCListNetwork *network) : Network(network) {}

  // EA, the eight attribute texts and the client type equal the client's.
  bool SameAsContext(const TZAVSVCClientAttrs &client) const;
  // Time and the same ten fields are equal (the mark is not compared).
  bool SameAsData(const TZAVSVCAccessData &data) const;
  // FillAccessDataFromContext on Data, then BuildLines.
  void FillFromContext(const TZAVSVCClientAttrs &client);
  // When the client's attributes differ: fill from it and True; else False.
  bool UpdateFromContext(const TZAVSVCClientAttrs &client);
  // Copies every field of Data, then BuildLines.
  void FillFromData(const TZAVSVCAccessData &data);
  // False when the mark already has that value; else sets it, rebuilds the
  // lines, True.
  bool SetMarked(bool marked);
  void BuildLines();

  TZAVSVCListNetwork *Network;  // the owning network (not owned)
  TZAVSVCAccessData Data;
  std::string ClassicLine;  // tag form
  std::string TlvLine;      // tagged-field form
  std::string FileLine;     // the rights-file line
};

using TZAVSVCRightsByEMail = TZAVSortedAnsiStringList<TZAVSVCAccess>;
using TZAVSVCRightsByTime = TZAVSortedInt64NotUniqList<TZAVSVCAccess>;
using TZAVSVCAccessRecordSortedList = TZAVSortedAnsiStringList<TZAVSVCAccessRecord>;
using TZAVSVCAccessRecordArray = std::vector<TZAVSVCAccessRecordSortedList *>;

// Copies every field.
void CopyAccessData(TZAVSVCAccessData &dest, const TZAVSVCAccessData &source);
// The client type, address and key, attributes, UTF-8 forms and Unicode flag
// from the client; Time and Marked stay.
void FillAccessDataFromContext(TZAVSVCAccessData &data, const TZAVSVCClientAttrs &client);

// One rights line (without its line end) into Rec: True when accepted. Sets
// Changed as the field rules say, never clears it.
bool ParseRightsFileLine(TZAVSVCAccessRecord &rec, const char *p, Int32 len, bool &changed);

// The records of the accepted lines of the file, last line first (null for
// none). Rejected lines (an over-long one included) set Changed, as does a
// byte-order mark. Opening errors raise; an exception while a line is
// handled raises as "line <n>: <message>"; the records read so far are
// then freed.
TZAVSVCAccessRecord *ReadRightsList(std::u16string_view fileName, bool &changed);

// Inserts or updates from file data; False when the key is listed with an
// equal or later time.
bool AddAccessFromData(TZAVSVCRightsByEMail &byEMail, TZAVSVCRightsByTime *byTime, const TZAVSVCAccessData &data,
                       TZAVSVCListNetwork *network);
// Takes Rec into a reread list: True when the list now holds it; False when
// the list holds the key with an equal or later time (Rec stays the
// caller's).
bool AddAccessRecToSortedList(TZAVSVCAccessRecordSortedList &list, TZAVSVCAccessRecord *rec);

// Applies one network's reread records to its live list: new addresses are
// added, vanished ones removed, and an address in both is refreshed from
// the file when the server compares attributes on reread; a mark that
// differs is taken from the file in any case. No client is notified here.
// Applied records are freed and their slots emptied. With a time index it
// is kept in step; the caller otherwise rebuilds it. True when the live
// list changed.
bool MergeRightsSortedList(TZAVSVCRightsByEMail &live, TZAVSVCAccessRecordSortedList &records,
                           TZAVSVCListNetwork *network, TZAVSVCRightsByTime *byTime = nullptr);

// Frees a linked list of records; Head becomes null.
void DisposeRightsRecordList(TZAVSVCAccessRecord *&head) noexcept;
// Frees the records (last to first) and the list; the reference becomes null.
void DisposeRightsSortedList(TZAVSVCAccessRecordSortedList *&list) noexcept;
// DisposeRightsSortedList on every element, last to first, emptying it.
void DisposeRightsRecordArray(TZAVSVCAccessRecordArray &lists) noexcept;
