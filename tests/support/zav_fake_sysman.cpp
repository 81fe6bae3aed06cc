/*
 * Runs a scripted loopback TCP peer on its own thread. The constructor opens a listener and starts
 * Run, which polls for a new connection and for input, splits the input into lines at LF and
 * passes each line to HandleLine under f_Lock. HandleLine records the line and moves f_State from
 * registration through the challenge check and the first ping to operating, where client requests
 * are answered from the queue, from the default, or later through f_Delayed. The test thread's
 * setters and actions share this state through f_Lock or atomics, and the observers poll the
 * recorded lines and counters. A new connection replaces the old one and restarts the state at
 * registration.
 */
#include "zav_fake_sysman.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "qen_zav_utils.h"
#include "zav_test_support.h"

namespace {

int64_t NowMs()
{
  // The steady clock is used so that recorded times and due times do not jump when the wall clock
  // is changed.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ZavFakeSysMan::ZavFakeSysMan()
{
  f_Start = NowMs();
  // ListenLoopback writes the port the system picked into f_Port, which Port() reports.
  f_Listen = ListenLoopback(4, f_Port);
  // The thread starts last, so Run sees f_Start and f_Listen already set.
  f_Thread = std::thread([this] { Run(); });
}

ZavFakeSysMan::~ZavFakeSysMan()
{
  // The stop flag is set and the thread joined before the sockets close, so Run never polls or
  // reads a descriptor closed under it; it notices the flag within its 5 or 20 ms poll timeout.
  f_Stop.store(true);
  if (f_Thread.joinable()) f_Thread.join();
  std::lock_guard<std::mutex> lock(f_Lock);
  if (f_Conn >= 0) close(f_Conn);
  if (f_Listen >= 0) close(f_Listen);
}

void ZavFakeSysMan::SetCode(int code)
{
  std::lock_guard<std::mutex> lock(f_Lock);
  f_Code = code;
}

void ZavFakeSysMan::SetMEF(const std::string &mef)
{
  std::lock_guard<std::mutex> lock(f_Lock);
  f_MEF = mef;
}

void ZavFakeSysMan::SetChallenge(const std::string &kp)
{
  std::lock_guard<std::mutex> lock(f_Lock);
  f_KP = kp;
}

void ZavFakeSysMan::QueueAnswer(const std::string &line)
{
  std::lock_guard<std::mutex> lock(f_Lock);
  f_Answers.push_back(line);
}

void ZavFakeSysMan::SetDefaultAnswer(const std::string &line)
{
  std::lock_guard<std::mutex> lock(f_Lock);
  f_Default = line;
}

void ZavFakeSysMan::SetAnswerPings(bool on)
{
  std::lock_guard<std::mutex> lock(f_Lock);
  f_AnswerPings = on;
}

void ZavFakeSysMan::SetStopReading(bool on) { f_StopReading.store(on); }

void ZavFakeSysMan::SetAnswerDelay(int ms)
{
  f_AnswerDelayMs.store(ms);
}

void ZavFakeSysMan::SendDueAnswers()
{
  const int64_t now = NowMs();
  while (!f_Delayed.empty() && f_Delayed.front().Due <= now) {
    // An answer queued on an earlier connection is dropped, not written to the new one: after a
    // reconnect f_Connections is 2, so an entry stamped 1 is popped unsent.
    if (f_Delayed.front().Connection == f_Connections.load()) {
      Write(f_Delayed.front().Bytes);
      ++f_AnswersSent;
    }
    f_Delayed.pop_front();
  }
}

bool ZavFakeSysMan::SendRaw(const std::string &bytes)
{
  std::lock_guard<std::mutex> lock(f_Lock);
  return Write(bytes);
}

void ZavFakeSysMan::CloseConnection()
{
  std::lock_guard<std::mutex> lock(f_Lock);
  CloseLocked();
}

bool ZavFakeSysMan::SendRawAndClose(const std::string &bytes)
{
  std::lock_guard<std::mutex> lock(f_Lock);
  // Returns false with no connection, before anything is written or closed.
  if (f_Conn < 0) return false;
  const bool sent = Write(bytes);
  CloseLocked();
  return sent;
}

std::vector<ZavFakeSysManLine> ZavFakeSysMan::Lines() const
{
  std::lock_guard<std::mutex> lock(f_Lock);
  return f_Lines;
}

std::vector<std::string> ZavFakeSysMan::LinesWith(const std::string &prefix) const
{
  std::vector<std::string> r;
  std::lock_guard<std::mutex> lock(f_Lock);
  // A line shorter than the prefix compares unequal, and an empty prefix matches every line.
  for (const auto &l : f_Lines)
    if (l.Line.compare(0, prefix.size(), prefix) == 0) r.push_back(l.Line);
  return r;
}

bool ZavFakeSysMan::WaitForLine(const std::string &prefix, int timeoutMs, size_t count) const
{
  const int64_t end = NowMs() + timeoutMs;
  for (;;) {
    if (LinesWith(prefix).size() >= count) return true;
    if (NowMs() >= end) return false;
    // poll with no descriptors serves as a 10 ms sleep between checks.
    poll(nullptr, 0, 10);
  }
}

bool ZavFakeSysMan::WaitForAck(int timeoutMs) const
{
  const int64_t end = NowMs() + timeoutMs;
  for (;;) {
    // This is reread each round, so a reconnect raises the bar: with 2 connections, f_Acked must
    // reach 2, meaning the second connection also got its first F.
    const int want = f_Connections.load();
    if (want > 0 && f_Acked.load() >= want) return true;
    if (NowMs() >= end) return false;
    poll(nullptr, 0, 10);
  }
}

bool ZavFakeSysMan::Write(const std::string &bytes)
{
  // A partial send counts as failure, and MSG_NOSIGNAL keeps a peer that has gone away from
  // raising SIGPIPE.
  return f_Conn >= 0 && send(f_Conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

void ZavFakeSysMan::CloseLocked()
{
  if (f_Conn >= 0) close(f_Conn);
  f_Conn = -1;
  // Dropping the buffered partial line keeps it from being prefixed to the next connection's
  // input.
  f_In.clear();
}

// Called with f_Lock held.
void ZavFakeSysMan::HandleLine(const std::string &line)
{
  // Every line is recorded, including those the current state ignores.
  f_Lines.push_back({NowMs() - f_Start, f_Connections.load(), line});
  switch (f_State) {
    case 0:
      // Example: with code 0, MEF "8" and the default challenge, the answer is
      // "<AL>0</AL><MEF>8</MEF><KP>12345678</KP>" followed by CR LF.
      if (line.compare(0, 3, "SC:") != 0) return;
      {
        std::string a = "<AL>" + std::to_string(f_Code) + "</AL>";
        if (!f_MEF.empty()) a += "<MEF>" + f_MEF + "</MEF>";
        a += "<KP>" + f_KP + "</KP>\r\n";
        Write(a);
        // A non-zero code stays in registration, so a later "SC:" line is answered again.
        f_State = f_Code == 0 ? 1 : 0;
      }
      return;
    case 1: {
      std::string want;
      // Whatever line comes next counts as the challenge answer. It is good only when
      // ZAVCalcKPAnswer succeeds and matches exactly, and the state advances either way.
      if (ZAVCalcKPAnswer(f_KP, want) && line == want)
        ++f_GoodKP;
      else
        ++f_BadKP;
      f_State = 2;
      return;
    }
    case 2:
      if (line == "P") {
        Write("F\r\n");
        f_State = 3;
        ++f_Acked;
      }
      return;
    default:
      if (line == "P") {
        if (f_AnswerPings) Write("F\r\n");
        return;
      }
      // A queued answer takes precedence over the default. An empty answer sends nothing, but the
      // queue entry is still used up.
      if (line.compare(0, 3, "CC:") == 0 || line.compare(0, 3, "ZC:") == 0) {
        std::string a = f_Default;
        if (!f_Answers.empty()) {
          a = f_Answers.front();
          f_Answers.pop_front();
        }
        if (a.empty()) return;
        if (f_AnswerDelayMs.load() > 0)
          f_Delayed.push_back({NowMs() + f_AnswerDelayMs.load(), f_Connections.load(), a + "\r\n"});
        else {
          Write(a + "\r\n");
          ++f_AnswersSent;
        }
      }
      return;
  }
}

void ZavFakeSysMan::Run()
{
  while (!f_Stop.load()) {
    pollfd p[2];
    int n = 0;
    p[n++] = {f_Listen, POLLIN, 0};
    int conn;
    {
      std::lock_guard<std::mutex> lock(f_Lock);
      conn = f_Conn;
    }
    // While reading is stopped, the connection is not polled, so incoming data stays in the kernel
    // buffers.
    if (conn >= 0 && !f_StopReading.load()) p[n++] = {conn, POLLIN, 0};
    // The timeout is shorter while answers are delayed, so a due answer goes out within about 5
    // ms.
    const int ready = poll(p, nfds_t(n), f_AnswerDelayMs.load() > 0 ? 5 : 20);
    {
      std::lock_guard<std::mutex> lock(f_Lock);
      // This runs every round, even on timeout, because delayed answers have no descriptor to wake
      // poll.
      SendDueAnswers();
    }
    if (ready <= 0) continue;
    if (p[0].revents & POLLIN) {
      const int c = accept4(f_Listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard<std::mutex> lock(f_Lock);
        if (f_Conn >= 0) close(f_Conn);
        f_Conn = c;
        f_State = 0;
        f_In.clear();
        ++f_Connections;
      }
      // A round that accepts does not read; pending input is taken on the next round.
      continue;
    }
    if (n > 1 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      const ssize_t r = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
      std::lock_guard<std::mutex> lock(f_Lock);
      // recv ran without the lock, so the test thread may have closed or replaced the connection
      // meanwhile; such bytes are discarded.
      if (conn != f_Conn) continue;
      if (r <= 0) {
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        close(f_Conn);
        f_Conn = -1;
        continue;
      }
      f_In.append(buf, size_t(r));
      size_t at;
      // Example: with f_In "P\r\nCC:1", "P" is handled, and "CC:1" waits for its newline.
      while ((at = f_In.find('\n')) != std::string::npos) {
        std::string line = f_In.substr(0, at);
        f_In.erase(0, at + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        HandleLine(line);
      }
    }
  }
}
