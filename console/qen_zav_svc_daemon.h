// Daemon start: the launching process forks a session leader, which forks
// the detached server and ends; the detached server opens its log file,
// writes its PID file and reports its start through a pipe with the 18-byte
// start message, for which the launching process waits at most 6000 ms.
// All three processes are single-threaded here: the server object is
// created only after the detach.
#pragma once

#include <cstdint>
#include <string>

class TTextFile;
class TAnsiUnicodeConverter;
class TZAVLogText;

// Exit statuses of the launching process.
inline constexpr int32_t ZAVExitDaemonAlreadyRunning = 4;
inline constexpr int32_t ZAVExitDaemonStartFailed = 22;
inline constexpr int32_t ZAVDaemonStartTimeoutMs = 6000;

// The result of ZAVDaemonStart in the detached server: go on with the server role.
inline constexpr int32_t ZAVDaemonContinue = -1;

struct TZAVDaemonStartParams {
  std::u16string ConfigPath;
  std::u16string PidFilePath;
  std::u16string LogFilePath;
  TTextFile *Console = nullptr;  // the launcher's standard output
  TAnsiUnicodeConverter *Converter = nullptr;
  TZAVLogText *Log = nullptr;    // becomes the log file in the detached server
};

// "<revision> [<config>] started as daemon with PID=<pid> [<pid file>]".
std::u16string DaemonStartedText(const std::u16string &configPath, int32_t pid, const std::u16string &pidFilePath);

// The launcher's line for a ReadStartStatusMessage result other than 0.
std::u16string DaemonStartFailureText(int32_t result);

// In the launching process: the exit status (0, 3, 4 or 22). In the
// detached server: ZAVDaemonContinue, with Pid set, its log file open, its
// PID file written and the start reported. The middle process never
// returns. A failed fork raises "Fork error [<errno>]: <text>".
int32_t ZAVDaemonStart(const TZAVDaemonStartParams &params, int32_t &pid);
