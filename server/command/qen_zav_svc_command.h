// The daemon side of a command-channel connection: a work context that a
// worker drives like a client connection. It reads the request lines of the
// front end, checks and dispatches each one, writes the answers it can give
// at once and receives the answers other threads produce later through
// PutAnswer / PutAnswerBytes / vSendChannelAnswer (a locked output buffer),
// after which they wake its worker.
//
// Construction and destruction happen on the heartbeat thread; both keep
// the service's context counters (TotalContexts and the command-connection
// count) in step. Every step runs on the owning worker. What each answer
// waits for, and their order on one connection: docs/threads.md, "What a
// command-channel answer waits for".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "qen_async_writer2_socket.h"
#include "qen_collector_socket.h"
#include "qen_strbld.h"
#include "qen_zav_command_common.h"
#include "qen_zav_svc_wrkctx.h"

class TZAVServNetwork;

// How one request line ended.
enum TZAVCommandRequestResult : uint8_t {
  zcrr_AnsweredNow = 0,  // the answer is in the output buffer: send it, read on
  zcrr_Later = 1,        // the answer comes from another thread: read on
  zcrr_Refused = 2,      // refused (an answer may be in the buffer): close
  zcrr_LastRequest = 3,  // answered; no further request is read
  zcrr_Stop = 4,         // "+OK" is in the buffer; post the stop once it is sent
};

class TZAVSVCCommand : public TZAVSVCWrkCtx {
 public:
  // Requests kept per line; longer lines are cut to this.
  static constexpr int32_t MaxLineLength = 3000;
  // Without a complete request line for this long the connection is closed.
  static constexpr int32_t IdleTimeoutMs = 3000;
  // A step reads at most this much before yielding to the other contexts.
  static constexpr int64_t StepReadLimit = 4096;
  static constexpr int32_t ReaderBufferSize = 3072;
  // The timeout the reader starts with, before the attach.
  static constexpr int32_t CreateTimeoutMs = 10000;
  // The hard bound on the answers a connection may have unsent: the largest
  // answer, the server listing, takes up to about 5 KB per client (its list
  // line and its listing line at their longest), so the bound is a base for
  // everything else plus 8 KiB per client connection of the server, taken
  // at each write. A write past it is dropped and the connection ended with
  // zsdc_BandWidthLimit.
  static constexpr int64_t OutputBoundBase = int64_t(4) << 20;
  static constexpr int64_t OutputBoundPerClient = int64_t(8) << 10;
  static int32_t OutputBound(int64_t clientConnections);

  TZAVSVCCommand(TZAVService *service, int32_t socket, const std::string &peerAddress, int32_t peerPort);
  ~TZAVSVCCommand() override;

  static constexpr uint8_t ContextKinds = zwk_Command;
  TZAVSVCContextKind vKind() const noexcept override { return zwk_Command; }

  // Appends to the output buffer and marks output pending; the caller wakes
  // the worker (WakeWorker). Heartbeat thread. An empty text does nothing.
  void PutAnswer(const std::string &text);
  void PutAnswerBytes(const char *bytes, int32_t length);

  // Suppress false: appends the answer's wire form (when it has one), marks
  // output pending and wakes the worker (EndLaterAnswer). Suppress true:
  // nothing.
  void vSendChannelAnswer(bool suppress, TZAVChannelCommandAnswer answer) override;

  // The answer another thread owed to the last request is whole in the
  // output: marks output pending, lets the context take its next request
  // and wakes the worker. Heartbeat thread, after the answer's last append.
  void EndLaterAnswer();
  // A request's answer comes from another thread and is not written yet:
  // the context takes no further request meanwhile, so that the answers
  // leave in the order of their requests. Set by the worker before the
  // request is posted, cleared by EndLaterAnswer.
  bool AnswerOwed() const { return f_AnswerOwed.load(); }

  // ---- Worker steps ----
  void vExecAttach(TZAVSVCWorkerStepRec &step) override;
  TZAVSVCStepResult vExecStep(TZAVSVCWorkerStepRec &step) override;
  TZAVSVCStepResult ExecParameters(TZAVSVCWorkerStepRec &step) override;
  bool ExecTimeout(TZAVSVCWorkerStepRec &step) override;
  void vExecStop(TZAVSVCWorker *worker) override;

  // The network named by a request field: the exact name first, then (from
  // the last network to the first) the name compared with ASCII letters
  // folded, given the field's bytes one byte per unit. Null when none.
  static TZAVServNetwork *FindNetwork(TZAVService *service, const std::u16string &name, const std::string &bytes);

  // Checks and carries out one request line (trimmed, without CR LF, at
  // least 6 bytes). Public for the unit tests, which run it without a
  // worker; Now is the tick of the step.
  TZAVCommandRequestResult HandleRequest(const char *line, int32_t len);

  // Bytes waiting in the output buffer (any thread).
  int32_t PendingOutput() const { return f_Writer->Pending(); }
  // The output buffer (tests read what a request wrote).
  TAsyncWriter2SocketThreadSafe *Writer() const { return f_Writer.get(); }

  // Counts of constructed and destroyed command contexts (diagnostics).
  static std::atomic<int64_t> ConstructedCount;
  static std::atomic<int64_t> DestroyedCount;

  // ---- Fields ----
  std::unique_ptr<TCollectorSocket> f_Reader;
  TStringBldA f_Line;
  std::unique_ptr<TAsyncWriter2SocketThreadSafe> f_Writer;

 protected:
  // Appends to the output within the bound; false when nothing was stored.
  // The write that finds the bound passed asks the worker to end the
  // connection (cause zsdc_BandWidthLimit, terminate flag); every later
  // one is dropped. Any thread.
  bool PutOutput(const char *bytes, int32_t length);
  // Appends to the output without marking it (the worker's own answers).
  void Append(std::string_view bytes) { PutOutput(bytes.data(), int32_t(bytes.size())); }
  // The end of a connection whose answers passed the bound.
  TZAVSVCStepResult EndOverflow();
  void AppendAnswer(TZAVChannelCommandAnswer answer);
  // Arms reading the next line (timeout from Now).
  void ArmNextLine(uint32_t now);
  // What the worker waits for: reading (none while an answer is owed), and
  // writing while a send is incomplete.
  uint8_t WaitEventsNow() const;
  // The refusal's end: closes after what is buffered has been sent.
  TZAVSVCStepResult FinishRefusal(TZAVSVCWorkerStepRec &step);
  void LogRefusal(const char *line, int32_t len);

  bool f_Counted = false;
  // After a refusal whose answer is not out yet: send, then close; read
  // nothing more.
  bool f_CloseAfterSend = false;
  // After the list of flag names: no further request is read.
  bool f_NoMoreRequests = false;
  std::atomic<bool> f_AnswerOwed{false};
  uint32_t f_ArmTick = 0;
  int64_t f_StepReadStart = 0;
};

// The request as it may be logged: control bytes escaped and the password
// of the manager requests "1", "2" and "c" shown as "***".
std::string ZAVMaskCommandRequest(std::string_view line);
