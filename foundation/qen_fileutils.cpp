/*
 * Wraps POSIX file calls in two styles: IO functions return 0 or an error number, and Checked or
 * Raise functions turn a nonzero result into an EFileException with a formatted message. TTextFile
 * buffers text through a buffer it owns or one the caller supplies, with f_Pos and f_End marking
 * that buffer's state. TBinFile is a thin, unbuffered descriptor wrapper. The copy, move and
 * delete helpers share CopyFileCore and the fd-relative DeleteTreeContentsAt walk. The path
 * helpers normalise and split strings without touching the file system.
 */
#include "qen_fileutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "qen_hex.h"
#include "qen_unixutils.h"

namespace {

// Name as a C string for the system (a name holding NUL is cut there, as
// the system would see it anyway).
inline const char *CName(const std::string &s)
{
  return s.c_str();
}

// One read or write call, repeated while it is interrupted.
ssize_t ReadRetry(int fd, void *p, size_t n)
{
  ssize_t r;
  do {
    r = read(fd, p, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

// A partial count is returned as is; callers that need every byte loop themselves, as WriteOut and
// FileWriteAllIO do.
ssize_t WriteRetry(int fd, const void *p, size_t n)
{
  ssize_t w;
  do {
    w = write(fd, p, n);
  } while (w < 0 && errno == EINTR);
  return w;
}

// The target of the symbolic link Path; 0 or an error number.
int ReadLinkIO(const char *path, std::string &target)
{
  // readlink neither adds a NUL nor reports truncation, so a result that fills the buffer may be
  // cut; the buffer then doubles (256, 512, 1024, ...) and the call repeats until the result fits
  // with room to spare.
  target.assign(256, '\0');
  for (;;) {
    ssize_t n = readlink(path, target.data(), target.size());
    if (n < 0)
      return errno;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return 0;
    }
    target.resize(target.size() * 2);
  }
}

// Setting fd to -1 makes a second call a no-op; the result of close is not reported.
void CloseFd(int &fd) noexcept
{
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// The splitting helpers accept '\\' as well as '/', while the trailing-slash helpers only look at
// '/'.
bool IsSeparator(char c)
{
  return c == '/' || c == '\\';
}

// The last component of a path without trailing '/' ("" for the root).
std::string LastComponent(const std::string &path)
{
  // Scans back to the last separator: "a/b" gives "b", and "a/b/" gives "", so callers strip
  // trailing slashes first.
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1]))
    --i;
  return path.substr(i);
}

// The directory part of a path (without the separator); "" when none.
std::string DirectoryPart(const std::string &path)
{
  // Examples: "a/b" gives "a", "/x" gives "/", "a" gives "", and "a/b/" gives "a/b", because the
  // trailing separator is the last one found.
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1]))
    --i;
  if (i == 0)
    return std::string();
  if (i == 1)
    return path.substr(0, 1); // "/x": the root
  return path.substr(0, i - 1);
}

// stat follows symbolic links, so a link to a directory counts here but not in
// IsExistingDirNoFollow, which uses lstat.
bool IsExistingDirFollow(const std::string &path)
{
  struct stat st;
  return stat(CName(path), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsExistingDirNoFollow(const std::string &path)
{
  struct stat st;
  return lstat(CName(path), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes a path absolute against the current directory ("~" at the start
// is the home directory) and removes "." and ".." components.
std::string ExpandPath(const std::string &path)
{
  std::string p = path;
  // Only "~" alone or "~/..." is expanded; "~name" is left as text, and an unset HOME expands to
  // "".
  if (!p.empty() && p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
    const char *home = getenv("HOME");
    p = std::string(home ? home : "") + p.substr(1);
  }
  if (p.empty() || p[0] != '/') {
    // When getcwd fails, the path is taken relative to the root instead.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd))
      p = IncludeTrailingSlashA(cwd) + p;
    else
      p = "/" + p;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  // Going up to i == p.size() also handles the text after the last '/'. Empty and "." parts are
  // dropped, and ".." removes the previous part, or nothing at the root: "/a/./b/../c" gives parts
  // a, c.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos)
      j = p.size();
    std::string c = p.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(std::move(c));
    }
    i = j + 1;
  }
  std::string r;
  for (const std::string &c : parts)
    r += "/" + c;
  if (r.empty())
    r = "/";
  // A trailing slash on the input survives: "/a/b/" gives "/a/b/", but "/a/../" collapses to "/"
  // alone.
  if (p.size() > 1 && p.back() == '/' && r != "/")
    r += '/';
  return r;
}

// Quotes inside the name are not escaped; the result is only used in messages.
std::string Quote(std::string_view name)
{
  std::string r;
  r.reserve(name.size() + 2);
  r += '"';
  r.append(name);
  r += '"';
  return r;
}

std::string ErrPrefix(const char *head, int err)
{
  return std::string(head) + " [" + std::to_string(err) + "]";
}

// "<head> [<err>] <what> "<name>": <description>"
std::string FormatNamed(const char *head, int err, const char *what, std::string_view name)
{
  return ErrPrefix(head, err) + " " + what + " " + Quote(name) + ": " + FileErrorText(err);
}

} // namespace

// ---------------------------------------------------------------------------
// TTextFile

TTextFile::~TTextFile()
{
  // Pending output is written before the close, but since a destructor cannot report, the results
  // of WriteOut and close are discarded. A descriptor taken with AttachFd stays open.
  if (f_Mode != tfm_Closed) {
    if (f_Mode == tfm_Write || f_Mode == tfm_Append)
      WriteOut();
    if (f_OwnsFd)
      CloseFd(f_Fd);
    f_Fd = -1;
    f_Mode = tfm_Closed;
  }
}

// Only records the buffer; it takes effect at the next open through PrepareBuffer. A null pointer
// or a size <= 0 reverts to the file's own buffer. The caller keeps ownership and must keep the
// buffer alive while the file is open.
void TTextFile::SetBuffer(void *buf, int32_t size) noexcept
{
  if (buf && size > 0) {
    f_UserBuf = static_cast<char *>(buf);
    f_UserSize = size;
  } else {
    f_UserBuf = nullptr;
    f_UserSize = 0;
  }
}

// Every open resets the positions, so no buffered bytes carry over from an earlier open.
void TTextFile::PrepareBuffer()
{
  if (f_UserBuf) {
    f_Buf = f_UserBuf;
    f_Size = f_UserSize;
  } else {
    if (f_OwnBuf.size() != static_cast<size_t>(DefaultBufSize))
      f_OwnBuf.assign(DefaultBufSize, '\0');
    f_Buf = f_OwnBuf.data();
    f_Size = DefaultBufSize;
  }
  f_Pos = 0;
  f_End = 0;
}

int TTextFile::OpenWith(int flags, TTextFileMode mode)
{
  // Reopening first closes, which flushes any pending output of the previous mode.
  if (f_Mode != tfm_Closed)
    Close();
  if (f_Name.empty())
    return SetResult(fe_NoFileName);
  int fd = FileOpenIO(f_Name, flags);
  // errno is read right after the failed open, before any other call can change it.
  if (fd < 0)
    return SetResult(errno);
  f_Fd = fd;
  f_OwnsFd = true;
  f_Mode = mode;
  PrepareBuffer();
  return 0;
}

int TTextFile::OpenRead()
{
  return OpenWith(O_RDONLY, tfm_Read);
}

int TTextFile::OpenRewrite()
{
  return OpenWith(O_WRONLY | O_CREAT | O_TRUNC, tfm_Write);
}

int TTextFile::OpenAppend()
{
  return OpenWith(O_WRONLY | O_APPEND, tfm_Append);
}

// The descriptor is not owned: Close flushes it but leaves it open for the caller.
int TTextFile::AttachFd(int fd, TTextFileMode mode)
{
  if (f_Mode != tfm_Closed)
    Close();
  if (fd < 0 || mode == tfm_Closed)
    return SetResult(EBADF);
  f_Fd = fd;
  f_OwnsFd = false;
  f_Mode = mode;
  PrepareBuffer();
  return 0;
}

int TTextFile::WriteOut()
{
  // Writes until the buffer is empty. On an error, the unwritten tail is moved to the front so
  // f_End again counts only the bytes still pending.
  int32_t done = 0;
  while (done < f_End) {
    ssize_t w = WriteRetry(f_Fd, f_Buf + done, static_cast<size_t>(f_End - done));
    if (w < 0) {
      int err = errno;
      // Keep what was not written, so a later flush can retry it.
      memmove(f_Buf, f_Buf + done, static_cast<size_t>(f_End - done));
      f_End -= done;
      return err;
    }
    done += static_cast<int32_t>(w);
  }
  f_End = 0;
  return 0;
}

int TTextFile::Close()
{
  if (f_Mode == tfm_Closed)
    return SetResult(fe_FileNotOpen);
  int err = 0;
  if (f_Mode == tfm_Write || f_Mode == tfm_Append)
    err = WriteOut();
  if (f_OwnsFd) {
    // An EINTR from close is not reported; the descriptor is dropped either way, because f_Fd
    // becomes -1 below.
    if (close(f_Fd) != 0 && err == 0 && errno != EINTR)
      err = errno;
  }
  f_Fd = -1;
  f_Mode = tfm_Closed;
  f_Pos = f_End = 0;
  f_Buf = nullptr;
  f_Size = 0;
  return SetResult(err);
}

int TTextFile::Write(const void *p, int32_t n)
{
  if (f_Mode == tfm_Closed)
    return SetResult(fe_FileNotOpen);
  if (f_Mode == tfm_Read)
    return SetResult(fe_FileNotForWriting);
  const char *src = static_cast<const char *>(p);
  while (n > 0) {
    // Copies into the free space and writes the buffer out only when it is full. With f_Size 4096,
    // f_End 4000 and n 200: 96 bytes fill the buffer, it is written out, and 104 bytes stay
    // pending until the next Flush or Close.
    int32_t chunk = f_Size - f_End;
    if (chunk > n)
      chunk = n;
    memcpy(f_Buf + f_End, src, static_cast<size_t>(chunk));
    f_End += chunk;
    src += chunk;
    n -= chunk;
    if (f_End == f_Size) {
      int err = WriteOut();
      if (err != 0)
        return SetResult(err);
    }
  }
  return 0;
}

int TTextFile::Flush()
{
  if (f_Mode == tfm_Closed)
    return SetResult(fe_FileNotOpen);
  // In read mode there is nothing to write, so Flush succeeds without a call.
  if (f_Mode == tfm_Read)
    return 0;
  return SetResult(WriteOut());
}

int TTextFile::Fill()
{
  if (f_Mode != tfm_Read)
    return SetResult(f_Mode == tfm_Closed ? fe_FileNotOpen : EBADF);
  // Reads only once the buffer is used up, so unread bytes are never overwritten. A read of 0
  // leaves f_End at 0, which callers take as end of file.
  if (f_Pos < f_End)
    return 0;
  f_Pos = f_End = 0;
  ssize_t r = ReadRetry(f_Fd, f_Buf, static_cast<size_t>(f_Size));
  if (r < 0)
    return SetResult(errno);
  f_End = static_cast<int32_t>(r);
  return 0;
}

bool TTextFile::Eof()
{
  // Any mode other than reading counts as end of file.
  if (f_Mode != tfm_Read)
    return true;
  if (f_Pos < f_End)
    return false;
  int err = Fill();
  // A read failure throws rather than being mixed up with end of file.
  if (err != 0)
    RaiseReadError(err, f_Name);
  return f_Pos >= f_End;
}

// ---------------------------------------------------------------------------
// TBinFile

TBinFile::~TBinFile()
{
  CloseFd(f_Fd);
}

int TBinFile::OpenWith(int flags)
{
  // The previous descriptor is closed first, even when the name is empty or the open fails. Unlike
  // TTextFile, the error is returned and not stored.
  CloseFd(f_Fd);
  if (f_Name.empty())
    return fe_NoFileName;
  int fd = FileOpenIO(f_Name, flags);
  if (fd < 0)
    return errno;
  f_Fd = fd;
  return 0;
}

int TBinFile::OpenRewrite()
{
  // Opened for reading as well as writing, unlike TTextFile::OpenRewrite, which opens write-only.
  return OpenWith(O_RDWR | O_CREAT | O_TRUNC);
}

int TBinFile::OpenReset(int openMode)
{
  int flags;
  switch (openMode) {
    case bfm_Read:
      flags = O_RDONLY;
      break;
    case bfm_Write:
      flags = O_WRONLY;
      break;
    case bfm_ReadWrite:
      flags = O_RDWR;
      break;
    default:
      // As OpenWith would: closed first, a missing name reported first.
      CloseFd(f_Fd);
      return f_Name.empty() ? fe_NoFileName : EINVAL;
  }
  return OpenWith(flags);
}

int TBinFile::Close()
{
  if (f_Fd < 0)
    return fe_FileNotOpen;
  int err = 0;
  if (close(f_Fd) != 0 && errno != EINTR)
    err = errno;
  f_Fd = -1;
  return err;
}

namespace {

// Read and Write: one call of Transfer (ReadRetry or WriteRetry) on an open
// file; 0 or an error number, the count in Done.
template <class TBuf>
int BinFileTransfer(int fd, TBuf p, int32_t n, int32_t &done, ssize_t (*transfer)(int, TBuf, size_t))
{
  // done is cleared before any check, so it reads 0 on every failure. There is only one system
  // call, so a success may move fewer than n bytes, and n <= 0 makes no call.
  done = 0;
  if (fd < 0)
    return fe_FileNotOpen;
  if (n <= 0)
    return 0;
  ssize_t r = transfer(fd, p, static_cast<size_t>(n));
  if (r < 0)
    return errno;
  done = static_cast<int32_t>(r);
  return 0;
}

} // namespace

int TBinFile::Read(void *p, int32_t n, int32_t &done)
{
  return BinFileTransfer(f_Fd, p, n, done, ReadRetry);
}

int TBinFile::Write(const void *p, int32_t n, int32_t &done)
{
  return BinFileTransfer(f_Fd, p, n, done, WriteRetry);
}

// ---------------------------------------------------------------------------
// Error texts.

std::string FileErrorText(int err)
{
  // strerrorname_np gives null for a number the C library does not know; those numbers get a
  // generic text holding the number instead of a library message.
  if (strerrorname_np(err) == nullptr)
    return "Unknown Error (" + std::to_string(err) + ")";
  return SysErrorMessageA(err);
}

void RaiseWriteError(int err, std::string_view name)
{
  // The Raise and Check helpers throw only for a nonzero error, except RaiseReadError and
  // RaiseFileError, which always throw.
  if (err != 0)
    throw EFileException(FormatNamed("error", err, "of writing file", name));
}

void TextFileCheckWriteError(int err, const TTextFile &f)
{
  RaiseWriteError(err, f.Name());
}

void RaiseReadError(int err, std::string_view name)
{
  throw EFileException(FormatNamed("error", err, "of reading file", name));
}

void RaiseFileError(int err, std::string_view name)
{
  throw EFileException(ErrPrefix("error", err) + ": file " + Quote(name) + ": " + FileErrorText(err));
}

std::string FormatOpenError(int err, std::string_view name)
{
  return FormatNamed("error", err, "of opening file", name);
}

std::string FormatCreateError(int err, std::string_view name)
{
  return FormatNamed("Error", err, "of creating file", name);
}

std::string FormatDeleteError(int err, std::string_view name)
{
  return FormatNamed("Error", err, "of deleting file", name);
}

std::string FormatExecuteError(int err, std::string_view name)
{
  return FormatNamed("error", err, "of execute", name);
}

void RaiseOpenError(int err, std::string_view name)
{
  // Open failures use their own exception type, so callers can catch them apart from other file
  // errors.
  if (err != 0)
    throw EFileExceptionOpenError(FormatOpenError(err, name));
}

void RaiseCreateError(int err, std::string_view name)
{
  if (err != 0)
    throw EFileException(FormatCreateError(err, name));
}

void CheckDeleteFileError(int err, std::string_view name)
{
  if (err != 0)
    throw EFileException(FormatDeleteError(err, name));
}

void RaiseOpenOrCreateError(int err, std::string_view name)
{
  if (err != 0)
    throw EFileException(FormatNamed("error", err, "of opening or creating file", name));
}

void RaiseCreateDirError(int err, std::string_view name)
{
  if (err != 0)
    throw EFileException(FormatNamed("error", err, "of creating directory", name));
}

void RaiseGetAttrError(int err, std::string_view name)
{
  if (err != 0)
    throw EFileException(FormatNamed("error", err, "of getting attributes of file", name));
}

void RaiseRenameError(int err, std::string_view oldName, std::string_view newName)
{
  if (err != 0)
    throw EFileException(ErrPrefix("error", err) + " of renaming file/dir " + Quote(oldName) +
                         " to " + Quote(newName) + ": " + FileErrorText(err));
}

void RaiseMoveError(int err, std::string_view source, std::string_view dest)
{
  if (err != 0)
    throw EFileException(ErrPrefix("error", err) + " of moving of file " + Quote(source) + " into " +
                         Quote(dest) + ": " + FileErrorText(err));
}

void RaiseInvalidBufferSize()
{
  throw EFileException("invalid buffer size");
}

void RaiseInvalidBufferAddress()
{
  throw EFileException("invalid buffer address");
}

// ---------------------------------------------------------------------------
// Paths.

std::string IncludeTrailingSlashA(std::string_view path)
{
  std::string r(path);
  // An empty path becomes "/".
  if (r.empty() || r.back() != '/')
    r += '/';
  return r;
}

std::u16string IncludeTrailingSlashU(std::u16string_view path)
{
  std::u16string r(path);
  if (r.empty() || r.back() != u'/')
    r += u'/';
  return r;
}

std::string ExcludeTrailingSlashesA(std::string_view path)
{
  size_t n = path.size();
  // Strips every trailing slash: "a//" gives "a", and "/" gives "".
  while (n > 0 && path[n - 1] == '/')
    --n;
  return std::string(path.substr(0, n));
}

std::u16string ExcludeTrailingSlashesU(std::u16string_view path)
{
  size_t n = path.size();
  while (n > 0 && path[n - 1] == u'/')
    --n;
  return std::u16string(path.substr(0, n));
}

bool IsPathSafe(std::string_view path)
{
  std::string p(path);
  // Adding a final '/' lets a last "." or ".." match the inner patterns: "a/.." becomes "a/../"
  // and is refused, while "a/b" passes. Backslash counts only as the final character.
  if (p.empty() || (p.back() != '/' && p.back() != '\\'))
    p += '/';
  if (p.find("/../") != std::string::npos || p.find("/./") != std::string::npos)
    return false;
  // A first component "." or ".." is as relative as an inner one.
  if (p.compare(0, 2, "./") == 0 || p.compare(0, 3, "../") == 0)
    return false;
  return true;
}

bool IsDotOrDotDot(std::string_view name)
{
  return name == "." || name == "..";
}

int GetPathKind(std::u16string_view path)
{
  return (!path.empty() && path[0] == u'/') ? 2 : 0;
}

std::string GetProgramPath()
{
  std::string buf;
  // Reads the Linux /proc link of the running process; the result is empty when the link cannot be
  // read.
  if (ReadLinkIO("/proc/self/exe", buf) != 0)
    return std::string();
  return ExpandPath(buf);
}

std::string GetProgramDirNoSlash()
{
  // "/usr/bin/tool" gives "/usr/bin". A program in the root gives "" because "/" loses its slash.
  return ExcludeTrailingSlashesA(DirectoryPart(GetProgramPath()));
}

std::string GetTempDirectory()
{
  // The first variable that is set and not empty wins; later names are not looked at.
  static const char *const kNames[] = {"TEMP", "TMP", "TMPDIR", "TEMPDIR"};
  std::string value;
  for (const char *n : kNames) {
    const char *v = getenv(n);
    if (v && *v) {
      value = v;
      break;
    }
  }
  std::string dir;
  if (!value.empty()) {
    std::string p = ExcludeTrailingSlashesA(value);
    // A value made only of slashes stands for the root.
    if (p.empty())
      p = "/";
    p = ExpandPath(p);
    // ExpandPath can keep a trailing slash, so it is stripped again, except on "/" itself.
    if (p != "/")
      p = ExcludeTrailingSlashesA(p);
    // The directory must exist, following links; otherwise the program's directory is used. If the
    // program path is unknown too, DirectoryPart gives "" and the result is "/".
    if (IsExistingDirFollow(p))
      dir = p;
  }
  if (dir.empty())
    dir = DirectoryPart(GetProgramPath());
  return IncludeTrailingSlashA(dir);
}

std::string MakeUniqueName(int32_t a, int32_t b, std::string_view s1, std::string_view s2)
{
  // The current time's 8 bytes feed both halves: the low CRC also takes a and s1, and the high
  // CRC, started from a different seed, takes b and s2.
  double t = LocalDateTimeNow();
  unsigned char tb[8];
  memcpy(tb, &t, 8);
  unsigned char ab[4], bb[4];
  for (int i = 0; i < 4; ++i) {
    ab[i] = static_cast<unsigned char>(static_cast<uint32_t>(a) >> (8 * i));
    bb[i] = static_cast<unsigned char>(static_cast<uint32_t>(b) >> (8 * i));
  }
  uint32_t low = Crc32Update(0, tb, 8);
  low = Crc32Update(low, ab, 4);
  low = Crc32UpdateStr(low, s1);
  uint32_t high = Crc32Update(0xFFFFFFFFu, tb, 8);
  high = Crc32Update(high, bb, 4);
  high = Crc32UpdateStr(high, s2);
  uint64_t n = (static_cast<uint64_t>(high) << 32) | low;
  // The top bit is cleared, and 10 base-36 digits cover only values below 36^10 (about 3.66e15),
  // so the name encodes n modulo 36^10.
  n &= 0x7FFFFFFFFFFFFFFFull;
  std::string r;
  r.reserve(10);
  // Digits come out least significant first: n = 37 gives "1100000000" (37 % 36 = 1, then 1, then
  // zeros).
  for (int i = 0; i < 10; ++i) {
    unsigned d = static_cast<unsigned>(n % 36);
    r += static_cast<char>(d < 10 ? '0' + d : 'A' + (d - 10));
    n /= 36;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Attributes and directories.

int GetFileAttrIO(const std::string &name, uint32_t &attr)
{
  struct stat st;
  // lstat reports a symbolic link as the link itself, so fa_SymLink is set and the target is not
  // examined.
  if (lstat(CName(name), &st) != 0)
    return errno;
  // fa_Archive is always set, and read-only status comes from the owner's write bit alone.
  uint32_t a = fa_Archive;
  if ((st.st_mode & S_IWUSR) == 0)
    a |= fa_ReadOnly;
  std::string last = LastComponent(ExcludeTrailingSlashesA(name));
  // A name starting with '.' is hidden, except the "." and ".." entries themselves.
  if (!last.empty() && last[0] == '.' && !IsDotOrDotDot(last))
    a |= fa_Hidden;
  if (S_ISDIR(st.st_mode))
    a |= fa_Directory;
  else if (S_ISLNK(st.st_mode))
    a |= fa_SymLink;
  else if (!S_ISREG(st.st_mode))
    a |= fa_System;
  attr = a;
  return 0;
}

void GetFileAttrChecked(const std::string &name, uint32_t &attr)
{
  RaiseGetAttrError(GetFileAttrIO(name, attr), name);
}

int SetFileAttrIO(const std::string &name, uint32_t attr)
{
  return -1;
}

int CreateDirIO(const std::string &path, mode_t mode)
{
  std::string p = ExcludeTrailingSlashesA(path);
  if (p.empty())
    p = path; // "/" stays itself (and exists)
  if (mkdir(CName(p), mode) != 0)
    return errno;
  return 0;
}

void CreateDirChecked(const std::string &path, mode_t mode)
{
  RaiseCreateDirError(CreateDirIO(path, mode), path);
}

int ForceDirectoriesIO(const std::string &path, mode_t mode)
{
  // An empty path gives -1, not an errno value, while a path made only of separators gives
  // fe_PathNotFound.
  if (path.empty())
    return -1;
  std::string p = path;
  while (!p.empty() && IsSeparator(p.back()))
    p.pop_back();
  if (p.empty())
    return fe_PathNotFound;
  struct stat st;
  // stat follows links, so a link to a directory is accepted, and an existing non-directory gives
  // ENOTDIR.
  if (stat(CName(p), &st) == 0)
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string parent = DirectoryPart(p);
  // Parents are created first by recursion: for "a/b/c" with only "a" present, the call for "a/b"
  // recurses to "a" (found), creates "a/b", and then "a/b/c" is made here.
  if (!parent.empty() && parent != "/") {
    int err = ForceDirectoriesIO(parent, mode);
    if (err != 0)
      return err;
  }
  if (mkdir(CName(p), mode) != 0) {
    int err = errno;
    if (err == EEXIST) {
      if (stat(CName(p), &st) == 0 && S_ISDIR(st.st_mode))
        return 0; // created by someone else meanwhile
      return ENOTDIR;
    }
    return err;
  }
  return 0;
}

void ForceDirectoriesChecked(const std::string &path, mode_t mode)
{
  RaiseCreateDirError(ForceDirectoriesIO(path, mode), path);
}

void RenameChecked(const std::string &oldName, const std::string &newName)
{
  if (rename(CName(oldName), CName(newName)) != 0)
    RaiseRenameError(errno, oldName, newName);
}

int DeleteFileIO(const std::string &name)
{
  // unlink removes files and links but not directories; those go through DeleteTreeIO.
  if (unlink(CName(name)) != 0)
    return errno;
  return 0;
}

// ---------------------------------------------------------------------------
// Text and untyped files.

namespace {

void InstallBuf(TTextFile &f, void *buf, int32_t size)
{
  // An invalid buffer is ignored here instead of reverting, so a buffer set earlier by SetBuffer
  // stays in effect.
  if (buf && size > 0)
    f.SetBuffer(buf, size);
}

} // namespace

int TextFileResetIO(TTextFile &f)
{
  return f.OpenRead();
}

int TextFileResetBufIO(TTextFile &f, void *buf, int32_t size)
{
  InstallBuf(f, buf, size);
  return f.OpenRead();
}

int TextFileAssignResetIO(TTextFile &f, std::string_view name, void *buf, int32_t size)
{
  // The empty-name check comes before Assign, so the file keeps its previous name.
  if (name.empty())
    return fe_NoFileName;
  f.Assign(name);
  return TextFileResetBufIO(f, buf, size);
}

void TextFileResetChecked(TTextFile &f, std::string_view name, void *buf, int32_t size)
{
  int err = TextFileAssignResetIO(f, name, buf, size);
  if (err != 0)
    RaiseOpenError(err, name);
}

int TextFileRewriteIO(TTextFile &f)
{
  return f.OpenRewrite();
}

int TextFileRewriteBufIO(TTextFile &f, void *buf, int32_t size)
{
  InstallBuf(f, buf, size);
  return f.OpenRewrite();
}

int TextFileAssignRewriteIO(TTextFile &f, std::string_view name)
{
  if (name.empty())
    return fe_NoFileName;
  f.Assign(name);
  return f.OpenRewrite();
}

int TextFileAssignRewriteBufIO(TTextFile &f, std::string_view name, void *buf, int32_t size)
{
  if (name.empty())
    return fe_NoFileName;
  f.Assign(name);
  return TextFileRewriteBufIO(f, buf, size);
}

void TextFileCreateChecked(TTextFile &f, std::string_view name)
{
  RaiseCreateError(TextFileAssignRewriteIO(f, name), name);
}

void TextFileRewriteChecked(TTextFile &f, std::string_view name, void *buf, int32_t size)
{
  RaiseCreateError(TextFileAssignRewriteBufIO(f, name, buf, size), name);
}

int TextFileAppendIO(TTextFile &f)
{
  return f.OpenAppend();
}

int TextFileAppendBufIO(TTextFile &f, void *buf, int32_t size)
{
  InstallBuf(f, buf, size);
  return f.OpenAppend();
}

int TextFileAppendOrRewriteIO(TTextFile &f, void *buf, int32_t size)
{
  // Append mode does not create the file, so a missing file fails here and is created by the
  // rewrite below.
  if (TextFileAppendBufIO(f, buf, size) == 0)
    return 0;
  // The failed append's stored result is taken through IOResult before the rewrite is tried.
  f.IOResult();
  return TextFileRewriteBufIO(f, buf, size);
}

int TextFileAssignAppendOrRewriteIO(TTextFile &f, std::string_view name, void *buf, int32_t size)
{
  if (name.empty())
    return fe_NoFileName;
  f.Assign(name);
  return TextFileAppendOrRewriteIO(f, buf, size);
}

void TextFileAppendOrRewriteChecked(TTextFile &f, std::string_view name, void *buf, int32_t size)
{
  RaiseOpenOrCreateError(TextFileAssignAppendOrRewriteIO(f, name, buf, size), name);
}

int BinFileRewriteIO(TBinFile &f)
{
  return f.OpenRewrite();
}

int BinFileAssignRewriteIO(TBinFile &f, std::string_view name)
{
  if (name.empty())
    return fe_NoFileName;
  f.Assign(name);
  return f.OpenRewrite();
}

void BinFileRewriteChecked(TBinFile &f, std::string_view name)
{
  RaiseCreateError(BinFileAssignRewriteIO(f, name), name);
}

int BinFileResetIO(TBinFile &f, int openMode)
{
  return f.OpenReset(openMode);
}

int BinFileAssignResetIO(TBinFile &f, std::string_view name, int openMode)
{
  if (name.empty())
    return fe_NoFileName;
  f.Assign(name);
  return f.OpenReset(openMode);
}

void BinFileResetChecked(TBinFile &f, std::string_view name, int openMode)
{
  RaiseOpenError(BinFileAssignResetIO(f, name, openMode), name);
}

int TextFileClose(TTextFile &f)
{
  return f.Close();
}

int BinFileClose(TBinFile &f)
{
  return f.Close();
}

int TextFileWriteBuf(TTextFile &f, const void *p, int32_t n)
{
  return f.Write(p, n);
}

void TextFileWriteBufChecked(TTextFile &f, const void *p, int32_t n)
{
  RaiseWriteError(TextFileWriteBuf(f, p, n), f.Name());
}

void TextFileReadLine(TTextFile &f, std::string &line)
{
  // Ends a line at CR, LF or CR LF, and the line end is never stored. At end of file the line is
  // left empty, so an empty line and the end look alike; callers use Eof to tell them apart.
  line.clear();
  for (;;) {
    int err = f.Fill();
    if (err != 0)
      RaiseReadError(err, f.Name());
    int32_t avail = f.InAvail();
    if (avail == 0)
      return; // end of file
    const char *p = f.InPtr();
    int32_t i = 0;
    while (i < avail && p[i] != '\n' && p[i] != '\r')
      ++i;
    line.append(p, static_cast<size_t>(i));
    // No line end in what is buffered: everything is taken and the loop refills, so a line may
    // span any number of buffers.
    if (i == avail) {
      f.InSkip(avail);
      continue;
    }
    bool cr = p[i] == '\r';
    f.InSkip(i + 1);
    if (cr) {
      // CR LF is one line end; look for the LF in the next buffer too.
      err = f.Fill();
      if (err != 0)
        RaiseReadError(err, f.Name());
      if (f.InAvail() > 0 && f.InPtr()[0] == '\n')
        f.InSkip(1);
    }
    return;
  }
}

// ---------------------------------------------------------------------------
// Copying, moving, deleting.

namespace {

// Each step of a copy in one place; the IO and Checked forms report
// failures their own way.
enum TCopyFail { cf_None, cf_Open, cf_Create, cf_Read, cf_Write };

// The Checked forms' exception for a failed copy step (Err != 0): opening
// and reading name the source, the other steps the destination.
void RaiseCopyError(int err, TCopyFail where, std::string_view srcName, std::string_view dstName)
{
  switch (where) {
    case cf_Open:
      RaiseOpenError(err, srcName);
      break;
    case cf_Create:
      RaiseCreateError(err, dstName);
      break;
    case cf_Read:
      RaiseReadError(err, srcName);
      break;
    default:
      RaiseWriteError(err, dstName);
      break;
  }
}

// A copy's buffer is checked before anything is opened or read.
void CheckCopyBuffer(const void *buf, int32_t size)
{
  // The size is checked before the address, so a null buffer of size 0 reports an invalid size.
  if (size <= 0)
    RaiseInvalidBufferSize();
  if (!buf)
    RaiseInvalidBufferAddress();
}

int CopyFdCore(int src, int dst, int64_t limit, void *buf, int32_t size, TCopyFail &where)
{
  where = cf_None;
  CheckCopyBuffer(buf, size);
  char *b = static_cast<char *>(buf);
  while (limit > 0) {
    // Reads at most the buffer size and never past limit: with limit 10 and size 4, the reads ask
    // for 4, 4 and 2 bytes.
    size_t want = static_cast<size_t>(limit < size ? limit : size);
    ssize_t r = ReadRetry(src, b, want);
    if (r < 0) {
      where = cf_Read;
      return errno;
    }
    // End of the source before limit is not an error; the copy simply stops.
    if (r == 0)
      return 0;
    ssize_t w = WriteRetry(dst, b, static_cast<size_t>(r));
    if (w < 0) {
      where = cf_Write;
      return errno;
    }
    // The bytes read are counted before the short-write check; a short write stops the copy with
    // fe_ShortWrite and no retry.
    limit -= r;
    if (w < r) {
      where = cf_Write;
      return fe_ShortWrite;
    }
  }
  return 0;
}

// Opens the copy's source; a directory is refused before the destination
// is touched.
int OpenCopySource(const std::string &src, int &fd, struct stat &st)
{
  // fstat on the open descriptor checks the very file that will be read.
  fd = FileOpenIO(src, O_RDONLY);
  if (fd < 0)
    return errno;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    CloseFd(fd);
    return err;
  }
  if (S_ISDIR(st.st_mode)) {
    CloseFd(fd);
    return EISDIR;
  }
  return 0;
}

// Creates or truncates the destination; a copy onto the source itself is
// refused (truncating it would lose the data).
int OpenCopyDest(const std::string &dst, const struct stat &srcSt, int &fd)
{
  struct stat dst0;
  // stat follows links, so a destination that is the source under another name, through a hard or
  // symbolic link, is refused as well.
  if (stat(CName(dst), &dst0) == 0 && dst0.st_dev == srcSt.st_dev && dst0.st_ino == srcSt.st_ino)
    return EINVAL;
  // O_RDWR is tried first; if it fails, the TBinFile rewrite and the write-only open below are
  // tried in turn.
  fd = FileOpenIO(dst, O_RDWR | O_CREAT | O_TRUNC);
  if (fd >= 0)
    return 0;
  TBinFile bf;
  if (BinFileAssignRewriteIO(bf, dst) == 0)
    bf.Close();
  fd = FileOpenIO(dst, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0)
    return errno;
  return 0;
}

// The copy; Where tells the step that failed. A failure after the
// destination was created or truncated removes the destination; one before
// leaves an existing destination alone.
int CopyFileCore(const std::string &src, const std::string &dst, void *buf, int32_t size,
                 TCopyFail &where)
{
  where = cf_None;
  CheckCopyBuffer(buf, size);
  int in = -1;
  struct stat st;
  int err = OpenCopySource(src, in, st);
  if (err != 0) {
    where = cf_Open;
    return err;
  }
  int out = -1;
  err = OpenCopyDest(dst, st, out);
  if (err != 0) {
    CloseFd(in);
    where = cf_Create;
    return err;
  }
  // INT64_MAX as the limit copies up to the end of the source.
  err = CopyFdCore(in, out, INT64_MAX, buf, size, where);
  // The source's mode, and its owner when running as root, are applied only after a complete copy.
  if (err == 0)
    FileTakeModeOf(out, st);
  // A failed close counts as a write failure, since close can report an error for data the kernel
  // had deferred.
  if (close(out) != 0 && err == 0 && errno != EINTR) {
    err = errno;
    where = cf_Write;
  }
  // The partial destination is removed; the result of that removal is not reported.
  if (err != 0)
    DeleteFileIO(dst);
  CloseFd(in);
  return err;
}

int CopySymlink(const std::string &src, const std::string &dst)
{
  std::string target;
  int err = ReadLinkIO(CName(src), target);
  if (err != 0)
    return err;
  // The link gets the same target text, so a relative target resolves from the new location. An
  // existing dst makes symlink fail.
  if (symlink(target.c_str(), CName(dst)) != 0)
    return errno;
  return 0;
}

int DeleteTreeContentsAt(int dirFd);

// Removes the entry name inside dirFd; a directory with all its contents.
int DeleteEntryAt(int dirFd, const char *name)
{
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a link to a directory be unlinked rather than descended into.
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dirFd, name, 0) != 0)
      return errno;
    return 0;
  }
  // O_NOFOLLOW makes the open fail if the entry was swapped for a link after the fstatat check.
  int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0)
    return errno;
  int err = DeleteTreeContentsAt(sub); // closes sub
  if (err != 0)
    return err;
  if (unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
    return errno;
  return 0;
}

// Deletes every entry of the open directory; takes over the descriptor.
int DeleteTreeContentsAt(int dirFd)
{
  // On success the stream takes over the descriptor and closedir closes it; on failure it is
  // closed here, so callers never close it.
  DIR *d = fdopendir(dirFd);
  if (!d) {
    int err = errno;
    close(dirFd);
    return err;
  }
  int err = 0;
  for (;;) {
    // errno is cleared so that a null from readdir can be told apart: 0 means the directory is
    // exhausted, anything else is an error.
    errno = 0;
    struct dirent *e = readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    if (IsDotOrDotDot(e->d_name))
      continue;
    // dirfd gives back the stream's own descriptor. Entries are removed while the stream is read,
    // and the recursion goes as deep as the tree.
    err = DeleteEntryAt(dirfd(d), e->d_name);
    if (err != 0)
      break;
  }
  closedir(d);
  return err;
}

} // namespace

int FileOpenIO(const std::string &name, int flags, mode_t mode)
{
  int fd;
  do {
    // O_CLOEXEC is always added, so the descriptors do not leak into child processes.
    fd = open(name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FileWriteAllIO(int fd, const void *p, size_t n)
{
  const char *b = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t w = WriteRetry(fd, b, n);
    if (w < 0)
      return errno;
    // A write that returns 0 would loop forever, so it is reported as EIO.
    if (w == 0)
      return EIO;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

void FileTakeModeOf(int fd, const struct stat &st) noexcept
{
  // Only root may give a file another owner; both calls are best effort, and their results are not
  // checked.
  if (geteuid() == 0)
    (void)fchown(fd, st.st_uid, st.st_gid);
  (void)fchmod(fd, st.st_mode & 07777);
}

int CopyFdIO(int src, int dst, int64_t limit, void *buf, int32_t size)
{
  TCopyFail where;
  // The failing step is not needed by the IO form, so it is dropped.
  return CopyFdCore(src, dst, limit, buf, size, where);
}

void CopyFdChecked(int src, int dst, int64_t limit, void *buf, int32_t size,
                   std::string_view srcName, std::string_view dstName)
{
  TCopyFail where;
  int err = CopyFdCore(src, dst, limit, buf, size, where);
  if (err != 0)
    RaiseCopyError(err, where, srcName, dstName);
}

int CopyFileIO(const std::string &src, const std::string &dst, void *buf, int32_t size)
{
  TCopyFail where;
  return CopyFileCore(src, dst, buf, size, where);
}

void CopyFileChecked(const std::string &src, const std::string &dst, void *buf, int32_t size)
{
  TCopyFail where;
  int err = CopyFileCore(src, dst, buf, size, where);
  if (err != 0)
    RaiseCopyError(err, where, src, dst);
}

void CopyFileByName(const std::string &src, const std::string &dst)
{
  // A 128 KiB buffer for the copy.
  std::vector<char> buf(131072);
  CopyFileChecked(src, dst, buf.data(), static_cast<int32_t>(buf.size()));
}

int MoveFileIO(const std::string &src, const std::string &dst)
{
  // Any rename failure, such as EXDEV across file systems, falls back to copy and delete; the
  // result is the copy's result.
  if (rename(CName(src), CName(dst)) == 0)
    return 0;
  std::vector<char> buf(262144);
  TCopyFail where;
  int err = CopyFileCore(src, dst, buf.data(), static_cast<int32_t>(buf.size()), where);
  if (err == 0)
    DeleteFileIO(src);
  return err;
}

void MoveFileChecked(const std::string &src, const std::string &dst)
{
  RaiseMoveError(MoveFileIO(src, dst), src, dst);
}

int CopyTreeContentsIO(const std::string &src, const std::string &dst, std::vector<char> &bufSlot,
                       int32_t size)
{
  // Both directories get a trailing slash so that entry names can be appended directly.
  const std::string s = IncludeTrailingSlashA(src);
  const std::string d = IncludeTrailingSlashA(dst);
  DIR *dir = opendir(CName(s));
  if (!dir)
    return errno;
  // The guard closes the directory on every return path out of the loop.
  std::unique_ptr<DIR, int (*)(DIR *)> guard(dir, closedir);
  for (;;) {
    errno = 0;
    struct dirent *e = readdir(dir);
    // A null entry with errno still 0 is the normal end, so the function returns 0.
    if (!e)
      return errno;
    if (IsDotOrDotDot(e->d_name))
      continue;
    const std::string from = s + e->d_name;
    const std::string to = d + e->d_name;
    struct stat st;
    // lstat makes a symbolic link be copied as a link, never the file it points to.
    if (lstat(CName(from), &st) != 0)
      return errno;
    int err = 0;
    if (S_ISDIR(st.st_mode)) {
      // Passes dst as the parent; CopyTreeIO appends the directory's name to it.
      err = CopyTreeIO(from, dst, bufSlot, size);
    } else if (S_ISLNK(st.st_mode)) {
      err = CopySymlink(from, to); // the link itself, never what it points to
    } else if (S_ISREG(st.st_mode)) {
      uint32_t attr;
      err = GetFileAttrIO(from, attr);
      if (err == 0) {
        // The buffer is allocated on the first regular file and then reused. A size <= 0 leaves it
        // empty, and CopyFileIO then throws the invalid-size exception.
        if (bufSlot.empty())
          bufSlot.resize(static_cast<size_t>(size > 0 ? size : 0));
        err = CopyFileIO(from, to, bufSlot.data(), size);
        if (err == 0)
          SetFileAttrIO(to, attr);
      }
    }
    // Sockets, pipes and devices carry no file content to copy.
    if (err != 0)
      return err;
  }
}

int CopyTreeIO(const std::string &src, const std::string &parent, std::vector<char> &bufSlot,
               int32_t size)
{
  // For "/", s becomes "", so "/" is passed explicitly where a real path is needed.
  const std::string s = ExcludeTrailingSlashesA(src);
  const std::string name = LastComponent(s);
  uint32_t attr;
  int err = GetFileAttrIO(s.empty() ? std::string("/") : s, attr);
  if (err != 0)
    return err;
  if (!IsDirectoryAttr(attr))
    return ENOTDIR; // a file, or a symbolic link that is not followed
  // The root has no name of its own, so its contents go straight into parent.
  if (name.empty())
    return CopyTreeContentsIO(s.empty() ? std::string("/") : s, parent, bufSlot, size);
  const std::string target = IncludeTrailingSlashA(parent) + name;
  // An existing directory is reused, and entries are merged into it: regular files are truncated
  // and rewritten, while an existing link makes CopySymlink fail.
  if (!IsExistingDirNoFollow(target)) {
    struct stat st;
    bool haveMode = lstat(CName(s), &st) == 0;
    err = CreateDirIO(target, 0700);
    if (err != 0)
      return err;
    SetFileAttrIO(target, attr);
    // The copy takes the source directory's permission bits.
    if (haveMode)
      (void)chmod(CName(target), st.st_mode & 07777);
  }
  return CopyTreeContentsIO(s, target, bufSlot, size);
}

int CopyDirectoryIO(const std::string &src, const std::string &parent)
{
  std::vector<char> buf; // allocated when the first file is met
  // No buffer is allocated yet; 256 KiB is used once a file is found.
  return CopyTreeIO(src, parent, buf, 262144);
}

int DeleteTreeContentsIO(const std::string &dir)
{
  std::string p = ExcludeTrailingSlashesA(dir);
  if (p.empty() && !dir.empty())
    return EPERM; // never empty the root directory
  // A path that is empty, missing, or a symbolic link to a directory gives fe_PathNotFound, so
  // links are never followed into.
  if (p.empty() || !IsExistingDirNoFollow(p))
    return fe_PathNotFound;
  // O_NOFOLLOW together with O_DIRECTORY refuses a link that appeared after the check above.
  int fd = FileOpenIO(p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0)
    return errno;
  return DeleteTreeContentsAt(fd);
}

int DeleteTreeIO(const std::string &dir)
{
  std::string p = ExcludeTrailingSlashesA(dir);
  // The original dir is passed so the root check above sees the unstripped path; p, without
  // slashes, is what rmdir removes.
  int err = DeleteTreeContentsIO(dir);
  if (err != 0)
    return err;
  if (rmdir(CName(p)) != 0)
    return errno;
  return 0;
}
