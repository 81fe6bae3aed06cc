// Transmitting end to end: the real server on loopback, clients that take
// the transmitter, send long and short frames and let go, and listeners
// that must receive the frames byte for byte. One test sends real GSM sound
// made with sox and has sox decode what a listener received.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qen_zav_svc_network_tx.h"
#include "zav_e2e.h"

namespace {

constexpr int kWaitMs = 10000;

// One client of the server and the messages it receives.
class TxPeer {
 public:
  // Connects, sends the handshake line and reads its two-line answer.
  bool Join(int port, const std::string &email, const std::string &call, const std::string &net, int cef = 0)
  {
    if (!f_Tcp.Connect(port)) return Fail("connect");
    std::string line = "CT:<EA>" + email + "</EA> <VX>2014004</VX> <PW>pw</PW> <ON>" + call +
                       "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>" + net + "</NT>";
    if (cef != 0) line += " <CEF>" + std::to_string(cef) + "</CEF>";
    if (!f_Tcp.SendLine(line)) return Fail("send handshake");
    std::string version, tags;
    if (!f_Tcp.ReadLine(version, kWaitMs) || !f_Tcp.ReadLine(tags, kWaitMs)) return Fail("handshake answer");
    Answer = version + "\n" + tags;
    return true;
  }

  bool SendLine(const std::string &line) { return f_Tcp.SendLine(line); }
  bool Send(const std::string &bytes) { return f_Tcp.Send(bytes); }

  // The next whole message, waiting at most TimeoutMs.
  bool Next(std::string &msg, int timeoutMs)
  {
    for (;;) {
      const int32_t n = ZAVServerMessageSize(f_Buf);
      if (n < 0) return Fail("unparsable message of kind " + std::to_string(int(uint8_t(f_Buf[0]))));
      if (n > 0) {
        msg = f_Buf.substr(0, size_t(n));
        f_Buf.erase(0, size_t(n));
        return true;
      }
      const std::string more = f_Tcp.ReadAvailable(timeoutMs);
      if (more.empty()) return false;
      f_Buf += more;
    }
  }

  // Skips messages until one satisfies Want; false after TimeoutMs.
  bool WaitFor(const std::function<bool(const std::string &)> &want, std::string &msg, int timeoutMs = kWaitMs)
  {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
      while (Next(msg, 100))
        if (want(msg)) return true;
      if (!f_Error.empty()) return false;
    }
    return false;
  }
  bool WaitKind(uint8_t kind, std::string &msg, int timeoutMs = kWaitMs)
  {
    return WaitFor([kind](const std::string &m) { return uint8_t(m[0]) == kind; }, msg, timeoutMs);
  }

  std::string Answer;
  const std::string &Error() const { return f_Error; }

 private:
  bool Fail(const std::string &what)
  {
    f_Error = what;
    return false;
  }
  ZavTcpClient f_Tcp;
  std::string f_Buf;
  std::string f_Error;
};

uint8_t Kind(const std::string &m) { return uint8_t(m[0]); }
uint16_t Pos(const std::string &m) { return uint16_t((uint8_t(m[1]) << 8) | uint8_t(m[2])); }

// A classic client list (0x03) that names every one of Calls.
bool ListNames(const std::string &m, const std::vector<std::string> &calls)
{
  if (Kind(m) != zsm_ListV0) return false;
  for (const std::string &c : calls)
    if (m.find("<ON>" + c + "</ON>") == std::string::npos) return false;
  return true;
}

// The client count (0x82) that reaches N.
bool CountIs(const std::string &m, int n) { return Kind(m) == zsm_ClientCount && m.substr(1) == std::to_string(n) + "\r\n"; }

std::string Frame(int32_t len, int seed)
{
  std::string s(size_t(len), '\0');
  // Every byte value, line ends included.
  for (int32_t i = 0; i < len; ++i) s[size_t(i)] = char((i * 7 + seed) & 0xFF);
  return s;
}

// The server of these tests: refusals are answered (ExplicitTxReject).
ZavServerOptions TxOptions()
{
  ZavServerOptions o;
  o.NetworksText = "Lobby\nNet01\n";
  o.ServerExtra = "ExplicitTxReject=1\n";
  return o;
}

// Three listed clients of Net01 with the classic list.
class TransmitE2E : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(Srv.StartDebug());
    ASSERT_TRUE(A.Join(Srv.ClientPort(), "a@example.org", "AAA", "Net01")) << A.Error();
    ASSERT_TRUE(B.Join(Srv.ClientPort(), "b@example.org", "BBB", "Net01")) << B.Error();
    ASSERT_TRUE(C.Join(Srv.ClientPort(), "c@example.org", "CCC", "Net01")) << C.Error();
    std::string m;
    for (TxPeer *p : {&A, &B, &C})
      ASSERT_TRUE(p->WaitFor([](const std::string &x) { return ListNames(x, {"AAA", "BBB", "CCC"}); }, m))
          << "no list naming all three; " << p->Answer;
  }
  ZavServer Srv{TxOptions()};
  TxPeer A, B, C;
};

TEST_F(TransmitE2E, OneHolderItsLongFramesReachTheOthersUnchanged)
{
  std::string m;
  ASSERT_TRUE(A.SendLine("TX0"));
  ASSERT_TRUE(A.WaitKind(zsm_TxApproval, m));
  const uint16_t posA = Pos(m);

  const std::string gsm = Frame(ZAVGsmLongBytes, 1);
  ASSERT_TRUE(A.Send("TX1\r\n" + gsm));
  // Silence filled in for a slow start would carry the silence block; wait
  // for the frame itself.
  const auto isFrame = [&](const std::string &x) { return Kind(x) == zsm_SoundLong && x.substr(3) == gsm; };
  ASSERT_TRUE(B.WaitFor(isFrame, m));
  EXPECT_EQ(Pos(m), posA);
  ASSERT_TRUE(C.WaitFor(isFrame, m));
  EXPECT_EQ(Pos(m), posA);

  // B asks while A holds: refused with the single byte 0x00.
  ASSERT_TRUE(B.SendLine("TX0"));
  ASSERT_TRUE(B.WaitFor([](const std::string &x) { return Kind(x) == zsm_KeepAlive || Kind(x) == zsm_TxApproval; },
                        m));
  EXPECT_EQ(m, std::string(1, '\0'));

  // A lets go: the others hear the end, and C may take the transmitter.
  ASSERT_TRUE(A.SendLine("RX0"));
  ASSERT_TRUE(C.WaitKind(zsm_KeepAlive, m));
  ASSERT_TRUE(C.SendLine("TX0"));
  ASSERT_TRUE(C.WaitKind(zsm_TxApproval, m));
  const std::string second = Frame(ZAVGsmLongBytes, 2);
  ASSERT_TRUE(C.Send("TX1\r\n" + second));
  ASSERT_TRUE(A.WaitFor([&](const std::string &x) { return Kind(x) == zsm_SoundLong && x.substr(3) == second; }, m));
  ASSERT_TRUE(C.SendLine("RX0"));
}

TEST(TransmitE2EShort, ShortFramesReachShortFrameClientsAndAssembledTheLongOnes)
{
  ZavServer srv(TxOptions());
  ASSERT_TRUE(srv.StartDebug());
  // Short frames with the COUNT list format (ShortFrames 0x10 + COUNT 2).
  const int cef = 0x10 | 2;
  TxPeer talker, shortL, other, longL;
  ASSERT_TRUE(talker.Join(srv.ClientPort(), "t@example.org", "TTT", "Lobby", cef)) << talker.Error();
  ASSERT_TRUE(shortL.Join(srv.ClientPort(), "s@example.org", "SSS", "Lobby", cef)) << shortL.Error();
  ASSERT_TRUE(other.Join(srv.ClientPort(), "o@example.org", "OOO", "Lobby", cef)) << other.Error();
  ASSERT_TRUE(longL.Join(srv.ClientPort(), "l@example.org", "LLL", "Lobby")) << longL.Error();
  std::string m;
  for (TxPeer *p : {&talker, &shortL, &other})
    ASSERT_TRUE(p->WaitFor([](const std::string &x) { return CountIs(x, 4); }, m));
  ASSERT_TRUE(longL.WaitFor([](const std::string &x) { return ListNames(x, {"TTT", "SSS", "OOO", "LLL"}); }, m));

  ASSERT_TRUE(talker.SendLine("TX0"));
  ASSERT_TRUE(talker.WaitKind(zsm_TxApproval, m));
  const uint16_t pos = Pos(m);
  // A second short-frame client asking meanwhile is refused.
  ASSERT_TRUE(other.SendLine("TX0"));
  ASSERT_TRUE(other.WaitFor(
      [](const std::string &x) { return Kind(x) == zsm_KeepAlive || Kind(x) == zsm_TxApproval; }, m));
  EXPECT_EQ(m, std::string(1, '\0'));

  std::string blocks;
  for (int i = 0; i < ZAVShortBlocksPerLong; ++i) {
    const std::string gsm = Frame(ZAVGsmShortBytes, 10 + i);
    blocks += gsm;
    ASSERT_TRUE(talker.Send("TX8\r\n" + gsm));
    for (TxPeer *p : {&shortL, &other}) {
      ASSERT_TRUE(p->WaitFor([&](const std::string &x) { return Kind(x) == zsm_SoundShort && x.substr(3) == gsm; }, m))
          << "short frame " << i;
      EXPECT_EQ(Pos(m), pos);
    }
  }
  // The long-frame client hears the five as one long frame.
  ASSERT_TRUE(longL.WaitFor([&](const std::string &x) { return Kind(x) == zsm_SoundLong && x.substr(3) == blocks; }, m));
  EXPECT_EQ(Pos(m), pos);
  ASSERT_TRUE(talker.SendLine("RX0"));
  ASSERT_TRUE(other.WaitKind(zsm_KeepAlive, m));
}

// ---------------------------------------------------------------------------
// Real GSM sound through the server, decoded by sox.

// Runs a program from an argument vector (no shell), output discarded; its
// exit status, -1 when it could not run.
int RunProgram(const std::vector<std::string> &args)
{
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string &path, const std::string &bytes)
{
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

uint32_t Le32(const std::string &s, size_t at)
{
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

void PutLe32(std::string &s, size_t at, uint32_t v)
{
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// The offset of the "data" chunk's bytes in a WAV file (0: none).
size_t WavDataOffset(const std::string &wav, uint32_t &size)
{
  size_t at = 12;
  while (at + 8 <= wav.size()) {
    const uint32_t len = Le32(wav, at + 4);
    if (wav.compare(at, 4, "data") == 0) {
      size = len;
      return at + 8;
    }
    at += 8 + len + (len & 1);
  }
  return 0;
}

TEST_F(TransmitE2E, RealGsmSoundDecodesAfterTheRelay)
{
  if (RunProgram({"sox", "--version"}) != 0) GTEST_SKIP() << "sox is not installed (packages sox libsox-fmt-all)";
  const std::string dir = Srv.Dir();
  const std::string src = dir + "/tone.wav", got = dir + "/relayed.wav";
  // Two seconds of a tone as WAV with GSM encoding: 65-byte blocks of
  // 40 ms, five of them per long frame.
  ASSERT_EQ(RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-e", "gsm-full-rate", src, "synth", "2", "sine",
                        "440"}),
            0);
  const std::string wav = ReadFile(src);
  uint32_t dataSize = 0;
  const size_t data = WavDataOffset(wav, dataSize);
  ASSERT_GT(data, 0u);
  const size_t frames = dataSize / size_t(ZAVGsmLongBytes);
  ASSERT_GE(frames, 5u);

  std::string m;
  ASSERT_TRUE(A.SendLine("TX0"));
  ASSERT_TRUE(A.WaitKind(zsm_TxApproval, m));
  std::string received;
  for (size_t i = 0; i < frames; ++i) {
    const std::string gsm = wav.substr(data + i * size_t(ZAVGsmLongBytes), size_t(ZAVGsmLongBytes));
    ASSERT_TRUE(A.Send("TX1\r\n" + gsm));
    ASSERT_TRUE(B.WaitFor([&](const std::string &x) { return Kind(x) == zsm_SoundLong && x.substr(3) == gsm; }, m))
        << "frame " << i;
    received += m.substr(3);
  }
  ASSERT_TRUE(A.SendLine("RX0"));

  // What B heard, under the original file's header.
  std::string out = wav.substr(0, data) + received;
  PutLe32(out, 4, uint32_t(out.size() - 8));
  PutLe32(out, data - 4, uint32_t(received.size()));
  WriteFile(got, out);
  const std::string pcmSrc = dir + "/tone.raw", pcmGot = dir + "/relayed.raw";
  ASSERT_EQ(RunProgram({"sox", got, "-t", "raw", "-e", "signed-integer", "-b", "16", pcmGot}), 0);
  // The same sound as the source's first frames.
  std::string trimmed = wav.substr(0, data) + wav.substr(data, received.size());
  PutLe32(trimmed, 4, uint32_t(trimmed.size() - 8));
  PutLe32(trimmed, data - 4, uint32_t(received.size()));
  WriteFile(src, trimmed);
  ASSERT_EQ(RunProgram({"sox", src, "-t", "raw", "-e", "signed-integer", "-b", "16", pcmSrc}), 0);
  const std::string a = ReadFile(pcmSrc), b = ReadFile(pcmGot);
  EXPECT_EQ(b.size(), frames * 1600 * 2);  // 200 ms of 8 kHz 16-bit samples per frame
  EXPECT_TRUE(a == b) << "decoded sound differs";
  EXPECT_NE(b.find_first_not_of('\0'), std::string::npos) << "decoded to silence";
}

}  // namespace
