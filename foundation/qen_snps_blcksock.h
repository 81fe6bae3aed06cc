// Outgoing TCP connections of the program's own socket classes: wait hooks,
// a blocking connect bounded by ConnectionTimeout, a non-blocking connect in
// steps driven by the owner's waiter and clock, and connects through a SOCKS4,
// SOCKS4a, SOCKS5 or HTTP CONNECT proxy, blocking or in the same steps.
//
// Wait hooks. The server's threads wait only on their own descriptor waiter
// and never block elsewhere. With OnExtCanRead, OnExtCanWrite or
// OnExtCanConnect set, every read, write or connect wait of the socket asks
// the handler instead of polling: the handler waits in the owner's waiter and
// answers true when the socket is ready, or false with Err set (ETIMEDOUT for
// a timeout, EINTR for an interrupted wait). OnExtSocketCreated is told every
// new descriptor right after it was created, so that the owner can register
// it in its waiter.
//
// Asynchronous connect. Calling order: non-blocking mode on, ConnectAsync;
// while a step returns 2 (pending), wait in the owner's waiter for
// AsyncEvents() at most AsyncRemaining() ms, then call AsyncConnectOnEvent
// when the events came, else AsyncConnectOnTimerAt (or AsyncConnectOnTimer);
// on 0 (connected) or 1 (failed, LastError says why) end the attempt with
// AsyncConnectDone, or with AsyncConnectFail to have the failure reported
// through OnStatus.
//
// Proxies. TTCPBlockSocket connects through the proxy that is set (SocksIP,
// else HTTPTunnelIP). ApplyConnectionParams copies a TZAVConnectionParams
// record into a socket before each attempt. Proxy credentials never appear
// in a status report.
//
// A socket belongs to one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "qen_blcksock.h"
#include "qen_exception.h"
#include "qen_types.h"
#include "qen_zav_types.h"

// Misuse of the asynchronous connect ("Async connect not allowed with
// blocking mode", "Invalid mode for direct async connection", "Invalid http
// proxy async status", "Proxy handlers can not be called on direct
// connections").
QEN_DECLARE_EXCEPTION(EBlockSocketError, Exception);

// The socket layer's code of a refused or malformed SOCKS exchange.
inline constexpr int SockErrSocksRefused = -2;

// Results of the asynchronous connect steps.
inline constexpr int AsyncConnected = 0;
inline constexpr int AsyncFailed = 1;
inline constexpr int AsyncPending = 2;

// Timeout of a wait hook that has no limit.
inline constexpr uint32_t ExtWaitInfinite = 4294967295u;

// True when the socket is ready within Timeout ms (ExtWaitInfinite: no
// limit); on false Err says why. Err is the socket's last error, cleared to 0
// before the call; what the handler leaves in it becomes LastError.
using THookExtWaitFor = std::function<bool(TBlockSocket *Sender, uint32_t Timeout, int32_t &Err)>;
using THookExtSocketCreated = std::function<void(TBlockSocket *Sender, int Socket)>;

enum TSocksType : uint8_t { ST_Socks5, ST_Socks4 };
enum TSocketProxyType : uint8_t { spt_NoProxy, spt_HttpProxy, spt_SocksProxy };

using THookSocketProxyStatus = std::function<void(TBlockSocket *Sender, TSocketProxyType ProxyType,
                                                  THookSocketReason Reason, const std::u16string &Value)>;
using THookHTTPTunnelConnectAnswer =
    std::function<void(TBlockSocket *Sender, int32_t AnswerCode, const std::string &AnswerText)>;
using THookAfterConnect = std::function<void(TBlockSocket *Sender)>;

// A blocking TCP socket with wait hooks, data transfer, the direct connects
// and the SOCKS client exchange.
class TSocksBlockSocket : public TBlockSocket {
 public:
  TSocksBlockSocket() = default;

  // ---- Wait hooks ----
  void SetOnExtCanRead(THookExtWaitFor Hook) { f_OnExtCanRead = std::move(Hook); }
  void SetOnExtCanWrite(THookExtWaitFor Hook) { f_OnExtCanWrite = std::move(Hook); }
  void SetOnExtCanConnect(THookExtWaitFor Hook) { f_OnExtCanConnect = std::move(Hook); }
  void SetOnExtSocketCreated(THookExtSocketCreated Hook) { f_OnExtSocketCreated = std::move(Hook); }
  const THookExtWaitFor &OnExtCanRead() const { return f_OnExtCanRead; }
  const THookExtWaitFor &OnExtCanWrite() const { return f_OnExtCanWrite; }
  const THookExtWaitFor &OnExtCanConnect() const { return f_OnExtCanConnect; }
  const THookExtSocketCreated &OnExtSocketCreated() const { return f_OnExtSocketCreated; }

  // ---- Timeouts and the stop flag ----
  // Milliseconds a connect may take; 0 or less: the plain blocking connect.
  int32_t ConnectionTimeout() const { return f_ConnectionTimeout; }
  void SetConnectionTimeout(int32_t Ms) { f_ConnectionTimeout = Ms; }
  // Milliseconds a send in non-blocking mode waits for room.
  int32_t NonblockSendTimeout() const { return f_NonblockSendTimeout; }
  void SetNonblockSendTimeout(int32_t Ms) { f_NonblockSendTimeout = Ms; }
  // While set, sends and receives give up with ECONNABORTED.
  bool StopFlag() const { return f_StopFlag.load(); }
  void SetStopFlag(bool On) { f_StopFlag.store(On); }

  // ---- State of the asynchronous connect ----
  // Waiter events to wait for next: wev_Connect for a direct connect,
  // wev_Read during a proxy exchange.
  int32_t AsyncEvents() const { return f_AsyncEvents; }
  TQenTick32 AsyncStartTick() const { return f_AsyncStartTick; }
  // Milliseconds the owner may wait before calling the timer step.
  int32_t AsyncRemaining() const { return f_AsyncRemaining; }
  bool AsyncDirect() const { return f_AsyncDirect; }

  // ---- Connects ----
  // Connects to IP:Port (blocking; bounded by ConnectionTimeout when it is
  // above 0). LastError tells the result; the error check follows.
  virtual void Connect(const std::u16string &IP, const std::u16string &Port);
  // Starts a non-blocking connect: 0, 1 or 2. Raises EBlockSocketError
  // "Async connect not allowed with blocking mode" unless the socket is in
  // non-blocking mode.
  virtual int ConnectAsync(const std::u16string &IP, const std::u16string &Port);
  // The descriptor reported connect completion: 0 or 1.
  virtual int AsyncConnectOnEvent();
  virtual int AsyncConnectOnEventAt(TQenTick32 Now);
  // The wait ran out: 1 or 2.
  virtual int AsyncConnectOnTimer();
  virtual int AsyncConnectOnTimerAt(TQenTick32 Now);
  // Ends an asynchronous connect.
  virtual void AsyncConnectDone();
  // Reports HR_Error with the text of Err and ends the asynchronous connect;
  // LastError is not touched.
  virtual void AsyncConnectFail(int Err);

  // ---- Waits (through the hooks when set) ----
  bool CanRead(int Timeout) override;
  bool CanWrite(int Timeout) override;
  virtual bool CanConnect(int Timeout);

  // ---- Data ----
  // Sends all of Data; in non-blocking mode waits for room up to
  // NonblockSendTimeout each time. The error check follows.
  int SendBuffer(const void *Buffer, int Length);
  void SendString(const std::string &Data);
  // Receives exactly Length bytes within Timeout ms (-1: no limit); fewer on
  // error (ETIMEDOUT, ECONNRESET when the peer closed). Never reads beyond
  // what is asked for.
  std::string RecvBufferStr(int Length, int Timeout);
  // Receives up to Terminator within Timeout ms; the result excludes the
  // terminator, and nothing after it is taken from the socket. A line longer
  // than MaxLineLength fails with EMSGSIZE.
  std::string RecvTerminated(int Timeout, const std::string &Terminator);
  uint8_t RecvByte(int Timeout);
  static constexpr size_t MaxLineLength = 65536;

  // A port text as a number: decimal, or a TCP service name; 0 when unknown.
  static int ResolvePort(const std::u16string &Port);

  // ---- SOCKS settings and results ----
  const std::u16string &SocksIP() const { return f_SocksIP; }
  void SetSocksIP(std::u16string Value) { f_SocksIP = std::move(Value); }
  const std::u16string &SocksPort() const { return f_SocksPort; }
  void SetSocksPort(std::u16string Value) { f_SocksPort = std::move(Value); }
  const std::u16string &SocksUsername() const { return f_SocksUsername; }
  void SetSocksUsername(std::u16string Value) { f_SocksUsername = std::move(Value); }
  const std::u16string &SocksPassword() const { return f_SocksPassword; }
  void SetSocksPassword(std::u16string Value) { f_SocksPassword = std::move(Value); }
  int32_t SocksTimeout() const { return f_SocksTimeout; }
  void SetSocksTimeout(int32_t Ms) { f_SocksTimeout = Ms; }
  // The proxy resolves target names (SOCKS4a; a domain-name address for
  // SOCKS5); otherwise names are resolved here.
  bool SocksResolver() const { return f_SocksResolver; }
  void SetSocksResolver(bool On) { f_SocksResolver = On; }
  TSocksType SocksType() const { return f_SocksType; }
  void SetSocksType(TSocksType Type) { f_SocksType = Type; }
  // The SOCKS exchange succeeded: the connection is tunnelled.
  bool UsingSocks() const { return f_UsingSocks; }
  int SocksLastError() const { return f_SocksLastError; }
  // The reply code of the last SOCKS reply (-1 before one was read).
  int SocksReplyCode() const { return f_SocksReplyCode; }
  // The address and port the proxy reported in its reply (its bound side).
  const std::u16string &SocksResponseIP() const { return f_SocksResponseIP; }
  int SocksResponsePort() const { return f_SocksResponsePort; }
  const std::u16string &SocksLocalIP() const { return f_SocksLocalIP; }
  int SocksLocalPort() const { return f_SocksLocalPort; }
  // The target reached through the proxy.
  const std::u16string &SocksRemoteIP() const { return f_SocksRemoteIP; }
  int SocksRemotePort() const { return f_SocksRemotePort; }

  // ---- SOCKS exchange (blocking, each read bounded by SocksTimeout) ----
  // SOCKS5: method negotiation and, when asked for, the user name and
  // password; SOCKS4: nothing to do. False (LastError set) when the proxy
  // refuses every method offered or the login.
  bool SocksOpen();
  // Sends the request Cmd (1: connect) for IP:Port.
  bool SocksRequest(uint8_t Cmd, const std::u16string &IP, const std::u16string &Port);
  // Reads and checks the reply; fills the reply fields.
  bool SocksResponse();
  // The address part of a SOCKS request for IP:Port (SOCKS4: port, address,
  // user id, 0, and for a name the name and 0; SOCKS5: address type,
  // address, port). False with LastError EINVAL when a field cannot be
  // carried (a name or credential over 255 bytes, a zero byte in a SOCKS4
  // field, an IPv6 target for SOCKS4), or the resolver's error.
  bool SocksCode(const std::u16string &IP, int Port, std::string &Code);

 protected:
  void DoSocketCreated(int Socket) override;

  // The connect steps without proxy.
  void DirectConnect(const std::u16string &IP, const std::u16string &Port);
  int DirectConnectAsync(const std::u16string &IP, const std::u16string &Port);
  int DirectOnEventAt(TQenTick32 Now);
  int DirectOnTimerAt(TQenTick32 Now);
  void DirectDone();
  void DirectFail(int Err);

  // Asks a wait hook: the last error is cleared, the handler's Err becomes
  // LastError.
  bool AskHook(const THookExtWaitFor &Hook, int Timeout);
  // Milliseconds left of Timeout since Start (0 when used up; -1 stays -1).
  static int TimeLeft(TQenTick32 Start, int Timeout);
  // One step of a bounded read: waits until the socket is readable within
  // what is left of Timeout since Start, then one receive of up to N bytes
  // with Flags. The count (> 0); 0 when the step is to be repeated; -1 when
  // the read ends with LastError set (ECONNABORTED when stopped, ETIMEDOUT,
  // ECONNRESET when the peer closed, or the receive's error).
  ssize_t WaitRecv(TQenTick32 Start, int Timeout, char *Buf, size_t N, int Flags);
  // Reads and decodes a SOCKS reply with reads bounded by the time left of
  // Timeout since Start. True for a success reply.
  bool ReadSocksReply(TQenTick32 Start, int Timeout);

  THookExtWaitFor f_OnExtCanRead;
  THookExtWaitFor f_OnExtCanWrite;
  THookExtWaitFor f_OnExtCanConnect;
  THookExtSocketCreated f_OnExtSocketCreated;
  int32_t f_ConnectionTimeout = 0;
  int32_t f_NonblockSendTimeout = 15000;
  std::atomic<bool> f_StopFlag{false};

  int32_t f_AsyncEvents = 0;
  TQenTick32 f_AsyncStartTick = 0;
  int32_t f_AsyncRemaining = 0;
  bool f_AsyncDirect = false;

  std::u16string f_SocksIP;
  std::u16string f_SocksPort = u"1080";
  std::u16string f_SocksUsername;
  std::u16string f_SocksPassword;
  int32_t f_SocksTimeout = 60000;
  bool f_SocksResolver = true;
  TSocksType f_SocksType = ST_Socks5;
  bool f_UsingSocks = false;
  int f_SocksLastError = 0;
  int f_SocksReplyCode = -1;
  std::u16string f_SocksResponseIP;
  int f_SocksResponsePort = 0;
  std::u16string f_SocksLocalIP;
  int f_SocksLocalPort = 0;
  std::u16string f_SocksRemoteIP;
  int f_SocksRemotePort = 0;
};

// The TCP client socket: the direct connects, SOCKS and HTTP CONNECT
// proxies, blocking and asynchronous.
class TTCPBlockSocket : public TSocksBlockSocket {
 public:
  TTCPBlockSocket() = default;

  // ---- HTTP tunnel settings and results ----
  const std::u16string &HTTPTunnelIP() const { return f_HTTPTunnelIP; }
  void SetHTTPTunnelIP(std::u16string Value) { f_HTTPTunnelIP = std::move(Value); }
  const std::u16string &HTTPTunnelPort() const { return f_HTTPTunnelPort; }
  void SetHTTPTunnelPort(std::u16string Value) { f_HTTPTunnelPort = std::move(Value); }
  const std::u16string &HTTPTunnelUser() const { return f_HTTPTunnelUser; }
  void SetHTTPTunnelUser(std::u16string Value) { f_HTTPTunnelUser = std::move(Value); }
  const std::u16string &HTTPTunnelPass() const { return f_HTTPTunnelPass; }
  void SetHTTPTunnelPass(std::u16string Value) { f_HTTPTunnelPass = std::move(Value); }
  int32_t HTTPTunnelTimeout() const { return f_HTTPTunnelTimeout; }
  void SetHTTPTunnelTimeout(int32_t Ms) { f_HTTPTunnelTimeout = Ms; }
  // The proxy confirmed the tunnel.
  bool HTTPTunnel() const { return f_HTTPTunnel; }
  const std::u16string &HTTPTunnelRemoteIP() const { return f_HTTPTunnelRemoteIP; }
  int HTTPTunnelRemotePort() const { return f_HTTPTunnelRemotePort; }

  // ---- Events ----
  // After every connect that ended without error.
  void SetOnAfterConnect(THookAfterConnect Hook) { f_OnAfterConnect = std::move(Hook); }
  void SetOnProxyStatus(THookSocketProxyStatus Hook) { f_OnProxyStatus = std::move(Hook); }
  const THookSocketProxyStatus &OnProxyStatus() const { return f_OnProxyStatus; }
  // The proxy's status code (-1 when the answer line is no HTTP status line)
  // and the rest of the line.
  void SetOnHTTPTunnelConnectAnswer(THookHTTPTunnelConnectAnswer Hook)
  {
    f_OnHTTPTunnelConnectAnswer = std::move(Hook);
  }

  // ---- State of an asynchronous proxy connect ----
  const std::u16string &ProxyTargetHost() const { return f_ProxyTargetHost; }
  uint16_t ProxyTargetPort() const { return f_ProxyTargetPort; }
  // 0 idle, 1 connecting to the proxy, 2 waiting for the proxy's answer.
  uint8_t HttpProxyState() const { return f_HttpProxyState; }
  // 0 idle, 1 connecting to the proxy, 2 greeting sent, 3 authentication
  // sent, 4 request sent.
  uint8_t SocksProxyState() const { return f_SocksProxyState; }

  // ---- Connects (dispatching to the proxy that is set) ----
  void Connect(const std::u16string &IP, const std::u16string &Port) override;
  int ConnectAsync(const std::u16string &IP, const std::u16string &Port) override;
  int AsyncConnectOnEvent() override;
  // Raises ENotImplemented "Not implemented" with a SOCKS proxy (use
  // AsyncConnectOnTimerAt).
  int AsyncConnectOnTimer() override;
  int AsyncConnectOnTimerAt(TQenTick32 Now) override;
  void AsyncConnectDone() override;
  void AsyncConnectFail(int Err) override;

  // The blocking HTTP CONNECT exchange.
  void HTTPTunnelDoConnect(const std::u16string &IP, const std::u16string &Port);
  // The blocking SOCKS connect.
  void SocksDoConnect(const std::u16string &IP, const std::u16string &Port);
  // Start an asynchronous proxy connect (a connection to the proxy that
  // completes at once goes on with the exchange at once).
  int SocksConnectAsync(const std::u16string &IP, const std::u16string &Port);
  int HttpConnectAsync(const std::u16string &IP, const std::u16string &Port);
  // Put the owner's status handler and ConnectionTimeout back, state 0.
  void SocksAsyncCleanup();
  void HttpAsyncCleanup();
  // The status handler installed while a proxy connect runs.
  void ProxyStatusRedirect(TBlockSocket *Sender, THookSocketReason Reason, const std::u16string &Value);

  // The request bytes of an HTTP CONNECT to Host:Port (Host in its ASCII
  // form, an IPv6 address in brackets; with a user the Basic authorization).
  std::string HTTPTunnelRequest(const std::u16string &Host, int Port) const;
  // The status code of a trimmed answer line and the rest of the line.
  static int ParseHTTPTunnelAnswer(const std::string &Line, std::string &Text);

 private:
  void KeepOwnerStatus();
  void RestoreOwnerStatus();
  // The start and the end every asynchronous proxy connect shares: the
  // target kept, the owner's status handler and ConnectionTimeout kept
  // (ConnectionTimeout becomes ProxyTimeout), and put back.
  void BeginProxyAsync(const std::u16string &IP, const std::u16string &Port, int32_t ProxyTimeout);
  void EndProxyAsync();
  void ReportKept(THookSocketReason Reason, const std::u16string &Value);
  void ReportProxy(TSocketProxyType Type, THookSocketReason Reason, const std::u16string &Value);
  std::u16string BracketedTarget() const;
  // Reads one answer line within the time left; trimmed.
  std::string RecvTunnelLine(int Timeout);
  int HttpStepAt(TQenTick32 Now);
  int HttpTimerAt(TQenTick32 Now);
  int SocksStepAt(TQenTick32 Now);
  int SocksTimerAt(TQenTick32 Now);
  int SocksSendRequest(TQenTick32 Now);
  // After the connection to the proxy completed: its pending error and the
  // addresses. False (LastError set) when it failed.
  bool ProxyConnectionUp();
  // The direct connect to the proxy returned: a connect that completed at
  // once goes on with the exchange.
  int AfterProxyConnectAsync(int Result, bool Socks);
  void AfterConnect();

  std::u16string f_HTTPTunnelIP;
  std::u16string f_HTTPTunnelPort;
  std::u16string f_HTTPTunnelUser;
  std::u16string f_HTTPTunnelPass;
  int32_t f_HTTPTunnelTimeout = 30000;
  bool f_HTTPTunnel = false;
  std::u16string f_HTTPTunnelRemoteIP;
  int f_HTTPTunnelRemotePort = 0;

  THookAfterConnect f_OnAfterConnect;
  THookSocketProxyStatus f_OnProxyStatus;
  THookHTTPTunnelConnectAnswer f_OnHTTPTunnelConnectAnswer;

  std::u16string f_ProxyTargetHost;
  uint16_t f_ProxyTargetPort = 0;
  THookSocketStatus f_SavedOnStatus;
  bool f_StatusKept = false;
  uint8_t f_HttpProxyState = 0;
  uint8_t f_SocksProxyState = 0;
  int32_t f_SavedConnectionTimeout = 0;
  bool f_TimeoutKept = false;
};

// Timeouts, address-family preference and proxy of an outgoing connection.
struct TZAVConnectionParams {
  int32_t ConnectTimeout = 0;       // ms; becomes ConnectionTimeout
  int32_t ProxyConnectTimeout = 0;  // ms; becomes HTTPTunnelTimeout or SocksTimeout
  int32_t ActivityTimeout = 0;      // ms; for the caller's answers
  TZAVProxyType ProxyType = ZAV_PROXY_TYPE_NONE;
  int32_t ProxyPort = 0;
  std::u16string ProxyAddress;
  std::u16string ProxyUser;      // empty for none
  std::u16string ProxyPassword;
  bool PreferIPv4 = true;
};

// Copies Params into Socket before a connection attempt: PreferIP4,
// ConnectionTimeout, RaiseExcept off, stop flag cleared, every proxy setting
// cleared and then the one proxy of Params set (NONE, SYSTEM and unknown
// types: none).
void ApplyConnectionParams(TTCPBlockSocket &Socket, const TZAVConnectionParams &Params);
