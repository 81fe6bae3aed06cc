// The file layer: paths, error texts, buffered text files, copies, moves
// and tree walks. Tests run as root in CI, so failures are injected with a
// file where a directory is expected (ENOTDIR), over-long names
// (ENAMETOOLONG), missing files and directories, never with permissions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "qen_fileutils.h"
#include "zav_test_support.h"

namespace {

// Returns the whole content of a file, or "<missing>" when it cannot be opened, so an absent file
// never compares equal to an empty one. It reads in 4096-byte chunks until read returns 0 or a
// negative value.
std::string ReadAll(const std::string &name)
{
  std::string r;
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    r.append(buf, static_cast<size_t>(n));
  close(fd);
  return r;
}

// Creates or truncates a file with the given content. The ASSERTs leave only this helper, not the
// test, so a failure here shows up through later checks. The chmod after closing is needed because
// open's mode is reduced by the umask and ignored for a file that already exists; after it,
// WriteAll(name, data, 0640) leaves exactly 0640.
void WriteAll(const std::string &name, const std::string &data, mode_t mode = 0644)
{
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  chmod(name.c_str(), mode);
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string &name)
{
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

// Returns the permission bits plus the setuid, setgid and sticky bits of the entry itself, not of
// a link's target, or 0 when it is absent.
mode_t ModeOf(const std::string &name)
{
  struct stat st;
  if (lstat(name.c_str(), &st) != 0)
    return 0;
  return st.st_mode & 07777;
}

// Expected message texts, built from the system's descriptions like the code.
std::string Msg(const char *head, int err, const char *what, const std::string &name)
{
  // Builds head, " [number] ", the action, the quoted name, then ": " and the system's
  // description. For ENOENT and "/x/y.dat" that is: error [number of ENOENT] of opening file
  // "/x/y.dat": description.
  return std::string(head) + " [" + std::to_string(err) + "] " + what + " \"" + name +
         "\": " + SysErrorMessageA(err);
}

// Runs f and returns the text of an E it throws. Any other std::exception comes back prefixed with
// "wrong class: ", and a normal return yields "no exception", so one EXPECT_EQ checks class,
// message and that a throw happened. E is caught first so that it wins over the general handler.
template <class E, class F>
std::string ThrownText(F &&f)
{
  try {
    f();
  } catch (const E &e) {
    return e.what();
  } catch (const std::exception &e) {
    return std::string("wrong class: ") + e.what();
  }
  return "no exception";
}

// Each test gets a fresh fixture and so a fresh scratch directory, which is why names like
// "missing" or "plain" start out absent in every test.
class FileUtils : public ::testing::Test {
 protected:
  // Joins a name below the scratch directory: P("a/b") gives f_Dir + "/a/b".
  std::string P(const std::string &rel) const { return f_Dir + "/" + rel; }

  ScratchDir f_Scratch{"qen_fileutils"};
  // Declared after f_Scratch so that member initialisation order builds the scratch directory
  // before its path is read.
  const std::string f_Dir = f_Scratch.Path();
};

} // namespace

// ---------------------------------------------------------------------------
// Paths.

TEST(FileUtilsPaths, IsPathSafe)
{
  struct Case {
    const char *path;
    bool safe;
  } const cases[] = {
      {"/data/../etc", false}, {"/data/.", false},     {"/data/./x", false},
      {"/data/..", false},     {"../etc", false},      {"./x", false},
      {".", false},            {"..", false},          {"a/b/..\\", true},
      {"/data/x..y", true},    {"data/x", true},       {"", true},
      {"/data/.hidden", true}, {"..x/y", true},        {"/", true},
  };
  // A "." or ".." component anywhere, whether leading, inner or last, makes a path unsafe, while
  // dots inside a longer component do not. A backslash is not a separator, so "..\\" is an
  // ordinary name, and the empty path and "/" pass.
  for (const Case &c : cases)
    EXPECT_EQ(IsPathSafe(c.path), c.safe) << c.path;
}

TEST(FileUtilsPaths, TrailingSlashesAndKinds)
{
  // Include adds one slash only when none ends the string, even to the empty string. Exclude
  // strips every trailing slash, so "/" becomes empty, and it leaves a backslash alone.
  EXPECT_EQ(IncludeTrailingSlashA(""), "/");
  EXPECT_EQ(IncludeTrailingSlashA("/a"), "/a/");
  EXPECT_EQ(IncludeTrailingSlashA("/a/"), "/a/");
  EXPECT_EQ(IncludeTrailingSlashU(u"x"), u"x/");
  EXPECT_EQ(ExcludeTrailingSlashesA("/"), "");
  EXPECT_EQ(ExcludeTrailingSlashesA("/a//"), "/a");
  EXPECT_EQ(ExcludeTrailingSlashesA("a\\"), "a\\");
  EXPECT_EQ(ExcludeTrailingSlashesU(u"///"), u"");
  EXPECT_TRUE(IsDotOrDotDot("."));
  EXPECT_TRUE(IsDotOrDotDot(".."));
  EXPECT_FALSE(IsDotOrDotDot("..."));
  // Per these cases an absolute path gives kind 2, while a relative or empty one gives 0.
  EXPECT_EQ(GetPathKind(u"/x"), 2);
  EXPECT_EQ(GetPathKind(u"x/y"), 0);
  EXPECT_EQ(GetPathKind(u""), 0);
}

TEST(FileUtilsPaths, ProgramPathIsTheExecutable)
{
  // The kernel's /proc/self/exe link names the running test binary; its directory is everything
  // before the last slash, without the slash.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(GetProgramPath(), exe);
  EXPECT_EQ(GetProgramDirNoSlash(), exe.substr(0, exe.rfind('/')));
}

TEST(FileUtilsPaths, MakeUniqueNameShape)
{
  std::set<std::string> seen;
  // Only the counter changes across the 200 calls, so 200 distinct results show that it alone
  // separates the 10-character names of digits and capital letters.
  for (int i = 0; i < 200; ++i) {
    std::string n = MakeUniqueName(12345, i, "/tmp/dir", "987");
    ASSERT_EQ(n.size(), 10u);
    for (char c : n)
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 200u); // the counter alone separates them
}

class FileUtilsTempDirEnv : public FileUtils {
 protected:
  // Listed in the order GetTempDirectory consults them, as the cases show; each is also unset
  // before every case below.
  static constexpr const char *kVars[] = {"TEMP", "TMP", "TMPDIR", "TEMPDIR"};
  ClearedEnv f_Env{kVars};
};

TEST_F(FileUtilsTempDirEnv, GetTempDirectoryOrderAndFallback)
{
  const std::string programDir = GetProgramDirNoSlash() + "/";
  ASSERT_EQ(mkdir(P("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(P("b").c_str(), 0700), 0);
  // A regular file, used to show that TEMP naming a non-directory is rejected.
  WriteAll(P("file"), "x");

  struct Case {
    std::vector<std::pair<const char *, std::string>> env;
    std::string expected;
  } const cases[] = {
      {{}, programDir},
      {{{"TEMP", P("a") + "//"}}, P("a") + "/"},
      {{{"TEMPDIR", P("b")}, {"TMPDIR", P("a")}}, P("a") + "/"},
      {{{"TMP", P("b")}, {"TMPDIR", P("a")}}, P("b") + "/"},
      {{{"TEMP", P("missing")}}, programDir},        // not consulted further
      {{{"TEMP", P("file")}, {"TMP", P("a")}}, programDir},
      {{{"TEMP", P("a/../b")}}, P("b") + "/"},
      {{{"temp", P("a")}}, programDir},              // exact names only
  };
  // No variable falls back to the program directory with a slash, and trailing slashes collapse to
  // one. TMPDIR beats TEMPDIR and TMP beats TMPDIR. The first variable set decides alone, so a
  // missing directory or a plain file in TEMP yields the program directory even with a valid TMP.
  // ".." is resolved, and lower-case names are ignored.
  for (const Case &c : cases) {
    // Every variable, plus "temp", is cleared before each case so that no setting leaks from the
    // previous one.
    for (const char *v : kVars)
      unsetenv(v);
    unsetenv("temp");
    for (auto &[name, value] : c.env)
      setenv(name, value.c_str(), 1);
    // The failure message shows the first value set, or nothing for the empty case.
    EXPECT_EQ(GetTempDirectory(), c.expected) << (c.env.empty() ? "" : c.env[0].second);
  }
  unsetenv("temp");

  // A relative value is taken against the current directory.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The current directory is switched and restored before the check, so even a wrong result leaves
  // it as it was for later tests.
  ASSERT_EQ(chdir(f_Dir.c_str()), 0);
  setenv("TEMP", "a", 1);
  std::string rel = GetTempDirectory();
  ASSERT_EQ(chdir(cwd), 0);
  // "a", taken relative to f_Dir, must come back absolute as P("a") with one slash.
  EXPECT_EQ(rel, P("a") + "/");
}

// ---------------------------------------------------------------------------
// Error texts.

TEST(FileUtilsErrorTexts, EachMessageNamesNumberFileAndDescription)
{
  const std::string n = "/x/y.dat";
  // Create and delete messages start with a capital "Error"; every other one starts with "error".
  EXPECT_EQ(FormatOpenError(ENOENT, n), Msg("error", ENOENT, "of opening file", n));
  EXPECT_EQ(FormatCreateError(EACCES, n), Msg("Error", EACCES, "of creating file", n));
  EXPECT_EQ(FormatDeleteError(EBUSY, n), Msg("Error", EBUSY, "of deleting file", n));
  EXPECT_EQ(FormatExecuteError(ENOENT, "prog"), Msg("error", ENOENT, "of execute", "prog"));
  // Numbers with no system description give "Unknown Error (n)", negatives included.
  EXPECT_EQ(FileErrorText(9999), "Unknown Error (9999)");
  EXPECT_EQ(FileErrorText(-1), "Unknown Error (-1)");

  // Only the open raiser is checked for the narrower EFileExceptionOpenError; the others are
  // checked as EFileException.
  EXPECT_EQ(ThrownText<EFileExceptionOpenError>([&] { RaiseOpenError(ENOENT, n); }),
            Msg("error", ENOENT, "of opening file", n));
  EXPECT_EQ(ThrownText<EFileException>([&] { RaiseCreateError(ENOSPC, n); }),
            Msg("Error", ENOSPC, "of creating file", n));
  EXPECT_EQ(ThrownText<EFileException>([&] { CheckDeleteFileError(EPERM, n); }),
            Msg("Error", EPERM, "of deleting file", n));
  EXPECT_EQ(ThrownText<EFileException>([&] { RaiseOpenOrCreateError(EISDIR, n); }),
            Msg("error", EISDIR, "of opening or creating file", n));
  EXPECT_EQ(ThrownText<EFileException>([&] { RaiseWriteError(EIO, n); }),
            Msg("error", EIO, "of writing file", n));
  EXPECT_EQ(ThrownText<EFileException>([&] { RaiseReadError(EIO, n); }),
            Msg("error", EIO, "of reading file", n));
  EXPECT_EQ(ThrownText<EFileException>([&] { RaiseCreateDirError(ENOTDIR, n); }),
            Msg("error", ENOTDIR, "of creating directory", n));
  EXPECT_EQ(ThrownText<EFileException>([&] { RaiseGetAttrError(ENOENT, n); }),
            Msg("error", ENOENT, "of getting attributes of file", n));
  // The file and rename/move messages use their own layouts: for the file error the number comes
  // before a colon, and the moves name both source and destination.
  EXPECT_EQ(ThrownText<EFileException>([&] { RaiseFileError(ENOENT, n); }),
            "error [" + std::to_string(ENOENT) + "]: file \"" + n + "\": " + SysErrorMessageA(ENOENT));
  EXPECT_EQ(ThrownText<EFileException>([&] { RaiseRenameError(EXDEV, "/a", "/b"); }),
            "error [" + std::to_string(EXDEV) + "] of renaming file/dir \"/a\" to \"/b\": " +
                SysErrorMessageA(EXDEV));
  EXPECT_EQ(ThrownText<EFileException>([&] { RaiseMoveError(ENOENT, "/a", "/b"); }),
            "error [" + std::to_string(ENOENT) + "] of moving of file \"/a\" into \"/b\": " +
                SysErrorMessageA(ENOENT));
  EXPECT_EQ(ThrownText<EFileException>([] { RaiseInvalidBufferSize(); }), "invalid buffer size");
  EXPECT_EQ(ThrownText<EFileException>([] { RaiseInvalidBufferAddress(); }),
            "invalid buffer address");

  // Raisers that check do nothing for 0; the read and file raisers always raise.
  EXPECT_NO_THROW(RaiseOpenError(0, n));
  EXPECT_NO_THROW(RaiseWriteError(0, n));
  EXPECT_NO_THROW(RaiseMoveError(0, n, n));
  EXPECT_THROW(RaiseReadError(0, n), EFileException);
  EXPECT_THROW(RaiseFileError(0, n), EFileException);
}

// ---------------------------------------------------------------------------
// Text files.

TEST_F(FileUtils, TextFileWritesThroughCallerBufferAndCreates0600)
{
  TTextFile f;
  char buf[8];
  const std::string name = P("out.txt");
  // The rewrite with an 8-byte caller buffer creates the file with mode 0600.
  TextFileRewriteChecked(f, name, buf, sizeof buf);
  EXPECT_EQ(ModeOf(name), 0600u);
  std::string expected;
  // Each "line i\r\n" is 8 bytes, the buffer's size, so the ten lines make 80 bytes and the size
  // expected on disk before closing is 80 - 80 % 8 = 80.
  for (int i = 0; i < 10; ++i) {
    std::string line = "line " + std::to_string(i) + "\r\n";
    TextFileWriteBufChecked(f, line.data(), static_cast<int32_t>(line.size()));
    expected += line;
  }
  // What does not fill the buffer waits for the close.
  EXPECT_EQ(ReadAll(name).size(), expected.size() - expected.size() % sizeof buf);
  // Close flushes what is left and returns 0; a second close reports fe_FileNotOpen.
  EXPECT_EQ(TextFileClose(f), 0);
  EXPECT_EQ(ReadAll(name), expected);
  EXPECT_EQ(TextFileClose(f), fe_FileNotOpen);

  // Rewriting an existing file truncates it and keeps its mode.
  chmod(name.c_str(), 0640);
  // Create truncates the existing file but keeps the 0640 set just before it.
  TextFileCreateChecked(f, name);
  EXPECT_EQ(TextFileWriteBuf(f, "new", 3), 0);
  EXPECT_EQ(TextFileClose(f), 0);
  EXPECT_EQ(ReadAll(name), "new");
  EXPECT_EQ(ModeOf(name), 0640u);
}

TEST_F(FileUtils, TextFileStateErrors)
{
  TTextFile f;
  // On a fresh TTextFile a write reports fe_FileNotOpen, and an empty name is refused with
  // fe_NoFileName without being stored.
  EXPECT_EQ(TextFileWriteBuf(f, "x", 1), fe_FileNotOpen);
  EXPECT_EQ(TextFileAssignResetIO(f, ""), fe_NoFileName);
  EXPECT_EQ(TextFileAssignRewriteIO(f, ""), fe_NoFileName);
  EXPECT_EQ(f.Name(), ""); // untouched

  WriteAll(P("in.txt"), "data");
  // Reset opens for reading only, so the write below fails with fe_FileNotForWriting and the file
  // keeps "data".
  ASSERT_EQ(TextFileAssignResetIO(f, P("in.txt")), 0);
  EXPECT_EQ(TextFileWriteBuf(f, "x", 1), fe_FileNotForWriting);
  // IOResult reports the pending code once and then reads 0; the checked write raises that same
  // code inside the write message.
  EXPECT_EQ(f.IOResult(), fe_FileNotForWriting);
  EXPECT_EQ(f.IOResult(), 0);
  EXPECT_EQ(ThrownText<EFileException>([&] { TextFileWriteBufChecked(f, "x", 1); }),
            Msg("error", fe_FileNotForWriting, "of writing file", P("in.txt")));
  TextFileClose(f);
  EXPECT_EQ(ReadAll(P("in.txt")), "data");
}

TEST_F(FileUtils, TextFileOpenFailures)
{
  TTextFile f;
  WriteAll(P("plain"), "x");
  // "plain" is a regular file, so any path below it fails with ENOTDIR.
  const std::string underFile = P("plain/sub.txt");
  // A single component of NAME_MAX + 10 characters, so opening fails with ENAMETOOLONG without any
  // permission setup.
  const std::string tooLong = P(std::string(NAME_MAX + 10, 'n'));

  EXPECT_EQ(ThrownText<EFileExceptionOpenError>([&] { TextFileResetChecked(f, P("missing")); }),
            Msg("error", ENOENT, "of opening file", P("missing")));
  EXPECT_EQ(ThrownText<EFileExceptionOpenError>([&] { TextFileResetChecked(f, tooLong); }),
            Msg("error", ENAMETOOLONG, "of opening file", tooLong));
  EXPECT_EQ(ThrownText<EFileException>([&] { TextFileCreateChecked(f, underFile); }),
            Msg("Error", ENOTDIR, "of creating file", underFile));
  // A null buffer with size 0 still reaches the create and fails the same way.
  EXPECT_EQ(ThrownText<EFileException>([&] { TextFileRewriteChecked(f, underFile, nullptr, 0); }),
            Msg("Error", ENOTDIR, "of creating file", underFile));
  // The failed rewrite left underFile as the assigned name, which the append reuses, hence ENOTDIR
  // again.
  EXPECT_EQ(TextFileAppendIO(f), ENOTDIR); // the last name assigned
  TBinFile b;
  EXPECT_EQ(ThrownText<EFileException>([&] { BinFileRewriteChecked(b, underFile); }),
            Msg("Error", ENOTDIR, "of creating file", underFile));
  // Resetting a missing binary file also raises the open error class.
  EXPECT_EQ(ThrownText<EFileExceptionOpenError>([&] { BinFileResetChecked(b, P("missing"), bfm_Read); }),
            Msg("error", ENOENT, "of opening file", P("missing")));
  // None of the failed opens leaves either file open.
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(b.IsOpen());
}

TEST_F(FileUtils, AppendOrRewrite)
{
  TTextFile f;
  const std::string name = P("log.txt");
  TextFileAppendOrRewriteChecked(f, name); // missing: created
  TextFileWriteBufChecked(f, "one\n", 4);
  TextFileClose(f);
  TextFileAppendOrRewriteChecked(f, name); // existing: appended
  TextFileWriteBufChecked(f, "two\n", 4);
  TextFileClose(f);
  EXPECT_EQ(ReadAll(name), "one\ntwo\n");

  // A directory can be neither appended to nor created: the create's number.
  ASSERT_EQ(mkdir(P("dir").c_str(), 0700), 0);
  // For a directory both the append and the create fail, and the message uses the combined action
  // with EISDIR.
  EXPECT_EQ(ThrownText<EFileException>([&] { TextFileAppendOrRewriteChecked(f, P("dir")); }),
            Msg("error", EISDIR, "of opening or creating file", P("dir")));
  // No "plain" exists in this test, so the parent is missing and the IO form returns ENOENT
  // instead of raising.
  EXPECT_EQ(TextFileAssignAppendOrRewriteIO(f, P("plain/x")), ENOENT);
}

TEST_F(FileUtils, ReadLineAcrossBufferBoundaries)
{
  // Line ends mix "\n", "\r\n" and a lone "\r". After "fourth", "\r\n\r\n\n" gives two empty
  // lines, and "last" has no terminator but still counts.
  const std::string content = "first\nsecond\r\nthird\rfourth\r\n\r\n\nlong-line-" +
                              std::string(100, 'z') + "\nlast";
  const std::vector<std::string> expected = {
      "first", "second", "third", "fourth", "", "", "long-line-" + std::string(100, 'z'), "last"};
  WriteAll(P("lines.txt"), content);
  // Small buffers split lines and line ends across refills. With 3 bytes, the "\r" of "fourth\r\n"
  // sits at offset 26 and ends one fill, while its "\n" at 27 starts the next; the pair must still
  // make one line break.
  for (int32_t size : {1, 2, 3, 5, 7, 16384}) {
    std::vector<char> buf(static_cast<size_t>(size));
    TTextFile f;
    TextFileResetChecked(f, P("lines.txt"), buf.data(), size);
    std::vector<std::string> lines;
    std::string line;
    // Eof becomes true right after "last" is read, so the loop collects exactly the eight expected
    // lines.
    while (!f.Eof()) {
      TextFileReadLine(f, line);
      lines.push_back(line);
    }
    // Reading past the end sets line to empty rather than keeping "last".
    TextFileReadLine(f, line);
    EXPECT_EQ(line, "") << "after the end";
    EXPECT_EQ(lines, expected) << "buffer " << size;
    EXPECT_EQ(TextFileClose(f), 0);
  }
}

TEST_F(FileUtils, BinFileModes)
{
  TBinFile f;
  // The binary rewrite also creates the file with mode 0600.
  ASSERT_EQ(BinFileAssignRewriteIO(f, P("b.bin")), 0);
  EXPECT_EQ(ModeOf(P("b.bin")), 0600u);
  int32_t done = 0;
  // The data holds a NUL byte, so the length is passed explicitly; Write returns 0 and reports the
  // bytes written through done.
  EXPECT_EQ(f.Write("\0\x01\x02", 3, done), 0);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(BinFileClose(f), 0);
  EXPECT_EQ(BinFileClose(f), fe_FileNotOpen);

  ASSERT_EQ(BinFileAssignResetIO(f, P("b.bin"), bfm_Read), 0);
  char buf[8];
  // An 8-byte request on a 3-byte file returns 0 with done set to 3.
  EXPECT_EQ(f.Read(buf, sizeof buf, done), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(done)), std::string("\0\x01\x02", 3));
  // The file was opened with bfm_Read, so writing must fail.
  EXPECT_NE(f.Write("x", 1, done), 0); // read-only
  BinFileClose(f);

  EXPECT_EQ(BinFileAssignResetIO(f, "", bfm_Read), fe_NoFileName);
  // Reset only opens an existing file, even with bfm_Write, so a missing name gives ENOENT.
  EXPECT_EQ(BinFileAssignResetIO(f, P("missing"), bfm_Write), ENOENT);
  EXPECT_FALSE(Exists(P("missing"))); // reset never creates
}

// ---------------------------------------------------------------------------
// Directories and attributes.

TEST_F(FileUtils, DirectoriesAndAttributes)
{
  EXPECT_EQ(ForceDirectoriesIO(""), -1);
  EXPECT_EQ(ForceDirectoriesIO("/"), fe_PathNotFound);
  // A trailing slash is accepted, and a second call on existing directories succeeds.
  EXPECT_EQ(ForceDirectoriesIO(P("a/b/c/")), 0);
  EXPECT_EQ(ForceDirectoriesIO(P("a/b/c")), 0); // already there
  // The optional mode is applied to the created directories; here "t" gets exactly 0700.
  EXPECT_EQ(ForceDirectoriesIO(P("s/t"), 0700), 0);
  EXPECT_EQ(ModeOf(P("s/t")), 0700u);

  WriteAll(P("f"), "x");
  // A regular file anywhere on the path gives ENOTDIR, including when the whole path is that file.
  EXPECT_EQ(ForceDirectoriesIO(P("f/g/h")), ENOTDIR);
  EXPECT_EQ(ForceDirectoriesIO(P("f")), ENOTDIR);
  EXPECT_EQ(ThrownText<EFileException>([&] { ForceDirectoriesChecked(P("f/g")); }),
            Msg("error", ENOTDIR, "of creating directory", P("f/g")));
  // The first component exceeds NAME_MAX by one, so creation stops with ENAMETOOLONG.
  EXPECT_EQ(ForceDirectoriesIO(P(std::string(NAME_MAX + 1, 'd') + "/x")), ENAMETOOLONG);

  // CreateDir makes one level, accepts a trailing slash, and returns EEXIST for an existing
  // directory.
  EXPECT_EQ(CreateDirIO(P("new/")), 0);
  EXPECT_EQ(CreateDirIO(P("new")), EEXIST);
  EXPECT_EQ(CreateDirIO(P("f/x")), ENOTDIR);
  EXPECT_EQ(ThrownText<EFileException>([&] { CreateDirChecked(P("f/x/")); }),
            Msg("error", ENOTDIR, "of creating directory", P("f/x/")));

  uint32_t attr = 0;
  // Per these checks, directories carry fa_Archive and a leading dot gives fa_Hidden. A link is
  // described by itself through fa_SymLink, not by its target.
  EXPECT_EQ(GetFileAttrIO(P("a"), attr), 0);
  EXPECT_TRUE(IsDirectoryAttr(attr));
  EXPECT_TRUE(attr & fa_Archive);
  EXPECT_EQ(GetFileAttrIO(P("f"), attr), 0);
  EXPECT_FALSE(IsDirectoryAttr(attr));
  WriteAll(P(".hidden"), "");
  EXPECT_EQ(GetFileAttrIO(P(".hidden"), attr), 0);
  EXPECT_TRUE(attr & fa_Hidden);
  ASSERT_EQ(symlink(P("a").c_str(), P("link").c_str()), 0);
  EXPECT_EQ(GetFileAttrIO(P("link"), attr), 0);
  EXPECT_FALSE(IsDirectoryAttr(attr)); // the link, not the directory behind it
  EXPECT_TRUE(attr & fa_SymLink);
  EXPECT_EQ(GetFileAttrIO(P("missing"), attr), ENOENT);
  EXPECT_EQ(ThrownText<EFileException>([&] { GetFileAttrChecked(P("f/x"), attr); }),
            Msg("error", ENOTDIR, "of getting attributes of file", P("f/x")));
  // Setting attributes returns -1.
  EXPECT_EQ(SetFileAttrIO(P("f"), 0), -1);

  // Deleting twice gives ENOENT the second time; deleting a directory fails and leaves it in
  // place.
  EXPECT_EQ(DeleteFileIO(P("f")), 0);
  EXPECT_EQ(DeleteFileIO(P("f")), ENOENT);
  EXPECT_NE(DeleteFileIO(P("a")), 0);
  EXPECT_TRUE(Exists(P("a")));

  WriteAll(P("r1"), "1");
  // A successful rename carries the content over; renaming r1 again fails with ENOENT and a
  // message naming both paths.
  RenameChecked(P("r1"), P("r2"));
  EXPECT_EQ(ReadAll(P("r2")), "1");
  EXPECT_EQ(ThrownText<EFileException>([&] { RenameChecked(P("r1"), P("r3")); }),
            "error [" + std::to_string(ENOENT) + "] of renaming file/dir \"" + P("r1") + "\" to \"" +
                P("r3") + "\": " + SysErrorMessageA(ENOENT));
}

// ---------------------------------------------------------------------------
// Copies and moves.

TEST_F(FileUtils, CopyFdBufferChecksAndLimit)
{
  char buf[4];
  // A size of 0 or a null address throws the matching buffer error, and so does a negative size
  // given to CopyFileIO.
  EXPECT_EQ(ThrownText<EFileException>([&] { CopyFdIO(0, 1, 10, buf, 0); }), "invalid buffer size");
  EXPECT_EQ(ThrownText<EFileException>([&] { CopyFdIO(0, 1, 10, nullptr, 4); }),
            "invalid buffer address");
  std::vector<char> empty;
  EXPECT_EQ(ThrownText<EFileException>([&] { CopyFileIO(P("a"), P("b"), buf, -1); }),
            "invalid buffer size");

  WriteAll(P("src"), "0123456789");
  int in = open(P("src").c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(P("dst").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The limit of 7 with a 4-byte buffer takes 4 bytes and then 3, so only "0123456" of the ten
  // arrive.
  EXPECT_EQ(CopyFdIO(in, out, 7, buf, sizeof buf), 0);
  // Closing out here makes it an invalid source for the checked copy below, whose read then fails
  // with EBADF.
  close(out);
  EXPECT_EQ(ReadAll(P("dst")), "0123456");
  // A read error names the source.
  EXPECT_EQ(ThrownText<EFileException>([&] { CopyFdChecked(out, in, 10, buf, 4, "S", "D"); }),
            Msg("error", EBADF, "of reading file", "S"));
  close(in);
}

TEST_F(FileUtils, CopyFileContentModeAndFailures)
{
  std::string data;
  // Since 7 and 256 share no factor, every byte value appears. With a 7-byte buffer the 5000 bytes
  // take 714 full reads and one of 2 bytes.
  for (int i = 0; i < 5000; ++i)
    data += static_cast<char>(i * 7);
  WriteAll(P("src"), data, 0640);
  char buf[7];
  EXPECT_EQ(CopyFileIO(P("src"), P("dst"), buf, sizeof buf), 0);
  EXPECT_EQ(ReadAll(P("dst")), data);
  // The source's 0640 is carried over to the destination.
  EXPECT_EQ(ModeOf(P("dst")), 0640u);

  // Sources that cannot be copied leave an existing destination alone.
  WriteAll(P("keep"), "precious");
  ASSERT_EQ(mkdir(P("dir").c_str(), 0700), 0);
  // A missing source, a directory, or the destination itself gives ENOENT, EISDIR or EINVAL
  // respectively, and "keep" is left untouched.
  EXPECT_EQ(CopyFileIO(P("missing"), P("keep"), buf, sizeof buf), ENOENT);
  EXPECT_EQ(CopyFileIO(P("dir"), P("keep"), buf, sizeof buf), EISDIR);
  EXPECT_EQ(CopyFileIO(P("keep"), P("keep"), buf, sizeof buf), EINVAL); // onto itself
  EXPECT_EQ(ReadAll(P("keep")), "precious");

  EXPECT_EQ(CopyFileIO(P("src"), P("keep/x"), buf, sizeof buf), ENOTDIR);
  // The checked form raises the open class when the source fails and the create message when the
  // destination fails; in the first case "d2" is never created.
  EXPECT_EQ(ThrownText<EFileExceptionOpenError>([&] { CopyFileChecked(P("missing"), P("d2"), buf, 7); }),
            Msg("error", ENOENT, "of opening file", P("missing")));
  EXPECT_EQ(ThrownText<EFileException>([&] { CopyFileChecked(P("src"), P("keep/x"), buf, 7); }),
            Msg("Error", ENOTDIR, "of creating file", P("keep/x")));
  EXPECT_FALSE(Exists(P("d2")));

  // CopyFileByName needs no caller buffer.
  CopyFileByName(P("src"), P("dst2"));
  EXPECT_EQ(ReadAll(P("dst2")), data);
}

TEST_F(FileUtils, MoveFile)
{
  WriteAll(P("a"), "alpha", 0604);
  EXPECT_EQ(MoveFileIO(P("a"), P("b")), 0);
  EXPECT_FALSE(Exists(P("a")));
  EXPECT_EQ(ReadAll(P("b")), "alpha");

  // Nothing to move: the existing destination stays.
  EXPECT_EQ(MoveFileIO(P("missing"), P("b")), ENOENT);
  EXPECT_EQ(ReadAll(P("b")), "alpha");
  // A directory cannot be moved onto a file; both stay as they were.
  ASSERT_EQ(mkdir(P("dir").c_str(), 0700), 0);
  EXPECT_NE(MoveFileIO(P("dir"), P("b")), 0);
  EXPECT_EQ(ReadAll(P("b")), "alpha");
  EXPECT_TRUE(Exists(P("dir")));

  EXPECT_EQ(ThrownText<EFileException>([&] { MoveFileChecked(P("missing"), P("b")); }),
            "error [" + std::to_string(ENOENT) + "] of moving of file \"" + P("missing") +
                "\" into \"" + P("b") + "\": " + SysErrorMessageA(ENOENT));

  // Across file systems the move copies and deletes the source.
  const char *shm = "/dev/shm";
  struct stat s1, s2;
  // Moving across file systems needs /dev/shm on a device other than the scratch directory's; when
  // it is absent or on the same device, the rest is skipped.
  if (stat(shm, &s1) != 0 || stat(f_Dir.c_str(), &s2) != 0 || s1.st_dev == s2.st_dev)
    GTEST_SKIP() << "no second file system to move across";
  ScratchDir shmDir("qen_move", shm);
  const std::string other = shmDir.Path() + "/moved";
  // The moved file keeps its content and its 0604 mode, and the source is removed.
  EXPECT_EQ(MoveFileIO(P("b"), other), 0);
  EXPECT_FALSE(Exists(P("b")));
  EXPECT_EQ(ReadAll(other), "alpha");
  EXPECT_EQ(ModeOf(other), 0604u);
  // A failed copy across file systems keeps the source.
  WriteAll(P("c"), "gamma");
  // The destination's parent is missing, so the copy fails with ENOENT and the source is not
  // deleted.
  EXPECT_EQ(MoveFileIO(P("c"), shmDir.Path() + "/no/such/dir"), ENOENT);
  EXPECT_EQ(ReadAll(P("c")), "gamma");
}

// ---------------------------------------------------------------------------
// Tree walks.

TEST_F(FileUtils, CopyTreeCopiesEverythingButFollowsNoLink)
{
  // The tree holds a hidden file, a subdirectory later set to 0750, and a link to a directory
  // outside it that has a file of its own.
  ASSERT_EQ(ForceDirectoriesIO(P("src/sub")), 0);
  WriteAll(P("src/one"), "1");
  WriteAll(P("src/.two"), "2", 0640);
  WriteAll(P("src/sub/three"), "3");
  ASSERT_EQ(ForceDirectoriesIO(P("outside")), 0);
  WriteAll(P("outside/secret"), "s");
  ASSERT_EQ(symlink(P("outside").c_str(), P("src/link").c_str()), 0);
  ASSERT_EQ(mkdir(P("dest").c_str(), 0700), 0);
  ASSERT_EQ(chmod(P("src/sub").c_str(), 0750), 0);

  // The trailing slash on "src/" does not change the layout: the directory itself lands below dest
  // as dest/src.
  EXPECT_EQ(CopyDirectoryIO(P("src/"), P("dest")), 0);
  EXPECT_EQ(ReadAll(P("dest/src/one")), "1");
  EXPECT_EQ(ReadAll(P("dest/src/.two")), "2");
  EXPECT_EQ(ModeOf(P("dest/src/.two")), 0640u);
  EXPECT_EQ(ReadAll(P("dest/src/sub/three")), "3");
  EXPECT_EQ(ModeOf(P("dest/src/sub")), 0750u);
  // The link is copied as a link; what it points to is not copied.
  struct stat st;
  ASSERT_EQ(lstat(P("dest/src/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The copy keeps the link's target text, the absolute path of "outside".
  EXPECT_EQ(std::filesystem::read_symlink(P("dest/src/link")).string(), P("outside"));

  // An empty directory copies nothing and succeeds.
  ASSERT_EQ(mkdir(P("empty").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(P("dest2").c_str(), 0700), 0);
  std::vector<char> slot;
  // The buffer slot is filled only when a file is copied, so an empty tree leaves both it and
  // dest2 empty.
  EXPECT_EQ(CopyTreeContentsIO(P("empty"), P("dest2"), slot, 4096), 0);
  EXPECT_TRUE(slot.empty()); // no file met, no buffer
  EXPECT_TRUE(std::filesystem::is_empty(P("dest2")));

  // A missing source gives ENOENT. A link to a directory is not entered and gives ENOTDIR, as does
  // a regular file used as the destination.
  EXPECT_EQ(CopyTreeIO(P("missing"), P("dest2"), slot, 4096), ENOENT);
  EXPECT_EQ(CopyTreeIO(P("src/link"), P("dest2"), slot, 4096), ENOTDIR);
  WriteAll(P("blocker"), "");
  EXPECT_EQ(CopyTreeIO(P("src"), P("blocker"), slot, 4096), ENOTDIR);
}

TEST_F(FileUtils, DeleteTreeRemovesHiddenEntriesButNotLinkTargets)
{
  // ".b" is a hidden directory holding a file, so deletion has to enter entries whose names start
  // with a dot.
  ASSERT_EQ(ForceDirectoriesIO(P("t/a/.b")), 0);
  WriteAll(P("t/.hidden"), "h");
  WriteAll(P("t/a/.b/deep"), "d");
  ASSERT_EQ(ForceDirectoriesIO(P("outside")), 0);
  WriteAll(P("outside/keep"), "k");
  ASSERT_EQ(symlink(P("outside").c_str(), P("t/a/link").c_str()), 0);

  // Contents deletion refuses a link even though it points at a directory.
  EXPECT_EQ(DeleteTreeContentsIO(P("t/a/link")), fe_PathNotFound); // a link is not a directory
  // The trailing slash still removes "t" itself; the link inside is removed as a link, and the
  // file behind it stays.
  EXPECT_EQ(DeleteTreeIO(P("t/")), 0);
  EXPECT_FALSE(Exists(P("t")));
  EXPECT_EQ(ReadAll(P("outside/keep")), "k");

  // An absent, empty or non-directory path gives fe_PathNotFound, and the file is left in place.
  EXPECT_EQ(DeleteTreeIO(P("t")), fe_PathNotFound);
  EXPECT_EQ(DeleteTreeIO(""), fe_PathNotFound);
  WriteAll(P("file"), "f");
  EXPECT_EQ(DeleteTreeContentsIO(P("file")), fe_PathNotFound);
  EXPECT_TRUE(Exists(P("file")));

  ASSERT_EQ(ForceDirectoriesIO(P("u/v")), 0);
  WriteAll(P("u/v/w"), "");
  // Contents deletion removes everything below "u", nested directories included, but keeps "u"
  // itself.
  EXPECT_EQ(DeleteTreeContentsIO(P("u")), 0);
  EXPECT_TRUE(Exists(P("u")));
  EXPECT_TRUE(std::filesystem::is_empty(P("u")));
}
