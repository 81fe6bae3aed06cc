// Offline edits of the configuration file: get, set, clear, delete, the
// manager commands, refused values and the file's mode.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <set>

#include <string>

#include "qen_exception.h"
#include "qen_fileutils.h"
#include "qen_zav_svc_chancmd.h"
#include "qen_zav_svc_cmdline.h"
#include "qen_zav_svc_offline.h"
#include "qen_zav_svc_setup_t.h"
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

TEST(OfflineEdits, ManagerCommands)
{
  Fixture f(Sample);
  f.Config.Managers[0].ManagerEnabled = true;
  f.Config.Managers[0].ManagerAddress = u"one.example.org";
  f.Config.Managers[0].ManagerAuthEMail = u"a@x.org";
  f.Config.Managers[1].ManagerEnabled = true;
  f.Config.Managers[1].ManagerAddress = u"shared.example.org";
  f.Config.Managers[1].ManagerAuthEMail = u"b@x.org";
  f.Config.Managers[2].ManagerEnabled = true;
  f.Config.Managers[2].ManagerAddress = u"SHARED.example.org";
  f.Config.Managers[2].ManagerAuthEMail = u"c@x.org";
  f.Config.Managers[3].ManagerEnabled = false;
  f.Config.Managers[3].ManagerAddress = u"off.example.org";

  EXPECT_EQ(f.Run(zclc_SetManPassIdx, u"2", u"pw2", u"", 2), 0);
  EXPECT_NE(f.File().find("[Manager2]\nManagerAuthPassword=pw2"), std::string::npos) << f.File();
  EXPECT_EQ(f.Run(zclc_SetManEmailIdx, u"0", u"m@x.org", u"", 0), 0);
  EXPECT_NE(f.File().find("[Manager]\nManagerAuthEMail=m@x.org"), std::string::npos) << f.File();
  // Address lookups ignore the case of ASCII letters.
  EXPECT_EQ(f.Run(zclc_SetManPassAddr, u"ONE.example.org", u"pw0"), 0);
  EXPECT_NE(f.File().find("ManagerAuthPassword=pw0"), std::string::npos) << f.File();
  const std::string before = f.File();
  EXPECT_EQ(f.Run(zclc_SetManPassAddr, u"shared.example.org", u"x"), 31);
  EXPECT_EQ(f.Run(zclc_SetManPassAddr, u"off.example.org", u"x"), 30);
  EXPECT_EQ(f.File(), before);
  EXPECT_EQ(f.Run(zclc_SetManPassAddrEmail, u"shared.example.org", u"C@X.ORG", u"pwc"), 0);
  EXPECT_NE(f.File().find("[Manager2]\nManagerAuthPassword=pwc"), std::string::npos) << f.File();
  EXPECT_EQ(f.Run(zclc_SetManPassAddrEmail, u"shared.example.org", u"z@x.org", u"x"), 30);
  EXPECT_EQ(f.Printed(),
            "ERROR: Found too many ZAV System Managers: shared.example.org\n"
            "ERROR: ZAV System Manager not found: off.example.org\n"
            "ERROR: ZAV System Manager not found: shared.example.org/z@x.org\n");
}

}  // namespace
