#include "qen_zav_svc_wrkctx.h"

#include "qen_async_writer2_socket.h"
#include "qen_exception.h"
#include "qen_sock.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_zav_svc_ctx_registry.h"
#include "qen_zav_svc_handshake.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_worker.h"

std::string ZAVMakePeerText(const std::string &addrText, const std::string &portText)
{
  return JoinHostPortA(addrText, portText);
}

TZAVSVCWrkCtx::TZAVSVCWrkCtx(TZAVService *service, int32_t socket, const std::string &peerAddr, int32_t port)
    : f_ContextId(ZAVNewContextId())
{
  f_Socket = -1;
  f_Service = service;
  f_Config = ZAVServiceConfigOf(service);
  f_Socket = socket;
  f_PeerAddr = peerAddr;
  f_PeerAddrText = RawAddrToText(f_PeerAddr);
  f_PortText = std::to_string(port);
  f_PeerText = ZAVMakePeerText(f_PeerAddrText, f_PortText);
  f_RequestId = service ? ZAVServiceNextContextId(service) : 1;
  // A subclass that names its peer otherwise (the parrot) sets f_NameU again
  // in its own constructor: the virtual call here reaches this class only.
  std::string peer;
  vGetPeerText(peer);
  f_NameU = BytesToUnicode(peer);
}

TZAVSVCWrkCtx::~TZAVSVCWrkCtx()
{
  if (f_SocketAdopted && f_Socket != -1) SockCloseVar(f_Socket);
}

void TZAVSVCWrkCtx::SetSignal(uint16_t value) noexcept
{
  uint32_t old = f_SignalFlags.load();
  while (!f_SignalFlags.compare_exchange_weak(old, (old & 0xFFFF0000u) | value)) {
  }
  if (value != 0) MarkReady();
}

void TZAVSVCWrkCtx::vFlush()
{
  throw Exception(u"TZAVSVCWrkCtx.vFlush");
}

void TZAVSVCWrkCtx::vAbortConnection()
{
  throw Exception(u"TZAVSVCWrkCtx.vAbortConnection");
}

void TZAVSVCWrkCtx::vGetPeerText(std::string &text)
{
  text = f_PeerText;
}

void TZAVSVCWrkCtx::vSetDisconnectCauseOnTimeout()
{
  SetDisconnectCause(zsdc_ClientTimeout);
}

void TZAVSVCWrkCtx::vExecStop(TZAVSVCWorker *worker)
{
  throw Exception(u"TZAVSVCWrkCtx.vExecStop");
}

void TZAVSVCWrkCtx::vCloseSocket()
{
  if (f_Socket == -1) return;
  // The descriptor leaves the worker's waiter before it is closed, so that
  // no registration outlives it (worker thread: only it registers contexts).
  TZAVSVCWorker *w = GetWorker();
  if (f_WaiterItem && w) w->f_Waiter->SetEvents(f_WaiterItem, 0);
  SockCloseVar(f_Socket);
}

void TZAVSVCWrkCtx::vSendChannelAnswer(bool suppress, TZAVChannelCommandAnswer answer) {}

bool TZAVSVCWrkCtx::SetDisconnectCause(TZAVSVCDisconnectCause cause) noexcept
{
  TZAVSVCDisconnectCause expected = zsdc_DisconnectWithoutAuth;
  return f_DisconnectCause.compare_exchange_strong(expected, cause);
}

void TZAVSVCWrkCtx::SetErrorText(const std::string &text)
{
  if (f_ErrorText.empty()) f_ErrorText = text;
}

void TZAVSVCWrkCtx::ClientTerminateSignal(TZAVSVCDisconnectCause cause)
{
  try {
    SetDisconnectCause(cause);
    SetFlags(zwcf_Terminate);
    WakeWorker();
  } catch (...) {
    ReRaise(u"TZAVSVCWrkCtx.ClientTerminateSignal: ");
  }
}

void TZAVSVCWrkCtx::WakeWorker() noexcept
{
  TZAVSVCWorker *w = GetWorker();
  // A mark already set is taken, with everything marked before it, by the
  // heartbeat's exchange at the end of its pass.
  if (w && !w->f_WakeMark.load()) w->f_WakeMark.store(true);
}

void TZAVSVCWrkCtx::MarkReady() noexcept
{
  // Sequentially consistent with the flag change before it and with the
  // worker's registration (it stores f_Worker, then reads the flag word):
  // either this finds the worker, or the worker finds the flags. A worker
  // loaded just before it let go of the context gets a mark on a slot that
  // is no longer the context's: it costs a look at a flag word.
  TZAVSVCWorker *w = f_Worker.load(std::memory_order_seq_cst);
  if (w) w->MarkReady(f_WorkerSlot.load(std::memory_order_relaxed));
}

bool TZAVSVCWrkCtx::PutOutputBounded(TAsyncWriter2SocketThreadSafe &writer, const char *data, int32_t len)
{
  switch (writer.Write(data, len)) {
    case awr_Written:
      return true;
    case awr_Overflow:
      // The worker ends the connection; nothing more is stored for it.
      ClientTerminateSignal(zsdc_BandWidthLimit);
      return false;
    default:
      return false;
  }
}

void TZAVSVCWrkCtx::PutLogLine(const std::u16string &line)
{
  ZAVServiceLog(f_Service, line);
}

void TZAVSVCWrkCtx::Log(const std::u16string &text)
{
  PutLogLine(f_LogPrefix + text);
}

void TZAVSVCWrkCtx::LogError(const std::u16string &text)
{
  PutLogLine(u"ERROR: " + f_LogPrefix + text);
}

void TZAVSVCWrkCtx::LogWarning(const std::u16string &text)
{
  PutLogLine(u"WARNING: " + f_LogPrefix + text);
}

// The offending input comes from the client: control characters and the
// backslash are written as escapes so that it cannot forge log lines.
static void AddEscapedText(TStringBldU &builder, const std::u16string &text)
{
  static const char16_t Hex[] = u"0123456789ABCDEF";
  for (char16_t ch : text) {
    if (ch < 32 || ch == u'\\') {
      StringBldUAddChar(builder, u'\\');
      StringBldUAddChar(builder, Hex[(ch >> 4) & 15]);
      StringBldUAddChar(builder, Hex[ch & 15]);
    } else {
      StringBldUAddChar(builder, ch);
    }
  }
}

void TZAVSVCWrkCtx::AppendDisconnectDescription(TStringBldU &builder)
{
  TZAVSVCDisconnectCause cause = GetDisconnectCause();
  StringBldUAddString(builder, f_LogPrefix);
  StringBldUAddSpaceString(builder, ZAVDisconnectCauseLogName(cause));
  if (!f_WrongText.empty()) {
    if (cause == zsdc_InvalidCharacter) {
      StringBldUAddString(builder, u" WRONG_CHARS=`");
      AddEscapedText(builder, f_WrongText);
      StringBldUAddChar(builder, u'`');
    } else if (cause == zsdc_WrongCommand) {
      StringBldUAddString(builder, u" WRONG_CMD=`");
      AddEscapedText(builder, f_WrongText);
      StringBldUAddChar(builder, u'`');
    }
  }
  if (!f_ErrorText.empty()) {
    StringBldUAddString(builder, u" ERROR_TEXT=`");
    StringBldUAddString(builder, SystemCharsetToUnicode(f_ErrorText));
    StringBldUAddChar(builder, u'`');
  }
}

std::u16string TZAVSVCWrkCtx::DisconnectDataForLog() const
{
  return f_DisconnectData.empty() ? std::u16string()
                                  : EscapeControlChars(ZAVMaskHandshakePasswords(f_DisconnectData));
}

void TZAVSVCWrkCtx::AppendDisconnectData(TStringBldU &builder) const
{
  if (f_DisconnectData.empty()) return;
  StringBldUAddString(builder, u": ");
  StringBldUAddString(builder, DisconnectDataForLog());
}

// ---- The link to the server object ----

const TZAVServiceConfig *ZAVServiceConfigOf(TZAVService *service)
{
  return service ? service->f_Config : nullptr;
}

std::function<void(const std::u16string &text)> ZAVServiceLogErrorProc(TZAVService *service)
{
  if (!service) return {};
  return [service](const std::u16string &text) { service->DoLogError(text); };
}

void ZAVServiceLog(TZAVService *service, const std::u16string &line)
{
  if (service) service->Log(line);
}

int32_t ZAVServiceNextContextId(TZAVService *service)
{
  return service ? service->NextContextId() : 1;
}

void ZAVServiceWorkerIdle(TZAVService *service, TZAVSVCWorker *worker)
{
  if (service) service->ServQueue_WorkerIdle(worker);
}

void ZAVServiceWorkerWillAcceptContext(TZAVService *service, TZAVSVCWorker *giver, TZAVSVCWorker *receiver,
                                       TZAVSVCWrkCtx *ctx)
{
  if (service) service->ServQueue_WorkerWillAcceptContext(giver, receiver, ctx);
}

void ZAVServiceWorkerWillRejectContext(TZAVService *service, TZAVSVCWorker *receiver)
{
  if (service) service->ServQueue_WorkerWillRejectContex(receiver);
}

void ZAVServiceWorkerMemoryReportReady(TZAVService *service, TZAVSVCWorker *worker)
{
  if (service) service->ServQueue_MemoryReportAnswerReady(1, worker);
}

void ZAVServiceWorkerTerminated(TZAVService *service, TZAVSVCWorker *worker)
{
  if (service) service->ServQueue_WorkerTerminated(worker);
}

void ZAVServiceCountClientContext(TZAVService *service, int32_t delta)
{
  if (!service) return;
  if (delta > 0) {
    service->_IncTotalContexts();
    service->ClientContexts.fetch_add(1);
  } else {
    service->ClientContexts.fetch_sub(1);
    service->_DecTotalContexts();
  }
}

void ZAVServiceClientDisconnected(TZAVService *service, TZAVSVCWrkCtx *ctx, TZAVSVCWorker *worker)
{
  if (service) service->ServQueue_ClientContextDisconnected(ctx, worker);
}

void ZAVServiceHandshakeClient(TZAVService *service, TZAVSVCWrkCtx *ctx)
{
  if (service) service->ServQueue_HandshakeClient(ctx);
}

uint32_t ZAVServiceHandshakeTimeoutMs(TZAVService *service)
{
  return service ? uint32_t(service->ClientHandshakeTimeoutMs) : 2000u;
}

uint32_t ZAVServiceActivityTimeoutMs(TZAVService *service)
{
  return service ? uint32_t(service->ClientActivityTimeoutMs) : 8000u;
}

int32_t ZAVServiceLogClientLevel(TZAVService *service)
{
  return service ? service->LogClientLevel.load() : 2;
}

int32_t ZAVServiceMaxWaitConnections(TZAVService *service)
{
  return service ? service->MaxWaitConnections : 5;
}

int32_t ZAVServiceConnectionsPerThread(TZAVService *service)
{
  return service ? service->ConnectionsPerThread : 500;
}

int32_t ZAVServiceWorkerCacheTime(TZAVService *service)
{
  return service ? service->WorkerThreadCacheTime : 60;
}
