// The front end's side of the command channel: one connection per request
// to the running server on the loopback interface, one request line, one
// answer line or one list answer, then close.
//
// The server listens on the loopback address only, so the communicator
// connects to the numeric loopback addresses (127.0.0.1, ::1) in the order
// the [Command] settings give, never to a resolved host name. Sends never
// raise SIGPIPE. Every wait is bounded: 3000 ms to connect, 2000 ms for an
// answer line, and for a list answer n x 10 ms plus 2000 ms after its count.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qen_zav_command_common.h"
#include "qen_zav_svc_setup_t.h"

class TTextFile;

// The socket error of a time-out (the one a list answer whose lines stop
// coming ends with).
inline constexpr int32_t ZAVCommandSocketTimeout = ETIMEDOUT;
// The largest count of lines a list answer may announce; a larger count is
// an unknown answer (the list is never sized from the count alone).
inline constexpr int64_t ZAVCommandMaxListLines = 10000000;

class TZAVCommandCommunicator {
 public:
  static constexpr int32_t ConnectTimeoutMs = 3000;
  static constexpr int32_t ReadTimeoutMs = 2000;
  static constexpr int32_t LineTimeMs = 10;  // per announced list line

  explicit TZAVCommandCommunicator(const TZAVCommandChannelConfig &config);
  TZAVCommandCommunicator(const TZAVCommandCommunicator &) = delete;
  TZAVCommandCommunicator &operator=(const TZAVCommandCommunicator &) = delete;
  ~TZAVCommandCommunicator();

  // One request, one answer line. Result 0 or the socket error (errno).
  int32_t SendCommand(const std::string &request, TZAVChannelCommandAnswer &answer);
  // One request, a list answer: the lines (without CR LF) in Lines, only
  // when the answer is zsca_OK; otherwise Lines is empty.
  int32_t SendCommandList(const std::string &request, TZAVChannelCommandAnswer &answer,
                          TZAVChannelCommandAnswerList &lines);

  // The addresses tried, in order ("127.0.0.1", "::1").
  std::vector<std::string> Addresses() const;

  int32_t f_Port = 10023;
  bool f_PreferIPv4 = true;
  TSynapseListenerIPVersions f_IPVersion = ipver_4;

 private:
  int32_t Connect();
  int32_t SendAll(const std::string &data);
  // One line without its CR LF, waiting until Deadline (ms of the monotonic
  // clock). 0, ETIMEDOUT, ECONNRESET (the server closed) or the error.
  int32_t RecvLine(std::string &line, int64_t deadline);
  void Close() noexcept;

  int f_Socket = -1;
  std::string f_Buffer;  // received bytes not yet taken
};

// The milliseconds of the monotonic clock.
int64_t ZAVCommandNowMs();
// Tests: replaces the clock of the communicator's deadlines (null restores
// the monotonic clock).
void ZAVSetCommandClockForTest(int64_t (*clock)());

// A communicator for one request.
int32_t CommandChannelSend(const TZAVCommandChannelConfig &config, const std::string &request,
                           TZAVChannelCommandAnswer &answer);
int32_t CommandChannelSendList(const TZAVCommandChannelConfig &config, const std::string &request,
                               TZAVChannelCommandAnswer &answer, TZAVChannelCommandAnswerList &lines);

// The answer a single answer line maps to (trimmed first): empty
// zsca_NoAnswer, "+..." zsca_OK, a known token, else zsca_Unknown.
TZAVChannelCommandAnswer CommandAnswerFromLine(std::string_view line);

// The exit status of a request and its message: a socket error prints
// What + ": " + the socket error text (16); an answer other than OK prints
// What + ": " + the answer's text (its exit status); OK prints nothing (0).
// Lines go to Out in the named character set, each with LF, then flushed.
int32_t PrintCommandError(TTextFile &out, int32_t socketError, TZAVChannelCommandAnswer answer,
                          std::u16string_view what, const std::u16string &charset);

// The front end's output character set: kind 1 (-u) "UTF-8", else Name.
std::u16string SelectCharsetName(uint8_t kind, const std::u16string &name);

// Writes Text converted to Charset and LF; a write error raises.
void ZAVPrintConverted(TTextFile &out, const std::u16string &charset, std::u16string_view text);
