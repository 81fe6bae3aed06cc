// The server object. Its own thread is the service thread (Execute): it owns
// the list files while the server runs, executes the main queue and hands
// log lines over to the main thread, which alone writes the log. It owns the
// heartbeat thread (TZAVTimer), which owns the conference state (networks,
// contexts, workers, the address cache) once the start has activated it,
// and the listener thread. Every other thread reaches the server through its
// queues (the posters below), its logging operations and a few forwarders.
//
// Naming: _tm_... run on the heartbeat thread only, _tr_... on the service
// thread only. Fields without prefix are settings copied before the start
// (by the constructor, the setters or the program body) and read-only after.
//
// Life: the program body constructs the (derived) object, which creates and
// starts the heartbeat and listener threads (both idle), sets the log hooks
// and settings, adds the listener bindings, calls Start() (the service
// thread) and MainQueue_Start(), then serves WaitServiceThread until the
// service thread ended, joins it (Join) and destroys the object.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qen_ansi_unicode_converter.h"
#include "qen_exception.h"
#include "qen_fifo_ts.h"
#include "qen_snps_listen_thread.h"
#include "qen_snps_types.h"
#include "qen_strbld.h"
#include "qen_thread.h"
#include "qen_types.h"
#include "qen_waiter2_socket.h"
#include "qen_zav_classes.h"
#include "qen_zav_svc_ctx_registry.h"
#include "qen_zav_svc_direct_sends.h"
#include "qen_zav_svc_globals.h"
#include "qen_zav_svc_intflags.h"
#include "qen_zav_svc_netoptions.h"
#include "qen_zav_svc_networks_list.h"
#include "qen_zav_svc_queue.h"
#include "qen_zav_svc_server_types.h"
#include "qen_zav_svc_setup_t.h"
#include "qen_zav_svc_network_service.h"

class TZAVTimer;
class TZAVSVCListenerSNPS;
class TZAVAddressConnectCache;
class TZAVSVCContextSNPS;

// A hook the service thread hands over to the main thread: a procedure with
// a data pointer.
using TZAVServiceHook = void (*)(void *data);

// Writes the generated list file Path (header, then the lines) through the
// transactional file mover staging in WorkDir. True when the file was
// replaced; raises on any failure (the old file stays).
bool WriteGeneratedListFile(const std::u16string &path, const std::u16string &workDir,
                            const TZAVSVCWriteArray &lines);
// The directory of a list file (in the system charset), where its saves
// stage: "/" for a file in the root, "." for a bare name.
std::string ListFileDirectory(const std::string &path);

// Raises the plain exception "Temp object is not NULL" (a reread found a
// slot still in use).
[[noreturn]] void RaiseTempObjectNotNull();

// The message of the exception being handled, without its class name
// (call in a catch block).
std::u16string ZAVCurrentExceptionMessage();

class TZAVSVCListReadTally;
class TZAVService : public TQenThread, public TZAVNetworkFactory, public TZAVNetService {
 public:
  static constexpr int32_t ServQueueBatch = 32;
  static constexpr int32_t MainQueueBatch = 32;
  static constexpr int32_t StopTimeLimitMs = 5000;

  // Builds the object with its queues, lists, waiter, heartbeat and
  // listener threads (both started, idle) and returns once the heartbeat
  // thread runs. Config must outlive the object. Raises with the
  // construction prefixes ("TZAVService.Create: " ...).
  TZAVService(const std::u16string &configFileName, const TZAVServiceConfig &config);
  // Joins the service thread when it was started, then frees the threads,
  // queues and lists. Never throws.
  ~TZAVService() override;

  // True while worker or manager threads still exist (the service thread
  // ended on its time limit): the program body then leaves the object to
  // the process exit instead of destroying what those threads still use.
  bool HasLiveThreads() const noexcept;
  TSynapseListenerThread *Listener() const noexcept;

  // ---- Network factory (the networks list creates networks through it) ----
  TZAVServNetwork *CreateNetwork(const TZAVServNetworkRec &rec) override;
  void DestroyNetwork(TZAVServNetwork *network) noexcept override;
  void SetEffectiveManagersMask(TZAVServNetwork *network, int32_t mask) override;

  // ---- Forwarders to the manager threads (heartbeat thread) ----
  void RegisterClientOnManagers(TZAVSVCContext *context, TZAVServNetwork *network);
  void RegisterClientOnManager(uint8_t index, TZAVSVCContext *context, TZAVServNetwork *network, int32_t flag);
  void UnregisterClientOnManager(uint8_t index, const std::string &text1, const std::string &text2,
                                 TZAVServNetwork *network);
  void tmNetClientCountChangedToTheManager(int32_t index, TZAVServNetwork *network, int32_t count);
  void tmNetClientCountChangedToAllManagers(TZAVServNetwork *network, int32_t count);

  // ---- Listener bindings (main thread, before the start) ----
  void AddListenAnyBinding(const std::u16string &name, const std::u16string &port,
                           TSynapseListenerIPVersions ipVersion, TSynapseAcceptEvent onAccept);
  void AddListenLoopbackBinding(const std::u16string &name, const std::u16string &port,
                                TSynapseListenerIPVersions ipVersion, TSynapseAcceptEvent onAccept);
  // The accept events of the "Client" and "Command" bindings.
  TSynapseAcceptEvent ClientAcceptEvent();
  TSynapseAcceptEvent CommandAcceptEvent();
  // Accept callbacks (listener thread): post the socket once started, else close it.
  void OnClientAccept(int socket, const std::string &peerAddress, int32_t peerPort);
  void OnCommandAccept(int socket, const std::string &peerAddress, int32_t peerPort);

  // ---- Logging (any thread): push one line, interrupt the service waiter ----
  void Log(const std::u16string &text);
  void _LogLine(const std::u16string &text);
  void DoLog(const std::u16string &text);
  void DoLogError(const std::u16string &text);
  void DoLogDebug(const std::u16string &text);
  // The command channel's request to write a text into the log; control
  // characters are escaped.
  void ChannelLogText(TZAVSVCCommand *command, const std::u16string &text);
  // Takes the oldest waiting log line (the main thread's log writer).
  bool PopLogLine(std::u16string &line);
  // Whether the main program's log hook is set (lines that only matter
  // when they are written are produced only then).
  bool HasLogHook() const noexcept { return f_OnLog != nullptr; }

  // ---- Hooks and the hand-over to the main thread ----
  // Set before Start(): the drain hook writes waiting lines (at most 128,
  // through PopLogLine), the reopen hook reopens the log.
  TZAVServiceHook f_OnLog = nullptr;
  void *f_OnLogData = nullptr;
  TZAVServiceHook f_OnReopenLog = nullptr;
  void *f_OnReopenLogData = nullptr;
  // Main thread: runs the calls the service thread hands over, waiting up
  // to TimeoutMs for one (a negative TimeoutMs: until the service thread
  // has ended); true once the service thread has ended (then nothing is
  // handed over any more; the caller joins it and drains the remaining
  // lines itself).
  bool WaitServiceThread(int32_t timeoutMs);
  // Service thread: hand the drain hook / reopen hook over and wait.
  void _DoOnLog();
  void _DoOnEvent2();

  // ---- Signals (async-signal-safe: record and interrupt, nothing else) ----
  // The first stop request wins; the service thread turns it into
  // MainQueue_Abort(SignalName(signal)).
  void SignalStopRequest(int signal) noexcept;
  void SignalReopenRequest() noexcept;
  // Interrupts the service waiter (async-signal-safe).
  void InterruptServiceWaiter() noexcept;

  // ---- Main queue (any thread) ----
  void MainQueue_Start();
  // The first call stores the reason and queues smq_ServiceAbort.
  void MainQueue_Abort(const std::u16string &reason);
  void MainQueue_ReopenLog();
  void MainQueue_MemoryReportRequest();
  void InterruptService() noexcept;
  void InterruptHeartbeat() noexcept;

  int32_t NextContextId();
  // 0 done; 1 no manager in the slot / none matches; 2 several match.
  int32_t SetManagerPasswordByIndex(int32_t index, const std::u16string &password);
  int32_t SetManagerEmailByIndex(int32_t index, const std::u16string &email);
  int32_t SetManagerPasswordByAddress(const std::u16string &address, const std::u16string &password);
  int32_t SetManagerPasswordByAddressEmail(const std::u16string &address, const std::u16string &email,
                                           const std::u16string &password);
  // Heartbeat thread.
  bool IsOwnerInfoDifferent(TZAVSVCContext *context) const;
  void SetOwnerInfo(TZAVSVCContext *context);

  // The stop reason (empty until the first stop request).
  std::u16string StopReason() const;

  // ---- Server-queue posters (any thread) ----
  void ServQueue_Post(TZAVSVCNetQueueRecordPtr rec, bool wake = true);
  void ServQueue_ManagerThreadStartStop(TZAVSvcSysMan *manager, uint8_t index, uint8_t started);
  void ServQueue_ApplyServIntFlags(TZAVSVCIntFlagsCfgObject *flags);
  void ServQueue_ChannelManagerLogLevel(int32_t index, int32_t level, TZAVSVCCommand *command);
  void ServQueue_ChannelManagerAuthEnableDisable(int32_t index, int32_t enable, TZAVSVCCommand *command);
  void ServQueue_ChannelInternalFlags(TZAVServNetwork *network, const std::string &key, uint8_t operation,
                                      int32_t flags, int32_t notFlags, TZAVSVCCommand *command);
  void ServQueue_ConnectClient(int32_t socket, const std::string &peerAddress, int32_t peerPort);
  void ServQueue_ConnectCommand(int32_t socket, const std::string &peerAddress, int32_t peerPort);
  // An answer for the command context of that id (dropped when it is gone
  // or serves another request by then).
  void ServQueue_ChannelAnswer(TZAVSVCContextId command, int32_t requestId, const std::string &text);
  void ServQueue_ContextMoveClient(TZAVSVCWrkCtx *context, TZAVServNetwork *network, const std::string &text,
                                   int32_t value);
  void ServQueue_ChannelSendHugeSound(TZAVSVCCommand *command, TZAVServNetwork *network, const std::string &text);
  void ServQueue_ChannelMoveClient(TZAVSVCCommand *command, TZAVServNetwork *fromNetwork,
                                   TZAVServNetwork *toNetwork, const std::string &text, int32_t value);
  void ServQueue_MoveClientAutoBack(TZAVSVCWrkCtx *context, TZAVServNetwork *currentNetwork,
                                    TZAVServNetwork *backNetwork);
  // The lists array moves into the record (one element per network).
  void ServQueue_UpdateAdminsList(std::vector<void *> lists, int32_t rewrite);
  void ServQueue_UpdateMutesList(std::vector<void *> lists, int32_t rewrite);
  void ServQueue_UpdateBlocksList(std::vector<void *> lists, int32_t rewrite);
  void ServQueue_UpdateRightsList(std::vector<void *> lists, int32_t rewrite);
  void ServQueue_UpdateModesList(std::vector<int64_t> values, int32_t rewrite);
  void ServQueue_UpdateNoticesList(std::vector<void *> lists, int32_t rewrite);
  void ServQueue_ChannelMute(const std::string &key, TZAVServNetwork *network, int32_t number, bool on);
  void ServQueue_ChannelBlock(const std::string &key, TZAVServNetwork *network, int32_t number, bool on);
  void ServQueue_ChannelAdmin(const std::string &key, TZAVServNetwork *network, bool on);
  void ServQueue_ChannelRightAddDel(const std::string &key, TZAVServNetwork *network, bool on);
  void ServQueue_ChannelRightMarkUnmark(const std::string &key, TZAVServNetwork *network, bool on);
  void ServQueue_ChannelRightNoticeSet(const std::string &text1, const std::string &text2,
                                       TZAVServNetwork *network);
  void ServQueue_ChannelRightNoticeClear(TZAVServNetwork *network);
  void ServQueue_ChannelConnectListedOnly(TZAVServNetwork *network, int32_t value, TZAVSVCCommand *command);
  void ServQueue_ChannelTalkMarkedOnly(TZAVServNetwork *network, int32_t value, TZAVSVCCommand *command);
  void ServQueue_ChannelDisconnectManagerIdx(int32_t index, TZAVSVCCommand *command);
  void ServQueue_ChannelDisconnectManagerAddrPort(const std::string &address, int32_t port,
                                                  TZAVSVCCommand *command);
  // snc_ChannelDisconnectNetworkClient: network or none, client ID or empty.
  void ServQueue_ChannelDisconnectNetworkClient(TZAVSVCCommand *command, TZAVServNetwork *network,
                                                const std::string &clientId);
  void ServQueue_ChannelNetworkLogLevel(TZAVServNetwork *network, int32_t level);
  void ServQueue_ChannelNetworkManagerMode(TZAVServNetwork *network, int32_t mode);
  void ServQueue_ChannelServerManagerMode(int32_t mode);
  void ServQueue_ChannelListNet(TZAVServNetwork *network, TZAVSVCCommand *command);
  void ServQueue_ChannelListServer(TZAVSVCCommand *command);
  void ServQueue_ChannelThreads(TZAVSVCCommand *command);
  void ServQueue_ChannelFlushData(TZAVSVCCommand *command);
  // A reread (Code smq_ReReadIntFlags .. smq_ReReadAll; an empty file name
  // is the default file) asked for by Command, or by none (the reread of
  // every default file, answered at once). It travels behind the changes
  // posted before it: the heartbeat hands it to the service thread after
  // the saves of the pass that took it (snc_ChannelReread: f_Arg1 the code,
  // f_Text1 the file name in UTF-8).
  void ServQueue_ChannelReread(TZAVSVCMainQueueCommand code, const std::u16string &fileName,
                               TZAVSVCCommand *command);
  // Service thread: the reread of Rec has handed its lists to the heartbeat
  // (posted before this), or failed; Text, when not empty, is its answer.
  // Its end is the record made when the reread was handed over (made here
  // when it came without one); posted whatever happens: while the queue
  // cannot take it (no memory) the service thread tries again every 10 ms.
  void ServQueue_RereadDone(TZAVSVCMainQueueRec *rec, const std::string &text);
  void ServQueue_HandshakeClient(TZAVSVCWrkCtx *context);
  // snc_HandshakeError: the answer bytes to send before closing.
  void ServQueue_HandshakeError(TZAVSVCWrkCtx *context, const std::string &answer);
  void ServQueue_ClientContextDisconnected(TZAVSVCWrkCtx *context, TZAVSVCWorker *worker);
  void ServQueue_CommandContextDisconnected(TZAVSVCWrkCtx *command, TZAVSVCWorker *worker);
  void ServQueue_WorkerStartHot();
  void ServQueue_WorkerWillRejectContex(TZAVSVCWorker *worker);
  void ServQueue_WorkerWillAcceptContext(TZAVSVCWorker *fromWorker, TZAVSVCWorker *toWorker,
                                         TZAVSVCWrkCtx *context);
  void ServQueue_WorkerIdle(TZAVSVCWorker *worker);
  void ServQueue_WorkerTerminated(TZAVSVCWorker *worker);
  void ServQueue_ManagerAnswer(TZAVServNetwork *network, TZAVSVCContextId context, int32_t requestId,
                               TZAVManagerAnswerCode kind, uint8_t managerIndex, const std::string &text,
                               int32_t value, int32_t extra);
  // Text 1 := Block (the context's prebuilt client block for the managers).
  void ServQueue_ManagerConfirmEmail(const std::string &block, int32_t mask);
  void ServQueue_ManagerOnOffLine(int32_t index, int32_t online);
  void ServQueue_ChannelMemoryReportRequest(TZAVSVCCommand *command);
  void ServQueue_MemoryReportAnswerLine(const std::string &line);
  // Kind 0 a manager, 1 a worker (Object = the worker), 3 the service thread.
  void ServQueue_MemoryReportAnswerReady(int32_t kind, void *object);

  // ---- Heartbeat (heartbeat thread) ----
  void OnTimerStarted(TQenTick32 now);
  void Pinger();
  // One batch of the server queue (at most ServQueueBatch records); how
  // many records it took.
  int32_t _tm_ProcessServQueue();
  bool _tm_DispatchRecord(TZAVSVCNetQueueRecord *rec);
  // A pass relays first: one batch of the server queue (when it holds
  // records), the networks that hold commands, the wake of the workers they
  // marked (_tm_RelayStep; how many records the batch took). Then comes the
  // periodic work of the networks that are due, during which records that
  // arrive meanwhile are relayed before the next network's periodic work;
  // it ends by waking the workers it marked (_tm_RunDueNetworks).
  int32_t _tm_RelayStep(TQenTick32 now);
  void _tm_RunDueNetworks(TQenTick32 now);
  // Runs the networks that hold commands (f_tmReadyNetworks), from the
  // high index down; a due one does its periodic work first, as always.
  void _tm_RunNetworksWithCommands(TQenTick32 now);
  // F_tmDueNetworks := the due networks without commands, from the high
  // index down; looks at the networks only once the earliest tick at which
  // one becomes due has come (f_tmNextDueTick).
  void _tm_CollectDueNetworks(TQenTick32 now);
  // Runs a network that is due (its periodic work first) or holds
  // commands; a failure is logged as the network's.
  void _tm_RunNetwork(TZAVServNetwork *net, TQenTick32 now);
  // Wakes the workers marked so far and sends the heartbeat's share of
  // the output written (the direct sends).
  void _tm_WakeWorkers();
  void _tm_WakeMarkedWorkers();
  // A record waits in a network queue that the pass already went past.
  bool _tm_NetworkRecordsWaiting() const;
  // The boundary at or after Boundary (the heartbeat's next 100 ms
  // boundary) at which a pass has periodic work: Boundary itself while a
  // parrot replays or waits, a save retry is pending, a worker waits for
  // its wake or a network is due by then; else the earlier of the next
  // whole second (the seconds counter, the countdowns, the sweeps) and the
  // first network due.
  TQenTick32 _tm_NextPassTick(TQenTick32 boundary);
  // Renders and posts the saves of the pass flags, then what waits for
  // them (_tm_PostAfterSaves).
  void _tm_PostSaves();
  // Posts the flushes and rereads of f_tmAfterSaves in the order they came:
  // a reread at once, a flush's answer (smq_FlushDone) once the rereads
  // taken before it are done.
  void _tm_PostAfterSaves();
  // Counts a reread done; a flush that waited for it as the last of its
  // rereads saves every list again before it answers, so its answer covers
  // what the rereads brought (once per flush, however many it waited for).
  void _tm_RereadsDone();
  void _tm_LogNetworkError(TZAVServNetwork *network, const std::u16string &message);
  void OnTimerError(const std::u16string &text);

  // ---- Service thread ----
  void _tr_ProcessMainQueue();
  void _tr_ReopenLog();
  void _tr_StartService();
  std::string _tr_BuildManagerNetworksList(int32_t index, int32_t &served) const;
  void _tr_AbortService();
  void _tr_StopService();

  // ---- Admission (heartbeat) ----
  void _tm_Queue_ConnectClient(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ConnectCommand(TZAVSVCNetQueueRecord *rec);
  void _tm_LogRejectedClient(TZAVSVCDisconnectCause cause, const std::u16string &prefix,
                             const std::u16string &message, const TZAVSVCNetQueueRecord *rec);

  // ---- Worker pool (heartbeat) ----
  TZAVSVCWorker *_tm_CreateWorker(bool hot);
  void _tm_AssignWorker(TZAVSVCWrkCtx *context);
  // The first worker in list order with a free slot that is not ending, or a
  // new one.
  TZAVSVCWorker *_tm_WorkerWithRoom();
  void _tm_RebalanceWorkers();
  bool _tm_RebalanceWorker(TZAVSVCWorker *receiver);
  void _tm_Queue_WorkerStartHot();
  void _tm_Queue_WorkerIdle(TZAVSVCWorker *worker);
  void _tm_Queue_WorkerTerminated(TZAVSVCWorker *worker);
  void _tm_Queue_WorkerRejectedContext(TZAVSVCWorker *receiver);
  void _tm_Queue_WorkerWillAcceptContext(TZAVSVCWrkCtx *context, TZAVSVCWorker *giver, TZAVSVCWorker *receiver);
  void _tm_ReleaseWorkerSlot(TZAVSVCWorker *worker);

  // ---- Server-queue handlers (heartbeat) ----
  void _tm_Queue_UpdateList(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ChannelListServer(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ChannelListNet(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ChannelThreads(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ChannelFlushData(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ChannelReread(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_RereadDone(TZAVSVCNetQueueRecord *rec);
  // The order of list changes around a reread (see f_tmHeld).
  // Counts the rereads under way of the lists (zpf_ bits) up or down.
  void _tm_CountRereads(uint32_t lists, int32_t step);
  // Whether a reread of one of the lists is under way.
  bool _tm_BeingReread(uint32_t lists) const;
  // Holds a record (Net: the network it goes to then; none for a listing,
  // flush or reread, which runs then). A client's own list command keeps
  // its Maker as it is now.
  void _tm_Hold(TZAVSVCNetQueueRecord *rec, TZAVServNetwork *net, const TZAVSVCContext *maker = nullptr);
  // A list change just taken (Maker: the client that made it, none for the
  // command channel): into Net's queue, or held while a reread of its list
  // is under way or anything is held.
  void _tm_AddOrHold(TZAVSVCNetQueueRecord *rec, TZAVServNetwork *net, const TZAVSVCContext *maker = nullptr);
  // A listing, flush or reread just taken: run, or held behind what is held
  // (true: the record was kept).
  bool _tm_RunOrHold(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_OrderedRequest(TZAVSVCNetQueueRecord *rec);
  // The held records that may run now: those up to the first that still
  // waits for a reread (at a reread's end, and in every pass while any are
  // held).
  void _tm_ReleaseHeld();
  // Logs the exception being handled as a heartbeat error; never raises.
  void _tm_LogCurrentError() noexcept;
  // Before a listing reads the networks: the networks that hold commands
  // run (the records taken before the listing), and the listed networks
  // (Only, or every network) bring their client lists up to date.
  void _tm_SettleNetworksForListing(TZAVServNetwork *only);
  void _tm_Queue_ChannelServerManagerMode(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ChannelMoveClient(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ContextMoveClient(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_MoveClientAutoBack(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ChannelCommandAnswer(TZAVSVCContextId command, int32_t requestId, const std::string &text);
  void _tm_Queue_ChannelDisconnectManagerAddrPort(TZAVSVCNetQueueRecord *rec);
  // True when the record moved into a network's queue (the caller lets go).
  bool _tm_Queue_ChannelDisconnectNetworkClient(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ChannelManagersList(TZAVSVCNetQueueRecord *rec);
  bool _tm_Queue_HandshakeClient(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_HandshakeError(TZAVSVCNetQueueRecord *rec);
  bool _tm_Queue_ClientDisconnected(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_CommandDisconnected(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_FastOn();
  void _tm_Queue_FastOff();
  void _tm_Queue_ManagerConfirmEmail(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ManagerOnOffLine(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ApplyServIntFlags(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_MemoryReportAnswerReadyEvent(TZAVSVCNetQueueRecord *rec);
  void _tm_Queue_ManagerThreadStartStop(TZAVSVCNetQueueRecord *rec);
  void _tm_RunMoveNetworksHeartbeat(TZAVServNetwork *source, TZAVServNetwork *target);
  void _tm_MoveClient(TZAVSVCNetQueueRecord *rec);
  void _tm_MoveClientBack(TZAVSVCNetQueueRecord *rec);
  // The command context of an id while it is alive and carries the request
  // id; none otherwise (its answer is then dropped).
  TZAVSVCCommand *_tm_AnswerTarget(TZAVSVCContextId command, int32_t requestId) const;
  // The client context of a record's source, alive; none otherwise.
  TZAVSVCContext *_tm_SourceClient(const TZAVSVCNetQueueRecord *rec) const;

  // ---- Stop ----
  void OnListenerStopAll();
  void _StopStep();
  bool _IsStopBusy() const;
  // Every context's constructor / destructor (heartbeat thread).
  void _IncTotalContexts() noexcept;
  void _DecTotalContexts();
  void _StopManagers();
  void _tm_Queue_StopServerDisconnectAllContexts();
  void _tm_StopAllWorkers();

  // ---- Saves (renderers: heartbeat; the rest: service thread) ----
  void _tm_GetMutesBlocksLines(TZAVSVCWriteArray &lines, bool blocks);
  void _tm_GetAdminsLines(TZAVSVCWriteArray &lines);
  void _tm_GetModesLines(TZAVSVCWriteArray &lines);
  void _tm_GetRightsLines(TZAVSVCWriteArray &lines);
  void _tm_GetNoticesLines(TZAVSVCWriteArray &lines);
  void _tm_GetOwnerLines(TZAVSVCWriteArray &lines);
  std::u16string _tr_NextChangeId();
  void _tr_ExecHook(const std::u16string &filePath, const std::u16string &hookWord, const std::u16string &changeId);
  void _tr_BuildExecCommandLine(std::u16string &out, const std::u16string &filePath, const std::u16string &hookWord,
                                const std::u16string &changeId);
  void _tr_SaveList(TZAVSVCMainQueueRec *rec);
  void _tr_IntFlagsChanged(TZAVSVCMainQueueRec *rec);

  // ---- Reading and rereading the lists (service thread) ----
  void _tr_ReadNetworks(const TZAVServiceNetOptions &defaults);
  void _tr_ReadOwner(TStringBldA &sb);
  bool _tr_ReadAdmins();
  bool _tr_ReadMutesBlocks(TStringBldA &sb, int64_t now, bool isBlock, const std::u16string &fileName);
  void _tr_ReadModes();
  void _tr_ReadRights();
  bool _tr_ReadNotices(TStringBldA &sb);
  void _tr_ReadIntFlags();
  bool _tr_ReReadAdmins(const std::u16string &fileName, bool isDefault);
  bool _tr_ReReadMutesBlocks(TStringBldA &sb, int64_t now, bool isBlock, const std::u16string &fileName,
                             bool isDefault);
  bool _tr_ReReadRights(const std::u16string &fileName, bool isDefault);
  bool _tr_ReReadModes(const std::u16string &fileName, bool isDefault);
  bool _tr_ReReadNotices(TStringBldA &sb, const std::u16string &fileName, bool isDefault);
  bool _tr_ReReadIntFlags(const std::u16string &fileName);
  // A reread read a file in which no line is an entry but some were
  // refused (see TZAVSVCListReadTally): logged with What and the file; the
  // reread is refused and the list stays as it is.
  bool _tr_RereadIsNoList(const TZAVSVCListReadTally &tally, const char16_t *what,
                          const std::u16string &fileName) noexcept;
  bool _tr_ReReadAdminsDefault();
  bool _tr_ReReadMutesBlocksDefault(TStringBldA &sb, int64_t now, bool isBlock);
  bool _tr_ReReadRightsDefault();
  bool _tr_ReReadModesDefault();
  bool _tr_ReReadNoticesDefault(TStringBldA &sb);
  // A reread record: every default file (smq_ReReadAll) or one list; posts
  // its end (ServQueue_RereadDone) in every case.
  void _tr_HandleReRead(TZAVSVCMainQueueRec *rec);
  // One list's reread (not smq_ReReadAll): its answer.
  std::string _tr_ReReadOne(TZAVSVCMainQueueRec *rec);

  // ---- Memory report ----
  void _tm_ProcessMemoryReportRequest(TZAVSVCNetQueueRecord *rec);
  bool _tm_MemoryReportIsReady() const;
  void _tm_MemoryReportSendAnswer();
  void _tm_PutNetworkListing(TZAVSVCCommand *cmd, TZAVServNetwork *net);
  void _tm_LogContextDisconnect(TZAVSVCWrkCtx *ctx);
  void _tr_MemoryReportRequest();

  // ---- Setters (before the start) ----
  void SetServerOwnerEMail(const std::u16string &value);
  void SetPresentServerAddress(const std::u16string &value);
  void SetPresentServerPort(const std::u16string &value);
  void SetBackupServerAddress(const std::u16string &value);
  void SetBackupServerPort(const std::u16string &value);
  void SetServerCharsetName(const std::u16string &value);
  std::u16string GetServerCharsetName() const;
  void SetManagerSecondaryAuthTime(int32_t seconds);
  void SetConfigFileName(const std::u16string &value);
  void SetMaxSpeechTime(int32_t seconds);
  void SetSpeechPause(int32_t ms);
  void SetQuarantineTime(int32_t ms);
  void SetClientActivityTimeout(int32_t seconds);
  void SetClientHandshakeTimeout(int32_t seconds);
  void SetMaxWaitConnections(int32_t value);
  void SetTempDir(const std::u16string &value);
  void SetDataDir(const std::u16string &value);
  void SetNetworksFileName(const std::u16string &value);
  void SetIntFlagsFileName(const std::u16string &value);
  void SetAdminsFileName(const std::u16string &value);
  void SetMutesFileName(const std::u16string &value);
  void SetBlocksFileName(const std::u16string &value);
  void SetModesFileName(const std::u16string &value);
  void SetRightsFileName(const std::u16string &value);
  void SetNoticesFileName(const std::u16string &value);
  void SetOwnerFileName(const std::u16string &value);
  void SetDataChangeScript(const std::u16string &value);
  void SetManagerParams(const TZAVSvcSysmanParamsArray &params);

  // ---- The networks' view of the server (TZAVNetService) ----
  uint32_t NetTick() override { return f_Now; }
  int64_t NetUnixTime() override { return f_UnixTime.load(); }
  void NetSetDirty(uint32_t bits) override { f_PassFlags |= bits; }
  void NetQueueFilled(TZAVServNetwork *network) override;
  TStringBldA &NetScratch() override { return f_tmFast1; }
  void NetLog(const std::u16string &line) override { Log(line); }
  TZAVNetworksList *NetNetworksList() override { return f_NetworksList; }
  const TZAVServiceNetOptions &NetDefaultOptions() override { return f_NetDefaults; }
  std::u16string NetServerCharsetName() override { return GetServerCharsetName(); }
  void *NetConverterContext() override { return f_ConverterContext; }
  TAnsiUnicodeConverter *NetSharedConverter(const std::u16string &charsetName) override;
  const std::string &NetServerOwnerId() override { return f_ServerOwnerId; }
  const std::string &NetAggregateId() override { return f_TwoSpaceId; }
  const std::string &NetParrotId() override { return f_OneSpaceId; }
  int32_t NetClientActivityTimeoutSec() override { return ClientActivityTimeout; }
  TZAVSVCInternalFlagsStore *NetFindServerIntFlags(const std::string &clientId) override;
  void NetRegisterClientOnManagers(TZAVSVCContext *client, TZAVServNetwork *network) override
  {
    RegisterClientOnManagers(client, network);
  }
  void NetClientCountChangedToAllManagers(TZAVServNetwork *network, int32_t count) override
  {
    tmNetClientCountChangedToAllManagers(network, count);
  }
  void NetSetOwnerInfo(TZAVSVCContext *client) override { SetOwnerInfo(client); }
  void NetMemoryReportLine(const std::string &line) override;
  TZAVSVCContextRegistry &NetContexts() override { return f_tmContexts; }

  // ---- Test seams ----
  // When set, the service thread hands nothing over but runs the hooks
  // itself (unit tests without a main-thread loop).
  bool f_RunHooksInline = false;

  // ===================================================================
  // Fields. Networks, contexts, workers, the cache and the heartbeat
  // counters belong to the heartbeat once it is active.

  const TZAVServiceConfig *f_Config;
  std::vector<TZAVServNetwork *> f_Networks;
  int32_t f_NetworkCount = 0;
  int32_t f_NetworkHighIndex = -1;
  int32_t NetIndexWidth = 1;

  // The manager slots. The heartbeat reads them freely on its own thread;
  // whoever changes them (the start, the heartbeat when a link has ended,
  // the final cleanup) and every other thread that reads them (the
  // setters of a command connection's worker, the start's wake-up of the
  // links) holds f_ManagersLock: a reader for its lookup and its call into
  // the link, a writer only while it changes the slots, never while it
  // joins or deletes a link. A link takes nothing under it but its own
  // queue and credential locks.
  std::mutex f_ManagersLock;
  std::array<TZAVSvcSysMan *, ZAVManagerCount> f_Managers{};
  std::array<bool, ZAVManagerCount> f_ManagerPresent{};
  int32_t f_ManagerMask = 0;
  int32_t f_ManagerCount = 0;
  std::atomic<int32_t> f_ManagerThreadCount{0};  // running manager threads
  // Mirrors of the sizes of the heartbeat's lists (and of the manager slots)
  // for the service thread's end test and the main thread: those read the
  // counts, never the lists.
  std::atomic<int32_t> f_WorkerCount{0};
  std::atomic<int32_t> f_CommandContextCount{0};
  std::atomic<int32_t> f_ManagerSlotCount{0};

  TZAVSVCListenerSNPS *f_Listener = nullptr;  // owned
  TZAVTimer *f_Timer = nullptr;               // owned
  TWaiter2Socket *f_HeartbeatWaiter = nullptr;  // the heartbeat thread's
  std::unique_ptr<TWaiter2Socket> f_ServiceWaiter;

  std::u16string f_ProgramDir;
  std::u16string ConfigFileName;
  std::u16string NetworksFileName;
  std::u16string AdminsFileName;
  std::u16string MutesFileName;
  std::u16string BlocksFileName;
  std::u16string ModesFileName;
  std::u16string RightsFileName;
  std::u16string NoticesFileName;
  std::u16string OwnerFileName;
  std::u16string IntFlagsFileName;
  std::u16string DataChangeScript;
  std::u16string TempDir;
  std::u16string DataDir;

  std::u16string ServerOwnerEMail;
  std::string f_ServerOwnerId;          // client ID of the owner's address
  std::u16string f_ServerOwnerEMailUpper;
  std::u16string PresentServerAddress;
  std::string PresentServerAddressA;
  std::u16string PresentServerPort;
  std::string PresentServerPortA;
  std::u16string BackupServerAddress;
  std::string BackupServerAddressA;
  std::u16string BackupServerPort;
  std::string BackupServerPortA;
  std::u16string DefaultCountry;
  std::string DefaultCountryUTF8;
  std::string DefaultCountryAnsi;
  std::u16string DefaultNetworkName;
  std::string DefaultNetworkNameUTF8;
  TZAVServNetwork *f_DefaultNetwork = nullptr;

  std::u16string f_PidText;
  int32_t f_ProcessId = 0;
  std::string f_OwnerON;   // the server owner's ON, 8-bit
  std::string f_OwnerONU;  // and UTF-8
  std::string f_OneSpaceId;  // client ID of " " (the parrots)
  std::string f_TwoSpaceId;  // client ID of "  " (the aggregate ID)

  TZAVObjectList<TZAVSVCWorker> f_tmWorkers{64};
  TZAVAddressConnectCache *f_tmAddressClientCounterCache = nullptr;  // owned
  TZAVSortedAnsiStringList<TAnsiUnicodeConverter> f_trCharsetConverters{false};
  // Every live context, by id (heartbeat thread): the only way from a
  // record to a context, and the only place where one is destroyed.
  TZAVSVCContextRegistry f_tmContexts;
  // The clients a pass wrote to, sent at the end of each relay step.
  TZAVSVCDirectSends f_tmDirectSends;
  TZAVSortedObjectList<TZAVSVCCommand> f_CommandContexts{64};
  TZAVSortedObjectList<TZAVSVCContext> f_tmTempMovedContexts{64};
  TZAVSortedObjectList<TZAVSVCContext> f_tmUndefinedContexts{64};
  // Workers told to end: they get no new context (heartbeat thread).
  TZAVSortedObjectList<TZAVSVCWorker> f_tmEndingWorkers{64};
  TZAVSVCServQueue f_ServQueue{64};
  TZAVSVCMainQueue f_MainQueue{32};
  void *f_ConverterContext = nullptr;
  TStringBldA f_trFast;
  TStringBldA f_tmFast1;
  TStringBldU f_trSBU;
  TStringBldU f_tmSBU;
  TFifoStringThreadSafeU f_Fifo{128};

  std::atomic<bool> f_Started{false};
  TQenTick32 f_TickBase = 0;
  TQenTick32 f_Now = 0;
  int32_t f_SubSecondTicks = 0;
  bool f_ThreeSecondMark = false;
  int32_t f_ThreeSecondTicks = 0;
  std::atomic<int64_t> f_UnixTime{0};
  std::atomic<int32_t> f_Seconds{0};
  uint32_t f_PassFlags = 0;

  // Settings (copies; ms fields are derived by the setters).
  int32_t ManagerSecondaryAuthTime = 40000;  // ms
  bool ManagerSecondaryAuthOnce = true;
  int32_t MaxSpeechTime = 300;       // s
  int32_t MaxSpeechTimeMs = 300000;  // ms
  int32_t SpeechPause = 0;           // ms
  int32_t QuarantineTime = 0;        // ms
  int32_t MaxWaitConnections = 5;
  int32_t ClientHandshakeTimeout = 2;  // s
  int32_t ClientHandshakeTimeoutMs = 2000;
  int32_t ClientActivityTimeout = 8;   // s
  int32_t ClientActivityTimeoutMs = 8000;
  TZAVSvcSysmanParamsArray f_ManagerParams;
  bool LogExec = true;
  bool LogData = true;
  bool LogReopenLog = true;
  bool ManagerUnicodeClient = true;
  int32_t ServerVersion = ZAVDefaultServerVersion;
  bool DisableDUPL = false;
  int32_t OutputBufferLimit = 131072;
  int32_t OutputBufferFactor = 3;
  std::atomic<int32_t> LogClientLevel{2};
  int32_t CommandLogLevel = 0;
  int32_t MaxTotalConnections = 1000;
  int32_t LimitConnectionsOverhead = 3;
  int32_t MaxConnectionsPerAddress = 8;
  int32_t AddressCounterHashFactor = 6;
  int32_t MaxConnectionsPerAddressPerMeasureTime = 150;
  int32_t MaxConnectionsPerAddressMeasureTime = 30;
  // The most command-channel connections at once (loopback peers only).
  int32_t MaxCommandConnections = 16;
  TZAVSystemManagerMode ManagerMode = smm_Standalone;
  std::u16string ConnectScript;
  bool ServerInfo = true;
  bool NetChangeInfo = true;
  bool ShortFrames = true;
  bool SpeechLimit = true;
  int32_t ClientSessionMaxTime = 0;
  bool LogAdmin = true;
  bool TempMuteBlock = true;
  bool LevelMuteBlock = false;
  bool ExactMuteBlock = false;
  bool UniqCallsign = false;
  bool RereadCompareAttr = true;
  bool KeepHotWorkerThread = false;
  int32_t WorkerThreadCacheTime = 60;
  int32_t ConnectionsPerThread = 500;

  int32_t f_ChangeCounter = 0;
  std::atomic<int32_t> f_LastContextId{0};
  std::atomic<bool> f_StopRequested{false};
  std::atomic<uint8_t> StopStage{zss_Running};
  TQenTick32 f_StopStartTick = 0;  // service thread
  bool f_StopStartTaken = false;   // service thread

  // Memory report (heartbeat).
  TZAVSVCContextId f_MemReportCommandId = 0;
  int32_t f_MemReportRequestId = 0;
  int32_t f_MemReportManagerCount = 0;
  bool f_MemReportServiceDone = false;
  TQenTick32 f_MemReportStartTick = 0;
  bool f_MemReportRunning = false;
  int32_t f_MemReportManagersAsked = 0;
  // A report still incomplete after this long is given up by the next
  // request instead of answering "-BUSY" forever.
  static constexpr TQenTick32 MemReportTimeoutMs = 10000;
  std::vector<std::u16string> f_MemReportAnswers;

  TZAVNetworksList *f_NetworksList = nullptr;  // owned
  // The server-wide defaults of the network options (filled by the start).
  TZAVServiceNetOptions f_NetDefaults;
  std::atomic<int32_t> TotalContexts{0};
  std::atomic<int32_t> ClientContexts{0};
  std::atomic<int32_t> f_CommandConnections{0};
  // The server-wide internal flags (the internal-flags store).
  TZAVSVCIntFlagsList *f_IntFlags = nullptr;  // owned
  // Lists whose last read failed for another reason than a missing file:
  // not saved until a reread succeeds (zpf_ bits; service thread).
  uint32_t f_trReadFailed = 0;
  // Lists (zpf_ bits) whose latest save failed (service thread); a good
  // save of the list clears its bit again.
  uint32_t f_trSaveFailed = 0;
  // Save flags a failed pass did not act on (heartbeat thread).
  uint32_t f_tmPendingSaves = 0;
  // Flushes and rereads the heartbeat took, in that order, waiting for the
  // saves of their pass (heartbeat thread; see _tm_PostAfterSaves).
  struct TAfterSaves {
    TZAVSVCMainQueueCommand Code = smq_FlushDone;  // or the reread's
    std::u16string File;                           // a reread's file, empty: the default
    TZAVSVCContextId CommandId = 0;                // who waits for the answer
    int32_t RequestId = 0;
    // A flush: how many rereads must be done before it answers (those
    // posted before its turn); -1 until its first turn.
    int64_t Rereads = -1;
  };
  std::vector<TAfterSaves> f_tmAfterSaves;
  // Rereads handed to the service thread, and those that gave their lists
  // back (their snc_RereadDone was taken; heartbeat thread).
  int64_t f_tmRereadsPosted = 0;
  int64_t f_tmRereadsDone = 0;
  // The rereads taken and not yet ended, per list they will replace (by
  // the position of its zpf_ bit).
  int32_t f_tmRereadsOf[16] = {};
  // Records held while a reread of their list is under way, in the order
  // taken (heartbeat thread): changes of that list, and every change,
  // listing, flush and reread taken behind one of them. Each goes on once
  // the rereads taken before it ended, right behind their lists (a change:
  // into the network it was taken for).
  struct THeld {
    std::unique_ptr<TZAVSVCNetQueueRecord> Rec;
    TZAVServNetwork *Net = nullptr;
  };
  std::deque<THeld> f_tmHeld;
  // The bytes f_tmAfterSaves holds (for the memory report).
  std::atomic<int64_t> f_AfterSavesBytes{0};
  // Heartbeat thread; each has room for every network, kept across passes.
  // The networks whose queue received records since they were last run
  // from it (each once, marked by f_tmReadyMark), and the batch of them
  // being run.
  std::vector<TZAVServNetwork *> f_tmReadyNetworks, f_tmReadyRun;
  // The due networks of the pass waiting for their periodic work.
  std::vector<TZAVServNetwork *> f_tmDueNetworks;
  // No network is due before this tick (valid while f_tmDueKnown; whatever
  // sets the networks' ticks anew clears it).
  TQenTick32 f_tmNextDueTick = 0;
  bool f_tmDueKnown = false;
  // Saves that failed on the service thread: marked again for the heartbeat
  // after a pause, so a passing fault does not lose a list change.
  static constexpr TQenTick32 SaveRetryPauseMs = 5000;
  std::atomic<uint32_t> f_SaveRetryBits{0};
  std::atomic<TQenTick32> f_SaveRetryTick{0};

 protected:
  void Execute() override;

 private:
  void _Create1(const TZAVServiceConfig &config);
  void _Create2();
  void _CreateListener();
  void PushLog(std::u16string line);
  // Service thread: push a line and hand it over at once (only with a hook).
  void _tr_Log(const std::u16string &line);
  void _tr_LogError(const std::u16string &line);
  void _tr_DrainLog();
  void _tr_CheckSignals();
  void _tr_LogCounts(const char16_t *marker, bool managersFirst);
  void OnListenerBinding(const char16_t *head, TSynapseBinding *binding, const Exception *error);
  void Cleanup() noexcept;
  void ListenerTerminateAndJoin() noexcept;
  void MarkServiceEnded() noexcept;
  int32_t _WorkCount() const noexcept;
  // The hand-over: run Proc on the main thread and wait.
  void HandOver(TZAVServiceHook proc, void *data);
  void AppendNetworkRecord(TZAVServNetwork *network, TZAVSVCNetQueueRecord *rec);


  // Hand-over state (service thread <-> main thread).
  std::mutex f_SyncLock;
  std::condition_variable f_SyncCond;
  TZAVServiceHook f_SyncProc = nullptr;
  void *f_SyncData = nullptr;
  bool f_SyncPending = false;
  bool f_SyncDone = false;
  std::exception_ptr f_SyncError;
  std::atomic<bool> f_ServiceEnded{false};

  // Signal requests (written by handlers).
  std::atomic<int> f_SignalStop{0};
  std::atomic<int> f_SignalReopen{0};

  std::u16string f_ServerCharsetName;
  mutable std::mutex f_StopReasonLock;
  std::u16string f_StopReason;
  bool f_ThreadStarted = false;
};
