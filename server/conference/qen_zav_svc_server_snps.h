// The client context bound to one accepted TCP socket, and the server's
// listener thread.
//
// TZAVSVCContextSNPS adds to the client context the socket's input reader,
// its locked output buffer, the handshake timeout and the output-backlog
// test, and runs the input framing on its worker: the "CT:" handshake line,
// command lines and the sound frames that follow "TX1" and "TX8". The
// network code on the heartbeat thread writes into the output buffer
// through the send operations. Who sends on the socket, and who closes it:
// docs/threads.md, "Who sends on a socket".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "qen_async_writer2_socket.h"
#include "qen_collector_socket.h"
#include "qen_snps_listen_thread.h"
#include "qen_strbld.h"
#include "qen_zav_keys.h"
#include "qen_zav_svc_context.h"

class TZAVService;

// Limits of the input framing.
inline constexpr int32_t ZAVClientReaderBufferSize = 3072;
inline constexpr int32_t ZAVClientWriterCapacity = 1024;
inline constexpr int32_t ZAVClientMaxLineLength = 2300;
inline constexpr int32_t ZAVClientReadSlice = 4096;
inline constexpr int32_t ZAVClientBadLineLogLength = 300;
inline constexpr int32_t ZAVClientBadLineShortLength = 100;
inline constexpr uint32_t ZAVSlackHandshakeTimeoutMs = 1000;

// The command lines of an online client, recognised by their prefix.
enum TZAVClientLineKind : uint8_t {
  zcl_Unknown = 0,
  zcl_MakeAdmin,              // "AA:"
  zcl_DeleteAdmin,            // "DA:"
  zcl_BlockClient,            // "BC:"
  zcl_UnblockClient,          // "UC:"
  zcl_MuteClient,             // "MC:"
  zcl_UnmuteClient,           // "UM:"
  zcl_NetworkNotice,          // "AI:"
  zcl_MessageV0,              // "TM:"
  zcl_AccessAddClient,        // "AT:"
  zcl_AccessDelClient,        // "DT:"
  zcl_VisibleStatus,          // "ST:"
  zcl_AccessListEnable,       // "ENA:1"
  zcl_AccessListDisable,      // "ENA:0"
  zcl_AccessMarkedEnable,     // "TXR:1"
  zcl_AccessMarkedDisable,    // "TXR:0"
  zcl_MessageV1,              // "TME:"
  zcl_NetworkNoticeExt,       // "AIU:"
  zcl_MoveClient,             // "MVU:"
  zcl_AccessEnableTX,         // "ETX:"
  zcl_AccessDisableTX,        // "RTX:"
  zcl_BadSwitch,              // "ENA:" or "TXR:" without "0" or "1" after it
};

// The kind of a command line of three bytes or more (three-byte prefixes
// first, then four-byte ones).
TZAVClientLineKind ZAVClassifyClientLine(const char *line, int32_t len);

// Runs the handler of one command line of an online client; true to go on
// reading, false to end the connection (zsdc_WrongCommand unless the handler
// set a cause).
bool ZAVProcessClientCommandLine(TZAVSVCContext *ctx, TZAVClientLineKind kind);

class TZAVSVCContextSNPS : public TZAVSVCContext {
 public:
  // Heartbeat thread. InsideSlack: the connection was admitted inside the
  // slack of a connection limit (1000 ms for the first input).
  TZAVSVCContextSNPS(TZAVService *service, int32_t socket, const std::string &peerAddr, int32_t port,
                     const TQenHashSearch &addressKey, bool insideSlack);
  ~TZAVSVCContextSNPS() override;

  static constexpr uint8_t ContextKinds = zwk_Client;

  // ---- Fields ----
  std::unique_ptr<TCollectorSocket> f_Reader;
  std::unique_ptr<TAsyncWriter2SocketThreadSafe> f_Writer;
  std::atomic<uint32_t> f_BacklogSince{0};
  std::atomic<bool> f_BacklogMark{false};
  uint32_t f_HandshakeTimeout = 0;
  TQenHashSearch f_AddressKey;
  // ClientActivityTimeout in milliseconds, taken at construction.
  uint32_t f_ActivityTimeoutMs = 8000;
  // The record the sound frame being read goes into ("TX1", "TX8"): the
  // reader fills its f_Frame, and the whole record is posted. A frame that
  // is dropped leaves the record here for the next one.
  TZAVSVCNetQueueRecordPtr f_FrameRecord;
  // On the list of the heartbeat's direct sends (that thread only).
  bool f_DirectListed = false;

  // ---- Sends (any thread; written under the writer's lock) ----
  void vSendBytes(const char *data, int32_t len) override;
  void vQueueBytes(const char *data, int32_t len) override;
  void vSendHandshakeAnswer(const char *data, int32_t len) override;
  void vSendBytesAndClose(const char *data, int32_t len) override;
  bool vCheckOutputBacklog(int32_t limit, uint32_t now) override;
  void vSetOutputBound(int32_t bytes) override;
  void WriterOnSent(TAsyncWriter2SocketThreadSafe *sender, int32_t sent);
  // The heartbeat sends what it wrote (see qen_zav_svc_direct_sends.h);
  // what it cannot send goes to the worker.
  void FlushDirect() noexcept;

  // ---- Worker steps ----
  void vFlush() override;
  void vAbortConnection() override;
  void vSetDisconnectCauseOnTimeout() override;
  void vExecAttach(TZAVSVCWorkerStepRec &step) override;
  TZAVSVCStepResult vExecStep(TZAVSVCWorkerStepRec &step) override;
  TZAVSVCStepResult ExecParameters(TZAVSVCWorkerStepRec &step) override;
  bool ExecTimeout(TZAVSVCWorkerStepRec &step) override;
  void vExecStop(TZAVSVCWorker *worker) override;
  void vCloseSocket() override;

  // The input step (the body of vExecStep).
  TZAVSVCStepResult vExecStep2(TZAVSVCWorkerStepRec &step);

  // The reader's timeout has expired at Now (-1 never, 0 always).
  bool ReaderTimedOut(uint32_t now) const;

 protected:
  // Posts of the framing; each goes to the service (nothing without one).
  // Tests override them to record what a step posts.
  virtual void PostHandshakeClient();
  virtual void PostDisconnected(TZAVSVCWorker *worker);
  virtual void PostAttachNetwork();
  virtual void PostRxRequest();
  virtual void PostTxRequest();
  // Rec: snc_TxSoundLong or snc_TxSoundShort with the frame in f_Frame.
  virtual void PostSoundFrame(TZAVSVCNetQueueRecordPtr rec);
  // The handshake parser and the error answer (Parts of the handshake unit).
  virtual void ProcessHandshakeLine();
  virtual void ProcessHandshakeError(TZAVSVCWorkerStepRec &step);
  // One command line of an online client.
  virtual bool ProcessCommandLine(TZAVClientLineKind kind);

 private:
  // The states of one step, as in the framing's description.
  enum TStepAction : uint8_t { sa_ReadLoop, sa_Wait, sa_ArmLine, sa_Online };
  TZAVSVCStepResult Close();
  TZAVSVCStepResult WriteError();
  TZAVSVCStepResult WaitResult(TZAVSVCWorkerStepRec &step);
  bool MayWrite(const TZAVSVCWorkerStepRec &step) const;
  TZAVSVCStepResult RunFrom(TStepAction action, TZAVSVCWorkerStepRec &step);
  // Handles the item just cut; returns the next action, or sets Result and
  // returns false when the step ends.
  bool HandleItem(TZAVSVCWorkerStepRec &step, TStepAction &next, TZAVSVCStepResult &result);
  bool HandleOnlineItem(TZAVSVCWorkerStepRec &step, TStepAction &next, TZAVSVCStepResult &result);
  void BadFirstLine(uint32_t now);
  // A line longer than the limit is already buffered.
  bool LineTooLong() const;
  void ArmLine(uint32_t now);
  // Arms the reader for the Length sound bytes of a frame, into the frame
  // record (made or reused) behind its three spare bytes.
  void ArmFrame(TZAVServNetworkCommand code, int32_t length);
  void ResetReader();
  // Reads and drops input while nothing is expected (verdict pending,
  // closing); false with Result set when the connection ended.
  bool DrainInput(TZAVSVCWorkerStepRec &step, TZAVSVCStepResult &result);
  TZAVSVCStepResult StepRequests(TZAVSVCWorkerStepRec &step);

  // Appends to the output; false when nothing was stored. A write past the
  // output bound ends the connection with zsdc_BandWidthLimit.
  bool PutOutput(const char *data, int32_t len);

  // Set once the socket is closed (read by the senders on other threads).
  std::atomic<bool> f_Closed{false};
  // The deadline of a connection that waits to send its last bytes is armed.
  bool f_CloseDeadline = false;
};

// The listener thread of the server: a multi-binding listener with the
// binding events reported (option 1), the listen backlog of
// MaxWaitConnections and a descriptor guard of ZAVListenerDescriptorGuard
// (the last descriptors below the limit stay for the other threads). The
// server object installs the callbacks, adds the bindings, starts it and
// asks it to listen.
class TZAVSVCListenerSNPS : public TSynapseListenerThread {
 public:
  explicit TZAVSVCListenerSNPS(TZAVService *service);

  TZAVService *f_Service = nullptr;
  // Lines of the server's binding-event handlers are composed here.
  TStringBldU f_WSBU;
};
