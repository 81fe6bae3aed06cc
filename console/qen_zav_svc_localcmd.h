// The local commands: file names and the server character set from the
// configuration, and the daemon's PID file (pid, stop, reopenlog,
// deletepidfile). They run on the main thread of a front-end invocation
// after the configuration was read and the paths were resolved.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "qen_zav_svc_setup_t.h"

class TTextFile;
class TAnsiUnicodeConverter;

// Status of a PID file that cannot be read or holds no process id.
inline constexpr int32_t ZAVExitPidFileUnreadable = 5;

// The poll step of stop and reopenlog, and how long they wait.
inline constexpr uint32_t ZAVLocalPollStepMs = 30;
inline constexpr uint32_t ZAVLocalWaitMs = 1000;
inline constexpr uint32_t ZAVStopAfterDeleteMs = 100;
// How long stop waits for the PID file to go: the server ends by itself
// at the latest 5 seconds into its stop (TZAVService::StopTimeLimitMs),
// and removes the file as it ends; the rest is the margin. A file still
// there then is reported (status 3).
inline constexpr uint32_t ZAVStopWaitMs = 8000;

struct TZAVLocalCommandEnv {
  const TZAVServiceConfig *Config = nullptr;
  std::u16string PidFilePath;
  std::u16string LogFilePath;
  TTextFile *Out = nullptr;
  TAnsiUnicodeConverter *Converter = nullptr;
};

// Runs local command Code (2..13, 103) and returns its exit status. Errors
// other than the command's own raise (the program body ends with status 3).
int32_t RunLocalCommand(uint8_t code, const TZAVLocalCommandEnv &env);

// The path a file-name command prints (codes 2, 8..13, 103); empty for
// other codes.
std::u16string LocalCommandFilePath(uint8_t code, const TZAVLocalCommandEnv &env);

// A process with this id exists (its process group can be read).
bool ZAVProcessExists(pid_t pid);
// The process runs the same executable file as this program (its
// /proc/<pid>/exe names our own).
bool ZAVProcessIsThisProgram(pid_t pid);

// Reads the PID file for pid, stop and reopenlog: 0 with Pid set; otherwise
// the exit status (5) after printing the read error (when there was one).
int32_t ZAVReadPidForCommand(const TZAVLocalCommandEnv &env, int32_t &pid);
