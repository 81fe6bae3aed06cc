#include "qen_file_mover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qen_fileutils.h"
#include "zav_test_support.h"

namespace fs = std::filesystem;

namespace {

mode_t ModeOf(const std::string &p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every entry below Dir (relative, sorted), hidden ones included.
std::vector<std::string> Tree(const std::string &dir)
{
  std::vector<std::string> r;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    r.push_back(fs::relative(e.path(), dir).string());
  std::sort(r.begin(), r.end());
  return r;
}

std::string MessageOf(const std::function<void()> &body)
{
  try {
    body();
  } catch (const Exception &e) {
    return e.what();
  }
  return "(no exception)";
}

class FileMoverTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    temp = base + "/tmp";
    target = base + "/db";
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  }
  void TearDown() override
  {
    if (mover) {
      try {
        FileMoverFree(mover);
      } catch (...) {
      }
    }
  }

  // Files are written 0600 unless told otherwise, as the program writes them.
  static void WriteFile(const std::string &p, const std::string &bytes, mode_t mode = 0600)
  {
    ::WriteFile(p, bytes);
    chmod(p.c_str(), mode);
  }

  // A mover with one synchro for Dir and Name registered; the new content
  // is written at the staging path.
  TFileMoverSync *Stage(const std::string &dir, const std::string &name, const std::string &content)
  {
    if (!mover)
      mover = FileMoverCreate("ZAVSVC", temp);
    TFileMoverSync *s = FileMoverAddSynchro(mover, dir);
    std::string staged = FileMoverAddMasterFile(s, name);
    WriteFile(staged, content);
    return s;
  }

  ScratchDir scratch{"qen_mover_test"};
  const std::string base = scratch.Path();
  std::string temp, target;
  TFileMoverData *mover = nullptr;
};

TEST_F(FileMoverTest, CommitReplacesTheFileAndLeavesNothingBehind)
{
  WriteFile(target + "/x", "old", 0640);
  // Run as root, the owner is carried over too.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((target + "/x").c_str(), 4321, 4322), 0);
  }
  mover = FileMoverCreate("ZAVSVC", " " + temp + " \t");
  EXPECT_EQ(mover->TempDirectory, temp);
  TFileMoverSync *s = FileMoverAddSynchro(mover, target);
  const std::string staged = FileMoverAddMasterFile(s, "x");

  // Staged in "M" of "." + name + "$" + 10 characters in the temporary directory.
  const std::string prefix = temp + "/.ZAVSVC$";
  ASSERT_EQ(staged.compare(0, prefix.size(), prefix), 0) << staged;
  const std::string id = staged.substr(prefix.size(), 10);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return isdigit(c) || isupper(c); })) << id;
  EXPECT_EQ(staged.substr(prefix.size() + 10), "/M/x");
  EXPECT_EQ(s->Subdirectory, ".ZAVSVC$" + id);
  EXPECT_EQ(Tree(temp), (std::vector<std::string>{s->Subdirectory, s->Subdirectory + "/M", s->Subdirectory + "/OM",
                                                  s->Subdirectory + "/OS", s->Subdirectory + "/S"}));
  EXPECT_EQ(ModeOf(temp + "/" + s->Subdirectory), 0700u);

  WriteFile(staged, "new");
  FileMoverExecute(mover);
  EXPECT_EQ(mover->State, fms_Committed);
  EXPECT_EQ(ReadFile(target + "/x"), "new");
  EXPECT_EQ(ModeOf(target + "/x"), 0640u);  // the mode of the file it replaced
  struct stat st;
  ASSERT_EQ(stat((target + "/x").c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_TRUE(Tree(temp).empty());
  EXPECT_EQ(Tree(target), std::vector<std::string>{"x"});
  FileMoverFree(mover);
  EXPECT_EQ(mover, nullptr);
}

TEST_F(FileMoverTest, NewFileAndRollbackAfterMoveUp)
{
  // Replacing a file that does not exist yet leaves just the new file, 0600.
  Stage(target, "fresh", "1");
  FileMoverExecute(mover);
  EXPECT_EQ(Tree(target), std::vector<std::string>{"fresh"});
  EXPECT_EQ(ModeOf(target + "/fresh"), 0600u);
  FileMoverFree(mover);

  // A rollback after move up puts every previous version back: here one
  // file that existed and one that did not.
  WriteFile(target + "/x", "old x", 0644);
  Stage(target, "x", "new x");
  Stage(target + "/sub", "y", "new y");
  FileMoverCopyUp(mover);
  EXPECT_EQ(mover->State, fms_Copied);
  FileMoverMoveUp(mover);
  EXPECT_EQ(mover->State, fms_Moved);
  EXPECT_EQ(ReadFile(target + "/x"), "new x");
  EXPECT_EQ(ReadFile(target + "/sub/y"), "new y");
  FileMoverRollback(mover);
  EXPECT_EQ(mover->State, fms_RolledBack);
  EXPECT_EQ(ReadFile(target + "/x"), "old x");
  EXPECT_EQ(ModeOf(target + "/x"), 0644u);
  // The directory made along the way stays; the new file and every
  // staging tree are gone.
  EXPECT_EQ(Tree(target), (std::vector<std::string>{"fresh", "sub", "x"}));
  EXPECT_TRUE(Tree(temp).empty());
}

TEST_F(FileMoverTest, FreeRollsBackInEveryState)
{
  WriteFile(target + "/x", "old");
  // fms_New: the staging trees made by the synchro go.
  Stage(target, "x", "new");
  FileMoverFree(mover);
  EXPECT_TRUE(Tree(temp).empty());

  // fms_Copied: the staging tree beside the target goes too.
  Stage(target, "x", "new");
  FileMoverCopyUp(mover);
  EXPECT_EQ(Tree(target).size(), 7u);  // x, the staging root, its four subdirectories, M/x
  FileMoverFree(mover);
  EXPECT_EQ(Tree(target), std::vector<std::string>{"x"});

  // fms_Moved, through the destructor alone (no FileMoverFree).
  Stage(target, "x", "new");
  FileMoverCopyUp(mover);
  FileMoverMoveUp(mover);
  EXPECT_EQ(ReadFile(target + "/x"), "new");
  delete mover;
  mover = nullptr;
  EXPECT_EQ(ReadFile(target + "/x"), "old");
  EXPECT_EQ(Tree(target), std::vector<std::string>{"x"});
  EXPECT_TRUE(Tree(temp).empty());
}

TEST_F(FileMoverTest, StateRules)
{
  WriteFile(target + "/x", "old");
  TFileMoverSync *s = Stage(target, "x", "new");
  struct Case {
    const char *what;
    std::function<void()> body;
    std::string message;
  };
  // In fms_New.
  const Case onNew[] = {
      {"second master", [&] { FileMoverAddMasterFile(s, "y"); },
       "Master file is already set for Syncro=\"" + target + "\""},
      {"move up", [&] { FileMoverMoveUp(mover); }, "Unable fullfil MoveUp without previous CopyUp"},
      {"commit", [&] { FileMoverCommit(mover); }, "Unable perform Commit without MoveUp"},
  };
  for (const Case &c : onNew)
    EXPECT_EQ(MessageOf(c.body), c.message) << c.what;
  EXPECT_EQ(mover->State, fms_New);

  FileMoverCopyUp(mover);
  const Case onCopied[] = {
      {"add synchro", [&] { FileMoverAddSynchro(mover, target); }, "Unable add synchro"},
      {"add file", [&] { FileMoverAddMasterFile(s, "y"); }, "Unable add file"},
      {"copy up", [&] { FileMoverCopyUp(mover); }, "Unable do CopyUp procedure"},
      {"commit", [&] { FileMoverCommit(mover); }, "Unable perform Commit without MoveUp"},
  };
  for (const Case &c : onCopied)
    EXPECT_EQ(MessageOf(c.body), c.message) << c.what;
  EXPECT_EQ(mover->State, fms_Copied);

  FileMoverMoveUp(mover);
  FileMoverCommit(mover);
  FileMoverCommit(mover);  // no effect
  EXPECT_EQ(MessageOf([&] { FileMoverRollback(mover); }), "File mover data are already commited");
  EXPECT_EQ(ReadFile(target + "/x"), "new");
  FileMoverFree(mover);

  Stage(target, "x", "newer");
  FileMoverRollback(mover);
  FileMoverRollback(mover);  // no effect
  EXPECT_EQ(MessageOf([&] { FileMoverCommit(mover); }), "Unable perform Commit after Rollback");
  EXPECT_EQ(ReadFile(target + "/x"), "new");
}

TEST_F(FileMoverTest, InvalidArguments)
{
  struct Case {
    const char *what;
    std::function<void()> body;
    std::string message;
  };
  TFileMoverData *null = nullptr;
  TFileMoverData stale;
  stale.Marker = 0;
  TFileMoverSync staleSync;
  staleSync.Marker = 0;
  mover = FileMoverCreate("ZAV", temp);
  TFileMoverSync orphan;  // valid marker, no owner
  const Case cases[] = {
      {"empty temp", [] { FileMoverCreate("x", " \t "); }, "Temp directory must be specified"},
      {"temp with ..", [] { FileMoverCreate("x", "/tmp/../etc"); }, "Relative path is not allowed: \"/tmp/../etc\""},
      {"temp starting with .", [] { FileMoverCreate("x", "./tmp"); }, "Relative path is not allowed: \"./tmp\""},
      {"target with ..", [&] { FileMoverAddSynchro(mover, target + "/../etc"); },
       "Relative path is not allowed: \"" + target + "/../etc\""},
      {"target with .", [&] { FileMoverAddSynchro(mover, target + "/."); },
       "Relative path is not allowed: \"" + target + "/.\""},
      {"null mover", [&] { FileMoverCopyUp(null); }, "Mover=NIL"},
      {"free null mover", [&] { FileMoverFree(null); }, "Mover=NIL"},
      {"stale mover", [&] { FileMoverAddSynchro(&stale, target); }, "Invalid mover context"},
      {"null synchro", [] { FileMoverAddMasterFile(nullptr, "x"); }, "Syncro=NIL"},
      {"stale synchro", [&] { FileMoverAddMasterFile(&staleSync, "x"); }, "Invalid syncro context"},
      {"synchro without mover", [&] { FileMoverAddMasterFile(&orphan, "x"); }, "Mover=NIL"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(MessageOf(c.body), c.message) << c.what;
  EXPECT_TRUE(Tree(temp).empty());  // nothing was staged

  TFileMoverSync *s = FileMoverAddSynchro(mover, target);
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(s, "../escape"); }),
            "Relative path is not allowed: \"" + target + "/../escape\"");
  EXPECT_EQ(MessageOf([&] { FileMoverAddMasterFile(s, "a/./b"); }),
            "Relative path is not allowed: \"" + target + "/a/./b\"");
  EXPECT_EQ(s->MasterFiles, nullptr);
}

TEST_F(FileMoverTest, NamesWithADirectoryPart)
{
  fs::create_directories(target + "/a/b");
  WriteFile(target + "/a/b/list.dat", "old", 0604);
  Stage(target, "a/b/list.dat", "new");
  FileMoverCopyUp(mover);
  FileMoverMoveUp(mover);  // the previous version is saved under OM/a/b
  EXPECT_EQ(ReadFile(target + "/a/b/list.dat"), "new");
  FileMoverRollback(mover);
  EXPECT_EQ(ReadFile(target + "/a/b/list.dat"), "old");
  EXPECT_EQ(ModeOf(target + "/a/b/list.dat"), 0604u);
  FileMoverFree(mover);

  Stage(target, "a/b/list.dat", "new");
  FileMoverExecute(mover);
  EXPECT_EQ(ReadFile(target + "/a/b/list.dat"), "new");
  EXPECT_EQ(ModeOf(target + "/a/b/list.dat"), 0604u);
  EXPECT_EQ(Tree(target), (std::vector<std::string>{"a", "a/b", "a/b/list.dat"}));
  EXPECT_TRUE(Tree(temp).empty());
}

TEST_F(FileMoverTest, FailuresRollBackBeforeTheyReachTheCaller)
{
  // Two synchros; the second cannot put its file in place because a
  // directory stands at the target name. The first one is undone too.
  const std::string other = base + "/other";
  fs::create_directories(other + "/x.dat/inner");
  WriteFile(target + "/x.dat", "old");
  Stage(target, "x.dat", "new");
  TFileMoverSync *second = Stage(other, "x.dat", "new other");
  const std::string msg = MessageOf([&] { FileMoverExecute(mover); });
  const std::string staged = other + "/" + second->Subdirectory + "/M/x.dat";
  EXPECT_EQ(msg, "error [" + std::to_string(EISDIR) + "] of renaming file/dir \"" + staged + "\" to \"" + other +
                     "/x.dat\": " + SysErrorMessageA(EISDIR));
  EXPECT_EQ(mover->State, fms_RolledBack);
  EXPECT_EQ(ReadFile(target + "/x.dat"), "old");
  EXPECT_EQ(Tree(target), std::vector<std::string>{"x.dat"});
  EXPECT_EQ(Tree(other), (std::vector<std::string>{"x.dat", "x.dat/inner"}));
  EXPECT_TRUE(Tree(temp).empty());
  FileMoverFree(mover);

  // A file where the target directory should be: copy up fails (ENOTDIR).
  WriteFile(base + "/plain", "x");
  Stage(base + "/plain/db", "x.dat", "new");
  EXPECT_EQ(MessageOf([&] { FileMoverCopyUp(mover); }),
            "error [" + std::to_string(ENOTDIR) + "] of creating directory \"" + base + "/plain/db\": " +
                SysErrorMessageA(ENOTDIR));
  EXPECT_EQ(mover->State, fms_RolledBack);
  EXPECT_TRUE(Tree(temp).empty());
  FileMoverFree(mover);

  // A target name too long for the file system: move up fails on it.
  const std::string longName(300, 'n');
  Stage(target, longName, "new");
  const std::string longMsg = MessageOf([&] { FileMoverExecute(mover); });
  EXPECT_NE(longMsg.find("[" + std::to_string(ENAMETOOLONG) + "]"), std::string::npos) << longMsg;
  EXPECT_EQ(mover->State, fms_RolledBack);
  EXPECT_EQ(Tree(target), std::vector<std::string>{"x.dat"});
  EXPECT_TRUE(Tree(temp).empty());
}

TEST_F(FileMoverTest, AcrossFileSystems)
{
  struct stat a, b;
  if (stat("/dev/shm", &b) != 0 || !S_ISDIR(b.st_mode) || access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable /dev/shm";
  ASSERT_EQ(stat(target.c_str(), &a), 0);
  if (a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is on the same file system as " << target;
  ScratchDir shmDir("qen_mover_xfs", "/dev/shm");
  const std::string shm = shmDir.Path();
  temp = shm;

  WriteFile(target + "/x", "old", 0640);
  TFileMoverSync *s = Stage(target, "x", "new");
  FileMoverCopyUp(mover);
  // The staging tree was copied beside the target, with its four
  // subdirectories and the staged file, and removed from the tmpfs.
  const std::string sub = s->Subdirectory;
  EXPECT_EQ(Tree(target), (std::vector<std::string>{sub, sub + "/M", sub + "/M/x", sub + "/OM", sub + "/OS",
                                                    sub + "/S", "x"}));
  EXPECT_EQ(ModeOf(target + "/" + sub), 0700u);
  EXPECT_TRUE(Tree(shm).empty());
  FileMoverMoveUp(mover);
  FileMoverRollback(mover);
  EXPECT_EQ(ReadFile(target + "/x"), "old");
  EXPECT_EQ(Tree(target), std::vector<std::string>{"x"});
  EXPECT_TRUE(Tree(shm).empty());
  FileMoverFree(mover);

  Stage(target, "x", "new");
  FileMoverExecute(mover);
  EXPECT_EQ(ReadFile(target + "/x"), "new");
  EXPECT_EQ(ModeOf(target + "/x"), 0640u);
  EXPECT_EQ(Tree(target), std::vector<std::string>{"x"});
  EXPECT_TRUE(Tree(shm).empty());
}

TEST_F(FileMoverTest, CreateTempSubdir)
{
  struct Case {
    const char *name;
    std::string prefix;
  };
  const Case cases[] = {{"", ".TMP$"}, {"ZAV", ".ZAV$"}, {".hidden", ".hidden$"}, {"..x", ".x$"}};
  int32_t counter = 5;
  for (const Case &c : cases) {
    const int32_t before = counter;
    const std::string sub = CreateTempSubdir(temp, c.name, counter);
    EXPECT_EQ(counter, before + 1);
    ASSERT_EQ(sub.size(), c.prefix.size() + 10) << sub;
    EXPECT_EQ(sub.substr(0, c.prefix.size()), c.prefix);
    EXPECT_TRUE(fs::is_directory(temp + "/" + sub));
    EXPECT_EQ(ModeOf(temp + "/" + sub), 0700u);
  }
  EXPECT_EQ(MessageOf([&] { CreateTempSubdir(base + "/missing", "ZAV", counter); }).substr(0, 40),
            ("error [" + std::to_string(ENOENT) + "] of creating directory \"" + base + "/missing/").substr(0, 40));

  EXPECT_EQ(FileMoverSiblingName("/var/db/x/admins.dat", ".ZAVSVC$0123456789"),
            "/var/db/x/.ZAVSVC$0123456789.admins.dat");
  EXPECT_EQ(FileMoverSiblingName("admins.dat", ".Z$1"), ".Z$1.admins.dat");
}

// ---------------------------------------------------------------------------
// Crash safety and recovery

// Contents large enough that a partial file would show.
std::string Content(char c) { return std::string(200000, c) + "\r\n"; }

struct StepHook {
  static inline TFileMoverStep At = fmst_Count;
  static inline int Error = 0;        // returned at At (0: the process kills itself there)
  static inline std::function<void()> Action;  // run at At instead, when set
  static int Hook(TFileMoverStep step, const std::string &)
  {
    if (step != At)
      return 0;
    if (Action) {
      Action();
      return 0;
    }
    if (Error == 0)
      kill(getpid(), SIGKILL);
    return Error;
  }
};

// Installs the hook for one test and removes it afterwards.
struct HookScope {
  HookScope(TFileMoverStep at, int error, std::function<void()> action = nullptr)
  {
    StepHook::At = at;
    StepHook::Error = error;
    StepHook::Action = std::move(action);
    FileMoverTestHook.store(&StepHook::Hook);
  }
  ~HookScope()
  {
    FileMoverTestHook.store(nullptr);
    StepHook::Action = nullptr;
  }
};

std::string Describe(const std::vector<TFileMoverRecovery> &r)
{
  std::string s;
  for (const auto &x : r)
    s += std::to_string(int(x.Action)) + ":" + x.Path + ":" + std::to_string(x.Error) + " ";
  return s;
}

int CountAction(const std::vector<TFileMoverRecovery> &r, TFileMoverRecoveryAction a)
{
  return int(std::count_if(r.begin(), r.end(), [a](const TFileMoverRecovery &x) { return x.Action == a; }));
}

bool Exists(const std::string &p)
{
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

TEST_F(FileMoverTest, ASaveKilledAtAnyStepLeavesTheCompleteOldOrNewFileAndRecoveryClearsTheStaging)
{
  struct Setup {
    const char *what;
    bool separateTemp;  // the server's lists elsewhere than its data directory
    bool hadPrevious;
  };
  const Setup setups[] = {
      {"staged beside the file", false, true},
      {"staged in another directory", true, true},
      {"first save of the file", true, false},
  };
  const std::string oldText = Content('o'), newText = Content('n');
  for (const Setup &c : setups) {
    for (int step = 0; step < fmst_Count; ++step) {
      if (!c.hadPrevious && (step == fmst_LinkPrevious || step == fmst_PreviousSaved))
        continue;  // steps of a previous version
      SCOPED_TRACE(std::string(c.what) + ", killed at step " + std::to_string(step));
      const std::string tempDir = c.separateTemp ? temp : target;
      const std::string file = target + "/admins.dat";
      unlink(file.c_str());
      if (c.hadPrevious)
        WriteFile(file, oldText, 0640);

      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The save as the server makes it; the hook kills the process.
        int status = 0;
        try {
          HookScope hook(TFileMoverStep(step), 0);
          TFileMoverData *m = FileMoverCreate("ZAVSVC", tempDir);
          TFileMoverSync *s = FileMoverAddSynchro(m, target);
          ::WriteFile(FileMoverAddMasterFile(s, "admins.dat"), newText);
          FileMoverExecute(m);
          FileMoverFree(m);
        } catch (...) {
          status = 1;
        }
        _exit(status == 0 ? 2 : 1);  // not killed: the step was never reached
      }
      int ws = 0;
      ASSERT_EQ(waitpid(pid, &ws, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << "status " << ws;

      // Never nothing, never a mix: the previous file until the rename,
      // the new one from then on.
      const bool replaced = step >= fmst_Replaced;
      const std::string expected = replaced ? newText : c.hadPrevious ? oldText : "";
      EXPECT_EQ(Exists(file), replaced || c.hadPrevious);
      EXPECT_TRUE(ReadFile(file) == expected) << "size " << ReadFile(file).size();
      if (c.hadPrevious) {
        EXPECT_EQ(ModeOf(file), 0640u);
      }

      std::vector<TFileMoverRecovery> r = FileMoverRecover("ZAVSVC", target);
      if (c.separateTemp) {
        const auto more = FileMoverRecover("ZAVSVC", temp);
        r.insert(r.end(), more.begin(), more.end());
      }
      // Nothing was missing, so nothing is put back; the one staging tree
      // (still in the temporary directory before copy up) is removed.
      EXPECT_EQ(CountAction(r, fmra_PutBack), 0) << Describe(r);
      EXPECT_EQ(CountAction(r, fmra_Kept), 0) << Describe(r);
      EXPECT_EQ(CountAction(r, fmra_Removed), 1) << Describe(r);
      EXPECT_TRUE(ReadFile(file) == expected);
      EXPECT_EQ(Tree(target), Exists(file) ? std::vector<std::string>{"admins.dat"} : std::vector<std::string>{});
      EXPECT_TRUE(Tree(temp).empty());
    }
  }
}

TEST_F(FileMoverTest, RecoveryPutsBackAFileTakenAwayByAnInterruptedSave)
{
  // What a save killed between taking the previous version away and putting
  // the new one in place leaves (an older build did it in two renames): the
  // previous version in "OM", the new one in "M", nothing under the name.
  const std::string sub = target + "/.ZAVSVC$0A1B2C3D4E";
  for (const char *d : {"", "/M", "/S", "/OM", "/OS", "/OM/lists"})
    ASSERT_EQ(mkdir((sub + d).c_str(), 0700), 0);
  WriteFile(sub + "/M/admins.dat", "half of the new");
  WriteFile(sub + "/OM/admins.dat", "complete previous", 0640);
  // A name with a directory part, and one whose file is in place.
  fs::create_directories(target + "/lists");
  WriteFile(sub + "/OM/lists/mutes.dat", "previous mutes");
  WriteFile(sub + "/OM/modes.dat", "previous modes");
  WriteFile(target + "/modes.dat", "current modes");
  // A stale tree that holds no previous version.
  const std::string stale = target + "/.ZAVSVC$ZZZZZZZZZZ";
  ASSERT_EQ(mkdir(stale.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((stale + "/M").c_str(), 0700), 0);
  WriteFile(stale + "/M/rights.dat", "x");

  const auto r = FileMoverRecover("ZAVSVC", target);
  EXPECT_EQ(CountAction(r, fmra_PutBack), 2) << Describe(r);
  EXPECT_EQ(CountAction(r, fmra_Removed), 2) << Describe(r);
  EXPECT_EQ(CountAction(r, fmra_Kept), 0) << Describe(r);
  for (const std::string &f : {target + "/admins.dat", target + "/lists/mutes.dat"}) {
    const bool reported = std::any_of(r.begin(), r.end(), [&](const TFileMoverRecovery &x) {
      return x.Action == fmra_PutBack && x.Path == f;
    });
    EXPECT_TRUE(reported) << f << ": " << Describe(r);
  }
  EXPECT_EQ(ReadFile(target + "/admins.dat"), "complete previous");
  EXPECT_EQ(ModeOf(target + "/admins.dat"), 0640u);
  EXPECT_EQ(ReadFile(target + "/lists/mutes.dat"), "previous mutes");
  EXPECT_EQ(ReadFile(target + "/modes.dat"), "current modes");
  EXPECT_EQ(Tree(target), (std::vector<std::string>{"admins.dat", "lists", "lists/mutes.dat", "modes.dat"}));
  // Once clear, a second run finds nothing.
  EXPECT_TRUE(FileMoverRecover("ZAVSVC", target).empty());
}

TEST_F(FileMoverTest, RecoveryTouchesNothingOutsideStagingTreesOfItsOwn)
{
  // Whatever stands beside the list files under a staging-like name, the
  // recovery writes and deletes nothing outside a real staging tree of its
  // mover, and never puts back anything but a regular file.
  const std::string outside = base + "/outside";
  fs::create_directories(outside + "/OM");
  WriteFile(outside + "/OM/admins.dat", "outside");
  WriteFile(outside + "/admins.dat", "outside");
  WriteFile(outside + "/secret", "secret");
  const bool root = geteuid() == 0;

  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;  // given the staging path
    bool removed;                                     // the entry goes (else it stays as it is)
    int keptError;                                    // a tree kept with this error
  };
  auto stagingWith = [](const std::string &p, mode_t mode) {
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((p + "/OM").c_str(), 0700), 0);
    WriteFile(p + "/OM/admins.dat", "saved");
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  };
  const Case cases[] = {
      {"a link to a directory", [&](const std::string &p) { ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0); },
       false, 0},
      {"a plain file", [&](const std::string &p) { WriteFile(p, "x"); }, false, 0},
      {"a directory writable by others", [&](const std::string &p) { stagingWith(p, 0777); }, false, 0},
      {"a directory of another user",
       [&](const std::string &p) {
         stagingWith(p, 0700);
         if (root)
           ASSERT_EQ(chown(p.c_str(), 4321, 4321), 0);
         else
           ASSERT_EQ(chmod(p.c_str(), 0770), 0);  // not root: stands in as another foreign tree
       },
       false, 0},
      {"OM a link to a directory",
       [&](const std::string &p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(symlink((outside + "/OM").c_str(), (p + "/OM").c_str()), 0);
       },
       true, 0},
      {"a saved link to a file",
       [&](const std::string &p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(mkdir((p + "/OM").c_str(), 0700), 0);
         ASSERT_EQ(symlink((outside + "/secret").c_str(), (p + "/OM/admins.dat").c_str()), 0);
       },
       false, ENOTSUP},
      {"a saved file below a directory that is now a link",
       [&](const std::string &p) {
         fs::create_directories(p + "/OM/sub");
         WriteFile(p + "/OM/sub/admins.dat", "saved");
         ASSERT_EQ(symlink(outside.c_str(), (target + "/sub").c_str()), 0);
       },
       false, ENOTDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = target + "/.ZAVSVC$0123456789";
    c.make(p);
    const auto r = FileMoverRecover("ZAVSVC", target);
    EXPECT_EQ(CountAction(r, fmra_PutBack), 0) << Describe(r);
    if (c.keptError != 0) {
      ASSERT_EQ(r.size(), 1u) << Describe(r);
      EXPECT_EQ(r[0].Action, fmra_Kept);
      EXPECT_EQ(r[0].Error, c.keptError);
      EXPECT_EQ(r[0].Path, p);
    } else {
      EXPECT_EQ(r.size(), c.removed ? 1u : 0u) << Describe(r);
    }
    EXPECT_EQ(Exists(p), !c.removed);
    EXPECT_FALSE(Exists(target + "/admins.dat"));
    EXPECT_EQ(Tree(outside), (std::vector<std::string>{"OM", "OM/admins.dat", "admins.dat", "secret"}));
    EXPECT_EQ(ReadFile(outside + "/OM/admins.dat"), "outside");
    EXPECT_EQ(ReadFile(outside + "/admins.dat"), "outside");
    EXPECT_EQ(ReadFile(outside + "/secret"), "secret");
    fs::remove_all(p);
    fs::remove(target + "/sub");
  }

  // Names outside the mover's pattern, and another mover's name, are left.
  fs::create_directories(outside + "/x");
  for (const char *n : {".ZAVSVC$012345678", ".ZAVSVC$0123456789A", ".ZAVSVC$abcdefghij", ".ZAV$0123456789",
                        "ZAVSVC$0123456789", ".ZAVSVC$0123456789.admins.dat"})
    stagingWith(target + "/" + n, 0700);
  EXPECT_TRUE(FileMoverRecover("ZAVSVC", target).empty());
  EXPECT_EQ(Tree(target).size(), 6u * 3u);

  struct Name {
    const char *entry, *name;
    bool matches;
  };
  const Name names[] = {{".ZAVSVC$0123456789", "ZAVSVC", true}, {".ZAV$ABCDEFGHIJ", "ZAV", true},
                        {".ZAVSVC$0123456789", "ZAV", false}, {".ZAV$ABCDEFGHIJ", "ZAVSVC", false},
                        {".TMP$0123456789", "", true},          {".x$0123456789", "..x", true},
                        {".ZAV$ABCDEFGHI/", "ZAV", false},      {".ZAV$ABCDEFGHIj", "ZAV", false}};
  for (const Name &n : names)
    EXPECT_EQ(IsFileMoverSubdirName(n.entry, n.name), n.matches) << n.entry << " " << n.name;
}

TEST_F(FileMoverTest, RecoveryLeavesTheStagingOfALiveMoverAlone)
{
  // A save of another live process (two front ends editing at once): its
  // staging tree is locked and the recovery passes it by.
  WriteFile(target + "/x", "old");
  TFileMoverSync *s = Stage(target, "x", "new");
  FileMoverCopyUp(mover);
  const auto r = FileMoverRecover("ZAVSVC", target);
  EXPECT_TRUE(r.empty()) << Describe(r);
  EXPECT_TRUE(Exists(target + "/" + s->Subdirectory + "/M/x"));
  FileMoverMoveUp(mover);
  EXPECT_TRUE(FileMoverRecover("ZAVSVC", target).empty());
  FileMoverCommit(mover);
  EXPECT_EQ(ReadFile(target + "/x"), "new");
  EXPECT_EQ(Tree(target), std::vector<std::string>{"x"});
  // The lock goes with the mover.
  EXPECT_EQ(s->LockFd, -1);
}

TEST_F(FileMoverTest, AFailureAtAnyStepOfMoveUpRollsBack)
{
  // Each step made to fail: the previous file is back, complete, with its
  // mode, and no staging tree is left. A failed hard link is no failure:
  // the previous version is copied instead; the commit ignores failures.
  const std::string oldText = Content('o'), newText = Content('n');
  for (int step = 0; step < fmst_Count; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    WriteFile(target + "/x", oldText, 0640);
    HookScope hook(TFileMoverStep(step), EIO);
    const bool fails = step != fmst_LinkPrevious && step != fmst_Committing;
    std::string msg;
    if (step == fmst_SynchroAdded) {
      msg = MessageOf([&] { Stage(target, "x", newText); });
    } else {
      Stage(target, "x", newText);
      msg = MessageOf([&] { FileMoverExecute(mover); });
      EXPECT_EQ(mover->State, fails ? fms_RolledBack : fms_Committed);
    }
    EXPECT_EQ(msg.find("error [" + std::to_string(EIO) + "]") == 0, fails) << msg;
    EXPECT_TRUE(ReadFile(target + "/x") == (fails ? oldText : newText));
    EXPECT_EQ(ModeOf(target + "/x"), 0640u);
    EXPECT_EQ(Tree(target), std::vector<std::string>{"x"});
    EXPECT_TRUE(Tree(temp).empty());
    if (mover)
      FileMoverFree(mover);
  }
}

TEST_F(FileMoverTest, WithoutHardLinksThePreviousVersionIsACopy)
{
  WriteFile(target + "/x", "old", 0604);
  HookScope hook(fmst_LinkPrevious, EPERM);
  TFileMoverSync *s = Stage(target, "x", "new");
  FileMoverCopyUp(mover);
  FileMoverMoveUp(mover);
  const std::string saved = target + "/" + s->Subdirectory + "/OM/x";
  EXPECT_EQ(ReadFile(saved), "old");
  EXPECT_EQ(ModeOf(saved), 0604u);
  EXPECT_EQ(ModeOf(target + "/x"), 0604u);
  EXPECT_EQ(ReadFile(target + "/x"), "new");
  EXPECT_FALSE(Exists(target + "/" + s->Subdirectory + "/OM.part"));
  FileMoverRollback(mover);
  EXPECT_EQ(ReadFile(target + "/x"), "old");
  EXPECT_EQ(ModeOf(target + "/x"), 0604u);
  EXPECT_EQ(Tree(target), std::vector<std::string>{"x"});
}

TEST_F(FileMoverTest, AFileThatTookTheNameDuringTheSaveIsKeptAside)
{
  // Another process replaced the file after its previous version was kept:
  // that file is moved to the sibling name, the new one takes the name.
  WriteFile(target + "/x", "old");
  std::string sub;
  HookScope hook(fmst_PreviousSaved, 0, [&] {
    WriteFile(target + "/intruder", "theirs");
    ASSERT_EQ(rename((target + "/intruder").c_str(), (target + "/x").c_str()), 0);
  });
  sub = Stage(target, "x", "new")->Subdirectory;
  FileMoverExecute(mover);
  EXPECT_EQ(ReadFile(target + "/x"), "new");
  EXPECT_EQ(ReadFile(target + "/" + sub + ".x"), "theirs");
  EXPECT_EQ(Tree(target), (std::vector<std::string>{sub + ".x", "x"}));
}

}  // namespace
