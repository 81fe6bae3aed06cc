/*
 * Finds the user id that owns the other end of a TCP connection made from the same host, so that a
 * command connection can be allowed only from root or from the daemon's own effective user.
 * GetEnds reads both addresses of the socket. DiagQuery then asks the kernel over a sock_diag
 * netlink socket for the socket whose source is our peer and whose destination is us. If that
 * finds nothing, the /proc TCP table of the same family is searched for that row instead. A test
 * hook stored in TestLookup can replace the whole lookup.
 */
#include "qen_zav_svc_peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// When non-null, ZAVFindPeerSocketUid returns this function's answer and queries nothing; it is
// atomic so a test may set it while other threads look up owners.
std::atomic<TZAVPeerUidLookup> TestLookup{nullptr};

// The two ends of Fd as IPv4 or IPv6 (an IPv4-mapped IPv6 pair counts as
// IPv4, as the kernel lists such a connection in its IPv4 table).
struct TEnds {
  int Family = 0;
  uint8_t Local[16] = {};
  uint8_t Peer[16] = {};
  uint16_t LocalPort = 0;  // host order
  uint16_t PeerPort = 0;
};

// True for an IPv4-mapped address, ::ffff:a.b.c.d, whose IPv4 part is the last four bytes.
bool IsMapped(const in6_addr &a)
{
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a.s6_addr, prefix, 12) == 0;
}

// Fails when either address cannot be read, the two families differ, or the family is neither IPv4
// nor IPv6; a pair is turned into IPv4 only when both ends are mapped.
bool GetEnds(int fd, TEnds &e)
{
  sockaddr_storage l{}, p{};
  socklen_t ll = sizeof l, pl = sizeof p;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&l), &ll) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&p), &pl) != 0) return false;
  if (l.ss_family != p.ss_family) return false;
  if (l.ss_family == AF_INET) {
    const auto *a = reinterpret_cast<const sockaddr_in *>(&l);
    const auto *b = reinterpret_cast<const sockaddr_in *>(&p);
    e.Family = AF_INET;
    memcpy(e.Local, &a->sin_addr, 4);
    memcpy(e.Peer, &b->sin_addr, 4);
    e.LocalPort = ntohs(a->sin_port);
    e.PeerPort = ntohs(b->sin_port);
    return true;
  }
  if (l.ss_family == AF_INET6) {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&l);
    const auto *b = reinterpret_cast<const sockaddr_in6 *>(&p);
    e.LocalPort = ntohs(a->sin6_port);
    e.PeerPort = ntohs(b->sin6_port);
    if (IsMapped(a->sin6_addr) && IsMapped(b->sin6_addr)) {
      e.Family = AF_INET;
      memcpy(e.Local, a->sin6_addr.s6_addr + 12, 4);
      memcpy(e.Peer, b->sin6_addr.s6_addr + 12, 4);
    } else {
      e.Family = AF_INET6;
      memcpy(e.Local, a->sin6_addr.s6_addr, 16);
      memcpy(e.Peer, b->sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

// Sends one request and parses only the first reply datagram; the socket is closed on every path
// once it was opened.
bool DiagQuery(const TEnds &e, uid_t &uid)
{
  const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) return false;
  struct {
    nlmsghdr Hdr;
    inet_diag_req_v2 Req;
  } msg{};
  msg.Hdr.nlmsg_len = sizeof msg;
  msg.Hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.Hdr.nlmsg_flags = NLM_F_REQUEST;
  msg.Hdr.nlmsg_seq = 1;
  msg.Req.sdiag_family = uint8_t(e.Family);
  msg.Req.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is matched, not only established ones.
  msg.Req.idiag_states = ~0u;
  // The peer's socket: its source is our peer, its destination is us.
  msg.Req.id.idiag_sport = htons(e.PeerPort);
  msg.Req.id.idiag_dport = htons(e.LocalPort);
  memcpy(msg.Req.id.idiag_src, e.Peer, e.Family == AF_INET ? 4 : 16);
  memcpy(msg.Req.id.idiag_dst, e.Local, e.Family == AF_INET ? 4 : 16);
  // No cookie is known, so the kernel matches by addresses and ports alone.
  msg.Req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.Req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(s, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) == ssize_t(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    // A bounded wait: the kernel answers at once or not at all.
    timeval tv{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n;
    do {
      n = recv(s, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    // A timeout or error leaves n negative, so found stays false and the /proc fallback runs.
    if (n > 0) {
      int len = int(n);
      for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) break;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto *d = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        // The ports are checked again in host order before the reply's uid is taken.
        if (ntohs(d->id.idiag_sport) != e.PeerPort || ntohs(d->id.idiag_dport) != e.LocalPort) continue;
        uid = uid_t(d->idiag_uid);
        found = true;
        break;
      }
    }
  }
  close(s);
  return found;
}

// The address as /proc/net/tcp writes it: each 32-bit word of the address
// as the host stores it, in hex (upper case), then ":" and the port.
std::string ProcAddr(const uint8_t *addr, bool ipv6, uint16_t port)
{
  char buf[64];
  std::string out;
  const int words = ipv6 ? 4 : 1;
  for (int i = 0; i < words; ++i) {
    uint32_t w;
    memcpy(&w, addr + 4 * i, 4);
    snprintf(buf, sizeof buf, "%08X", w);
    out += buf;
  }
  snprintf(buf, sizeof buf, ":%04X", unsigned(port));
  out += buf;
  return out;
}

// Only a to f are folded to upper case on both sides; every other byte must match exactly, as must
// the lengths.
bool SameHex(std::string_view a, std::string_view b)
{
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'f') x = char(x - 32);
    if (y >= 'a' && y <= 'f') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Reads the whole file; false only when it cannot be opened.
bool ReadFile(const char *path, std::string &out)
{
  std::ifstream f(path);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

// Returns the uid of the first row whose local address is the peer's end and whose remote address
// is ours, which is the peer's own socket. Rows with fewer than eight space-separated columns, or
// with a uid that is not decimal, are skipped.
bool ZAVFindPeerSocketUidInProcTable(std::string_view table, bool ipv6, const void *localAddr, uint16_t localPort,
                                     const void *peerAddr, uint16_t peerPort, uid_t &uid)
{
  const std::string want1 = ProcAddr(static_cast<const uint8_t *>(peerAddr), ipv6, peerPort);
  const std::string want2 = ProcAddr(static_cast<const uint8_t *>(localAddr), ipv6, localPort);
  size_t pos = 0;
  bool first = true;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(pos, end - pos);
    // On a last line without a newline, pos becomes size + 1 and the loop ends.
    pos = end + 1;
    if (first) {  // the header line
      first = false;
      continue;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::string_view cols[8];
    int n = 0;
    size_t i = 0;
    while (n < 8 && i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      const size_t b = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > b) cols[n++] = line.substr(b, i - b);
    }
    if (n < 8) continue;
    if (!SameHex(cols[1], want1) || !SameHex(cols[2], want2)) continue;
    uint64_t v = 0;
    if (cols[7].empty()) continue;
    bool ok = true;
    for (char c : cols[7]) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + uint64_t(c - '0');
      // Values above 32 bits end the parse and the row is skipped.
      if (v > 0xFFFFFFFFull) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    uid = uid_t(v);
    return true;
  }
  return false;
}

// Uses the netlink query only, with neither the test hook nor the /proc fallback.
bool ZAVFindPeerSocketUidByDiag(int fd, uid_t &uid)
{
  TEnds e;
  if (!GetEnds(fd, e)) return false;
  return DiagQuery(e, uid);
}

bool ZAVFindPeerSocketUid(int fd, uid_t &uid)
{
  if (TZAVPeerUidLookup t = TestLookup.load()) return t(fd, uid);
  TEnds e;
  if (!GetEnds(fd, e)) return false;
  if (DiagQuery(e, uid)) return true;
  std::string table;
  const bool v6 = e.Family == AF_INET6;
  // A mapped pair was made AF_INET by GetEnds, so it is looked up in the IPv4 table.
  if (!ReadFile(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", table)) return false;
  return ZAVFindPeerSocketUidInProcTable(table, v6, e.Local, e.LocalPort, e.Peer, e.PeerPort, uid);
}

// Allowed when the owner is uid 0 or the process's effective uid; why is cleared on success and
// otherwise holds the reason, for example "owner uid 1001".
bool ZAVCommandPeerAllowed(int fd, std::string &why)
{
  uid_t uid = 0;
  if (!ZAVFindPeerSocketUid(fd, uid)) {
    why = "owner not found";
    return false;
  }
  if (uid == 0 || uid == geteuid()) {
    why.clear();
    return true;
  }
  why = "owner uid " + std::to_string(uint64_t(uid));
  return false;
}

// Storing null returns ZAVFindPeerSocketUid to the real lookup.
void ZAVSetPeerUidLookupForTest(TZAVPeerUidLookup lookup) noexcept { TestLookup.store(lookup); }
