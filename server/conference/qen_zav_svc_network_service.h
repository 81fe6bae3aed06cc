// What a network needs of the server object: the narrow view behind which a
// network runs, so that its behaviour can be exercised with a fake server in
// tests. The server object (TZAVService) implements it; every call comes
// from the heartbeat thread (or from the service thread during the start,
// before the heartbeat runs).
#pragma once

#include <cstdint>
#include <string>

#include "qen_strbld.h"
#include "qen_zav_svc_netoptions.h"

class TZAVNetworksList;
class TZAVServNetwork;
class TAnsiUnicodeConverter;
class TZAVSVCContext;
class TZAVSVCInternalFlagsStore;
class TZAVSVCContextRegistry;

class TZAVNetService {
 public:
  virtual ~TZAVNetService() = default;

  // The current millisecond tick of the heartbeat pass.
  virtual uint32_t NetTick() = 0;
  // The server's current Unix time in seconds.
  virtual int64_t NetUnixTime() = 0;
  // ORs bits into the server's dirty-flag (pass-flag) word: 0x8 mutes,
  // 0x20 blocks, 0x80 admins, 0x200 modes, 0x800 rights, 0x2000 notices,
  // 0x10000 repeat the heartbeat pass.
  virtual void NetSetDirty(uint32_t bits) = 0;
  // The network's command queue received a record while it was empty: the
  // server runs the network in its pass. By default the pass is repeated.
  virtual void NetQueueFilled(TZAVServNetwork *network) { NetSetDirty(0x10000); }
  // The server's shared byte-string builder in which messages are composed.
  virtual TStringBldA &NetScratch() = 0;
  // One log line (level prefix included by the caller).
  virtual void NetLog(const std::u16string &line) = 0;

  // The server's list of networks (not owned).
  virtual TZAVNetworksList *NetNetworksList() = 0;
  // The server-wide defaults of the network options.
  virtual const TZAVServiceNetOptions &NetDefaultOptions() = 0;
  // The server's 8-bit character set name (ServerCharsetName; empty: none).
  virtual std::u16string NetServerCharsetName() = 0;
  // The converter context handed to TAnsiUnicodeConverter.
  virtual void *NetConverterContext() = 0;
  // The server's converter for a character set, shared by every network
  // that uses it (created on first use; the server frees it). None: the
  // network makes one of its own.
  virtual TAnsiUnicodeConverter *NetSharedConverter(const std::u16string &charsetName) { return nullptr; }

  // The client ID of the server owner's e-mail address (empty: none).
  virtual const std::string &NetServerOwnerId() = 0;
  // The client ID of a text of two blanks (the aggregated list's "Server").
  virtual const std::string &NetAggregateId() = 0;
  // The client ID of a text of one blank (every parrot's ID).
  virtual const std::string &NetParrotId() = 0;
  // ClientActivityTimeout in seconds.
  virtual int32_t NetClientActivityTimeoutSec() = 0;

  // The server-wide internal-flags entry of a client ID, or none.
  virtual TZAVSVCInternalFlagsStore *NetFindServerIntFlags(const std::string &clientId) = 0;
  // TZAVService.RegisterClientOnManagers.
  virtual void NetRegisterClientOnManagers(TZAVSVCContext *client, TZAVServNetwork *network) = 0;
  // TZAVService.tmNetClientCountChangedToAllManagers.
  virtual void NetClientCountChangedToAllManagers(TZAVServNetwork *network, int32_t count) = 0;
  // TZAVService.SetOwnerInfo.
  virtual void NetSetOwnerInfo(TZAVSVCContext *client) = 0;
  // Appends one line to the memory report being collected.
  virtual void NetMemoryReportLine(const std::string &line) = 0;
  // The live contexts: a record names its client by id and the network
  // finds it here (none once it is gone); a client the network lets go of
  // is destroyed here.
  virtual TZAVSVCContextRegistry &NetContexts() = 0;
};
