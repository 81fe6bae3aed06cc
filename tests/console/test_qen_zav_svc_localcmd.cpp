// The local commands: PID file reading, pid, stop, deletepidfile and the
// file-name commands, with the output captured in a file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "qen_fileutils.h"
#include "qen_syscharset.h"
#include "qen_zav_svc_cmdline.h"
#include "qen_zav_svc_localcmd.h"
#include "zav_test_support.h"

namespace {

class LocalCommands : public ::testing::Test {
 protected:
  // Each test has its own scratch directory. Env points at the fixture's Config and Out, so tests
  // change Config directly.
  void SetUp() override
  {
    OutPath = Dir.Path() + "/out.txt";
    ASSERT_EQ(TextFileAssignRewriteIO(Out, OutPath), 0);
    Env.Config = &Config;
    Env.PidFilePath = SystemCharsetToUnicode(Dir.Path() + "/zav.pid");
    Env.LogFilePath = SystemCharsetToUnicode(Dir.Path() + "/zav.log");
    Env.Out = &Out;
  }
  std::string Output()
  {
    // Out buffers, so it is flushed before the file is read.
    Out.Flush();
    return ReadFile(OutPath);
  }
  std::string PidPath() const { return Dir.Path() + "/zav.pid"; }

  ScratchDir Dir{"zav_localcmd"};
  std::string OutPath;
  TTextFile Out;
  TZAVServiceConfig Config;
  TZAVLocalCommandEnv Env;
};

// A process id that no process has now.
pid_t UnusedPid()
{
  // Steps down from 4194000 by 997. kill with signal 0 failing with ESRCH means no process has
  // that id. Returns -1 if every candidate is taken.
  for (pid_t p = 4194000; p > 1000; p -= 997)
    if (kill(p, 0) != 0 && errno == ESRCH)
      return p;
  return -1;
}

TEST_F(LocalCommands, PidFileContents)
{
  // A pid must be a positive decimal. Spaces around it and text after its line are ignored. 0, a
  // negative number, letters or an empty file give status 5 and no output. Only the first 20 bytes
  // are read: padding so the pid ends at byte 20 leaves "999" unread, while 20 spaces leave no
  // digits at all.
  struct Case {
    std::string Content;
    int32_t Status;
    bool PrintsOwnPid;
  } cases[] = {
      {std::to_string(getpid()) + "\n", 0, true},
      {"  " + std::to_string(getpid()) + "  \r\nrest", 0, true},
      {"0\n", 5, false},
      {"-12\n", 5, false},
      {"letters\n", 5, false},
      {"", 5, false},
      // Only the first 20 bytes count.
      {std::string(20 - std::to_string(getpid()).size(), ' ') + std::to_string(getpid()) + "999\n", 0, true},
      {std::string(20, ' ') + "12345\n", 5, false},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(WriteFile(PidPath(), c.Content));
    // Reopening for rewrite empties the output, so each case sees only its own.
    ASSERT_EQ(TextFileAssignRewriteIO(Out, OutPath), 0);
    EXPECT_EQ(RunLocalCommand(zclc_Pid, Env), c.Status) << c.Content;
    EXPECT_EQ(Output(), c.PrintsOwnPid ? std::to_string(getpid()) + "\n" : std::string()) << c.Content;
  }
}

TEST_F(LocalCommands, PidOfAProcessThatIsGonePrintsNothing)
{
  const pid_t gone = UnusedPid();
  ASSERT_GT(gone, 0);
  ASSERT_TRUE(WriteFile(PidPath(), std::to_string(gone) + "\n"));
  // A valid pid whose process is gone returns 0 and prints nothing.
  EXPECT_EQ(RunLocalCommand(zclc_Pid, Env), 0);
  EXPECT_EQ(Output(), "");
}

TEST_F(LocalCommands, MissingPidFileIsAReadError)
{
  // All three report a missing file the same way: status 5 and "ERROR: read PID-file [path]: "
  // followed by the reason.
  for (uint8_t code : {zclc_Pid, zclc_Stop, zclc_ReopenLog}) {
    ASSERT_EQ(TextFileAssignRewriteIO(Out, OutPath), 0);
    EXPECT_EQ(RunLocalCommand(code, Env), 5) << int(code);
    const std::string expected = "ERROR: read PID-file [" + PidPath() + "]: ";
    EXPECT_EQ(Output().substr(0, expected.size()), expected) << int(code);
  }
}

TEST_F(LocalCommands, StopForAProcessThatIsGone)
{
  const pid_t gone = UnusedPid();
  ASSERT_GT(gone, 0);
  ASSERT_TRUE(WriteFile(PidPath(), std::to_string(gone) + "\n"));
  EXPECT_EQ(RunLocalCommand(zclc_Stop, Env), 0);
  EXPECT_EQ(Output(), "ERROR: no process with PID=" + std::to_string(gone) + "\n");
  // The stale file stays for deletepidfile.
  EXPECT_EQ(access(PidPath().c_str(), F_OK), 0);
}

TEST_F(LocalCommands, StopWaitsForThePidFileToGo)
{
  // Two copies of this program as the server: one removes its PID file
  // when SIGTERM comes (stopped), one is paused and never takes the signal
  // (not stopped). SIGTERM stays blocked in both until they wait for it.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // SIGTERM is blocked before forking so both children inherit the block. A SIGTERM that arrives
  // before the first child reaches sigwait stays pending instead of killing it.
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &term, &old), 0);
  const std::string pidPath = PidPath();
  const pid_t stopping = fork();
  if (stopping == 0) {
    int sig = 0;
    sigwait(&term, &sig);
    // Removing the PID file is how this child shows that it stopped.
    unlink(pidPath.c_str());
    _exit(0);
  }
  const pid_t paused = fork();
  if (paused == 0) {
    for (;;) pause();
  }
  // The parent restores its own mask; the children keep theirs.
  sigprocmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(stopping, 0);
  ASSERT_GT(paused, 0);
  // The reapers kill and wait for both children on every exit path, ASSERT failures included.
  struct Reaper {
    pid_t pid;
    ~Reaper()
    {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } reapStopping{stopping}, reapPaused{paused};
  int status = 0;
  // The paused child is stopped, and waitpid with WUNTRACED confirms it before it is named in the
  // PID file.
  ASSERT_EQ(kill(paused, SIGSTOP), 0);
  ASSERT_EQ(waitpid(paused, &status, WUNTRACED), paused);
  ASSERT_TRUE(WIFSTOPPED(status));

  ASSERT_TRUE(WriteFile(PidPath(), std::to_string(stopping) + "\n"));
  // Once the PID file is gone, stop returns 0 and prints nothing.
  EXPECT_EQ(RunLocalCommand(zclc_Stop, Env), 0);
  EXPECT_EQ(Output(), "");
  EXPECT_NE(access(PidPath().c_str(), F_OK), 0);

  ASSERT_EQ(TextFileAssignRewriteIO(Out, OutPath), 0);
  ASSERT_TRUE(WriteFile(PidPath(), std::to_string(paused) + "\n"));
  // When the file outlasts the wait, stop returns 3 and leaves the file in place.
  EXPECT_EQ(RunLocalCommand(zclc_Stop, Env), 3);
  EXPECT_EQ(Output(), "ERROR: server did not stop: PID-file [" + PidPath() + "] still exists\n");
  EXPECT_EQ(access(PidPath().c_str(), F_OK), 0);
}

TEST_F(LocalCommands, StopAndReopenSignalOnlyThisProgram)
{
  // A PID file naming another program (a recycled process id): no signal.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Wait until the child runs the other program.
  bool execd = false;
  // Polls up to 500 times at 10 ms, about 5 seconds, until the child no longer counts as this
  // program, which means exec has happened.
  for (int i = 0; i < 500 && !execd; ++i) {
    execd = !ZAVProcessIsThisProgram(child);
    if (!execd)
      usleep(10000);
  }
  ASSERT_TRUE(execd);
  ASSERT_TRUE(WriteFile(PidPath(), std::to_string(child) + "\n"));
  for (uint8_t code : {zclc_Stop, zclc_ReopenLog}) {
    ASSERT_EQ(TextFileAssignRewriteIO(Out, OutPath), 0);
    // Both commands refuse with status 5 and name the pid.
    EXPECT_EQ(RunLocalCommand(code, Env), 5) << int(code);
    EXPECT_NE(Output().find("ERROR: process with PID=" + std::to_string(child) + " is not "), std::string::npos);
  }
  int status = 0;
  // The child still running shows that no signal reached it, since SIGTERM would have ended sleep.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the other program must still run";
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  EXPECT_TRUE(ZAVProcessIsThisProgram(getpid()));
}

TEST_F(LocalCommands, DeletePidFileTwice)
{
  ASSERT_TRUE(WriteFile(PidPath(), "123\n"));
  // Deleting twice succeeds both times without output, even when the file is already gone.
  EXPECT_EQ(RunLocalCommand(zclc_DeletePidFile, Env), 0);
  EXPECT_NE(access(PidPath().c_str(), F_OK), 0);
  EXPECT_EQ(RunLocalCommand(zclc_DeletePidFile, Env), 0);
  EXPECT_EQ(Output(), "");
}

TEST_F(LocalCommands, FileNamesAndCharset)
{
  // Relative names are joined to DataDir and absolute ones are kept. The pid and log names come
  // from Env.
  Config.DataDir = u"/srv/zavdata";
  Config.MutesFileName = u"mutes.dat";
  Config.AdminsFileName = u"lists/admins.dat";
  Config.BlocksFileName = u"/abs/blocks.dat";
  struct Case {
    uint8_t Code;
    std::u16string Expected;
  } cases[] = {
      {zclc_MutesFileName, u"/srv/zavdata/mutes.dat"},
      {zclc_AdminsFileName, u"/srv/zavdata/lists/admins.dat"},
      {zclc_BlocksFileName, u"/abs/blocks.dat"},
      {zclc_PidFileName, Env.PidFilePath},
      {zclc_LogFileName, Env.LogFilePath},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(TextFileAssignRewriteIO(Out, OutPath), 0);
    EXPECT_EQ(RunLocalCommand(c.Code, Env), 0);
    EXPECT_EQ(Output(), UnicodeToSystemCharset(c.Expected) + "\n") << int(c.Code);
  }
  ASSERT_EQ(TextFileAssignRewriteIO(Out, OutPath), 0);
  // With no server charset name, the command prints "BIN".
  Config.ServerCharsetName.clear();
  EXPECT_EQ(RunLocalCommand(zclc_ServerCharset, Env), 0);
  EXPECT_EQ(Output(), "BIN\n");
}

}  // namespace
