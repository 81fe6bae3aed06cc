/*
 * These tests check TIniFileUTF8 from start to end: loading and parsing a file, reading values as
 * text, integers and booleans, checks on writes, deleting keys, and saving. The saved bytes, the
 * file mode and owner, and the exact error texts are all compared. Save is seen to write a
 * ".<name>.$new" file beside the target and rename it into place, so these tests check its failure
 * paths and make sure no such file is left behind. Free saves only a modified object, and the
 * destructor never saves. The last test drives the line reader directly with a 4-byte buffer.
 */
#include "qen_inifile_utf8.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "qen_fileutils.h"
#include "qen_utf8.h"
#include "zav_test_support.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own scratch directory. dir and path are declared after scratch, and members
// are initialised in declaration order, so scratch must keep coming first.
class IniFileTest : public ::testing::Test {
 protected:
  // Every entry of the directory but the file itself.
  std::vector<std::string> Leftovers() const
  {
    // This lists every entry apart from the ini file itself; it is used to show that a save leaves
    // no temporary file behind.
    std::vector<std::string> r;
    for (const auto &e : fs::directory_iterator(dir)) {
      if (e.path().filename() != "server.ini")
        r.push_back(e.path().filename().string());
    }
    return r;
  }

  ScratchDir scratch{"qen_ini_test"};
  const std::string dir = scratch.Path();
  const std::string path = dir + "/server.ini";
};

std::string ErrText(int err)
{
  // Builds the same system error text that the file exceptions append, so the expected messages
  // can be matched exactly.
  return SysErrorMessageA(err);
}

TEST_F(IniFileTest, LoadFollowsTheFileFormat)
{
  // The orphan key before any section is dropped. Blanks inside the brackets and text after them
  // are ignored, and CR CR LF ends a line. Lines without a key or without '=' are skipped, and
  // "[unclosed" is not a header, so Tabbed\tKey stays in Server. [SERVER] merges into Server.
  WriteFile(path,
            "\xEF\xBB\xBF"
            "orphan=before any section\n"
            "; comment\n"
            "# comment\n"
            "\n"
            "   [ Server ]   ignored after the bracket\r\n"
            "Port = 10023 \r\r\n"
            "=no key\n"
            "no equals sign\n"
            "Name\t=\tfirst\n"
            "[unclosed\n"
            "Tabbed\tKey=a\tb\n"
            "[SERVER]\n"
            "NAME=last\n"
            "[\xC3\x9C" "ber]\n"
            "Gr\xC3\xBC\xC3\x9F" "e=Stra\xC3\x9F" "e \xF0\x9F\x98\x80\n"
            "Latin1=\xE9t\xE9\n"
            "[Empty]\n"
            "last=no newline");
  TIniFileUTF8 ini(path, true);
  EXPECT_TRUE(ini.Loaded);
  EXPECT_FALSE(ini.Modified);

  // Only Server, Über and Empty exist, because "[unclosed" opened no section.
  ASSERT_EQ(ini.Sections.Count(), 3);
  EXPECT_EQ(UStrListGet(ini.Sections, 0), u"Server");  // first form kept
  const TIniFileUTF8KeyList &server = ini.GetSection(u"server");
  ASSERT_EQ(server.Count(), 3);
  EXPECT_EQ(UStrListGet(server, 0), u"Port");
  EXPECT_EQ(UStrListGet(server, 1), u"Name");  // first position, last value
  EXPECT_EQ(UStrListGet(server, 2), u"Tabbed\tKey");

  // ReadValue returns the value as stored with its blanks, while ReadString trims them; the CRs
  // before LF are not part of the value.
  EXPECT_EQ(ini.ReadValue(u"Server", u"Port", u"x"), u" 10023 ");
  EXPECT_EQ(ini.ReadString(u"Server", u"Port", u"x"), u"10023");
  // Section and key lookups ignore case.
  EXPECT_EQ(ini.ReadInteger(u"SERVER", u"PORT", 0), 10023);
  EXPECT_EQ(ini.ReadValue(u"Server", u"name", u""), u"last");
  EXPECT_EQ(ini.ReadValue(u"Server", u"Tabbed\tKey", u""), u"a\tb");
  EXPECT_EQ(ini.ReadValue(u"Server", u"orphan", u"none"), u"none");

  EXPECT_EQ(ini.ReadValue(u"\u00DCber", u"Gr\u00FC\u00DFe", u""), u"Stra\u00DFe \U0001F600");
  // Not valid UTF-8: taken byte by byte.
  EXPECT_EQ(ini.ReadValue(u"\u00DCber", u"Latin1", u""), u"\u00E9t\u00E9");
  // A last line without a line break is still read.
  EXPECT_EQ(ini.ReadValue(u"Empty", u"last", u""), u"no newline");
  EXPECT_EQ(ini.ReadValue(u"Missing", u"last", u"dflt"), u"dflt");
}

TEST_F(IniFileTest, ByteOrderMarkIsOptionalAndNeverWritten)
{
  const std::string body = "[S]\nk=v\n";
  WriteFile(path, "\xEF\xBB\xBF" + body);
  TIniFileUTF8 ini(path, true);
  EXPECT_EQ(ini.ReadValue(u"S", u"k", u""), u"v");
  ini.WriteString(u"S", u"k", u"v");
  ini.Save();
  // The saved file is the body without the BOM, byte for byte.
  EXPECT_EQ(ReadFile(path), body);
}

TEST_F(IniFileTest, LoadRejectsBadLines)
{
  struct Case {
    const char *name;
    std::string content;
    bool wrongFormat;
    int line;
  };
  const Case cases[] = {
      {"CR inside a line", "[S]\na=1\rx\n", false, 2},
      {"CR at the end without LF", "[S]\na=1\r", false, 2},
      {"0x04 is not an end of input", std::string("[S]\na=1\x04", 8) + "junk\nb=2\n", false, 2},
      {"NUL byte", std::string("[S]\n\na\0b=1\n", 11), false, 3},
      {"control byte in a comment", "; \x1B[0m\n[S]\n", false, 1},
      {"blank section name", "[S]\na=1\n[ \t ]\n", true, 3},
      {"empty section name", "\n\n[]\n", true, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content);
    const std::string msg = (c.wrongFormat ? "Wrong format on text line " : "Invalid characters on text line ") +
                            std::to_string(c.line);
    try {
      TIniFileUTF8 ini(path, true);
      ADD_FAILURE() << "no exception";
    } catch (const EIniFileUTF8ExceptionWrongFormat &e) {
      EXPECT_TRUE(c.wrongFormat);
      EXPECT_STREQ(e.what(), msg.c_str());
    } catch (const EIniFileUTF8ExceptionInvalidCharacters &e) {
      EXPECT_FALSE(c.wrongFormat);
      EXPECT_STREQ(e.what(), msg.c_str());
    }
  }
}

TEST_F(IniFileTest, ReadIntegerAndReadBool)
{
  WriteFile(path,
            "[S]\n"
            "i1= 42 \n"
            "i2=\n"
            "i3=12abc\n"
            "i4=-2147483648\n"
            "i5=2147483648\n"
            "b1=1\nb2=yes\nb3= On \nb4=t\nb5=0\nb6=no\nb7=OFF\nb8=F\nb9=maybe\nb10=\n");
  TIniFileUTF8 ini(path, true);
  struct IntCase {
    const char16_t *key;
    int32_t expected;
  };
  for (const IntCase &c : {IntCase{u"i1", 42}, IntCase{u"i2", -1}, IntCase{u"i3", -1},
                           IntCase{u"i4", INT32_MIN}, IntCase{u"i5", -1}, IntCase{u"missing", -1}}) {
    // Surrounding blanks are allowed. An empty value, trailing junk, values beyond int32 and a
    // missing key all give the default, while INT32_MIN itself is read.
    EXPECT_EQ(ini.ReadInteger(u"S", c.key, -1), c.expected) << Utf16ToUtf8(c.key);
  }
  struct BoolCase {
    const char16_t *key;
    bool def;
    bool expected;
  };
  for (const BoolCase &c : {BoolCase{u"b1", false, true}, BoolCase{u"b2", false, true},
                            BoolCase{u"b3", false, true}, BoolCase{u"b4", false, true},
                            BoolCase{u"b5", true, false}, BoolCase{u"b6", true, false},
                            BoolCase{u"b7", true, false}, BoolCase{u"b8", true, false},
                            BoolCase{u"b9", true, true}, BoolCase{u"b9", false, false},
                            BoolCase{u"b10", true, true}, BoolCase{u"none", true, true},
                            BoolCase{u"none", false, false}}) {
    // 1/yes/on/t and 0/no/off/f are matched without regard to case or surrounding blanks; anything
    // else, including an empty value, gives the default.
    EXPECT_EQ(ini.ReadBool(u"S", c.key, c.def), c.expected) << Utf16ToUtf8(c.key);
  }
  EXPECT_EQ(BoolToTrueFalse(true), u"TRUE");
  EXPECT_EQ(BoolToTrueFalse(false), u"FALSE");
  EXPECT_EQ(BoolToYesNo(true), u"Yes");
  EXPECT_EQ(BoolToYesNo(false), u"No");
}

TEST_F(IniFileTest, EditAndSaveGivesExactBytes)
{
  WriteFile(path,
            "; header comment\r\n"
            "[First]\r\n"
            "only=1\r\n"
            "\r\n"
            "[Server]\n"
            "Port = 10023\n"
            "Name=old\n"
            "[Gone]\n"
            "x=1\n");
  TIniFileUTF8 ini(path, true);
  // Once its only key is deleted, First holds nothing more, so the same call then returns false.
  EXPECT_TRUE(ini.DeleteKey(u"FIRST", u"ONLY"));  // the first entry keeps no keys
  EXPECT_FALSE(ini.DeleteKey(u"First", u"only"));
  EXPECT_FALSE(ini.DeleteKey(u"Nowhere", u"x"));
  EXPECT_TRUE(ini.DeleteKey(u"Gone", u"x"));
  ini.WriteString(u"server", u"name", u" new value = kept ");
  ini.WriteString(u"Server", u"Added", u"\u00E4\U0001F600");
  ini.WriteString(u"New", u"k", u"");
  EXPECT_TRUE(ini.Modified);
  ini.Save();
  EXPECT_FALSE(ini.Modified);
  // Comments and the emptied First and Gone sections are not written. Line ends become LF, the key
  // is trimmed while the value keeps its leading blank ("Port= 10023"), and each section header
  // here follows an empty line.
  EXPECT_EQ(ReadFile(path),
            "\n[Server]\n"
            "Port= 10023\n"
            "Name= new value = kept \n"
            "Added=\xC3\xA4\xF0\x9F\x98\x80\n"
            "\n[New]\n"
            "k=\n");
  // No ".server.ini.$new" or other temporary file is left in the directory.
  EXPECT_TRUE(Leftovers().empty());

  // What was written reads back the same.
  TIniFileUTF8 again(path, true);
  EXPECT_EQ(again.ReadValue(u"Server", u"Name", u""), u" new value = kept ");
  EXPECT_EQ(again.ReadValue(u"Server", u"Added", u""), u"\u00E4\U0001F600");
  EXPECT_EQ(again.ReadValue(u"New", u"k", u"x"), u"");
}

TEST_F(IniFileTest, WriteStringRefusesWhatTheFileCannotHold)
{
  struct Case {
    const char *name;
    std::u16string section, key, value;
  };
  const Case cases[] = {
      {"']' in section", u"a]b", u"k", u"v"},
      {"empty section", u"", u"k", u"v"},
      {"blank section", u" ", u"k", u"v"},
      {"section with leading blank", u" S", u"k", u"v"},
      {"section with trailing TAB", u"S\t", u"k", u"v"},
      {"LF in section", u"S\nk=v", u"k", u"v"},
      {"empty key", u"S", u"", u"v"},
      {"'=' in key", u"S", u"a=b", u"v"},
      {"key with leading blank", u"S", u" k", u"v"},
      {"key with leading TAB", u"S", u"\tk", u"v"},
      {"comment key ;", u"S", u";k", u"v"},
      {"comment key #", u"S", u"#k", u"v"},
      {"key that reads as a section", u"S", u"[k]x", u"v"},
      {"key with trailing blank", u"S", u"k ", u"v"},
      {"CR in key", u"S", u"k\rx", u"v"},
      {"LF in value", u"S", u"k", u"v\n[Evil]\nx=1"},
      {"CR in value", u"S", u"k", u"v\r"},
      {"0x04 in value", u"S", u"k", u"v\x04"},
      {"NUL in value", u"S", u"k", std::u16string(u"v\0w", 3)},
  };
  TIniFileUTF8 ini(path, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every rejected write throws EIniFileUTF8Exception and, as checked below, leaves the object
    // unmodified with no section created.
    EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), EIniFileUTF8Exception);
  }
  EXPECT_FALSE(ini.Modified);
  EXPECT_EQ(ini.Sections.Count(), 0);

  // Accepted: what survives a save and a load unchanged.
  ini.WriteString(u"S [x", u"k\tx;#[]", u"  =v\t; # [x] ");
  ini.Save();
  TIniFileUTF8 again(path, true);
  EXPECT_EQ(again.ReadValue(u"S [x", u"k\tx;#[]", u""), u"  =v\t; # [x] ");
}

TEST_F(IniFileTest, SaveKeepsTheModeOfTheReplacedFile)
{
  WriteFile(path, "[S]\nk=1\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Run as root, the owner is carried over too.
  const bool root = geteuid() == 0;
  if (root) {
    // The IDs 4321 and 4322 only need to differ from root's, so that carrying the owner over can
    // be seen.
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  }
  {
    TIniFileUTF8 ini(path, true);
    ini.WriteString(u"S", u"k", u"2");
    ini.Save();
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }

  // A new file is created 0600.
  const std::string fresh = dir + "/fresh.ini";
  {
    TIniFileUTF8 ini(fresh, false);
    EXPECT_FALSE(ini.Loaded);
    ini.WriteString(u"S", u"k", u"1");
    ini.Save();
  }
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(fresh), "[S]\nk=1\n");
}

TEST_F(IniFileTest, SaveReplacesAStaleNewFileWithoutFollowingIt)
{
  WriteFile(path, "[S]\nk=1\n");
  const std::string victim = dir + "/victim";
  WriteFile(victim, "untouched");
  // A symlink sits at the temporary name. Save must replace it, not write through it, so the
  // victim keeps its text and the link is gone afterwards.
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/.server.ini.$new").c_str()), 0);
  TIniFileUTF8 ini(path, true);
  ini.WriteString(u"S", u"k", u"2");
  ini.Save();
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(ReadFile(path), "[S]\nk=2\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/.server.ini.$new")));
}

TEST_F(IniFileTest, FailedSaveLeavesThePreviousFile)
{
  // The final rename fails: the name is a directory holding a file.
  const std::string blocked = dir + "/blocked.ini";
  // A non-empty directory at the target name makes the final rename fail with EISDIR.
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  WriteFile(blocked + "/inside", "x");
  {
    TIniFileUTF8 ini(blocked, false);
    ini.WriteString(u"S", u"k", u"v");
    try {
      ini.Save();
      ADD_FAILURE() << "no exception";
    } catch (const EFileException &e) {
      const std::string newName = dir + "/.blocked.ini.$new";
      EXPECT_EQ(std::string(e.what()), "error [" + std::to_string(EISDIR) + "] of renaming file/dir \"" +
                                           newName + "\" to \"" + blocked + "\": " + ErrText(EISDIR));
    }
    // A failed save keeps Modified set, and below, the directory stays and the temporary file is
    // removed.
    EXPECT_TRUE(ini.Modified);
  }
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_FALSE(fs::exists(dir + "/.blocked.ini.$new"));

  // A file where a directory is expected (ENOTDIR), and a name too long
  // for the file system (ENAMETOOLONG): the create of the new file fails.
  WriteFile(dir + "/plain", "x");
  struct Case {
    std::string file;
    int err;
  };
  const Case cases[] = {
      {dir + "/plain/server.ini", ENOTDIR},
      {dir + "/" + std::string(300, 'n') + ".ini", ENAMETOOLONG},
  };
  for (const Case &c : cases) {
    TIniFileUTF8 ini(c.file, false);
    ini.WriteString(u"S", u"k", u"v");
    const size_t slash = c.file.find_last_of('/');
    // The temporary name is a dot, the base name and ".$new" in the same directory:
    // ".../plain/server.ini" gives ".../plain/.server.ini.$new".
    const std::string newName = c.file.substr(0, slash + 1) + "." + c.file.substr(slash + 1) + ".$new";
    try {
      ini.Save();
      ADD_FAILURE() << "no exception";
    } catch (const EFileException &e) {
      EXPECT_EQ(std::string(e.what()), "Error [" + std::to_string(c.err) + "] of creating file \"" + newName +
                                           "\": " + ErrText(c.err));
    }
    EXPECT_TRUE(ini.Modified);
  }
  // The file standing where a directory was expected is not changed.
  EXPECT_EQ(ReadFile(dir + "/plain"), "x");
}

TEST_F(IniFileTest, MissingFile)
{
  try {
    // With the second argument true, a missing file throws EFileExceptionOpenError; with false, as
    // below, the object starts empty with Loaded false.
    TIniFileUTF8 ini(path, true);
    ADD_FAILURE() << "no exception";
  } catch (const EFileExceptionOpenError &e) {
    EXPECT_EQ(std::string(e.what()),
              "error [" + std::to_string(ENOENT) + "] of opening file \"" + path + "\": " + ErrText(ENOENT));
  }
  TIniFileUTF8 ini(path, false);
  EXPECT_FALSE(ini.Loaded);
  EXPECT_EQ(ini.ReadString(u"S", u"k", u"d"), u"d");
  ini.Free();  // not modified: nothing is written
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(IniFileTest, FreeSavesOnlyAModifiedObject)
{
  WriteFile(path, "; keep me\n[S]\nk=1\n");
  {
    TIniFileUTF8 ini(path, true);
    // Free on an unmodified object writes nothing, so the comment line survives.
    ini.Free();
  }
  EXPECT_EQ(ReadFile(path), "; keep me\n[S]\nk=1\n");
  {
    // The destructor alone never saves.
    TIniFileUTF8 ini(path, true);
    ini.WriteString(u"S", u"k", u"2");
  }
  EXPECT_EQ(ReadFile(path), "; keep me\n[S]\nk=1\n");
  {
    TIniFileUTF8 ini(path, true);
    ini.WriteString(u"S", u"k", u"2");
    // Free saves a modified object and then clears it: Modified becomes false, no sections remain,
    // and the saved file has lost its comment.
    ini.Free();
    EXPECT_FALSE(ini.Modified);
    EXPECT_EQ(ini.Sections.Count(), 0);
  }
  EXPECT_EQ(ReadFile(path), "[S]\nk=2\n");
}

TEST_F(IniFileTest, LongLinesAcrossBufferRefills)
{
  const std::string longValue(100000, 'v');
  std::string content = "[S]\n";
  for (int i = 0; i < 20; ++i)
    content += "k" + std::to_string(i) + "=" + std::string(3000 + i, 'a' + i % 26) + "\r\n";
  content += "long=" + longValue + "\n";
  WriteFile(path, content);
  TIniFileUTF8 ini(path, true);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ini.ReadValue(u"S", u"k" + Utf8ToUtf16(std::to_string(i)), u"").size(), 3000u + i);
  }
  EXPECT_EQ(ini.ReadValue(u"S", u"long", u""), Utf8ToUtf16(longValue));
}

TEST_F(IniFileTest, LineReader)
{
  // The explicit length 17 keeps the NUL inside. CR CR LF and a bare LF end lines, the NUL stays
  // in its line, and a final CR without an LF is kept as data ("last\r").
  WriteFile(path, std::string("one\r\r\n\nt\0o\r\nlast\r", 17));
  std::vector<char> buf(4);  // tiny buffer: lines span refills
  TTextFile f;
  TextFileResetChecked(f, path, buf.data(), static_cast<int32_t>(buf.size()));
  TStringBldA b;
  StringBldAInit(b, 0);
  std::vector<std::string> lines;
  while (!f.Eof()) {
    ASSERT_EQ(StringBldAReadLnCore(f, b), 0);
    // The builder's data is NUL-terminated just after Len.
    ASSERT_EQ(b.Data[b.Len], 0);
    lines.emplace_back(b.Data, b.Len);
  }
  const std::vector<std::string> expected = {"one", "", std::string("t\0o", 3), "last\r"};
  EXPECT_EQ(lines, expected);
  f.Close();

  // Reading a file that is not open reports the error number.
  TTextFile closed;
  closed.Assign("nothing");
  // On a file that is not open, the core reader returns fe_FileNotOpen, while StringBldAReadLn
  // raises EFileException instead.
  EXPECT_EQ(StringBldAReadLnCore(closed, b), fe_FileNotOpen);
  EXPECT_THROW(StringBldAReadLn(closed, b), EFileException);
}

}  // namespace
