// The networks (rooms) of the server: the networks file, the list that owns
// the networks in file order with its exact and case-blind lookups, and the
// two network-list texts that joining clients receive. Also two small field
// parsers that the list-file readers share.
//
// Networks file ("networks.cfg"): one network per line, the name, then
// optionally '|' and the options text (qen_zav_svc_netoptions). Lines are
// trimmed; empty lines and lines beginning with '#' or ';' are comments; a
// UTF-8 byte-order mark on line 1 is skipped. Names are UTF-8, at most 32
// characters.
//
// The list makes its networks through its owner, a TZAVNetworkFactory (the
// server object). A list without owner keeps only the records it parsed: it
// checks a networks file, duplicate names included, before the server
// starts. A list is built on one thread before the heartbeat runs and is
// only read afterwards; it holds no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qen_types.h"
#include "qen_zav_classes.h"
#include "qen_zav_svc_netoptions.h"
#include "qen_zav_types.h"

class TZAVServNetwork;  // one network (qen_zav_svc_network)

// What the list needs of the network object; the server object implements
// it for its own list.
class TZAVNetworkFactory {
 public:
  virtual ~TZAVNetworkFactory() = default;
  // A new network from the record (TZAVServNetwork.Create); a failure
  // raises and leaves no network behind.
  virtual TZAVServNetwork *CreateNetwork(const TZAVServNetworkRec &rec) = 0;
  virtual void DestroyNetwork(TZAVServNetwork *network) noexcept = 0;
  // TZAVServNetwork._set_EffectiveManagersMask.
  virtual void SetEffectiveManagersMask(TZAVServNetwork *network, int32_t mask) = 0;
};

// One network of the list.
struct TZAVNetworksListItem {
  TZAVServNetwork *Network = nullptr;  // none in a list without owner
  int32_t Index = 0;                   // position in the list: the network index
  TZAVServNetworkRec Rec;              // the name and options it was made from
  std::string NameAnsi;                // the name in the network's 8-bit character set
  std::string NameUTF8;
};

// The name of a network in its 8-bit character set: the network's
// CharsetName, or ServerCharsetName when that is empty, converted and cut by
// whole characters to at most 20 bytes; without any character set the low
// byte of every unit. Raises the converter's error for an unknown set.
std::string MakeNetworkNameAnsi(std::u16string_view name, std::u16string_view charsetName,
                                std::u16string_view serverCharsetName, void *converterContext);

class TZAVNetworksList {
 public:
  static constexpr int32_t MaxNetworkNameLength = 32;  // UTF-16 units
  static constexpr int32_t MaxNetworkNameAnsiLength = 20;  // bytes
  static constexpr int32_t FileBufferSize = 16384;

  TZAVNetworksList(TZAVNetworkFactory *owner, void *converterContext);
  TZAVNetworksList(const TZAVNetworksList &) = delete;
  TZAVNetworksList &operator=(const TZAVNetworksList &) = delete;
  ~TZAVNetworksList();

  // Empties the texts and both indexes, then destroys the networks from the
  // first to the last.
  void Clear() noexcept;
  int32_t Count() const noexcept { return f_Networks.Count(); }
  TZAVNetworkFactory *Owner() const noexcept { return f_Owner; }

  const TZAVNetworksListItem &Item(int32_t index) const { return *f_Networks.Objects(index); }
  TZAVServNetwork *Network(int32_t index) const { return f_Networks.Objects(index)->Network; }

  // Adds a network made from Rec (none in a list without owner). All or
  // nothing: a name that the name index holds, or an 8-bit name that the
  // hex-name index holds, raises "String list does not allow duplicates"
  // before anything is added; the network then stays the caller's.
  void Add(TZAVServNetwork *network, const TZAVServNetworkRec &rec);

  // The name exactly (case-sensitive), through the name index.
  const TZAVNetworksListItem *FindItem(std::u16string_view name) const;
  // From the last network to the first, the first whose name equals Name
  // with a-z mapped to A-Z.
  const TZAVNetworksListItem *FindItemNoCase(std::u16string_view name) const;
  TZAVServNetwork *Find(std::u16string_view name) const;
  TZAVServNetwork *FindNoCase(std::u16string_view name) const;

  // SetEffectiveManagersMask(Mask) on every network in list order.
  void ForEachNetwork(int32_t mask);

  // The networks "Test" (with its parrot and the parrot's start and stop
  // enabled) and "Net01", for a server whose networks file names none.
  void LoadDefaults(const TZAVServiceNetOptions &defaults);

  // Rebuilds the two network list texts from the visible networks.
  void BuildNetworksWireList();

  // The visible networks for clients: 0x05, '0', their number, CR LF, then
  // one name per line (8-bit, respectively UTF-8).
  const std::string &NetworkListText() const noexcept { return f_NetworkListText; }
  const std::string &NetworkListTextUTF8() const noexcept { return f_NetworkListTextUTF8; }

  void *ConverterContext() const noexcept { return f_ConverterContext; }

  // The server's 8-bit character set (ServerCharsetName).
  std::u16string ServerCharsetName;
  // The server object's log entry, for the networks' use.
  std::function<void(const std::u16string &)> OnLog;

 private:
  TZAVNetworkFactory *f_Owner;
  void *f_ConverterContext;
  TUnicodeStringList<TZAVNetworksListItem> f_Networks;   // in the order added; owns the items
  TUnicodeStringList<TZAVNetworksListItem> f_NameIndex;  // sorted, case-sensitive
  TStringList<TZAVNetworksListItem> f_HexNameIndex;      // hex of the 8-bit name, sorted
  std::string f_NetworkListText;
  std::string f_NetworkListTextUTF8;
};

// Reads the networks file into the list (cleared first). With an owner
// every network is created and added; without one the records are checked
// and kept. On any error the list is empty and the error passes on with
// "Network file \"<name>\": " in front (and "Line <n>: " for a line's error).
void LoadNetworksFile(TZAVNetworksList &list, const TZAVServiceNetOptions &defaults,
                      std::u16string_view fileName, void *converterContext);

// The same into a list without owner that is destroyed afterwards: the
// check of the file before the server starts.
void TestLoadNetworksFile(const TZAVServiceNetOptions &defaults, std::u16string_view fileName,
                          void *converterContext);

// One line of the networks file (already trimmed, not a comment) into Rec:
// True when it names a network. An option error gets
// "Network: \"<name>\": " in front.
bool ParseNetworkFileLine(const TZAVServiceNetOptions &defaults, std::string_view line,
                          TZAVServNetworkRec &rec, void *converterContext);

// A hex field of a list-file line: the decoded bytes and their count; 0 and
// nothing for fewer than two digits; a negative value (and nothing) for a
// bad character or an odd number of digits.
int32_t ParseHexField(std::string &result, const char *p, int32_t len);

// A client-type field 0..2: the number, or -1 with Result clt_PC.
int32_t ParseClientTypeField(TZAVClientType &result, const char *p, int32_t len);

// Decimal digits of a value (1 for 0..9 and for every negative value).
int32_t DecimalDigitCount(int32_t value);
