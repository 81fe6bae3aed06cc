/*
 * Runs one client connection over a socket: it classifies command lines, queues output in a
 * bounded asynchronous writer, and drives input through a step function that a worker calls. A
 * connection first sends a 3-byte block that must be "CT:" and then the handshake line, which is
 * processed and posted to the service. The reader then waits idle until the handshake answer is
 * flushed, after which the client goes online (older clients send one more line first), and its
 * command lines and sound frames are read. Sends only append to the writer and set flags (output
 * queued, handshake answer, close after send), and StepRequests acts on them after termination in
 * that order of precedence. Sound frames are read into a reused record and posted to the network,
 * while commands go to the service's line processing.
 */
#include "qen_zav_svc_server_snps.h"

#include <cerrno>
#include <cstring>

#include "qen_exception.h"
#include "qen_sock.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_zav_svc_direct_sends.h"
#include "qen_zav_svc_fdlimit.h"
#include "qen_zav_svc_handshake.h"
#include "qen_zav_svc_server_types.h"
#include "qen_zav_svc_setup_t.h"
#include "qen_zav_svc_worker.h"

// ---- Command-line prefixes ----

namespace {

// Prefixes are compared as whole 3- and 4-byte values.
constexpr uint32_t Prefix3(const char (&s)[4])
{
  // Byte 0 goes to the lowest bits, the same way Load3 reads a buffer, so a case label such as
  // Prefix3("CT:") (0x3A5443) matches a line beginning with those three bytes on any host; the
  // literal's NUL is ignored.
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16;
}

constexpr uint32_t Prefix4(const char (&s)[5])
{
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Reads three bytes with no alignment requirement; the caller must guarantee that at least three
// are readable.
inline uint32_t Load3(const char *p)
{
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16;
}

// Needs four readable bytes; Load3 supplies the low 24 bits.
inline uint32_t Load4(const char *p)
{
  return Load3(p) | uint32_t(uint8_t(p[3])) << 24;
}

}  // namespace

// Lines shorter than three bytes are unknown. The 3-byte prefixes are tried first; a 4-byte one
// such as "TME:" cannot match them because its third byte is a letter, not the colon. "ENA:" and
// "TXR:" need a fifth byte of '1' or '0', and anything else, including a line of only four bytes,
// gives zcl_BadSwitch. Bytes after the prefix or switch digit are left to the handler.
TZAVClientLineKind ZAVClassifyClientLine(const char *line, int32_t len)
{
  if (len < 3) return zcl_Unknown;
  switch (Load3(line)) {
    case Prefix3("AA:"): return zcl_MakeAdmin;
    case Prefix3("DA:"): return zcl_DeleteAdmin;
    case Prefix3("BC:"): return zcl_BlockClient;
    case Prefix3("UC:"): return zcl_UnblockClient;
    case Prefix3("MC:"): return zcl_MuteClient;
    case Prefix3("UM:"): return zcl_UnmuteClient;
    case Prefix3("AI:"): return zcl_NetworkNotice;
    case Prefix3("TM:"): return zcl_MessageV0;
    case Prefix3("AT:"): return zcl_AccessAddClient;
    case Prefix3("DT:"): return zcl_AccessDelClient;
    case Prefix3("ST:"): return zcl_VisibleStatus;
    default: break;
  }
  if (len < 4) return zcl_Unknown;
  switch (Load4(line)) {
    case Prefix4("ENA:"):
      if (len >= 5 && line[4] == '1') return zcl_AccessListEnable;
      if (len >= 5 && line[4] == '0') return zcl_AccessListDisable;
      return zcl_BadSwitch;
    case Prefix4("TXR:"):
      if (len >= 5 && line[4] == '1') return zcl_AccessMarkedEnable;
      if (len >= 5 && line[4] == '0') return zcl_AccessMarkedDisable;
      return zcl_BadSwitch;
    case Prefix4("TME:"): return zcl_MessageV1;
    case Prefix4("AIU:"): return zcl_NetworkNoticeExt;
    case Prefix4("MVU:"): return zcl_MoveClient;
    case Prefix4("ETX:"): return zcl_AccessEnableTX;
    case Prefix4("RTX:"): return zcl_AccessDisableTX;
    default: return zcl_Unknown;
  }
}

// ---- TZAVSVCContextSNPS ----

TZAVSVCContextSNPS::TZAVSVCContextSNPS(TZAVService *service, int32_t socket, const std::string &peerAddr,
                                       int32_t port, const TQenHashSearch &addressKey, bool insideSlack)
    : TZAVSVCContext(service, socket, peerAddr, port)
{
  f_Writer = std::make_unique<TAsyncWriter2SocketThreadSafe>(ZAVClientWriterCapacity);
  f_Writer->SetSocket(f_Socket);
  // The callback runs after the writer sends and clears the backlog mark once nothing is left, see
  // WriterOnSent.
  f_Writer->SetOnSent([this](TAsyncWriter2SocketThreadSafe *sender, int32_t sent) { WriterOnSent(sender, sent); });
  f_AddressKey = addressKey;
  f_Reader = std::make_unique<TCollectorSocket>(ZAVClientReaderBufferSize);
  f_Reader->Socket = f_Socket;
  // An over-long line is reported, never cut; an unfinished line at the end
  // of the stream is dropped.
  f_Reader->TooLongPolicy = ctlp_Report;
  f_Reader->DropTailAtEOF = true;
  // A context built without a socket (-1) is closed from the start, so every send returns at once.
  if (f_Socket != -1) {
    SockSetNoDelay(f_Socket, true);
    SockRequireNonBlocking(f_Socket);
    SockSetReuseAddr(f_Socket, true);
  } else {
    f_Closed.store(true);
  }
  f_LogPrefix = u"Client: " + BytesToUnicode(f_PeerAddrText) + u" " + BytesToUnicode(f_PortText) + u" ";
  if (f_Service && ZAVServiceLogClientLevel(f_Service) >= 5) Log(u" CONNECT");
  // Connections arriving inside the slack get their own handshake timeout; vExecAttach arms the
  // reader with it.
  f_HandshakeTimeout = insideSlack ? ZAVSlackHandshakeTimeoutMs : ZAVServiceHandshakeTimeoutMs(f_Service);
  f_ActivityTimeoutMs = ZAVServiceActivityTimeoutMs(f_Service);
  // Until its network sets the bound from its own options and list.
  f_Writer->SetLimit(ZAVClientOutputBound(f_Config ? f_Config->OutputBufferLimit : ZAVDefaultOutputBufferLimit,
                                          int64_t(f_ActivityTimeoutMs / 1000) * ZAVTimedLimitBytesPerSecond, 0));
  // Counted last: nothing above may leave a count behind when it raises.
  ZAVServiceCountClientContext(f_Service, 1);
  AdoptSocket();
}

TZAVSVCContextSNPS::~TZAVSVCContextSNPS()
{
  // Removed from this thread's pending direct sends first, so a later flush of that batch does not
  // reach this context.
  if (TZAVSVCDirectSends *direct = TZAVSVCDirectSends::Current()) direct->Forget(this);
  // Failures are logged and swallowed so the destructor never throws; the reader and writer are
  // freed afterwards in any case.
  try {
    if (f_Socket != -1) SockCloseVar(f_Socket);
    f_Closed.store(true);
    ZAVServiceCountClientContext(f_Service, -1);
  } catch (...) {
    try {
      LogError(u"TZAVSVCContextSNPS.Destroy: " + CurrentExceptionText());
    } catch (...) {
    }
  }
  f_Reader.reset();
  f_Writer.reset();
}

// ---- Sends ----

bool TZAVSVCContextSNPS::PutOutput(const char *data, int32_t len) { return PutOutputBounded(*f_Writer, data, len); }

// Nothing is queued once the socket is closed or termination is flagged, and a put refused by the
// output bound is dropped silently. When the thread is collecting direct sends and takes this
// context, the flush happens there. Otherwise the worker is flagged and woken to flush in its next
// step.
void TZAVSVCContextSNPS::vSendBytes(const char *data, int32_t len)
{
  if (f_Closed.load() || (GetFlags() & zwcf_Terminate)) return;
  if (!PutOutput(data, len)) return;
  TZAVSVCDirectSends *direct = TZAVSVCDirectSends::Current();
  if (direct != nullptr && direct->Add(this)) return;
  SetFlags(zwcf_OutputQueued);
  WakeWorker();
}

// Called for a context collected by vSendBytes. When the writer reports adf_Owner, or the direct
// flush raises, the rest is left to the worker, which is flagged and woken; with any other result
// the worker is not involved.
void TZAVSVCContextSNPS::FlushDirect() noexcept
{
  try {
    if (f_Writer->FlushDirect() != adf_Owner) return;
  } catch (...) {
  }
  SetFlags(zwcf_OutputQueued);
  WakeWorker();
}

// Like vSendBytes but without waking the worker, so the bytes wait for a step the worker takes for
// another reason.
void TZAVSVCContextSNPS::vQueueBytes(const char *data, int32_t len)
{
  if (f_Closed.load() || (GetFlags() & zwcf_Terminate)) return;
  if (!PutOutput(data, len)) return;
  SetFlags(zwcf_OutputQueued);
}

// Unlike the other sends, this is not stopped by the terminate flag. The flag makes StepRequests
// flush the answer before the client goes online.
void TZAVSVCContextSNPS::vSendHandshakeAnswer(const char *data, int32_t len)
{
  if (f_Closed.load()) return;
  if (!PutOutput(data, len)) return;
  SetFlags(zwcf_HandshakeAnswer);
  WakeWorker();
}

// Setting the leaving bit here takes the client out of the receiver sets that exclude leaving
// clients at once, while StepRequests still flushes what was queued.
void TZAVSVCContextSNPS::vSendBytesAndClose(const char *data, int32_t len)
{
  if (f_Closed.load()) return;
  if (!PutOutput(data, len)) return;
  SetFlags(zwcf_CloseAfterSend);
  StatusOr(zcs_Leaving);
  WakeWorker();
}

void TZAVSVCContextSNPS::vSetOutputBound(int32_t bytes)
{
  f_Writer->SetLimit(bytes);
}

// Returns true only when the backlog has stayed above Limit for the whole activity timeout. The
// first check over the limit records Now and returns false, and later checks compare the elapsed
// ticks; dropping to the limit or the writer emptying clears the mark. Example: with limit 64000
// and timeout 30000 ms, 90000 bytes unsent at 5000 and still at 35000 gives true at 35000.
bool TZAVSVCContextSNPS::vCheckOutputBacklog(int32_t limit, uint32_t now)
{
  // What is unsent now counts, so a client that has stopped reading shows a
  // growing backlog even while no send happens any more.
  int32_t unsent = f_Writer->Pending();
  if (unsent <= limit) {
    f_BacklogMark.store(false);
    return false;
  }
  if (!f_BacklogMark.load()) {
    f_BacklogSince.store(now);
    f_BacklogMark.store(true);
    return false;
  }
  return uint32_t(now - f_BacklogSince.load()) >= f_ActivityTimeoutMs;
}

void TZAVSVCContextSNPS::WriterOnSent(TAsyncWriter2SocketThreadSafe *sender, int32_t sent)
{
  // Read first: a clear that finds no mark costs no locked store.
  if (sender->PendingAfterSend() == 0 && f_BacklogMark.load()) f_BacklogMark.store(false);
}

// ---- Worker steps ----

void TZAVSVCContextSNPS::vFlush()
{
  try {
    // Flushes only when bytes are waiting; an error is rethrown with this method's name prefixed.
    if (f_Writer->Pending() > 0) f_Writer->Flush();
  } catch (...) {
    ReRaise(u"TZAVSVCContextSNPS.vFlush: ");
  }
}

void TZAVSVCContextSNPS::vAbortConnection()
{
  vCloseSocket();
}

void TZAVSVCContextSNPS::vSetDisconnectCauseOnTimeout()
{
  try {
    // Only a cause still at its initial value is refined, so any cause set earlier is kept. The
    // states tell where the wait stopped: before or during the handshake line, during the
    // manager's verdict, while waiting for an older client's key line, or online.
    if (GetDisconnectCause() != zsdc_DisconnectWithoutAuth) return;
    switch (f_InputState) {
      case zis_Nothing:
        SetDisconnectCause(zsdc_HandshakeTimeout);
        break;
      case zis_HandshakeSeen:
        switch (f_HandshakeState) {
          case zhs_Reading: SetDisconnectCause(zsdc_HandshakeTimeout); break;
          case zhs_VerdictPending: SetDisconnectCause(zsdc_ManagerTimeout); break;
          case zhs_WaitKeyLine: SetDisconnectCause(zsdc_KPAnswerTimeout); break;
          case zhs_Online:
          case zhs_Aborted: SetDisconnectCause(zsdc_ClientTimeout); break;
          default: break;
        }
        break;
      case zis_Aborted:
        SetDisconnectCause(zsdc_ClientTimeout);
        break;
      default:
        break;
    }
  } catch (...) {
    ReRaise(u"TZAVSVCContextSNPS.vSetDisconnectCauseOnTimeout: ");
  }
}

void TZAVSVCContextSNPS::vExecAttach(TZAVSVCWorkerStepRec &step)
{
  // The first read is the 3-byte block that HandleItem checks for "CT:", bounded by the handshake
  // timeout chosen in the constructor.
  f_Reader->DefaultTimeout = int32_t(f_HandshakeTimeout);
  f_Reader->ReadBlock(3, step.Now);
  step.Handle = f_Socket;
  step.WaitEvents = zwe_Read;
}

TZAVSVCStepResult TZAVSVCContextSNPS::vExecStep(TZAVSVCWorkerStepRec &step)
{
  return vExecStep2(step);
}

bool TZAVSVCContextSNPS::ReaderTimedOut(uint32_t now) const
{
  // A negative timeout means no deadline and zero means a deadline already passed. Otherwise the
  // ticks since the reader was armed are compared using unsigned arithmetic, so StartTick
  // 0xFFFFFF00 and Now 0x100 give 512 elapsed across the wrap.
  int32_t t = f_Reader->Timeout;
  if (t < 0) return false;
  if (t == 0) return true;
  return uint32_t(now - f_Reader->StartTick) >= uint32_t(t);
}

TZAVSVCStepResult TZAVSVCContextSNPS::ExecParameters(TZAVSVCWorkerStepRec &step)
{
  try {
    // A timed-out reader ends the client here. Otherwise the worker waits for input, and also for
    // writability while a send has stopped part way.
    if (ReaderTimedOut(step.Now)) {
      vSetDisconnectCauseOnTimeout();
      AbortConnection();
      vCloseSocket();
      return zssr_DeleteTimeout;
    }
    step.Handle = f_Socket;
    step.WaitEvents = f_Writer->Partial() ? (zwe_Read | zwe_Write) : zwe_Read;
    return zssr_Wait;
  } catch (...) {
    ReRaise(u"TZAVSVCContextSNPS.ExecParameters: ");
  }
}

bool TZAVSVCContextSNPS::ExecTimeout(TZAVSVCWorkerStepRec &step)
{
  try {
    // Returns true only when the client was closed for the timeout.
    if (!ReaderTimedOut(step.Now)) return false;
    vSetDisconnectCauseOnTimeout();
    AbortConnection();
    vCloseSocket();
    return true;
  } catch (...) {
    ReRaise(u"TZAVSVCContextSNPS.ExecTimeout: ");
  }
}

void TZAVSVCContextSNPS::vExecStop(TZAVSVCWorker *worker)
{
  // The leaving bit and the terminate flag turn any later send into a no-op and any later step
  // into a close, before the service is told of the disconnect.
  try {
    vCloseSocket();
    StatusOr(zcs_Leaving);
    StoreFlagsOnly(zwcf_Terminate);
    PostDisconnected(worker);
  } catch (...) {
    ReRaise(u"TZAVSVCContextSNPS.vExecStop: ");
  }
}

void TZAVSVCContextSNPS::vCloseSocket()
{
  try {
    f_Closed.store(true);
    // Pending output is discarded, the memory it held given back, and a
    // send that races with the close stores nothing. Released before the
    // close: a direct send in progress ends first, and none follows, so no
    // other thread sends on the descriptor once it is closed (and perhaps
    // given out again).
    if (f_Writer) f_Writer->Release();
    TZAVSVCWrkCtx::vCloseSocket();
  } catch (...) {
    ReRaise(u"TZAVSVCContextSNPS.vCloseSocket: ");
  }
}

// ---- Posts ----

void TZAVSVCContextSNPS::PostHandshakeClient()
{
  ZAVServiceHandshakeClient(f_Service, this);
}

void TZAVSVCContextSNPS::PostDisconnected(TZAVSVCWorker *worker)
{
  ZAVServiceClientDisconnected(f_Service, this, worker);
}

void TZAVSVCContextSNPS::PostAttachNetwork()
{
  // An online client is attached to a network through the service's command queue, with empty
  // arguments.
  if (f_Service) f_Env->EnvPostClientCommand(this, snc_AttachNetwork, std::string(), std::string(), 0);
}

void TZAVSVCContextSNPS::PostRxRequest()
{
  // Nothing to receive for a client that has not joined yet or is leaving.
  if (Status() & (zcs_Newbie | zcs_Leaving)) return;
  if (f_Service) f_Env->EnvPostClientCommand(this, snc_RxRequest, std::string(), std::string(), 0);
}

void TZAVSVCContextSNPS::PostTxRequest()
{
  if (f_Service) f_Env->EnvPostClientCommand(this, snc_TxRequest, std::string(), std::string(), 0);
}

void TZAVSVCContextSNPS::PostSoundFrame(TZAVSVCNetQueueRecordPtr rec)
{
  if (f_Service) f_Env->EnvPostClientRecord(this, std::move(rec));
}

void TZAVSVCContextSNPS::ProcessHandshakeLine()
{
  M2_ZAV_Process_ClientConnect(this);
}

void TZAVSVCContextSNPS::ProcessHandshakeError(TZAVSVCWorkerStepRec &step)
{
  // Errors are written with the worker's string builder when a worker is known; otherwise a local
  // builder of 100 bytes is used.
  TZAVSVCWorker *w = step.Worker ? step.Worker : GetWorker();
  if (w) {
    M2_ZAV_Process_ClientError(w->f_WSBA);
  } else {
    TStringBldA b;
    StringBldAInit(b, 100);
    M2_ZAV_Process_ClientError(b);
  }
}

bool TZAVSVCContextSNPS::ProcessCommandLine(TZAVClientLineKind kind)
{
  return ZAVProcessClientCommandLine(this, kind);
}

// ---- The input step ----

TZAVSVCStepResult TZAVSVCContextSNPS::Close()
{
  // Error paths end here: the connection is aborted, the socket closed and the context reported
  // for deletion.
  AbortConnection();
  vCloseSocket();
  return zssr_DeleteError;
}

TZAVSVCStepResult TZAVSVCContextSNPS::WriteError()
{
  // A reset or a broken pipe counts as the peer hanging up and carries no error text; any other
  // errno is logged with its system message.
  int32_t err = f_Writer->LastError();
  if (err == ECONNRESET || err == EPIPE) {
    SetDisconnectCause(zsdc_GracefullDisconnect);
  } else {
    SetDisconnectCause(zsdc_SocketError);
    SetErrorText("Write error: " + SysErrorMessageA(err));
  }
  return Close();
}

bool TZAVSVCContextSNPS::MayWrite(const TZAVSVCWorkerStepRec &step) const
{
  // A send that stopped part way is resumed only after the socket has reported writable; with no
  // partial send the writer may be tried at once.
  return !f_Writer->Partial() || (step.FiredEvents & zwe_Write);
}

TZAVSVCStepResult TZAVSVCContextSNPS::WaitResult(TZAVSVCWorkerStepRec &step)
{
  // The same wait as ExecParameters, but a timeout goes through Close.
  if (ReaderTimedOut(step.Now)) {
    vSetDisconnectCauseOnTimeout();
    return Close();
  }
  step.Handle = f_Socket;
  step.WaitEvents = f_Writer->Partial() ? (zwe_Read | zwe_Write) : zwe_Read;
  return zssr_Wait;
}

// The reader counts a CR before the LF as part of the line; the limit
// excludes the line end, so the reader is armed one byte longer and the
// length is checked here without the CR.
// A reset clears the reader's end-of-stream rule, so it is set again.
void TZAVSVCContextSNPS::ResetReader()
{
  f_Reader->Reset();
  f_Reader->DropTailAtEOF = true;
}

void TZAVSVCContextSNPS::ArmLine(uint32_t now)
{
  f_Reader->ReadLineInPlace(ZAVClientMaxLineLength + 1, now);
}

void TZAVSVCContextSNPS::ArmFrame(TZAVServNetworkCommand code, int32_t length)
{
  // The frame buffer must hold the spare bytes plus the longest frame, because frames are read
  // straight into it.
  static_assert(ZAVFrameSpare + ZAVLongFrameLength <= TZAVSVCNetQueueRecord::FrameCapacity);
  // One record is kept and reused until a frame is posted with it. The code is set each time
  // because a reused record may have been made for the other frame kind.
  if (!f_FrameRecord) f_FrameRecord.reset(new TZAVSVCNetQueueRecord(code));
  TZAVSVCNetQueueRecord &rec = *f_FrameRecord;
  rec.f_Code = code;
  rec.f_FrameLen = ZAVFrameSpare + length;
  // The relay writes the header; the spare bytes are only given a value.
  std::memset(rec.f_Frame, 0, size_t(ZAVFrameSpare));
  // The reader fills exactly Length bytes after the spare, and HandleOnlineItem then sees the
  // frame as the next ready item.
  f_Reader->ReadBuffer(rec.f_Frame + ZAVFrameSpare, length);
}

bool TZAVSVCContextSNPS::LineTooLong() const
{
  // Only a line being collected can be too long. With more than the limit buffered, the byte at
  // index ZAVClientMaxLineLength may only be the CR of the line end. With a limit of 1000, 1001
  // buffered bytes ending in 'x' fail at once, while a CR there still lets the LF arrive.
  if (f_Reader->Mode != colm_LineInPlace) return false;
  int32_t pending = f_Reader->FillEnd - f_Reader->ReadPos;
  return pending > ZAVClientMaxLineLength && f_Reader->Buffer[f_Reader->ReadPos + ZAVClientMaxLineLength] != '\r';
}

bool TZAVSVCContextSNPS::DrainInput(TZAVSVCWorkerStepRec &step, TZAVSVCStepResult &result)
{
  // Input is read here only while the reader is idle, that is, waiting without a line armed; what
  // it reads is not used.
  if (!(step.FiredEvents & zwe_Read) || f_Reader->Mode != colm_Idle) return true;
  // EOF deletes the context without setting a cause here, while an error closes it with the
  // socket's message.
  switch (f_Reader->Collect(step.Now)) {
    case colr_EOF:
      AbortConnection();
      vCloseSocket();
      result = zssr_Delete;
      return false;
    case colr_Error:
      SetDisconnectCause(zsdc_SocketError);
      SetErrorText(SocketErrorMessage(f_Reader->LastError));
      result = Close();
      return false;
    default:
      // A timeout is found by the wait that follows.
      return true;
  }
}

TZAVSVCStepResult TZAVSVCContextSNPS::vExecStep2(TZAVSVCWorkerStepRec &step)
{
  try {
    return StepRequests(step);
  } catch (...) {
    ReRaise(u"TZAVSVCContextSNPS.vExecStep2: ");
  }
}

TZAVSVCStepResult TZAVSVCContextSNPS::StepRequests(TZAVSVCWorkerStepRec &step)
{
  // Flags are read once. The branches below use this copy even after ClearSignalAndFlags, so a
  // MoreInput flag just cleared still starts the read loop.
  const uint16_t flags = GetFlags();
  TZAVSVCStepResult result = zssr_Wait;

  if (flags & zwcf_Terminate) return Close();
  // An aborted input state closes the socket and deletes the context without going through
  // AbortConnection.
  if (f_InputState == zis_Aborted) {
    vCloseSocket();
    return zssr_DeleteError;
  }

  // Closing after a send takes precedence over the handshake answer and over input: the queued
  // bytes are flushed and the context deleted, or the peer is waited for.
  if (flags & zwcf_CloseAfterSend) {
    if (f_Writer->Pending() > 0 && MayWrite(step)) {
      if (!f_Writer->Flush()) return WriteError();
    }
    if (f_Writer->Pending() == 0) {
      StoreFlagsOnly(zwcf_Terminate);
      return Close();
    }
    // The last bytes wait for the peer: input is dropped from now on, and
    // the wait has a deadline so that a peer that never reads is let go.
    if (!f_CloseDeadline) {
      ResetReader();
      f_Reader->DefaultTimeout = int32_t(f_ActivityTimeoutMs);
      f_Reader->WaitIdle(step.Now);
      // Set once, so the reader's deadline is not moved on later steps.
      f_CloseDeadline = true;
    }
    if (!DrainInput(step, result)) return result;
    return WaitResult(step);
  }

  TStepAction action;
  if (flags & zwcf_HandshakeAnswer) {
    // A handshake answer is expected only while the verdict is pending; in any other state the
    // client is closed.
    if (f_HandshakeState != zhs_VerdictPending) return Close();
    if (f_Writer->Pending() > 0) {
      if (MayWrite(step)) {
        if (!f_Writer->Flush()) return WriteError();
      }
      // The answer must be fully sent before the client goes online; until then incoming bytes are
      // drained and the step waits.
      if (f_Writer->Pending() > 0) {
        if (!DrainInput(step, result)) return result;
        return WaitResult(step);
      }
    }
    ClearSignalAndFlags(zwcf_OutputQueued | zwcf_HandshakeAnswer);
    // Clients below that version send a key line first, and they go online when any next line
    // arrives.
    if (f_VersionBits & zcvb_Below2010002) {
      f_HandshakeState = zhs_WaitKeyLine;
      action = sa_ArmLine;
    } else {
      action = sa_Online;
    }
  } else {
    // Cleared before the flush, so a send that queues bytes after this point sets the flag again
    // instead of being lost.
    ClearSignalAndFlags(zwcf_OutputQueued | zwcf_MoreInput);
    // Starts a new read slice for RunFrom.
    f_Reader->TotalRead = 0;
    if (f_Writer->Pending() > 0 && MayWrite(step)) {
      if (!f_Writer->Flush()) return WriteError();
    }
    // The read loop starts when input was left over from the last slice or when the socket is
    // readable now.
    action = ((flags & zwcf_MoreInput) || (step.FiredEvents & zwe_Read)) ? sa_ReadLoop : sa_Wait;
  }
  return RunFrom(action, step);
}

TZAVSVCStepResult TZAVSVCContextSNPS::RunFrom(TStepAction action, TZAVSVCWorkerStepRec &step)
{
  TZAVSVCStepResult result = zssr_Wait;
  // Each pass runs one action, and the actions set the next one until one of them returns a step
  // result.
  for (;;) {
    switch (action) {
      case sa_Online:
        f_LastActivity = step.Now;
        f_HandshakeState = zhs_Online;
        PostAttachNetwork();
        action = sa_ArmLine;
        break;
      case sa_ArmLine:
        ArmLine(step.Now);
        // Bytes already buffered are collected without waiting for the socket.
        action = f_Reader->Pending > 0 ? sa_ReadLoop : sa_Wait;
        break;
      case sa_Wait:
        return WaitResult(step);
      case sa_ReadLoop: {
        // TotalRead counts the bytes read since StepRequests reset it. Once it passes
        // ZAVClientReadSlice the step ends with zssr_Again and MoreInput, and the next
        // StepRequests turns that back into a read loop.
        if (f_Reader->TotalRead > ZAVClientReadSlice) {
          // This client has had its slice; the others of the worker come
          // first, the rest is read in the next pass.
          f_Reader->TotalRead = 0;
          SetFlags(zwcf_MoreInput);
          return zssr_Again;
        }
        switch (f_Reader->Collect(step.Now)) {
          case colr_None:
            // With no full item yet, an over-long partial line is caught now instead of after the
            // whole limit has been read.
            if (LineTooLong()) {
              SetDisconnectCause(zsdc_TooLongString);
              return Close();
            }
            action = sa_Wait;
            break;
          case colr_EOF:
            AbortConnection();
            vCloseSocket();
            return zssr_Delete;
          case colr_Error:
            SetDisconnectCause(zsdc_SocketError);
            SetErrorText(SocketErrorMessage(f_Reader->LastError));
            return Close();
          case colr_Timeout:
            vSetDisconnectCauseOnTimeout();
            return Close();
          case colr_TooLong:
            SetDisconnectCause(zsdc_TooLongString);
            return Close();
          case colr_Ready:
            // A completed line over the limit closes the client; the first block and sound frames
            // are exempt from this check.
            if (f_Reader->Mode == colm_Idle && f_FrameKind == 0 && f_InputState != zis_Nothing &&
                f_Reader->ItemLen > ZAVClientMaxLineLength) {
              SetDisconnectCause(zsdc_TooLongString);
              return Close();
            }
            f_LastActivity = step.Now;
            f_Line = f_Reader->Item;
            f_LineLen = f_Reader->ItemLen;
            // HandleItem chooses the next action, or returns false together with the step result.
            if (!HandleItem(step, action, result)) return result;
            break;
          default:
            action = sa_Wait;
            break;
        }
        break;
      }
    }
  }
}

// The first three bytes are kept for the disconnect log. One collect with a zero timeout then
// tries to add the rest of the line, up to ZAVClientBadLineShortLength, and failing that up to
// ZAVClientBadLineLogLength raw buffered bytes.
void TZAVSVCContextSNPS::BadFirstLine(uint32_t now)
{
  f_DisconnectData.assign(f_Line, 3);
  f_Reader->DefaultTimeout = 0;
  f_Reader->ReadLineInPlaceKeepStart(ZAVClientBadLineShortLength);
  if (f_Reader->Collect(now) == colr_Ready) {
    f_DisconnectData.append(f_Reader->Item, size_t(f_Reader->ItemLen));
  } else {
    int32_t n = f_Reader->FillEnd - f_Reader->ReadPos;
    if (n > ZAVClientBadLineLogLength) n = ZAVClientBadLineLogLength;
    if (n > 0) f_DisconnectData.append(f_Reader->Buffer + f_Reader->ReadPos, size_t(n));
  }
}

bool TZAVSVCContextSNPS::HandleItem(TZAVSVCWorkerStepRec &step, TStepAction &next, TZAVSVCStepResult &result)
{
  // The first item is the 3-byte block armed in vExecAttach; anything other than "CT:" ends the
  // connection and its text is logged.
  if (f_InputState == zis_Nothing) {
    if (f_LineLen == 3 && Load3(f_Line) == Prefix3("CT:")) {
      // The whole handshake line must arrive within the handshake timeout.
      f_Reader->ReadLineInPlaceKeepStart(ZAVClientMaxLineLength + 1);
      f_InputState = zis_HandshakeSeen;
      f_HandshakeState = zhs_Reading;
      next = sa_ReadLoop;
      return true;
    }
    BadFirstLine(step.Now);
    SetDisconnectCause(zsdc_InvalidConnectString);
    result = Close();
    return false;
  }
  switch (f_HandshakeState) {
    case zhs_Reading: {
      // The copy taken before processing is what gets masked for the log.
      std::string line(f_Line, size_t(f_LineLen));
      ProcessHandshakeLine();
      // Kept for the disconnect log, with the passwords masked.
      f_DisconnectData = "CT:" + ZAVMaskHandshakePasswords(line);
      // zhr_Close rejects the line. zhr_Accepted hands the client to the service and waits for its
      // verdict, with input drained and the activity timeout as deadline. Any other result sends
      // the error reply and waits.
      if (f_HandshakeResult == zhr_Close) {
        SetDisconnectCause(zsdc_InvalidConnectString);
        result = Close();
        return false;
      }
      if (f_HandshakeResult == zhr_Accepted) {
        f_HandshakeState = zhs_VerdictPending;
        ResetReader();
        f_Reader->DefaultTimeout = int32_t(f_ActivityTimeoutMs);
        f_Reader->WaitIdle(step.Now);
        f_StatusAtHandshake = Status();
        f_Flags2AtHandshake = Flags2();
        PostHandshakeClient();
        next = sa_Wait;
        return true;
      }
      ProcessHandshakeError(step);
      next = sa_Wait;
      return true;
    }
    case zhs_VerdictPending:
      // Items that arrive before the verdict are not acted on.
      next = sa_Wait;
      return true;
    case zhs_WaitKeyLine:
      // Whatever line arrives is taken as the key line; its content is not checked here.
      next = sa_Online;
      return true;
    case zhs_Online:
      return HandleOnlineItem(step, next, result);
    default:
      next = sa_Wait;
      return true;
  }
}

bool TZAVSVCContextSNPS::HandleOnlineItem(TZAVSVCWorkerStepRec &step, TStepAction &next, TZAVSVCStepResult &result)
{
  // f_FrameKind 1 or 2 means the item just collected is the body of a TX1 or TX8 frame.
  if (f_FrameKind == 1 || f_FrameKind == 2) {
    // The record leaves with the frame; one not posted serves the next.
    if (!(Flags2() & zcf2_IgnoreClientSounds) && !(Status() & (zcs_Newbie | zcs_Leaving)) && f_FrameRecord)
      PostSoundFrame(std::move(f_FrameRecord));
    f_FrameKind = 0;
    next = sa_ArmLine;
    return true;
  }
  const int32_t n = f_LineLen;
  const char *p = f_Line;
  // A single 'P' or '-' only refreshes the activity time, which RunFrom has already set.
  if (n == 1 && (p[0] == 'P' || p[0] == '-')) {
    next = sa_ArmLine;
    return true;
  }
  // TX1 and TX8 announce a long or short sound frame that follows the line; the reader is armed
  // for its fixed length and the loop goes on to collect it.
  if (n == 3) {
    switch (Load3(p)) {
      case Prefix3("TX1"):
        f_FrameKind = 1;
        ArmFrame(snc_TxSoundLong, ZAVLongFrameLength);
        next = sa_ReadLoop;
        return true;
      case Prefix3("TX8"):
        f_FrameKind = 2;
        ArmFrame(snc_TxSoundShort, ZAVShortFrameLength);
        next = sa_ReadLoop;
        return true;
      case Prefix3("RX0"):
        PostRxRequest();
        next = sa_ArmLine;
        return true;
      case Prefix3("TX0"):
        PostTxRequest();
        next = sa_ArmLine;
        return true;
      default:
        break;
    }
  }
  // Lines shorter than three bytes, empty ones included, are unknown commands and end the
  // connection.
  TZAVClientLineKind kind = n >= 3 ? ZAVClassifyClientLine(p, n) : zcl_Unknown;
  if (kind == zcl_BadSwitch) {
    SetDisconnectCause(zsdc_WrongCommand);
    result = Close();
    return false;
  }
  if (kind == zcl_Unknown) {
    SetDisconnectCause(zsdc_WrongCommand);
    // Only an unknown line's text is kept for the log; a bad switch or a rejected command keeps
    // none.
    f_WrongText = BytesToUnicode(std::string_view(p, size_t(n)));
    result = Close();
    return false;
  }
  // When ProcessCommandLine returns false, the connection also ends as a wrong command.
  if (ProcessCommandLine(kind)) {
    next = sa_ArmLine;
    return true;
  }
  SetDisconnectCause(zsdc_WrongCommand);
  result = Close();
  return false;
}

// ---- TZAVSVCListenerSNPS ----

TZAVSVCListenerSNPS::TZAVSVCListenerSNPS(TZAVService *service) : TSynapseListenerThread(1), f_Service(service)
{
  // The queue of pending connections is sized from the service's setting.
  SetBacklog(ZAVServiceMaxWaitConnections(service));
  // The last descriptors below the limit stay for the other threads.
  SetDescriptorGuard(ZAVListenerDescriptorGuard);
  StringBldUInit(f_WSBU, 200);
}
