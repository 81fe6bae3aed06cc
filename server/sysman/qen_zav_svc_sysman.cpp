/*
 * Keeps one link to a manager over TCP. It connects, sends a registration handshake, waits for an
 * ack and a delay, and then forwards client requests while keeping the link alive with pings.
 * Other threads only post records to f_Queue under f_QueueLock and interrupt the waiter. The
 * object's own thread repeats _pass, which drains the queue, checks the state's timers, flushes
 * output, reads lines and waits. Sent requests wait in f_Req and are answered in order by the
 * manager's lines. Every failure closes the socket and enters a pause before reconnecting, and
 * every outstanding request gets a mac_NoManager verdict.
 */
#include "qen_zav_svc_sysman.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "qen_exception.h"
#include "qen_fileutils.h"
#include "qen_idna.h"
#include "qen_pathutils.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_classes.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_command.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_globals.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_utils.h"

namespace {

// An empty argument becomes a pair of quotes so it keeps its position. Text with a space is
// wrapped in double quotes, and other text is appended unchanged.
void QuoteArg(std::u16string &sb, std::u16string_view text)
{
  if (text.empty())
    sb += u"\"\"";
  else if (text.find(u' ') != std::u16string_view::npos) {
    sb += u'"';
    sb += text;
    sb += u'"';
  } else
    sb += text;
}

// Builds a single tag in a fresh string so callers can concatenate tags with +.
std::string Tag(const char *tag, std::string_view value)
{
  std::string r;
  ZAVAppendTag(r, tag, value);
  return r;
}

// The program's link to the server object.
class TServiceHost : public TZAVSysManHost {
 public:
  // Each override forwards to the service object, which is not owned here.
  explicit TServiceHost(TZAVService *s) : f_S(s) {}
  void HostLog(const std::u16string &line) override { f_S->Log(line); }
  void HostManagerAnswer(TZAVServNetwork *network, TZAVSVCContextId context, int32_t requestId,
                         TZAVManagerAnswerCode code, uint8_t index, const std::string &text, int32_t value,
                         int32_t confirmMask) override
  {
    f_S->ServQueue_ManagerAnswer(network, context, requestId, code, index, text, value, confirmMask);
  }
  void HostOnOffLine(int32_t index, int32_t online) override { f_S->ServQueue_ManagerOnOffLine(index, online); }
  void HostChannelAnswer(TZAVSVCContextId context, int32_t requestId, const std::string &text) override
  {
    f_S->ServQueue_ChannelAnswer(context, requestId, text);
  }
  void HostMemoryLine(const std::string &line) override { f_S->ServQueue_MemoryReportAnswerLine(line); }
  // The service is told the report is complete, with a first argument of 0.
  void HostMemoryReady(TZAVSvcSysMan *link) override { f_S->ServQueue_MemoryReportAnswerReady(0, link); }
  void HostThreadStartStop(TZAVSvcSysMan *link, uint8_t index, uint8_t started) override
  {
    f_S->ServQueue_ManagerThreadStartStop(link, index, started);
  }
  bool HostLogExec() override { return f_S->LogExec; }
  std::u16string HostProcessIdText() override { return f_S->f_PidText; }

 private:
  TZAVService *f_S;
};

}  // namespace

// ---------------------------------------------------------------------------
// Connector

int32_t TZAVSysManConnector::Connect(const std::u16string &host, int32_t port, bool preferIPv4, int32_t sendBuffer,
                                     int &fd, int &err)
{
  // Outputs are reset first, so every failure leaves fd at -1. The result is 0 for connected, 1
  // for in progress and -1 for failure with err set.
  fd = -1;
  err = 0;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *list = nullptr;
  std::string name;
  try {
    name = IDNToASCII(host);
  } catch (...) {
    // A name that IDN conversion rejects is passed to the resolver as plain UTF-8.
    name = Utf16ToUtf8(host);
  }
  const std::string service = std::to_string(port);
  // Any resolver failure is reported as EHOSTUNREACH rather than as the resolver's own code.
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    err = EHOSTUNREACH;
    return -1;
  }
  // Only one address is tried. By default it is the first one resolved; with preferIPv4 it is the
  // first AF_INET entry, or still the first entry if none is IPv4.
  const addrinfo *pick = list;
  if (preferIPv4)
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next)
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
  // The socket is non-blocking, so connect normally returns EINPROGRESS and completion is reported
  // later through the waiter.
  int s = socket(pick->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    err = errno;
    freeaddrinfo(list);
    return -1;
  }
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (sendBuffer > 0) setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  int r;
  do {
    r = connect(s, pick->ai_addr, pick->ai_addrlen);
  } while (r != 0 && errno == EINTR);
  // errno is saved before freeaddrinfo, which could change it.
  const int e = r == 0 ? 0 : errno;
  freeaddrinfo(list);
  fd = s;
  if (r == 0) return 0;
  // Still in progress: the open socket is returned in fd, and the caller must wait for the connect
  // event and then call Complete.
  if (e == EINPROGRESS) return 1;
  err = e;
  close(s);
  fd = -1;
  return -1;
}

// Reads the socket's pending error. Zero means connected (0), EINPROGRESS or EALREADY means still
// pending (1), and anything else is a failure (-1) with err set.
int32_t TZAVSysManConnector::Complete(int fd, int &err)
{
  int e = 0;
  socklen_t len = sizeof e;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
  err = e;
  if (e == 0) return 0;
  if (e == EINPROGRESS || e == EALREADY) return 1;
  return -1;
}

// ---------------------------------------------------------------------------
// Lines

uint32_t ZAVSysManSEF(const TZAVSvcSysmanParams &params)
{
  // Example: ManagerMultiple and ManagerUnicodeClient without e-mail confirmation give 0x8 + 0x20
  // = 0x28, that is 40.
  return (params.ManagerMultiple ? 0x8u : 0u) + (params.ManagerConfirmEmailEnabled ? 0x10u : 0u) +
         (params.ManagerUnicodeClient ? 0x20u : 0u);
}

// Builds the "SC:" handshake from the tags VX, SN, PT, OW and PW. SEF is added only when nonzero.
// When SEF bit 0x8 is set, a U8TF tag is added holding e-mail and password as hex-BER fields '0'
// and '1'; the tag is present even when both are empty. The line ends in CR LF.
std::string ZAVSysManRegistrationLine(const TZAVSvcSysmanParams &params, const std::u16string &email,
                                      const std::u16string &password, uint32_t sef)
{
  std::string sn;
  try {
    // A server address that IDN conversion rejects is sent as its low bytes.
    sn = IDNToASCII(params.PresentServerAddress);
  } catch (...) {
    sn = UnicodeToLowBytes(params.PresentServerAddress);
  }
  std::string line = "SC:";
  line += Tag("VX", std::to_string(params.ServerVersion));
  line += Tag("SN", sn);
  line += Tag("PT", UnicodeToLowBytes(params.PresentServerPort));
  line += Tag("OW", UnicodeToLowBytes(email));
  line += Tag("PW", UnicodeToLowBytes(password));
  if (sef != 0) line += Tag("SEF", std::to_string(sef));
  if (sef & 0x8) {
    std::string u8;
    if (!email.empty()) u8 += HexBerPutTaggedFieldU('0', email);
    if (!password.empty()) u8 += HexBerPutTaggedFieldU('1', password);
    line += Tag("U8TF", u8);
  }
  line += "\r\n";
  return line;
}

// The answer is reset first, and the line is parsed from a copy into at most 32 tags. The checks
// run in order: AL must be an integer, and nonzero means Refused with Code set. MEF is optional.
// KP must be exactly 8 ASCII digits. MEF is cleared on the KP failures, so the caller never keeps
// flags from a rejected answer.
TZAVSysManAnswerParse ZAVSysManParseAnswer(const std::string &line, TZAVSysManHandshakeAnswer &answer)
{
  answer = TZAVSysManHandshakeAnswer();
  std::string buf = line;
  TZAVTagItem items[32];
  TZAVTagsParseRec rec;
  rec.Items = items;
  rec.Input = buf.data();
  rec.InputLen = int32_t(buf.size());
  rec.Flags = 5;
  rec.Capacity = 32;
  if (ZAVTagsParse(rec) <= 0) return smap_Invalid;
  TZAVTagItem *al = ZAVTagsFind(rec, "AL", 2);
  if (al == nullptr) return smap_Invalid;
  const char *p = al->ValuePtr;
  Int32 n = al->ValueLen;
  TrimBuf(p, n);
  Int32 code = 0;
  if (n <= 0 || !TryBufToInt(p, n, code)) return smap_Invalid;
  answer.Code = code;
  if (code != 0) return smap_Refused;
  if (TZAVTagItem *mef = ZAVTagsFind(rec, "MEF", 3)) {
    p = mef->ValuePtr;
    n = mef->ValueLen;
    TrimBuf(p, n);
    if (n > 0) {
      Int64 v = 0;
      // Values from INT32_MIN up to UINT32_MAX are accepted and stored as uint32, so -1 becomes
      // 0xFFFFFFFF. Anything outside that range is WrongMEF with the raw text in BadValue.
      if (!TryBufToInt64(p, n, v) || v < INT32_MIN || v > UINT32_MAX) {
        answer.BadValue.assign(p, size_t(n));
        return smap_WrongMEF;
      }
      answer.MEF = uint32_t(v);
    }
  }
  TZAVTagItem *kp = ZAVTagsFind(rec, "KP", 2);
  if (kp == nullptr) {
    answer.MEF = 0;
    return smap_Invalid;
  }
  p = kp->ValuePtr;
  n = kp->ValueLen;
  TrimBuf(p, n);
  answer.KP.assign(p, size_t(n > 0 ? n : 0));
  // Example: a KP of "1234567" (seven digits) or "12a45678" returns WrongKP, with the text copied
  // to BadValue.
  bool digits = n == 8;
  for (Int32 i = 0; digits && i < n; ++i) digits = p[i] >= '0' && p[i] <= '9';
  if (!digits) {
    answer.BadValue = answer.KP;
    answer.MEF = 0;
    return smap_WrongKP;
  }
  return smap_Ok;
}

std::u16string ZAVSysManRefusalText(int32_t code, const TZAVSvcSysmanParams &params)
{
  // Maps the manager's AL refusal codes -1 to -9 to log text. Code -5 names the present server
  // address and port, and any other code gives "Unknown".
  switch (code) {
    case -1: return u"access denied (ip blocked)";
    case -2: return u"sysman busy";
    case -3: return u"no e-mail";
    case -4: return u"invalid e-mail and/or password";
    case -5:
      return u"no working ZAV server at " + JoinHostPortU(params.PresentServerAddress, params.PresentServerPort);
    case -6: return u"server version is too old";
    case -7: return u"access denied";
    case -8: return u"server address is already accupied";
    case -9: return u"e-mail already used with other server";
    default: return u"Unknown";
  }
}

std::string ZAVTransportBlockPart(const std::string &block, int32_t pair)
{
  // The block starts with a table of nine entries, pairs 0 to 8. Each entry is an offset and a
  // length, each 32-bit little-endian. Out-of-range pairs, a missing table entry or a slice that
  // runs past the block all yield an empty string.
  if (pair < 0 || pair > 8 || block.size() < size_t(pair) * 8 + 8) return std::string();
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(block[at])) | uint32_t(uint8_t(block[at + 1])) << 8 |
           uint32_t(uint8_t(block[at + 2])) << 16 | uint32_t(uint8_t(block[at + 3])) << 24;
  };
  // Example: pair 2 reads the offset from bytes 16 to 19 and the length from bytes 20 to 23.
  // Offset 100 with length 30 on a 120-byte block gives 130 > 120, so the result is empty. The
  // 64-bit sum keeps off + len from wrapping.
  const uint64_t off = u32(size_t(pair) * 8), len = u32(size_t(pair) * 8 + 4);
  if (off + len > block.size()) return std::string();
  return block.substr(size_t(off), size_t(len));
}

std::string ZAVSysManRequestLine(const std::string &block, uint32_t mef, const std::string &zcHead,
                                 bool emptyDescription, bool substituteSource)
{
  std::string line;
  // Without MEF bit 0x8 the line is parts 0, 1 and 2, with the description and source replaced on
  // request. With the bit set it is the network's head followed by parts 3, 6 and 4. Parts 5 and 7
  // follow only when MEF bit 0x20 is set and part 5 is not empty.
  if ((mef & 0x8) == 0) {
    line = ZAVTransportBlockPart(block, 0);
    line += emptyDescription ? std::string("<DS></DS>") : ZAVTransportBlockPart(block, 1);
    line += substituteSource ? std::string("<IP>127.0.0.1</IP>") : ZAVTransportBlockPart(block, 2);
  } else {
    line = zcHead;
    line += ZAVTransportBlockPart(block, 3);
    line += emptyDescription ? std::string("00") : ZAVTransportBlockPart(block, 6);
    line += substituteSource ? std::string("09127.0.0.1") : ZAVTransportBlockPart(block, 4);
    const std::string u8 = ZAVTransportBlockPart(block, 5);
    if ((mef & 0x20) != 0 && !u8.empty()) {
      line += u8;
      line += emptyDescription ? std::string("00") : ZAVTransportBlockPart(block, 7);
    }
  }
  line += "\r\n";
  return line;
}

std::string ZAVSysManClientLeftLine(const std::string &name, uint32_t mef, const std::string &zdHead)
{
  // A plain CD line when MEF lacks 0x8; otherwise the network's head and the name as a hex-BER
  // string.
  if ((mef & 0x8) == 0) return "CD:<ID>" + name + "</ID>\r\n";
  return zdHead + HexBerPutString(name) + "\r\n";
}

std::string ZAVSysManClientCountLine(int32_t count, const std::string &ztHead)
{
  // The count is cast to uint32 before encoding, so a negative count is encoded as a large value.
  return ztHead + HexBerPutNumber(uint32_t(count)) + "\r\n";
}

TZAVManagerAnswerCode ZAVSysManAnswerCode(const char *p, int32_t n)
{
  // Any text other than the four keywords, including an empty line, counts as access granted.
  const std::string_view s(p, size_t(n > 0 ? n : 0));
  if (s == "BLOCK") return mac_Block;
  if (s == "DUPL") return mac_Dupl;
  if (s == "ERROR") return mac_Error;
  if (s == "WRONG") return mac_Wrong;
  return mac_Access;
}

void ZAVSysManConfirmSecrets(const std::string &line, std::string &password, std::string &passwordUTF8)
{
  password.clear();
  passwordUTF8.clear();
  // Both outputs stay empty for a non-ZE line. A malformed field stops the scan, which can leave
  // the plain password set and the UTF-8 one empty.
  if (line.compare(0, 3, "ZE:") != 0) return;
  const char *cur = line.data() + 3;
  int32_t remaining = int32_t(line.size()) - 3;
  // e-mail, password, callsign, country; then the same in UTF-8.
  for (int i = 0; i < 8; ++i) {
    std::string_view field;
    if (!HexBerGetField(cur, remaining, field)) return;
    if (i == 1) password.assign(field);
    if (i == 5) passwordUTF8.assign(field);
  }
}

std::string ZAVSysManMaskSecrets(std::string line, const std::string &secret1, const std::string &secret2)
{
  // Empty secrets are skipped, since an empty pattern would match at every position. The search
  // resumes after the inserted "***" so the stars are not searched again.
  for (const std::string *s : {&secret1, &secret2}) {
    if (s->empty()) continue;
    size_t at = 0;
    while ((at = line.find(*s, at)) != std::string::npos) {
      line.replace(at, s->size(), "***");
      at += 3;
    }
  }
  return line;
}

// ---------------------------------------------------------------------------
// Object

TZAVSvcSysMan::TZAVSvcSysMan(TZAVService *service, int32_t index, const TZAVSvcSysmanParams &params)
{
  // This form creates and owns both the host adapter and the connector. Methods use only the raw
  // f_Host and f_Connector pointers, so both constructors behave the same after Init.
  try {
    f_OwnHost = std::make_unique<TServiceHost>(service);
    f_Host = f_OwnHost.get();
    f_OwnConnector = std::make_unique<TZAVSysManConnector>();
    f_Connector = f_OwnConnector.get();
    Init(index, params);
  } catch (...) {
    ReRaise(u"TZAVSvcSysMan.Create: ");
  }
}

TZAVSvcSysMan::TZAVSvcSysMan(TZAVSysManHost *host, TZAVSysManConnector *connector, int32_t index,
                             const TZAVSvcSysmanParams &params)
{
  // Here the host belongs to the caller. A connector is created and owned only when none is
  // passed.
  try {
    f_Host = host;
    if (connector == nullptr) {
      f_OwnConnector = std::make_unique<TZAVSysManConnector>();
      connector = f_OwnConnector.get();
    }
    f_Connector = connector;
    Init(index, params);
  } catch (...) {
    ReRaise(u"TZAVSvcSysMan.Create: ");
  }
}

void TZAVSvcSysMan::Init(int32_t index, const TZAVSvcSysmanParams &params)
{
  f_Index = index;
  // Two prefixes are kept, UTF-16 for log lines and bytes for memory-report lines.
  f_LogPrefix = u"Manager[" + Int64ToStrU(index) + u"]: ";
  f_LogPrefixA = "Manager[" + std::to_string(index) + "]: ";
  f_Waiter = std::make_unique<TWaiter2Socket>(1);
  f_Params = params;
  f_AuthEMail = params.ManagerAuthEMail;
  f_AuthPassword = params.ManagerAuthPassword;
  f_LogDebug.store(params.ManagerLogDebug);
  f_AuthEnabled.store(params.ManagerAuthEnabled);
  f_ManagerAddressUTF8 = Utf16ToUtf8(params.ManagerAddress);
  std::u16string dir;
  // The program directory is fetched only when a script is configured, and relative script paths
  // resolve against it.
  if (!params.ManagerInvalidPasswordScript.empty() || !params.ManagerSuccessAuthScript.empty())
    dir = Utf8ToUtf16(GetProgramDirNoSlash());
  if (!params.ManagerInvalidPasswordScript.empty())
    f_InvalidPasswordScript = ResolvePath(params.ManagerInvalidPasswordScript, dir);
  if (!params.ManagerSuccessAuthScript.empty())
    f_SuccessScript = ResolvePath(params.ManagerSuccessAuthScript, dir);
  f_SBU.reserve(200);
  f_Reader.TooLongPolicy = ctlp_Report;
  _reset_reader();
}

// A reset clears the reader's end-of-stream rule, so it is set again: an
// unfinished line at the end of the stream is no answer (the manager went
// away before finishing it).
void TZAVSvcSysMan::_reset_reader()
{
  f_Reader.Reset();
  f_Reader.DropTailAtEOF = true;
}

TZAVSvcSysMan::~TZAVSvcSysMan()
{
  // Termination is requested only while the thread still runs, but any started thread is joined.
  // After that no other thread touches the socket, f_Req or f_Queue. Both lists hold owned raw
  // pointers.
  if (Started() && !Finished()) {
    TerminateAndWake();
  }
  if (Started()) {
    try {
      Join();
    } catch (...) {
    }
  }
  try {
    _remove_resource();
  } catch (...) {
  }
  if (f_Socket >= 0) close(f_Socket);
  f_Socket = -1;
  for (auto *r : f_Req) delete r;
  f_Req.clear();
  for (auto *r : f_Queue) delete r;
  f_Queue.clear();
}

std::u16string TZAVSvcSysMan::AuthEMail() const
{
  std::lock_guard<std::mutex> lock(f_CredLock);
  return f_AuthEMail;
}

int32_t TZAVSvcSysMan::ActivityTimeoutMs() const
{
  // Keep-alive answers come every 3000 ms: a shorter line timeout would drop
  // every healthy link.
  const int32_t t = f_Params.ConnectionParams.ActivityTimeout;
  return t < MinActivityTimeoutMs ? MinActivityTimeoutMs : t;
}

// ---- logging ----

void TZAVSvcSysMan::Log(const std::u16string &text) { f_Host->HostLog(f_LogPrefix + text); }

void TZAVSvcSysMan::LogDebug(int32_t level, const std::u16string &text)
{
  // A message is logged only when the configured level is strictly greater: level 3 shows calls at
  // levels 0 to 2.
  if (f_LogDebug.load() > level) Log(text);
}

void TZAVSvcSysMan::LogError(const std::u16string &text)
{
  // Errors are subject to ManagerLogErrors; LogAlways ignores it.
  if (f_Params.ManagerLogErrors) LogAlways(text);
}

void TZAVSvcSysMan::LogAlways(const std::u16string &text) { f_Host->HostLog(u"ERROR: " + f_LogPrefix + text); }

void TZAVSvcSysMan::LogPut(const std::string &bytes, const std::string &s1, const std::string &s2)
{
  // Secrets are masked before control characters are escaped, so the given secrets appear only as
  // "***". Output is logged only above debug level 3.
  if (f_LogDebug.load() > 3) Log(u"Put: " + EscapeControlChars(ZAVSysManMaskSecrets(bytes, s1, s2)));
}

// ---- posters ----

void TZAVSvcSysMan::QueueRecord(std::unique_ptr<TZAVSysManQueueData> rec)
{
  {
    std::lock_guard<std::mutex> lock(f_QueueLock);
    // release() follows push_back, so a throwing push_back still frees the record through rec. The
    // interrupt comes after the lock is dropped and wakes the thread's current wait.
    f_Queue.push_back(rec.get());
    rec.release();
  }
  f_Waiter->Interrupt();
}

namespace {
std::unique_ptr<TZAVSysManQueueData> NewRec(TZAVSysManQueueCommand c)
{
  auto r = std::make_unique<TZAVSysManQueueData>();
  r->f_Command = c;
  return r;
}
}  // namespace

void TZAVSvcSysMan::SysMan_Start()
{
  // This is only a shortcut; the thread checks the state again before acting on the record.
  if (f_State.load() != smst_Stopped) return;
  QueueRecord(NewRec(smc_Start));
}

void TZAVSvcSysMan::TerminateAndWake() noexcept
{
  Terminate();
  if (f_Waiter) f_Waiter->Interrupt();
}

void TZAVSvcSysMan::SysMan_MemoryReport() { QueueRecord(NewRec(smc_MemoryReport)); }

void TZAVSvcSysMan::SysMan_RegisterClient(TZAVSVCContext *context, TZAVServNetwork *network, int32_t flag)
{
  // When not Operating, the single verdict mac_NoManager is given at once on the caller's thread
  // and nothing is queued.
  if (f_State.load() != smst_Operating) {
    f_Host->HostManagerAnswer(network, context->f_ContextId, context->f_RequestId, mac_NoManager, uint8_t(f_Index),
                              std::string(), 0, 0);
    return;
  }
  // Everything needed later is copied out of the context, so the queued record does not depend on
  // the context living on.
  auto r = NewRec(smc_RegisterClient);
  r->f_RequestId = context->f_RequestId;
  r->f_Text1 = context->f_TransportBlock;
  r->f_Text2 = context->f_PeerAddrText;
  r->f_Text3 = context->f_Id;
  r->f_Network = network;
  r->f_ContextId = context->f_ContextId;
  r->f_Value = flag;
  r->f_Secret1 = context->f_Password;
  r->f_Secret2 = context->f_PasswordUTF8;
  if (network != nullptr) r->f_Head = network->f_ManagerLineHeads[0];
  // Client attributes are copied only when a success script exists, because only that script reads
  // them.
  if (!f_SuccessScript.empty()) {
    r->f_Attributes = context->f_TextsU;
    r->f_UTF8Client = context->f_HasUTF8Part;
  }
  QueueRecord(std::move(r));
}

void TZAVSvcSysMan::SysMan_UnregisterClient(const std::string &text1, const std::string &text2,
                                            TZAVServNetwork *network)
{
  // Dropped when not Operating; the thread checks the state again, since it may change before
  // processing.
  if (f_State.load() != smst_Operating) return;
  auto r = NewRec(smc_UnregisterClient);
  r->f_Text1 = text1;
  r->f_Text2 = text2;
  r->f_Network = network;
  if (network != nullptr) r->f_Head = network->f_ManagerLineHeads[1];
  QueueRecord(std::move(r));
}

void TZAVSvcSysMan::SysMan_ConfirmEmail(const std::string &block)
{
  if (f_State.load() != smst_Operating) return;
  auto r = NewRec(smc_ConfirmEmail);
  r->f_Text1 = block;
  QueueRecord(std::move(r));
}

void TZAVSvcSysMan::SysMan_NetClientCountChanged(TZAVServNetwork *network, int32_t count)
{
  if (f_State.load() != smst_Operating) return;
  auto r = NewRec(smc_NetClientCountChanged);
  r->f_Network = network;
  r->f_Value = count;
  if (network != nullptr) r->f_Head = network->f_ManagerLineHeads[2];
  QueueRecord(std::move(r));
}

void TZAVSvcSysMan::SysMan_DisconnectManager(TZAVSVCContextId command, int32_t requestId, int32_t replyWanted)
{
  // Queued in any state, so the thread can answer "-NOTCONNECTED" when f_Value asks for a reply.
  auto r = NewRec(smc_DisconnectManager);
  r->f_ContextId = command;
  r->f_RequestId = requestId;
  r->f_Value = replyWanted;
  QueueRecord(std::move(r));
}

void TZAVSvcSysMan::SysMan_NewPassword(const std::u16string &password)
{
  auto r = NewRec(smc_NewPassword);
  r->f_NewValue = password;
  QueueRecord(std::move(r));
}

void TZAVSvcSysMan::SysMan_NewEmail(const std::u16string &email)
{
  auto r = NewRec(smc_NewEmail);
  r->f_NewValue = email;
  QueueRecord(std::move(r));
}

void TZAVSvcSysMan::ManagerQueue_ManagerLogLevel(int32_t level)
{
  auto r = NewRec(smc_LogLevel);
  r->f_Value = level;
  QueueRecord(std::move(r));
}

void TZAVSvcSysMan::ManagerQueue_ManagerAuthEnable(int32_t enable)
{
  auto r = NewRec(smc_AuthEnable);
  r->f_Value = enable;
  QueueRecord(std::move(r));
}

// ---------------------------------------------------------------------------
// Thread

void TZAVSvcSysMan::Execute()
{
  try {
    // Exceptions from the host and the loop are swallowed, so f_Ended is set before the stop
    // notice.
    f_Host->HostThreadStartStop(this, uint8_t(f_Index), 1);
  } catch (...) {
  }
  try {
    _main_loop();
  } catch (...) {
  }
  f_Ended.store(true);
  try {
    f_Host->HostThreadStartStop(this, uint8_t(f_Index), 0);
  } catch (...) {
  }
}

void TZAVSvcSysMan::_main_loop()
{
  // Idle until the first interrupt (the start, or the stop).
  try {
    // Idle until the first interrupt: the start, or the stop.
    if (!Terminated()) f_Waiter->Sleep(-1);
  } catch (...) {
  }
  while (!Terminated()) {
    try {
      _pass(MaxWaitMs);
    } catch (...) {
      try {
        LogError(u"Main manager loop: " + CurrentExceptionText());
      } catch (...) {
      }
      // The pause after a failing pass keeps a repeating error from spinning the thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  try {
    // Shutdown order: the waiter registration is dropped, the state becomes Stopped, outstanding
    // requests get their verdict, and the socket closes.
    _remove_resource();
    f_State.store(smst_Stopped);
    _RollbackQueue();
    _do_close();
  } catch (...) {
  }
  // Commands never processed are dropped; client requests among them still
  // get their single verdict.
  std::deque<TZAVSysManQueueData *> rest;
  {
    std::lock_guard<std::mutex> lock(f_QueueLock);
    rest.swap(f_Queue);
  }
  for (auto *r : rest) {
    try {
      if (r->f_Command == smc_RegisterClient)
        f_Host->HostManagerAnswer(r->f_Network, r->f_ContextId, r->f_RequestId, mac_NoManager, uint8_t(f_Index),
                                  std::string(), 0, 0);
      else if (r->f_Command == smc_DisconnectManager && r->f_Value != 0)
        f_Host->HostChannelAnswer(r->f_ContextId, r->f_RequestId, "-NOTCONNECTED\r\n");
      else if (r->f_Command == smc_MemoryReport)
        f_Host->HostMemoryReady(this);
    } catch (...) {
    }
    delete r;
  }
}

int32_t TZAVSvcSysMan::RunPassForTests(int32_t maxWaitMs) { return _pass(maxWaitMs); }

// One round of the thread: queue, state timers, ready I/O, wait computation, then the wait. It
// returns 0 when it stopped early so the caller runs the next pass at once. Otherwise it returns
// the wait it computed before capping by waitLimit, which is -1 when Stopped.
int32_t TZAVSvcSysMan::_pass(int32_t waitLimit)
{
  f_Now = GetTick32();
  bool queued;
  {
    std::lock_guard<std::mutex> lock(f_QueueLock);
    queued = !f_Queue.empty();
  }
  if (queued) _do_process_queue_main();

  // Timers of the state.
  const uint8_t st = f_State.load();
  switch (st) {
    case smst_Connecting: {
      int32_t ct = f_Params.ConnectionParams.ConnectTimeout;
      // Example: a ConnectTimeout of 0 or less means a 15000 ms limit.
      if (ct <= 0) ct = 15000;
      if (TickElapsed(f_ConnectStart, f_Now) >= TQenTick32(ct)) {
        _remove_resource();
        _do_connect_timeout();
      }
      break;
    }
    case smst_WaitHandshake:
    case smst_WaitAck:
      // A remaining time of 0 means the armed line's deadline has passed without a line.
      if (f_Reader.GetRemainingTime(f_Now) == 0) {
        _remove_resource();
        LogError(u"Handshake timed out");
        _do_close_and_pause();
      }
      break;
    case smst_Delay:
      if (f_Reader.GetRemainingTime(f_Now) == 0) _do_manager_timeout();
      break;
    case smst_Operating:
      if (f_Reader.GetRemainingTime(f_Now) == 0)
        _do_manager_timeout();
      else if (!f_Req.empty() && TickElapsed(f_Req.front()->f_SentAt, f_Now) >=
                                     TQenTick32(ActivityTimeoutMs() + RequestGraceMs))
        _do_manager_sync2_error();
      break;
    default:
      break;
  }

  // What is ready on an open connection.
  if (f_State.load() >= smst_WaitHandshake) {
    const bool out = f_WR.Pending() > 0 && !f_WaitWritable;
    bool in = f_InputReady;
    {
      std::lock_guard<std::mutex> lock(f_QueueLock);
      queued = !f_Queue.empty();
    }
    if (out || in || queued) {
      if (out && !_flush()) {
        const int e = f_WR.LastError();
        _remove_resource();
        _do_error_write(e);
        return 0;
      }
      // Input left in the reader's buffer is handled here, because bytes already read raise no
      // further read event.
      if (in && f_State.load() >= smst_WaitHandshake) _collect(false);
      const bool out2 = f_WR.Pending() > 0 && !f_WaitWritable;
      // Work remains (blocked-free output, buffered input or new records), so the pass returns
      // without waiting.
      if (out2 || f_InputReady || queued) return 0;
    }
  }

  // The wait.
  int32_t wait = MaxWaitMs;
  auto capLine = [&]() {
    const int32_t rest = f_Reader.GetRemainingTime(f_Now);
    // A negative remaining time means no deadline is armed and leaves the wait unchanged.
    if (rest >= 0 && rest < wait) wait = rest;
  };
  // The earliest next attempt: never closer than MinConnectGapMs to the last.
  auto gapRest = [&]() -> int32_t {
    if (!f_EverConnected) return 0;
    const TQenTick32 el = TickElapsed(f_ConnectStart, f_Now);
    return el >= MinConnectGapMs ? 0 : int32_t(MinConnectGapMs - el);
  };
  bool keepAlive = false;
  switch (f_State.load()) {
    case smst_Stopped:
      wait = -1;
      break;
    case smst_Pause: {
      _remove_resource();
      const TQenTick32 el = TickElapsed(f_PauseStart, f_Now);
      // Example: with f_PauseLength 10000 and 4000 ms elapsed, the wait is 6000. Once the pause is
      // over, the connect still waits for the gap since the last attempt.
      if (el >= f_PauseLength) {
        const int32_t g = gapRest();
        if (g == 0) {
          _do_status_start_async();
          return 0;
        }
        wait = g;
      } else
        wait = int32_t(f_PauseLength - el);
      break;
    }
    case smst_PauseShort: {
      _remove_resource();
      const TQenTick32 el = TickElapsed(f_ShortPauseStart, f_Now);
      // The short pause is 3000 ms. Example: 1200 ms elapsed gives a wait of 1800.
      if (el > 2999) {
        const int32_t g = gapRest();
        if (g == 0) {
          _do_status_start_async();
          return 0;
        }
        wait = g;
      } else
        wait = int32_t(3000 - el);
      break;
    }
    case smst_Connecting: {
      int32_t ct = f_Params.ConnectionParams.ConnectTimeout;
      if (ct <= 0) ct = 15000;
      const TQenTick32 el = TickElapsed(f_ConnectStart, f_Now);
      wait = el >= TQenTick32(ct) ? 0 : int32_t(TQenTick32(ct) - el);
      break;
    }
    case smst_WaitHandshake:
    case smst_WaitAck:
      capLine();
      break;
    case smst_Delay: {
      const TQenTick32 el = TickElapsed(f_DelayStart, f_Now);
      // Once the delay after the ack is over, the link goes Operating. Until then pings and the
      // line deadline still run.
      if (el >= f_DelayLength) {
        _do_operating();
        return 0;
      }
      wait = int32_t(f_DelayLength - el);
      capLine();
      keepAlive = true;
      break;
    }
    case smst_Operating:
      capLine();
      keepAlive = true;
      break;
    default:
      break;
  }
  if (keepAlive) {
    const TQenTick32 el = TickElapsed(f_LastPing, f_Now);
    // A ping is sent once the interval has passed. f_LastPing advances by whole intervals so pings
    // stay on a fixed grid. Example: 2.5 intervals elapsed moves it 2 intervals, leaving the next
    // ping half an interval away.
    if (int32_t(el) >= int32_t(PingIntervalMs)) {
      f_WR.Write("P\r\n", 3);
      if (!_flush()) {
        const int e = f_WR.LastError();
        _remove_resource();
        _do_error_write(e);
        return 0;
      }
      f_LastPing += (el / PingIntervalMs) * PingIntervalMs;
    }
    const int32_t toPing = int32_t(PingIntervalMs) - int32_t(TickElapsed(f_LastPing, f_Now));
    if (toPing < wait) wait = toPing < 0 ? 0 : toPing;
    capLine();
  }
  const int32_t worked = wait;
  // Example: Stopped computes -1, meaning no timeout. With waitLimit MaxWaitMs the sleep lasts
  // MaxWaitMs, while -1 is still returned.
  if (waitLimit >= 0 && (wait < 0 || wait > waitLimit)) wait = waitLimit;

  // Waiting.
  const uint8_t ws = f_State.load();
  // Without a registered socket, or in the Stopped and pause states (which precede PauseShort in
  // order), no socket events are wanted. A plain sleep then ends on interrupt or timeout.
  if (ws <= smst_PauseShort || f_Resource == nullptr) {
    if (ws <= smst_PauseShort) _remove_resource();
    TWaiterResult r;
    try {
      if (f_Resource != nullptr) {
        TWaiter2WaitParams p;
        p.TimeoutMs = wait;
        r = f_Waiter->Wait(p);
      } else
        r = f_Waiter->Sleep(wait);
    } catch (...) {
      ReRaise(u"TZAVSRVSysman.f_Waiter.WaitFor: ");
    }
    // A failing waiter is treated like a broken link: close, then pause.
    if (r == wr_Error) {
      LogAlways(SysErrorMessageU(f_Waiter->LastError()));
      _do_close_and_pause();
    }
    return worked;
  }
  uint8_t want = 0;
  // Connecting waits only for the connect event. Later states wait for reads, plus writes only
  // while output is blocked.
  if (ws == smst_Connecting)
    want = wev_Connect;
  else
    want = uint8_t(wev_Read | (f_WaitWritable ? wev_Write : 0));
  f_Waiter->SetEvents(f_Resource, want);
  uint8_t fired = 0;
  TWaiterResult r;
  try {
    TWaiter2WaitParams p;
    p.TimeoutMs = wait;
    // Events are only collected in the callback and handled after Wait returns, so handlers can
    // change the registration safely.
    p.OnEvent = [&fired](TWaiter2EventContext &c) { fired |= c.Events; };
    r = f_Waiter->Wait(p);
  } catch (...) {
    ReRaise(u"TZAVSRVSysman.f_Waiter.WaitForHandler: ");
  }
  if (r == wr_Error) {
    _remove_resource();
    LogAlways(SysErrorMessageU(f_Waiter->LastError()));
    _do_close_and_pause();
    return worked;
  }
  if (fired != 0) _do_handler(fired);
  // A handler that closed the socket leaves the registration behind; it is dropped here.
  if (f_Socket < 0) _remove_resource();
  return worked;
}

void TZAVSvcSysMan::_do_handler(uint8_t events)
{
  const uint8_t st = f_State.load();
  if (st == smst_Connecting) {
    if (events & wev_Connect) {
      int err = 0;
      // 0 continues with the handshake, 1 keeps waiting for the next event, and -1 fails with the
      // socket's error.
      const int32_t r = f_Connector->Complete(f_Socket, err);
      if (r == 0)
        _do_connect_async_ready();
      else if (r < 0)
        _do_connect_error(err);
    } else if (events & wev_ReadSide) {
      // A read-side event without the connect event means the attempt ended. The socket's error is
      // used, or ECONNREFUSED when it reports none.
      int err = 0;
      f_Connector->Complete(f_Socket, err);
      _do_connect_error(err != 0 ? err : ECONNREFUSED);
    }
    return;
  }
  if (st < smst_WaitHandshake) return;
  if ((events & wev_Write) && f_WaitWritable) {
    if (!_flush()) {
      _do_error_write(f_WR.LastError());
      return;
    }
  }
  if (events & wev_Read) {
    // The wait may have lasted long; the clock is refreshed so the line deadline is measured from
    // now.
    f_Now = GetTick32();
    _collect(true);
  }
}

bool TZAVSvcSysMan::_collect(bool fromHandler)
{
  const TCollectorResult r = f_Reader.Collect(f_Now);
  switch (r) {
    case colr_Ready:
      // The reader accepts MaxLine + 1 bytes to allow the CR, so a delivered line can still be one
      // byte too long.
      if (f_Reader.ItemLen > MaxLine) {
        _do_manager_long_line();
        return false;
      }
      _do_handler_ready();
      // Records whether more bytes than the handled line are already buffered, so _pass reads them
      // without a socket event.
      f_InputReady = f_State.load() >= smst_WaitHandshake && f_Reader.FillEnd > f_Reader.ReadPos;
      return true;
    case colr_EOF:
      _do_manager_disconnected();
      break;
    case colr_Error:
      _do_manager_error(f_Reader.LastError);
      break;
    case colr_Timeout:
      // A timeout seen from the event handler is left to _pass's timer check, which applies the
      // same timeout rule.
      if (!fromHandler) _do_manager_timeout();
      break;
    case colr_TooLong:
      _do_manager_long_line();
      break;
    default:
      break;
  }
  f_InputReady = false;
  return false;
}

void TZAVSvcSysMan::_do_handler_ready()
{
  switch (f_State.load()) {
    case smst_WaitHandshake: _do_handle_ready_handshake_answer(); break;
    case smst_WaitAck: _do_handle_ready_handshake_ack(); break;
    case smst_Delay:
    case smst_Operating: _do_handle_ready_delay_operational(); break;
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "Ready handler unimplemented status: %d", int(f_State.load()));
      // Throwing here is caught by the main loop, which logs it and pauses for 50 ms.
      throw Exception(buf);
    }
  }
}

// ---- queue ----

void TZAVSvcSysMan::_do_process_queue_main()
{
  std::deque<TZAVSysManQueueData *> batch;
  {
    std::lock_guard<std::mutex> lock(f_QueueLock);
    // At most 128 records are taken per pass, so a flood of posts cannot hold off socket I/O. The
    // rest stays queued, and the non-empty queue makes the pass return at once.
    const size_t n = f_Queue.size() < 128 ? f_Queue.size() : 128;
    batch.assign(f_Queue.begin(), f_Queue.begin() + ptrdiff_t(n));
    f_Queue.erase(f_Queue.begin(), f_Queue.begin() + ptrdiff_t(n));
  }
  // If an exception leaves the loop, the records still in the batch are deleted here. Each
  // processed record is owned by its own unique_ptr.
  struct TFree {
    std::deque<TZAVSysManQueueData *> &b;
    ~TFree()
    {
      for (auto *r : b) delete r;
    }
  } freeRest{batch};
  while (!batch.empty()) {
    TZAVSysManQueueData *rec = batch.front();
    batch.pop_front();
    std::unique_ptr<TZAVSysManQueueData> own(rec);
    const uint8_t st = f_State.load();
    const uint32_t mef = uint32_t(f_ManagerExtFlags.load());
    switch (rec->f_Command) {
      case smc_RegisterClient:
        // Forwarded only while Operating with authentication enabled and no termination pending.
        // Ownership passes to f_Req; otherwise the client gets mac_NoManager.
        if (st == smst_Operating && f_AuthEnabled.load() && !Terminated()) {
          _do_process_request_connect(own.release());
        } else
          f_Host->HostManagerAnswer(rec->f_Network, rec->f_ContextId, rec->f_RequestId, mac_NoManager,
                                    uint8_t(f_Index), std::string(), 0, 0);
        break;
      case smc_UnregisterClient:
        if (st == smst_Operating) _do_process_request_disconnect(rec);
        break;
      case smc_ConfirmEmail:
        // Sent only when the manager announced e-mail confirmation (MEF 0x10). The passwords are
        // pulled out of the line so LogPut can mask them.
        if (st == smst_Operating && (mef & 0x10) != 0) {
          const std::string line = ZAVTransportBlockPart(rec->f_Text1, 8);
          if (!line.empty()) {
            f_WR.Write(line.data(), int32_t(line.size()));
            std::string pw, pwU;
            ZAVSysManConfirmSecrets(line, pw, pwU);
            LogPut(line, pw, pwU);
          }
        }
        break;
      case smc_NetClientCountChanged:
        if (st == smst_Operating && (mef & 0x8) != 0) {
          const std::string line = ZAVSysManClientCountLine(rec->f_Value, rec->f_Head);
          f_WR.Write(line.data(), int32_t(line.size()));
          LogPut(line);
        }
        break;
      case smc_Start:
        if (st == smst_Stopped) {
          // A start within MinConnectGapMs of the last attempt becomes a short pause counted from
          // that attempt.
          if (f_EverConnected && TickElapsed(f_ConnectStart, f_Now) < MinConnectGapMs)
            _do_pause_short(f_ConnectStart);
          else
            _do_status_start_async();
        }
        break;
      case smc_MemoryReport: {
        size_t q;
        {
          std::lock_guard<std::mutex> lock(f_QueueLock);
          q = f_Queue.size();
        }
        // Sizes are estimates: record counts times the record size, and the UTF-16 buffer's
        // capacity times 2 bytes. Records of the current batch not yet processed are counted too.
        const size_t rs = sizeof(TZAVSysManQueueData);
        f_Host->HostMemoryLine(f_LogPrefixA + "f_Queue=" + std::to_string((q + batch.size()) * rs));
        f_Host->HostMemoryLine(f_LogPrefixA + "f_Req=" + std::to_string(f_Req.size() * rs));
        f_Host->HostMemoryLine(f_LogPrefixA + "f_SBU=" + std::to_string(f_SBU.capacity() * 2));
        f_Host->HostMemoryLine(f_LogPrefixA + "f_Waiter=" + std::to_string(f_Waiter->GetMemoryUsage()));
        f_Host->HostMemoryLine(f_LogPrefixA + "f_WR=" + std::to_string(f_WR.Capacity()));
        f_Host->HostMemoryReady(this);
        break;
      }
      case smc_DisconnectManager:
        LogDebug(1, u"Got command: disconnect manager");
        // With a connection, the requester gets "+OK" before the link closes. A short pause from
        // now then follows, so reconnecting is delayed.
        if (st >= smst_WaitHandshake) {
          LogDebug(2, u"Disconnected on disconnect command");
          if (rec->f_Value != 0) f_Host->HostChannelAnswer(rec->f_ContextId, rec->f_RequestId, "+OK\r\n");
          _do_status_disconnected();
          _do_pause_short(f_Now);
        } else if (rec->f_Value != 0)
          f_Host->HostChannelAnswer(rec->f_ContextId, rec->f_RequestId, "-NOTCONNECTED\r\n");
        break;
      case smc_NewPassword: _new_credential(rec, true); break;
      case smc_NewEmail: _new_credential(rec, false); break;
      case smc_LogLevel: f_LogDebug.store(rec->f_Value); break;
      case smc_AuthEnable: f_AuthEnabled.store(rec->f_Value != 0); break;
      default: break;
    }
  }
}

void TZAVSvcSysMan::_new_credential(TZAVSysManQueueData *rec, bool password)
{
  bool differs;
  {
    // Credentials are compared and replaced under f_CredLock, because AuthEMail is read from other
    // threads.
    std::lock_guard<std::mutex> lock(f_CredLock);
    std::u16string &cur = password ? f_AuthPassword : f_AuthEMail;
    differs = cur != rec->f_NewValue;
    if (differs) cur = rec->f_NewValue;
  }
  const uint8_t st = f_State.load();
  if (differs) {
    // The password itself never reaches the log.
    LogDebug(1, password ? std::u16string(u"Got new password: ***") : u"Got new email: " + rec->f_NewValue);
    // A running pause is shortened to 3 seconds from its own start, whether or not the value
    // changed. A connected link is dropped so the next handshake uses the new value.
    if (st == smst_Pause)
      _do_pause_short(f_PauseStart);
    else if (st >= smst_WaitHandshake) {
      _do_status_disconnected();
      LogDebug(2, password ? u"Disconnect on new password" : u"Disconnect on new email");
      // The pass's clock moves to the disconnect: the short pause is
      // measured against the same clock it starts from.
      f_Now = GetTick32();
      _do_pause_short(f_Now);
    }
  } else if (st == smst_Pause)
    _do_pause_short(f_PauseStart);
}

// ---- connection ----

void TZAVSvcSysMan::_remove_resource()
{
  // Safe to call twice. It runs before the socket closes, so the waiter does not keep a closed
  // descriptor.
  if (f_Resource != nullptr) {
    f_Waiter->Unregister(f_Resource);
    f_Resource = nullptr;
  }
}

bool TZAVSvcSysMan::_flush()
{
  if (f_WR.Pending() == 0) {
    f_WaitWritable = false;
    return true;
  }
  // false only on a write failure. A partial write sets f_WaitWritable so the next wait also asks
  // for writability.
  const bool ok = f_WR.Flush();
  f_WaitWritable = ok && f_WR.Pending() > 0;
  return ok;
}

void TZAVSvcSysMan::_arm_line(int32_t timeoutMs)
{
  f_Reader.Mode = colm_Idle;
  f_Reader.DefaultTimeout = timeoutMs;
  // One byte more than a line may hold: the CR before the LF.
  f_Reader.ReadLineInPlace(MaxLine + 1, f_Now);
  // f_LineArmed only feeds the elapsed times in debug logs.
  f_LineArmed = f_Now;
}

void TZAVSvcSysMan::_do_status_start_async()
{
  // Requests left from a previous connection get their verdict before a new attempt.
  _RollbackQueue();
  // Example: a ManagerReconnectInterval of 30 gives a pause of 30000 ms after a failure.
  f_PauseLength = uint32_t(f_Params.ManagerReconnectInterval) * 1000u;
  _remove_resource();
  if (f_Socket >= 0) close(f_Socket);
  f_Socket = -1;
  f_Now = GetTick32();
  // The attempt time and f_EverConnected are set before connecting, so a failed attempt also
  // counts for the minimum gap.
  f_ConnectStart = f_Now;
  f_EverConnected = true;
  LogDebug(1, u"Connecting to: " + JoinHostPortU(f_Params.ManagerAddress, Int64ToStrU(f_Params.ManagerPort)));
  int fd = -1, err = 0;
  const int32_t r = f_Connector->Connect(f_Params.ManagerAddress, f_Params.ManagerPort,
                                         f_Params.ConnectionParams.PreferIPv4, f_Params.ManagerSendBufferSize, fd,
                                         err);
  if (r < 0) {
    _do_connect_error(err);
    return;
  }
  f_Socket = fd;
  f_Resource = f_Waiter->Register(this, fd);
  // An immediate connect goes straight to the handshake. An attempt in progress waits in
  // Connecting with the socket registered.
  if (r == 0) {
    _do_connect_async_ready();
    return;
  }
  f_Now = GetTick32();
  f_State.store(smst_Connecting);
}

void TZAVSvcSysMan::_do_connect_error(int err)
{
  // ETIMEDOUT is treated as the connect timeout, logged under ManagerLogErrors instead of always.
  if (err == ETIMEDOUT) {
    _do_connect_timeout();
    return;
  }
  LogAlways(u"Connect error: " + SysErrorMessageU(err));
  _do_close_and_pause();
}

void TZAVSvcSysMan::_do_fail(const std::u16string &text)
{
  // Every failure path below ends in a close and a pause. The log line depends on
  // ManagerLogErrors.
  LogError(text);
  _do_close_and_pause();
}

void TZAVSvcSysMan::_do_connect_timeout() { _do_fail(u"Connection timed out"); }
void TZAVSvcSysMan::_do_manager_timeout() { _do_fail(u"Manager timed out"); }
void TZAVSvcSysMan::_do_manager_sync1_error() { _do_fail(u"Got extra answer without request"); }
void TZAVSvcSysMan::_do_manager_sync2_error() { _do_fail(u"Detected request without answer on time of timeout"); }
void TZAVSvcSysMan::_do_manager_disconnected() { _do_fail(u"Manager disconnected"); }
void TZAVSvcSysMan::_do_error_write(int err) { _do_fail(u"Write error: " + SysErrorMessageU(err)); }
void TZAVSvcSysMan::_do_manager_error(int err) { _do_fail(u"Manager error: " + SysErrorMessageU(err)); }

void TZAVSvcSysMan::_do_manager_long_line()
{
  // The line's own length, without its CR LF: a line the reader delivered
  // (it fitted the reader's limit only with its CR absent) is its item; a
  // line the reader refused still lies in its buffer, complete up to its LF
  // or unfinished, possibly followed by further lines.
  const char *p;
  int32_t len;
  if (f_Reader.LastResult == colr_Ready) {
    p = f_Reader.Item != nullptr ? f_Reader.Item : "";
    len = f_Reader.ItemLen;
  } else {
    p = f_Reader.Buffer + f_Reader.ReadPos;
    len = f_Reader.FillEnd - f_Reader.ReadPos;
    if (len < 0) len = 0;
    const void *lf = std::memchr(p, '\n', size_t(len));
    if (lf != nullptr) len = int32_t(static_cast<const char *>(lf) - p);
    if (len > 0 && p[len - 1] == '\r') --len;
  }
  // The log shows at most 200 characters of the line, but its full length.
  const int32_t shown = len < 200 ? len : 200;
  _do_fail(u"Manager sent too long line: len=" + Int64ToStrU(len) + u": " + EscapeControlCharsBuf(p, shown));
}

void TZAVSvcSysMan::_RollbackQueue()
{
  // Each outstanding request gets mac_NoManager exactly once. The unique_ptr frees the record even
  // if the host call throws.
  while (!f_Req.empty()) {
    std::unique_ptr<TZAVSysManQueueData> r(f_Req.front());
    f_Req.pop_front();
    f_Host->HostManagerAnswer(r->f_Network, r->f_ContextId, r->f_RequestId, mac_NoManager, uint8_t(f_Index),
                              std::string(), 0, 0);
  }
}

void TZAVSvcSysMan::_do_close()
{
  _remove_resource();
  if (f_Socket >= 0) {
    // A zero-time linger makes close discard unsent data and reset the connection instead of
    // lingering.
    linger l{1, 0};
    setsockopt(f_Socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(f_Socket);
  }
  f_Socket = -1;
  f_WR.Reset();
  f_WR.SetSocket(-1);
  f_WaitWritable = false;
  _reset_reader();
  f_Reader.Socket = -1;
  f_Reader.Timeout = -1;
  f_InputReady = false;
  // Flags learned in the handshake are cleared so the next connection starts without them.
  f_SEF = 0;
  f_ManagerExtFlags.store(0);
  f_EmailConfirmation.store(false);
  _RollbackQueue();
}

void TZAVSvcSysMan::_do_close_and_pause()
{
  const uint8_t prev = f_State.load();
  _do_close();
  f_State.store(smst_Pause);
  // The pause counts from the failure itself; the pass's clock moves there
  // too, as the rest of the pass measures the pause against it (a pause
  // start later than the clock would count as long over).
  f_Now = GetTick32();
  f_PauseStart = f_Now;
  // f_PauseLength is zero only before the first connect attempt.
  if (f_PauseLength == 0) f_PauseLength = uint32_t(f_Params.ManagerReconnectInterval) * 1000u;
  // The host hears of going offline only when the link was Operating, matching the online notice
  // in _do_operating.
  if (prev == smst_Operating) {
    _RollbackQueue();
    f_Host->HostOnOffLine(f_Index, 0);
  }
  LogDebug(3, u"Pause for " + Int64ToStrU(f_Params.ManagerReconnectInterval) + u" seconds");
}

void TZAVSvcSysMan::_do_status_disconnected()
{
  if (f_State.load() == smst_Operating) {
    // The state becomes Stopped before the close; callers that reconnect then set a short pause
    // themselves.
    f_State.store(smst_Stopped);
    _do_close();
    _RollbackQueue();
    f_Host->HostOnOffLine(f_Index, 0);
  } else {
    f_State.store(smst_Stopped);
    _do_close();
  }
}

void TZAVSvcSysMan::_do_operating()
{
  f_State.store(smst_Operating);
  LogDebug(1, u"Operating");
  // The host's online notice; the matching offline notice comes from _do_close_and_pause or
  // _do_status_disconnected.
  f_Host->HostOnOffLine(f_Index, 1);
}

void TZAVSvcSysMan::_do_pause_short(TQenTick32 reference)
{
  // The reference may be in the past, which shortens the rest. Example: a reference 2000 ms ago
  // leaves about 1000 ms before reconnecting.
  f_ShortPauseStart = reference;
  f_State.store(smst_PauseShort);
  LogDebug(1, u"Pause is shorted to at least " + Int64ToStrU(3) + u" seconds");
}

// ---- handshake ----

void TZAVSvcSysMan::_do_connect_async_ready()
{
  LogDebug(3, u"Connect OK (" + Int64ToStrU(TickElapsed(f_ConnectStart, GetTick32())) + u"ms)");
  f_WR.Reset();
  f_WR.SetSocket(f_Socket);
  f_WaitWritable = false;
  f_SEF = ZAVSysManSEF(f_Params);
  std::u16string email, password;
  {
    // Credentials are copied under the lock; posters can change them at any time.
    std::lock_guard<std::mutex> lock(f_CredLock);
    email = f_AuthEMail;
    password = f_AuthPassword;
  }
  const std::string line = ZAVSysManRegistrationLine(f_Params, email, password, f_SEF);
  f_WR.Write(line.data(), int32_t(line.size()));
  // For the log, the line is built again with "***" as the password.
  if (f_LogDebug.load() > 3)
    Log(u"Handshake string: " + EscapeControlChars(ZAVSysManRegistrationLine(f_Params, email, u"***", f_SEF)));
  if (!_flush()) {
    _do_error_write(f_WR.LastError());
    return;
  }
  _reset_reader();
  f_Reader.Socket = f_Socket;
  // Only the handshake answer has its own timeout, HandshakeTimeoutMs. Later lines use
  // ActivityTimeoutMs.
  _arm_line(HandshakeTimeoutMs);
  f_InputReady = false;
  f_State.store(smst_WaitHandshake);
}

void TZAVSvcSysMan::_do_handle_ready_handshake_answer()
{
  // Pings are counted from the handshake answer.
  f_LastPing = f_Now;
  const std::string line(f_Reader.Item ? f_Reader.Item : "", size_t(f_Reader.ItemLen));
  LogDebug(3, u"Got handshake answer (" + Int64ToStrU(TickElapsed(f_LineArmed, f_Now)) + u"ms): " +
                  EscapeControlChars(line));
  TZAVSysManHandshakeAnswer a;
  switch (ZAVSysManParseAnswer(line, a)) {
    case smap_Invalid:
      LogError(u"Got invalid answer: " + EscapeControlChars(line));
      _do_close_and_pause();
      return;
    case smap_WrongMEF:
      LogError(u"manager answered with wrong extention flag: \"" + EscapeControlChars(a.BadValue) + u"\"");
      _do_close_and_pause();
      return;
    case smap_WrongKP:
      LogError(u"manager sent unknown KP length: \"" + EscapeControlChars(a.BadValue) + u"\"");
      _do_close_and_pause();
      return;
    case smap_Refused:
      LogError(u"Manager returned code [" + Int64ToStrU(a.Code) + u"]: " + ZAVSysManRefusalText(a.Code, f_Params));
      // Only code -4 (invalid e-mail and/or password) runs the invalid-password script.
      if (a.Code == -4) _run_invalid_password_script();
      _do_close_and_pause();
      return;
    case smap_Ok:
      break;
  }
  std::string kp;
  // A KP that passed the digit check can still be rejected by the answer calculation. It is logged
  // the same way.
  if (!ZAVCalcKPAnswer(a.KP, kp)) {
    LogError(u"manager sent unknown KP length: \"" + EscapeControlChars(a.KP) + u"\"");
    _do_close_and_pause();
    return;
  }
  f_ManagerExtFlags.store(int32_t(a.MEF));
  f_EmailConfirmation.store((a.MEF & 0x10) != 0);
  f_WR.WriteLn(kp.data(), int32_t(kp.size()));
  LogDebug(3, u"Put KP answer: " + EscapeControlChars(kp));
  // The networks list is sent only when the manager uses the extended line format (MEF 0x8).
  if (a.MEF & 0x8) {
    f_WR.Write(f_NetworksList.data(), int32_t(f_NetworksList.size()));
    LogDebug(3, u"Put networks list: " + Int64ToStrU(f_NetworkCount));
  }
  // The ping after the KP answer starts the exchange whose "F" line is the ack.
  f_WR.Write("P\r\n", 3);
  if (!_flush()) {
    _do_error_write(f_WR.LastError());
    return;
  }
  _arm_line(ActivityTimeoutMs());
  f_State.store(smst_WaitAck);
}

void TZAVSvcSysMan::_do_handle_ready_handshake_ack()
{
  const std::string line(f_Reader.Item ? f_Reader.Item : "", size_t(f_Reader.ItemLen));
  // Only a line of exactly "F" is accepted as the ack.
  if (line != "F") {
    LogError(u"Got wrong ack: " + EscapeControlChars(line));
    _do_close_and_pause();
    return;
  }
  const uint32_t mef = uint32_t(f_ManagerExtFlags.load());
  if (f_LogDebug.load() > 3) {
    Log(u"Got ack (" + Int64ToStrU(TickElapsed(f_LineArmed, f_Now)) + u"ms)");
    if (mef != 0) Log(u"Brindlex Manager-Server extended flags: " + ManagerExtFlagsToText(mef));
  }
  _arm_line(ActivityTimeoutMs());
  // Example: ManagerDelayAfterConnect 5 keeps the link in Delay for 5000 ms before Operating.
  f_DelayLength = uint32_t(f_Params.ManagerDelayAfterConnect) * 1000u;
  f_DelayStart = f_Now;
  f_State.store(smst_Delay);
  LogDebug(1, u"Delaying for " + Int64ToStrU(f_Params.ManagerDelayAfterConnect) + u" sec(s)");
}

// ---- requests and answers ----

void TZAVSvcSysMan::_do_process_request_connect(TZAVSysManQueueData *rec)
{
  std::unique_ptr<TZAVSysManQueueData> own(rec);
  const std::string line = ZAVSysManRequestLine(rec->f_Text1, uint32_t(f_ManagerExtFlags.load()), rec->f_Head,
                                                f_Params.ManagerEmptyDescription, f_Params.SubstituteSource);
  f_WR.Write(line.data(), int32_t(line.size()));
  // The send time drives the timeout check for the oldest request in _pass. f_Req order is the
  // order answers are matched.
  rec->f_SentAt = f_Now;
  f_Req.push_back(own.release());
  LogPut(line, rec->f_Secret1, rec->f_Secret2);
}

void TZAVSvcSysMan::_do_process_request_disconnect(TZAVSysManQueueData *rec)
{
  const std::string line = ZAVSysManClientLeftLine(rec->f_Text1, uint32_t(f_ManagerExtFlags.load()), rec->f_Head);
  f_WR.Write(line.data(), int32_t(line.size()));
  LogPut(line);
}

void TZAVSvcSysMan::_do_handle_ready_delay_operational()
{
  // Handles every complete line already buffered, one per iteration. "F" (pong) and "OK" consume
  // no request. Any other line answers the oldest request in f_Req.
  for (;;) {
    const char *p = f_Reader.Item ? f_Reader.Item : "";
    const int32_t n = f_Reader.ItemLen;
    if (n == 1 && p[0] == 'F') {
      LogDebug(5, u"Got Pong - \"F\"");
    } else if (n == 2 && p[0] == 'O' && p[1] == 'K') {
      LogDebug(5, u"Got \"OK\"");
    } else {
      const std::string line(p, size_t(n));
      LogDebug(3, u"Got: \"" + EscapeControlChars(line) + u"\"");
      if (f_Req.empty()) {
        // A line with no outstanding request means the two sides are out of step; the link is
        // dropped.
        _do_manager_sync1_error();
        return;
      }
      std::unique_ptr<TZAVSysManQueueData> rec(f_Req.front());
      f_Req.pop_front();
      const TZAVManagerAnswerCode code = ZAVSysManAnswerCode(line.data(), int32_t(line.size()));
      if (code == mac_Access) {
        // The confirm mask drops this manager's own bit and keeps bits 0 to 3. Example: mask
        // 0b0111 at index 1 gives 0b0101, which is 5.
        const int32_t mask = int32_t(f_Params.ManagerConfirmEmailToMask & ~(1u << f_Index) & 0xF);
        f_Host->HostManagerAnswer(rec->f_Network, rec->f_ContextId, rec->f_RequestId, mac_Access, uint8_t(f_Index),
                                  line, 0, mask);
        _run_success_script(rec.get(), line);
      } else
        f_Host->HostManagerAnswer(rec->f_Network, rec->f_ContextId, rec->f_RequestId, code, uint8_t(f_Index),
                                  std::string(), 0, 0);
    }
    // The reader is re-armed for each line, so the activity deadline restarts with every line
    // received.
    _arm_line(ActivityTimeoutMs());
    const TCollectorResult r = f_Reader.Collect(f_Now);
    switch (r) {
      case colr_Ready:
        if (f_Reader.ItemLen > MaxLine) {
          _do_manager_long_line();
          return;
        }
        continue;
      // No complete line is buffered; control returns to the pass until the next read.
      case colr_None: return;
      case colr_EOF: _do_manager_disconnected(); return;
      case colr_Error: _do_manager_error(f_Reader.LastError); return;
      case colr_Timeout: _do_manager_timeout(); return;
      case colr_TooLong: _do_manager_long_line(); return;
      default: return;
    }
  }
}

// ---- scripts ----

std::u16string TZAVSvcSysMan::_format_auth_fail_script_line()
{
  // Builds the log form of the invalid-password script call in the shared buffer. It must match
  // the arguments passed in _run_invalid_password_script.
  f_SBU.clear();
  QuoteArg(f_SBU, f_InvalidPasswordScript);
  f_SBU += u' ';
  f_SBU += Int64ToStrU(f_Index);
  f_SBU += u' ';
  QuoteArg(f_SBU, f_Params.ManagerAddress);
  f_SBU += u' ';
  f_SBU += Int64ToStrU(f_Params.ManagerPort);
  f_SBU += u' ';
  QuoteArg(f_SBU, AuthEMail());
  f_SBU += u' ';
  QuoteArg(f_SBU, f_Params.PresentServerAddress);
  f_SBU += u' ';
  QuoteArg(f_SBU, f_Params.PresentServerPort);
  f_SBU += u' ';
  QuoteArg(f_SBU, f_Params.ConfigFileName);
  f_SBU += u' ';
  f_SBU += f_Host->HostProcessIdText();
  return f_SBU;
}

void TZAVSvcSysMan::_run_invalid_password_script()
{
  if (f_InvalidPasswordScript.empty()) return;
  const std::u16string email = AuthEMail();
  const std::u16string pid = f_Host->HostProcessIdText();
  std::u16string err;
  // The script gets 8 arguments. A failure is kept in f_ScriptError and always logged. A
  // successful run is logged only when the host asks for exec logging.
  const int32_t r = ExecuteProgram(err, f_InvalidPasswordScript, 8, Int64ToStrU(f_Index), f_Params.ManagerAddress,
                                   Int64ToStrU(f_Params.ManagerPort), email, f_Params.PresentServerAddress,
                                   f_Params.PresentServerPort, f_Params.ConfigFileName, pid);
  if (r != 0) {
    f_ScriptError = err;
    LogAlways(u"EXEC: " + FormatExecError(f_InvalidPasswordScript, err));
  } else if (f_Host->HostLogExec())
    Log(u"EXEC: " + _format_auth_fail_script_line());
}

std::u16string TZAVSvcSysMan::_format_script_line(TZAVSysManQueueData *rec, const std::string &answer,
                                                  const std::u16string *args)
{
  f_SBU.clear();
  QuoteArg(f_SBU, f_SuccessScript);
  // Arguments 0 to 5 are quoted, with the password at index 2 shown as "***". The keys in args[6]
  // and args[7] are appended unquoted.
  for (int i = 0; i < 6; ++i) {
    f_SBU += u' ';
    // The client's password (third argument) never reaches the log.
    QuoteArg(f_SBU, i == 2 ? std::u16string_view(u"***") : std::u16string_view(args[i]));
  }
  f_SBU += u' ';
  f_SBU += BytesToUnicode(rec->f_Text2);
  f_SBU += u' ';
  f_SBU += EscapeControlChars(answer);
  f_SBU += u' ';
  f_SBU += Int64ToStrU(f_Index);
  f_SBU += u' ';
  QuoteArg(f_SBU, f_Params.ManagerAddress);
  f_SBU += u' ';
  f_SBU += Int64ToStrU(f_Params.ManagerPort);
  f_SBU += u' ';
  f_SBU += args[6];
  f_SBU += u' ';
  f_SBU += args[7];
  return f_SBU;
}

void TZAVSvcSysMan::_run_success_script(TZAVSysManQueueData *rec, const std::string &answer)
{
  if (f_SuccessScript.empty()) return;
  auto at = [&](int32_t i) -> std::u16string {
    return size_t(i) < rec->f_Attributes.size() ? rec->f_Attributes[size_t(i)] : std::u16string();
  };
  // Attributes are indexed by these zct_ values. A UTF-8 client uses the U variants, and a missing
  // attribute is passed as an empty argument.
  static const int32_t plain[6] = {zct_EMail, zct_Callsign, zct_Password, zct_Band, zct_City, zct_Country};
  static const int32_t utf8[6] = {zct_EMailU, zct_CallsignU, zct_PasswordU, zct_BandU, zct_CityU, zct_CountryU};
  std::u16string args[8];
  for (int i = 0; i < 6; ++i) args[i] = at(rec->f_UTF8Client ? utf8[i] : plain[i]);
  args[6] = at(zct_Key);
  args[7] = at(zct_KeyU);
  std::u16string err;
  // 13 arguments: six client fields, source address, manager answer, manager index, address, port
  // and both keys.
  const int32_t r =
      ExecuteProgram(err, f_SuccessScript, 13, args[0], args[1], args[2], args[3], args[4], args[5],
                     BytesToUnicode(rec->f_Text2), BytesToUnicode(answer), Int64ToStrU(f_Index), f_Params.ManagerAddress,
                     Int64ToStrU(f_Params.ManagerPort), args[6], args[7]);
  if (r != 0) {
    f_ScriptError = err;
    LogAlways(u"EXEC: " + FormatExecError(f_SuccessScript, err));
  } else if (f_Host->HostLogExec())
    Log(u"EXEC: " + _format_script_line(rec, answer, args));
}
