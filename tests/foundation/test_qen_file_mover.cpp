#include "qen_file_mover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

}  // namespace
