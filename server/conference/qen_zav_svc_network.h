// One network (room) of the server: its clients and the indexes over them,
// the holds a client passes through between its handshake and its removal,
// the persisted lists of the network, the transmitter state, the prebuilt
// client-list buffers, the speaker and messenger cache and the network's
// command queue with the run (NetHeartBeat) that empties it and does the
// periodic work.
//
// A network is created by the server object from one networks-file entry,
// numbered once all networks exist (SetNetworkIndex), and from then on
// touched only by the heartbeat thread. It reaches the server only through
// the narrow TZAVNetService view and the clients only through the context's
// virtual send operations, so that its behaviour can be run against fakes.
//
// Every client admitted to a network is in exactly one hold or in the
// visible set; every path that removes a client releases the transmitter
// and the speaker-cache slot it holds first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qen_strbld.h"
#include "qen_types.h"
#include "qen_zav_classes.h"
#include "qen_zav_svc_admins_list.h"
#include "qen_zav_svc_intflags.h"
#include "qen_zav_svc_list_common.h"
#include "qen_zav_svc_muteblock_list.h"
#include "qen_zav_svc_netoptions.h"
#include "qen_zav_svc_network_service.h"
#include "qen_zav_svc_networks_list.h"
#include "qen_zav_svc_server_types.h"
#include "qen_zav_svc_rights_list.h"
#include "qen_zav_types.h"

class TAnsiUnicodeConverter;
class TZAVService;
class TZAVSVCContext;
class TZAVSVCContextParrot;
class TZAVSVCWrkCtx;
struct TZAVSVCNetQueueRecord;

// Pending-work bits of TZAVServNetwork::f_Pending.
inline constexpr uint32_t znp_Rebuild = 0x1;         // a client joined or left the visible set
inline constexpr uint32_t znp_StatusChanged = 0x2;   // a listed client's status changed
inline constexpr uint32_t znp_LineChanged = 0x4;     // a listed client's list line changed
inline constexpr uint32_t znp_MutesAll = 0x8;
inline constexpr uint32_t znp_MutesDue = 0x10;
inline constexpr uint32_t znp_BlocksAll = 0x20;
inline constexpr uint32_t znp_BlocksDue = 0x40;
inline constexpr uint32_t znp_AdminsAll = 0x80;
inline constexpr uint32_t znp_AdminsDue = 0x100;
inline constexpr uint32_t znp_ModesAll = 0x200;
inline constexpr uint32_t znp_ModesDue = 0x400;
inline constexpr uint32_t znp_RightsAll = 0x800;
inline constexpr uint32_t znp_RightsDue = 0x1000;
inline constexpr uint32_t znp_NoticeAll = 0x2000;
inline constexpr uint32_t znp_NoticeDue = 0x4000;
inline constexpr uint32_t znp_RunPeriodicNow = 0x40000;
// What a newbie needs: a user, an administrator, an owner.
inline constexpr uint32_t znp_NewUser = 0x1;
inline constexpr uint32_t znp_NewAdmin = 0x51;
inline constexpr uint32_t znp_NewOwner = 0x5551;

// Bits of the server's dirty-flag (pass-flag) word set by a network.
inline constexpr uint32_t zsd_Mutes = 0x8;
inline constexpr uint32_t zsd_Blocks = 0x20;
inline constexpr uint32_t zsd_Admins = 0x80;
inline constexpr uint32_t zsd_Modes = 0x200;
inline constexpr uint32_t zsd_Rights = 0x800;
inline constexpr uint32_t zsd_Notices = 0x2000;
inline constexpr uint32_t zsd_RepeatPass = 0x10000;

// The client status-word bits (zcs_...) are those of qen_zav_svc_context.h.

// The 65-byte silence block of the sound frames (one GSM frame pair).
extern const uint8_t ZAVSilenceBlock[65];

// The counts of one list difference (_DiffClientsList2).
struct TZAVDiffCounts {
  int32_t Total = 0;     // entries written
  int32_t NewSize = 0;   // listed clients afterwards
  int32_t Added = 0;
  int32_t Deleted = 0;
  int32_t Replaced = 0;  // '=' entries
  int32_t Status = 0;    // '*' entries
};

// The answer kinds of the refusing handshake answer.
inline constexpr int32_t zhak_Error = 2;
inline constexpr int32_t zhak_Wrong = 3;
inline constexpr int32_t zhak_Block = 4;
inline constexpr int32_t zhak_Dupl = 5;

class TZAVServNetwork : public TZAVSVCListNetwork {
 public:
  using TContextHold = TZAVSortedObjectList<TZAVSVCContext>;
  // Empties a hold or pending set (the contexts are not freed).
  static void ClearHold(TContextHold &hold) noexcept
  {
    while (hold.Count() > 0) hold.Delete(hold.Count() - 1);
  }

  static constexpr int32_t NetQueueCapacity = 132;
  static constexpr int32_t CacheSlots = 32;

  // The network of the networks-file entry Rec, run for the server Svc.
  // Service is the server object itself when there is one (null in tests).
  // A failure leaves no network behind and raises.
  TZAVServNetwork(TZAVNetService *svc, const TZAVServNetworkRec &rec, TZAVService *service = nullptr);
  TZAVServNetwork(const TZAVServNetwork &) = delete;
  TZAVServNetwork &operator=(const TZAVServNetwork &) = delete;
  ~TZAVServNetwork() override;

  // --- object (name, number, options, owners, report) -----------------------

  // Numbers the network: its prefixes and manager line heads. The width of
  // the numbers is NetIndexWidth.
  void SetNetworkIndex(int32_t index);
  // Digits of the network numbers in the prefixes (set by the server before
  // the SetNetworkIndex calls: the digits of the highest index).
  static int32_t NetIndexWidth;

  void GetNetworkConfigText(std::u16string &text) const;
  void GetNetworkConfig(TZAVSVCNetworkOptions &options) const;
  bool IsNetOwnerByHash(const std::string &clientId) const;
  bool IsNetOrServerOwnerByHash(const std::string &clientId);
  void _CmdMemoryReport();

  // Effective managers: Mask is the server's mask of present managers; the
  // network uses those of its ManagersMask, and STANDALONE without any.
  void _set_EffectiveManagersMask(int32_t mask);
  // Start only: connect-listed-only := the low byte, talk-marked-only :=
  // the high byte; nobody is re-evaluated.
  void SetAccessModes(uint16_t value);

  // --- list loaders of the start -------------------------------------------
  bool NetAddAdminFromData(const TZAVSVCAdminData &data);
  bool NetAddMuteFromData(const TZAVSVCMuteBlockData &data);
  bool NetAddBlockFromData(const TZAVSVCMuteBlockData &data);
  bool NetAddRightFromData(const TZAVSVCAccessData &data);
  bool NetNoticeAddFromData(const std::string &notice8, const std::string &noticeUTF8);
  bool NetNoticeClear();
  void BuildNoticeMessage();
  void BuildNoticeMessageExt();

  // --- lookups used by the rights evaluation of a client --------------------
  TZAVSVCAdmin *NetFindAdmin(const std::string &clientId) const;
  bool IsMutedOnNetwork(TZAVSVCContext *client, bool &differs) const;
  bool IsBlockedOnNetwork(TZAVSVCContext *client, bool &differs) const;
  void GetRights(TZAVSVCContext *client, bool &listed, bool &marked, bool &differs) const;
  // 0 allowed, 1 talk right changed, 2 not listed under connect-listed-only.
  int32_t CheckAccessForClient(TZAVSVCContext *client);

  // --- TZAVSVCListNetwork ----------------------------------------------------
  const std::string &ListNetNameUTF8() const override { return f_NameUTF8; }
  Int64 ListUnixTime() const override;
  bool ListRereadCompareAttr() const override { return f_RereadCompareAttr; }
  bool ListLevelMuteBlock() const override { return f_Options.LevelMuteBlock; }
  bool ListExactMuteBlock() const override { return f_Options.ExactMuteBlock; }
  void TerminateContextOnChangeAttributesIfConnected(const std::string &clientId) override;
  void TerminateContextOnBlockIfConnected(const std::string &clientId) override;
  void AutoMuteClient(const std::string &clientId) override;
  void AutoUnmuteClient(const std::string &clientId) override;

  // --- command queue and run --------------------------------------------------

  // Appends a record (the queue owns it from now on; when this raises, the
  // caller still does); the first record of an empty queue is reported to
  // the server (NetQueueFilled), which runs the networks that have commands
  // without looking at every network. The queue grows beyond its usual 132
  // slots rather than lose a record; crossing that size is logged as an
  // error, since the flow never reaches it.
  void NetQueue_Add(TZAVSVCNetQueueRecord *rec);
  // The client (or parrot) a record names, while it is alive; none once it
  // is gone or when the record names a command context.
  TZAVSVCContext *RecordClient(const TZAVSVCNetQueueRecord *rec) const noexcept;
  void NetQueue_ServerStopDisconnectAll();
  void NetQueue_OwnerDisconnectAll();
  void NetQueue_FastOn();
  void NetQueue_FastOff();
  void NetQueue_ManagerOnOffLine(int32_t index, int32_t online);
  void NetQueue_RebuildClientListNow();

  // One run: commands and, when Tick, the periodic work first.
  void NetHeartBeat(bool tick);
  // Runs one record's handler (the record stays the caller's).
  void DispatchCommand(TZAVSVCNetQueueRecord *rec);
  // The periodic work; WithTick runs its tick parts too.
  void PeriodicWork(bool withTick);

  void _tm_Quarantine();
  void _tm_Injection();
  int32_t _hb_SessionTime();
  int32_t _tm_CheckOutputBufferLimitDyn();
  void _hb_KeepAlive();

  // --- admission and holds -----------------------------------------------------
  void _CmdHandshakeClient(TZAVSVCContext *client, int32_t kind, int32_t tempSeconds);
  void _CmdBaseRegAnswerErrorAddDelHold(TZAVSVCContext *client, int32_t answerKind, uint8_t cause);
  void _tm_CmdBaseRegAnswerOK(TZAVSVCContext *client);
  void _CmdAttachNetwork(TZAVSVCContext *client);
  void _put_to_newbie(TZAVSVCContext *client);
  void _CmdDisconnectClient(TZAVSVCNetQueueRecord *rec);
  void _CmdDisconnectClientCtx(TZAVSVCContext *client);
  void _put_to_extra_disp(TZAVSVCContext *client);
  void _CmdVisibleStatus(TZAVSVCNetQueueRecord *rec);
  void _hb_Newbies();
  void AttachParrot(TZAVSVCContextParrot *parrot);
  void PutToDelHold(TZAVSVCContext *client);
  void PutToDelHoldAndTerminate(TZAVSVCContext *client, uint8_t cause);
  void PutToDispHold(TZAVSVCContext *client);
  void _CleaningFromDupl(TZAVSVCContext *client);
  // Destroys every context of f_DispHold, last first.
  void FlushDispHold();
  // Releases what a leaving client holds in the network: the transmitter
  // (with the end byte to the others) and its speaker-cache slot.
  void ReleaseClientResources(TZAVSVCContext *client);
  void _SetIntFlags(TZAVSVCContext *client, uint32_t flags, uint32_t notFlags, bool silent);

  // --- transmitter (what removal needs of it) --------------------------------
  bool ReleaseTX_IfEqual(TZAVSVCContext *client);
  void SendKAToAll(TZAVSVCContext *except = nullptr);
  void _DeactivateCacheContext(TZAVSVCContext *client);

  // ---- Transmitting (defined in qen_zav_svc_network_tx.cpp) ----
  // Grants the transmitter when it is free and no pause runs.
  bool AcquareTX(TZAVSVCContext *client);
  // The commands "TX0", "RX0" and the long and short sound frames.
  void _CmdTxRequest(TZAVSVCNetQueueRecord *rec);
  void _CmdRxRequest(TZAVSVCNetQueueRecord *rec);
  void _CmdTxSoundLong(TZAVSVCNetQueueRecord *rec);
  void _CmdTxSoundShort(TZAVSVCNetQueueRecord *rec);
  // Pacing and maximum speech time of the holder.
  void _CheckTxTiming(TZAVSVCContext *client);
  // Sends the short blocks collected so far, padded with silence, as one
  // long frame to the clients that take long frames only.
  void FlushShortBuffersToLongClients();
  // One variant of a relayed frame: the clients (status AND relay mask AND
  // Mask) = Value get Len bytes at Data. With OneOf set, Data is
  // f_SilenceLongOne, made from the long message at OneOf with position 1
  // when the first client of the variant is found (no copy for a network
  // without such clients).
  struct TSoundSend {
    uint32_t Mask, Value;
    const char *Data;
    int32_t Len;
    const uint8_t *OneOf = nullptr;
  };
  // The relay loop: the cache messages to the clients (CacheMask,
  // CacheValue), then each of the Count variants; Except gets nothing.
  void _SendSound(TZAVSVCContext *except, uint32_t cacheMask, uint32_t cacheValue, const TSoundSend *sends,
                  int32_t count);
  void _tm_ActivateCacheSpeaker(TZAVSVCContext *client);
  int32_t _ActivateCacheContext(TZAVSVCContext *client);
  void _tm_ResetCacheIndex(int32_t word, uint32_t mask);
  void GetMaxTxTimeText(const char *&text, int32_t &len) const;
  // ExplicitTxReject of the server (f_ExplicitTxReject without a server).
  bool ExplicitTxReject() const;
  // The client of each cache slot (none for a free slot); the order of use
  // is f_CacheListSortArray (slots, least recently used first).
  std::array<TZAVSVCContext *, CacheSlots> f_CacheSlotClient{};
  bool f_ExplicitTxReject = false;
  // ---- end of transmitting ----

  // ---- System-manager verdicts (defined in qen_zav_svc_network_sysman.cpp) ----
  // What the verdict handlers need of the server's manager links (the
  // server object by default; tests set f_ManagerLink to a recorder).
  struct TManagerLink {
    virtual ~TManagerLink() = default;
    virtual void ConfirmEmail(const std::string &block, int32_t mask) = 0;
    virtual void UnregisterClient(uint8_t index, const std::string &accessText, const std::string &clientId,
                                  TZAVServNetwork *network) = 0;
    virtual void ClientCountToManager(int32_t index, TZAVServNetwork *network, int32_t count) = 0;
    virtual void RegisterClient(uint8_t index, TZAVSVCContext *client, TZAVServNetwork *network) = 0;
    virtual int32_t PresentManagersMask() = 0;
  };
  TManagerLink *f_ManagerLink = nullptr;  // not owned
  std::unique_ptr<TManagerLink> f_OwnManagerLink;
  TManagerLink *ManagerLink();
  void _CmdManagerAnswer(TZAVSVCNetQueueRecord *rec);
  void _UpdateManagerStatus(TZAVSVCContext *client, int32_t index, uint8_t &kind, const std::string &text,
                            int32_t value);
  // snc_ManagerOnOffLine: online by the record's second number.
  void _CmdManagerOnOffLine(TZAVSVCNetQueueRecord *rec);
  void _CmdManagerOnline(TZAVSVCNetQueueRecord *rec);
  void _CmdManagerOffline(TZAVSVCNetQueueRecord *rec);
  // snc_ChannelServerManagerMode and snc_ChannelNetworkManagerMode.
  void _CmdChannelManagerMode(TZAVSVCNetQueueRecord *rec);
  // Whether the managers' answers let the client in (privileges counted);
  // Deciding is the answer kind that refuses.
  bool _ManagersAdmit(TZAVSVCContext *client, uint8_t &deciding);
  static uint8_t ManagerAnswerKindToCause(uint8_t kind);
  // ---- end of system-manager verdicts ----

  // ---- Administration (defined in qen_zav_svc_network_admin*.cpp) ----
  // Runs the handler of an administration command (access list and modes,
  // mutes, blocks, administrators, notices, internal flags, test sound):
  // true when Rec's code is one of them.
  bool DispatchAdminCommand(TZAVSVCNetQueueRecord *rec);
  // Access list and modes. The setters re-evaluate every client when the
  // mode changed and report whether it did.
  bool SetAccessListEnabled(bool value);
  bool SetTalkMarkedOnly(bool value);
  void _tm_process_access_modes();
  bool RightsAddEmail(const std::string &text);
  bool RightsDelEmail(const std::string &text);
  void RightsMarkClient(const std::string &text);
  void RightsUnmarkClient(const std::string &text);
  void _RebuildRightsByTime();
  void _CmdRightsEnableConnectMarkedOnly(TZAVSVCNetQueueRecord *rec);
  void _CmdRightsDisableConnectMarkedOnly(TZAVSVCNetQueueRecord *rec);
  void _CmdRightsEnableTalkMarkedOnly(TZAVSVCNetQueueRecord *rec);
  void _CmdRightsDisableTalkMarkedOnly(TZAVSVCNetQueueRecord *rec);
  void _CmdRightsAddClient(TZAVSVCNetQueueRecord *rec);
  void _CmdRightsDelClient(TZAVSVCNetQueueRecord *rec);
  void _CmdRightsMarkClient(TZAVSVCNetQueueRecord *rec);
  void _CmdRightsUnmarkClient(TZAVSVCNetQueueRecord *rec);
  void _CmdChannelRight(TZAVSVCNetQueueRecord *rec);
  void _CmdChannelRightMark(TZAVSVCNetQueueRecord *rec);
  void _CmdChannelConnectMarkedOnly(TZAVSVCNetQueueRecord *rec);
  void _CmdChannelTalkMarkedOnly(TZAVSVCNetQueueRecord *rec);
  // Mutes and blocks.
  void _CmdMuteClient(TZAVSVCNetQueueRecord *rec);
  void _CmdUnmuteClient(TZAVSVCNetQueueRecord *rec);
  void _CmdBlockClient(TZAVSVCNetQueueRecord *rec);
  void _CmdUnblockClient(TZAVSVCNetQueueRecord *rec);
  void _CmdChannelMuteClient(TZAVSVCNetQueueRecord *rec);
  void _CmdChannelUnmuteClient(TZAVSVCNetQueueRecord *rec);
  void _CmdChannelBlockClient(TZAVSVCNetQueueRecord *rec);
  void _CmdChannelUnblockClient(TZAVSVCNetQueueRecord *rec);
  void _RebuildMutesByTime();
  void _RebuildBlocksByTime();
  // Administrators.
  void _CmdMakeAdmin(TZAVSVCNetQueueRecord *rec);
  void _CmdDeleteAdmin(TZAVSVCNetQueueRecord *rec);
  void _CmdChannelAdminAdd(TZAVSVCNetQueueRecord *rec);
  void _CmdChannelAdminDel(TZAVSVCNetQueueRecord *rec);
  // A persisted list changed: the network sends it again (Pending bits) and
  // the server saves its file (Dirty bits).
  void _ListChanged(uint32_t pending, uint32_t dirty)
  {
    f_Pending |= pending;
    if (f_Svc) f_Svc->NetSetDirty(dirty);
  }
  void _RebuildAdminsByTime();
  // Notices. The GetNoticeActualInfo pair gives the notice a handshake
  // answer carries under AccessInfoMode (none: null and 0).
  bool SetAccessNotice(const std::string &text8, const std::string &textUTF8);
  void GetNoticeActualInfoANSI(const char *&data, int32_t &len) const;
  void GetNoticeActualInfoUTF8(const char *&data, int32_t &len) const;
  void _CmdNetworkNotice(TZAVSVCNetQueueRecord *rec);
  void _CmdNetworkNoticeExt(TZAVSVCNetQueueRecord *rec);
  void _CmdChannelRightNoticeSet(TZAVSVCNetQueueRecord *rec);
  // Internal flags.
  void _ClearIntFlags(TZAVSVCContext *client, uint32_t flags, uint32_t notFlags, bool silent);
  void _CmdChannelInternalFlags(TZAVSVCNetQueueRecord *rec);
  void _CmdApplyNetIntFlags(TZAVSVCNetQueueRecord *rec);
  // Test sound to one client.
  void _CmdChannelSendHugeSound(TZAVSVCNetQueueRecord *rec);
  // Answers a command-channel request (through the server; without one,
  // through f_ChannelAnswerSink, which tests set).
  void AdminChannelAnswer(TZAVSVCNetQueueRecord *rec, const std::string &text);
  std::function<void(TZAVSVCContextId, int32_t, const std::string &)> f_ChannelAnswerSink;
  // ---- end of administration ----

  // --- client lists ------------------------------------------------------------
  int32_t SendData(TZAVSVCContext *except, uint32_t mask, uint32_t value, const char *data, int32_t len);
  int32_t SendAggrList(TZAVSVCContext *except, uint32_t mask, uint32_t value, const char *data, int32_t len);
  void _rebuild_client_list(int32_t n);
  void PatchListHeaders();
  void SendClientLists();
  void _DiffClientsList2(TZAVDiffCounts &counts);
  void DropListedClient(TZAVSVCContext *client);
  void RenumberClients();
  void _CmdRebuildClientListNow();
  // The talker position: the holder's list position, 0 without a holder.
  uint16_t TalkerPosition() const;

  // --- command-channel listing ---------------------------------------------------
  int32_t PrepareChannelListInfo();

  // --- handlers of later features (registered in the dispatch when built) ------
  void _CmdUpdateAdminsList(TZAVSVCNetQueueRecord *rec);
  void _CmdUpdateMutesList(TZAVSVCNetQueueRecord *rec);
  void _CmdUpdateBlocksList(TZAVSVCNetQueueRecord *rec);
  void _CmdUpdateRightsList(TZAVSVCNetQueueRecord *rec);
  void _CmdUpdateModesList(TZAVSVCNetQueueRecord *rec);
  void _CmdUpdateNoticesList(TZAVSVCNetQueueRecord *rec);
  void _CmdDisconnectAll(uint8_t cause);

  // --- text messages (qen_zav_svc_network_msgs.cpp) ----------------------------
  void _CmdMessageV0(TZAVSVCNetQueueRecord *rec);
  void _CmdMessageV1(TZAVSVCNetQueueRecord *rec);
  void _tm_ActivateCacheMessengerPublic(TZAVSVCContext *sender);
  // One form of a relayed message: the clients (raw status AND Mask) =
  // Value get Len bytes at Data. The default never matches.
  struct TMessageSend {
    uint32_t Mask = 0, Value = 1;
    const char *Data = nullptr;
    int32_t Len = 0;
  };
  struct TMessageSpec {
    TZAVSVCContext *Except = nullptr;
    uint32_t CacheMask = 0, CacheValue = 1;  // the cache clients
    int32_t Slot = -1;                       // the sender's cache slot
    TMessageSend Sends[4];
  };
  void _SendMessage(const TMessageSpec &spec);
  // Both message commands: the 8-bit form, and with Ext the UTF-8 form.
  void DeliverMessage(TZAVSVCNetQueueRecord *rec, bool ext, const char16_t *name);
  // f_ScratchA := the message with the aggregate ID in place of the sender's.
  void PutServerIdIntoMessage(const char *bytes, int32_t len);
  // The scratch builder: the server's (f_ScratchA), or the network's own
  // when it runs without a server.
  TStringBldA &ScratchA();
  TStringBldA f_LocalScratch;

  // --- list messages to clients (qen_zav_svc_network_msgs.cpp) ------------------
  static void BuildMuteBlockListMessage(TStringBldA &b, const TZAVSVCMuteBlockByTime &list, uint8_t code);
  static void BuildMuteBlockListMessageUTF8(TStringBldA &b, const TZAVSVCMuteBlockByTime &list, uint8_t code);
  static void BuildAdminsListMessage(TStringBldA &b, const TZAVSVCAdminsByTime &list);
  static void BuildAdminsListMessageUTF8(TStringBldA &b, const TZAVSVCAdminsByTime &list);
  void BuildRightsListMessage(TStringBldA &b);
  void BuildRightsListMessageUTF8(TStringBldA &b);
  void BuildModesMessage(TStringBldA &b);
  // One list message to its receivers (ToAll: every entitled client, else
  // the newbies and the pending set Due); PU none: one form for all.
  void SendListMessage(const char *pA, int32_t lenA, const char *pU, int32_t lenU, bool toAll, uint32_t mask,
                       uint32_t valueU, uint32_t valueA, TContextHold &due, const char16_t *name);
  void _hb_Blocked();
  void _hb_Muted();
  void _hb_Admins();
  void _hb_Modes();
  void _hb_Rights();
  void _hb_Notices();

  // --- moves and disconnect commands (qen_zav_svc_network_move.cpp) -------------
  // What the detach check hands to the detach.
  struct TMoveInfo {
    int32_t Index = -1;  // in f_VisualOper
    TZAVSVCContext *Client = nullptr;
  };
  bool MoveClient_IsOnline(TZAVSVCContext *client, int32_t requestId);
  // Results are TZAVChannelCommandAnswer values: zsca_OK, zsca_NotSupported,
  // zsca_NoClientOnline.
  uint8_t MoveClient_CanDetachFromSourceByID(const std::string &clientId, TMoveInfo &info);
  uint8_t MoveClient_CanDetachFromSourceByCtx(TZAVSVCContext *client, TMoveInfo &info);
  bool MoveClient_CanAttachIntoTarget(TZAVSVCContext *client);
  void MoveClient_DetachFromSource(const TMoveInfo &info);
  // Kind 1 a move command (TempSeconds > 0: for that long), 2 the way back.
  // A failing admission ends the client's connection (it is never left in
  // no network).
  void MoveClient_AttachIntoTarget(TZAVSVCContext *client, int32_t kind, int32_t tempSeconds);
  void tmSendNetChangeInfo(TZAVSVCContext *client);
  bool _tmDisconnectClientById(const std::string &clientId, uint8_t cause);
  void _CmdDisconnectClientByOwner(TZAVSVCNetQueueRecord *rec);

  // --- helpers -------------------------------------------------------------
  // "ERROR: " + f_LogPrefixName + Text.
  void LogError(const std::u16string &text);
  void Log(const std::u16string &text);
  uint32_t Now() const noexcept { return f_Now; }
  int32_t ListedCount() const noexcept { return f_VisualBias.Count(); }
  TZAVNetService *Svc() const noexcept { return f_Svc; }
  TAnsiUnicodeConverter *Converter() const noexcept { return f_Converter; }

  // ===== fields ===================================================================
  uint8_t f_KeepAliveByte = 0;
  TZAVService *f_Service = nullptr;  // not owned; null in tests
  TZAVNetService *f_Svc = nullptr;   // not owned
  TZAVNetworksList *f_NetworksList = nullptr;
  TZAVSVCContext *f_TxHolder = nullptr;
  uint32_t f_RelayMask = 0xFFFFF7FF;
  // The indexes, holds and lists start at the containers' smallest size and
  // grow with their contents: most networks hold few clients and short
  // lists, and a network nobody joined costs little.
  static constexpr int ListStartCapacity = TZAVListCapacity::MinCapacity;
  TZAVObjectList<TZAVSVCContext> f_VisualBias{ListStartCapacity};
  TZAVSortedAnsiStringList<TZAVSVCContext> f_VisualOper{true};
  TZAVSortedAnsiStringList<TZAVSVCContext> f_EMailHash{false};
  TZAVSortedAnsiStringList<TZAVSVCContext> f_Callsigns{false};
  TContextHold f_AttachHold{ListStartCapacity}, f_ApprovedHold{ListStartCapacity}, f_NewbieHold{ListStartCapacity},
      f_QuarantineHold{ListStartCapacity}, f_DelHold{ListStartCapacity}, f_MovedHold{ListStartCapacity},
      f_ExtraDispHold{ListStartCapacity}, f_DispHold{ListStartCapacity};
  TContextHold f_DummMutes{ListStartCapacity}, f_DummBlocks{ListStartCapacity}, f_DummAdmins{ListStartCapacity},
      f_DummModes{ListStartCapacity}, f_DummRights{ListStartCapacity}, f_DummNotices{ListStartCapacity};
  TZAVSVCAdminsByHash f_AdminsByHash{false};
  TZAVSVCAdminsByTime f_AdminsByTime{ListStartCapacity};
  TZAVSVCMuteBlockByHash f_MutesByHash{false};
  TZAVSVCMuteBlockByTime f_MutesByTime{ListStartCapacity};
  TZAVSVCMuteBlockByHash f_BlocksByHash{false};
  TZAVSVCMuteBlockByTime f_BlocksByTime{ListStartCapacity};
  TZAVSVCRightsByEMail f_RightsByEMail{false};
  TZAVSVCRightsByTime f_RightsByTime{ListStartCapacity};
  TZAVSortedAnsiStringList<void> f_Owners{false};
  TZAVSVCContextParrot *f_Parrot = nullptr;  // owned
  TZAVSVCNetworkOptions f_Options;
  uint32_t f_LastAudioTime = 0, f_TxCheckTime = 0;
  int32_t f_TxAllowance = 0;
  int64_t f_TxBalance = 0;
  std::array<uint8_t, 328> f_SilenceLong{};
  std::array<uint8_t, 68> f_SilenceShort{};
  std::array<uint8_t, 328> f_SilenceLongOne{};
  std::array<uint8_t, 328> f_ShortCollect{};
  int32_t f_ShortCount = 0;
  uint32_t f_Now = 0;
  uint32_t f_NextTick = 0;
  uint32_t f_Pending = 0;
  bool f_Fast = false;
  int32_t f_NetIndex = 0;
  TStringBldA *f_ScratchA = nullptr;  // the server's, not owned
  uint32_t f_OutputLimitDyn = 0;
  // The list texts. Clients keep offsets into f_ClientsV0 and f_ClientsV1FU
  // and a reference to these strings (never a data pointer: they grow).
  std::string f_ClientsV0, f_ClientsV0S, f_ClientsV1FU, f_ClientsV1DU;
  int32_t f_Cntr_List_None = 0, f_Cntr_List_Count = 0, f_Cntr_List_DiffUTF8 = 0, f_Cntr_List_ZAV_Full = 0,
          f_Cntr_List_ZAV_Aggr = 0, f_Cntr_MessagesNo = 0, f_Cntr_SpeakerInfoUTF8 = 0, f_Cntr_Cache = 0;
  std::vector<uint32_t> f_CacheListNetMasks;
  std::vector<int32_t> f_CacheListFreeArray;
  int32_t f_CacheFreeCount = 0;
  std::vector<int32_t> f_CacheListSortArray;
  int32_t f_CacheSortCount = 0;
  int32_t f_CacheDefSlot = -1, f_CacheDefId = -1, f_CacheDefRev = -1;
  std::string f_CacheDefMsg;
  int32_t f_SpeakerSlot = -1;
  std::string f_SpeakerSelMsg;
  int32_t f_MessengerSlot = -1;
  std::string f_MessengerSelMsg;
  std::string f_MaxTxTimeText;
  int32_t f_MaxTxTimeSec = 0;
  std::u16string f_Name;
  std::u16string f_NetLogPrefix;
  std::u16string f_LogPrefixName;
  std::string f_SpeakerInfo, f_MessengerInfo, f_CountMsg;
  std::string f_NetLine;
  std::string f_NoticeMsg, f_NoticeMsgExt, f_NoticeText, f_NoticeTextUTF8;
  std::string f_NameUTF8;
  std::string f_NameAnsi;
  std::array<std::string, 3> f_ManagerLineHeads;
  bool f_AccessListEnabled = false, f_TalkMarkedOnly = false;
  int32_t f_EffectiveManagersMask = 0;
  int32_t f_EffectiveManagersCount = 0;
  TZAVSystemManagerMode f_EffManagerMode = smm_Standalone;
  int32_t f_SpeakerId = -1, f_SpeakerRev = -1, f_MessengerId = -1, f_MessengerRev = -1;
  std::array<bool, 4> f_AlwaysAllow{};
  // The command queue (owned records) and the batch a run works off. The
  // two trade places on every run and keep their capacity, so that the
  // queue allocates only while it grows to the usual batch size.
  std::vector<TZAVSVCNetQueueRecord *> f_NetQueue;
  std::vector<TZAVSVCNetQueueRecord *> f_NetBatch;
  int32_t f_NetQueueCount = 0;  // records in f_NetQueue
  bool f_InRun = false;         // NetHeartBeat is running (f_NetBatch in use)
  bool f_tmReadyMark = false;   // in the server's list of networks with commands
  bool f_TxPause = false;
  uint32_t f_TxPauseStart = 0;
  TZAVSVCIntFlagsList *netIntFlags = nullptr;  // owned, with its entries
  // The network's character set (CharsetName, or the server's) and its
  // converter (owned; none without a character set).
  std::u16string f_CharsetName;
  TAnsiUnicodeConverter *f_Converter = nullptr;
  bool f_OwnsConverter = false;  // false: the server's shared converter
  // Scratch of the service thread's list readers: the reread slot and the
  // seen mark.
  void *f_RereadSlot = nullptr;
  bool f_RereadSeen = false;
  // The server's RereadCompareAttr setting.
  bool f_RereadCompareAttr = false;

 private:
  void Init(const TZAVServNetworkRec &rec);
  void FreeAll() noexcept;
  void CountClient(TZAVSVCContext *client, int32_t delta);
  TZAVSVCContext *FindOnline(const std::string &clientId) const;
  void HoldAdd(TContextHold &hold, TZAVSVCContext *client, const char16_t *name);
  void RunBatch(std::vector<TZAVSVCNetQueueRecord *> &batch, bool tick);
  void InjectionRefreshEntries(TZAVSVCContext *client);
  // In a catch block: logs the failure of a write to Client and ends that
  // client alone (out of memory or internal error).
  void TerminateOnSendError(TZAVSVCContext *client, const std::u16string &where);
  void CreateParrot();
  void DestroyParrot() noexcept;
  static void FreeQueuedRecords(std::vector<TZAVSVCNetQueueRecord *> &records) noexcept;
};
