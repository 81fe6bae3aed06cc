/*
 * Resolves UTF-16 path settings against the program directory, a given base or the current
 * directory. Paths are joined and then normalized by text alone, without following links; SysPath
 * converts a result to the system charset for system calls. The file also writes and reads pid
 * files, probes whether a directory prefix is writable with a scratch file, and flushes text
 * files.
 */
#include "qen_pathutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "qen_fileutils.h"
#include "qen_syscharset.h"
#include "qen_types.h"

namespace {

bool IsBlankOrEmptyU(std::u16string_view s)
{
  return TrimU(s).empty();
}

std::u16string CurrentDirectoryU()
{
  // Starts at 4096 bytes and doubles on ERANGE up to 1 MiB. Any other failure, or reaching that
  // size, gives an empty string, which ExpandPathU treats as an unknown current directory.
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr)
      return SystemToUnicodeProc(std::string_view(buf.data()));
    if (errno != ERANGE || buf.size() >= (1u << 20))
      return std::u16string();
    buf.resize(buf.size() * 2);
  }
}

// Removes empty, "." and ".." components; ".." at the root stays at the
// root, ".." at the start of a relative path is kept. A trailing '/' is
// kept when the path had one.
std::u16string NormalizePathU(std::u16string_view path)
{
  const bool absolute = !path.empty() && path[0] == u'/';
  const bool trailing = path.size() > 1 && path.back() == u'/';
  std::vector<std::u16string_view> parts;
  size_t i = 0;
  // The <= bound lets the text after the last '/' be visited. "/a/./b/../c/" gives "/a/c/",
  // "../x/.." gives "..", and "a/.." gives an empty string.
  while (i <= path.size()) {
    size_t j = path.find(u'/', i);
    if (j == std::u16string_view::npos)
      j = path.size();
    std::u16string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == u".")
      continue;
    if (part == u"..") {
      if (!parts.empty() && parts.back() != u"..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::u16string r;
  if (absolute)
    r.push_back(u'/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0)
      r.push_back(u'/');
    r.append(parts[k]);
  }
  // The trailing slash comes back only when a component is left, so "/" stays "/".
  if (trailing && !parts.empty())
    r.push_back(u'/');
  return r;
}

// Absolute against the current directory, "." and ".." removed.
std::u16string ExpandPathU(std::u16string_view path)
{
  if (!path.empty() && path[0] == u'/')
    return NormalizePathU(path);
  std::u16string cwd = CurrentDirectoryU();
  // When the current directory is unknown, a relative path stays relative after normalizing.
  if (cwd.empty())
    return NormalizePathU(path);
  cwd.push_back(u'/');
  cwd.append(path);
  return NormalizePathU(cwd);
}

std::u16string ProgramDirU()
{
  return SystemToUnicodeProc(GetProgramDirNoSlash());
}

std::string SysPath(std::u16string_view path)
{
  return UnicodeToSystemProc(path);
}

[[noreturn]] void RaisePidError(const char *what, int err)
{
  throw Exception(std::string(what) + " [" + std::to_string(err) + "]: " + SysErrorMessageA(err));
}

// Restores the process umask at the end of WritePidFile.
class TUmaskScope {
 public:
  explicit TUmaskScope(int32_t value)
  {
    // A negative value leaves the umask alone and restores nothing.
    if (value >= 0) {
      f_Old = umask(static_cast<mode_t>(value));
      f_Set = true;
    }
  }
  ~TUmaskScope()
  {
    if (f_Set)
      umask(f_Old);
  }
  TUmaskScope(const TUmaskScope &) = delete;
  TUmaskScope &operator=(const TUmaskScope &) = delete;

 private:
  mode_t f_Old = 0;
  bool f_Set = false;
};

} // namespace

std::u16string ResolvePath(std::u16string_view path, std::u16string_view base)
{
  // An absolute path is returned as given, without normalizing. A relative base is expanded
  // against the current directory.
  if (!path.empty() && path[0] == u'/')
    return std::u16string(path);
  std::u16string joined(base);
  if (joined.empty() || joined.back() != u'/')
    joined.push_back(u'/');
  joined.append(path);
  return ExpandPathU(joined);
}

std::u16string ResolveDirectory(std::u16string_view dirName)
{
  if (IsBlankOrEmptyU(dirName))
    return ProgramDirU();
  std::u16string name = ExcludeTrailingSlashesU(dirName);
  // When nothing remains after removing the trailing slashes, the name is taken as the root.
  if (name.empty())
    return u"/";
  return ResolvePath(name, ProgramDirU());
}

std::u16string ResolveFileInDirectory(std::u16string_view dirName, std::u16string_view fileName)
{
  return ResolvePath(fileName, ResolveDirectory(dirName));
}

std::u16string ResolveFileSetting(std::u16string_view value, std::u16string_view def,
                                  std::u16string_view base)
{
  std::u16string v = TrimU(value);
  if (v.empty())
    v.assign(def);
  return ResolvePath(v, base);
}

std::u16string ResolveFileSettingEx(std::u16string_view value, std::u16string_view def,
                                    std::u16string_view bareDir, std::u16string_view relativeDir)
{
  std::u16string v = TrimU(value);
  if (v.empty())
    v.assign(def);
  if (!v.empty() && v[0] == u'/')
    return v;
  // A bare name such as "app.log" resolves against bareDir; a name with a slash, such as
  // "logs/app.log", resolves against relativeDir.
  if (v.find(u'/') == std::u16string::npos)
    return ResolvePath(v, bareDir);
  return ResolvePath(v, relativeDir);
}

bool CheckDirWritable(std::u16string_view pathPrefix, std::u16string &errorText)
{
  // The prefix already holds the directory, e.g. "/var/lib/app/" gives "/var/lib/app/.$tmp$".
  std::string name = SysPath(pathPrefix) + ".$tmp$";
  // A scratch file left by an interrupted check is ours: remove it (unlink
  // never follows a link), then create a fresh one exclusively.
  unlink(name.c_str());
  int fd = FileOpenIO(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    errorText = SysErrorMessageU(errno);
    return false;
  }
  const char byte = 0;
  // A byte is written so that write failures are caught as well as failures to create the file.
  int err = FileWriteAllIO(fd, &byte, 1);
  if (close(fd) != 0 && err == 0 && errno != EINTR)
    err = errno;
  unlink(name.c_str());
  if (err != 0) {
    errorText = SysErrorMessageU(err);
    return false;
  }
  return true;
}

void WritePidFile(std::u16string_view filePath, int32_t pid, int32_t umaskValue)
{
  const std::string content = IntToStrA(pid) + "\n";
  // The umask holds for the rest of the function and is restored on every exit, throws included.
  TUmaskScope umaskScope(umaskValue);

  const std::string target = SysPath(filePath);
  // mkostemps replaces the six X's and keeps the 4-byte ".tmp" suffix, so the temporary file sits
  // beside the target.
  std::string tmp = target + "-XXXXXX.tmp";
  int fd;
  do {
    fd = mkostemps(tmp.data(), 4, O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    RaisePidError("Creating temporary file error", errno);

  int err = FileWriteAllIO(fd, content.data(), content.size());
  // mkostemps creates the file 0600; the pid file is made readable by others before it takes the
  // target's name.
  if (err == 0 && fchmod(fd, 0644) != 0)
    err = errno;
  // Syncing before the rename means the pid file never appears with unwritten content.
  if (err == 0 && fsync(fd) != 0)
    err = errno;
  if (close(fd) != 0 && err == 0 && errno != EINTR)
    err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    RaisePidError("Writing temporary file error", err);
  }

  // The old file is replaced by the rename itself: never absent, never
  // half written.
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    unlink(tmp.c_str());
    RaisePidError("Renaming temporary file error", err);
  }
}

bool ReadPidFile(std::u16string_view filePath, int32_t &pid)
{
  const std::string name = SysPath(filePath);
  int fd = FileOpenIO(name, O_RDONLY, 0);
  // A failure to open or read raises. False is returned only for content that is not a positive
  // integer.
  if (fd < 0)
    throw Exception(SysErrorMessageU(errno));
  char buf[128];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
  close(fd);
  if (n < 0)
    throw Exception(SysErrorMessageU(err));

  // At most 20 bytes of a single read are considered, cut at the first NUL, CR or LF and then
  // trimmed, so "1234\n" gives 1234.
  Int32 len = static_cast<Int32>(n < 20 ? n : 20);
  for (Int32 i = 0; i < len; ++i) {
    if (buf[i] == 0 || buf[i] == '\n' || buf[i] == '\r') {
      len = i;
      break;
    }
  }
  const char *p = buf;
  TrimBuf(p, len);
  Int32 value = 0;
  if (!TryBufToInt(p, len, value) || value <= 0)
    return false;
  pid = value;
  return true;
}

void TextWriteLnFlush(TTextFile &f, std::string_view s)
{
  // The newline is written only when Write returns 0; the flush happens either way.
  if (f.Write(s) == 0)
    f.Write("\n", 1);
  f.Flush();
}

void TextFlush(TTextFile &f)
{
  f.Flush();
}
