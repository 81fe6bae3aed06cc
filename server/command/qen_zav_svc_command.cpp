#include "qen_zav_svc_command.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "qen_ansi_unicode_converter.h"
#include "qen_sock.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_utf8.h"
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

bool IsOnOff(char c, bool &on)
{
  if (c == '1') {
    on = true;
    return true;
  }
  if (c == '0') {
    on = false;
    return true;
  }
  return false;
}

bool ModeCode(const char *p, int32_t &mode)
{
  if (p[0] != '0' || p[1] < '0' || p[1] > '3') return false;
  mode = p[1] - '0';
  return true;
}

// A decimal integer (leading blanks, an optional sign, digits to the end).
bool DecimalField(const std::string &bytes, int32_t &value)
{
  if (bytes.empty()) return false;
  Int32 v = 0;
  if (!TryBufToInt(bytes.data(), int32_t(bytes.size()), v)) return false;
  value = v;
  return true;
}

// One raw field without trimming (the manager passwords keep their blanks).
bool RawField(const char *&cur, int32_t &rem, std::string &out) { return HexBerGetField(cur, rem, out); }

}  // namespace

TZAVSVCCommand::TZAVSVCCommand(TZAVService *service, int32_t socket, const std::string &peerAddress, int32_t peerPort)
    : TZAVSVCWrkCtx(service, socket, peerAddress, peerPort)
{
  if (f_Service != nullptr) {
    f_Service->_IncTotalContexts();
    f_Service->f_CommandConnections.fetch_add(1);
    f_Counted = true;
  }
  ConstructedCount.fetch_add(1);
  f_Priority = 0;
  if (f_Socket != -1) {
    SockSetReuseAddr(f_Socket, true);
    SockSetNoDelay(f_Socket, true);
    SockSetNonBlocking(f_Socket);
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
  if (!wire.empty() && PutOutput(wire.data(), int32_t(wire.size()))) SetFlags(zwcf_OutputQueued);
  WakeWorker();
}

int32_t TZAVSVCCommand::OutputBound(int64_t clientConnections)
{
  const int64_t bound = OutputBoundBase + OutputBoundPerClient * (clientConnections > 0 ? clientConnections : 0);
  return bound > INT32_MAX ? INT32_MAX : int32_t(bound);
}

bool TZAVSVCCommand::PutOutput(const char *bytes, int32_t length)
{
  f_Writer->SetLimit(OutputBound(f_Service != nullptr ? int64_t(f_Service->ClientContexts.load()) : 0));
  switch (f_Writer->Write(bytes, length)) {
    case awr_Written:
      return true;
    case awr_Overflow:
      ClientTerminateSignal(zsdc_BandWidthLimit);
      return false;
    default:
      return false;
  }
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
        step.WaitEvents = f_Writer->Pending() > 0 ? (zwe_Read | zwe_Write) : zwe_Read;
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
        step.WaitEvents = f_Writer->Pending() > 0 ? (zwe_Read | zwe_Write) : zwe_Read;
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
  step.WaitEvents = f_Writer->Pending() > 0 ? (zwe_Read | zwe_Write) : zwe_Read;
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
  if (len < 6 || line[0] != '0' || line[1] != '0' || line[3] != ':') return zcrr_Refused;
  TZAVService *s = f_Service;
  if (s == nullptr) return zcrr_Refused;
  const char letter = line[2];
  const char *cur = line + 4;
  int32_t rem = len - 4;
  const char *body = cur;

  // Looks the network up; "-NONET" and a refusal when none has the name.
  auto lookup = [&](const std::u16string &text, const std::string &bytes, TZAVServNetwork *&net) -> bool {
    net = FindNetwork(s, text, bytes);
    if (net == nullptr) AppendAnswer(zsca_NoNetwork);
    return net != nullptr;
  };
  auto ok = [&]() {
    AppendAnswer(zsca_OK);
    return zcrr_AnsweredNow;
  };
  auto starts00 = [&]() { return rem >= 2 && body[0] == '0' && body[1] == '0'; };

  switch (letter) {
    case 'B': {  // stop
      TCommandParse_Str f;
      if (!CommandParse_Str(cur, rem, f, line) || f.Len != 0) return zcrr_Refused;
      AppendAnswer(zsca_OK);
      return zcrr_Stop;
    }
    case 'M': {  // reopen the log
      TCommandParse_Str f;
      if (!CommandParse_Str(cur, rem, f, line) || f.Len != 0) return zcrr_Refused;
      s->MainQueue_ReopenLog();
      return ok();
    }
    case 'R': {  // uptime
      if (!starts00()) return zcrr_Refused;
      const int64_t secs = s->f_Seconds.load();
      Append("+1\r\nServer uptime: " + Utf16ToUtf8(FormatDuration(secs)) + " / " + DecA(secs) + " seconds\r\n");
      return zcrr_AnsweredNow;
    }
    case 'X': {  // process id
      if (!starts00()) return zcrr_Refused;
      Append("+1\r\n" + DecA(s->f_ProcessId) + "\r\n");
      return zcrr_AnsweredNow;
    }
    case 'W': {  // a text for the log
      TCommandParse_Str f;
      if (rem < 2 || !CommandParse_Str(cur, rem, f, line)) return zcrr_Refused;
      s->ChannelLogText(this, f.Text);
      return ok();
    }
    case 'P':
      if (!starts00()) return zcrr_Refused;
      s->ServQueue_ChannelThreads(this);
      return zcrr_Later;
    case 'Q':
      if (!starts00()) return zcrr_Refused;
      s->ServQueue_ChannelFlushData(this);
      return zcrr_Later;
    case 'A': {
      TCommandParse_Str f;
      if (!CommandParse_Str(cur, rem, f, line) || f.Len != 0) return zcrr_Refused;
      s->ServQueue_ChannelMemoryReportRequest(this);
      return zcrr_Later;
    }
    case 'b': {  // log level, server-wide or of one network
      TCommandParse_StrStr f;
      if (rem < 4 || !CommandParse_StrStr(cur, rem, f, line)) return zcrr_Refused;
      int32_t level = 0;
      if (!DecimalField(f.Bytes2, level) || level < 0 || level > 7) return zcrr_Refused;
      if (f.Len1 == 0) {
        s->LogClientLevel.store(level);
        return ok();
      }
      TZAVServNetwork *net;
      if (!lookup(f.Text1, f.Bytes1, net)) return zcrr_Refused;
      s->ServQueue_ChannelNetworkLogLevel(net, level);
      return ok();
    }
    case 'r':
      if (!starts00()) return zcrr_Refused;
      Append("+0\r\n");
      return zcrr_AnsweredNow;
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case 't': {  // rereads of one list
      TCommandParse_Str f;
      if (!CommandParse_Str(cur, rem, f, line)) return zcrr_Refused;
      if (letter >= '5' && letter <= '8' && rem != 0) return zcrr_Refused;
      switch (letter) {
        case '3': s->MainQueue_ReReadAdmins(f.Text, this); break;
        case '4': s->MainQueue_ReReadMutes(f.Text, this); break;
        case '5': s->MainQueue_ReReadBlocks(f.Text, this); break;
        case '6': s->MainQueue_ReReadRights(f.Text, this); break;
        case '7': s->MainQueue_ReReadModes(f.Text, this); break;
        case '8': s->MainQueue_ReReadNotices(f.Text, this); break;
        default: s->MainQueue_ReReadIntFlags(f.Text, this); break;
      }
      return zcrr_Later;
    }
    case '9': {
      TCommandParse_Str f;
      if (!CommandParse_Str(cur, rem, f, line) || f.Len != 0) return zcrr_Refused;
      s->MainQueue_ReReadAll();
      return ok();
    }
    case 'C': {  // client lists
      if (rem == 2 && body[0] == '0' && body[1] == '0') {
        s->ServQueue_ChannelListServer(this);
        return zcrr_Later;
      }
      TCommandParse_Str f;
      if (!CommandParse_Str(cur, rem, f, line)) return zcrr_Refused;
      TZAVServNetwork *net;
      if (!lookup(f.Text, f.Bytes, net)) return zcrr_Refused;
      s->ServQueue_ChannelListNet(net, this);
      return zcrr_Later;
    }
    case 'D':
    case 'E': {  // mute / block
      TCommandParse_StrUInt32Str f;
      if (!CommandParse_StrUInt32Str(cur, rem, f, line)) return zcrr_Refused;
      bool on;
      if (f.Len1 == 0 || f.Len2 == 0 || rem != 1 || !IsOnOff(cur[0], on)) return zcrr_Refused;
      const std::string key = ClientKey(f.Bytes2);
      TZAVServNetwork *net;
      if (!lookup(f.Text1, f.Bytes1, net)) return zcrr_Refused;
      if (letter == 'D')
        s->ServQueue_ChannelMute(key, net, ClampSeconds(f.Number), on);
      else
        s->ServQueue_ChannelBlock(key, net, ClampSeconds(f.Number), on);
      return ok();
    }
    case 'F':
    case 'G':
    case 'H': {  // administrators, access list, marks
      TCommandParse_StrStr f;
      if (!CommandParse_StrStr(cur, rem, f, line)) return zcrr_Refused;
      bool on;
      if (f.Len1 == 0 || f.Len2 == 0 || rem != 1 || !IsOnOff(cur[0], on)) return zcrr_Refused;
      TZAVServNetwork *net;
      if (letter == 'F') {
        const std::string key = ClientKey(f.Bytes2);
        if (!lookup(f.Text1, f.Bytes1, net)) return zcrr_Refused;
        s->ServQueue_ChannelAdmin(key, net, on);
      } else {
        if (!lookup(f.Text1, f.Bytes1, net)) return zcrr_Refused;
        if (letter == 'G')
          s->ServQueue_ChannelRightAddDel(f.Bytes2, net, on);
        else
          s->ServQueue_ChannelRightMarkUnmark(f.Bytes2, net, on);
      }
      return ok();
    }
    case 'I': {  // set the notice
      TCommandParse_StrStr f;
      if (rem <= 1 || !CommandParse_StrStr(cur, rem, f, line) || f.Len1 == 0 || f.Len2 == 0) return zcrr_Refused;
      TZAVServNetwork *net;
      if (!lookup(f.Text1, f.Bytes1, net)) return zcrr_Refused;
      std::string text8;
      if (!net->f_CharsetName.empty()) {
        // A converter of its own: the network's belongs to the heartbeat.
        TAnsiUnicodeConverter conv;
        conv.AttachContext(GetConverterContext());
        conv.SetCharset(net->f_CharsetName);
        text8 = conv.UnicodeToAnsi(f.Text2);
      } else {
        text8.reserve(f.Text2.size());
        for (char16_t c : f.Text2) text8 += char(uint8_t(c));
      }
      s->ServQueue_ChannelRightNoticeSet(text8, f.Bytes2, net);
      return ok();
    }
    case 'J': {  // clear the notice
      TCommandParse_Str f;
      if (!CommandParse_Str(cur, rem, f, line) || f.Len == 0) return zcrr_Refused;
      TZAVServNetwork *net;
      if (!lookup(f.Text, f.Bytes, net)) return zcrr_Refused;
      s->ServQueue_ChannelRightNoticeClear(net);
      return ok();
    }
    case 'K':
    case 'L': {  // connect-listed-only, talk-marked-only
      TCommandParse_Str f;
      if (!CommandParse_Str(cur, rem, f, line) || f.Len == 0 || rem != 1) return zcrr_Refused;
      int32_t value;
      if (cur[0] == '1')
        value = 1;
      else if (cur[0] == '0')
        value = 0;
      else if (cur[0] == '?')
        value = -1;
      else
        return zcrr_Refused;
      TZAVServNetwork *net;
      if (!lookup(f.Text, f.Bytes, net)) return zcrr_Refused;
      if (letter == 'K')
        s->ServQueue_ChannelConnectListedOnly(net, value, this);
      else
        s->ServQueue_ChannelTalkMarkedOnly(net, value, this);
      return value < 0 ? zcrr_Later : ok();
    }
    case 'N': {  // the server's manager mode
      int32_t mode;
      if (rem < 2 || !ModeCode(body, mode)) return zcrr_Refused;
      s->ServQueue_ChannelServerManagerMode(mode);
      return ok();
    }
    case 'O': {  // a network's manager mode
      TCommandParse_Str f;
      int32_t mode;
      if (!CommandParse_Str(cur, rem, f, line) || f.Len == 0 || rem != 2 || !ModeCode(cur, mode))
        return zcrr_Refused;
      TZAVServNetwork *net;
      if (!lookup(f.Text, f.Bytes, net)) return zcrr_Refused;
      s->ServQueue_ChannelNetworkManagerMode(net, mode);
      return ok();
    }
    case 'S': {  // move a client
      TCommandParse_StrStrStrInt32 f;
      if (!CommandParse_StrStrStrInt32(cur, rem, f, line) || rem != 0) return zcrr_Refused;
      if (f.Len1 == 0 || f.Len2 == 0 || f.Len3 == 0) return zcrr_Refused;
      if (ZAVSourceIdIsValidBuf(f.Bytes1.data(), int32_t(f.Bytes1.size()))) {
        AppendAnswer(zsca_WrongText);
        return zcrr_Refused;
      }
      const std::string key = ZAVSourceIdFromString(f.Bytes1);
      TZAVServNetwork *from, *to;
      if (!lookup(f.Text2, f.Bytes2, from) || !lookup(f.Text3, f.Bytes3, to)) return zcrr_Refused;
      if (from == to) return zcrr_Refused;
      s->ServQueue_ChannelMoveClient(this, from, to, key, f.Number < 0 ? 0 : f.Number);
      return zcrr_Later;
    }
    case 'T': {  // disconnect all, a network or a client
      TCommandParse_StrStr f;
      if (rem < 4 || !CommandParse_StrStr(cur, rem, f, line)) return zcrr_Refused;
      std::string key;
      if (f.Len2 != 0) key = ClientKey(f.Bytes2);
      TZAVServNetwork *net = nullptr;
      if (f.Len1 != 0 && !lookup(f.Text1, f.Bytes1, net)) return zcrr_Refused;
      if (f.Len2 != 0 && net == nullptr) return zcrr_Refused;
      s->ServQueue_ChannelDisconnectNetworkClient(this, net, key);
      if (f.Len2 != 0) return zcrr_Later;
      return ok();
    }
    case 'm': {  // test sound
      TCommandParse_StrStr f;
      if (!CommandParse_StrStr(cur, rem, f, line) || f.Len1 == 0 || f.Len2 == 0) return zcrr_Refused;
      const std::string key = ClientKey(f.Bytes1);
      TZAVServNetwork *net;
      if (!lookup(f.Text2, f.Bytes2, net)) return zcrr_Refused;
      s->ServQueue_ChannelSendHugeSound(this, net, key);
      return zcrr_Later;
    }
    case 'i': {  // internal flags
      if (rem < 2 || body[0] != '0' || body[1] < '0' || body[1] > '3') return zcrr_Refused;
      const int32_t sub = body[1] - '0';
      cur += 2;
      rem -= 2;
      if (sub == 3) {
        Append(IntFlagNamesAnswer);
        return zcrr_LastRequest;
      }
      if (sub == 2) {
        TCommandParse_StrStr f;
        if (rem <= 3 || !CommandParse_StrStr(cur, rem, f, line) || f.Len1 == 0 || f.Len2 == 0) return zcrr_Refused;
        const std::string key = ClientKey(f.Bytes1);
        TZAVServNetwork *net;
        if (!lookup(f.Text2, f.Bytes2, net)) return zcrr_Refused;
        s->ServQueue_ChannelInternalFlags(net, key, 2, 0, 0, this);
        return zcrr_Later;
      }
      TCommandParse_StrStrStrInt32 f;
      if (rem < 6 || !CommandParse_StrStrStrInt32(cur, rem, f, line) || rem != 0) return zcrr_Refused;
      if (f.Len1 == 0 || f.Len2 == 0 || f.Len3 == 0) return zcrr_Refused;
      const std::string key = ClientKey(f.Bytes1);
      TZAVServNetwork *net;
      if (!lookup(f.Text2, f.Bytes2, net)) return zcrr_Refused;
      std::string flagsText = f.Bytes3;
      TZAVSVCIntFlagsParseResult pr;
      ParseIntFlags(flagsText.data(), int32_t(flagsText.size()), pr);
      if (pr.UnknownCount != 0 || pr.KnownCount == 0) {
        AppendAnswer(zsca_WrongText);
        return zcrr_Refused;
      }
      s->ServQueue_ChannelInternalFlags(net, key, uint8_t(sub), int32_t(pr.Flags), int32_t(pr.NotFlags), this);
      return zcrr_Later;
    }
    case '1':
    case 'd': {  // manager password / e-mail by index
      std::string index, value;
      if (!RawField(cur, rem, index) || !RawField(cur, rem, value)) return zcrr_Refused;
      // Leading blanks are allowed, nothing after the digits.
      Int32 idx = 0;
      if (index.empty() || !TryBufToInt(index.data(), int32_t(index.size()), idx) || idx < 0 || idx > 3)
        return zcrr_Refused;
      const std::u16string text = UTF8BufDecode(value.data(), int32_t(value.size()));
      const int32_t r = letter == '1' ? s->SetManagerPasswordByIndex(idx, text) : s->SetManagerEmailByIndex(idx, text);
      if (r == 0) return ok();
      AppendAnswer(r == 1 ? zsca_NoManager : zsca_TooManyManagers);
      return zcrr_Refused;
    }
    case '2': {
      TCommandParse_StrStr f;
      if (!CommandParse_StrStr(cur, rem, f, line) || f.Len1 == 0 || f.Len2 == 0) return zcrr_Refused;
      const int32_t r = s->SetManagerPasswordByAddress(f.Text1, f.Text2);
      if (r == 0) return ok();
      AppendAnswer(r == 1 ? zsca_NoManager : zsca_TooManyManagers);
      return zcrr_Refused;
    }
    case 'c': {
      TCommandParse_StrStrStrInt32 f;
      if (!CommandParse_StrStrStrInt32(cur, rem, f, line) || f.Len1 == 0 || f.Len2 == 0 || f.Len3 == 0)
        return zcrr_Refused;
      const int32_t r = s->SetManagerPasswordByAddressEmail(f.Text1, f.Text2, f.Text3);
      if (r == 0) return ok();
      AppendAnswer(r == 1 ? zsca_NoManager : zsca_TooManyManagers);
      return zcrr_Refused;
    }
    case 'Y': {  // disconnect a manager by index
      if (rem != 2 || body[0] != '0' || body[1] < '0' || body[1] > '3') return zcrr_Refused;
      s->ServQueue_ChannelDisconnectManagerIdx(body[1] - '0', this);
      return zcrr_Later;
    }
    case 'Z': {  // disconnect a manager by address and port
      TCommandParse_StrStr f;
      if (rem <= 5 || !CommandParse_StrStr(cur, rem, f, line) || f.Len1 == 0 || f.Len2 == 0) return zcrr_Refused;
      int32_t port = 0;
      if (!ParsePortA(f.Bytes2, port) || port < 1 || port > 65535) return zcrr_Refused;
      s->ServQueue_ChannelDisconnectManagerAddrPort(f.Bytes1, port, this);
      return zcrr_Later;
    }
    case 'p': {  // a manager's log level
      uint32_t idx = 0, level = 0;
      if (rem < 4 || !HexBerGetNumber(cur, rem, idx) || !HexBerGetNumber(cur, rem, level)) return zcrr_Refused;
      if (idx > 3 || level > 7) return zcrr_Refused;
      s->ServQueue_ChannelManagerLogLevel(int32_t(idx), int32_t(level), this);
      return zcrr_Later;
    }
    case 's': {  // a manager's authorisation on or off
      bool on;
      if (rem < 2 || body[0] < '0' || body[0] > '3' || !IsOnOff(body[1], on)) return zcrr_Refused;
      s->ServQueue_ChannelManagerAuthEnableDisable(body[0] - '0', on ? 1 : 0, this);
      return zcrr_Later;
    }
    default:
      return zcrr_Refused;
  }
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
