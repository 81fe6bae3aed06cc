#include "qen_zav_svc_command.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "qen_ansi_unicode_converter.h"
#include "qen_sock.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_command_table.h"
#include "qen_zav_keys.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_intflags.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_networks_list.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_worker.h"
#include "qen_zav_utils.h"

std::atomic<int64_t> TZAVSVCCommand::ConstructedCount{0};
std::atomic<int64_t> TZAVSVCCommand::DestroyedCount{0};


namespace {

std::string DecA(int64_t v) { return std::to_string(v); }

// The names the list of internal flags answers with, in bit order.
constexpr const char *IntFlagNamesAnswer =
    "+8\r\nIGNORECLIENTMESSAGES\r\nIGNORECLIENTSOUNDS\r\nNOSERVERMESSAGES\r\nNOSERVERSOUNDS\r\n"
    "AGGREGATELIST\r\nNOLIST\r\nDUMMY\r\nSVX\r\n";

// A client named by a request: a valid client ID stays as it is, anything
// else (an e-mail address) is replaced by the ID computed from it.
std::string ClientKey(const std::string &bytes)
{
  if (ZAVSourceIdIsValidBuf(bytes.data(), int32_t(bytes.size()))) return bytes;
  return ZAVSourceIdFromString(bytes);
}

// A seconds value from the wire: 2^31 and more stays at the largest signed
// 32-bit value instead of turning negative.
int32_t ClampSeconds(uint32_t v) { return v > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(v); }

// A decimal integer (leading blanks, an optional sign, digits to the end).
bool DecimalField(const std::string &bytes, int32_t &value)
{
  if (bytes.empty()) return false;
  Int32 v = 0;
  if (!TryBufToInt(bytes.data(), int32_t(bytes.size()), v)) return false;
  value = v;
  return true;
}

}  // namespace

TZAVSVCCommand::TZAVSVCCommand(TZAVService *service, int32_t socket, const std::string &peerAddress, int32_t peerPort)
    : TZAVSVCWrkCtx(service, socket, peerAddress, peerPort)
{
  f_Priority = 0;
  if (f_Socket != -1) {
    SockSetReuseAddr(f_Socket, true);
    SockSetNoDelay(f_Socket, true);
    SockRequireNonBlocking(f_Socket);
  }
  // The buffer holds a whole line of MaxLineLength with its CR LF: the
  // reader cuts a longer line there and drops the rest up to its LF.
  f_Reader = std::make_unique<TCollectorSocket>(ReaderBufferSize);
  f_Reader->Socket = f_Socket;
  f_Reader->DropTailAtEOF = true;
  f_Reader->DefaultTimeout = CreateTimeoutMs;
  f_Reader->TooLongPolicy = ctlp_Truncate;
  f_Writer = std::make_unique<TAsyncWriter2SocketThreadSafe>(2048);
  f_Writer->SetSocket(f_Socket);
  f_LogPrefix = u"Command: " + BytesToUnicode(f_PeerAddrText) + u" " + BytesToUnicode(f_PortText);
  StringBldAInit(f_Line, 120);
  if (f_Service != nullptr && f_Service->CommandLogLevel > 0) f_Service->Log(f_LogPrefix + u" CONNECT");
  // Counted last: nothing above may leave a count behind when it raises.
  if (f_Service != nullptr) {
    f_Service->_IncTotalContexts();
    f_Service->f_CommandConnections.fetch_add(1);
    f_Counted = true;
  }
  ConstructedCount.fetch_add(1);
  AdoptSocket();
}

TZAVSVCCommand::~TZAVSVCCommand()
{
  if (f_Counted && f_Service != nullptr) {
    if (f_Service->f_CommandConnections.fetch_sub(1) <= 0) f_Service->f_CommandConnections.store(0);
    // Never throws: a failure of the count is logged and dropped.
    try {
      f_Service->_DecTotalContexts();
    } catch (...) {
      try {
        f_Service->DoLogError(u"TZAVSVCCommand.Destroy: " + CurrentExceptionText());
      } catch (...) {
      }
    }
  }
  DestroyedCount.fetch_add(1);
}

void TZAVSVCCommand::PutAnswer(const std::string &text)
{
  if (text.empty()) return;
  PutAnswerBytes(text.data(), int32_t(text.size()));
}

void TZAVSVCCommand::PutAnswerBytes(const char *bytes, int32_t length)
{
  if (length > 0 && !PutOutput(bytes, length)) return;
  SetFlags(zwcf_OutputQueued);
}

void TZAVSVCCommand::vSendChannelAnswer(bool suppress, TZAVChannelCommandAnswer answer)
{
  if (suppress) return;
  const std::string_view wire = CommandAnswerWire(answer);
  if (!wire.empty()) PutAnswerBytes(wire.data(), int32_t(wire.size()));
  EndLaterAnswer();
}

void TZAVSVCCommand::EndLaterAnswer()
{
  // Cleared before the flag word is set: the step that the flag causes
  // sees the answer written and takes the next request.
  f_AnswerOwed.store(false);
  SetFlags(zwcf_OutputQueued);
  WakeWorker();
}

uint8_t TZAVSVCCommand::WaitEventsNow() const
{
  const bool sending = f_Writer->Pending() > 0;
  if (f_AnswerOwed.load()) return sending ? zwe_Write : 0;
  return sending ? (zwe_Read | zwe_Write) : zwe_Read;
}

int32_t TZAVSVCCommand::OutputBound(int64_t clientConnections)
{
  const int64_t bound = OutputBoundBase + OutputBoundPerClient * (clientConnections > 0 ? clientConnections : 0);
  return bound > INT32_MAX ? INT32_MAX : int32_t(bound);
}

bool TZAVSVCCommand::PutOutput(const char *bytes, int32_t length)
{
  f_Writer->SetLimit(OutputBound(f_Service != nullptr ? int64_t(f_Service->ClientContexts.load()) : 0));
  return PutOutputBounded(*f_Writer, bytes, length);
}

TZAVSVCStepResult TZAVSVCCommand::EndOverflow()
{
  // The cause may not be visible yet when the overflow was on another thread.
  SetDisconnectCause(zsdc_BandWidthLimit);
  return zssr_DeleteError;
}

void TZAVSVCCommand::AppendAnswer(TZAVChannelCommandAnswer answer) { Append(CommandAnswerWire(answer)); }

void TZAVSVCCommand::ArmNextLine(uint32_t now)
{
  f_ArmTick = now;
  f_Reader->ReadLineInPlace(MaxLineLength, now);
}

void TZAVSVCCommand::vExecAttach(TZAVSVCWorkerStepRec &step)
{
  f_Reader->DefaultTimeout = IdleTimeoutMs;
  ArmNextLine(step.Now);
  step.Handle = f_Socket;
  step.WaitEvents = zwe_Read;
}

TZAVSVCStepResult TZAVSVCCommand::FinishRefusal(TZAVSVCWorkerStepRec &step)
{
  const bool ok = f_Writer->Pending() == 0 || f_Writer->Flush();
  if (!ok || f_Writer->Pending() == 0) {
    SetDisconnectCause(zsdc_CommandWrongCommand);
    return zssr_DeleteError;
  }
  // The answer waits for the socket: send the rest, read nothing more.
  f_CloseAfterSend = true;
  step.Handle = f_Socket;
  step.WaitEvents = zwe_Write;
  return zssr_Wait;
}

TZAVSVCStepResult TZAVSVCCommand::vExecStep(TZAVSVCWorkerStepRec &step)
{
  f_SignalFlags.store(0);
  if (f_Writer->Overflowed()) return EndOverflow();
  if (f_CloseAfterSend) return FinishRefusal(step);
  f_StepReadStart = f_Reader->TotalRead;
  for (;;) {
    if (f_AnswerOwed.load()) {
      // The answer to the request before is not written yet: nothing more
      // is read until it is (EndLaterAnswer wakes the worker). The read
      // armed for the next line keeps its time-out, so an answer that
      // never comes ends the connection as before.
      if (f_Writer->Pending() > 0 && !f_Writer->Flush()) return zssr_DeleteError;
      step.Handle = f_Socket;
      step.WaitEvents = WaitEventsNow();
      return zssr_Wait;
    }
    if (f_Reader->TotalRead - f_StepReadStart > StepReadLimit) {
      SetSignal(1);
      return zssr_Again;
    }
    const TCollectorResult r = f_Reader->Collect(step.Now);
    switch (r) {
      case colr_EOF:
        return zssr_Delete;
      case colr_Error:
        return zssr_DeleteError;
      case colr_Timeout:
        return zssr_DeleteTimeout;
      case colr_Ready:
        break;
      default: {  // nothing complete yet
        if (f_Writer->Pending() > 0 && !f_Writer->Flush()) return zssr_DeleteError;
        step.Handle = f_Socket;
        step.WaitEvents = WaitEventsNow();
        return zssr_Wait;
      }
    }
    const char *p = f_Reader->Item;
    int32_t n = f_Reader->ItemLen;
    // A control byte anywhere (TAB excepted) refuses the request.
    bool control = false;
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t c = uint8_t(p[i]);
      if (c < 9 || (c >= 10 && c < 32)) {
        control = true;
        break;
      }
    }
    if (control) {
      LogRefusal(p, n);
      return FinishRefusal(step);
    }
    while (n > 0 && uint8_t(p[0]) <= 32) {
      ++p;
      --n;
    }
    while (n > 0 && uint8_t(p[n - 1]) <= 32) --n;
    if (n == 0) {
      // An empty line: read on, the timer keeps running.
      f_Reader->ReadLineInPlaceKeepStart(MaxLineLength);
      continue;
    }
    TZAVCommandRequestResult res = zcrr_Refused;
    if (n >= 6) res = HandleRequest(p, n);
    if (f_Writer->Overflowed()) return EndOverflow();
    switch (res) {
      case zcrr_AnsweredNow:
        if (f_Writer->Pending() > 0 && !f_Writer->Flush()) return zssr_DeleteError;
        ArmNextLine(step.Now);
        break;
      case zcrr_Later:
        ArmNextLine(step.Now);
        break;
      case zcrr_Stop:
        if (!f_Writer->Flush() || f_Writer->Pending() > 0) {
          // The stop is posted only when its "+OK" went out whole.
          return zssr_DeleteError;
        }
        if (f_Service != nullptr) f_Service->MainQueue_Abort(u"STOP COMMAND");
        ArmNextLine(step.Now);
        break;
      case zcrr_LastRequest:
        if (!f_Writer->Flush()) return zssr_DeleteError;
        // No further request: only the end of input or the time-out of the
        // read armed for this line end the connection.
        f_NoMoreRequests = true;
        f_Reader->WaitIdle(f_ArmTick);
        step.Handle = f_Socket;
        step.WaitEvents = WaitEventsNow();
        return zssr_Wait;
      case zcrr_Refused:
      default:
        LogRefusal(p, n);
        return FinishRefusal(step);
    }
  }
}

TZAVSVCStepResult TZAVSVCCommand::ExecParameters(TZAVSVCWorkerStepRec &step)
{
  if (f_Reader->GetRemainingTime(step.Now) == 0) return zssr_DeleteTimeout;
  step.Handle = f_Socket;
  step.WaitEvents = WaitEventsNow();
  return zssr_Wait;
}

bool TZAVSVCCommand::ExecTimeout(TZAVSVCWorkerStepRec &step)
{
  if (f_Reader->GetRemainingTime(step.Now) != 0) return false;
  // The socket is closed by the stop that follows (after the worker took
  // it out of its waiter).
  vSetDisconnectCauseOnTimeout();
  return true;
}

void TZAVSVCCommand::vExecStop(TZAVSVCWorker *worker)
{
  vCloseSocket();
  f_Reader->Socket = -1;
  f_Writer->SetSocket(-1);
  // Answers still unsent are dropped with their memory, and later ones are
  // refused.
  f_Writer->Release();
  if (f_Service != nullptr) f_Service->ServQueue_CommandContextDisconnected(this, worker);
}

TZAVServNetwork *TZAVSVCCommand::FindNetwork(TZAVService *service, const std::u16string &name,
                                             const std::string &bytes)
{
  if (service == nullptr || service->f_NetworksList == nullptr || name.empty()) return nullptr;
  if (TZAVServNetwork *n = service->f_NetworksList->Find(name)) return n;
  return service->f_NetworksList->FindNoCase(BytesToUnicode(bytes));
}

void TZAVSVCCommand::LogRefusal(const char *line, int32_t len)
{
  if (f_Service == nullptr || f_Service->CommandLogLevel <= 0) return;
  const std::string shown = ZAVMaskCommandRequest(std::string_view(line, size_t(len)));
  f_Service->Log(f_LogPrefix + u" REFUSED " + BytesToUnicode(shown));
}

TZAVCommandRequestResult TZAVSVCCommand::HandleRequest(const char *line, int32_t len)
{
  TZAVService *s = f_Service;
  if (s == nullptr) return zcrr_Refused;
  TCommandParse_Request q;
  if (!CommandParseRequest(line, len, q)) return zcrr_Refused;
  // Owed from before the request is posted: an answer written at once by
  // the heartbeat is then never missed.
  if (CommandAnsweredLater(q)) f_AnswerOwed.store(true);
  const TCommandParse_Str &f1 = q.Field[0], &f2 = q.Field[1], &f3 = q.Field[2];
  const bool on = q.Switch == '1';

  // Looks the network up; "-NONET" and a refusal when none has the name.
  auto lookup = [&](const TCommandParse_Str &name, TZAVServNetwork *&net) -> bool {
    net = FindNetwork(s, name.Text, name.Bytes);
    if (net == nullptr) AppendAnswer(zsca_NoNetwork);
    return net != nullptr;
  };
  // The request is under way: "+OK" now, or nothing until the later answer.
  auto done = [&]() {
    if (CommandAnsweredLater(q)) return zcrr_Later;
    AppendAnswer(zsca_OK);
    return zcrr_AnsweredNow;
  };
  // A manager setter's result: 0 done, 1 no such manager, 2 several.
  auto managerSet = [&](int32_t r) {
    if (r == 0) return done();
    AppendAnswer(r == 1 ? zsca_NoManager : zsca_TooManyManagers);
    return zcrr_Refused;
  };

  TZAVServNetwork *net = nullptr;
  switch (q.Request) {
    case zcq_Stop:
      AppendAnswer(zsca_OK);
      return zcrr_Stop;
    case zcq_ReopenLog:
      s->MainQueue_ReopenLog();
      return done();
    case zcq_Uptime: {
      const int64_t secs = s->f_Seconds.load();
      Append("+1\r\nServer uptime: " + Utf16ToUtf8(FormatDuration(secs)) + " / " + DecA(secs) + " seconds\r\n");
      return zcrr_AnsweredNow;
    }
    case zcq_Pid:
      Append("+1\r\n" + DecA(s->f_ProcessId) + "\r\n");
      return zcrr_AnsweredNow;
    case zcq_LogText:
      s->ChannelLogText(this, f1.Text);
      return done();
    case zcq_Threads:
      s->ServQueue_ChannelThreads(this);
      return done();
    case zcq_FlushData:
      s->ServQueue_ChannelFlushData(this);
      return done();
    case zcq_MemoryReport:
      s->ServQueue_ChannelMemoryReportRequest(this);
      return done();
    case zcq_LogLevel: {  // server-wide, or of one network
      int32_t level = 0;
      if (!DecimalField(f2.Bytes, level) || level < 0 || level > 7) return zcrr_Refused;
      if (f1.Len == 0) {
        s->LogClientLevel.store(level);
        return done();
      }
      if (!lookup(f1, net)) return zcrr_Refused;
      s->ServQueue_ChannelNetworkLogLevel(net, level);
      return done();
    }
    case zcq_ManagersList:
      Append("+0\r\n");
      return zcrr_AnsweredNow;
    case zcq_RereadAdmins:
    case zcq_RereadMutes:
    case zcq_RereadBlocks:
    case zcq_RereadRights:
    case zcq_RereadModes:
    case zcq_RereadNotices:
    case zcq_RereadIntFlags:  // rereads of one list
      switch (q.Request) {
        case zcq_RereadAdmins: s->ServQueue_ChannelReread(smq_ReReadAdmins, f1.Text, this); break;
        case zcq_RereadMutes: s->ServQueue_ChannelReread(smq_ReReadMutes, f1.Text, this); break;
        case zcq_RereadBlocks: s->ServQueue_ChannelReread(smq_ReReadBlocks, f1.Text, this); break;
        case zcq_RereadRights: s->ServQueue_ChannelReread(smq_ReReadRights, f1.Text, this); break;
        case zcq_RereadModes: s->ServQueue_ChannelReread(smq_ReReadModes, f1.Text, this); break;
        case zcq_RereadNotices: s->ServQueue_ChannelReread(smq_ReReadNotices, f1.Text, this); break;
        default: s->ServQueue_ChannelReread(smq_ReReadIntFlags, f1.Text, this); break;
      }
      return done();
    case zcq_RereadAll:  // answered at once; no context waits for its end
      s->ServQueue_ChannelReread(smq_ReReadAll, std::u16string(), nullptr);
      return done();
    case zcq_ListClients:
      // A body of two bytes that reads as a field is "00": every network.
      if (q.BodyLen == 2) {
        s->ServQueue_ChannelListServer(this);
        return done();
      }
      if (!lookup(f1, net)) return zcrr_Refused;
      s->ServQueue_ChannelListNet(net, this);
      return done();
    case zcq_Mute:
    case zcq_Block: {
      const std::string key = ClientKey(f2.Bytes);
      if (!lookup(f1, net)) return zcrr_Refused;
      if (q.Request == zcq_Mute)
        s->ServQueue_ChannelMute(key, net, ClampSeconds(uint32_t(q.Number)), on);
      else
        s->ServQueue_ChannelBlock(key, net, ClampSeconds(uint32_t(q.Number)), on);
      return done();
    }
    case zcq_Admin: {
      const std::string key = ClientKey(f2.Bytes);
      if (!lookup(f1, net)) return zcrr_Refused;
      s->ServQueue_ChannelAdmin(key, net, on);
      return done();
    }
    case zcq_Right:
    case zcq_RightMark:
      if (!lookup(f1, net)) return zcrr_Refused;
      if (q.Request == zcq_Right)
        s->ServQueue_ChannelRightAddDel(f2.Bytes, net, on);
      else
        s->ServQueue_ChannelRightMarkUnmark(f2.Bytes, net, on);
      return done();
    case zcq_NoticeSet: {
      if (!lookup(f1, net)) return zcrr_Refused;
      std::string text8;
      if (!net->f_CharsetName.empty()) {
        // A converter of its own: the network's belongs to the heartbeat.
        TAnsiUnicodeConverter conv;
        conv.AttachContext(GetConverterContext());
        conv.SetCharset(net->f_CharsetName);
        text8 = conv.UnicodeToAnsi(f2.Text);
      } else {
        text8.reserve(f2.Text.size());
        for (char16_t c : f2.Text) text8 += char(uint8_t(c));
      }
      s->ServQueue_ChannelRightNoticeSet(text8, f2.Bytes, net);
      return done();
    }
    case zcq_NoticeClear:
      if (!lookup(f1, net)) return zcrr_Refused;
      s->ServQueue_ChannelRightNoticeClear(net);
      return done();
    case zcq_ConnListedOnly:
    case zcq_TalkMarkedOnly: {  // on 1, off 0, the query -1
      const int32_t value = q.Switch == '?' ? -1 : on ? 1 : 0;
      if (!lookup(f1, net)) return zcrr_Refused;
      if (q.Request == zcq_ConnListedOnly)
        s->ServQueue_ChannelConnectListedOnly(net, value, this);
      else
        s->ServQueue_ChannelTalkMarkedOnly(net, value, this);
      return done();
    }
    case zcq_ServerManagerMode:
      s->ServQueue_ChannelServerManagerMode(q.Index);
      return done();
    case zcq_NetworkManagerMode:
      if (!lookup(f1, net)) return zcrr_Refused;
      s->ServQueue_ChannelNetworkManagerMode(net, q.Index);
      return done();
    case zcq_MoveClient: {
      const std::string key = ClientKey(f1.Bytes);
      TZAVServNetwork *to;
      if (!lookup(f2, net) || !lookup(f3, to)) return zcrr_Refused;
      if (net == to) return zcrr_Refused;
      s->ServQueue_ChannelMoveClient(this, net, to, key, q.Number < 0 ? 0 : int32_t(q.Number));
      return done();
    }
    case zcq_Disconnect: {  // every network, one network or one client
      std::string key;
      if (f2.Len != 0) key = ClientKey(f2.Bytes);
      if (f1.Len != 0 && !lookup(f1, net)) return zcrr_Refused;
      if (f2.Len != 0 && net == nullptr) return zcrr_Refused;
      s->ServQueue_ChannelDisconnectNetworkClient(this, net, key);
      return done();
    }
    case zcq_SendHugeSound: {
      const std::string key = ClientKey(f1.Bytes);
      if (!lookup(f2, net)) return zcrr_Refused;
      s->ServQueue_ChannelSendHugeSound(this, net, key);
      return done();
    }
    case zcq_IntFlags: {  // 0 clear, 1 set, 2 get, 3 the names
      if (q.Index == 3) {
        Append(IntFlagNamesAnswer);
        return zcrr_LastRequest;
      }
      const std::string key = ClientKey(f1.Bytes);
      if (!lookup(f2, net)) return zcrr_Refused;
      if (q.Index == 2) {
        s->ServQueue_ChannelInternalFlags(net, key, 2, 0, 0, this);
        return done();
      }
      std::string flagsText = f3.Bytes;  // the parser works on its text in place
      TZAVSVCIntFlagsParseResult pr;
      ParseIntFlags(flagsText.data(), int32_t(flagsText.size()), pr);
      if (pr.UnknownCount != 0 || pr.KnownCount == 0) {
        AppendAnswer(zsca_WrongText);
        return zcrr_Refused;
      }
      s->ServQueue_ChannelInternalFlags(net, key, uint8_t(q.Index), int32_t(pr.Flags), int32_t(pr.NotFlags), this);
      return done();
    }
    case zcq_SetManPassIdx:
    case zcq_SetManEmailIdx: {
      const std::u16string text = UTF8BufDecode(q.Value.data(), int32_t(q.Value.size()));
      return managerSet(q.Request == zcq_SetManPassIdx ? s->SetManagerPasswordByIndex(q.Index, text)
                                                       : s->SetManagerEmailByIndex(q.Index, text));
    }
    case zcq_SetManPassAddr:
      return managerSet(s->SetManagerPasswordByAddress(f1.Text, f2.Text));
    case zcq_SetManPassAddrEmail:
      return managerSet(s->SetManagerPasswordByAddressEmail(f1.Text, f2.Text, f3.Text));
    case zcq_DisconnectManIdx:
      s->ServQueue_ChannelDisconnectManagerIdx(q.Index, this);
      return done();
    case zcq_DisconnectManAddr: {
      int32_t port = 0;
      if (!ParsePortA(f2.Bytes, port) || port < 1 || port > 65535) return zcrr_Refused;
      s->ServQueue_ChannelDisconnectManagerAddrPort(f1.Bytes, port, this);
      return done();
    }
    case zcq_ManagerLogLevel:
      s->ServQueue_ChannelManagerLogLevel(q.Index, int32_t(q.Number), this);
      return done();
    case zcq_ManagerAuth:
      s->ServQueue_ChannelManagerAuthEnableDisable(q.Index, on ? 1 : 0, this);
      return done();
  }
  return zcrr_Refused;
}

std::string ZAVMaskCommandRequest(std::string_view line)
{
  std::string_view shown = line;
  std::string masked;
  if (line.size() >= 4 && line[0] == '0' && line[1] == '0' && line[3] == ':' &&
      (line[2] == '1' || line[2] == '2' || line[2] == 'c')) {
    // Keep the fields before the password, replace the rest.
    const int fieldsBefore = line[2] == 'c' ? 2 : 1;
    const char *cur = line.data() + 4;
    int32_t rem = int32_t(line.size() - 4);
    for (int i = 0; i < fieldsBefore; ++i) {
      int32_t len = 0;
      if (!HexBerGetLength(cur, rem, len) || len > rem) {
        rem = -1;
        break;
      }
      cur += len;
      rem -= len;
    }
    masked.assign(line.data(), rem < 0 ? 4 : size_t(cur - line.data()));
    masked += "***";
    shown = masked;
  }
  std::string out;
  out.reserve(shown.size());
  for (char ch : shown) {
    const uint8_t c = uint8_t(ch);
    if (c < 32 || c == '\\' || c >= 127) {
      static const char hex[] = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}
