#include "qen_pathutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "qen_fileutils.h"
#include "qen_utf8.h"
#include "zav_test_support.h"

namespace fs = std::filesystem;

namespace {

std::u16string U(const std::string &s)
{
  return Utf8ToUtf16(s);
}

std::string A(const std::u16string &s)
{
  return Utf16ToUtf8(s);
}

class PathTest : public ::testing::Test {
 protected:
  std::vector<std::string> Entries() const
  {
    std::vector<std::string> r;
    for (const auto &e : fs::directory_iterator(dir))
      r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }

  ScratchDir scratch{"qen_path_test"};
  const std::string dir = scratch.Path();
};

// Runs the body with another current directory, so that results that must
// not depend on it are checked against a foreign one.
class CwdScope {
 public:
  explicit CwdScope(const char *to)
  {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf))
      f_Old = buf;
    EXPECT_EQ(chdir(to), 0);
  }
  ~CwdScope()
  {
    if (!f_Old.empty())
      (void)chdir(f_Old.c_str());
  }

 private:
  std::string f_Old;
};

TEST(PathResolution, Table)
{
  CwdScope cwd("/tmp");
  const std::string prog = GetProgramDirNoSlash();
  ASSERT_FALSE(prog.empty());
  ASSERT_EQ(prog[0], '/');

  struct Case {
    const char *what;
    std::u16string got;
    std::string expected;
  };
  const Case cases[] = {
      {"ResolvePath ..", ResolvePath(u"data/../x.dat", u"/srv/app"), "/srv/app/x.dat"},
      {"ResolvePath absolute", ResolvePath(u"/etc/x", u"/srv/app"), "/etc/x"},
      {"ResolvePath absolute kept as given", ResolvePath(u"/etc/../x", u"/srv"), "/etc/../x"},
      {"ResolvePath base with '/'", ResolvePath(u"x.dat", u"/srv/app/"), "/srv/app/x.dat"},
      {"ResolvePath dots", ResolvePath(u"./a/./b/../c", u"/srv//app"), "/srv/app/a/c"},
      {"ResolvePath above the root", ResolvePath(u"../../../x", u"/srv"), "/x"},
      {"ResolvePath trailing '/'", ResolvePath(u"logs/", u"/srv"), "/srv/logs/"},
      {"ResolvePath relative base", ResolvePath(u"x", u"rel"), "/tmp/rel/x"},
      {"ResolvePath non-ASCII", ResolvePath(u"\u00E9t\u00E9/\u65E5\u672C", u"/d"),
       "/d/\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC"},
      {"ResolveDirectory empty", ResolveDirectory(u""), prog},
      {"ResolveDirectory blank", ResolveDirectory(u" \t "), prog},
      {"ResolveDirectory relative", ResolveDirectory(u"logs///"), prog + "/logs"},
      {"ResolveDirectory absolute", ResolveDirectory(u"/var/log/"), "/var/log"},
      {"ResolveDirectory root", ResolveDirectory(u"//"), "/"},
      {"ResolveFileInDirectory", ResolveFileInDirectory(u"logs/", u"zav.log"), prog + "/logs/zav.log"},
      {"ResolveFileInDirectory empty dir", ResolveFileInDirectory(u"", u"server.ini"), prog + "/server.ini"},
      {"ResolveFileInDirectory absolute file", ResolveFileInDirectory(u"logs", u"/tmp/a"), "/tmp/a"},
      {"ResolveFileInDirectory root", ResolveFileInDirectory(u"/", u"a"), "/a"},
      {"ResolveFileSetting value", ResolveFileSetting(u"  a.dat ", u"d.dat", u"/base"), "/base/a.dat"},
      {"ResolveFileSetting default", ResolveFileSetting(u"   ", u"d.dat", u"/base"), "/base/d.dat"},
      {"ResolveFileSettingEx bare", ResolveFileSettingEx(u"zavserver.pid", u"", u"/var/run/", u"/opt/app"),
       "/var/run/zavserver.pid"},
      {"ResolveFileSettingEx relative", ResolveFileSettingEx(u"run/x.pid", u"", u"/var/run/", u"/opt/app"),
       "/opt/app/run/x.pid"},
      {"ResolveFileSettingEx absolute", ResolveFileSettingEx(u" /tmp/x.pid ", u"", u"/var/run/", u"/opt/app"),
       "/tmp/x.pid"},
      {"ResolveFileSettingEx default", ResolveFileSettingEx(u"", u"zavserver.pid", u"/var/run/", u"/opt"),
       "/var/run/zavserver.pid"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(A(c.got), c.expected) << c.what;
}

TEST_F(PathTest, WritePidFile)
{
  const std::string pid = dir + "/zav.pid";
  WriteFile(pid, "old content that is longer\n");
  ASSERT_EQ(chmod(pid.c_str(), 0600), 0);
  // An umask that would hide the file from others does not apply to it,
  // and the process umask is back afterwards.
  const mode_t before = umask(022);
  WritePidFile(U(pid), 1234, 077);
  const mode_t after = umask(before);
  EXPECT_EQ(after, 022u);
  EXPECT_EQ(ReadFile(pid), "1234\n");
  struct stat st;
  ASSERT_EQ(stat(pid.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"zav.pid"});

  WritePidFile(U(pid), 2147483647, -1);
  EXPECT_EQ(ReadFile(pid), "2147483647\n");
  int32_t got = 0;
  EXPECT_TRUE(ReadPidFile(U(pid), got));
  EXPECT_EQ(got, 2147483647);
}

TEST_F(PathTest, WritePidFileFailures)
{
  WriteFile(dir + "/plain", "x");
  const std::string busy = dir + "/busy.pid";  // a non-empty directory
  ASSERT_EQ(mkdir(busy.c_str(), 0700), 0);
  WriteFile(busy + "/inside", "x");
  struct Case {
    std::string path;
    const char *what;
    int err;
  };
  const Case cases[] = {
      {dir + "/plain/zav.pid", "Creating temporary file error", ENOTDIR},
      {dir + "/" + std::string(300, 'p') + ".pid", "Creating temporary file error", ENAMETOOLONG},
      {dir + "/missing/zav.pid", "Creating temporary file error", ENOENT},
      {busy, "Renaming temporary file error", EISDIR},
  };
  for (const Case &c : cases) {
    try {
      WritePidFile(U(c.path), 99, -1);
      ADD_FAILURE() << c.path;
    } catch (const Exception &e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(c.what) + " [" + std::to_string(c.err) + "]: " + SysErrorMessageA(c.err));
    }
  }
  // No temporary file stays behind.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"busy.pid", "plain"}));
  EXPECT_EQ(ReadFile(dir + "/plain"), "x");
}

TEST_F(PathTest, ReadPidFile)
{
  struct Case {
    std::string content;
    bool ok;
    int32_t pid;
  };
  const Case cases[] = {
      {"1234\n", true, 1234},
      {"1234", true, 1234},
      {"  42 \t\r\nrest", true, 42},
      {std::string("77\0 99", 6), true, 77},
      {"0\n", false, 0},
      {"-5\n", false, 0},
      {"abc\n", false, 0},
      {"12x\n", false, 0},
      {"", false, 0},
      {"\n1234\n", false, 0},
      {std::string(20, ' ') + "1234567890", false, 0},  // only 20 bytes are looked at
      {"2147483648\n", false, 0},
  };
  const std::string pidFile = dir + "/p.pid";
  for (const Case &c : cases) {
    WriteFile(pidFile, c.content);
    int32_t pid = -7;
    EXPECT_EQ(ReadPidFile(U(pidFile), pid), c.ok) << c.content;
    EXPECT_EQ(pid, c.ok ? c.pid : -7) << c.content;
  }

  int32_t pid = 0;
  try {
    ReadPidFile(U(dir + "/missing.pid"), pid);
    ADD_FAILURE() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(std::string(e.what()), SysErrorMessageA(ENOENT));
  }
  try {
    ReadPidFile(U(dir), pid);  // a directory opens but cannot be read
    ADD_FAILURE() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(std::string(e.what()), SysErrorMessageA(EISDIR));
  }
}

TEST_F(PathTest, CheckDirWritable)
{
  std::u16string err;
  EXPECT_TRUE(CheckDirWritable(U(dir + "/zav.pid"), err));
  EXPECT_TRUE(Entries().empty());

  // A scratch file left by an interrupted check does not stand in the way.
  WriteFile(dir + "/zav.pid.$tmp$", "stale");
  EXPECT_TRUE(CheckDirWritable(U(dir + "/zav.pid"), err));
  EXPECT_TRUE(Entries().empty());

  WriteFile(dir + "/plain", "x");
  struct Case {
    std::string prefix;
    int err;
  };
  const Case cases[] = {
      {dir + "/missing/zav.pid", ENOENT},
      {dir + "/plain/zav.pid", ENOTDIR},
      {dir + "/" + std::string(300, 'c'), ENAMETOOLONG},
  };
  for (const Case &c : cases) {
    err.clear();
    EXPECT_FALSE(CheckDirWritable(U(c.prefix), err));
    EXPECT_EQ(A(err), SysErrorMessageA(c.err));
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"plain"});
}

TEST_F(PathTest, TextWriteLnFlush)
{
  const std::string log = dir + "/zav.log";
  TTextFile f;
  TextFileRewriteChecked(f, log, nullptr, 0);
  TextWriteLnFlush(f, "first line");
  TextWriteLnFlush(f, "");
  EXPECT_EQ(ReadFile(log), "first line\n\n");  // on disk before the close
  EXPECT_EQ(f.IOResult(), 0);
  ASSERT_EQ(f.Write("tail"), 0);
  TextFlush(f);
  EXPECT_EQ(ReadFile(log), "first line\n\ntail");
  f.Close();

  // A file open for reading takes nothing: no LF is written after the
  // failed bytes, and the error stays in the file's I/O result.
  TextFileResetChecked(f, log);
  TextWriteLnFlush(f, "x");
  EXPECT_EQ(f.IOResult(), fe_FileNotForWriting);
  f.Close();
  EXPECT_EQ(ReadFile(log), "first line\n\ntail");
}

}  // namespace
