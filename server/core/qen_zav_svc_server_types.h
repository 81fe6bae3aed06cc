// The records and codes that travel between the server's threads.
//
// TZAVSVCNetQueueRecord is the one record type of the server queue and of
// every network's command queue: a producer allocates it with new, fills the
// fields its code needs and pushes it; the consumer that runs it deletes it.
// Objects a record owns (reread lists, internal-flags objects) are disposed
// of by its destructor, so a handler that keeps one takes it out of the
// record first (sets the field to null / empties the array).
//
// TZAVSVCMainQueueRec is the work item of the service thread's main queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qen_zav_svc_list_common.h"

class TZAVSVCWrkCtx;     // a work context (qen_zav_svc_wrkctx)
class TZAVSVCContext;    // a client context (qen_zav_svc_context)
class TZAVSVCCommand;    // a command-channel context (qen_zav_svc_command)
class TZAVServNetwork;   // a network (qen_zav_svc_network)
class TZAVSVCWorker;     // a worker thread (qen_zav_svc_worker)
class TZAVSvcSysMan;     // a system-manager link thread (qen_zav_svc_sysman)
class TZAVService;       // the server object (qen_zav_svc_server_id)

// The id of a connection context (qen_zav_svc_ctx_registry): a record names
// a context by it, never by its address. 0 is none.
using TZAVSVCContextId = uint64_t;

// What a context is, as the registry tells it apart (bits, so that a lookup
// may accept several).
enum TZAVSVCContextKind : uint8_t {
  zwk_Client = 1,   // a client's connection
  zwk_Parrot = 2,   // a network's parrot
  zwk_Command = 4,  // a command-channel connection
};

// ---- Server-queue and network-queue commands (97 values) ----
//
// snc_AttachNetwork .. snc_RebuildClientListNow are a client's own commands:
// the heartbeat hands them to the network the client is in.

enum TZAVServNetworkCommand : uint8_t {
  snc_UpdateAdminsList,                    // 0
  snc_UpdateMutesList,                     // 1
  snc_UpdateBlocksList,                    // 2
  snc_UpdateRightsList,                    // 3
  snc_UpdateModesList,                     // 4
  snc_UpdateNoticesList,                   // 5
  snc_AdminsListChanged,                   // 6
  snc_MutesListChanged,                    // 7
  snc_BlocksListChanged,                   // 8
  snc_RightsListChanged,                   // 9
  snc_ModesListChanged,                    // 10
  snc_NoticesListChanged,                  // 11
  snc_OwnerInfoChanged,                    // 12
  snc_ChannelMute,                         // 13
  snc_ChannelBlock,                        // 14
  snc_ChannelAdmin,                        // 15
  snc_ChannelRight,                        // 16
  snc_ChannelRightMark,                    // 17
  snc_ChannelRightNoticeSet,               // 18
  snc_ChannelConnectListedOnly,            // 19
  snc_ChannelTalkMarkedOnly,               // 20
  snc_ChannelListNet,                      // 21
  snc_ChannelListServer,                   // 22
  snc_ChannelThreads,                      // 23
  snc_ChannelFlushData,                    // 24
  snc_ChannelListAnswer,                   // 25
  snc_ChannelServerManagerMode,            // 26
  snc_ChannelNetworkManagerMode,           // 27
  snc_ChannelNetworkLogLevel,              // 28
  snc_ContextMoveClient,                   // 29
  snc_ChannelMoveClient,                   // 30
  snc_MoveClientAutoBack,                  // 31
  snc_ChannelCommandAnswer,                // 32
  snc_ChannelLogText,                      // 33
  snc_ChannelDisconnectManagerIdx,         // 34
  snc_ChannelDisconnectManagerAddrPort,    // 35
  snc_ChannelDisconnectNetworkClient,      // 36
  snc_ChannelInternalFlags,                // 37
  snc_ChannelManagerLogLevel,              // 38
  snc_ChannelManagersList,                 // 39
  snc_ChannelManagerAuthEnableDisable,     // 40
  snc_ChannelSendHugeSound,                // 41
  snc_ServConnectCommand,                  // 42
  snc_ServConnectClient,                   // 43
  snc_HandshakeClient,                     // 44
  snc_HandshakeError,                      // 45
  snc_ClientDisconnected,                  // 46
  snc_CommandDisconnected,                 // 47
  snc_FastOn,                              // 48
  snc_FastOff,                             // 49
  snc_ManagerAnswer,                       // 50
  snc_ManagerConfirmEmail,                 // 51
  snc_ManagerOnOffLine,                    // 52
  snc_ManagerThreadStartStop,              // 53
  snc_ServWorkerStartHot,                  // 54
  snc_ServWorkerRejectedContex,            // 55
  snc_ServWorkerWillAcceptContext,         // 56
  snc_ServWorkerIdle,                      // 57
  snc_ServWorkerTerminated,                // 58
  snc_ServStopDisconnectAll,               // 59
  snc_ApplyServIntFlags,                   // 60
  snc_ApplyNetIntFlags,                    // 61
  snc_ChannelMemoryReportRequest,          // 62
  snc_MemoryReportAnswerLine,              // 63
  snc_MemoryReportAnswerReadyEvent,        // 64
  snc_ServAbortAllWorkers,                 // 65
  snc_AttachNetwork,                       // 66
  snc_CheckKP,                             // 67
  snc_VisibleStatus,                       // 68
  snc_RxRequest,                           // 69
  snc_TxRequest,                           // 70
  snc_TxSoundLong,                         // 71
  snc_TxSoundShort,                        // 72
  snc_MessageV0,                           // 73
  snc_MessageV1,                           // 74
  snc_MuteClient,                          // 75
  snc_UnmuteClient,                        // 76
  snc_BlockClient,                         // 77
  snc_UnblockClient,                       // 78
  snc_MakeAdmin,                           // 79
  snc_DeleteAdmin,                         // 80
  snc_RightsEnableConnectListedOnly,       // 81
  snc_RightsDisableConnectListedOnly,      // 82
  snc_RightsEnableTalkMarkedOnly,          // 83
  snc_RightsDisableTalkMarkedOnly,         // 84
  snc_RightsAddClient,                     // 85
  snc_RightsDeleteClient,                  // 86
  snc_RightsCopyToNet,                     // 87
  snc_RightsMarkClient,                    // 88
  snc_RightsUnmarkClient,                  // 89
  snc_NetworkNotice,                       // 90
  snc_NetworkNoticeExt,                    // 91
  snc_NetServerStopDisconnectAll,          // 92
  snc_NetOwnerDisconnectAll,               // 93
  snc_RebuildClientListNow,                // 94
  snc_ChannelReread,                       // 95
  snc_RereadDone,                          // 96
};
inline constexpr int32_t snc_Count = 97;

// ---- Pass flags of the heartbeat (TZAVService.f_PassFlags) ----
//
// Cleared at the start of every heartbeat pass. The list bits make the end
// of the pass render the list and post its save; networks set them when a
// persisted list of theirs changed.
inline constexpr uint32_t zpf_Mutes = 0x8;
inline constexpr uint32_t zpf_Blocks = 0x20;
inline constexpr uint32_t zpf_Admins = 0x80;
inline constexpr uint32_t zpf_Modes = 0x200;
inline constexpr uint32_t zpf_Rights = 0x800;
inline constexpr uint32_t zpf_Notices = 0x2000;
inline constexpr uint32_t zpf_Owner = 0x8000;
// The six lists a flushdata request writes (everything but the owner file).
inline constexpr uint32_t zpf_AllLists = zpf_Mutes | zpf_Blocks | zpf_Admins | zpf_Modes | zpf_Rights | zpf_Notices;
inline constexpr uint32_t zpf_AllSaves = zpf_AllLists | zpf_Owner;

// ---- Manager verdicts ----

enum TZAVManagerAnswerCode : uint8_t {
  mac_NoManager = 0,
  mac_Access = 1,
  mac_Error = 2,
  mac_Wrong = 3,
  mac_Block = 4,
  mac_Dupl = 5,
};

// ---- Server-queue record ----

struct TZAVSVCNetQueueRecord {
  TZAVSVCNetQueueRecord() = default;
  explicit TZAVSVCNetQueueRecord(TZAVServNetworkCommand code) : f_Code(code) {}
  TZAVSVCNetQueueRecord(const TZAVSVCNetQueueRecord &) = delete;
  TZAVSVCNetQueueRecord &operator=(const TZAVSVCNetQueueRecord &) = delete;
  // Disposes of what the record still owns (see below), never throws.
  ~TZAVSVCNetQueueRecord();

  // The context the command comes from or answers to (client context, or
  // the command context waiting for an answer); 0 when there is none. Only
  // the context registry turns it into a context, and only while that
  // context is alive.
  TZAVSVCContextId f_SourceId = 0;
  // A second object, by code: the network a client is moved from, the
  // worker that served a disconnected context or gives a context up, the
  // manager thread that started or stopped, the idle or ended worker.
  // In the per-network records of snc_Update...List (0-5) and of
  // snc_ApplyNetIntFlags (61) it carries the network's part, owned by the
  // record: the reread sorted list (admins, mutes, blocks, rights), the
  // notice record (TZAVSVCNoticeRecord *, or none), the flags key list; for
  // snc_UpdateModesList the modes value itself (connect-listed-only in bits
  // 8-15, talk-marked-only in bits 0-7), see ModesValue().
  void *f_Second = nullptr;
  // The network the command is for; for some codes the worker that
  // receives a context, or the internal-flags object (snc_ApplyServIntFlags,
  // owned by the record).
  void *f_Target = nullptr;
  // List updates as posted by the service thread (codes 0-3, 5): one list
  // object per network, in network order (owned by the record).
  std::vector<void *> f_Lists;
  // snc_UpdateModesList as posted by the service thread: one modes value
  // per network, in network order.
  std::vector<int64_t> f_Values;
  std::string f_Text1;
  std::string f_Text2;
  std::string f_Text3;
  // The source context's request id when the command was posted; an answer
  // is written only to a context that still carries it.
  int32_t f_RequestId = 0;
  // The e-mail confirmation mask of a manager answer.
  int32_t f_Extra = 0;
  int32_t f_Arg1 = 0;
  int32_t f_Arg2 = 0;
  int32_t f_Arg3 = 0;
  TZAVServNetworkCommand f_Code = snc_UpdateAdminsList;
  // A client's own list command held behind a reread: its maker as it was
  // when the command was taken (the maker may be gone when it runs). None
  // otherwise: the command then runs with its maker as it is.
  std::unique_ptr<TZAVSVCCommandMaker> f_Maker;

  // A sound frame carried in the record itself (snc_TxSoundLong and
  // snc_TxSoundShort of a client connection): the connection's reader fills
  // it from byte 3 on straight from its input, the relay writes the kind and
  // the position into the first three bytes and sends it from here, so the
  // frame is neither copied nor allocated on its way. Only the first
  // f_FrameLen bytes are ever read (f_Frame has no initializer: a record
  // made with a code leaves it unfilled). f_FrameLen 0: no frame here; a
  // frame posted as a byte string (the parrot) is f_Text1.
  static constexpr int32_t FrameCapacity = 328;
  int32_t f_FrameLen = 0;
  char f_Frame[FrameCapacity];
  // The frame of a sound command: f_Frame when it holds one, else f_Text1.
  char *FrameData() { return f_FrameLen > 0 ? f_Frame : f_Text1.data(); }
  int32_t FrameLength() const { return f_FrameLen > 0 ? f_FrameLen : int32_t(f_Text1.size()); }

  // Typed views of the generic fields for the codes that need them. The
  // poster and the readers use these, so they cannot disagree.
  TZAVServNetwork *TargetNetwork() const { return static_cast<TZAVServNetwork *>(f_Target); }
  TZAVServNetwork *SecondNetwork() const { return static_cast<TZAVServNetwork *>(f_Second); }
  TZAVSVCWorker *SecondWorker() const { return static_cast<TZAVSVCWorker *>(f_Second); }
  TZAVSVCWorker *TargetWorker() const { return static_cast<TZAVSVCWorker *>(f_Target); }
  int64_t ModesValue() const { return static_cast<int64_t>(reinterpret_cast<intptr_t>(f_Second)); }
  void SetModesValue(int64_t v) { f_Second = reinterpret_cast<void *>(static_cast<intptr_t>(v)); }

  // snc_ManagerAnswer (ServQueue_ManagerAnswer): verdict kind, manager
  // index, the answer text, a further value and the e-mail confirmation mask.
  TZAVManagerAnswerCode ManagerAnswerKind() const { return static_cast<TZAVManagerAnswerCode>(f_Arg1); }
  int32_t ManagerAnswerIndex() const { return f_Arg2; }
  const std::string &ManagerAnswerText() const { return f_Text2; }
  int32_t ManagerAnswerValue() const { return f_Arg3; }
  int32_t ManagerAnswerConfirmMask() const { return f_Extra; }

  // Accepted sockets (snc_ServConnectClient, snc_ServConnectCommand).
  int32_t ConnectSocket() const { return f_Arg1; }
  int32_t ConnectPeerPort() const { return f_Arg2; }
  const std::string &ConnectPeerAddress() const { return f_Text1; }
};

using TZAVSVCNetQueueRecordPtr = std::unique_ptr<TZAVSVCNetQueueRecord>;

// Deletes a record (its destructor disposes of what it owns).
inline void DisposeNetQueueRecord(TZAVSVCNetQueueRecord *&rec) noexcept
{
  delete rec;
  rec = nullptr;
}

// ---- Main queue ----

// The rendered lines of one list file, each ending with CR LF.
using TZAVSVCWriteArray = std::vector<std::string>;

enum TZAVSVCMainQueueCommand : uint8_t {
  smq_SaveMutes,        // 0
  smq_SaveBlocks,       // 1
  smq_SaveAdmins,       // 2
  smq_SaveModes,        // 3
  smq_SaveRights,       // 4
  smq_SaveNotices,      // 5
  smq_SaveOwner,        // 6
  smq_ReReadIntFlags,   // 7
  smq_ReReadAdmins,     // 8
  smq_ReReadMutes,      // 9
  smq_ReReadBlocks,     // 10
  smq_ReReadRights,     // 11
  smq_ReReadModes,      // 12
  smq_ReReadNotices,    // 13
  smq_ReReadAll,        // 14
  smq_FlushDone,        // 15
  smq_MemoryReport,     // 16
  smq_ServiceStart,     // 17
  smq_ServiceStop,      // 18
  smq_ServiceAbort,     // 19
  smq_ReopenLog,        // 20
  smq_IntFlagsChanged,  // 21
};
inline constexpr int32_t smq_Count = 22;

struct TZAVSVCMainQueueRec {
  // The command context's request id when posted (MainQueuePostCommand).
  int32_t f_RequestId = 0;
  // Save commands: the rendered lines.
  TZAVSVCWriteArray f_Lines;
  // A file path (rereads, smq_IntFlagsChanged).
  std::u16string f_Text;
  // The command context that asked for the work, or 0.
  TZAVSVCContextId f_CommandId = 0;
  TZAVSVCMainQueueCommand f_Code = smq_SaveMutes;
  // A reread: its end (snc_RereadDone), made by the heartbeat when it
  // handed the reread over, so that posting it needs no allocation of a
  // record.
  std::unique_ptr<TZAVSVCNetQueueRecord> f_Done;
};

// ---- Stop stages ----

enum TZAVServiceStopStage : uint8_t {
  zss_Running = 0,
  zss_StopListening = 1,
  zss_WaitCloseConnections = 2,
  zss_ConnectionsClosed = 3,
  zss_WaitThreads = 4,
  zss_Stopped = 5,
};
