// Loopback sockets for the end-to-end tests and the load programs: a free
// port and a connection from a chosen 127.0.0.x source address (so that
// many clients do not count as one address in the server's admission).
// Free of GoogleTest, so the benchmarks use it too.
#pragma once

// A TCP port no socket is bound to on any address, -1 on failure.
int LoopbackFreePort();

// A TCP socket bound to 127.0.0.<Source>, TCP_NODELAY set, connecting to
// 127.0.0.1:Port. Blocking: connected, or -1. NonBlocking: the connection
// may still be in progress; -1 only when it failed at once.
int LoopbackConnectFrom(int source, int port, bool nonBlocking = false);
