// The real ZAVServerConsole: front-end texts, exit statuses, the foreground
// server stopped by SIGTERM, and a daemon started, queried and stopped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qen_zav_proto.h"
#include "zav_e2e.h"
#include "zav_test_support.h"

namespace {

// kBanner is the first line of every front-end output and of the log. kRevision is the fifth help
// line and opens the daemon's start message.
const std::string kBanner = "ZAVServer-console (FreeBSD-amd64) revision 7348(2022-10-13)";
const std::string kRevision = "Brindlex-Server-r7348(2022-10-13)-FreeBSD-amd64";

// std::getline drops the empty piece after a final newline, so "a\nb\n" yields two lines, not
// three.
std::vector<std::string> Lines(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
std::string BinaryName()
{
  const std::string path = ZAV_SERVER_BINARY;
  return path.substr(path.rfind('/') + 1);
}

// A relative -c name is resolved against this directory in MissingConfigurationAndDisabledChannel.
std::string BinaryDir()
{
  const std::string path = ZAV_SERVER_BINARY;
  return path.substr(0, path.rfind('/'));
}

// Only existence is checked (F_OK), not permissions.
bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// ---------------------------------------------------------------------------
// Front-end texts and command-line errors.

TEST(ConsoleTexts, CommandLineErrors)
{
  // Every case must exit with status 1 and print the same five lines: the banner, the error line,
  // then the usage text. Only the error line differs, and it may carry a detail after a colon.
  struct Case {
    std::vector<std::string> Args;
    std::string ErrorLine;
  } cases[] = {
      {{}, "ERROR: wrong command or flags or parameters"},
      {{"nosuchcommand"}, "ERROR: wrong command or flags or parameters"},
      {{"-x", "help"}, "ERROR: wrong command or flags or parameters"},
      {{"mute", "C"}, "ERROR: wrong command or flags or parameters"},
      {{"syncintflags"}, "ERROR: wrong command or flags or parameters"},
      {{"-u", "-u", "version"}, "ERROR: wrong command or flags or parameters: Multiple charset definitions"},
      {{"setloglevel", "9"}, "ERROR: wrong command or flags or parameters: Invalid log level: 9"},
  };
  for (const auto &c : cases) {
    const ZavRunResult r = RunZavConsole(c.Args);
    EXPECT_EQ(r.Status, 1) << r.Output;
    const std::vector<std::string> expected = {kBanner, c.ErrorLine, "Command line format:",
                                               "  " + BinaryName() + " [flags ...] [command [parameters ...]]",
                                               "Use \"help\" command for full help"};
    EXPECT_EQ(Lines(r.Output), expected) << r.Output;
  }
}

TEST(ConsoleTexts, VersionHelpAndClientId)
{
  // version prints exactly four lines; after the banner only their prefixes are checked.
  ZavRunResult r = RunZavConsole({"version"});
  EXPECT_EQ(r.Status, 0);
  std::vector<std::string> lines = Lines(r.Output);
  ASSERT_EQ(lines.size(), 4u) << r.Output;
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_EQ(lines[1].rfind("Site: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("Origin: ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("E-Mail: ", 0), 0u);

  // help and -h must give the same layout.
  for (const char *word : {"help", "-h"}) {
    r = RunZavConsole({word});
    EXPECT_EQ(r.Status, 0);
    lines = Lines(r.Output);
    ASSERT_GT(lines.size(), 10u) << r.Output;
    EXPECT_EQ(lines[0], kBanner);
    EXPECT_EQ(lines[4], kRevision);
    EXPECT_EQ(lines[5], "Command line format:");
    EXPECT_EQ(lines[6], "  " + BinaryName() + " [flags ...] [command [parameters ...]]");
    EXPECT_EQ(lines[7], "Flags:");
    EXPECT_NE(r.Output.find("\nCommands:\n"), std::string::npos);
    // The clientid line must close the help text.
    EXPECT_EQ(lines.back(), " clientid <email> - calculate Brindlex ID for <email>");
    for (const char *expected : {
             " -e, --email: show e-mail address of the clienton the list of connected clients",
             " -l, --flat: show flat list of connected clients",
             " -r <c>, --deli <c>: delimiter char <c> for lists",
             " -u, --utf8: use UTF8 encoding for text output",
             " debug [config] - debug mode, run synchronously, event protocol to stdout",
             " run [config], run synchronously, event protocol to log-file",
             " daemon [config] - run as daemon",
             " stop [config] - stop the running daemon, sends SIGTERM",
             " mute <clientid> <network> [config] - mute the client <clientid> on the room <network>",
             " listnet \"netname\" [config] - list of clients connected to the network \"netname\"",
             " setparameter <section> <parameter> \"new text value\" [config] - set \"new text value\" for "
             "<parameter> in <section>",
             " servercharset [config] - show ZAVServer ANSI charset name",
         }) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
    // Every line after the usage is a heading or starts with a blank.
    for (size_t i = 7; i < lines.size(); ++i) {
      if (lines[i] != "Flags:" && lines[i] != "Commands:") {
        EXPECT_EQ(lines[i].substr(0, 1), " ") << lines[i];
      }
    }
  }

  // The ID depends on the case of the address. Each output equals ZAVSourceIdFromString of its own
  // argument, and the lower-case address gives a different ID.
  r = RunZavConsole({"clientid", "Someone@Example.org"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Output, ZAVSourceIdFromString("Someone@Example.org") + "\n");
  const ZavRunResult lower = RunZavConsole({"serverid", "someone@example.org"});
  EXPECT_EQ(lower.Output, ZAVSourceIdFromString("someone@example.org") + "\n");
  EXPECT_NE(lower.Output, r.Output);
}

TEST(ConsoleTexts, MissingConfigurationAndDisabledChannel)
{
  ScratchDir dir("zav_e2e_cfg");
  const std::string missing = dir.Path() + "/none.ini";
  // A missing configuration file gives status 2 and the full quoted path.
  ZavRunResult r = RunZavConsole({"run", missing});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Output, "ERROR: Configuration file not found: \"" + missing + "\"\n");

  // A relative name is taken from the program's directory, not the current one.
  r = RunZavConsole({"-c", "zav-no-such-config.ini", "pid"});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Output, "ERROR: Configuration file not found: \"" + BinaryDir() + "/zav-no-such-config.ini\"\n");

  // A configuration with the command channel disabled makes a channel command fail, also with
  // status 2.
  ZavServerOptions o;
  o.CommandEnabled = false;
  ZavServer srv(o);
  r = RunZavConsole({"dstop", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Output,
            "ERROR: Command channel is not enabled with configuration file \"" + srv.ConfigPath() + "\"\n");
}

TEST(ConsoleTexts, LocalFileNameCommands)
{
  // The server is configured but never started, so the name commands read paths from the
  // configuration alone, and pid finds no PID file (status 5).
  ZavServer srv;
  ZavRunResult r = RunZavConsole({"logfilename", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Output, srv.LogPath() + "\n");
  r = RunZavConsole({"pidfilename", srv.ConfigPath()});
  EXPECT_EQ(r.Output, srv.PidPath() + "\n");
  r = RunZavConsole({"mutesfilename", srv.ConfigPath()});
  EXPECT_EQ(r.Output, srv.Dir() + "/mutes.dat\n");
  r = RunZavConsole({"pid", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 5);
  EXPECT_EQ(r.Output.rfind("ERROR: read PID-file [" + srv.PidPath() + "]: ", 0), 0u) << r.Output;
}

// ---------------------------------------------------------------------------
// The server roles.

TEST(ConsoleServer, DebugModeStopsOnSigterm)
{
  ZavServer srv;
  ASSERT_TRUE(srv.StartDebug());
  // Debug mode writes no PID file, neither while running nor after the stop.
  EXPECT_FALSE(Exists(srv.PidPath()));
  ASSERT_TRUE(srv.Signal(SIGTERM));
  EXPECT_EQ(srv.WaitExit(15000), 0);
  const std::string out = srv.Output();
  const std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], kBanner);
  EXPECT_NE(out.find("INFO: Server-wide ZAV-System-Manager mode: STANDALONE\n"), std::string::npos);
  // The last output line must be a timestamp with milliseconds, followed by the abort reason.
  EXPECT_TRUE(std::regex_match(lines.back(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: Aborted: \[SIGTERM\])")))
      << lines.back();
  EXPECT_FALSE(Exists(srv.PidPath()));
}

TEST(ConsoleServer, RunWritesPidAndLogFile)
{
  ZavServer srv;
  ASSERT_TRUE(srv.StartRun());
  EXPECT_TRUE(Exists(srv.PidPath()));
  EXPECT_EQ(ReadFile(srv.PidPath()), std::to_string(srv.Pid()) + "\n");
  // SIGINT stops as well; a later SIGTERM does not change the reason.
  ASSERT_TRUE(srv.Signal(SIGINT));
  // The result is not asserted: the process may already have exited after SIGINT.
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.WaitExit(15000), 0);
  // The log starts with the banner and keeps SIGINT, the first signal, as the reason.
  const std::string log = srv.Log();
  EXPECT_EQ(log.rfind(kBanner + "\n", 0), 0u) << log;
  EXPECT_NE(log.find(": Aborted: [SIGINT]\n"), std::string::npos) << log;
  EXPECT_FALSE(Exists(srv.PidPath()));
}

// Replaces the value of Key in the server's configuration file.
void SetConfigValue(ZavServer &srv, const std::string &key, const std::string &value)
{
  // The key is searched for after a newline, so a key on the very first line is not found. The
  // value is replaced up to the next newline. For a key on a last line with no newline, end is
  // npos, and replace clamps to the end of the text.
  std::string ini = ReadFile(srv.ConfigPath());
  const size_t at = ini.find("\n" + key + "=");
  // A failed ASSERT here returns only from this helper; the calling test goes on.
  ASSERT_NE(at, std::string::npos) << key;
  const size_t end = ini.find('\n', at + 1);
  ini.replace(at + 1, end - at - 1, key + "=" + value);
  ASSERT_TRUE(WriteFile(srv.ConfigPath(), ini));
}

TEST(ConsoleServer, ManagerModeWithoutManagersFallsBackToStandalone)
{
  ZavServerOptions o;
  // NOTIFY is asked for, but no managers are configured.
  o.ServerExtra = "ManagerMode=NOTIFY\n";
  ZavServer srv(o);
  ASSERT_TRUE(srv.StartDebug());
  ASSERT_TRUE(srv.Signal(SIGTERM));
  EXPECT_EQ(srv.WaitExit(15000), 0);
  const std::string out = srv.Output();
  // The fallback warning must come right before the standalone info line, and no per-manager info
  // line may appear.
  EXPECT_NE(out.find("\nWARNING: No active managers for server, switching to mode: STANDALONE\n"
                     "INFO: Server-wide ZAV-System-Manager mode: STANDALONE\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("INFO: ZAV-System-Manager["), std::string::npos);
}

TEST(ConsoleServer, PidDirectoryIsCheckedOnlyWhenAPidFileIsWritten)
{
  ZavServer srv;
  const std::string badDir = srv.Dir() + "/no/such/dir";
  // The PID file is pointed into a directory that does not exist.
  SetConfigValue(srv, "PidFile", badDir + "/zav.pid");
  ZavRunResult r = RunZavConsole({"run", srv.ConfigPath()});
  // run and daemon both write a PID file, and both fail with status 3 on the directory check.
  EXPECT_EQ(r.Status, 3);
  EXPECT_EQ(r.Output.rfind("Checking write permissions for PID directory: " + badDir + ": ", 0), 0u) << r.Output;
  r = RunZavConsole({"daemon", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 3);
  // Without a PID file the directory does not matter.
  ASSERT_TRUE(srv.StartDebug());
  // Debug mode writes no PID file, so it starts and stops with status 0.
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(ConsoleServer, FailedLogReopenKeepsTheOpenLog)
{
  ZavServer srv;
  const std::string sub = srv.Dir() + "/logs";
  // The log lives in its own subdirectory, so removing that directory later leaves the configured
  // path unreachable.
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  SetConfigValue(srv, "LogFile", sub + "/zav.log");
  ASSERT_TRUE(srv.StartRun());
  // The log's directory goes away: the reopen cannot create the file again.
  const std::string kept = srv.Dir() + "/kept.log";
  // Renaming keeps the server's open file, now named kept. Removing the emptied directory leaves
  // the configured path without a directory.
  ASSERT_EQ(rename((sub + "/zav.log").c_str(), kept.c_str()), 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  const ZavRunResult r = RunZavConsole({"reopenlog", srv.ConfigPath()});
  // The front end's command succeeds; the failure shows only as an ERROR line that the server
  // writes into the file it still holds open.
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(ZavWaitFor([&] { return ReadFile(kept).find("ERROR: ") != std::string::npos; }, 10000))
      << ReadFile(kept);
  ASSERT_TRUE(srv.Signal(SIGTERM));
  EXPECT_EQ(srv.WaitExit(15000), 0);
  // The stop reason lands in the kept file too, so the old log stayed in use after the failed
  // reopen.
  EXPECT_NE(ReadFile(kept).find(": Aborted: [SIGTERM]\n"), std::string::npos) << ReadFile(kept);
}

TEST(ConsoleServer, NetworksFileErrorStopsBeforeTheDaemonDetaches)
{
  ZavServerOptions o;
  // The same network name twice makes the networks file invalid.
  o.NetworksText = "Lobby\nLobby\n";
  ZavServer srv(o);
  const ZavRunResult r = RunZavConsole({"daemon", srv.ConfigPath()});
  // Status 3 comes back from the front end, and no PID file appears.
  EXPECT_EQ(r.Status, 3) << r.Output;
  EXPECT_EQ(r.Output.rfind("ERROR: ", 0), 0u) << r.Output;
  EXPECT_FALSE(Exists(srv.PidPath()));
}

TEST(ConsoleServer, DaemonWhoseLogCannotBeOpenedReportsTheFailure)
{
  ZavServer srv;
  // The log's directory does not exist.
  SetConfigValue(srv, "LogFile", srv.Dir() + "/no/such/dir/zav.log");
  const ZavRunResult r = RunZavConsole({"daemon", srv.ConfigPath()});
  // Unlike the networks error, this failure is reported as a daemonization error with status 22.
  EXPECT_EQ(r.Status, 22) << r.Output;
  EXPECT_EQ(r.Output, "Daemonization error: daemon did not start\n");
  EXPECT_FALSE(Exists(srv.PidPath()));
}

TEST(ConsoleServer, DaemonStartPidSecondStartAndStop)
{
  ZavServer srv;
  const ZavRunResult started = srv.StartDaemon();
  ASSERT_EQ(started.Status, 0) << started.Output;
  ASSERT_GT(srv.Pid(), 0);
  // The start message names the revision, the configuration, the PID and the PID file, and the log
  // must begin with the same line.
  const std::string startedLine = kRevision + " [" + srv.ConfigPath() + "] started as daemon with PID=" +
                                  std::to_string(srv.Pid()) + " [" + srv.PidPath() + "]";
  EXPECT_EQ(started.Output, startedLine + "\n");
  EXPECT_EQ(srv.Log().rfind(startedLine + "\n", 0), 0u) << srv.Log();

  ZavRunResult r = RunZavConsole({"pid", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Output, std::to_string(srv.Pid()) + "\n");

  // A second start is refused with status 4 while the PID file exists.
  r = RunZavConsole({"daemon", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 4);
  EXPECT_EQ(r.Output, "ZAVServer daemon already running? (check " + srv.PidPath() + ")\n");

  // Reopen after the log was moved away: a new file at the configured path.
  const std::string moved = srv.LogPath() + ".1";
  // The log is moved away, so reopenlog must make the server create a new file at LogPath.
  ASSERT_EQ(rename(srv.LogPath().c_str(), moved.c_str()), 0);
  r = RunZavConsole({"reopenlog", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(ZavWaitFor([&] { return Exists(srv.LogPath()); }, 10000));

  const pid_t pid = srv.Pid();
  r = RunZavConsole({"stop", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(r.Output, "");
  // stop returns with status 0 and no output. The waits cover the removal of the PID file, the
  // logged SIGTERM reason and the end of the process.
  EXPECT_TRUE(ZavWaitFor([&] { return !Exists(srv.PidPath()); }, 15000));
  EXPECT_TRUE(ZavWaitFor([&] { return srv.Log().find(": Aborted: [SIGTERM]\n") != std::string::npos; }, 15000))
      << srv.Log();
  // kill with signal 0 sends nothing; it only probes whether the PID still exists.
  EXPECT_TRUE(ZavWaitFor([&] { return kill(pid, 0) != 0 || !srv.Running(); }, 15000));

  // The stale-file case: a PID file left behind still blocks a start.
  ASSERT_TRUE(WriteFile(srv.PidPath(), "999999\n"));
  r = RunZavConsole({"daemon", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 4);
  r = RunZavConsole({"deletepidfile", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Output, "");
  EXPECT_FALSE(Exists(srv.PidPath()));
}

}  // namespace
