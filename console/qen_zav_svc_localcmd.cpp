// The local commands (see the header).
#include "qen_zav_svc_localcmd.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "qen_ansi_unicode_converter.h"
#include "qen_fileutils.h"
#include "qen_pathutils.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_zav_console_main.h"
#include "qen_zav_svc_cmdline.h"
#include "qen_zav_svc_help.h"
#include "qen_zav_svc_server_id.h"

// The build fails unless stop's wait is more than one second longer than the server's own stop
// limit.
static_assert(ZAVStopWaitMs > uint32_t(TZAVService::StopTimeLimitMs) + 1000,
              "stop must outwait the server's own stop limit");

namespace {

// Flushes after each line so a message is out before the command waits or ends.
void Print(const TZAVLocalCommandEnv &env, std::u16string_view text)
{
  PrintLine(*env.Out, env.Converter, text);
  env.Out->Flush();
}

bool FileExists(const std::u16string &path)
{
  return access(UnicodeToSystemCharset(path).c_str(), F_OK) == 0;
}

// The waits here are at most 8000 ms, which is 8,000,000 microseconds for usleep.
void SleepMs(uint32_t ms) { usleep(ms * 1000u); }

std::string ReadLinkText(const std::string &path)
{
  char buf[4096];
  // One byte is kept back, and the string is built from the returned count because readlink adds
  // no terminating zero; an error gives an empty string.
  const ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0)
    return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

// The process we are about to signal must be this program: a PID file left
// behind by a dead daemon may name a process id the system gave to another
// program since.
bool CheckSignalTarget(const TZAVLocalCommandEnv &env, int32_t pid)
{
  if (ZAVProcessIsThisProgram(pid))
    return true;
  Print(env, u"ERROR: process with PID=" + Int64ToStrU(pid) + u" is not " + ProgramFileName() + u" (check " +
                 env.PidFilePath + u")");
  return false;
}

int32_t CommandPid(const TZAVLocalCommandEnv &env)
{
  int32_t pid = 0;
  const int32_t st = ZAVReadPidForCommand(env, pid);
  if (st != 0)
    return st;
  // A PID file naming a process that no longer exists prints nothing and still ends with 0.
  if (ZAVProcessExists(pid))
    Print(env, Int64ToStrU(pid));
  return 0;
}

int32_t CommandStop(const TZAVLocalCommandEnv &env)
{
  int32_t pid = 0;
  const int32_t st = ZAVReadPidForCommand(env, pid);
  if (st != 0)
    return st;
  // A missing process is reported but ends with status 0; only an unreadable PID file or a foreign
  // process gives status 5.
  if (!ZAVProcessExists(pid)) {
    Print(env, u"ERROR: no process with PID=" + Int64ToStrU(pid));
    return 0;
  }
  if (!CheckSignalTarget(env, pid))
    return ZAVExitPidFileUnreadable;
  kill(pid, SIGTERM);
  TQenTick32 start = GetTick32();
  // Polls every 30 ms for up to 8000 ms, about 267 checks, ending early once the server has
  // removed its PID file.
  while (TickElapsed(start, GetTick32()) < ZAVStopWaitMs && FileExists(env.PidFilePath))
    SleepMs(ZAVLocalPollStepMs);
  // Checked again because the loop also ends on timeout.
  if (FileExists(env.PidFilePath)) {
    Print(env, u"ERROR: server did not stop: PID-file [" + env.PidFilePath + u"] still exists");
    return ZAVExitFailure;
  }
  // A fixed 100 ms pause follows the removal, since the server removes the file as it ends rather
  // than after it exits.
  start = GetTick32();
  while (TickElapsed(start, GetTick32()) < ZAVStopAfterDeleteMs)
    SleepMs(ZAVLocalPollStepMs);
  return 0;
}

int32_t CommandReopenLog(const TZAVLocalCommandEnv &env)
{
  int32_t pid = 0;
  const int32_t st = ZAVReadPidForCommand(env, pid);
  if (st != 0)
    return st;
  if (!CheckSignalTarget(env, pid))
    return ZAVExitPidFileUnreadable;
  // Any ReopenLogSignal other than rls_SIGUSR2 sends SIGUSR1.
  kill(pid, env.Config->ReopenLogSignal == rls_SIGUSR2 ? SIGUSR2 : SIGUSR1);
  const TQenTick32 start = GetTick32();
  // Waits up to 1000 ms in 30 ms steps for the log file to exist; the status is 0 whether or not
  // it appears, and an existing file ends the wait at once.
  while (TickElapsed(start, GetTick32()) < ZAVLocalWaitMs) {
    if (FileExists(env.LogFilePath))
      break;
    SleepMs(ZAVLocalPollStepMs);
  }
  return 0;
}

int32_t CommandDeletePidFile(const TZAVLocalCommandEnv &env)
{
  try {
    const std::string name = UnicodeToSystemCharset(env.PidFilePath);
    const int err = DeleteFileIO(name);
    // A PID file already gone counts as deleted; an Exception from any other error is printed, and
    // the status is 0 either way.
    if (err != 0 && err != ENOENT)
      CheckDeleteFileError(err, name);
  } catch (const Exception &e) {
    Print(env, u"ERROR: delete PID-file: " + e.Message());
  }
  return 0;
}

}  // namespace

// Ids of 0 or less are refused first, because getpgid(0) would name this very process.
bool ZAVProcessExists(pid_t pid) { return pid > 0 && getpgid(pid) >= 0; }

bool ZAVProcessIsThisProgram(pid_t pid)
{
  if (pid <= 0)
    return false;
  const std::string self = ReadLinkText("/proc/self/exe");
  const std::string other = ReadLinkText("/proc/" + std::to_string(pid) + "/exe");
  // A link that cannot be read on either side counts as not this program, so no signal is sent.
  if (self.empty() || other.empty())
    return false;
  // A daemon whose executable was replaced since its start shows the old
  // file as deleted.
  static const std::string deleted = " (deleted)";
  auto strip = [](std::string s) {
    // The suffix is removed only from longer text, so "/usr/bin/x (deleted)" and "/usr/bin/x"
    // compare equal.
    if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
      s.erase(s.size() - deleted.size());
    return s;
  };
  return strip(self) == strip(other);
}

int32_t ZAVReadPidForCommand(const TZAVLocalCommandEnv &env, int32_t &pid)
{
  // Pid is reset first so a failed read never leaves the caller's old value; a false read or a pid
  // of 0 or less gives status 5 without printing anything.
  pid = 0;
  bool ok = false;
  try {
    ok = ReadPidFile(env.PidFilePath, pid);
  } catch (const Exception &e) {
    Print(env, u"ERROR: read PID-file [" + env.PidFilePath + u"]: " + e.Message());
    return ZAVExitPidFileUnreadable;
  }
  if (!ok || pid <= 0)
    return ZAVExitPidFileUnreadable;
  return 0;
}

std::u16string LocalCommandFilePath(uint8_t code, const TZAVLocalCommandEnv &env)
{
  const TZAVServiceConfig &c = *env.Config;
  switch (code) {
    case zclc_PidFileName: return env.PidFilePath;
    case zclc_LogFileName: return env.LogFilePath;
    // The data files are resolved against DataDir here; the PID and log paths arrive already
    // resolved in env.
    case zclc_AdminsFileName: return ResolveFileInDirectory(c.DataDir, c.AdminsFileName);
    case zclc_MutesFileName: return ResolveFileInDirectory(c.DataDir, c.MutesFileName);
    case zclc_BlocksFileName: return ResolveFileInDirectory(c.DataDir, c.BlocksFileName);
    case zclc_RightsFileName: return ResolveFileInDirectory(c.DataDir, c.RightsFileName);
    case zclc_ModesFileName: return ResolveFileInDirectory(c.DataDir, c.ModesFileName);
    case zclc_NoticesFileName: return ResolveFileInDirectory(c.DataDir, c.NoticesFileName);
    default: return std::u16string();
  }
}

int32_t RunLocalCommand(uint8_t code, const TZAVLocalCommandEnv &env)
{
  switch (code) {
    case zclc_Pid: return CommandPid(env);
    case zclc_Stop: return CommandStop(env);
    case zclc_ReopenLog: return CommandReopenLog(env);
    case zclc_DeletePidFile: return CommandDeletePidFile(env);
    case zclc_ServerCharset:
      // An empty server character set prints as "BIN".
      Print(env, env.Config->ServerCharsetName.empty() ? std::u16string(u"BIN") : env.Config->ServerCharsetName);
      return 0;
    default:
      // Every other code prints a path, and a code with no path prints an empty line.
      Print(env, LocalCommandFilePath(code, env));
      return 0;
  }
}
