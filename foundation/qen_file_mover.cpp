#include "qen_file_mover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "qen_fileutils.h"
#include "qen_types.h"

std::atomic<TFileMoverTestHook> FileMoverTestHook{nullptr};

namespace {

// The test hook's verdict on a step: 0 to go on, else an error number.
int AtStep(TFileMoverStep step, const std::string &path)
{
  const TFileMoverTestHook hook = FileMoverTestHook.load(std::memory_order_relaxed);
  return hook ? hook(step, path) : 0;
}

void CheckStep(TFileMoverStep step, const std::string &path)
{
  const int err = AtStep(step, path);
  if (err != 0)
    RaiseFileError(err, path);
}

[[noreturn]] void Raise(const std::string &message)
{
  throw Exception(std::string_view(message));
}

// A rollback where a failure has nowhere to go (a step that already failed,
// a destructor): its own failure is dropped.
void RollbackQuietly(TFileMoverData *mover) noexcept
{
  try {
    FileMoverRollback(mover);
  } catch (...) {
  }
}

std::string Quoted(std::string_view s)
{
  std::string r("\"");
  r.append(s);
  r.push_back('"');
  return r;
}

// The directory part of a path without its trailing '/' ("/" for a file in
// the root, empty for a bare name).
std::string DirOf(const std::string &path)
{
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return std::string();
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// Creates Dir and its missing parents (nothing to do for the root or an
// empty directory part).
void ForceDir(const std::string &dir, mode_t mode = 0777)
{
  if (dir.empty() || dir == "/")
    return;
  ForceDirectoriesChecked(dir, mode);
}

// The start of the staging subdirectory names of the mover Name: "." +
// Name + "$" (".TMP$" without a name), never with two leading dots.
std::string SubdirPrefix(std::string_view name)
{
  std::string prefix = name.empty() ? std::string(".TMP$") : "." + std::string(name) + "$";
  while (prefix.size() >= 2 && prefix[0] == '.' && prefix[1] == '.')
    prefix.erase(0, 1);
  return prefix;
}

int32_t RandomBelowMaxInt()
{
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int32_t> dist(0, 2147483646);
  return dist(gen);
}

// Puts a directory's entries on disk (a rename in it, for one); failures
// change nothing for the caller.
void SyncDirectory(const std::string &dir)
{
  const int fd = FileOpenIO(dir.empty() ? std::string(".") : dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

std::string TempRoot(const TFileMoverSync *s)
{
  return IncludeTrailingSlashA(s->Owner->TempDirectory) + s->Subdirectory + "/";
}

std::string TargetRoot(const TFileMoverSync *s)
{
  return IncludeTrailingSlashA(s->TargetDirectory) + s->Subdirectory + "/";
}

std::string TargetPath(const TFileMoverSync *s, const std::string &name)
{
  return IncludeTrailingSlashA(s->TargetDirectory) + name;
}

bool IsDir(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether something other than a directory is at Path (a symbolic link
// counts as itself), with its status in St. A status error other than "not
// there" raises the attributes message.
bool NonDirExists(const std::string &path, struct stat &st)
{
  if (lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      return false;
    RaiseGetAttrError(err, path);
  }
  return !S_ISDIR(st.st_mode);
}

// Takes the lock of a staging root that this synchro now owns (after it
// was made, or copied beside the target); the copy of another file system
// gets the staging mode back too. Failures leave the tree unlocked.
void LockStagingRoot(TFileMoverSync *s, const std::string &root)
{
  const int fd = FileOpenIO(ExcludeTrailingSlashesA(root), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd < 0)
    return;
  (void)fchmod(fd, 0700);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  if (s->LockFd >= 0)
    close(s->LockFd);
  s->LockFd = fd;
}

void ReleaseLock(TFileMoverSync *s)
{
  if (s->LockFd >= 0)
    close(s->LockFd);
  s->LockFd = -1;
}

template <class T>
T *ReverseList(T *head)
{
  T *prev = nullptr;
  while (head) {
    T *next = head->Next;
    head->Next = prev;
    prev = head;
    head = next;
  }
  return prev;
}

template <class T>
void FreeList(T *&head)
{
  while (head) {
    T *next = head->Next;
    delete head;
    head = next;
  }
}

bool IsActiveState(TFileMoverState s)
{
  return s == fms_New || s == fms_Copied || s == fms_Moved;
}

// Copies the file Source to Dest (created here, O_EXCL) with Source's mode.
void CopyPrevious(const std::string &source, const std::string &dest)
{
  const int src = FileOpenIO(source, O_RDONLY | O_NOFOLLOW, 0);
  if (src < 0)
    RaiseFileError(errno, source);
  const int dst = FileOpenIO(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (dst < 0) {
    const int err = errno;
    close(src);
    RaiseFileError(err, dest);
  }
  int err = 0;
  try {
    std::vector<char> buf(65536);
    CopyFdChecked(src, dst, INT64_MAX, buf.data(), int32_t(buf.size()), source, dest);
    struct stat st;
    if (fstat(src, &st) == 0)
      FileTakeModeOf(dst, st);
  } catch (...) {
    close(dst);
    close(src);
    unlink(dest.c_str());
    throw;
  }
  if (close(dst) != 0 && errno != EINTR)
    err = errno;
  close(src);
  if (err != 0) {
    unlink(dest.c_str());
    RaiseWriteError(err, dest);
  }
}

// Keeps the previous version Target at Saved without taking it from its
// name: a hard link, or where the file system refuses one, a copy that is
// complete under the temporary name Part before it takes the saved name.
void KeepPrevious(const std::string &target, const std::string &saved, const std::string &part)
{
  int err = AtStep(fmst_LinkPrevious, target);
  if (err == 0 && link(target.c_str(), saved.c_str()) == 0)
    return;
  CopyPrevious(target, part);
  try {
    RenameChecked(part, saved);
  } catch (...) {
    unlink(part.c_str());
    throw;
  }
}

// Keeps the previous versions of the listed files in the saved-files
// subdirectory (Saved: "OM" or "OS") and records each target path. The
// targets stay where they are.
void SaveCurrentFiles(TFileMoverSync *s, const TFileMoverFileRec *files, const char *saved,
                      TFileMoverObjectRec *&list)
{
  for (const TFileMoverFileRec *f = files; f; f = f->Next) {
    auto rec = std::make_unique<TFileMoverObjectRec>();
    rec->Owner = s;
    rec->TargetPath = TargetPath(s, f->Name);
    struct stat st;
    const bool exists = NonDirExists(rec->TargetPath, st);
    if (exists) {
      std::string savedPath = TargetRoot(s) + saved + "/" + f->Name;
      ForceDir(DirOf(savedPath), 0700);
      KeepPrevious(rec->TargetPath, savedPath, TargetRoot(s) + saved + ".part");
      rec->SavedPath = std::move(savedPath);
      rec->SavedDev = st.st_dev;
      rec->SavedIno = st.st_ino;
    }
    rec->Next = list;
    list = rec.release();
    if (exists)
      CheckStep(fmst_PreviousSaved, list->SavedPath);
  }
}

// Gives the staged file the mode (and, as root, the owner) of the version
// it replaces (0600 when it replaces nothing) and puts it on disk.
void PrepareStaged(const std::string &staged, const TFileMoverObjectRec *saved)
{
  const int fd = FileOpenIO(staged, O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0)
    return;  // the rename names what is wrong
  struct stat st;
  if (saved && !saved->SavedPath.empty() && stat(saved->SavedPath.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode))
    FileTakeModeOf(fd, st);
  else
    (void)fchmod(fd, 0600);
  int err = fsync(fd) != 0 ? errno : 0;
  close(fd);
  if (err == 0)
    err = AtStep(fmst_StagedSynced, staged);
  RaiseWriteError(err, staged);
}

const TFileMoverObjectRec *FindSaved(const TFileMoverObjectRec *list, const std::string &target)
{
  for (; list; list = list->Next) {
    if (list->TargetPath == target)
      return list;
  }
  return nullptr;
}

// Puts the staged files of one subdirectory (Staged: "M" or "S") in place.
void PutFilesInPlace(TFileMoverSync *s, const TFileMoverFileRec *files, const char *staged,
                     const TFileMoverObjectRec *savedList)
{
  for (const TFileMoverFileRec *f = files; f; f = f->Next) {
    const std::string target = TargetPath(s, f->Name);
    ForceDir(DirOf(target));
    const TFileMoverObjectRec *saved = FindSaved(savedList, target);
    // A file that appeared since the previous version was saved (another
    // file under the name, or one where there was none) is kept aside under
    // its sibling name, where it stays; the rename below replaces the name.
    struct stat st;
    if (NonDirExists(target, st) &&
        !(saved && !saved->SavedPath.empty() && saved->SavedDev == st.st_dev && saved->SavedIno == st.st_ino)) {
      const std::string sibling = FileMoverSiblingName(target, s->Subdirectory);
      if (link(target.c_str(), sibling.c_str()) != 0)
        MoveFileChecked(target, sibling);
    }
    const std::string stagedPath = TargetRoot(s) + staged + "/" + f->Name;
    PrepareStaged(stagedPath, saved);
    // One rename: the name holds the complete previous file until it holds
    // the complete new one.
    RenameChecked(stagedPath, target);
    CheckStep(fmst_Replaced, target);
    SyncDirectory(DirOf(target));
    CheckStep(fmst_DirectorySynced, target);
  }
}

// Puts the previous versions of one list back, the most recent first.
// Records whose previous version could not be put back stay in the list
// (their saved files are kept); the others are freed. True when all went
// back.
bool RestoreList(TFileMoverObjectRec *&list)
{
  TFileMoverObjectRec *kept = nullptr;
  TFileMoverObjectRec **keptTail = &kept;
  bool all = true;
  while (list) {
    TFileMoverObjectRec *rec = list;
    list = rec->Next;
    rec->Next = nullptr;
    bool restored = true;
    if (rec->SavedPath.empty()) {
      unlink(rec->TargetPath.c_str());
    } else if (rename(rec->SavedPath.c_str(), rec->TargetPath.c_str()) != 0) {
      // The rename replaces the new file in one step; only when it cannot
      // (something other than a file in the way) clear the way first.
      unlink(rec->TargetPath.c_str());
      restored = rename(rec->SavedPath.c_str(), rec->TargetPath.c_str()) == 0;
    }
    if (restored) {
      delete rec;
    } else {
      all = false;
      *keptTail = rec;
      keptTail = &rec->Next;
    }
  }
  list = kept;
  return all;
}

void DeleteStagingTrees(TFileMoverSync *s)
{
  // A staging tree that still holds a previous version that could not be
  // put back is left for the administrator (and the next recovery).
  if (!s->TargetDirectory.empty() && !s->SavedMasters && !s->SavedSecondaries)
    DeleteTreeIO(TargetRoot(s));
  DeleteTreeIO(TempRoot(s));
  ReleaseLock(s);
}

} // namespace

// ---------------------------------------------------------------------------

TFileMoverSync::~TFileMoverSync()
{
  Marker = 0;
  if (LockFd >= 0)
    close(LockFd);
  FreeList(SecondaryFiles);
  FreeList(MasterFiles);
  FreeList(SavedMasters);
  FreeList(SavedSecondaries);
}

TFileMoverData::~TFileMoverData()
{
  if (Marker == FileMoverDataMarker && IsActiveState(State))
    RollbackQuietly(this);
  Marker = 0;
  FreeList(Synchros);
}

void FileMoverCheck(const TFileMoverData *mover)
{
  if (!mover)
    Raise("Mover=NIL");
  if (mover->Marker != FileMoverDataMarker)
    Raise("Invalid mover context");
}

void FileMoverSyncCheck(const TFileMoverSync *sync)
{
  if (!sync)
    Raise("Syncro=NIL");
  if (sync->Marker != FileMoverSyncMarker)
    Raise("Invalid syncro context");
  FileMoverCheck(sync->Owner);
}

void FileMoverCheckAbsolute(std::string_view path)
{
  if (!IsPathSafe(path))
    Raise("Relative path is not allowed: " + Quoted(path));
}

std::string FileMoverSiblingName(std::string_view path, std::string_view subdirectory)
{
  size_t slash = path.find_last_of('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string r(dir);
  r.append(subdirectory);
  r.push_back('.');
  r.append(name);
  return r;
}

std::string CreateTempSubdir(std::string_view directory, std::string_view name, int32_t &counter)
{
  const std::string dir(directory);
  for (int attempt = 0; attempt < 128; ++attempt) {
    ++counter;
    const int32_t r1 = RandomBelowMaxInt();
    const int32_t r2 = RandomBelowMaxInt();
    const std::string sub = SubdirPrefix(name) + MakeUniqueName(r2, counter, dir, IntToStrA(r1));
    const std::string path = IncludeTrailingSlashA(dir) + sub;
    int err = CreateDirIO(path, 0700);
    if (err == 0)
      return sub;
    if (err != EEXIST)
      RaiseCreateDirError(err, path);
  }
  Raise("Unable create temporary subdirectory at directory " + Quoted(dir));
}

TFileMoverData *FileMoverCreate(std::string_view name, std::string_view tempDirectory)
{
  std::string temp = TrimA(tempDirectory);
  if (temp.empty())
    Raise("Temp directory must be specified");
  FileMoverCheckAbsolute(temp);
  auto m = std::make_unique<TFileMoverData>();
  m->Name.assign(name);
  m->TempDirectory = std::move(temp);
  return m.release();
}

void FileMoverFree(TFileMoverData *&mover)
{
  FileMoverCheck(mover);
  try {
    if (IsActiveState(mover->State))
      FileMoverRollback(mover);
  } catch (...) {
    delete mover;
    mover = nullptr;
    throw;
  }
  delete mover;
  mover = nullptr;
}

TFileMoverSync *FileMoverAddSynchro(TFileMoverData *mover, std::string_view targetDirectory)
{
  FileMoverCheck(mover);
  if (mover->State != fms_New)
    Raise("Unable add synchro");
  FileMoverCheckAbsolute(targetDirectory);

  const std::string sub = CreateTempSubdir(mover->TempDirectory, mover->Name, mover->Counter);
  auto s = std::make_unique<TFileMoverSync>();
  s->Owner = mover;
  s->TargetDirectory.assign(targetDirectory);
  s->Subdirectory = sub;
  const std::string root = TempRoot(s.get());
  try {
    LockStagingRoot(s.get(), root);
    for (const char *d : {"M", "S", "OM", "OS"})
      CreateDirChecked(root + d, 0700);
    CheckStep(fmst_SynchroAdded, root);
  } catch (...) {
    DeleteTreeIO(root);
    throw;
  }
  s->Next = mover->Synchros;
  mover->Synchros = s.release();
  return mover->Synchros;
}

std::string FileMoverAddMasterFile(TFileMoverSync *sync, std::string_view relativeName)
{
  FileMoverSyncCheck(sync);
  if (sync->Owner->State != fms_New)
    Raise("Unable add file");
  if (sync->MasterFiles)
    Raise("Master file is already set for Syncro=" + Quoted(sync->TargetDirectory));
  const std::string name(relativeName);
  FileMoverCheckAbsolute(TargetPath(sync, name));
  const std::string staged = TempRoot(sync) + "M/" + name;
  FileMoverCheckAbsolute(staged);
  ForceDir(DirOf(staged), 0700);

  auto rec = std::make_unique<TFileMoverFileRec>();
  rec->Name = name;
  rec->Next = sync->MasterFiles;
  sync->MasterFiles = rec.release();
  return staged;
}

void FileMoverCopyUp(TFileMoverData *mover)
{
  FileMoverCheck(mover);
  if (mover->State != fms_New)
    Raise("Unable do CopyUp procedure");
  try {
    mover->Synchros = ReverseList(mover->Synchros);
    for (TFileMoverSync *s = mover->Synchros; s; s = s->Next) {
      s->SecondaryFiles = ReverseList(s->SecondaryFiles);
      s->MasterFiles = ReverseList(s->MasterFiles);
    }
    for (TFileMoverSync *s = mover->Synchros; s; s = s->Next) {
      if (s->TargetDirectory.empty())
        continue;
      ForceDirectoriesChecked(s->TargetDirectory);
      const std::string tempRoot = TempRoot(s);
      const std::string targetRoot = TargetRoot(s);
      if (!IsDir(tempRoot) || tempRoot == targetRoot)
        continue;
      if (rename(ExcludeTrailingSlashesA(tempRoot).c_str(),
                 ExcludeTrailingSlashesA(targetRoot).c_str()) == 0)
        continue;  // the lock moved with the directory
      // Another file system: copy the staging tree beside the target.
      int err = CopyDirectoryIO(tempRoot, s->TargetDirectory);
      if (err != 0) {
        DeleteTreeIO(tempRoot);
        DeleteTreeIO(targetRoot);
        Raise("Unable copy directory " + Quoted(tempRoot) + " into " + Quoted(targetRoot) + ": " +
              FileErrorText(err));
      }
      DeleteTreeIO(tempRoot);
      LockStagingRoot(s, targetRoot);
    }
    for (TFileMoverSync *s = mover->Synchros; s; s = s->Next) {
      if (!s->TargetDirectory.empty())
        CheckStep(fmst_CopiedUp, TargetRoot(s));
    }
    mover->State = fms_Copied;
  } catch (...) {
    RollbackQuietly(mover);
    throw;
  }
}

void FileMoverMoveUp(TFileMoverData *mover)
{
  FileMoverCheck(mover);
  if (mover->State != fms_Copied)
    Raise("Unable fullfil MoveUp without previous CopyUp");
  try {
    for (TFileMoverSync *s = mover->Synchros; s; s = s->Next) {
      if (s->TargetDirectory.empty())
        continue;
      SaveCurrentFiles(s, s->MasterFiles, "OM", s->SavedMasters);
      SaveCurrentFiles(s, s->SecondaryFiles, "OS", s->SavedSecondaries);
      PutFilesInPlace(s, s->SecondaryFiles, "S", s->SavedSecondaries);
      PutFilesInPlace(s, s->MasterFiles, "M", s->SavedMasters);
    }
    mover->State = fms_Moved;
  } catch (...) {
    RollbackQuietly(mover);
    throw;
  }
}

void FileMoverCommit(TFileMoverData *mover)
{
  FileMoverCheck(mover);
  switch (mover->State) {
    case fms_Committed:
      return;
    case fms_RolledBack:
      Raise("Unable perform Commit after Rollback");
    case fms_New:
    case fms_Copied:
      Raise("Unable perform Commit without MoveUp");
    case fms_Moved:
      break;
  }
  for (TFileMoverSync *s = mover->Synchros; s; s = s->Next) {
    for (TFileMoverObjectRec *list : {s->SavedMasters, s->SavedSecondaries}) {
      for (TFileMoverObjectRec *r = list; r; r = r->Next) {
        if (!r->SavedPath.empty())
          DeleteFileIO(r->SavedPath);
      }
    }
    FreeList(s->SavedMasters);
    FreeList(s->SavedSecondaries);
    (void)AtStep(fmst_Committing, TargetRoot(s));
    if (!s->TargetDirectory.empty())
      DeleteTreeIO(TargetRoot(s));
  }
  for (TFileMoverSync *s = mover->Synchros; s; s = s->Next) {
    DeleteTreeIO(TempRoot(s));
    ReleaseLock(s);
  }
  mover->State = fms_Committed;
}

void FileMoverRollback(TFileMoverData *mover)
{
  FileMoverCheck(mover);
  if (mover->State == fms_RolledBack)
    return;
  if (mover->State == fms_Committed)
    Raise("File mover data are already commited");
  if (mover->State == fms_Copied || mover->State == fms_Moved) {
    for (TFileMoverSync *s = mover->Synchros; s; s = s->Next) {
      RestoreList(s->SavedSecondaries);
      RestoreList(s->SavedMasters);
    }
  }
  for (TFileMoverSync *s = mover->Synchros; s; s = s->Next)
    DeleteStagingTrees(s);
  mover->State = fms_RolledBack;
}

void FileMoverExecute(TFileMoverData *mover)
{
  FileMoverCopyUp(mover);
  FileMoverMoveUp(mover);
  FileMoverCommit(mover);
}

// ---------------------------------------------------------------------------
// Recovery

namespace {

constexpr int RecoverMaxDepth = 16;

struct TFd {
  int fd = -1;
  explicit TFd(int f = -1) : fd(f) {}
  ~TFd()
  {
    if (fd >= 0)
      close(fd);
  }
  TFd(const TFd &) = delete;
  TFd &operator=(const TFd &) = delete;
};

int OpenDirAt(int dirFd, const char *name)
{
  int fd;
  do {
    fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The names in the open directory Fd ("." and ".." left out): 0 or an
// error number.
int ListNamesAt(int fd, std::vector<std::string> &names)
{
  names.clear();
  const int own = OpenDirAt(fd, ".");
  if (own < 0)
    return errno;
  DIR *d = fdopendir(own);
  if (!d) {
    const int err = errno;
    close(own);
    return err;
  }
  errno = 0;
  while (const dirent *e = readdir(d)) {
    if (!IsDotOrDotDot(e->d_name))
      names.emplace_back(e->d_name);
  }
  const int err = errno;
  closedir(d);
  return err;
}

// Deletes everything below the open directory Fd without following a link.
int DeleteContentsAt(int fd, int depth)
{
  if (depth > RecoverMaxDepth)
    return ELOOP;
  std::vector<std::string> names;
  int result = ListNamesAt(fd, names);
  for (const std::string &n : names) {
    struct stat st;
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (result == 0 && errno != ENOENT)
        result = errno;
      continue;
    }
    int err = 0;
    if (S_ISDIR(st.st_mode)) {
      TFd sub(OpenDirAt(fd, n.c_str()));
      err = sub.fd < 0 ? errno : DeleteContentsAt(sub.fd, depth + 1);
      if (err == 0 && unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0)
        err = errno;
    } else if (unlinkat(fd, n.c_str(), 0) != 0) {
      err = errno;
    }
    if (result == 0 && err != 0 && err != ENOENT)
      result = err;
  }
  return result;
}

// Moves the entry Name of FromFd to the same name in ToFd, never replacing
// what is there.
int PutBackAt(int fromFd, const std::string &name, int toFd)
{
  if (renameat2(fromFd, name.c_str(), toFd, name.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
    return err;
  // A file system without that rename: a link cannot replace either.
  if (linkat(fromFd, name.c_str(), toFd, name.c_str(), 0) != 0)
    return errno;
  unlinkat(fromFd, name.c_str(), 0);
  return 0;
}

// Puts back from the saved-files directory SavedFd into TargetFd (the
// directory Path) every previous version whose file is missing; the
// subdirectories of names with a directory part are walked alike. 0, or the
// error number of a previous version that is needed and could not go back.
int PutBackMissing(int savedFd, int targetFd, const std::string &path, int depth,
                   std::vector<TFileMoverRecovery> &out)
{
  if (depth > RecoverMaxDepth)
    return ELOOP;
  std::vector<std::string> names;
  int result = ListNamesAt(savedFd, names);
  for (const std::string &n : names) {
    struct stat saved, there;
    if (fstatat(savedFd, n.c_str(), &saved, AT_SYMLINK_NOFOLLOW) != 0) {
      if (result == 0 && errno != ENOENT)
        result = errno;
      continue;
    }
    const std::string full = IncludeTrailingSlashA(path) + n;
    const bool missing = fstatat(targetFd, n.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    int err = 0;
    if (S_ISDIR(saved.st_mode)) {
      // A name with a directory part; that directory must still be a real
      // one (a link to one is not followed).
      TFd from(OpenDirAt(savedFd, n.c_str()));
      if (from.fd < 0) {
        err = errno;
      } else {
        TFd to(OpenDirAt(targetFd, n.c_str()));
        err = to.fd < 0 ? errno : PutBackMissing(from.fd, to.fd, full, depth + 1, out);
      }
    } else if (!missing) {
      // The name holds a file (the previous or the new version): nothing
      // to put back.
    } else if (!S_ISREG(saved.st_mode)) {
      err = ENOTSUP;  // only regular files are put back
    } else if ((err = PutBackAt(savedFd, n, targetFd)) == 0) {
      (void)fsync(targetFd);
      TFileMoverRecovery r;
      r.Action = fmra_PutBack;
      r.Path = full;
      out.push_back(std::move(r));
    }
    if (result == 0 && err != 0)
      result = err;
  }
  return result;
}

// Clears one staging directory Name of the open directory DirFd (the path
// Dir); false when it is not one to touch.
bool RecoverStagingDir(int dirFd, const std::string &dir, const std::string &name,
                       std::vector<TFileMoverRecovery> &out)
{
  TFd staging(OpenDirAt(dirFd, name.c_str()));
  if (staging.fd < 0)
    return false;  // a link, something else, or gone
  struct stat st;
  if (fstat(staging.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  // A live mover holds the lock of its staging tree.
  if (flock(staging.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return false;
  const std::string path = IncludeTrailingSlashA(dir) + name;

  int err = 0;
  for (const char *saved : {"OS", "OM"}) {
    TFd savedDir(OpenDirAt(staging.fd, saved));
    struct stat sst;
    if (savedDir.fd < 0) {
      // Missing, or not a directory: nothing kept there.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && err == 0)
        err = errno;
      continue;
    }
    if (fstat(savedDir.fd, &sst) != 0 || sst.st_uid != geteuid()) {
      if (err == 0)
        err = EPERM;
      continue;
    }
    const int e = PutBackMissing(savedDir.fd, dirFd, dir, 0, out);
    if (err == 0)
      err = e;
  }
  if (err == 0)
    err = DeleteContentsAt(staging.fd, 0);
  if (err == 0) {
    // Still the same directory under that name: then remove it.
    struct stat now;
    if (fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
      err = errno;
    else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
      err = ESTALE;
    else if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0)
      err = errno;
  }
  if (err == 0)
    (void)fsync(dirFd);
  TFileMoverRecovery r;
  r.Action = err == 0 ? fmra_Removed : fmra_Kept;
  r.Path = path;
  r.Error = err;
  out.push_back(std::move(r));
  return true;
}

} // namespace

bool IsFileMoverSubdirName(std::string_view entry, std::string_view name)
{
  const std::string prefix = SubdirPrefix(name);
  if (entry.size() != prefix.size() + 10 || entry.substr(0, prefix.size()) != prefix)
    return false;
  for (char c : entry.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
      return false;
  }
  return true;
}

std::vector<TFileMoverRecovery> FileMoverRecover(std::string_view name, std::string_view directory)
{
  std::vector<TFileMoverRecovery> out;
  const std::string dir(directory);
  if (dir.empty() || !IsPathSafe(dir))
    return out;
  TFd dirFd(FileOpenIO(dir, O_RDONLY | O_DIRECTORY, 0));
  if (dirFd.fd < 0)
    return out;
  std::vector<std::string> names;
  ListNamesAt(dirFd.fd, names);
  for (const std::string &n : names) {
    if (IsFileMoverSubdirName(n, name))
      RecoverStagingDir(dirFd.fd, dir, n, out);
  }
  return out;
}
