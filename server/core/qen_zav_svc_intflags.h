// Internal flags: per-client switches an operator sets outside the client
// protocol (ignore a client's messages, sounds or data; send it no server
// messages or sounds; change how it sees the client list). They are kept in
// one text file ("intflags.cfg"), which the server only reads:
//
//   <client ID or e-mail address> <network, "quoted network" or *> <flag words>
//
// Blanks or tabs separate the fields; '#' or ';' starts a comment. A flag
// word may be abbreviated down to its minimum length and prefixed with '!'.
// The same word parser serves the command channel's internal-flags request.
//
// An object of the file is built on the service thread and handed over whole
// to the networks; nothing here locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qen_exception.h"
#include "qen_zav_classes.h"

class TZAVNetworksList;
struct TZAVNetworksListItem;

// Flag bits.
constexpr uint32_t ZAVIntFlag_NoServerMessages = 0x01;
constexpr uint32_t ZAVIntFlag_NoServerSounds = 0x02;
constexpr uint32_t ZAVIntFlag_IgnoreClientSounds = 0x04;
constexpr uint32_t ZAVIntFlag_IgnoreClientMessages = 0x08;
constexpr uint32_t ZAVIntFlag_AggregateList = 0x10;
constexpr uint32_t ZAVIntFlag_NoList = 0x20;

// One flag word: its name (upper case), the shortest abbreviation accepted
// and the bits it sets.
struct _int_flag_conv_rec_a {
  std::string_view Name;
  int32_t MinLength;
  uint32_t Bits;
};
inline constexpr int32_t ZAVIntFlagWordCount = 10;
// In the order in which they are looked up.
extern const _int_flag_conv_rec_a ZAVIntFlagWords[ZAVIntFlagWordCount];

struct TZAVSVCIntFlagsParseResult {
  uint32_t Flags = 0;     // every bit named
  uint32_t NotFlags = 0;  // the bits named with '!'
  int32_t KnownCount = 0;
  int32_t UnknownCount = 0;
  int32_t WordCount = 0;
};

// One client's flags.
class TZAVSVCInternalFlagsStore {
 public:
  std::string Key;  // client ID
  uint32_t Flags = 0;
  uint32_t NotFlags = 0;
};

// Client ID -> flags, binary keys, the entries owned by whoever holds the list.
using TZAVSVCIntFlagsList = TZAVSortedAnsiStringList<TZAVSVCInternalFlagsStore>;

// The working record of one parsed line.
struct TZAVSVCInternalFlagsCfgRec {
  std::string Key;
  const TZAVNetworksListItem *Network = nullptr;  // none: all networks
  uint32_t Flags = 0;
  uint32_t NotFlags = 0;
  int32_t LineNo = 0;
};

// The parsed file: one list for all networks and one per network index.
class TZAVSVCIntFlagsCfgObject {
 public:
  static constexpr int32_t FileBufferSize = 16384;
  static constexpr int32_t MaxLineLength = 2048;
  static constexpr int32_t MaxNetworkNameLength = 96;  // bytes

  // One empty list for all networks and one per network.
  TZAVSVCIntFlagsCfgObject(int32_t networkCount, std::u16string fileName);
  TZAVSVCIntFlagsCfgObject(const TZAVSVCIntFlagsCfgObject &) = delete;
  TZAVSVCIntFlagsCfgObject &operator=(const TZAVSVCIntFlagsCfgObject &) = delete;
  // Frees the entries of every list still held and the lists.
  ~TZAVSVCIntFlagsCfgObject();

  // Reads the file (names looked up in Networks); a new object, or raises
  // with "line <n>: " in front of the message. A file that cannot be read to
  // its end is an error: nothing read is handed out.
  static TZAVSVCIntFlagsCfgObject *LoadFromFile(const TZAVNetworksList &networks,
                                                std::u16string_view fileName);

  // The lists, still owned by the object (none once taken).
  TZAVSVCIntFlagsList *ServerList() const noexcept { return f_ServerList; }
  TZAVSVCIntFlagsList *NetworkList(int32_t index) const { return f_NetLists.at(index); }
  int32_t NetworkCount() const noexcept { return static_cast<int32_t>(f_NetLists.size()); }
  const std::u16string &FileName() const noexcept { return f_FileName; }

  // Hands a list over to the caller; its place in the object becomes none.
  TZAVSVCIntFlagsList *TakeServerList() noexcept;
  TZAVSVCIntFlagsList *TakeNetworkList(int32_t index);

 private:
  // Stores the line's entry; an entry of the same key is replaced.
  void Store(const TZAVSVCInternalFlagsCfgRec &rec);

  TZAVSVCIntFlagsList *f_ServerList = nullptr;
  std::vector<TZAVSVCIntFlagsList *> f_NetLists;
  std::u16string f_FileName;
};

// Free a list with its entries, respectively a whole object, and set the
// reference to none.
void DisposeNetIntFlagsList(TZAVSVCIntFlagsList *&list) noexcept;
void DisposeIntFlagsCfgObject(TZAVSVCIntFlagsCfgObject *&object) noexcept;

// True with the bits when a flag word selects the word (first row wins): the
// word has at least the row's minimum length and its first that-many
// characters equal the name's (ASCII letters in either case).
bool FindIntFlag(const char *p, int32_t len, uint32_t &bits);

// Parses flag words. The buffer is changed in place: a-z upper-cased, every
// byte other than '!', digits and letters blanked; '#' or ';' ends it.
void ParseIntFlags(char *p, int32_t len, TZAVSVCIntFlagsParseResult &result);

// The network named exactly, else without regard to ASCII case; none.
const TZAVNetworksListItem *FindNetworkByName(const TZAVNetworksList &networks,
                                              std::u16string_view name);

// Adds to Result (keys only, no entries) every key present in only one of
// the lists and every key of both whose flags differ. A missing list counts
// as empty.
void DiffIntFlagLists(const TZAVSVCIntFlagsList *oldList, const TZAVSVCIntFlagsList *newList,
                      TZAVSVCIntFlagsList &result);

[[noreturn]] void RaiseInvalidFlags();
[[noreturn]] void RaiseInvalidLineFormat();
