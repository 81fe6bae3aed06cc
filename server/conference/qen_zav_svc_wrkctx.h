// The common base of every connection context the workers drive: client
// contexts (socket and parrot forms) and command-channel contexts.
//
// A context is created and destroyed on the heartbeat thread; in between
// its socket and protocol state belong to the worker that registered it.
// Other threads talk to that worker through the request flags of the
// context (an atomic word) and the worker's wake mark; the worker calls
// the virtual steps below. Whoever sets a request bit also marks the
// context in its worker's ready set (MarkReady), so that the worker's next
// pass steps the contexts that have requests without looking at the others.
// A context that has no worker (not yet registered, between two workers, or
// let go of at its end) is found by its next worker when it registers it
// (the worker looks at the flag word after publishing itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "qen_strbld.h"
#include "qen_waiter2_socket.h"
#include "qen_zav_svc_globals.h"
#include "qen_zav_svc_server_types.h"

class TAsyncWriter2SocketThreadSafe;
class TZAVService;
class TZAVSVCWorker;
struct TZAVServiceConfig;
// qen_zav_command_common.h
enum TZAVChannelCommandAnswer : uint8_t;

// What a context step tells its worker to do next.
enum TZAVSVCStepResult : uint8_t {
  zssr_Wait = 0,               // keep it; register the events of the step record
  zssr_Again = 1,              // keep it; run another pass before waiting
  zssr_Delete = 2,             // remove it
  zssr_DeleteTimeout = 3,      // remove it; timeout cause
  zssr_DeleteOutOfMemory = 4,  // remove it; zsdc_ServOutOfMemory unless a cause is set
  zssr_DeleteError = 5,        // remove it; zsdc_ServInternalError unless a cause is set
};

// Events of a step record (the waiter's read and write bits).
inline constexpr uint8_t zwe_Read = 1;
inline constexpr uint8_t zwe_Write = 2;

// The record a worker hands to every step of a context.
struct TZAVSVCWorkerStepRec {
  TZAVSVCWorker *Worker = nullptr;
  uint32_t Now = 0;          // millisecond tick of the worker's pass
  int32_t Handle = -1;       // descriptor to wait on (the context fills it)
  uint8_t WaitEvents = 0;    // 1 read, 2 write, 3 both (the context fills it)
  uint8_t FiredEvents = 0;   // what woke the context; 0 when it was signalled
};

// Request flags (the high half of the signal/flag word).
inline constexpr uint16_t zwcf_OutputQueued = 0x01;
inline constexpr uint16_t zwcf_Terminate = 0x02;
inline constexpr uint16_t zwcf_HandshakeAnswer = 0x04;
inline constexpr uint16_t zwcf_CloseAfterSend = 0x08;
inline constexpr uint16_t zwcf_MoreInput = 0x10;

class TZAVSVCWrkCtx {
 public:
  // Service may be null (tests, standalone contexts): the request id is then 1.
  TZAVSVCWrkCtx(TZAVService *service, int32_t socket, const std::string &peerAddr, int32_t port);
  TZAVSVCWrkCtx(const TZAVSVCWrkCtx &) = delete;
  TZAVSVCWrkCtx &operator=(const TZAVSVCWrkCtx &) = delete;
  // Closes the descriptor once adopted and still open; never raises.
  virtual ~TZAVSVCWrkCtx();

  // ---- Fields ----
  // The context's name in records and in the registry; never reused.
  const TZAVSVCContextId f_ContextId;
  int32_t f_Socket = -1;
  const TZAVServiceConfig *f_Config = nullptr;
  int32_t f_RequestId = 0;
  // Set once (compare-and-set from zsdc_DisconnectWithoutAuth).
  std::atomic<TZAVSVCDisconnectCause> f_DisconnectCause{zsdc_DisconnectWithoutAuth};
  std::string f_ErrorText;
  std::u16string f_NameU;
  std::u16string f_LogPrefix;
  std::u16string f_WrongText;
  std::string f_PeerText;
  std::string f_PortText;
  std::string f_PeerAddr;
  std::string f_PeerAddrText;
  std::string f_DisconnectData;
  TZAVService *f_Service = nullptr;
  // f_Signal (low 16 bits) and f_Flags (high 16 bits) as one word: every
  // change is an atomic read-modify-write, so a request made by another
  // thread while the worker steps the context is seen by the next step.
  std::atomic<uint32_t> f_SignalFlags{0};
  int32_t f_Priority = 0;
  PWaiter2Resource f_WaiterItem = nullptr;
  std::atomic<bool> f_Stopped{false};  // written by the worker, read by the heartbeat
  // The worker that has the context registered; null before, and again
  // from the moment that worker unregisters it (hand-over, removal, end).
  std::atomic<TZAVSVCWorker *> f_Worker{nullptr};
  // The context's place in its worker's ready set (worker thread writes it
  // before publishing f_Worker; -1 while it is registered nowhere).
  std::atomic<int32_t> f_WorkerSlot{-1};

  // ---- The signal/flag word ----
  uint16_t GetSignal() const noexcept { return uint16_t(f_SignalFlags.load() & 0xFFFFu); }
  uint16_t GetFlags() const noexcept { return uint16_t(f_SignalFlags.load() >> 16); }
  uint32_t GetSignalFlags() const noexcept { return f_SignalFlags.load(); }
  // Sets request bits and marks the context ready in its worker. Bits
  // that are all set already need no write (the worker clears them only in
  // a step that comes after it took the ready mark set below).
  void SetFlags(uint16_t bits) noexcept
  {
    const uint32_t b = uint32_t(bits) << 16;
    if ((f_SignalFlags.load() & b) != b) f_SignalFlags.fetch_or(b);
    MarkReady();
  }
  void ClearFlags(uint16_t bits) noexcept { f_SignalFlags.fetch_and(~(uint32_t(bits) << 16)); }
  // f_Signal := Value (other bits kept); a value other than 0 marks the
  // context ready like SetFlags.
  void SetSignal(uint16_t value) noexcept;
  // Clears f_Signal and the given flags in one operation.
  void ClearSignalAndFlags(uint16_t bits) noexcept { f_SignalFlags.fetch_and(~((uint32_t(bits) << 16) | 0xFFFFu)); }
  // f_Signal := 0 and f_Flags := Bits.
  void StoreFlagsOnly(uint16_t bits) noexcept { f_SignalFlags.store(uint32_t(bits) << 16); }

  TZAVSVCDisconnectCause GetDisconnectCause() const noexcept { return f_DisconnectCause.load(); }
  TZAVSVCWorker *GetWorker() const noexcept { return f_Worker.load(std::memory_order_acquire); }

  // What the context is (the registry files it under this kind).
  virtual TZAVSVCContextKind vKind() const noexcept = 0;

  // ---- Virtual steps ----
  virtual void vFlush();
  virtual void vAbortConnection();
  virtual void vGetPeerText(std::string &text);
  virtual void vSetDisconnectCauseOnTimeout();
  virtual void vExecAttach(TZAVSVCWorkerStepRec &step) = 0;
  virtual TZAVSVCStepResult vExecStep(TZAVSVCWorkerStepRec &step) = 0;
  virtual TZAVSVCStepResult ExecParameters(TZAVSVCWorkerStepRec &step) = 0;
  virtual bool ExecTimeout(TZAVSVCWorkerStepRec &step) = 0;
  virtual void vExecStop(TZAVSVCWorker *worker);
  virtual void vCloseSocket();
  virtual void vSendChannelAnswer(bool suppress, TZAVChannelCommandAnswer answer);

  // ---- Operations ----
  // True when this call set the cause (none was set before).
  bool SetDisconnectCause(TZAVSVCDisconnectCause cause) noexcept;
  void SetErrorText(const std::string &text);
  // Cause (when none), terminate flag, wake the worker. Like SetFlags,
  // SetSignal, WakeWorker and MarkReady it runs on the heartbeat or on the
  // context's own worker: on no other thread is the worker it reaches sure
  // to outlive the call (docs/threads.md, Lifetimes).
  void ClientTerminateSignal(TZAVSVCDisconnectCause cause);
  // Appends to the context's output buffer; true when stored. A write past
  // the buffer's bound stores nothing and ends the connection
  // (zsdc_BandWidthLimit); a write to a buffer that refuses is dropped.
  bool PutOutputBounded(TAsyncWriter2SocketThreadSafe &writer, const char *data, int32_t len);
  // Sets the owning worker's wake mark (nothing while it has no worker).
  void WakeWorker() noexcept;
  // Marks the context in its worker's ready set (nothing while it has no
  // worker: the next one finds the flags itself).
  void MarkReady() noexcept;

  void Log(const std::u16string &text);
  void LogLine(const std::u16string &text) { Log(text); }
  void LogError(const std::u16string &text);
  void LogErrorLine(const std::u16string &text) { LogError(text); }
  void LogWarning(const std::u16string &text);

  void AppendDisconnectDescription(TStringBldU &builder);
  // The disconnect log text (the offending input), passwords masked and
  // control characters escaped; nothing when there is none.
  std::u16string DisconnectDataForLog() const;
  // ": " and that text, when there is one.
  void AppendDisconnectData(TStringBldU &builder) const;

 protected:
  // Sends a finished line to the service's log queue (nothing without a
  // service).
  void PutLogLine(const std::u16string &line);
  // The socket stays the caller's until the context is whole: the most
  // derived constructor calls this as its last statement. A constructor
  // that raises anywhere before (a base, a member, a body) leaves the
  // descriptor open, and the caller (the admission) closes it once.
  void AdoptSocket() noexcept { f_SocketAdopted = true; }

 private:
  bool f_SocketAdopted = false;
};

// The peer text: address text (in brackets when it holds ':'), ':' and port.
std::string ZAVMakePeerText(const std::string &addrText, const std::string &portText);

// ---- The link to the server object ----
// The connection units reach the server object only through these calls;
// each does nothing (or gives a neutral value) without a service.
const TZAVServiceConfig *ZAVServiceConfigOf(TZAVService *service);
std::function<void(const std::u16string &text)> ZAVServiceLogErrorProc(TZAVService *service);
void ZAVServiceLog(TZAVService *service, const std::u16string &line);
int32_t ZAVServiceNextContextId(TZAVService *service);
void ZAVServiceWorkerIdle(TZAVService *service, TZAVSVCWorker *worker);
void ZAVServiceWorkerWillAcceptContext(TZAVService *service, TZAVSVCWorker *giver, TZAVSVCWorker *receiver,
                                       TZAVSVCWrkCtx *ctx);
void ZAVServiceWorkerWillRejectContext(TZAVService *service, TZAVSVCWorker *receiver);
void ZAVServiceWorkerMemoryReportReady(TZAVService *service, TZAVSVCWorker *worker);
void ZAVServiceWorkerTerminated(TZAVService *service, TZAVSVCWorker *worker);
// Client contexts: counted in the service's total and client contexts
// (Delta +1 at construction, -1 at destruction, the latter through
// _DecTotalContexts).
void ZAVServiceCountClientContext(TZAVService *service, int32_t delta);
void ZAVServiceClientDisconnected(TZAVService *service, TZAVSVCWrkCtx *ctx, TZAVSVCWorker *worker);
void ZAVServiceHandshakeClient(TZAVService *service, TZAVSVCWrkCtx *ctx);
// The timeouts in milliseconds (the configuration's defaults without a
// service).
uint32_t ZAVServiceHandshakeTimeoutMs(TZAVService *service);
uint32_t ZAVServiceActivityTimeoutMs(TZAVService *service);
int32_t ZAVServiceLogClientLevel(TZAVService *service);
int32_t ZAVServiceMaxWaitConnections(TZAVService *service);
// The worker settings: contexts per worker, idle slice in seconds.
int32_t ZAVServiceConnectionsPerThread(TZAVService *service);
int32_t ZAVServiceWorkerCacheTime(TZAVService *service);
