#include "zav_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qen_utf8.h"

// ---------------------------------------------------------------------------
// Files and directories

std::string SourcePath(const std::string &relative)
{
  return std::string(ZAV_TEST_SOURCE_DIR) + "/" + relative;
}

bool WriteFile(const std::string &path, const std::string &bytes)
{
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  f.close();
  return !f.fail();
}

std::string ReadFile(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ScratchDir::ScratchDir(const std::string &tag, const std::string &parent)
{
  std::string tmpl = parent + "/" + tag + "_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  f_Path = tmpl;
}

ScratchDir::~ScratchDir()
{
  std::error_code ec;
  std::filesystem::remove_all(f_Path, ec);
}

std::string ScratchDir::Write(const std::string &name, const std::string &bytes) const
{
  const std::string path = f_Path + "/" + name;
  WriteFile(path, bytes);
  return path;
}

TempFile::TempFile(const std::string &content, const std::string &tag)
{
  std::string tmpl = "/tmp/" + tag + "_XXXXXX";
  const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("mkostemp " + tmpl + ": " + std::strerror(errno));
  Path = tmpl;
  const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  if (!written) ADD_FAILURE() << "cannot write " << Path;
}

TempFile::~TempFile()
{
  unlink(Path.c_str());
}

std::u16string TempFile::PathU() const
{
  return Utf8ToUtf16(Path);
}

bool SetLocalTimeToUTC()
{
  setenv("TZ", "UTC0", 1);
  tzset();
  return true;
}

// ---------------------------------------------------------------------------
// Loopback sockets

sockaddr_in LoopbackAddr(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int ListenLoopback(int backlog, int &port)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = LoopbackAddr(0);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  port = LocalPort(fd);
  return fd;
}

namespace {

// The low end of the range the system takes ports for outgoing connections
// from (0 when it cannot be read).
int EphemeralLow()
{
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  return (f >> low >> high) ? low : 0;
}

// True when a listener could bind the port on every address now.
bool FreeForListening(int port)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

int ClosedPort()
{
  // Below the range of the system's outgoing ports, so that no connection
  // of a parallel test takes the port between this pick and the server's
  // bind; the pick is random, so parallel tests rarely pick the same one.
  const int low = EphemeralLow();
  if (low > 12000) {
    static unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr));
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = 10000 + int(rand_r(&seed) % unsigned(low - 10000));
      if (FreeForListening(port)) return port;
    }
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddr(0);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  const int port = LocalPort(fd);
  close(fd);
  return port;
}

int ConnectLoopback(int port)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = LoopbackAddr(port);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

SocketPair::SocketPair(int sndbuf)
{
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fd), 0);
  if (sndbuf > 0) setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

SocketPair::~SocketPair()
{
  CloseBoth();
}

void SocketPair::Close(int i)
{
  if (fd[i] != -1) close(fd[i]);
  fd[i] = -1;
}

void SocketPair::CloseBoth()
{
  Close(0);
  Close(1);
}

std::string SocketPair::Drain()
{
  std::string s;
  char buf[65536];
  for (;;) {
    const ssize_t r = read(fd[1], buf, sizeof buf);
    if (r <= 0) break;
    s.append(buf, size_t(r));
  }
  return s;
}

// ---------------------------------------------------------------------------
// Environment and clock

ClearedEnv::ClearedEnv(std::span<const char *const> names)
{
  for (const char *name : names) {
    const char *value = getenv(name);
    f_Saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    unsetenv(name);
  }
}

void ClearedEnv::Restore()
{
  for (auto &[name, value] : f_Saved) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  f_Saved.clear();
}

TQenTick32 g_FakeTick = 0;

TQenTick32 FakeTick()
{
  return g_FakeTick;
}

FakeTickScope::FakeTickScope(TQenTick32 start)
{
  g_FakeTick = start;
  SetTick32SourceForTests(FakeTick);
}

FakeTickScope::~FakeTickScope()
{
  SetTick32SourceForTests(nullptr);
}
