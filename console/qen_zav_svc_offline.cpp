#include "qen_zav_svc_offline.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "qen_exception.h"
#include "qen_file_mover.h"
#include "qen_fileutils.h"
#include "qen_inifile_utf8.h"
#include "qen_syscharset.h"

const char16_t *const ZAVManagerSectionNames[4] = {u"Manager", u"Manager1", u"Manager2", u"Manager3"};

namespace {

std::u16string MessageOfCurrent()
{
  try {
    throw;
  } catch (const Exception &e) {
    return e.Message();
  } catch (const std::exception &e) {
    const std::string w = e.what();
    return std::u16string(w.begin(), w.end());
  } catch (...) {
    return u"unknown error";
  }
}

// Edits of one configuration file, from any number of processes, take
// their turns: each holds an flock on "<file>.lock" from before it reads
// the file until the new version is in place. The file itself is no good
// for the lock, as every edit replaces it. The lock file goes again before
// its lock is let go; an edit that waited on it then finds the name gone or
// given to another file, and locks the file under the name now, so two
// edits never hold locks on different files of that name.
class TConfigEditLock {
 public:
  explicit TConfigEditLock(const std::string &file) : f_Path(file + ".lock")
  {
    for (;;) {
      const int fd = FileOpenIO(f_Path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
      if (fd < 0) RaiseOpenOrCreateError(errno, f_Path);
      int r;
      do {
        r = flock(fd, LOCK_EX);
      } while (r != 0 && errno == EINTR);
      struct stat held{}, named{};
      if (r == 0 && fstat(fd, &held) != 0) r = -1;
      if (r != 0) {
        const int err = errno;
        close(fd);
        RaiseFileError(err, f_Path);
      }
      const int err = lstat(f_Path.c_str(), &named) == 0 ? 0 : errno;
      if (err == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        f_Fd = fd;
        return;
      }
      close(fd);
      if (err != 0 && err != ENOENT) RaiseFileError(err, f_Path);
    }
  }
  ~TConfigEditLock()
  {
    unlink(f_Path.c_str());
    close(f_Fd);
  }
  TConfigEditLock(const TConfigEditLock &) = delete;
  TConfigEditLock &operator=(const TConfigEditLock &) = delete;

 private:
  std::string f_Path;
  int f_Fd = -1;
};

// The edit of a staged copy: set (Delete false) or delete the key.
int32_t EditStaged(const std::u16string &path, const std::u16string &section, const std::u16string &key,
                   const std::u16string *value, std::u16string &errorText)
{
  const std::string file = UnicodeToSystemCharset(path);
  struct stat st{};
  if (stat(file.c_str(), &st) != 0) RaiseFileError(2, file);
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : file.substr(0, slash);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  // Held until the mover is freed: the copy below is the read of this edit.
  const TConfigEditLock lock(file);

  // Preparing the staging: its failures are not caught here.
  TFileMoverData *mover = FileMoverCreate("ZAV", dir);
  std::string staged;
  try {
    TFileMoverSync *sync = FileMoverAddSynchro(mover, dir);
    staged = FileMoverAddMasterFile(sync, name);
    CopyFileByName(file, staged);
  } catch (...) {
    FileMoverFree(mover);
    throw;
  }
  int32_t result = 0;
  try {
    TIniFileUTF8 ini(staged, true);
    if (value != nullptr) {
      ini.WriteString(section, key, *value);
    } else {
      ini.Modified = true;
      ini.DeleteKey(section, key);
    }
    ini.Free();
    FileMoverExecute(mover);
  } catch (...) {
    errorText = MessageOfCurrent();
    result = 2;
  }
  try {
    FileMoverFree(mover);
  } catch (...) {
    if (result == 0) {
      errorText = MessageOfCurrent();
      result = 2;
    }
  }
  return result;
}

}  // namespace

std::vector<std::u16string> ZAVRecoverConfigEdits(const std::u16string &configPath)
{
  const std::string file = UnicodeToSystemCharset(configPath);
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : file.substr(0, slash);
  // The staging of an edit that runs now is no interrupted edit: the
  // recovery waits for the edits' lock. Where the lock cannot be had (a
  // directory this user cannot write to), nothing there could be cleared
  // by it anyway, and it runs as it is.
  std::optional<TConfigEditLock> lock;
  try {
    lock.emplace(file);
  } catch (...) {
  }
  std::vector<std::u16string> lines;
  for (const TFileMoverRecovery &r : FileMoverRecover("ZAV", dir)) {
    const std::u16string path = SystemCharsetToUnicode(r.Path);
    if (r.Action == fmra_PutBack)
      lines.push_back(u"WARNING: File put back from an interrupted edit: \"" + path + u"\"");
    else if (r.Action == fmra_Kept)
      lines.push_back(u"ERROR: Staging directory of an interrupted edit kept: \"" + path + u"\": " +
                      SysErrorMessageU(r.Error));
  }
  return lines;
}

int32_t IniGetParameter(const std::u16string &path, const std::u16string &section, const std::u16string &key,
                        std::u16string &value)
{
  try {
    TIniFileUTF8 ini(UnicodeToSystemCharset(path), true);
    value = ini.ReadString(section, key, u"");
    return 0;
  } catch (...) {
    value = MessageOfCurrent();
    return 2;
  }
}

int32_t IniSetParameter(const std::u16string &path, const std::u16string &section, const std::u16string &key,
                        const std::u16string &value, std::u16string &errorText)
{
  return EditStaged(path, section, key, &value, errorText);
}

int32_t IniDeleteParameter(const std::u16string &path, const std::u16string &section, const std::u16string &key,
                           std::u16string &errorText)
{
  return EditStaged(path, section, key, nullptr, errorText);
}
