// The administrators of a network: the clients, named by client ID, that
// hold the administrator privilege there. A network keeps them in two
// indexes over the same entries, by ID (owning them) and by time; the list
// is persisted in the admins file ("admins.dat"), read at start, reread on
// command and written again whenever it changes.
//
// Admins file line (fields separated by '|', CR LF at the end; 12 fields
// written, up to 22 read, fields after the 12th ignored):
//
//   0 network name (UTF-8)   1 client ID       2-5 hex of NN, CT, BC, ON
//   6 client type 0..2       7 "u" + Unix seconds, empty for none
//   8-11 hex of NNU, CTU, BCU, ONU (UTF-8 forms)
//
// A line needs fields 0, 1 and 6. Old stamps, bad times, non-canonical IDs,
// a byte-order mark and rejected lines are accepted and set Changed, so the
// file is written again in this form. Of two lines for one ID in one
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

// The attributes of one administrator as the file stores them.
struct TZAVSVCAdminData {
  Int64 Time = 0;                  // when the entry was made (Unix seconds); 0 = none
  std::string ID;                  // client ID, 24 characters
  std::string NN, CT, BC, ON;      // 8-bit forms
  std::string NNU, CTU, BCU, ONU;  // UTF-8 forms
  TZAVClientType ClientType = clt_CROSSLINK;
  bool Unicode = false;            // the UTF-8 forms are present, valid and the ones to send
};

// One accepted line of the admins file; the reader links them, last line
// first.
struct TZAVSVCAdminRecord {
  TZAVSVCAdminRecord *Next = nullptr;
  std::u16string Network;  // the network name of the line
  TZAVSVCAdminData Data;
};

// One live entry of a network. Its three lines are rebuilt from Data by
// BuildLines whenever Data is filled, and by nothing else.
class TZAVSVCAdmin {
 public:
  explicit TZAVSVCAdmin(TZAVSVCListNetwork *network) : Network(network) {}

  // ID, the eight attribute texts and the client type equal the client's
  // (Time and Unicode are not compared).
  bool SameAsContext(const TZAVSVCClientAttrs &client) const;
  bool SameAsData(const TZAVSVCAdminData &data) const;
  // Copies the client's attributes; with SetTime Time := the server's
  // current Unix time, else Time stays. Rebuilds the lines.
  void FillFromContext(bool setTime, const TZAVSVCClientAttrs &client);
  // Copies every field of Data. Rebuilds the lines.
  void FillFromData(const TZAVSVCAdminData &data);
  void BuildLines();

  TZAVSVCListNetwork *Network;  // the owning network (not owned)
  TZAVSVCAdminData Data;
  std::string ClassicLine;  // tag form, for clients of classic lists
  std::string TlvLine;      // tagged-field form, for clients of TLV lists
  std::string FileLine;     // the admins-file line
};

// The indexes of a network: by ID (binary mode, owning the entries) and by
// time over the same entries.
using TZAVSVCAdminsByHash = TZAVSortedAnsiStringList<TZAVSVCAdmin>;
using TZAVSVCAdminsByTime = TZAVSortedInt64NotUniqList<TZAVSVCAdmin>;
// One network's records of a reread (binary mode, by ID, owning the
// records), and one such list per network by network index.
using TZAVSVCAdminRecordSortedList = TZAVSortedAnsiStringList<TZAVSVCAdminRecord>;
using TZAVSVCAdminRecordArray = std::vector<TZAVSVCAdminRecordSortedList *>;

// One admins line (without its line end) into Rec: True when accepted.
// Sets Changed as the field rules say, never clears it.
bool ParseAdminFileLine(TZAVSVCAdminRecord &rec, const char *p, Int32 len, bool &changed);

// The records of the accepted lines of the file, last line first (null for
// none). Rejected lines (an over-long one included) set Changed, as does a
// byte-order mark. Opening errors raise; an exception while a line is
// handled raises as "line <n>: <message>"; the records read so far are
// then freed.
TZAVSVCAdminRecord *ReadAdminsList(std::u16string_view fileName, bool &changed);

// Inserts or refreshes the client's entry; True when the list changed (a
// new entry, or an entry whose attributes differed; an existing entry keeps
// its time).
bool AddAdminFromContext(TZAVSVCAdminsByHash &byHash, TZAVSVCAdminsByTime *byTime,
                         const TZAVSVCClientAttrs &client, TZAVSVCListNetwork *network);
// Inserts or updates from file data; False when the ID is listed with an
// equal or later time.
bool AddAdminFromData(TZAVSVCAdminsByHash &byHash, TZAVSVCAdminsByTime *byTime,
                      const TZAVSVCAdminData &data, TZAVSVCListNetwork *network);
// Removes and frees the ID's entry; False when it is not listed.
bool DeleteAdmin(TZAVSVCAdminsByHash &byHash, TZAVSVCAdminsByTime &byTime, std::string_view clientId);

// Takes Rec into a reread list: True when the list now holds it; False when
// the list holds the ID with an equal or later time (Rec stays the
// caller's).
bool AddAdminRecToSortedList(TZAVSVCAdminRecordSortedList &list, TZAVSVCAdminRecord *rec);

// Applies one network's reread records to its live list: new IDs are added
// and their clients disconnected when online, vanished IDs removed and
// their clients disconnected, IDs in both refreshed from the file (no
// disconnect) when the server compares attributes on reread. Applied
// records are freed and their slots emptied. With a time index it is kept
// in step; the caller otherwise rebuilds it. True when the live list
// changed.
bool MergeAdminsSortedList(TZAVSVCAdminsByHash &live, TZAVSVCAdminRecordSortedList &records,
                           TZAVSVCListNetwork *network, TZAVSVCAdminsByTime *byTime = nullptr);

// Frees the records (last to first) and the list; the reference becomes null.
void DisposeAdminsSortedList(TZAVSVCAdminRecordSortedList *&list) noexcept;
// DisposeAdminsSortedList on every element, last to first, emptying it.
void DisposeAdminsRecordArray(TZAVSVCAdminRecordArray &lists) noexcept;
// Frees a linked list of records; Head becomes null.
void DisposeAdminsRecordList(TZAVSVCAdminRecord *&head) noexcept;
