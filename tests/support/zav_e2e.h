// End-to-end harness: runs the real ZAVServerConsole (ZAV_SERVER_BINARY) on a
// configuration written into a private scratch directory, with free
// loopback ports, and talks to it over TCP.
//
//   ZavServer srv;                       // scratch dir, ports, server.ini, networks.cfg
//   ASSERT_TRUE(srv.StartDebug());       // "-1 debug <config>", waits until the client port accepts
//   ZavTcpClient c;
//   ASSERT_TRUE(c.Connect(srv.ClientPort()));
//   c.SendLine("CT:...");
//   std::string line;
//   ASSERT_TRUE(c.ReadLine(line, 5000));
//   srv.Stop();                          // SIGTERM, SIGKILL after a deadline; status kept
//
// Every wait polls with a deadline; nothing sleeps blindly. The server is
// always stopped when the object goes; when the test has failed by then, the
// server's output and log file are printed to stderr.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What to write into the scratch configuration.
struct ZavServerOptions {
  // The networks file's content.
  std::string NetworksText = "Lobby\nNet01\n";
  // Extra lines appended to the sections (each "Key=Value\n"...); a key
  // given here after the harness's own one wins when the reader takes the
  // last value, so prefer keys the harness does not write.
  std::string ServerExtra;
  std::string SystemExtra;
  std::string CommandExtra;
  // Further sections, appended as they are (e.g. "[Manager]\n...").
  std::string MoreSections;
  bool CommandEnabled = true;
  // Descriptor limits (RLIMIT_NOFILE) set on the server process before it
  // starts; 0 keeps what it inherits. Set both: a test run as root could
  // otherwise find a hard limit it did not choose.
  int64_t NoFileSoft = 0;
  int64_t NoFileHard = 0;
};

// The result of one run of the program to its end.
struct ZavRunResult {
  int Status = -1;       // exit status; -1 when it did not end normally or in time
  int Signal = 0;        // the signal that ended it, 0 when none
  std::string Output;    // standard output and standard error, interleaved
};

// Runs ZAV_SERVER_BINARY with Args (no program name) to its end, at most
// TimeoutMs; a program still running then is killed (Status -1). Standard
// input is /dev/null.
ZavRunResult RunZavConsole(const std::vector<std::string> &args, int timeoutMs = 20000);

// Polls Cond every 10 ms until it is true or TimeoutMs have passed; the
// last value of Cond.
template <typename F>
bool ZavWaitFor(F cond, int timeoutMs);
bool ZavWaitForImpl(bool (*cond)(void *), void *data, int timeoutMs);
template <typename F>
bool ZavWaitFor(F cond, int timeoutMs)
{
  return ZavWaitForImpl([](void *d) { return (*static_cast<F *>(d))(); }, &cond, timeoutMs);
}

// A server process on a scratch configuration.
class ZavServer {
 public:
  explicit ZavServer(const ZavServerOptions &options = ZavServerOptions());
  // Stops the server (Stop) and removes the scratch directory; dumps the
  // output and the log when the current test has failed.
  ~ZavServer();
  ZavServer(const ZavServer &) = delete;
  ZavServer &operator=(const ZavServer &) = delete;

  const std::string &Dir() const { return f_Dir; }
  std::string ConfigPath() const { return f_Dir + "/server.ini"; }
  std::string NetworksPath() const { return f_Dir + "/networks.cfg"; }
  std::string LogPath() const { return f_Dir + "/zavserver.log"; }
  std::string PidPath() const { return f_Dir + "/zavserver.pid"; }
  // Where the foreground server's standard output and error go.
  std::string OutputPath() const { return f_Dir + "/console.out"; }
  int ClientPort() const { return f_ClientPort; }
  int CommandPort() const { return f_CommandPort; }

  // Rewrites server.ini (after changing options, for instance).
  void WriteConfig(const ZavServerOptions &options);

  // Starts "-1 debug <config>" (no PID file, log to standard output) in the
  // foreground and waits until the client port accepts connections.
  bool StartDebug(int timeoutMs = 20000);
  // Starts "run <config>" (PID file and log file) in the foreground.
  bool StartRun(int timeoutMs = 20000);
  // Starts with any arguments (the config path is not added); Ready: wait
  // for the client port.
  bool StartWith(const std::vector<std::string> &args, bool waitReady, int timeoutMs = 20000);
  // Runs "daemon <config>" to its end; on status 0 the daemon's pid comes
  // from the PID file and the harness waits for the client port.
  ZavRunResult StartDaemon(int timeoutMs = 20000);

  // The foreground process (or the daemon, by its PID file) is running.
  bool Running();
  // SIGTERM, then SIGKILL when it has not ended after TimeoutMs. Returns the
  // exit status (-1 when killed or unknown). A daemon is waited for by its
  // process id disappearing.
  int Stop(int timeoutMs = 10000);
  // Sends a signal to the server process.
  bool Signal(int sig);
  // Waits for the foreground process to end by itself; its status, -1 on
  // time-out.
  int WaitExit(int timeoutMs);
  pid_t Pid() const { return f_Pid; }

  // The foreground output so far, and the log file.
  std::string Output() const;
  std::string Log() const;
  // Polls until Needle appears in Output() (foreground) or Log().
  bool WaitForOutput(const std::string &needle, int timeoutMs = 10000) const;
  bool WaitForLog(const std::string &needle, int timeoutMs = 10000) const;
  // Prints the output and the log to stderr.
  void Dump() const;

 private:
  // 1 ready (this server listens on its ports), 0 not (yet), -1 one of its
  // ports was taken by another process meanwhile.
  int ListeningState();
  bool WaitClientPort(int timeoutMs, bool *portTaken = nullptr);

  ZavServerOptions f_Options;
  std::string f_Dir;
  int f_ClientPort = 0;
  int f_CommandPort = 0;
  pid_t f_Pid = -1;      // foreground child, or the daemon's pid
  bool f_IsDaemon = false;
  bool f_Reaped = true;
  int f_LastStatus = -1;
};

// A small blocking TCP client for loopback tests.
class ZavTcpClient {
 public:
  ZavTcpClient() = default;
  ~ZavTcpClient();
  ZavTcpClient(const ZavTcpClient &) = delete;
  ZavTcpClient &operator=(const ZavTcpClient &) = delete;

  // Connects to 127.0.0.1:Port, retrying until TimeoutMs have passed.
  bool Connect(int port, int timeoutMs = 5000);
  bool Connected() const { return f_Fd >= 0; }
  void Close();
  int Fd() const { return f_Fd; }

  bool Send(const std::string &bytes);
  // Bytes and CR LF.
  bool SendLine(const std::string &line);
  // The next line without its line end (LF or CR LF); false on time-out or
  // when the peer closed before a line end.
  bool ReadLine(std::string &line, int timeoutMs = 5000);
  // Exactly N bytes; false on time-out or close.
  bool ReadBytes(std::string &bytes, size_t n, int timeoutMs = 5000);
  // Whatever arrives within TimeoutMs (at least one byte unless nothing came).
  std::string ReadAvailable(int timeoutMs = 200);
  // True when the peer closed the connection within TimeoutMs (bytes
  // arriving meanwhile are discarded).
  bool WaitClosed(int timeoutMs = 5000);

 private:
  // Reads into f_Pending; false on time-out, error or close.
  bool Fill(int timeoutMs);
  int f_Fd = -1;
  bool f_Eof = false;
  std::string f_Pending;
};
