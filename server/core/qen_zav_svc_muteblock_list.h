// The muted clients (connected but not allowed to transmit) and the blocked
// clients (not allowed to connect) of a network: two lists of one shape. An
// entry names the client by client ID, carries its attributes, who set the
// entry with what privilege, when, and for how long; an entry with a
// duration expires by itself. A network keeps each list in two indexes over
// the same entries, by ID (owning them) and by start time. The lists are
// persisted in the mutes file ("mutes.dat") and the blocks file
// ("blocks.dat"), which share one line format. Where an operation takes
// IsBlock, False means the mute list and True the block list.
//
// Mutes and blocks file line (fields separated by '|', CR LF at the end; 17
// fields written, up to 25 read, fields after the 17th ignored):
//
//   0 network name (UTF-8)   1 client ID     2 hex of ByON (the setter's call sign)
//   3-6 hex of NN, CT, BC, ON                7 client type 0..2
//   8 "u" + start in Unix seconds, empty for none
//   9 hex of ByONU           10-13 hex of NNU, CTU, BCU, ONU (UTF-8 forms)
//   14 setter's privilege 0..3   15 setter's client ID, or empty
//   16 duration in seconds, empty for a permanent entry
//
// A line needs fields 0, 1 and 7. Entries that have expired when the file
// is read are dropped. Of two lines for one ID in one network the later
// start wins, on equal starts the lower line.
//
// The networks' indexes are touched by the heartbeat thread only; reading
// files and the per-network record lists of a reread by the service thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qen_strbld.h"
#include "qen_types.h"
#include "qen_zav_classes.h"
#include "qen_zav_svc_list_common.h"
#include "qen_zav_types.h"

struct TZAVSVCMuteBlockData {
  Int64 Start = 0;                 // when the entry was set (Unix seconds); 0 = none
  Int64 End = 0;                   // Start + Duration when Duration > 0, else 0 (no end)
  std::string ID;                  // the muted or blocked client, 24 characters
  std::string NN, CT, BC, ON;      // the client's attributes, 8-bit
  std::string ByON;                // the setter's call sign and operator name, 8-bit
  std::string NNU, CTU, BCU, ONU;  // the client's attributes in UTF-8
  std::string ByONU;               // the setter's call sign in UTF-8
  std::string ByID;                // the setter's client ID, empty when none was recorded
  Int32 Duration = 0;              // seconds; 0 = permanent
  TZAVClientType ClientType = clt_CROSSLINK;
  TZAVClientPrivilege Privilege = clpr_USER;  // the setter's
  bool Unicode = false;            // the client's UTF-8 forms are present, valid and the ones to send
};

// One accepted line of a mutes or blocks file; the readers link them, last
// line first.
struct TZAVSVCMuteBlockRecord {
  TZAVSVCMuteBlockRecord *Next = nullptr;
  std::u16string Network;  // the network name of the line
  TZAVSVCMuteBlockData Data;
};

// One live entry of a network. Its three lines are rebuilt from Data by
// BuildLines whenever the entry is filled.
class TZAVSVCMuteBlock {
 public:
  explicit TZAVSVCMuteBlock(TZAVSVCListNetwork *network) : Network(network) {}

  // NN, CT, BC, ON, the client type and NNU, CTU, BCU, ONU equal the
  // client's.
  bool SameAsContext(const TZAVSVCClientAttrs &client) const;
  // Start and the same nine fields are equal.
  bool SameAsData(const TZAVSVCMuteBlockData &data) const;
  // The ID, attributes, client type and Unicode flag from the client, the
  // rest from the arguments; End and EndText follow. Rebuilds the lines.
  void FillFromContext(const TZAVSVCClientAttrs &client, std::string_view byON, std::string_view byONU,
                       std::string_view byID, Int64 start, TZAVClientPrivilege privilege, Int32 duration);
  // Copies every field of Data; EndText follows. Rebuilds the lines.
  void FillFromData(const TZAVSVCMuteBlockData &data);
  void BuildLines();

  TZAVSVCListNetwork *Network;  // the owning network (not owned)
  TZAVSVCMuteBlockData Data;
  std::string ClassicLine;  // tag form
  std::string TlvLine;      // tagged-field form
  std::string FileLine;     // the file line
  std::string EndText;      // decimal digits of End when Duration > 0, else empty
};

using TZAVSVCMuteBlockByHash = TZAVSortedAnsiStringList<TZAVSVCMuteBlock>;
using TZAVSVCMuteBlockByTime = TZAVSortedInt64NotUniqList<TZAVSVCMuteBlock>;
using TZAVSVCMuteBlockRecordSortedList = TZAVSortedAnsiStringList<TZAVSVCMuteBlockRecord>;
using TZAVSVCMuteBlockRecordArray = std::vector<TZAVSVCMuteBlockRecordSortedList *>;

// Copies every field.
void CopyMuteBlockData(TZAVSVCMuteBlockData &dest, const TZAVSVCMuteBlockData &source);

// One line (without its line end) into Rec: True when accepted. Now is the
// reading time: an entry that has ended before it is rejected. Sets Changed
// as the field rules say, never clears it. An exception is raised again
// with "ParseMuteBlockFileLine: " in front.
bool ParseMuteBlockFileLine(TZAVSVCMuteBlockRecord &rec, const char *p, Int32 len, bool &changed, Int64 now);

// The start reader: a file collector, lines of at most 2048 bytes (a longer
// one is a rejected line), '#' and ';' lines are comments, a byte-order mark
// is skipped without setting Changed. The records of the accepted lines,
// last line first; rejected lines set Changed. Any exception leaves with
// "ReadMutesBlocksList: " in front (and "line <n>: " when a line was being
// handled); the records read so far are then freed.
TZAVSVCMuteBlockRecord *ReadMutesBlocksListCollector(Int64 now, std::u16string_view fileName, bool &changed);

// The reread reader: a buffered text file read through the caller's line
// builder; the first 2048 bytes of a longer line are parsed; only '#' lines
// are comments (a ';' line is rejected); otherwise as the start reader.
TZAVSVCMuteBlockRecord *ReadMutesBlocksList(TStringBldA &sb, Int64 now, std::u16string_view fileName,
                                            bool &changed);

// True when the client's ID is listed; Differs := the entry's attributes are
// not the client's.
bool FindMuteBlockByContext(const TZAVSVCMuteBlockByHash &list, const TZAVSVCClientAttrs &client,
                            bool &differs);
// Mutes or blocks Target on behalf of Setter for Duration seconds from now
// (below 1: for good). A new entry starts now with the setter's ON, UTF-8
// ON, ID and privilege. A listed client's entry is left alone unless the
// setter could lift it (DeleteMuteBlock's rule). Then it lasts at least as
// long as the request asks: when the request ends later (permanent beats
// temporary, a later end an earlier one) the entry is made anew, now, with
// the request's duration and the setter's fields, as if lifted and added
// again; else only the client's attributes are refreshed. True when the
// list changed.
bool AddMuteBlockFromContext(TZAVSVCMuteBlockByHash &list, TZAVSVCMuteBlockByTime *byTime,
                             const TZAVSVCClientAttrs &target, const TZAVSVCClientAttrs &setter,
                             Int32 duration, TZAVSVCListNetwork *network);
// The same for a client known by its ID alone: Request is the new entry
// (start, duration, setter's fields, whatever attributes are known). A
// listed ID keeps its client's attributes; its start, duration and setter's
// fields follow the request under the rules above. True when the list
// changed.
bool AddMuteBlockFromRequest(TZAVSVCMuteBlockByHash &list, TZAVSVCMuteBlockByTime *byTime,
                             const TZAVSVCMuteBlockData &request, TZAVSVCListNetwork *network);
// Inserts or updates from file data; False when the ID is listed with an
// equal or later start.
bool AddMuteBlockFromData(TZAVSVCMuteBlockByHash &list, TZAVSVCMuteBlockByTime *byTime,
                          const TZAVSVCMuteBlockData &data, TZAVSVCListNetwork *network);
// Lifts the ID's entry when the requester may (the network's LevelMuteBlock
// and ExactMuteBlock options decide); True when it was removed and freed.
bool DeleteMuteBlock(TZAVSVCMuteBlockByHash &list, TZAVSVCMuteBlockByTime *byTime, std::string_view clientId,
                     std::string_view requesterId, TZAVClientPrivilege requesterPrivilege,
                     TZAVSVCListNetwork *network);
// Removes and frees every timed entry whose end has come (Now >= End); on
// the mute list each client is unmuted first. True when any expired.
bool ExpireMutesBlocks(TZAVSVCMuteBlockByHash &list, TZAVSVCMuteBlockByTime *byTime, Int64 now, bool isBlock,
                       TZAVSVCListNetwork *network);

// Takes Rec into a reread list: True when the list now holds it; False when
// the list holds the ID with an equal or later start (Rec stays the
// caller's). Raises again with "AddMuteBlockRecToSortedList: " in front.
bool AddMuteBlockRecToSortedList(TZAVSVCMuteBlockRecordSortedList &list, TZAVSVCMuteBlockRecord *rec);

// Applies one network's reread records to its live list: a new ID is added
// (and the client muted, or disconnected for a block, when online), a
// vanished ID removed (and the client unmuted for a mute), an ID in both
// refreshed from the file when the server compares attributes on reread.
// Applied records are freed and their slots emptied. With a time index it
// is kept in step; the caller otherwise rebuilds it. True when the live
// list changed.
bool MergeMutesBlocksSortedList(TZAVSVCMuteBlockByHash &live, TZAVSVCMuteBlockRecordSortedList &records,
                                TZAVSVCListNetwork *network, bool isBlock,
                                TZAVSVCMuteBlockByTime *byTime = nullptr);

// Frees a linked list of records; Head becomes null.
void DisposeMutesBlocksRecordList(TZAVSVCMuteBlockRecord *&head) noexcept;
// Frees the records (last to first) and the list; nothing for none; the
// reference becomes null.
void DisposeMutesBlocksRecordSortedList(TZAVSVCMuteBlockRecordSortedList *&list) noexcept;
// DisposeMutesBlocksRecordSortedList on every element, last to first.
void DisposeMutesBlocksRecordSortedListArray(TZAVSVCMuteBlockRecordArray &lists) noexcept;
