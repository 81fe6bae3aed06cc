// Daemon start (see the header).
#include "qen_zav_svc_daemon.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "qen_exception.h"
#include "qen_fileutils.h"
#include "qen_pathutils.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_unixutils.h"
#include "qen_zav_svc_help.h"
#include "qen_zav_svc_logtext.h"
#include "qen_zav_svc_startmsg.h"

namespace {

// The text of the system error Err, taken from the system character set into Unicode.
std::u16string ErrnoText(int err) { return SystemCharsetToUnicode(FileErrorText(err)); }

// Writes one line to the launcher's console through its converter and flushes it at once, so the
// line is out before any later fork or exit.
void Say(const TZAVDaemonStartParams &p, std::u16string_view text)
{
  PrintLine(*p.Console, p.Converter, text);
  p.Console->Flush();
}

// Only checks that the path exists. Any file at the PID path, whatever it holds, makes
// ZAVDaemonStart refuse to start.
bool FileExists(const std::u16string &path)
{
  return access(UnicodeToSystemCharset(path).c_str(), F_OK) == 0;
}

// Closes only an open descriptor and then marks it -1, so a second call on the same variable does
// nothing.
void CloseFd(int32_t &fd)
{
  if (fd >= 0)
    close(fd);
  fd = -1;
}

}  // namespace

std::u16string DaemonStartedText(const std::u16string &configPath, int32_t pid, const std::u16string &pidFilePath)
{
  return std::u16string(ZAVServerRevisionText) + u" [" + configPath + u"] started as daemon with PID=" +
         Int64ToStrU(pid) + u" [" + pidFilePath + u"]";
}

std::u16string DaemonStartFailureText(int32_t result)
{
  switch (result) {
    case zsms_Interrupted: return u"Daemonization was interrupted";
    case zsms_Timeout: return u"Daemon start timed out";
    case zsms_Closed: return u"Daemonization error: daemon did not start";
    default: return u"Daemonization error: wrong pid";
  }
}

int32_t ZAVDaemonStart(const TZAVDaemonStartParams &p, int32_t &pid)
{
  // The check comes before the pipe and the forks, so no process is made when the PID file is
  // there; the exit status is then 4.
  if (FileExists(p.PidFilePath)) {
    Say(p, u"ZAVServer daemon already running? (check " + p.PidFilePath + u")");
    return ZAVExitDaemonAlreadyRunning;
  }
  int32_t readFd = -1;
  int32_t writeFd = -1;
  // The pipe failed and nothing has been forked yet, so exit status 3 needs no cleanup.
  if (CreatePipe(readFd, writeFd) != 0) {
    Say(p, u"Creating PID pipes: " + ErrnoText(errno));
    return 3;
  }
  // Nothing buffered may be written twice by the copies fork makes.
  p.Console->Flush();
  p.Log->Flush();
  const pid_t child = fork();
  // Both pipe ends are closed before raising, so a failed fork leaves no descriptor open in the
  // launcher.
  if (child < 0) {
    const int err = errno;
    CloseFd(readFd);
    CloseFd(writeFd);
    throw Exception(u"Fork error [" + Int64ToStrU(err) + u"]: " + ErrnoText(err));
  }
  if (child > 0) {
    // Launching process.
    CloseFd(writeFd);
    int32_t reported = 0;
    int32_t err = 0;
    int32_t result = zsms_Error;
    try {
      result = ReadStartStatusMessage(readFd, ZAVDaemonStartTimeoutMs, reported, err);
    } catch (...) {
      result = zsms_Error;
    }
    CloseFd(readFd);
    if (result == zsms_OK) {
      // Pid is set in the launcher only on success.
      pid = reported;
      Say(p, DaemonStartedText(p.ConfigPath, reported, p.PidFilePath));
      return 0;
    }
    Say(p, DaemonStartFailureText(result));
    return ZAVExitDaemonStartFailed;
  }

  // Middle process: a session of its own, nothing inherited but the pipe.
  setsid();
  // Keeps the pipe as the only inherited descriptor.
  CloseInheritedFdsExcept(readFd, writeFd);
  RedirectStdioToNull();
  // The second fork makes a server that is not a session leader.
  const pid_t grandchild = fork();
  if (grandchild != 0)
    _exit(0);  // also when the fork failed: the launcher then sees the pipe close

  // The detached server.
  pid = static_cast<int32_t>(getpid());
  // The server only writes the start message, so it drops the read end.
  CloseFd(readFd);
  // The log file is opened, the PID file written and the started line logged before the start
  // message. A launcher that reads zsms_OK therefore finds all three done.
  p.Log->OpenFile(p.LogFilePath);
  WritePidFile(p.PidFilePath, pid, -1);
  p.Log->WriteLineFlush(DaemonStartedText(p.ConfigPath, pid, p.PidFilePath));

  TZAVStartStatusMessage message;
  BuildStartStatusMessage(message, pid);
  // A launcher that is gone must not kill us with SIGPIPE before we can
  // clean up behind us.
  signal(SIGPIPE, SIG_IGN);
  const ssize_t n = write(writeFd, message.Data, ZAVStartStatusMessageSize);
  // On a short or failed write, the PID file is deleted before exiting 1, so no PID file stays
  // behind for a start the launcher never saw.
  if (n != ZAVStartStatusMessageSize) {
    DeleteFileIO(UnicodeToSystemCharset(p.PidFilePath));
    _exit(1);
  }
  CloseFd(writeFd);
  return ZAVDaemonContinue;
}
