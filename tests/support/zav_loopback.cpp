#include "zav_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace {

// The low end of the range the system takes ports for outgoing connections
// from (0 when it cannot be read).
int EphemeralLow()
{
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  return (f >> low >> high) ? low : 0;
}

// Binds a TCP socket to Port (0: one the system picks) on every address
// and releases it again; the port it had, -1 when the bind failed.
// ReuseAddr: a port that only closed connections still hold counts as free
// (as it does for a listener that sets the option).
int BindAnyAndRelease(int port, bool reuseAddr)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (reuseAddr) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  const int bound = ok ? LocalPort(fd) : -1;
  close(fd);
  return bound;
}

}  // namespace

sockaddr_in LoopbackAddr(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int ListenLoopback(int backlog, int &port, bool nonBlocking)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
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
      if (BindAnyAndRelease(port, true) == port) return port;
    }
  }
  return LoopbackFreePort();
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

int LoopbackFreePort() { return BindAnyAndRelease(0, false); }

int LoopbackConnectFrom(int source, int port, bool nonBlocking)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F000000u | uint32_t(source));
  const sockaddr_in a = LoopbackAddr(port);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && !(nonBlocking && errno == EINPROGRESS))) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}
