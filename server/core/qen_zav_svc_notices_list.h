// Three small persisted files beside the admins, mutes, blocks and rights
// lists: the notices file (each network's notice text), the modes file (each
// network's two access modes) and the owner file (the server owner's call
// sign as last seen). Their line formats, parsers, readers, the records that
// carry what was read, and the line builders of the three files.
//
// Notices file ("notices.dat"), one line per network whose notice is set:
//
//   <network name in UTF-8>|<hex of the 8-bit notice>|<hex of the UTF-8 notice>
//
// Modes file ("modes.dat"), one line per network with at least one mode on:
//
//   <network name in UTF-8>|<1 or 0: connect-listed-only>|<1 or 0: talk-marked-only>
//
// Owner file ("owner.dat"), a single line:
//
//   CALLSIGN|<hex of the owner's 8-bit ON>|<hex of its UTF-8 ON>
//
// Lines end with CR LF when written; hex is written in upper case and read in
// either case (blanks between digits ignored). The readers skip a UTF-8
// byte-order mark on line 1 without marking the file, never stop at a bad
// line, and report through an in-out Changed flag that the file holds
// something the next write would change (a dropped line, a value not in its
// written form, a line longer than 2048 bytes).
//
// Everything here runs on the thread that owns the files (the service
// thread); nothing locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qen_strbld.h"
#include "qen_types.h"

// ---------------------------------------------------------------------------
// Notices

struct TZAVSVCNoticeData {
  std::string Text;   // the notice in its 8-bit form
  std::string TextU;  // the notice in UTF-8
};

// One accepted line of the notices file. The reader links the records into
// a list, last file line first; the caller owns them and frees them with
// DisposeNoticesRecordList (or hands single records on).
struct TZAVSVCNoticeRecord {
  TZAVSVCNoticeRecord *Next = nullptr;
  std::u16string Network;  // the network name of the line
  TZAVSVCNoticeData Data;
};

// At most one record per network, indexed by network index; elements may be
// empty. A reread hands such an array to the networks.
using TZAVSVCNoticeRecordArray = std::vector<TZAVSVCNoticeRecord *>;

// One notices line (without its line end) into Rec. True when the line is
// accepted; False when it is rejected. The 8-bit text is cut to 500 bytes
// and trimmed, a UTF-8 text of more than 500 characters is cut to 500 and
// trimmed (either sets Changed); the UTF-8 text must be well-formed, neither
// text may then hold a byte below 32, and one of them must be set. Changed
// is also set for a network name that is not UTF-8; it is never cleared.
bool ParseNoticeFileLine(TZAVSVCNoticeRecord &rec, const char *p, Int32 len, bool &changed);

// Reads the notices file through the line builder SB: the records of the
// accepted lines, last line first (nullptr for none). Only empty lines and
// lines beginning with '#' are skipped (a ';' line is parsed); rejected
// lines set Changed. The file's open or read error raises; an exception while a line
// is handled is raised again as "line <n>: <message>". On any exception the
// records read so far are freed.
TZAVSVCNoticeRecord *ReadNoticesList(TStringBldA &sb, std::u16string_view fileName, bool &changed);

// Frees every record of the list; Head becomes nullptr.
void DisposeNoticesRecordList(TZAVSVCNoticeRecord *&head) noexcept;
// Frees every record of the array, last to first, emptying each element.
void DisposeNoticesRecordArray(TZAVSVCNoticeRecordArray &records) noexcept;

// Line := the notices line of a network: its UTF-8 name, '|', the hex of
// Data.Text, '|', the hex of Data.TextU, CR LF.
void BuildNoticeFileLine(std::string &line, std::string_view networkUtf8, const TZAVSVCNoticeData &data);

// ---------------------------------------------------------------------------
// Modes

struct TZAVSVCModesRecord {
  std::u16string Network;
  bool ConnectListedOnly = false;  // only clients on the access list may connect
  bool TalkMarkedOnly = false;     // only marked access-list entries may talk
};

// In file order.
using TZAVSVCModesRecordArray = std::vector<TZAVSVCModesRecord>;

// Reads the modes file into Records (emptied first): one record per line
// that names a network and turns at least one mode on. Any other line that
// is not empty or a comment ('#' or ';') is dropped and sets Changed, as
// does a mode value not written as 0 or 1 (the value still counts: not 0 is
// on). The file's open or read error raises.
void ReadModesList(std::u16string_view fileName, TZAVSVCModesRecordArray &records, bool &changed);

// Line := the modes line of a network: its UTF-8 name, '|', '1' or '0' for
// connect-listed-only, '|', '1' or '0' for talk-marked-only, CR LF.
void BuildModesFileLine(std::string &line, std::string_view networkUtf8, bool connectListedOnly,
                        bool talkMarkedOnly);

// The two 16-bit forms in which a network takes its modes. They are each
// other's opposite on purpose:
// - the start form (the network's SetAccessModes): connect-listed-only in
//   the low byte, talk-marked-only in the high byte;
// - the update form (the reread's per-network value, taken by the network's
//   modes-update command): connect-listed-only in bits 8-15,
//   talk-marked-only in bits 0-7.
// A mode is on when its byte is not 0.
uint16_t ModesToStartValue(bool connectListedOnly, bool talkMarkedOnly) noexcept;
void ModesFromStartValue(uint16_t value, bool &connectListedOnly, bool &talkMarkedOnly) noexcept;
uint16_t ModesToUpdateValue(bool connectListedOnly, bool talkMarkedOnly) noexcept;
void ModesFromUpdateValue(uint16_t value, bool &connectListedOnly, bool &talkMarkedOnly) noexcept;

// ---------------------------------------------------------------------------
// Owner

struct TZAVSVCOwnerData {
  // Not read from the file: the service thread passes it to ReadOwnerList as
  // the Changed flag.
  bool Changed = false;
  std::string ON;   // call sign and operator name, 8-bit
  std::string ONU;  // the same in UTF-8
};

// One owner line (without its line end): True and ON and ONU of Owner set
// when the line is accepted; False when it is rejected (Owner's texts may
// then be partly set: parse into a scratch record).
bool ParseOwnerFileLine(TZAVSVCOwnerData &owner, const char *p, Int32 len);

// Reads the owner file through the line builder SB. Every line that is not
// empty or a '#' comment is parsed (a ';' line too); an accepted line replaces ON and ONU of
// Owner (its Changed field is left alone), a rejected one sets Changed and
// leaves Owner as it was. True when at least one line was accepted. The
// file's open or read error raises; an exception while a line is handled is
// raised again as "line <n>: <message>".
bool ReadOwnerList(TStringBldA &sb, std::u16string_view fileName, TZAVSVCOwnerData &owner, bool &changed);

// Line := "CALLSIGN|", the hex of ON, '|', the hex of ONU, CR LF.
void BuildOwnerFileLine(std::string &line, std::string_view on, std::string_view onu);
