// Loopback sockets for the tests and the load programs (127.0.0.x only, by
// number): listeners, free and closed ports, and connections, among them
// from a chosen 127.0.0.x source address (so that many clients do not count
// as one address in the server's admission). Free of GoogleTest, so the
// benchmarks use it too.
#pragma once

#include <netinet/in.h>

// 127.0.0.1:PORT.
sockaddr_in LoopbackAddr(int port);
// A listening socket on 127.0.0.1 and a port the system picked (returned in
// PORT); -1 when it cannot be had. NonBlocking: the listener does not block
// in accept.
int ListenLoopback(int backlog, int &port, bool nonBlocking = false);
// A loopback port that nobody listens on (bound, then released).
int ClosedPort();
// A blocking connection to 127.0.0.1:PORT; -1 when refused.
int ConnectLoopback(int port);
// The local port of a bound IPv4 socket.
int LocalPort(int fd);

// A TCP port no socket is bound to on any address, -1 on failure.
int LoopbackFreePort();

// A TCP socket bound to 127.0.0.<Source>, TCP_NODELAY set, connecting to
// 127.0.0.1:Port. Blocking: connected, or -1. NonBlocking: the connection
// may still be in progress; -1 only when it failed at once.
int LoopbackConnectFrom(int source, int port, bool nonBlocking = false);
