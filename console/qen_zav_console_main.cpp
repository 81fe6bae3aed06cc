// The program body of ZAVServerConsole (see the header).
#include "qen_zav_console_main.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "qen_ansi_unicode_converter.h"
#include "qen_exception.h"
#include "qen_fileutils.h"
#include "qen_pathutils.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_unixutils.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_chancmd.h"
#include "qen_zav_svc_cmdline.h"
#include "qen_zav_svc_daemon.h"
#include "qen_zav_svc_help.h"
#include "qen_zav_svc_localcmd.h"
#include "qen_zav_svc_logtext.h"
#include "qen_zav_svc_netoptions.h"
#include "qen_zav_svc_networks_list.h"
#include "qen_zav_svc_offline.h"
#include "qen_zav_svc_run.h"
#include "qen_zav_svc_setup_t.h"
#include "qen_zav_svc_signals.h"

namespace {

// The run branch's paths and role.
struct TRunPaths {
  // Filled by ConfiguredPart only when the parsed flags hold zclr_ConfigPositions; otherwise it
  // stays empty and is still handed to the runner and CopySettings.
  std::u16string ConfigPath;
  // RunBranch resolves this from the NetworksFileName setting against the program directory, with
  // networks.cfg as the default name.
  std::u16string NetworksPath;
  // Opened as the log file by RunServer only for the run role; the debug role clears it, and the
  // daemon role passes it to ZAVDaemonStart.
  std::u16string LogPath;
  // Resolved like the others, but with /var/run passed as a further default directory; its
  // directory is checked for writability before any PID file is written.
  std::u16string PidPath;
};

// Everything one invocation keeps; owned by the main thread.
struct TConsoleState {
  TZAVSVCCommandLineOptions Options;
  // The command code from ParseCommandLine; zclc_None ends the invocation with the command-line
  // error text.
  uint8_t Code = 0;
  // zclr_ bits decide whether the configuration file is located, created when absent, read, and
  // whether the command channel must be enabled.
  uint32_t Flags = 0;
  int32_t PositionalCount = 0;
  TZAVServiceConfig Config;
  TZAVServiceNetOptions NetOptions;
  // Created in ConfiguredPart; until then it is null, which is why the help, version and error
  // texts are printed with a null converter.
  std::unique_ptr<TAnsiUnicodeConverter> Converter;
  TRunPaths Paths;
  TTextFile Console;   // results and errors: descriptor 1
  TZAVLogText Log;     // standard output, or the log file of a server role
  // Owned through a raw pointer: set by RunServer, reset by DestroyRunner, which may leave the
  // object itself alive.
  TMyRunner *Runner = nullptr;
  bool UsesPidFile = false;
  // Gates DeletePidFileQuietly, so a failure before the write never deletes a PID file this
  // invocation did not write.
  bool PidFileWritten = false;
  // When set, ConsoleMain ends through _exit so no destructor touches the runner that live threads
  // still use.
  bool RunnerLeftRunning = false;
};

// The message of the exception being handled (call in a catch block).
std::u16string CurrentExceptionMessage()
{
  // Rethrowing the exception in flight lets the catch clauses sort it by type; called outside a
  // catch block, a bare throw would call std::terminate.
  try {
    throw;
  } catch (const Exception &e) {
    return e.Message();
  } catch (const std::exception &e) {
    // The what() text is taken as UTF-8 bytes.
    return Utf8ToUtf16(e.what());
  } catch (...) {
    return u"unknown error";
  }
}

std::u16string ProgramDir() { return SystemCharsetToUnicode(GetProgramDirNoSlash()); }

// access with F_OK tests existence only, not permissions; the path is first converted to the
// system character set.
bool FileExists(const std::u16string &path) { return access(UnicodeToSystemCharset(path).c_str(), F_OK) == 0; }

void Say(TConsoleState &st, std::u16string_view text)
{
  // Each line is flushed at once, so console text comes out in order with whatever the later steps
  // print.
  PrintLine(st.Console, st.Converter.get(), text);
  st.Console.Flush();
}

// Used for the PID directory error text: "/var/run/zavserver.pid" gives "/var/run",
// "/zavserver.pid" gives "/", and a bare "zavserver.pid" gives ".".
std::u16string DirectoryOf(const std::u16string &path)
{
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos)
    return u".";
  if (slash == 0)
    return u"/";
  return path.substr(0, slash);
}

// --- The server role ---

void CopySettings(TConsoleState &st, TZAVService &s)
{
  // Runs after the runner is built and before Start, so the service thread sees these values from
  // its start; LogClientLevel is written with store() because that member is atomic.
  const TZAVServiceConfig &c = st.Config;
  s.SetConfigFileName(st.Paths.ConfigPath);
  s.ManagerUnicodeClient = c.ServerParams.ManagerUnicodeClient;
  s.ServerVersion = c.ServerParams.ServerVersion;
  s.SetServerOwnerEMail(c.ServerParams.ServerOwnerEMail);
  s.SetServerCharsetName(c.ServerCharsetName);
  s.DisableDUPL = c.DisableDUPL;
  s.DefaultNetworkName = c.DefaultNetworkName;
  s.OutputBufferLimit = c.OutputBufferLimit;
  s.SetManagerSecondaryAuthTime(c.ManagerSecondaryAuthTime);
  s.ManagerSecondaryAuthOnce = c.ManagerSecondaryAuthOnce;
  s.LogClientLevel.store(c.LogClientLevel);
  s.MaxTotalConnections = c.MaxTotalConnections;
  s.LimitConnectionsOverhead = c.LimitConnectionsOverhead;
  s.MaxConnectionsPerAddress = c.MaxConnectionsPerAddress;
  s.AddressCounterHashFactor = c.AddressCounterHashFactor;
  s.MaxConnectionsPerAddressPerMeasureTime = c.MaxConnectionsPerAddressPerMeasureTime;
  s.MaxConnectionsPerAddressMeasureTime = c.MaxConnectionsPerAddressMeasureTime;
  s.SetClientHandshakeTimeout(c.ClientHandshakeTimeout);
  s.SetClientActivityTimeout(c.ClientActivityTimeout);
  s.SetManagerParams(c.Managers);
  s.ManagerMode = c.ManagerMode;
  s.ConnectScript = c.ConnectScript;
  s.SetMaxSpeechTime(c.MaxSpeechTime);
  s.ServerInfo = c.ServerInfo;
  s.NetChangeInfo = c.NetChangeInfo;
  s.SetSpeechPause(c.SpeechPause);
  s.SetQuarantineTime(c.QuarantineTime);
  s.ShortFrames = c.ShortFrames;
  s.SpeechLimit = c.SpeechLimit;
  s.ClientSessionMaxTime = c.ClientSessionMaxTime;
  s.SetMaxWaitConnections(c.MaxWaitConnections);
  s.LogAdmin = c.LogAdmin;
  s.TempMuteBlock = c.TempMuteBlock;
  s.LevelMuteBlock = c.LevelMuteBlock;
  s.ExactMuteBlock = c.ExactMuteBlock;
  s.UniqCallsign = c.UniqCallsign;
}

// Data must hold exactly a TZAVService pointer, which is why RunServer casts the runner to that
// base before storing it as void*; a round trip through void* to another type would be undefined.
void SignalStop(void *data, int sig) noexcept { static_cast<TZAVService *>(data)->SignalStopRequest(sig); }
void SignalReopen(void *data) noexcept { static_cast<TZAVService *>(data)->SignalReopenRequest(); }

void AddBindings(TConsoleState &st, TZAVService &s)
{
  // The command port binds on loopback only, and only when the channel is enabled with a nonzero
  // port; each ListenPorts entry becomes one any-address client binding.
  const TZAVCommandChannelConfig &cmd = st.Config.CommandParams;
  if (cmd.CommandEnabled && cmd.CommandPort != 0)
    s.AddListenLoopbackBinding(u"Command", Int64ToStrU(cmd.CommandPort), cmd.CommandIPVersion, s.CommandAcceptEvent());
  for (const TZAVServiceListenerPortRecord &p : st.Config.ListenPorts)
    s.AddListenAnyBinding(u"Client", p.PortText, p.IPVersion, s.ClientAcceptEvent());
}

// Waits for the service thread to end, serving its hand-overs, then joins it.
// The main thread sleeps until it is handed work: the signal handlers wake
// the service thread themselves.
void WaitRunnerEnd(TZAVService &s)
{
  // WaitServiceThread returns false each time it comes back to serve a hand-over rather than for
  // the thread's end; only a true result leads to Join.
  while (!s.WaitServiceThread(-1)) {
  }
  s.Join();
}

// Destroys the runner, unless threads of the server outlived a stop that
// ran into its time limit: they still use its queues, so it is left to
// the end of the process (which then ends without running destructors).
void DestroyRunner(TConsoleState &st)
{
  // Detaching first keeps a late stop or reopen signal from reaching a runner that is about to be
  // deleted.
  ZAVSignalsDetach();
  if (st.Runner != nullptr && st.Runner->HasLiveThreads())
    st.RunnerLeftRunning = true;
  else
    delete st.Runner;
  st.Runner = nullptr;
}

void DeletePidFileQuietly(TConsoleState &st)
{
  if (st.PidFileWritten) {
    DeleteFileIO(UnicodeToSystemCharset(st.Paths.PidPath));
    // Reset so the second call on the error path in ConsoleMain does nothing; the result of the
    // deletion is ignored.
    st.PidFileWritten = false;
  }
}

void LogLine(TConsoleState &st, std::u16string_view text) { st.Log.WriteLineFlush(text); }

int32_t RunServer(TConsoleState &st)
{
  TZAVServiceConfig &c = st.Config;
  // Only the run role opens the log file here; the daemon role has st.Log handed to
  // ZAVDaemonStart, and debug keeps standard output.
  if (st.Code == zclc_Run)
    st.Log.OpenFile(st.Paths.LogPath);

  LogLine(st, ZAVConsoleBanner);
  for (const auto &line : ZAVMakerLines)
    LogLine(st, line);

  if (c.IPVersion != ipver_4 && !c.IPv6Available) {
    c.IPVersion = ipver_4;
    LogLine(st, u"WARNING: IPv6 is not supported by the system; switching to IPv4 only");
  }
  // Its findings are written to the log through the callback, one line each.
  CheckManagerAddresses(c, [&st](const std::u16string &line) { LogLine(st, line); });
  int32_t enabled = 0;
  for (const TZAVSvcSysmanParams &m : c.Managers)
    if (m.ManagerEnabled)
      ++enabled;
  // With, say, every manager section disabled and the mode not standalone, the mode is forced to
  // standalone before any of it is logged or copied to the service.
  if (enabled == 0 && c.ManagerMode != smm_Standalone) {
    LogLine(st, u"WARNING: No active managers for server, switching to mode: STANDALONE");
    c.ManagerMode = smm_Standalone;
  }
  LogLine(st, u"INFO: Server-wide ZAV-System-Manager mode: " +
                  std::u16string(ZAVSystemManagerModeText[static_cast<int>(c.ManagerMode) & 3]));
  if (c.ManagerMode != smm_Standalone) {
    for (int32_t i = 0; i < ZAVManagerCount; ++i) {
      // The number shown in the log is the manager's position in Managers, the same index the
      // channel commands take.
      const TZAVSvcSysmanParams &m = c.Managers[static_cast<size_t>(i)];
      if (m.ManagerEnabled)
        LogLine(st, u"INFO: ZAV-System-Manager[" + Int64ToStrU(i) + u"]: " +
                        JoinHostPortU(m.ManagerAddress, Int64ToStrU(m.ManagerPort)));
    }
  }

  // The server's threads inherit the blocked set: only the main thread
  // takes the stop and reopen signals.
  sigset_t oldMask;
  ZAVBlockServerSignals(oldMask);
  try {
    st.Runner = new TMyRunner(st.Paths.ConfigPath, c, st.Log);
  } catch (...) {
    // The mask is restored on both paths so the main thread can take the signals again even when
    // construction throws.
    ZAVRestoreSignalMask(oldMask);
    throw;
  }
  ZAVRestoreSignalMask(oldMask);

  TMyRunner &r = *st.Runner;
  CopySettings(st, r);
  TZAVSignalTarget target;
  target.Stop = &SignalStop;
  target.Reopen = &SignalReopen;
  target.Data = static_cast<TZAVService *>(&r);
  // The target is attached before the handlers are installed, so a handler never fires without a
  // service to reach.
  ZAVSignalsAttach(target);
  // The first argument tells whether this is the daemon role; the reopen signal is SIGUSR2 only
  // when the configuration asks for it, else SIGUSR1.
  ZAVInstallServerSignals(st.Code == zclc_Daemon, c.ReopenLogSignal == rls_SIGUSR2 ? SIGUSR2 : SIGUSR1);
  // Bindings are added before Start so the service thread begins with every listener in place.
  AddBindings(st, r);
  // The service thread, too, must leave the signals to the main thread:
  // two threads taking SIGINT and SIGTERM at once could record either.
  ZAVBlockServerSignals(oldMask);
  try {
    r.Start();
  } catch (...) {
    ZAVRestoreSignalMask(oldMask);
    throw;
  }
  ZAVRestoreSignalMask(oldMask);
  // Started only after the thread runs and the mask is back, so the main thread can take the
  // signals from this point on.
  r.MainQueue_Start();
  WaitRunnerEnd(r);

  std::u16string line;
  // Log lines the service left behind are drained after its thread has ended, then the stop reason
  // closes the log.
  while (r.PopLogLine(line))
    LogLine(st, line);
  LogLine(st, AbortedLineText(r.StopReason()));

  DestroyRunner(st);
  DeletePidFileQuietly(st);
  return ZAVExitOK;
}

int32_t RunBranch(TConsoleState &st)
{
  TZAVServiceConfig &c = st.Config;
  // Network options are taken from the configuration first; local commands use the config, while
  // the server roles also use these options.
  GetConfigNetOptions(st.NetOptions, c);
  const std::u16string dir = ProgramDir();
  st.Paths.NetworksPath = ResolveFileSetting(c.NetworksFileName, u"networks.cfg", dir);
  st.Paths.LogPath = ResolveFileSetting(c.LogFile, u"zavserver.log", dir);
  st.Paths.PidPath = ResolveFileSettingEx(c.PidFile, u"zavserver.pid", u"/var/run", dir);

  // Local commands act on the PID and log files only; they return before the networks file is
  // loaded or any PID file is written.
  if (IsLocalCommandCode(st.Code)) {
    TZAVLocalCommandEnv env;
    env.Config = &c;
    env.PidFilePath = st.Paths.PidPath;
    env.LogFilePath = st.Paths.LogPath;
    env.Out = &st.Console;
    env.Converter = st.Converter.get();
    return RunLocalCommand(st.Code, env);
  }

  // The networks file is test-loaded before the PID file and the daemon start.
  TestLoadNetworksFile(st.NetOptions, st.Paths.NetworksPath, GetConverterContext());
  if (st.Code == zclc_Debug)
    st.Paths.LogPath.clear();

  // The daemon role always uses a PID file, even with NoPidFile; the run and debug roles use one
  // unless NoPidFile is given.
  st.UsesPidFile = st.Code == zclc_Daemon || !st.Options.NoPidFile;
  if (st.UsesPidFile) {
    std::u16string err;
    if (!CheckDirWritable(st.Paths.PidPath, err)) {
      Say(st, u"Checking write permissions for PID directory: " + DirectoryOf(st.Paths.PidPath) + u": " + err);
      return ZAVExitFailure;
    }
  }
  if (st.Code == zclc_Daemon) {
    TZAVDaemonStartParams p;
    p.ConfigPath = st.Paths.ConfigPath;
    p.PidFilePath = st.Paths.PidPath;
    p.LogFilePath = st.Paths.LogPath;
    p.Console = &st.Console;
    p.Converter = st.Converter.get();
    p.Log = &st.Log;
    int32_t pid = 0;
    // Only ZAVDaemonContinue lets this process go on to run the server; any other result becomes
    // the exit status, and in that case the PID file is not marked as written.
    const int32_t result = ZAVDaemonStart(p, pid);
    if (result != ZAVDaemonContinue)
      return result;
    // ZAVDaemonStart writes the PID file itself, so only the flag is set here.
    st.PidFileWritten = true;
  } else if (st.UsesPidFile) {
    WritePidFile(st.Paths.PidPath, static_cast<int32_t>(getpid()), -1);
    st.PidFileWritten = true;
  }
  return RunServer(st);
}

// Steps 5 to 9 once the command line is parsed and the front-end texts are
// out of the way.
int32_t ConfiguredPart(TConsoleState &st)
{
  try {
    // Any exception here counts as missing UTF-8 support and ends the invocation before the
    // configuration is touched.
    CheckCharsetName(u"UTF-8", u"", GetConverterContext());
  } catch (...) {
    Say(st, u"ERROR: Your operating system does not support UTF-8 charset encoding");
    return ZAVExitFailure;
  }
  st.Config.SystemCharsetName = SystemCharsetToUnicode(SystemCharset);

  if (st.Flags & zclr_ConfigPositions) {
    st.Paths.ConfigPath = ResolvePath(st.Options.ConfigFile, ProgramDir());
    // An edit killed in its course: cleared before the file is looked at.
    for (const std::u16string &line : ZAVRecoverConfigEdits(st.Paths.ConfigPath))
      Say(st, line);
    const std::string cfgBytes = UnicodeToSystemCharset(st.Paths.ConfigPath);
    if (!FileExists(st.Paths.ConfigPath)) {
      // Without zclr_CreateConfig a missing file ends with ZAVExitConfig; with it an empty file is
      // created and then read like any other.
      if (!(st.Flags & zclr_CreateConfig)) {
        Say(st, ConfigNotFoundText(st.Paths.ConfigPath));
        return ZAVExitConfig;
      }
      TBinFile f;
      BinFileRewriteChecked(f, cfgBytes);
      BinFileClose(f);
    }
    // zclr_DontReadConfig keeps the defaults, so the channel check below then sees the default
    // CommandEnabled.
    if (!(st.Flags & zclr_DontReadConfig))
      ReadServerConfig(st.Config, cfgBytes, GetConverterContext());
    if ((st.Flags & zclr_NeedsChannel) && !st.Config.CommandParams.CommandEnabled) {
      Say(st, u"ERROR: Command channel is not enabled with configuration file \"" + st.Paths.ConfigPath + u"\"");
      return ZAVExitConfig;
    }
  }

  auto converter = std::make_unique<TAnsiUnicodeConverter>();
  converter->AttachContext(GetConverterContext());
  // -u selects UTF-8; otherwise the configuration's SystemCharsetName, set above to the system
  // charset before the file was read, and an empty value falls back to the system charset again.
  std::u16string charset = st.Options.Utf8Output != 0 ? std::u16string(u"UTF-8") : st.Config.SystemCharsetName;
  if (charset.empty())
    charset = SystemCharsetToUnicode(SystemCharset);
  converter->SetCharset(charset);
  st.Converter = std::move(converter);
  // The log gets the converter before any server line is written.
  st.Log.SetConverter(st.Converter.get());
  st.Config.ListDelimiter = st.Options.ListDelimiter;

  // Channel commands and offline edits return here; everything else, local commands and the server
  // roles, goes on to RunBranch.
  if (IsChannelCommandCode(st.Code))
    return ZAVRunChannelCommand(st.Code, st.Options, st.Config, st.Console);
  if (IsOfflineEditCode(st.Code))
    return ZAVRunOfflineEdit(st.Code, st.Options, st.Paths.ConfigPath, st.Config, st.Console);
  return RunBranch(st);
}

int32_t ConsoleBody(TConsoleState &st, int argc, char **argv)
{
  std::vector<std::string> args;
  // A null argv entry becomes an empty string rather than a null pointer.
  for (int i = 0; i < argc; ++i)
    args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const bool ok = ParseCommandLine(args, st.PositionalCount, st.Options, st.Code, st.Flags);
  // A failed parse prints its ErrorText; a successful parse with no command prints the same text
  // with an empty error.
  if (!ok || st.Code == zclc_None) {
    PrintCommandLineError(st.Console, nullptr, ZAVConsoleBanner, ok ? std::u16string() : st.Options.ErrorText);
    return ZAVExitCommandLine;
  }
  // These codes answer before any charset check or configuration read, printing through a null
  // converter.
  switch (st.Code) {
    case zclc_Help:
      PrintFullHelp(st.Console, nullptr);
      return ZAVExitOK;
    case zclc_Version:
      PrintVersion(st.Console, nullptr, ZAVConsoleBanner);
      st.Console.Flush();
      return ZAVExitOK;
    case zclc_ClientId: {
      const std::string id = ZAVSourceIdFromString(UnicodeToSystemCharset(st.Options.Param1));
      st.Console.Write(id);
      st.Console.Write("\n", 1);
      st.Console.Flush();
      return ZAVExitOK;
    }
    default:
      break;
  }
  return ConfiguredPart(st);
}

}  // namespace

std::u16string ConfigNotFoundText(const std::u16string &path)
{
  return u"ERROR: Configuration file not found: \"" + path + u"\"";
}

int ConsoleMain(int argc, char **argv)
{
  // Runs before anything in this invocation opens a file.
  CloseInheritedFds();
  auto st = std::make_unique<TConsoleState>();
  st->Console.AttachFd(STDOUT_FILENO, tfm_Write);
  int32_t status = ZAVExitOK;
  try {
    status = ConsoleBody(*st, argc, argv);
  } catch (...) {
    const std::u16string message = CurrentExceptionMessage();
    // The runner exists only once RunServer got that far; a started server is aborted through its
    // main queue and waited for before DestroyRunner.
    if (st->Runner != nullptr) {
      // The server may be running: stop it and wait before it goes.
      if (st->Runner->Started()) {
        st->Runner->MainQueue_Abort(u"ERROR");
        WaitRunnerEnd(*st->Runner);
      }
      DestroyRunner(*st);
    }
    DeletePidFileQuietly(*st);
    // The error goes to the log, which is standard output unless a log file was opened.
    st->Log.WriteLineFlush(u"ERROR: " + message);
    status = ZAVExitFailure;
  }
  st->Console.Flush();
  st->Log.Close();
  // _exit skips the destructors of st and of static objects that threads left running still depend
  // on.
  if (st->RunnerLeftRunning)
    _exit(status);
  return status;
}
