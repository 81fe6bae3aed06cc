#include "qen_file_mover.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

#include "qen_fileutils.h"
#include "qen_types.h"

namespace {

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

int32_t RandomBelowMaxInt()
{
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int32_t> dist(0, 2147483646);
  return dist(gen);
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
// counts as itself). A status error other than "not there" raises the
// attributes message.
bool NonDirExists(const std::string &path)
{
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      return false;
    RaiseGetAttrError(err, path);
  }
  return !S_ISDIR(st.st_mode);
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

// Moves the previous versions of the listed files into the saved-files
// subdirectory (Saved: "OM" or "OS") and records each target path.
void SaveCurrentFiles(TFileMoverSync *s, const TFileMoverFileRec *files, const char *saved,
                      TFileMoverObjectRec *&list)
{
  for (const TFileMoverFileRec *f = files; f; f = f->Next) {
    auto rec = std::make_unique<TFileMoverObjectRec>();
    rec->Owner = s;
    rec->TargetPath = TargetPath(s, f->Name);
    if (NonDirExists(rec->TargetPath)) {
      std::string savedPath = TargetRoot(s) + saved + "/" + f->Name;
      ForceDir(DirOf(savedPath), 0700);
      RenameChecked(rec->TargetPath, savedPath);
      rec->SavedPath = std::move(savedPath);
    }
    rec->Next = list;
    list = rec.release();
  }
}

// Gives the staged file the mode (and, as root, the owner) of the version
// it replaces; 0600 when it replaces nothing.
void ApplyReplacedMode(const std::string &staged, const TFileMoverObjectRec *saved)
{
  const int fd = FileOpenIO(staged, O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0)
    return;
  struct stat st;
  if (saved && !saved->SavedPath.empty() && stat(saved->SavedPath.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode))
    FileTakeModeOf(fd, st);
  else
    (void)fchmod(fd, 0600);
  close(fd);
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
    // A file that appeared since its previous version was saved is moved
    // aside, where it stays.
    if (NonDirExists(target))
      MoveFileChecked(target, FileMoverSiblingName(target, s->Subdirectory));
    const std::string stagedPath = TargetRoot(s) + staged + "/" + f->Name;
    ApplyReplacedMode(stagedPath, FindSaved(savedList, target));
    RenameChecked(stagedPath, target);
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
  // put back is left for the administrator.
  if (!s->TargetDirectory.empty() && !s->SavedMasters && !s->SavedSecondaries)
    DeleteTreeIO(TargetRoot(s));
  DeleteTreeIO(TempRoot(s));
}

} // namespace

// ---------------------------------------------------------------------------

TFileMoverSync::~TFileMoverSync()
{
  Marker = 0;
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
    const std::string id = MakeUniqueName(r2, counter, dir, IntToStrA(r1));
    std::string sub = name.empty() ? std::string(".TMP$") : "." + std::string(name) + "$";
    sub += id;
    while (sub.size() >= 2 && sub[0] == '.' && sub[1] == '.')
      sub.erase(0, 1);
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
    for (const char *d : {"M", "S", "OM", "OS"})
      CreateDirChecked(root + d, 0700);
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
        continue;
      // Another file system: copy the staging tree beside the target.
      int err = CopyDirectoryIO(tempRoot, s->TargetDirectory);
      if (err != 0) {
        DeleteTreeIO(tempRoot);
        DeleteTreeIO(targetRoot);
        Raise("Unable copy directory " + Quoted(tempRoot) + " into " + Quoted(targetRoot) + ": " +
              FileErrorText(err));
      }
      DeleteTreeIO(tempRoot);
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
    if (!s->TargetDirectory.empty())
      DeleteTreeIO(TargetRoot(s));
  }
  for (TFileMoverSync *s = mover->Synchros; s; s = s->Next)
    DeleteTreeIO(TempRoot(s));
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
