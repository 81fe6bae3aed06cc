#include "qen_zav_svc_offline.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>

#include "qen_ansi_unicode_converter.h"
#include "qen_exception.h"
#include "qen_file_mover.h"
#include "qen_fileutils.h"
#include "qen_inifile_utf8.h"
#include "qen_syscharset.h"
#include "qen_zav_svc_setup_t.h"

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

// flock(LOCK_EX) on Fd, tried again every few milliseconds until Deadline:
// 0, EWOULDBLOCK when it is held still then, or the error number.
int LockBefore(int fd, std::chrono::steady_clock::time_point deadline)
{
  using std::chrono::steady_clock;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return err;
    const steady_clock::time_point now = steady_clock::now();
    if (now >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(std::chrono::milliseconds(5), deadline - now));
  }
}

// Edits of one configuration file, from any number of processes, take
// their turns: each holds an flock on "<file>.lock" from before it reads
// the file until the new version is in place. The file itself is no good
// for the lock, as every edit replaces it. The lock file goes again before
// its lock is let go; an edit that waited on it then finds the name gone or
// given to another file, and locks the file under the name now, so two
// edits never hold locks on different files of that name. No one waits
// longer than the time given: Taken() is false then, and nothing is held.
class TConfigEditLock {
 public:
  TConfigEditLock(const std::string &file, std::chrono::milliseconds wait) : f_Path(file + ".lock")
  {
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const int fd = FileOpenIO(f_Path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
      if (fd < 0) RaiseOpenOrCreateError(errno, f_Path);
      int r = LockBefore(fd, deadline);
      if (r == EWOULDBLOCK) {
        close(fd);
        return;
      }
      struct stat held{}, named{};
      if (r == 0 && fstat(fd, &held) != 0) r = errno;
      if (r != 0) {
        close(fd);
        RaiseFileError(r, f_Path);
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
    if (f_Fd < 0) return;
    unlink(f_Path.c_str());
    close(f_Fd);
  }
  TConfigEditLock(const TConfigEditLock &) = delete;
  TConfigEditLock &operator=(const TConfigEditLock &) = delete;

  bool Taken() const { return f_Fd >= 0; }
  const std::string &Path() const { return f_Path; }

 private:
  std::string f_Path;
  int f_Fd = -1;
};

// Chooses the section to edit from the staged copy at Staged: 0 with
// Section set, or the status the edit ends with, writing nothing.
using TSectionChoice = std::function<int32_t(const std::string &staged, std::u16string &section)>;

// The edit of a staged copy: set (Value given) or delete the key, in
// Section or in the one Choose picks from the copy.
int32_t EditStaged(const std::u16string &path, std::u16string section, const std::u16string &key,
                   const std::u16string *value, std::u16string &errorText, const TSectionChoice &choose = nullptr)
{
  const std::string file = UnicodeToSystemCharset(path);
  struct stat st{};
  if (stat(file.c_str(), &st) != 0) RaiseFileError(2, file);
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : file.substr(0, slash);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  // Held until the mover is freed: the copy below is the read of this edit.
  const TConfigEditLock lock(file, ZAVConfigLockWait);
  if (!lock.Taken()) {
    errorText = u"lock file [" + SystemCharsetToUnicode(lock.Path()) + u"] is held by another edit";
    return ZAVConfigLockHeld;
  }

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
    if (choose) result = choose(staged, section);
    if (result == 0) {
      TIniFileUTF8 ini(staged, true);
      if (value != nullptr) {
        ini.WriteString(section, key, *value);
      } else {
        ini.Modified = true;
        ini.DeleteKey(section, key);
      }
      ini.Free();
      FileMoverExecute(mover);
    }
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

std::vector<std::u16string> ZAVRecoverConfigEdits(const std::u16string &configPath, std::chrono::milliseconds wait)
{
  const std::string file = UnicodeToSystemCharset(configPath);
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : file.substr(0, slash);
  // The staging of an edit that runs now is no interrupted edit: the
  // recovery waits for the edits' lock, and where another edit still holds
  // it at the end of the wait, that edit is under way and nothing is
  // cleared. Where the lock cannot be had at all (a directory this user
  // cannot write to), nothing there could be cleared by it anyway, and it
  // runs as it is.
  std::optional<TConfigEditLock> lock;
  try {
    lock.emplace(file, wait);
  } catch (...) {
  }
  if (lock && !lock->Taken()) return {};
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

int32_t IniSetManagerPasswordByAddress(const std::u16string &path, const std::u16string &address,
                                       const std::u16string *email, const std::u16string &password,
                                       std::u16string &errorText)
{
  const TSectionChoice choose = [&](const std::string &staged, std::u16string &section) -> int32_t {
    TZAVServiceConfig config;
    ReadServerConfig(config, staged, GetConverterContext());
    int32_t index = 0;
    const int32_t found = email == nullptr ? FindManagerByAddress(config, address, index)
                                           : FindManagerByAddressEmail(config, address, *email, index);
    if (found != 0) return found == 1 ? 30 : 31;
    section = ZAVManagerSectionNames[index & 3];
    return 0;
  };
  return EditStaged(path, u"", u"ManagerAuthPassword", &password, errorText, choose);
}
