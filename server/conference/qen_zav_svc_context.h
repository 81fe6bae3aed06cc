// One client of the voice network as the server sees it: the fields its
// handshake line delivered (8-bit bytes as received, UTF-8 bytes of the
// optional Unicode part, UTF-16 texts), its network and privilege there, the
// status word and flag word 2 that every part of the network tests before it
// sends anything to the client, its prebuilt client-list lines, its state
// towards each system manager, and the small per-client relay state.
//
// The class is abstract: the socket context binds it to a TCP connection and
// the parrot is the network's echo pseudo-client.
//
// Threads: the owning worker fills the context while it reads the handshake
// line; from the moment the parsed handshake is posted, the heartbeat thread
// owns every field the network reads or writes. The worker still reads
// f_Status (newbie and leaving bits), f_Flags2 and f_SEF while it handles
// lines and sets the leaving bit when it aborts, so those three words are
// atomics: every change is one read-modify-write of the whole word, every
// read one load.
//
// Everything a context needs of its server and of its network goes through
// TZAVSVCContextEnv (f_Env), so that the context logic runs in tests against
// a fake server and fake networks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qen_strbld.h"
#include "qen_types.h"
#include "qen_zav_svc_globals.h"
#include "qen_zav_svc_list_common.h"
#include "qen_zav_svc_netoptions.h"
#include "qen_zav_svc_wrkctx.h"
#include "qen_zav_types.h"

class TAnsiUnicodeConverter;
class TZAVServNetwork;
class TZAVService;
class TZAVSVCContext;
struct TZAVServiceConfig;

// ---------------------------------------------------------------------------
// Status word f_Status.

inline constexpr uint32_t zcs_VisibleMask = 0x3;         // TZAVVisibleStatus
inline constexpr uint32_t zcs_ListenOnly = 0x4;          // may not talk
inline constexpr uint32_t zcs_Muted = 0x8;
inline constexpr uint32_t zcs_ClientTypeMask = 0x30;     // TZAVClientType << 4
inline constexpr uint32_t zcs_ClientTypeShift = 4;
inline constexpr uint32_t zcs_UTF8 = 0x80;               // accepted Unicode part
inline constexpr uint32_t zcs_ListFormatMask = 0x300;    // TZAVProtoListFormat << 8
inline constexpr uint32_t zcs_ListFormatShift = 8;
inline constexpr uint32_t zcs_ListNOLIST = 0x100;
inline constexpr uint32_t zcs_ListCOUNT = 0x200;
inline constexpr uint32_t zcs_ListDIFF = 0x300;
inline constexpr uint32_t zcs_Parrot = 0x400;
inline constexpr uint32_t zcs_Member = 0x800;            // takes part in a running transmission
inline constexpr uint32_t zcs_Transmitter = 0x1000;      // holds the transmitter
inline constexpr uint32_t zcs_SoundAck = 0x2000;
inline constexpr uint32_t zcs_ShortFrames = 0x4000;
inline constexpr uint32_t zcs_TxIgnored = 0x8000;        // transmission approved, sound ignored
inline constexpr uint32_t zcs_ExtendedList = 0x10000;    // list format other than ZAV
inline constexpr uint32_t zcs_ClassAdmin = 0x20000;
inline constexpr uint32_t zcs_ClassOwner = 0x40000;      // network or server owner
inline constexpr uint32_t zcs_ClassMask = 0x60000;
inline constexpr uint32_t zcs_Entitle1 = 0x80000;        // list entitlements (see below)
inline constexpr uint32_t zcs_Entitle2 = 0x100000;
inline constexpr uint32_t zcs_Entitle3 = 0x200000;
inline constexpr uint32_t zcs_EntitleMask = 0x380000;
inline constexpr uint32_t zcs_EntitleOwner = 0x180000;
inline constexpr uint32_t zcs_EntitleAdmin = 0x280000;
inline constexpr uint32_t zcs_EntitleUser = 0x300000;
inline constexpr uint32_t zcs_Newbie = 0x400000;         // first lists and messages not sent yet
inline constexpr uint32_t zcs_Leaving = 0x800000;        // nothing more is sent, lines ignored
inline constexpr uint32_t zcs_NoServerMessages = 0x1000000;
inline constexpr uint32_t zcs_SpeakerInfo = 0x2000000;
inline constexpr uint32_t zcs_CacheList = 0x4000000;
inline constexpr uint32_t zcs_AggregateList = 0x8000000;
inline constexpr uint32_t zcs_NoServerSounds = 0x10000000;
inline constexpr uint32_t zcs_LineChanged = 0x20000000;
inline constexpr uint32_t zcs_StatusChanged = 0x40000000;

// The status word of a new context: user list entitlements, newbie, member
// and client type PC.
inline constexpr uint32_t zcs_Initial = 0x700820;
// The parrot's status word: PC, NOLIST, parrot, member, user entitlements.
inline constexpr uint32_t zcs_ParrotInitial = 0x300D20;
// What the rights evaluation keeps of the status word before it sets member,
// newbie and the user entitlements.
inline constexpr uint32_t zcs_KeepOnEvaluate = 0x78123B3;

// Flag word 2 f_Flags2 (internal flags).
inline constexpr uint32_t zcf2_IgnoreClientSounds = 0x2;
inline constexpr uint32_t zcf2_IgnoreClientMessages = 0x4;
inline constexpr uint32_t zcf2_NoList = 0x8;

// Version bits f_VersionBits (the first three are ZAVCVF_* of qen_zav_keys).
inline constexpr uint32_t zcvb_Below2010002 = 0x1;
inline constexpr uint32_t zcvb_From2014003 = 0x4;
inline constexpr uint32_t zcvb_UpTo2012002 = 0x8;
inline constexpr uint32_t zcvb_ExtFlagsGranted = 0x10;

// The extension bits the rights evaluation keeps of f_SEF.
inline constexpr uint32_t zsef_KeepOnEvaluate = 0x8CF;

// The protocol version the server announces; the client version of a new
// context; the mark of a handshake whose VX was not read yet.
inline constexpr int32_t ZAVProtoVersion = 2014004;
inline constexpr int32_t ZAVClientVersionUnread = 9999999;

// f_HandshakeResult values (the system managers' answer kinds).
inline constexpr uint8_t zhr_Close = 0;
inline constexpr uint8_t zhr_Accepted = 1;
inline constexpr uint8_t zhr_Error = 2;
inline constexpr uint8_t zhr_WrongPassword = 3;
inline constexpr uint8_t zhr_Blocked = 4;
inline constexpr uint8_t zhr_Duplicate = 5;

// f_HandshakeState values.
inline constexpr uint8_t zhs_Online = 0;
inline constexpr uint8_t zhs_Reading = 1;
inline constexpr uint8_t zhs_VerdictPending = 2;
inline constexpr uint8_t zhs_WaitKeyLine = 3;
inline constexpr uint8_t zhs_Aborted = 4;

// f_InputState values.
inline constexpr uint8_t zis_Nothing = 0;
inline constexpr uint8_t zis_HandshakeSeen = 1;
inline constexpr uint8_t zis_Aborted = 2;

// f_TextsU indexes.
enum TZAVSVCClientTextIndex : int32_t {
  zct_EMail = 0,
  zct_Password = 2,
  zct_Band = 3,
  zct_City = 4,
  zct_Callsign = 5,
  zct_Description = 6,
  zct_Country = 7,
  zct_EMailU = 8,
  zct_PasswordU = 9,
  zct_BandU = 10,
  zct_CityU = 11,
  zct_CallsignU = 12,
  zct_DescriptionU = 13,
  zct_CountryU = 14,
  zct_Key = 15,   // upper-case hex of e-mail, one zero byte, callsign
  zct_KeyU = 16,  // the same of the Unicode-part e-mail and callsign
  zct_Count = 17
};

// Lengths of the fixed parts.
inline constexpr int32_t ZAVSortKeyLength = 88;
inline constexpr int32_t ZAVFrameSpare = 3;
inline constexpr int32_t ZAVLongFrameLength = 325;
inline constexpr int32_t ZAVShortFrameLength = 65;

// ---------------------------------------------------------------------------
// The hard bound on a client's unsent output.
//
// A write that would take a connection's unsent output past its bound is
// dropped and the connection ended at once with zsdc_BandWidthLimit; the
// timed backlog check of the network stays for the softer case (a backlog
// above its limit for ClientActivityTimeout). The bound is
//   max(4 x OutputBufferLimit,
//       timed limit + largest full client list + 50 long sound messages)
// where the timed limit is the network's dynamic limit (ClientActivityTimeout
// in seconds x 1700 + OutputBufferFactor x the classic list's length). So a
// backlog the timed check still tolerates never reaches the bound, and a
// client that reads always has room for one more full list and a burst of
// ten seconds of sound. The network sets it at every rebuild of its lists;
// a new connection starts with the server-wide OutputBufferLimit, the
// activity timeout's share of the timed limit and no list.
inline constexpr int32_t ZAVDefaultOutputBufferLimit = 131072;
inline constexpr int32_t ZAVOutputBoundFactor = 4;
inline constexpr int32_t ZAVOutputBoundFrames = 50;
inline constexpr int32_t ZAVOutputBoundFrameBytes = ZAVFrameSpare + ZAVLongFrameLength;  // 328
// The timed limit's bytes per second of ClientActivityTimeout.
inline constexpr int32_t ZAVTimedLimitBytesPerSecond = 1700;

// The bound in bytes, at most the 32-bit range.
int32_t ZAVClientOutputBound(int32_t outputBufferLimit, int64_t timedLimit, int64_t fullListBytes);

// Whether an answer kind lets a client in under a manager mode
// ([mode][kind], kinds 0 to 5).
extern const uint8_t ZAVManagerAllowedTable[4][6];

// One slot per system-manager index.
struct TZAVSVCContextManagerInfo {
  std::string f_AccessText;      // the manager's answer line when it granted access
  std::u16string f_AccessTextU;  // the same as text
  std::u16string f_IndexText;    // "0" to "3"
  int32_t f_Number = 0;          // the answer's number
  uint8_t f_State = 0;           // 0 no answer, 1 answered without access, 2 access granted
  uint8_t f_Kind = 0;            // 0 no manager, 1 access, 2 error, 3 wrong, 4 block, 5 duplicate
  uint8_t f_Allowed = 0;         // this answer lets the client in under the network's mode
  uint8_t f_RequestPending = 0;  // the authorisation request went to that manager
};

// ---------------------------------------------------------------------------
// What a client context needs of its server and of its network. The real
// one (TZAVSVCServiceEnv) reads the server object and the network objects;
// tests give a fake. Heartbeat thread, except where marked "worker" (those
// read only settings that do not change while the server runs).

class TZAVSVCContextEnv {
 public:
  virtual ~TZAVSVCContextEnv() = default;

  // ---- Server ----
  // The current millisecond tick (the heartbeat pass's tick).
  virtual uint32_t EnvTick() = 0;
  // The server's configuration (worker), or none.
  virtual const TZAVServiceConfig *EnvConfig() = 0;
  // The server-wide client log level (worker).
  virtual int32_t EnvLogClientLevel() = 0;
  // One finished log line (prefixes included).
  virtual void EnvLog(const std::u16string &line) = 0;
  // The networks in their order, the default network (or none) (worker).
  virtual int32_t EnvNetworkCount() = 0;
  virtual TZAVServNetwork *EnvNetwork(int32_t index) = 0;
  virtual TZAVServNetwork *EnvDefaultNetwork() = 0;
  // DefaultCountry as 8-bit bytes, UTF-8 and text; all empty when not set
  // (worker).
  virtual const std::string &EnvDefaultCountryA() = 0;
  virtual const std::string &EnvDefaultCountryUTF8() = 0;
  virtual const std::u16string &EnvDefaultCountryU() = 0;
  // Settings of the handshake answers (worker).
  virtual bool EnvDisableDUPL() = 0;
  virtual const std::string &EnvPresentServerAddress() = 0;
  virtual const std::string &EnvPresentServerPort() = 0;
  virtual const std::string &EnvBackupServerAddress() = 0;
  virtual const std::string &EnvBackupServerPort() = 0;
  virtual bool EnvServerInfoDefault() = 0;
  virtual const std::string &EnvClientKPKey() = 0;
  // Seconds since the server started.
  virtual int64_t EnvUptimeSeconds() = 0;
  // The client ID of the server owner's e-mail (empty: none).
  virtual const std::string &EnvServerOwnerId() = 0;
  // [Server] StandalonePrivilegedPasswordHash ("salt:hex"; empty: none).
  virtual const std::u16string &EnvStandalonePrivilegedPasswordHash() = 0;
  // TZAVService.IsOwnerInfoDifferent.
  virtual bool EnvIsOwnerInfoDifferent(TZAVSVCContext *client) = 0;
  // The service has started.
  virtual bool EnvStarted() = 0;
  // TZAVService.UnregisterClientOnManager.
  virtual void EnvUnregisterClientOnManager(int32_t index, const std::string &accessText,
                                            const std::string &clientId, TZAVServNetwork *network) = 0;
  // Posts the handshake error answer (snc_HandshakeError with the bytes as
  // first byte string) and wakes the heartbeat (worker).
  virtual void EnvPostHandshakeError(TZAVSVCContext *client, const std::string &answer) = 0;
  // Posts a client command record as a client line would (the parrot):
  // Command is a TZAVServNetworkCommand; S1, S2 the byte strings; A1 the
  // first integer.
  virtual void EnvPostClientCommand(TZAVSVCContext *client, int32_t command, const std::string &s1,
                                    const std::string &s2, int32_t a1) = 0;
  // Posts a record the client has filled itself (a sound frame read into
  // its f_Frame), as EnvPostClientCommand posts its own. Without an
  // override it is handed on as EnvPostClientCommand(code, the frame, "",
  // f_Arg1).
  virtual void EnvPostClientRecord(TZAVSVCContext *client, TZAVSVCNetQueueRecordPtr rec);
  // The TZAVServNetworkCommand codes the parrot posts.
  virtual int32_t EnvCommandCode(int32_t which) = 0;

  // ---- Network ----
  virtual const std::u16string &NetNameU(TZAVServNetwork *net) = 0;
  virtual const std::string &NetNameA(TZAVServNetwork *net) = 0;
  virtual const std::string &NetNameUTF8(TZAVServNetwork *net) = 0;
  virtual const TZAVSVCNetworkOptions &NetOptions(TZAVServNetwork *net) = 0;
  // The effective manager mode and mask.
  virtual TZAVSystemManagerMode NetManagerMode(TZAVServNetwork *net) = 0;
  virtual int32_t NetEffectiveManagersMask(TZAVServNetwork *net) = 0;
  // The network's 8-bit and UTF-8 notice texts.
  virtual const std::string &NetNoticeA(TZAVServNetwork *net) = 0;
  virtual const std::string &NetNoticeUTF8(TZAVServNetwork *net) = 0;
  // The maximum transmission time in whole seconds, 0 when unlimited.
  virtual int32_t NetMaxTxSeconds(TZAVServNetwork *net) = 0;
  // The network's character-set converter, or none.
  virtual TAnsiUnicodeConverter *NetConverter(TZAVServNetwork *net) = 0;
  // Rights tests of the network.
  virtual bool NetIsOwner(TZAVServNetwork *net, TZAVSVCContext *client) = 0;
  // True when the client has an administrator entry; Differs := the entry's
  // attributes are not the client's.
  virtual bool NetFindAdmin(TZAVServNetwork *net, TZAVSVCContext *client, bool &differs) = 0;
  virtual bool NetIsBlocked(TZAVServNetwork *net, TZAVSVCContext *client, uint8_t &state) = 0;
  virtual void NetGetRights(TZAVServNetwork *net, TZAVSVCContext *client, bool &mayConnect, bool &mayTalk,
                            uint8_t &state) = 0;
  virtual bool NetIsMuted(TZAVServNetwork *net, TZAVSVCContext *client, uint8_t &state) = 0;
  // The network's always-allow entry of a privilege.
  virtual bool NetAlwaysAllow(TZAVServNetwork *net, TZAVClientPrivilege privilege) = 0;
};

// Codes asked of EnvCommandCode.
enum TZAVSVCParrotPost : int32_t {
  zpp_TxRequest,
  zpp_RxRequest,
  zpp_TxSoundLong,
  zpp_MessageV0,
  zpp_RebuildClientListNow
};

// The real environment: the server object and its networks.
class TZAVSVCServiceEnv final : public TZAVSVCContextEnv {
 public:
  explicit TZAVSVCServiceEnv(TZAVService *service) noexcept : f_Svc(service) {}
  TZAVService *f_Svc;
  std::string f_KPKey;

  uint32_t EnvTick() override;
  const TZAVServiceConfig *EnvConfig() override;
  int32_t EnvLogClientLevel() override;
  void EnvLog(const std::u16string &line) override;
  int32_t EnvNetworkCount() override;
  TZAVServNetwork *EnvNetwork(int32_t index) override;
  TZAVServNetwork *EnvDefaultNetwork() override;
  const std::string &EnvDefaultCountryA() override;
  const std::string &EnvDefaultCountryUTF8() override;
  const std::u16string &EnvDefaultCountryU() override;
  bool EnvDisableDUPL() override;
  const std::string &EnvPresentServerAddress() override;
  const std::string &EnvPresentServerPort() override;
  const std::string &EnvBackupServerAddress() override;
  const std::string &EnvBackupServerPort() override;
  bool EnvServerInfoDefault() override;
  const std::string &EnvClientKPKey() override;
  int64_t EnvUptimeSeconds() override;
  const std::string &EnvServerOwnerId() override;
  const std::u16string &EnvStandalonePrivilegedPasswordHash() override;
  bool EnvIsOwnerInfoDifferent(TZAVSVCContext *client) override;
  bool EnvStarted() override;
  void EnvUnregisterClientOnManager(int32_t index, const std::string &accessText, const std::string &clientId,
                                    TZAVServNetwork *network) override;
  void EnvPostHandshakeError(TZAVSVCContext *client, const std::string &answer) override;
  void EnvPostClientCommand(TZAVSVCContext *client, int32_t command, const std::string &s1,
                            const std::string &s2, int32_t a1) override;
  void EnvPostClientRecord(TZAVSVCContext *client, TZAVSVCNetQueueRecordPtr rec) override;
  int32_t EnvCommandCode(int32_t which) override;

  const std::u16string &NetNameU(TZAVServNetwork *net) override;
  const std::string &NetNameA(TZAVServNetwork *net) override;
  const std::string &NetNameUTF8(TZAVServNetwork *net) override;
  const TZAVSVCNetworkOptions &NetOptions(TZAVServNetwork *net) override;
  TZAVSystemManagerMode NetManagerMode(TZAVServNetwork *net) override;
  int32_t NetEffectiveManagersMask(TZAVServNetwork *net) override;
  const std::string &NetNoticeA(TZAVServNetwork *net) override;
  const std::string &NetNoticeUTF8(TZAVServNetwork *net) override;
  int32_t NetMaxTxSeconds(TZAVServNetwork *net) override;
  TAnsiUnicodeConverter *NetConverter(TZAVServNetwork *net) override;
  bool NetIsOwner(TZAVServNetwork *net, TZAVSVCContext *client) override;
  bool NetFindAdmin(TZAVServNetwork *net, TZAVSVCContext *client, bool &differs) override;
  bool NetIsBlocked(TZAVServNetwork *net, TZAVSVCContext *client, uint8_t &state) override;
  void NetGetRights(TZAVServNetwork *net, TZAVSVCContext *client, bool &mayConnect, bool &mayTalk,
                    uint8_t &state) override;
  bool NetIsMuted(TZAVServNetwork *net, TZAVSVCContext *client, uint8_t &state) override;
  bool NetAlwaysAllow(TZAVServNetwork *net, TZAVClientPrivilege privilege) override;
};

// ---------------------------------------------------------------------------

class TZAVSVCContext : public TZAVSVCWrkCtx {
 public:
  // TZAVSVCWrkCtx with the same arguments, then the defaults of a new
  // client (status 0x700820, handshake state 1, versions 2014004).
  TZAVSVCContext(TZAVService *owner, int32_t socket, const std::string &peerAddr, int32_t port);
  ~TZAVSVCContext() override;

  // A record's client is a client connection or a parrot.
  static constexpr uint8_t ContextKinds = zwk_Client | zwk_Parrot;
  TZAVSVCContextKind vKind() const noexcept override { return zwk_Client; }

  // ---- Virtual operations added ----
  // Write bytes into the client's output and wake its worker.
  virtual void vSendBytes(const char *data, int32_t len) = 0;
  // Write bytes into the client's output without waking the worker.
  virtual void vQueueBytes(const char *data, int32_t len) = 0;
  // Send the handshake answer.
  virtual void vSendHandshakeAnswer(const char *data, int32_t len) = 0;
  // Send bytes and close once they are out.
  virtual void vSendBytesAndClose(const char *data, int32_t len) = 0;
  // True when the output has stayed backed up too long; false here.
  virtual bool vCheckOutputBacklog(int32_t limit, uint32_t now);
  // The hard bound on the unsent output in bytes (ZAVClientOutputBound);
  // heartbeat thread. Nothing here.
  virtual void vSetOutputBound(int32_t bytes);

  // ---- Environment ----
  TZAVSVCServiceEnv f_ServiceEnv;
  TZAVSVCContextEnv *f_Env;  // &f_ServiceEnv unless a test sets another
  void SetEnv(TZAVSVCContextEnv *env) noexcept { f_Env = env ? env : &f_ServiceEnv; }

  // ---- Fields ----
  uint8_t f_TxApproval[3] = {1, 0, 0};
  int32_t f_CacheCapacity = 0;
  TZAVServNetwork *f_Network = nullptr;
  uint8_t f_ClientType = clt_PC;
  uint8_t f_HandshakeResult = zhr_Close;
  uint8_t f_FrameKind = 0;
  std::atomic<uint32_t> f_SEF{0};
  uint32_t f_CEFRequested = 0;
  uint32_t f_CEFGranted = 0;
  int32_t f_LineRevision = 0;
  TArrayOfUnicodeString f_TextsU;
  std::u16string f_IdU;
  std::u16string f_NetNameU;
  std::u16string f_NetNameAnsiU;
  std::string f_SortKey;
  std::string f_TransportBlock;
  std::string f_EMail;
  std::string f_EMailKey;
  std::string f_CallKey;
  std::string f_EMailUTF8;
  std::string f_Id;
  std::string f_Password, f_PasswordUTF8;
  std::string f_Callsign, f_CallsignUTF8;
  std::string f_Band, f_BandUTF8;
  std::string f_City, f_CityUTF8;
  std::string f_Country, f_CountryUTF8;
  std::string f_Description, f_DescriptionUTF8;
  std::string f_NetName, f_NetNameUTF8;
  std::string f_ListLineV0;
  std::string f_ListLineV1;
  std::string f_ListLineV1U;
  std::string f_VersionText;
  int32_t f_ListLineV0Len = 0;
  uint32_t f_VersionBits = 0;
  int32_t f_ProtoVersion = ZAVProtoVersion;
  int32_t f_ClientVersion = ZAVProtoVersion;
  bool f_HasUTF8Part = false;
  uint16_t f_ListPos = 0;
  const char *f_Line = nullptr;
  int32_t f_LineLen = 0;
  bool f_InIndex = false;
  uint32_t f_SessionMark = 0;
  int32_t f_SessionLeft = 0;
  uint32_t f_TxStart = 0;
  uint8_t f_Privilege = clpr_USER;
  uint8_t f_BlockState = 0, f_MuteState = 0, f_RightsState = 0;
  bool f_AdminDiffers = false;
  bool f_OwnerDiffers = false;
  int32_t f_VersionNumber = 0;
  uint32_t f_QuarantineStart = 0;
  int32_t f_ListV0Offset = 0;
  std::string *f_ListV0Text = nullptr;  // the network's classic list text (not owned)
  int32_t f_ListV1Offset = 0;
  std::string *f_ListV1Text = nullptr;  // the network's UTF-8 TLV list text (not owned)
  std::string *f_ListV1DText = nullptr; // the network's difference list (not owned)
  uint32_t f_LastActivity = 0;
  uint8_t f_HandshakeState = zhs_Reading;
  int32_t f_ManagerAnswers = 0;
  std::array<TZAVSVCContextManagerInfo, 4> f_Managers;
  uint8_t f_InputState = zis_Nothing;
  bool f_ArrivedByMove = false;
  TZAVServNetwork *f_MoveHome = nullptr;
  int32_t f_MoveCountdown = 0;
  int32_t f_LastSpeakerId = -1, f_LastSpeakerRev = -1;
  int32_t f_LastMessengerId = -1, f_LastMessengerRev = 0;
  int32_t f_CacheSlot = -1, f_CacheSpeakerSlot = -1, f_CacheMessengerSlot = -1;
  std::vector<uint32_t> f_CacheReceived;
  std::atomic<uint32_t> f_Status{zcs_Initial};
  std::atomic<uint32_t> f_Flags2{0};
  uint32_t f_StatusAtHandshake = 0, f_Flags2AtHandshake = 0;
  bool f_OverAddressLimit = false, f_OverTotalLimit = false;

  // ---- Status word helpers (atomic read-modify-write) ----
  uint32_t Status() const noexcept { return f_Status.load(); }
  void StatusOr(uint32_t bits) noexcept { f_Status.fetch_or(bits); }
  void StatusAnd(uint32_t mask) noexcept { f_Status.fetch_and(mask); }
  // Bits in Mask := Value, one compare-and-exchange loop.
  void StatusSetBits(uint32_t mask, uint32_t value) noexcept;
  uint32_t SEF() const noexcept { return f_SEF.load(); }
  void SEFOr(uint32_t bits) noexcept { f_SEF.fetch_or(bits); }
  void SEFAnd(uint32_t mask) noexcept { f_SEF.fetch_and(mask); }
  uint32_t Flags2() const noexcept { return f_Flags2.load(); }
  TZAVProtoListFormat ListFormat() const noexcept {
    return TZAVProtoListFormat((Status() & zcs_ListFormatMask) >> zcs_ListFormatShift);
  }

  // ---- Operations ----
  // Worker, during the handshake: f_SortKey from type, country, city,
  // callsign, band and f_RequestId.
  void BuildSortKey();
  // Privilege, blocks, access list, mute, extension grants and slack
  // admission on f_Network (admission, once per admission).
  void EvaluateNetworkRights(TStringBldA &builder);
  // Refills texts 0, 2, 3, 4, 5, 6, 7 through the converter (none: nothing).
  void ConvertFieldsToUnicode(TAnsiUnicodeConverter *converter);

  bool SetVisibleStatus(uint32_t status);
  bool SetMuted(bool muted);
  bool SetTalkRight(bool allowed);
  void SetTalkAllowed(bool allowed) noexcept;
  void RefreshStatusInfo();

  void InitCacheMask(int32_t slots);
  void SendTxApproval();

  // Worker: leaving bit, vAbortConnection, aborted state.
  void AbortConnection();
  void SetAbortedState() noexcept;

  // ---- System-manager slots ----
  void UnregisterFromManagers();
  // True while a manager's answer may still let the client in; otherwise
  // Verdict := the refusal kind (5, 3, 4 or 0).
  bool GetManagersVerdict(uint8_t &verdict);
  void ReleaseManagerSlot(int32_t index, TZAVSystemManagerMode mode);
  void ResetManagerSlots(TZAVServNetwork *network);
  void UpdateManagerSlotModes(TZAVSystemManagerMode mode);

  // ---- List lines (built when the handshake is accepted) ----
  void BuildListLineV0();
  void BuildListLineV1();
  void BuildListLineV1UTF8();
  // The three lines; the UTF-8 TLV line only for a client with a Unicode
  // part, else it is the 8-bit TLV line.
  void BuildListLines();

  // ---- Description texts ----
  void AppendClientDescription(TStringBldU &builder);
  static void AppendByDescription(TStringBldU &builder, TZAVSVCContext *actor, TZAVSVCContext *target,
                                  std::u16string_view text);
  void AppendModeWords(TStringBldA &builder);
  void AppendModeLetters(TStringBldA &builder);
  void AppendExtFlagLetters(TStringBldA &builder);

  // The attributes the lists copy and compare.
  void GetClientAttrs(TZAVSVCClientAttrs &attrs) const;

  // ---- Handshake (qen_zav_svc_handshake.cpp) ----
  // Worker: the context-side refusal after the parser left f_HandshakeResult
  // at 2 to 5.
  void M2_ZAV_Process_ClientError(TStringBldA &builder);

  // The client's log level: its network's LogClientLevel, else the
  // server-wide one.
  int32_t ClientLogLevel();
};

// Words of a privilege for descriptions ("USER" ... "SERVOWNER").
std::u16string_view ZAVPrivilegeWord(uint8_t privilege);
