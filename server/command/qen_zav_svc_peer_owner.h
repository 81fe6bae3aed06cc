// Who is at the other end of a command-channel connection.
//
// The command channel administers the whole server (stop it, make
// administrators, set manager passwords), and a loopback address alone
// says nothing about which local user connected. The daemon therefore
// accepts a command connection only when the peer's socket belongs to root
// or to the daemon's own user. The owner of the peer socket is asked of the
// kernel's socket diagnostics for the exact address pair; where those are
// unavailable the TCP tables in /proc/net are searched instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// The owner uid of the socket at the far end of Fd (a connected TCP socket
// whose peer is on this host). False when no owner was found.
bool ZAVFindPeerSocketUid(int fd, uid_t &uid);

// The same search through the socket-diagnostics netlink query alone, and
// through a /proc/net/tcp or tcp6 table text alone (Table = the file's
// content, IPv6 = a tcp6 table). Local and Peer are the connection's two
// ends as Fd sees them; the owner is the row whose local end is Peer and
// whose remote end is Local.
bool ZAVFindPeerSocketUidByDiag(int fd, uid_t &uid);
bool ZAVFindPeerSocketUidInProcTable(std::string_view table, bool ipv6, const void *localAddr, uint16_t localPort,
                                     const void *peerAddr, uint16_t peerPort, uid_t &uid);

// True when the peer of Fd may use the command channel: its owner uid is 0
// or the daemon's effective uid. False with a short reason in Why ("owner
// uid 1000", "owner not found").
bool ZAVCommandPeerAllowed(int fd, std::string &why);

// Tests: replaces the owner lookup (null restores the real one).
using TZAVPeerUidLookup = bool (*)(int fd, uid_t &uid);
void ZAVSetPeerUidLookupForTest(TZAVPeerUidLookup lookup) noexcept;
