// Offline edits of the configuration file: get, set, clear, delete, the
// manager commands, refused values and the file's mode.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <string>

#include "qen_ansi_unicode_converter.h"
#include "qen_exception.h"
#include "qen_fileutils.h"
#include "qen_zav_svc_chancmd.h"
#include "qen_zav_svc_cmdline.h"
#include "qen_zav_svc_offline.h"
#include "qen_zav_svc_setup_t.h"
#include "zav_e2e.h"
#include "zav_test_support.h"

namespace {

std::u16string U(const std::string &s) { return std::u16string(s.begin(), s.end()); }

struct Fixture {
  ScratchDir Dir{"zav_offline"};
  std::string Path;
  TTextFile Out;
  TZAVServiceConfig Config;
  explicit Fixture(const std::string &ini)
  {
    Path = Dir.Write("server.ini", ini);
    chmod(Path.c_str(), 0640);
    Out.Assign(Dir.Path() + "/out.txt");
    Out.OpenRewrite();
    Config.SystemCharsetName = u"UTF-8";
  }
  int32_t Run(uint8_t code, const std::u16string &p1, const std::u16string &p2 = u"", const std::u16string &p3 = u"",
              uint8_t index = 0)
  {
    TZAVSVCCommandLineOptions o;
    o.Param1 = p1;
    o.Param2 = p2;
    o.Param3 = p3;
    o.ManagerIndex = index;
    return ZAVRunOfflineEdit(code, o, U(Path), Config, Out);
  }
  std::string Printed()
  {
    Out.Flush();
    return ReadFile(Dir.Path() + "/out.txt");
  }
  std::string File() const { return ReadFile(Path); }
  std::set<std::string> Entries() const
  {
    std::set<std::string> names;
    if (DIR *d = opendir(Dir.Path().c_str())) {
      while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
      closedir(d);
    }
    return names;
  }
  mode_t Mode() const
  {
    struct stat st{};
    stat(Path.c_str(), &st);
    return st.st_mode & 07777;
  }
};

const char *Sample = "[Server]\nServerOwnerEMail=  owner@example.org  \nLogFile=zav.log\n";

TEST(OfflineEdits, GetPrintsTheTrimmedValue)
{
  Fixture f(Sample);
  EXPECT_EQ(f.Run(zclc_GetParameter, u"Server", u"ServerOwnerEMail"), 0);
  EXPECT_EQ(f.Run(zclc_GetParameter, u"server", u"NoSuchKey"), 0);
  EXPECT_EQ(f.Printed(), "owner@example.org\n");
}

TEST(OfflineEdits, SetClearDeleteKeepTheMode)
{
  Fixture f(Sample);
  EXPECT_EQ(f.Run(zclc_SetParameter, u"Server", u"NewKey", u"a value"), 0);
  EXPECT_NE(f.File().find("NewKey=a value"), std::string::npos) << f.File();
  EXPECT_EQ(f.Run(zclc_ParameterClear, u"Server", u"LogFile"), 0);
  EXPECT_NE(f.File().find("LogFile=\n"), std::string::npos) << f.File();
  EXPECT_EQ(f.Run(zclc_DelParameter, u"Server", u"LogFile"), 0);
  EXPECT_EQ(f.File().find("LogFile"), std::string::npos) << f.File();
  // Deleting a key that is not there still succeeds.
  EXPECT_EQ(f.Run(zclc_DelParameter, u"Server", u"Nothing"), 0);
  EXPECT_EQ(f.Mode(), 0640u);
  EXPECT_EQ(f.Printed(), "");
  // No staging directory stays behind.
  EXPECT_EQ(f.Entries(), (std::set<std::string>{"out.txt", "server.ini"}));
}

TEST(OfflineEdits, AValueTheFileCannotHoldFailsAndChangesNothing)
{
  Fixture f(Sample);
  const std::string before = f.File();
  EXPECT_EQ(f.Run(zclc_SetParameter, u"Server", u"Key", u"line\nbreak"), 2);
  EXPECT_EQ(f.Run(zclc_SetParameter, u"Server", u"Bad=Key", u"v"), 2);
  EXPECT_EQ(f.File(), before);
  EXPECT_EQ(f.Mode(), 0640u);
  const std::string printed = f.Printed();
  EXPECT_EQ(printed.rfind("ERROR: ", 0), 0u) << printed;
}

TEST(OfflineEdits, MissingFileRaisesForSet)
{
  ScratchDir d{"zav_offline"};
  std::u16string err;
  EXPECT_THROW(IniSetParameter(U(d.Path() + "/none.ini"), u"S", u"K", u"V", err), Exception);
  std::u16string value;
  EXPECT_EQ(IniGetParameter(U(d.Path() + "/none.ini"), u"S", u"K", value), 2);
  EXPECT_FALSE(value.empty());
}

// Four manager sections: one address of its own, one shared by two, one disabled.
const char *Managers =
    "[Server]\nServerOwnerEMail=owner@example.org\nPresentServerPort=10024\n"
    "[Manager]\nManagerEnabled=1\nManagerAddress=one.example.org\nManagerAuthEMail=a@x.org\n"
    "[Manager1]\nManagerEnabled=1\nManagerAddress=shared.example.org\nManagerAuthEMail=b@x.org\n"
    "[Manager2]\nManagerEnabled=1\nManagerAddress=SHARED.example.org\nManagerAuthEMail=c@x.org\n"
    "[Manager3]\nManagerEnabled=0\nManagerAddress=off.example.org\n";

std::u16string ValueIn(const std::string &path, const std::u16string &section, const std::u16string &key)
{
  std::u16string value;
  EXPECT_EQ(IniGetParameter(U(path), section, key, value), 0) << path;
  return value;
}

TEST(OfflineEdits, ManagerCommands)
{
  Fixture f(Managers);
  // What the program's start reads.
  ReadServerConfig(f.Config, f.Path, GetConverterContext());

  EXPECT_EQ(f.Run(zclc_SetManPassIdx, u"2", u"pw2", u"", 2), 0);
  EXPECT_EQ(ValueIn(f.Path, u"Manager2", u"ManagerAuthPassword"), u"pw2");
  EXPECT_EQ(f.Run(zclc_SetManEmailIdx, u"0", u"m@x.org", u"", 0), 0);
  EXPECT_EQ(ValueIn(f.Path, u"Manager", u"ManagerAuthEMail"), u"m@x.org");
  // Address lookups ignore the case of ASCII letters.
  EXPECT_EQ(f.Run(zclc_SetManPassAddr, u"ONE.example.org", u"pw0"), 0);
  EXPECT_EQ(ValueIn(f.Path, u"Manager", u"ManagerAuthPassword"), u"pw0");
  const std::string before = f.File();
  EXPECT_EQ(f.Run(zclc_SetManPassAddr, u"shared.example.org", u"x"), 31);
  EXPECT_EQ(f.Run(zclc_SetManPassAddr, u"off.example.org", u"x"), 30);
  EXPECT_EQ(f.File(), before);
  EXPECT_EQ(f.Run(zclc_SetManPassAddrEmail, u"shared.example.org", u"C@X.ORG", u"pwc"), 0);
  EXPECT_EQ(ValueIn(f.Path, u"Manager2", u"ManagerAuthPassword"), u"pwc");
  EXPECT_EQ(ValueIn(f.Path, u"Manager1", u"ManagerAuthPassword"), u"");
  EXPECT_EQ(f.Run(zclc_SetManPassAddrEmail, u"shared.example.org", u"z@x.org", u"x"), 30);
  EXPECT_EQ(f.Printed(),
            "ERROR: Found too many ZAV System Managers: shared.example.org\n"
            "ERROR: ZAV System Manager not found: off.example.org\n"
            "ERROR: ZAV System Manager not found: shared.example.org/z@x.org\n");
  EXPECT_EQ(f.Entries(), (std::set<std::string>{"out.txt", "server.ini"}));
}

TEST(OfflineEdits, TheManagerSectionIsTheOneInTheFileAsTheEditReadsIt)
{
  // The program read the file at its start; another edit changed the
  // manager sections before this one had the lock. The password goes to
  // the section that has the address when the edit reads the file, and
  // where none or several have it then, nothing is written.
  const std::string server = "[Server]\nServerOwnerEMail=owner@example.org\nPresentServerPort=10024\n";
  auto section = [](const char *name, const char *enabled, const char *address, const char *email) {
    return std::string("[") + name + "]\nManagerEnabled=" + enabled + "\nManagerAddress=" + address +
           "\nManagerAuthEMail=" + email + "\n";
  };
  const std::string atStart = server + section("Manager1", "1", "m.example.org", "a@x.org") +
                              section("Manager2", "1", "other.example.org", "a@x.org");
  const struct Case {
    const char *Name;
    std::string Meanwhile;  // the file when the edit has the lock
    uint8_t Code;
    int32_t Status;
    const char16_t *Section;  // where the password lands, when it does
    std::string Printed;
  } cases[] = {
      {"moved", server + section("Manager1", "1", "other.example.org", "a@x.org") +
                    section("Manager2", "1", "m.example.org", "a@x.org"),
       zclc_SetManPassAddr, 0, u"Manager2", ""},
      {"moved, by e-mail", server + section("Manager1", "1", "other.example.org", "a@x.org") +
                               section("Manager2", "1", "m.example.org", "a@x.org"),
       zclc_SetManPassAddrEmail, 0, u"Manager2", ""},
      {"gone", server + section("Manager1", "1", "gone.example.org", "a@x.org") +
                   section("Manager2", "1", "other.example.org", "a@x.org"),
       zclc_SetManPassAddr, 30, nullptr, "ERROR: ZAV System Manager not found: m.example.org\n"},
      {"disabled", server + section("Manager1", "0", "m.example.org", "a@x.org") +
                       section("Manager2", "1", "other.example.org", "a@x.org"),
       zclc_SetManPassAddr, 30, nullptr, "ERROR: ZAV System Manager not found: m.example.org\n"},
      {"e-mail changed", server + section("Manager1", "1", "m.example.org", "b@x.org") +
                             section("Manager2", "1", "other.example.org", "a@x.org"),
       zclc_SetManPassAddrEmail, 30, nullptr, "ERROR: ZAV System Manager not found: m.example.org/a@x.org\n"},
      {"doubled", server + section("Manager1", "1", "m.example.org", "a@x.org") +
                      section("Manager2", "1", "M.example.org", "a@x.org"),
       zclc_SetManPassAddr, 31, nullptr, "ERROR: Found too many ZAV System Managers: m.example.org\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f(atStart);
    ReadServerConfig(f.Config, f.Path, GetConverterContext());
    ASSERT_TRUE(WriteFile(f.Path, c.Meanwhile));
    const int32_t status = c.Code == zclc_SetManPassAddr ? f.Run(c.Code, u"m.example.org", u"pw")
                                                         : f.Run(c.Code, u"m.example.org", u"a@x.org", u"pw");
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(f.Printed(), c.Printed);
    if (c.Section == nullptr) {
      EXPECT_EQ(f.File(), c.Meanwhile);
    } else {
      for (const char16_t *s : {u"Manager1", u"Manager2"})
        EXPECT_EQ(ValueIn(f.Path, s, u"ManagerAuthPassword"), s == std::u16string(c.Section) ? u"pw" : u"");
    }
    EXPECT_EQ(f.Entries(), (std::set<std::string>{"out.txt", "server.ini"}));
  }
}

TEST(OfflineEdits, ParallelEditsAreAllKept)
{
  // Separate front ends editing one file at once, each a key of its own
  // (and two manager edits): every edit that reports success is in the
  // file, and nothing stays beside it.
  ScratchDir d{"zav_offline"};
  const std::string path = d.Path() + "/server.ini";
  ASSERT_TRUE(WriteFile(path, "[Server]\nServerOwnerEMail=owner@example.org\nPresentServerAddress=127.0.0.1\n"
                               "PresentServerPort=10024\n[Manager1]\nManagerAddress=m1\n"));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  std::vector<std::vector<std::string>> edits;
  for (int i = 0; i < 12; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    edits.push_back({"setparameter", "Server", "Key" + n, "v" + n, path});
  }
  edits.push_back({"setmanpassidx", "1", "pw1", path});
  edits.push_back({"setmanemailidx", "1", "m1@example.org", path});
  std::vector<ZavRunResult> results(edits.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < edits.size(); ++i)
    runs.emplace_back([&, i] { results[i] = RunZavConsole(edits[i]); });
  for (std::thread &t : runs) t.join();
  for (size_t i = 0; i < edits.size(); ++i) {
    EXPECT_EQ(results[i].Status, 0) << edits[i][0] << " " << edits[i][2] << ": " << results[i].Output;
    EXPECT_EQ(results[i].Output, "") << edits[i][2];
  }
  const std::string file = ReadFile(path);
  for (int i = 0; i < 12; ++i) {
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    EXPECT_NE(file.find("\nKey" + n + "=v" + n + "\n"), std::string::npos) << "Key" << n << " lost:\n" << file;
  }
  EXPECT_NE(file.find("ServerOwnerEMail=owner@example.org\n"), std::string::npos) << file;
  EXPECT_NE(file.find("ManagerAuthPassword=pw1\n"), std::string::npos) << file;
  EXPECT_NE(file.find("ManagerAuthEMail=m1@example.org\n"), std::string::npos) << file;
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(d.Path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"server.ini"}));
}

// What an edit killed between taking the configuration file away and
// putting the new one in place left (the mover of older builds did it in
// two renames): the previous file in "OM", the edited copy in "M".
void LeaveInterruptedEdit(const std::string &dir, const std::string &sub, const std::string &previous)
{
  for (const char *d : {"", "/M", "/S", "/OM", "/OS"})
    ASSERT_EQ(mkdir((dir + "/" + sub + d).c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(dir + "/" + sub + "/M/server.ini", "[Server]\nKey=edi"));
  ASSERT_TRUE(WriteFile(dir + "/" + sub + "/OM/server.ini", previous));
  ASSERT_EQ(chmod((dir + "/" + sub + "/OM/server.ini").c_str(), 0640), 0);
}

TEST(OfflineEdits, AnEditCutShortIsUndoneBeforeTheFileIsRead)
{
  // The program finds the configuration file missing and its previous
  // version staged: it puts it back (saying so) before it reads or creates
  // the file. The server's own staging is not the front end's to touch.
  const std::string previous = "[Server]\nKey=old value\nOther=kept\n";
  struct Case {
    std::vector<std::string> words;
    std::string printed;  // after the warning line
    std::string file;     // the configuration file afterwards
  } cases[] = {
      {{"getparameter", "Server", "Key"}, "old value\n", previous},
      {{"setparameter", "Server", "Key", "new value"}, "", "[Server]\nKey=new value\nOther=kept\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.words[0]);
    ScratchDir d{"zav_offline"};
    const std::string path = d.Path() + "/server.ini";
    LeaveInterruptedEdit(d.Path(), ".ZAV$0123456789", previous);
    LeaveInterruptedEdit(d.Path(), ".ZAVSVC$0123456789", "server's");
    std::vector<std::string> args = c.words;
    args.push_back(path);
    ZavRunResult r = RunZavConsole(args);
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(r.Output, "WARNING: File put back from an interrupted edit: \"" + path + "\"\n" + c.printed);
    EXPECT_EQ(ReadFile(path), c.file);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(d.Path() + "/.ZAVSVC$0123456789/OM/server.ini"), "server's");
    // Cleared once: the next run says nothing of it.
    r = RunZavConsole({"getparameter", "Server", "Other", path});
    EXPECT_EQ(r.Output, "kept\n");
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(d.Path())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{".ZAVSVC$0123456789", "server.ini"}));
  }
}

TEST(OfflineEdits, TheRecoveryWaitsForAnEditInProgress)
{
  // Another front end is editing: it holds the edits' lock, and its staging
  // (not yet locked by its mover) looks like an interrupted edit. The
  // recovery of a program started meanwhile waits for that edit instead of
  // putting its files back.
  ScratchDir d{"zav_offline"};
  const std::string path = d.Path() + "/server.ini";
  const std::string staging = ".ZAV$0123456789";
  ASSERT_TRUE(WriteFile(path, "[Server]\nKey=old\n"));
  LeaveInterruptedEdit(d.Path(), staging, "[Server]\nKey=old\n");
  ASSERT_EQ(rename(path.c_str(), (path + ".taken").c_str()), 0);  // the file taken away
  const std::string lockPath = path + ".lock";
  const int lockFd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(flock(lockFd, LOCK_EX), 0);

  auto recovery = std::async(std::launch::async, [&] { return ZAVRecoverConfigEdits(U(path)); });
  const bool ranMeanwhile = recovery.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
  EXPECT_FALSE(ranMeanwhile) << "the recovery did not wait for the edit";
  EXPECT_TRUE(std::filesystem::exists(d.Path() + "/" + staging + "/OM/server.ini"));

  // The edit ends as an edit does: its file in place, its staging gone, the
  // lock file removed before the lock is let go.
  ASSERT_EQ(rename((path + ".taken").c_str(), path.c_str()), 0);
  std::filesystem::remove_all(d.Path() + "/" + staging);
  ASSERT_EQ(unlink(lockPath.c_str()), 0);
  close(lockFd);
  if (!ranMeanwhile) {
    EXPECT_EQ(recovery.get(), std::vector<std::u16string>());
  }
  EXPECT_EQ(ReadFile(path), "[Server]\nKey=old\n");
}

TEST(OfflineEdits, TheRecoveryGivesUpOnALockHeldThroughItsWait)
{
  // An edit that holds the lock longer than the recovery waits is under
  // way, not interrupted: the recovery ends after its wait, and neither
  // puts its previous file back nor clears its staging. The lock is held
  // through a second open of the lock file, which conflicts like another
  // process.
  ScratchDir d{"zav_offline"};
  const std::string path = d.Path() + "/server.ini";
  const std::string staging = ".ZAV$0123456789";
  LeaveInterruptedEdit(d.Path(), staging, "[Server]\nKey=old\n");
  const int lockFd = open((path + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(flock(lockFd, LOCK_EX), 0);

  const std::chrono::milliseconds wait(300);
  const auto start = std::chrono::steady_clock::now();
  auto recovery = std::async(std::launch::async, [&] { return ZAVRecoverConfigEdits(U(path), wait); });
  const bool ended = recovery.wait_for(wait + std::chrono::seconds(30)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ended) << "the recovery waits on";
  EXPECT_GE(took, wait);
  if (ended) {
    EXPECT_EQ(recovery.get(), std::vector<std::u16string>());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ReadFile(d.Path() + "/" + staging + "/OM/server.ini"), "[Server]\nKey=old\n");
  EXPECT_EQ(ReadFile(d.Path() + "/" + staging + "/M/server.ini"), "[Server]\nKey=edi");
  unlink((path + ".lock").c_str());
  close(lockFd);
}

TEST(OfflineEdits, ALockHeldByAnotherEditIsWaitedForOnlySoLong)
{
  // Another front end holds the edits' lock and does not let it go (one
  // suspended in its course): its staging is beside the file. Every command
  // that reads the file waits for the lock a few seconds at most. The
  // recovery then goes on without clearing anything, and an edit gives up
  // naming the lock file, with status 3, changing nothing.
  ScratchDir d{"zav_offline"};
  const std::string path = d.Path() + "/server.ini";
  const std::string text = "[Server]\nServerOwnerEMail=owner@example.org\nPresentServerPort=10024\nKey=old\n"
                           "[System]\nPidFile=" + d.Path() + "/zav.pid\n"
                           "[Manager1]\nManagerEnabled=1\nManagerAddress=m.example.org\nManagerAuthEMail=a@x.org\n";
  ASSERT_TRUE(WriteFile(path, text));
  const std::string staging = d.Path() + "/.ZAV$0123456789";
  for (const char *sub : {"", "/M", "/S"})
    ASSERT_EQ(mkdir((staging + sub).c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(staging + "/M/server.ini", "[Server]\nKey=other edit\n"));
  const std::string lockPath = path + ".lock";
  const int lockFd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(flock(lockFd, LOCK_EX), 0);
  struct stat held{};
  ASSERT_EQ(fstat(lockFd, &held), 0);

  const std::string refused = "ERROR: lock file [" + lockPath + "] is held by another edit\n";
  const struct Case {
    std::vector<std::string> Words;
    int Status;
    std::string Printed;
  } cases[] = {
      {{"getparameter", "Server", "Key"}, 0, "old\n"},
      {{"pidfilename"}, 0, d.Path() + "/zav.pid\n"},
      {{"setparameter", "Server", "Key", "new"}, 3, refused},
      {{"clearparameter", "Server", "Key"}, 3, refused},
      {{"deleteparameter", "Server", "Key"}, 3, refused},
      {{"setmanpassidx", "1", "pw"}, 3, refused},
      {{"setmanemailidx", "1", "b@x.org"}, 3, refused},
      {{"setmanpassaddr", "m.example.org", "pw"}, 3, refused},
      {{"setmanpassaddremail", "m.example.org", "a@x.org", "pw"}, 3, refused},
  };
  // All at once: each waits the bound (twice for an edit: its recovery and
  // the edit itself), far below the time limit of a run.
  std::vector<ZavRunResult> results(std::size(cases));
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      std::vector<std::string> args = cases[i].Words;
      args.push_back(path);
      results[i] = RunZavConsole(args, 120000);
    });
  }
  for (std::thread &t : runs) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i].Status, cases[i].Status) << cases[i].Words[0];
    EXPECT_EQ(results[i].Output, cases[i].Printed) << cases[i].Words[0];
  }
  EXPECT_EQ(ReadFile(path), text);
  EXPECT_EQ(ReadFile(staging + "/M/server.ini"), "[Server]\nKey=other edit\n");
  // The lock file is the holder's still: no one that gave up removed it.
  struct stat named{};
  ASSERT_EQ(lstat(lockPath.c_str(), &named), 0);
  EXPECT_EQ(named.st_ino, held.st_ino);
  unlink(lockPath.c_str());
  close(lockFd);
}

TEST(OfflineEdits, APasswordIsNeverShown)
{
  ScratchDir d{"zav_offline"};
  const std::string path = d.Path() + "/server.ini";
  ASSERT_TRUE(WriteFile(path, "[Manager1]\nManagerAuthPassword=s3cret\nManagerAuthEMail=m@x.org\n"
                              "[Server]\nSomePASSWORDText=other\nEmpty=\n"));
  const struct {
    const char *Section, *Key, *Printed;
  } cases[] = {
      {"Manager1", "ManagerAuthPassword", "***\n"},
      {"Manager1", "managerauthpassword", "***\n"},
      {"Server", "SomePASSWORDText", "***\n"},
      {"Manager1", "ManagerAuthEMail", "m@x.org\n"},
      {"Server", "Empty", ""},
  };
  for (const auto &c : cases) {
    const ZavRunResult r = RunZavConsole({"getparameter", c.Section, c.Key, path});
    EXPECT_EQ(r.Status, 0) << c.Key;
    EXPECT_EQ(r.Output, c.Printed) << c.Key;
  }
}

TEST(OfflineEdits, AStagingThatCannotBeClearedIsReported)
{
  // A previous version that is not a regular file is not put back: the
  // staging stays for the administrator, and the program says so.
  ScratchDir d{"zav_offline"};
  const std::string sub = d.Path() + "/.ZAV$ABCDEFGHIJ";
  for (const char *x : {"", "/OM"})
    ASSERT_EQ(mkdir((sub + x).c_str(), 0700), 0);
  ASSERT_EQ(symlink("/etc/passwd", (sub + "/OM/server.ini").c_str()), 0);
  const auto lines = ZAVRecoverConfigEdits(U(d.Path() + "/server.ini"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], U("ERROR: Staging directory of an interrupted edit kept: \"" + sub + "\": ") +
                          SysErrorMessageU(ENOTSUP));
  EXPECT_FALSE(std::filesystem::exists(d.Path() + "/server.ini"));
  EXPECT_TRUE(std::filesystem::is_symlink(sub + "/OM/server.ini"));
}

}  // namespace
