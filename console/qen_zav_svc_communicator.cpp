/*
 * Sends one request to the running server over loopback TCP and reads its answer. A communicator
 * picks the loopback addresses to try from the configured IP version, connects without blocking
 * under a timeout, writes the whole request and reads CR/LF or LF lines through its own buffer.
 * Each Send call connects, talks and closes, so an instance holds a socket only during a call. A
 * single answer is '+' or an error token; a list answer is "+count" followed by that many lines.
 * All waits use one monotonic millisecond clock that a test can replace, and the print helpers
 * convert text into the chosen charset before writing it.
 */
#include "qen_zav_svc_communicator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qen_ansi_unicode_converter.h"
#include "qen_fileutils.h"
#include "qen_sock.h"
#include "qen_types.h"

namespace {
// Atomic so that a test may install a clock from another thread; null means CLOCK_MONOTONIC is
// used.
std::atomic<int64_t (*)()> TestClock{nullptr};
}  // namespace

void ZAVSetCommandClockForTest(int64_t (*clock)()) { TestClock.store(clock); }

int64_t ZAVCommandNowMs()
{
  if (auto c = TestClock.load()) return c();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, tv_sec 5 and tv_nsec 250000000 give 5250 ms.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Waits for Events on Fd until Deadline: 0 ready, ETIMEDOUT, or the error.
int32_t WaitFor(int fd, short events, int64_t deadline)
{
  for (;;) {
    const int64_t left = deadline - ZAVCommandNowMs();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    // Each poll lasts at most 60000 ms; a 0 result loops and measures the time left again, so the
    // deadline is always judged by ZAVCommandNowMs, the test clock included.
    const int r = poll(&p, 1, int(left > 60000 ? 60000 : left));
    if (r > 0) return 0;
    if (r == 0) continue;
    if (errno == EINTR) continue;
    return errno;
  }
}

}  // namespace

TZAVCommandCommunicator::TZAVCommandCommunicator(const TZAVCommandChannelConfig &config)
    : f_Port(config.CommandPort), f_IPVersion(config.CommandIPVersion)
{
  // Only ipver_46 consults the configured preference; for a single version the flag just records
  // whether that version is 4.
  f_PreferIPv4 = config.CommandIPVersion == ipver_46 ? config.CommandPreferIPv4 : config.CommandIPVersion == ipver_4;
}

TZAVCommandCommunicator::~TZAVCommandCommunicator() { Close(); }

// Socket set to -1, so a second call does nothing further. Clearing the buffer keeps bytes left
// over from one exchange out of the next.
void TZAVCommandCommunicator::Close() noexcept
{
  if (f_Socket >= 0) close(f_Socket);
  f_Socket = -1;
  f_Buffer.clear();
}

std::vector<std::string> TZAVCommandCommunicator::Addresses() const
{
  switch (f_IPVersion) {
    case ipver_4:
      return {"127.0.0.1"};
    case ipver_6:
      return {"::1"};
    default:
      if (f_PreferIPv4) return {"127.0.0.1", "::1"};
      return {"::1", "127.0.0.1"};
  }
}

int32_t TZAVCommandCommunicator::Connect()
{
  // Holds the failure of the last address tried, which is what the caller sees when all addresses
  // fail.
  int32_t err = ECONNREFUSED;
  for (const std::string &addr : Addresses()) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family;
    // An address containing ':' is taken as IPv6.
    if (addr.find(':') == std::string::npos) {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(uint16_t(f_Port));
      inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
      len = sizeof *a;
      family = AF_INET;
    } else {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(uint16_t(f_Port));
      inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
      len = sizeof *a;
      family = AF_INET6;
    }
    // Non-blocking, so connect can be bounded by ConnectTimeoutMs instead of the system's timeout.
    const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (s < 0) {
      err = errno;
      continue;
    }
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r = connect(s, reinterpret_cast<sockaddr *>(&ss), len);
    // An in-progress connect is finished by waiting for writability and then reading SO_ERROR for
    // the real result; the wait itself may give ETIMEDOUT.
    if (r != 0 && errno == EINPROGRESS) {
      r = WaitFor(s, POLLOUT, ZAVCommandNowMs() + ConnectTimeoutMs);
      if (r == 0) {
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        r = soerr;
      }
    } else if (r != 0) {
      r = errno;
    }
    // The first address that connects is kept and the rest are not tried.
    if (r == 0) {
      f_Socket = s;
      return 0;
    }
    err = r;
    close(s);
  }
  return err;
}

int32_t TZAVCommandCommunicator::SendAll(const std::string &data)
{
  size_t done = 0;
  // One deadline covers the whole request, not each partial send.
  const int64_t deadline = ZAVCommandNowMs() + ReadTimeoutMs;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal; a 0 result
    // is also reported as EPIPE.
    const ssize_t n = send(f_Socket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int32_t w = WaitFor(f_Socket, POLLOUT, deadline);
      if (w != 0) return w;
      continue;
    }
    return n < 0 ? errno : EPIPE;
  }
  return 0;
}

int32_t TZAVCommandCommunicator::RecvLine(std::string &line, int64_t deadline)
{
  // A line longer than this is not an answer of ours.
  constexpr size_t MaxLine = 1 << 20;
  for (;;) {
    const size_t lf = f_Buffer.find('\n');
    if (lf != std::string::npos) {
      size_t end = lf;
      // Accepts both "\r\n" and "\n" endings; bytes after the LF stay buffered for the next call.
      if (end > 0 && f_Buffer[end - 1] == '\r') --end;
      line.assign(f_Buffer, 0, end);
      f_Buffer.erase(0, lf + 1);
      return 0;
    }
    // Checked only when no LF is buffered, so the buffer may pass the limit by up to one 4096-byte
    // read.
    if (f_Buffer.size() > MaxLine) return EMSGSIZE;
    char buf[4096];
    const ssize_t n = recv(f_Socket, buf, sizeof buf, 0);
    if (n > 0) {
      f_Buffer.append(buf, size_t(n));
      continue;
    }
    // The peer closing before a full line arrives is ECONNRESET, even if part of a line is
    // buffered.
    if (n == 0) return ECONNRESET;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const int32_t w = WaitFor(f_Socket, POLLIN, deadline);
    if (w != 0) return w;
  }
}

TZAVChannelCommandAnswer CommandAnswerFromLine(std::string_view line)
{
  const std::string_view t = CommandTrimBytes(line);
  // A blank line means no answer; any line starting with '+' counts as OK whatever follows.
  if (t.empty()) return zsca_NoAnswer;
  if (t[0] == '+') return zsca_OK;
  TZAVChannelCommandAnswer a;
  if (CommandAnswerFromToken(t, a)) return a;
  return zsca_Unknown;
}

int32_t TZAVCommandCommunicator::SendCommand(const std::string &request, TZAVChannelCommandAnswer &answer)
{
  int32_t err = Connect();
  if (err != 0) return err;
  err = SendAll(request);
  std::string line;
  if (err == 0) err = RecvLine(line, ZAVCommandNowMs() + ReadTimeoutMs);
  // Answer is written only when the exchange succeeded; on a socket error it is left as the caller
  // set it.
  if (err == 0) answer = CommandAnswerFromLine(line);
  Close();
  return err;
}

int32_t TZAVCommandCommunicator::SendCommandList(const std::string &request, TZAVChannelCommandAnswer &answer,
                                                 TZAVChannelCommandAnswerList &lines)
{
  lines.clear();
  int32_t err = Connect();
  if (err != 0) return err;
  err = SendAll(request);
  std::string first;
  if (err == 0) err = RecvLine(first, ZAVCommandNowMs() + ReadTimeoutMs);
  if (err != 0) {
    Close();
    return err;
  }
  const std::string_view t = CommandTrimBytes(first);
  int64_t n = 0;
  if (t.empty()) {
    answer = zsca_NoAnswer;
  } else if (t[0] == '-') {
    if (!CommandAnswerFromToken(t, answer)) answer = zsca_Unknown;
  } else if (t[0] != '+' || !TryBufToInt64(t.data(), int32_t(t.size()), n) || n < 0 ||
             n > ZAVCommandMaxListLines) {
    answer = zsca_Unknown;
  } else {
    answer = zsca_OK;
    // The deadline counts from the count line; the list grows as lines
    // arrive, so a large count costs nothing until its lines come.
    const int64_t deadline = ZAVCommandNowMs() + n * LineTimeMs + ReadTimeoutMs;
    for (int64_t i = 0; i < n; ++i) {
      // A timeout between lines gives zsca_AnswerTimeout with error 0, while a RecvLine failure
      // returns its error. Either way the lines read so far are dropped.
      if (ZAVCommandNowMs() >= deadline) {
        answer = zsca_AnswerTimeout;
        lines.clear();
        break;
      }
      std::string line;
      err = RecvLine(line, deadline);
      if (err != 0) {
        lines.clear();
        break;
      }
      lines.push_back(std::move(line));
    }
  }
  Close();
  return err;
}

int32_t CommandChannelSend(const TZAVCommandChannelConfig &config, const std::string &request,
                           TZAVChannelCommandAnswer &answer)
{
  // A communicator per request, so no connection or buffered bytes outlive the call.
  TZAVCommandCommunicator c(config);
  return c.SendCommand(request, answer);
}

int32_t CommandChannelSendList(const TZAVCommandChannelConfig &config, const std::string &request,
                               TZAVChannelCommandAnswer &answer, TZAVChannelCommandAnswerList &lines)
{
  TZAVCommandCommunicator c(config);
  return c.SendCommandList(request, answer, lines);
}

std::u16string SelectCharsetName(uint8_t kind, const std::u16string &name)
{
  // Kind 1 forces UTF-8; any other kind uses the given name.
  return kind == 1 ? std::u16string(u"UTF-8") : name;
}

void ZAVPrintConverted(TTextFile &out, const std::u16string &charset, std::u16string_view text)
{
  TAnsiUnicodeConverter conv;
  conv.AttachContext(GetConverterContext());
  conv.SetCharset(charset);
  std::string bytes = conv.UnicodeToAnsi(text);
  bytes.push_back('\n');
  // Unlike PrintCommandError, the text is not flushed here.
  TextFileCheckWriteError(out.Write(bytes), out);
}

int32_t PrintCommandError(TTextFile &out, int32_t socketError, TZAVChannelCommandAnswer answer,
                          std::u16string_view what, const std::u16string &charset)
{
  TAnsiUnicodeConverter conv;
  conv.AttachContext(GetConverterContext());
  conv.SetCharset(charset);
  std::u16string text;
  int32_t status;
  // A socket error takes precedence over the answer and gives status 16. An OK answer with no
  // socket error prints nothing and returns 0.
  if (socketError != 0) {
    text = std::u16string(what) + u": " + SocketErrorText(socketError, SocketSystemErrorTextU(socketError));
    status = 16;
  } else if (answer != zsca_OK) {
    text = std::u16string(what) + u": " + std::u16string(CommandAnswerText(answer));
    status = CommandAnswerExitCode(answer);
  } else {
    return 0;
  }
  std::string bytes = conv.UnicodeToAnsi(text);
  bytes.push_back('\n');
  TextFileCheckWriteError(out.Write(bytes), out);
  // Flushed so that the message is out before the caller exits with the status.
  TextFileCheckWriteError(out.Flush(), out);
  return status;
}
