// One system-manager link thread per enabled manager section.
//
// A link owns one outgoing TCP connection to its manager: it registers the
// server ("SC:" line, challenge answer, networks list), keeps the line alive
// with "P" every 3000 ms, forwards client authorisation requests, client-left
// lines, client counts and e-mail confirmations, and turns the manager's
// answer lines into verdicts for the networks. After any failure it closes,
// answers every waiting request "no manager", and connects again after the
// reconnect interval.
//
// The core creates the thread (Start() right after construction; the loop
// idles until the first interrupt), fills f_NetworksList and f_NetworkCount,
// and calls SysMan_Start once the listener listens. TerminateAndWake ends
// it: waiting requests are answered mac_NoManager and the thread posts its
// end as its last act.
//
// Everything the link hands back goes through a TZAVSysManHost (the server
// object in the program, a recorder in tests); the TCP connect goes through
// a TZAVSysManConnector; all timers read GetTick32 (which tests can drive).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "qen_async_writer2_socket_us.h"
#include "qen_collector_socket.h"
#include "qen_thread.h"
#include "qen_types.h"
#include "qen_waiter2_socket.h"
#include "qen_zav_svc_server_types.h"
#include "qen_zav_svc_setup_t.h"

class TZAVService;
class TZAVSvcSysMan;

// Link states.
enum TZAVSysManStatus : uint8_t {
  smst_Stopped = 0,
  smst_Pause = 1,
  smst_PauseShort = 2,
  smst_Connecting = 3,
  smst_WaitHandshake = 4,
  smst_WaitAck = 5,
  smst_Delay = 6,
  smst_Operating = 7,
};
// Older name of the stopped state.
inline constexpr uint8_t smst_Idle = smst_Stopped;
using TZAVSvcSysManState = TZAVSysManStatus;

// Commands of the link's queue.
enum TZAVSysManQueueCommand : uint8_t {
  smc_RegisterClient = 0,
  smc_UnregisterClient = 1,
  smc_ConfirmEmail = 2,
  smc_NetClientCountChanged = 3,
  smc_Start = 4,
  smc_Stop = 5,  // reserved: never posted
  smc_MemoryReport = 6,
  smc_DisconnectManager = 7,
  smc_NewPassword = 8,
  smc_NewEmail = 9,
  smc_LogLevel = 10,
  smc_AuthEnable = 11,
};
using TZAVSvcSysManCommand = TZAVSysManQueueCommand;

// One queued command; owned by whoever holds it.
struct TZAVSysManQueueData {
  int32_t f_RequestId = 0;
  std::string f_Text1;  // TransportBlock / the client's name at the manager
  std::string f_Text2;  // the client's address text / the client's ID
  std::string f_Text3;  // the client's ID
  TArrayOfUnicodeString f_Attributes;  // copy of f_TextsU for the success script
  std::u16string f_NewValue;
  TZAVServNetwork *f_Network = nullptr;
  TZAVSVCContextId f_ContextId = 0;  // the client or command context it is for
  int32_t f_Value = 0;
  TQenTick32 f_SentAt = 0;
  TZAVSysManQueueCommand f_Command = smc_Start;
  bool f_UTF8Client = false;
  // The client's passwords (8-bit and UTF-8), only to hide them in log lines.
  std::string f_Secret1, f_Secret2;
  // The network's "ZC:", "ZD:" and "ZT:" heads, copied when posted.
  std::string f_Head;
};
using TZAVSvcSysManQueueRec = TZAVSysManQueueData;

// What a link hands back. The program's host is the server object.
class TZAVSysManHost {
 public:
  virtual ~TZAVSysManHost() = default;
  virtual void HostLog(const std::u16string &line) = 0;
  virtual void HostManagerAnswer(TZAVServNetwork *network, TZAVSVCContextId context, int32_t requestId,
                                 TZAVManagerAnswerCode code, uint8_t index, const std::string &text, int32_t value,
                                 int32_t confirmMask) = 0;
  virtual void HostOnOffLine(int32_t index, int32_t online) = 0;
  virtual void HostChannelAnswer(TZAVSVCContextId context, int32_t requestId, const std::string &text) = 0;
  virtual void HostMemoryLine(const std::string &line) = 0;
  virtual void HostMemoryReady(TZAVSvcSysMan *link) = 0;
  virtual void HostThreadStartStop(TZAVSvcSysMan *link, uint8_t index, uint8_t started) = 0;
  virtual bool HostLogExec() = 0;
  // The server's process id as kept for its PID file.
  virtual std::u16string HostProcessIdText() = 0;
};

// Opens the TCP connection to a manager. Connect returns 0 connected,
// 1 pending (completion shows as writability), -1 failed (err = errno).
class TZAVSysManConnector {
 public:
  virtual ~TZAVSysManConnector() = default;
  virtual int32_t Connect(const std::u16string &host, int32_t port, bool preferIPv4, int32_t sendBuffer, int &fd,
                          int &err);
  // After writability: 0 connected, 1 still pending, -1 failed (err).
  virtual int32_t Complete(int fd, int &err);
};

// ---- Line builders and parsers (pure; unit-tested) ----

// Server extension flags from the settings.
uint32_t ZAVSysManSEF(const TZAVSvcSysmanParams &params);
// The registration line with CR LF.
std::string ZAVSysManRegistrationLine(const TZAVSvcSysmanParams &params, const std::u16string &email,
                                      const std::u16string &password, uint32_t sef);

// Outcome of the manager's handshake answer.
enum TZAVSysManAnswerParse : uint8_t {
  smap_Ok = 0,          // AL 0, MEF and KP valid
  smap_Invalid = 1,     // "Got invalid answer: "
  smap_WrongMEF = 2,    // "manager answered with wrong extention flag: "
  smap_WrongKP = 3,     // "manager sent unknown KP length: "
  smap_Refused = 4,     // AL not 0
};
struct TZAVSysManHandshakeAnswer {
  int32_t Code = 0;        // AL
  uint32_t MEF = 0;
  std::string KP;          // trimmed challenge
  std::string BadValue;    // trimmed MEF / KP value of a refusal
};
TZAVSysManAnswerParse ZAVSysManParseAnswer(const std::string &line, TZAVSysManHandshakeAnswer &answer);
// The log text of a refusal code ("Unknown" for codes outside the table).
std::u16string ZAVSysManRefusalText(int32_t code, const TZAVSvcSysmanParams &params);

// The part Pair of a TransportBlock (empty when out of range).
std::string ZAVTransportBlockPart(const std::string &block, int32_t pair);
// An authorisation request line with CR LF.
std::string ZAVSysManRequestLine(const std::string &block, uint32_t mef, const std::string &zcHead,
                                 bool emptyDescription, bool substituteSource);
// A client-left line with CR LF.
std::string ZAVSysManClientLeftLine(const std::string &name, uint32_t mef, const std::string &zdHead);
// A client-count line with CR LF.
std::string ZAVSysManClientCountLine(int32_t count, const std::string &ztHead);
// The verdict of one answer line (whole line compared).
TZAVManagerAnswerCode ZAVSysManAnswerCode(const char *p, int32_t n);
// The client's passwords in an e-mail confirmation line ("ZE:" and its
// hex-length fields), to hide them in the log; empty when not found.
void ZAVSysManConfirmSecrets(const std::string &line, std::string &password, std::string &passwordUTF8);
// Line with every non-empty secret replaced by "***".
std::string ZAVSysManMaskSecrets(std::string line, const std::string &secret1, const std::string &secret2);

class TZAVSvcSysMan : public TQenThread {
 public:
  static constexpr int32_t MaxLine = 512;
  static constexpr int32_t HandshakeTimeoutMs = 15000;
  static constexpr TQenTick32 PingIntervalMs = 3000;
  static constexpr int32_t RequestGraceMs = 4500;
  // The line timeout of an acknowledged link is never below this (the
  // keep-alive answers arrive every 3000 ms).
  static constexpr int32_t MinActivityTimeoutMs = 4000;
  // Two connection attempts are never closer than this.
  static constexpr TQenTick32 MinConnectGapMs = 3000;
  static constexpr int32_t MaxWaitMs = 86390000;

  TZAVSvcSysMan(TZAVService *service, int32_t index, const TZAVSvcSysmanParams &params);
  // Tests: host and connector given (both kept by the caller).
  TZAVSvcSysMan(TZAVSysManHost *host, TZAVSysManConnector *connector, int32_t index,
                const TZAVSvcSysmanParams &params);
  ~TZAVSvcSysMan() override;

  // ---- posters (any thread) ----
  void SysMan_Start();
  void TerminateAndWake() noexcept;
  void SysMan_MemoryReport();
  void SysMan_RegisterClient(TZAVSVCContext *context, TZAVServNetwork *network, int32_t flag);
  void SysMan_UnregisterClient(const std::string &text1, const std::string &text2, TZAVServNetwork *network);
  void SysMan_ConfirmEmail(const std::string &block);
  void SysMan_NetClientCountChanged(TZAVServNetwork *network, int32_t count);
  void SysMan_DisconnectManager(TZAVSVCContextId command, int32_t requestId, int32_t replyWanted);
  void SysMan_NewPassword(const std::u16string &password);
  void SysMan_NewEmail(const std::u16string &email);
  void ManagerQueue_ManagerLogLevel(int32_t level);
  void ManagerQueue_ManagerAuthEnable(int32_t enable);
  // Pushes a prepared record (tests and the posters).
  void QueueRecord(std::unique_ptr<TZAVSysManQueueData> rec);

  int32_t Index() const noexcept { return f_Index; }
  bool Ended() const noexcept { return f_Ended.load(); }
  uint8_t State() const noexcept { return f_State.load(); }
  // The e-mail in use (it may change at run time).
  std::u16string AuthEMail() const;

  // Written once by the start of the service.
  std::string f_NetworksList;  // the "ZN:" text
  int32_t f_NetworkCount = 0;
  std::atomic<uint8_t> f_State{smst_Stopped};
  std::atomic<int32_t> f_ManagerExtFlags{0};     // MEF, 0 while not connected
  std::atomic<bool> f_EmailConfirmation{false};  // MEF bit 0x10 as received
  // The configured settings (never changed after construction; the link's
  // run-time values of password, e-mail, log level and switch are its own).
  TZAVSvcSysmanParams f_Params;
  std::string f_ManagerAddressUTF8;
  std::u16string f_InvalidPasswordScript;  // resolved, empty when none
  std::u16string f_SuccessScript;          // resolved, empty when none
  std::u16string f_ScriptError;
  std::u16string f_LogPrefix;
  std::string f_LogPrefixA;

  // ---- one loop pass without its blocking wait (tests) ----
  // Runs steps 1 to 6 at GetTick32 and then a wait of at most MaxWaitMs
  // (0: only what is ready now). Returns the wait the pass worked out.
  int32_t RunPassForTests(int32_t maxWaitMs);
  int32_t RequestsWaiting() const { return int32_t(f_Req.size()); }
  uint32_t SEF() const { return f_SEF; }

 protected:
  void Execute() override;

 private:
  void Init(int32_t index, const TZAVSvcSysmanParams &params);
  void Log(const std::u16string &text);
  void LogDebug(int32_t level, const std::u16string &text);  // when ManagerLogDebug > level
  void LogError(const std::u16string &text);                 // when ManagerLogErrors
  void LogAlways(const std::u16string &text);
  void LogPut(const std::string &bytes, const std::string &s1 = {}, const std::string &s2 = {});

  void _main_loop();
  // One pass; waitLimit caps the wait (tests pass 0).
  int32_t _pass(int32_t waitLimit);
  void _do_process_queue_main();
  void _do_handler(uint8_t events);
  void _do_handler_ready();
  bool _collect(bool fromHandler);

  void _do_status_start_async();
  void _do_connect_async_ready();
  void _do_connect_error(int err);
  void _do_fail(const std::u16string &text);
  void _do_connect_timeout();
  void _do_manager_timeout();
  void _do_manager_sync1_error();
  void _do_manager_sync2_error();
  void _do_manager_disconnected();
  void _do_error_write(int err);
  void _do_manager_error(int err);
  void _do_manager_long_line();
  void _do_close();
  void _do_close_and_pause();
  void _do_status_disconnected();
  void _do_operating();
  void _do_pause_short(TQenTick32 reference);
  void _RollbackQueue();
  void _remove_resource();
  void _reset_reader();
  bool _flush();
  void _arm_line(int32_t timeoutMs);

  void _do_handle_ready_handshake_answer();
  void _do_handle_ready_handshake_ack();
  void _do_handle_ready_delay_operational();
  void _do_process_request_connect(TZAVSysManQueueData *rec);
  void _do_process_request_disconnect(TZAVSysManQueueData *rec);
  void _new_credential(TZAVSysManQueueData *rec, bool password);

  void _run_invalid_password_script();
  void _run_success_script(TZAVSysManQueueData *rec, const std::string &answer);
  std::u16string _format_auth_fail_script_line();
  std::u16string _format_script_line(TZAVSysManQueueData *rec, const std::string &answer,
                                     const std::u16string *args);
  int32_t ActivityTimeoutMs() const;

  std::unique_ptr<TZAVSysManHost> f_OwnHost;
  TZAVSysManHost *f_Host = nullptr;
  std::unique_ptr<TZAVSysManConnector> f_OwnConnector;
  TZAVSysManConnector *f_Connector = nullptr;
  int32_t f_Index = 0;

  std::mutex f_QueueLock;
  std::deque<TZAVSysManQueueData *> f_Queue;
  std::deque<TZAVSysManQueueData *> f_Req;
  TCollectorSocket f_Reader{1024};
  std::u16string f_SBU;
  TQenTick32 f_PauseStart = 0;
  TQenTick32 f_ShortPauseStart = 0;
  int f_Socket = -1;
  std::unique_ptr<TWaiter2Socket> f_Waiter;
  PWaiter2Resource f_Resource = nullptr;
  uint32_t f_PauseLength = 0;
  uint32_t f_DelayLength = 0;
  TQenTick32 f_DelayStart = 0;
  TAsyncWriter2SocketThreadUnSafe f_WR{1024};
  TQenTick32 f_Now = 0;
  TQenTick32 f_LastPing = 0;
  TQenTick32 f_ConnectStart = 0;
  TQenTick32 f_LineArmed = 0;
  bool f_EverConnected = false;  // a connection attempt was made (for the gap)
  uint32_t f_SEF = 0;
  bool f_InputReady = false;
  bool f_WaitWritable = false;  // f_WR waits for the socket to become writable

  mutable std::mutex f_CredLock;  // guards f_AuthEMail (read by other threads)
  std::u16string f_AuthEMail;
  std::u16string f_AuthPassword;
  std::atomic<int32_t> f_LogDebug{0};
  std::atomic<bool> f_AuthEnabled{true};
  std::atomic<bool> f_Ended{false};
};
