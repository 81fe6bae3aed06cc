// The output bound end to end: the real server on loopback, five clients
// that log in, send keep-alives and never read, and six that read while
// four of them flood the network with 480-byte text lines (1,200 a second
// in all) and one transmits sound. The non-readers are ended with
// DISCONNECT_BANDWIDTH as soon as their output passes the bound, long
// before the timed check could act (ClientActivityTimeout 30 s); the
// readers get every line and every frame; the server's resident memory
// (VmRSS of /proc/<pid>/status) stays within the documented bound with a
// generous margin.
//
// ZAV_OUTPUT_BOUND_LINES raises the lines each flooder sends (default and
// least 750: two and a half seconds).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qen_zav_svc_context.h"
#include "qen_zav_svc_network_tx.h"
#include "zav_e2e.h"
#include "zav_test_support.h"

// A sanitizer's shadow memory and quarantine grow with everything the
// server allocates: resident memory says nothing about the bound there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureRss = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMeasureRss = false;
#else
constexpr bool kMeasureRss = true;
#endif
#else
constexpr bool kMeasureRss = true;
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNonReaders = 5;
constexpr int kFlooders = 4;      // readers that send text
constexpr int kReaders = kFlooders + 2;  // and one talker, one listener only
constexpr int kTextBytes = 480;
constexpr int kLinesPerSecond = 300;  // per flooder
constexpr int kWaitMs = 20000;
// Settings of the server under test: the default OutputBufferLimit, an
// activity timeout that keeps the timed backlog check out of the test, and
// room for every client from 127.0.0.1.
constexpr int kActivitySec = 30;
constexpr int kOutputBufferLimit = 131072;
const char *const kServerExtra = "ClientActivityTimeout=30\nMaxConnectionsPerAddress=64\n";
// How long after the flood the non-readers must be gone: far less than the
// timed check would take.
constexpr int kCutWaitMs = 5000;

int LinesPerFlooder()
{
  const char *v = std::getenv("ZAV_OUTPUT_BOUND_LINES");
  const int n = v ? std::atoi(v) : 0;
  return n > 750 ? n : 750;
}

// The server's resident memory in KiB, 0 when unknown.
int64_t VmRssKiB(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

std::string Handshake(const std::string &email, const std::string &call)
{
  return "CT:<EA>" + email + "</EA> <VX>2014004</VX> <PW>pw</PW> <ON>" + call +
         "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>Lobby</NT>\r\n";
}

bool SendAll(int fd, const std::string &bytes)
{
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// A loopback connection; RcvBuf > 0 shrinks its receive buffer before the
// connect, so that a client that does not read holds little in the kernel.
int ConnectTo(int port, int rcvBuf)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvBuf > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    // Small segments keep the server's send buffer for it small too.
    const int mss = 536;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  }
  const sockaddr_in a = LoopbackAddr(port);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the two lines of the handshake answer are in; what follows
// them is left in Rest. False on time-out or close.
bool ReadAnswer(int fd, std::string &answer, std::string &rest)
{
  std::string buf;
  const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    const size_t first = buf.find('\n');
    const size_t second = first == std::string::npos ? first : buf.find('\n', first + 1);
    if (second != std::string::npos) {
      answer = buf.substr(0, second + 1);
      rest = buf.substr(second + 1);
      return true;
    }
    if (Clock::now() >= end) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char tmp[4096];
    const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
  }
}

// The text of flooder F's line Seq: an index that the receivers look for,
// padded to 480 bytes.
std::string LineText(int f, int seq)
{
  std::string s = "F" + std::to_string(f) + "-" + std::to_string(seq) + "-";
  s.resize(size_t(kTextBytes), char('a' + (f + seq) % 26));
  return s;
}

std::string SoundFrame(int seq)
{
  std::string s(size_t(ZAVGsmLongBytes), '\0');
  for (int i = 0; i < ZAVGsmLongBytes; ++i) s[size_t(i)] = char((i * 13 + seq * 101 + 7) & 0xFF);
  return s;
}

// A client that reads everything on a thread of its own, while the test
// may send from another.
class Reader {
 public:
  Reader(int index, int lines) : f_Index(index), f_Seen(size_t(kFlooders) * size_t(lines), false) {}
  ~Reader()
  {
    Stop();
    if (f_Fd >= 0) close(f_Fd);
  }

  bool Join(int port)
  {
    f_Fd = ConnectTo(port, 0);
    if (f_Fd < 0) return false;
    const std::string call = "R" + std::to_string(f_Index);
    if (!SendAll(f_Fd, Handshake("r" + std::to_string(f_Index) + "@example.org", call))) return false;
    std::string answer;
    if (!ReadAnswer(f_Fd, answer, f_Buf)) return false;
    f_Thread = std::thread([this] { Run(); });
    return true;
  }
  bool Send(const std::string &bytes) { return SendAll(f_Fd, bytes); }

  void Stop()
  {
    f_Stop.store(true);
    if (f_Thread.joinable()) f_Thread.join();
  }

  // Counters the test polls.
  std::atomic<int> Texts{0}, Duplicates{0}, Frames{0}, Approvals{0}, ListsNamingAll{0};
  std::atomic<bool> Closed{false};
  std::atomic<int> Unparsable{0};
  std::vector<std::string> Calls;       // set before Join: the callsigns of a full list
  std::vector<std::string> FramesSent;  // filled by the talker's sender before each send

  std::mutex FramesLock;

 private:
  void Run()
  {
    char tmp[65536];
    while (!f_Stop.load()) {
      Parse();
      pollfd p{f_Fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(f_Fd, tmp, sizeof tmp, 0);
      if (n <= 0) {
        Closed.store(true);
        return;
      }
      f_Buf.append(tmp, size_t(n));
    }
  }

  void Parse()
  {
    size_t at = 0;
    for (;;) {
      const int32_t n = ZAVServerMessageSize(std::string_view(f_Buf).substr(at));
      if (n < 0) {
        Unparsable.fetch_add(1);
        f_Buf.clear();
        return;
      }
      if (n == 0) break;
      Handle(f_Buf.substr(at, size_t(n)));
      at += size_t(n);
    }
    f_Buf.erase(0, at);
  }

  void Handle(const std::string &m)
  {
    switch (uint8_t(m[0])) {
      case zsm_TextV0: {
        const size_t p = m.find("\r\nF");
        if (p == std::string::npos) return;
        const int f = std::atoi(m.c_str() + p + 3);
        const size_t dash = m.find('-', p + 3);
        const int seq = std::atoi(m.c_str() + dash + 1);
        const size_t k = size_t(f) * (f_Seen.size() / kFlooders) + size_t(seq);
        if (f < 0 || f >= kFlooders || k >= f_Seen.size()) return;
        if (m.compare(p + 2, size_t(kTextBytes), LineText(f, seq)) != 0) return;
        if (f_Seen[k]) {
          Duplicates.fetch_add(1);
        } else {
          f_Seen[k] = true;
          Texts.fetch_add(1);
        }
        return;
      }
      case zsm_SoundLong: {
        std::lock_guard<std::mutex> g(FramesLock);
        for (const std::string &s : FramesSent)
          if (m.compare(3, std::string::npos, s) == 0) {
            Frames.fetch_add(1);
            return;
          }
        return;
      }
      case zsm_TxApproval:
        Approvals.fetch_add(1);
        return;
      case zsm_ListV0: {
        for (const std::string &c : Calls)
          if (m.find("<ON>" + c + "</ON>") == std::string::npos) return;
        ListsNamingAll.fetch_add(1);
        return;
      }
      default:
        return;
    }
  }

  int f_Index;
  int f_Fd = -1;
  std::string f_Buf;
  std::vector<bool> f_Seen;
  std::thread f_Thread;
  std::atomic<bool> f_Stop{false};
};

int Count(const std::string &text, const std::string &needle)
{
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(OutputBoundE2E, NonReadersAreEndedAtTheBoundWhileReadersGetEverything)
{
  const int lines = LinesPerFlooder();
  ZavServerOptions o;
  o.NetworksText = "Lobby\nNet01\n";
  o.ServerExtra = kServerExtra;
  ZavServer srv(o);
  ASSERT_TRUE(srv.StartDebug());

  std::vector<std::string> calls;
  for (int i = 0; i < kReaders; ++i) calls.push_back("R" + std::to_string(i));
  for (int i = 0; i < kNonReaders; ++i) calls.push_back("N" + std::to_string(i));

  // The non-readers: they read their handshake answer and nothing after it.
  std::vector<int> silent;
  for (int i = 0; i < kNonReaders; ++i) {
    const int fd = ConnectTo(srv.ClientPort(), 4096);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    ASSERT_TRUE(SendAll(fd, Handshake("n" + std::to_string(i) + "@example.org", "N" + std::to_string(i))));
    std::string answer, rest;
    ASSERT_TRUE(ReadAnswer(fd, answer, rest)) << "non-reader " << i;
    ASSERT_NE(answer.find("<AL>OK</AL>"), std::string::npos) << answer;
  }
  struct CloseAll {
    std::vector<int> &fds;
    ~CloseAll()
    {
      for (int fd : fds) close(fd);
    }
  } closeSilent{silent};

  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Reader>(i, lines));
    readers.back()->Calls = calls;
    ASSERT_TRUE(readers.back()->Join(srv.ClientPort())) << "reader " << i;
  }
  // Everybody is listed before the flood starts.
  for (auto &r : readers) ASSERT_TRUE(ZavWaitFor([&] { return r->ListsNamingAll.load() > 0; }, kWaitMs));

  const pid_t pid = srv.Pid();
  const int64_t baseKiB = VmRssKiB(pid);
  ASSERT_GT(baseKiB, 0) << "no VmRSS for the server";
  std::atomic<bool> sampling{true};
  std::atomic<int64_t> peakKiB{baseKiB};
  std::thread sampler([&] {
    while (sampling.load()) {
      const int64_t v = VmRssKiB(pid);
      if (v > peakKiB.load()) peakKiB.store(v);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  struct StopSampler {
    std::atomic<bool> &flag;
    std::thread &t;
    ~StopSampler()
    {
      flag.store(false);
      if (t.joinable()) t.join();
    }
  } stopSampler{sampling, sampler};

  // The talker takes the transmitter.
  Reader &talker = *readers[kFlooders];
  ASSERT_TRUE(talker.Send("TX0\r\n"));
  ASSERT_TRUE(ZavWaitFor([&] { return talker.Approvals.load() > 0; }, kWaitMs));

  const auto start = Clock::now();
  std::atomic<int> floodersLeft{kFlooders};
  std::vector<std::thread> flooders;
  for (int f = 0; f < kFlooders; ++f)
    flooders.emplace_back([&, f] {
      for (int seq = 0; seq < lines; ++seq) {
        // Paced: line Seq goes out at Seq / rate seconds.
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(seq) * 1000000 / kLinesPerSecond));
        if (!readers[size_t(f)]->Send("TM:<MS>" + LineText(f, seq) + "</MS>\r\n")) break;
      }
      floodersLeft.fetch_sub(1);
    });

  // Meanwhile: a long frame every 200 ms, and keep-alives of the
  // non-readers every 500 ms.
  std::vector<std::string> framesSent;
  auto nextFrame = start;
  auto nextKeepAlive = start;
  while (floodersLeft.load() > 0) {
    const auto now = Clock::now();
    if (now >= nextFrame) {
      const std::string frame = SoundFrame(int(framesSent.size()));
      framesSent.push_back(frame);
      for (auto &r : readers) {
        std::lock_guard<std::mutex> g(r->FramesLock);
        r->FramesSent.push_back(frame);
      }
      EXPECT_TRUE(talker.Send("TX1\r\n" + frame));
      nextFrame += std::chrono::milliseconds(ZAVSoundLongMs);
    }
    if (now >= nextKeepAlive) {
      for (int fd : silent) SendAll(fd, "P\r\n");
      nextKeepAlive += std::chrono::milliseconds(500);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto &t : flooders) t.join();
  ASSERT_TRUE(talker.Send("RX0\r\n"));

  // Every non-reader was ended, for its bandwidth, before the timed check
  // could have acted: what it has in its receive buffer, then the end.
  const auto cutDeadline = Clock::now() + std::chrono::milliseconds(kCutWaitMs);
  for (int i = 0; i < kNonReaders; ++i) {
    bool closed = false;
    char tmp[65536];
    while (!closed && Clock::now() < cutDeadline) {
      pollfd p{silent[size_t(i)], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(silent[size_t(i)], tmp, sizeof tmp, 0);
      closed = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    }
    EXPECT_TRUE(closed) << "non-reader " << i << " still connected";
  }
  ZavWaitFor([&] { return Count(srv.Output(), "DISCONNECT_BANDWIDTH") >= kNonReaders; }, kCutWaitMs);
  const std::string out = srv.Output();
  EXPECT_EQ(Count(out, "DISCONNECT_BANDWIDTH"), kNonReaders);
  for (int i = 0; i < kNonReaders; ++i) {
    const std::string call = "Call=`N" + std::to_string(i) + "`";
    const size_t at = out.find(call);
    ASSERT_NE(at, std::string::npos) << call << " was not disconnected";
    const size_t lineStart = out.rfind('\n', at);
    EXPECT_NE(out.substr(lineStart, at - lineStart).find(" DISCONNECT_BANDWIDTH "), std::string::npos)
        << out.substr(lineStart, at - lineStart);
  }

  // Every reader gets every line; all but the talker every frame.
  const int expectedTexts = kFlooders * lines;
  for (int i = 0; i < kReaders; ++i) {
    Reader &r = *readers[size_t(i)];
    EXPECT_TRUE(ZavWaitFor([&] { return r.Texts.load() == expectedTexts || r.Closed.load(); }, kWaitMs));
    EXPECT_FALSE(r.Closed.load()) << "reader " << i << " was disconnected";
    EXPECT_EQ(r.Texts.load(), expectedTexts) << "reader " << i;
    EXPECT_EQ(r.Duplicates.load(), 0) << "reader " << i;
    EXPECT_EQ(r.Unparsable.load(), 0) << "reader " << i;
    if (i == kFlooders) continue;
    EXPECT_TRUE(ZavWaitFor([&] { return r.Frames.load() == int(framesSent.size()); }, kWaitMs));
    EXPECT_EQ(r.Frames.load(), int(framesSent.size())) << "reader " << i;
  }

  sampling.store(false);
  sampler.join();
  // The output buffer of one connection holds at most twice its bound (two
  // blocks, neither grown past it). Twice that for each non-reader and
  // 16 MiB for everything else (the flood's queue records, the readers'
  // short backlogs, the allocator) is the generous margin the resident
  // memory must stay under.
  const int64_t listBytes = int64_t(kReaders + kNonReaders) * 200;
  const int64_t bound = ZAVClientOutputBound(
      kOutputBufferLimit, int64_t(kActivitySec) * ZAVTimedLimitBytesPerSecond + 3 * listBytes, listBytes);
  const int64_t marginKiB = (int64_t(kNonReaders) * 4 * bound) / 1024 + 16 * 1024;
  if (kMeasureRss) {
    EXPECT_LT(peakKiB.load() - baseKiB, marginKiB)
        << "resident memory grew from " << baseKiB << " KiB to " << peakKiB.load() << " KiB";
  }
  std::cerr << "VmRSS " << baseKiB << " KiB at the start, peak " << peakKiB.load() << " KiB; margin " << marginKiB
            << " KiB; " << framesSent.size() << " frames, " << expectedTexts << " lines\n";
}

}  // namespace
