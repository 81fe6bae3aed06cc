// The transactional file mover: replaces files in their directories as one
// transaction, so that either every new file is in place and the previous
// versions are gone, or every previous version is back.
//
//   TFileMoverData *m = FileMoverCreate("ZAVSVC", GetTempDirectory());
//   try {
//     TFileMoverSync *s = FileMoverAddSynchro(m, "/var/db/zav");
//     std::string staged = FileMoverAddMasterFile(s, "admins.dat");
//     ... write the complete new file at `staged` ...
//     FileMoverExecute(m);   // copy up, move up, commit
//   } catch (...) {
//     FileMoverFree(m);      // rolls back what was not committed
//     throw;
//   }
//   FileMoverFree(m);
//
// Each target directory (a synchro) stages its files in a private hidden
// subdirectory ("." + mover name + "$" + 10 characters of 0-9 and A-Z),
// first in the temporary directory, then (copy up) beside the files it
// replaces, so that putting a file in place is a rename within one file
// system. The staging subdirectory holds "M" (the new master file), "S"
// (new secondary files), "OM" and "OS" (the previous versions, kept until
// the commit); it is created 0700.
//
// A new file takes the mode (and, run as root, the owner) of the file it
// replaces; a file that replaces nothing gets 0600.
//
// Crash safety: the target name never goes missing. Move up keeps the
// previous version by a hard link into "OM" (a copy where the file system
// has no hard links), syncs the staged file, renames it over the target in
// one step and then syncs the directory; so at every instant the target is
// the complete previous or the complete new file. A staging tree is locked
// (flock) while its mover lives; one left by a killed process is cleared by
// FileMoverRecover at the next start.
//
// Records are plain structures carrying a validity marker, checked before
// every use. A mover belongs to one thread. Errors raise Exception (or the
// file layer's EFileException); a failure during copy up or move up rolls
// back before it reaches the caller. Destroying a mover that was neither
// committed nor rolled back rolls it back, ignoring every failure.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qen_exception.h"

enum TFileMoverState : uint8_t {
  fms_New = 0,
  fms_Copied = 1,
  fms_Moved = 2,
  fms_RolledBack = 3,
  fms_Committed = 4,
};

constexpr uint32_t FileMoverDataMarker = 0x88AA5566u;
constexpr uint32_t FileMoverSyncMarker = 0x668855AAu;

struct TFileMoverData;
struct TFileMoverSync;

// One file to replace, by its name relative to the target directory.
struct TFileMoverFileRec {
  TFileMoverFileRec *Next = nullptr;
  std::string Name;
};

// One target path and where its previous version was saved (empty when
// there was none), with the identity the target had then.
struct TFileMoverObjectRec {
  TFileMoverObjectRec *Next = nullptr;
  std::string TargetPath;
  std::string SavedPath;
  TFileMoverSync *Owner = nullptr;
  dev_t SavedDev = 0;
  ino_t SavedIno = 0;
};

struct TFileMoverSync {
  uint32_t Marker = FileMoverSyncMarker;
  TFileMoverSync *Next = nullptr;
  TFileMoverData *Owner = nullptr;
  TFileMoverFileRec *SecondaryFiles = nullptr;
  TFileMoverFileRec *MasterFiles = nullptr;  // at most one entry
  std::string Subdirectory;                  // the staging subdirectory's name
  std::string TargetDirectory;
  TFileMoverObjectRec *SavedMasters = nullptr;
  TFileMoverObjectRec *SavedSecondaries = nullptr;
  // The staging root, open and flock()ed while the synchro lives, so that a
  // recovery leaves it alone; -1 when none.
  int LockFd = -1;

  TFileMoverSync() = default;
  TFileMoverSync(const TFileMoverSync &) = delete;
  TFileMoverSync &operator=(const TFileMoverSync &) = delete;
  // Frees the file and object records and releases the lock; touches no
  // file.
  ~TFileMoverSync();
};

struct TFileMoverData {
  uint32_t Marker = FileMoverDataMarker;
  TFileMoverSync *Synchros = nullptr;
  std::string Name;
  int32_t Counter = 0;
  std::string TempDirectory;
  TFileMoverState State = fms_New;

  TFileMoverData() = default;
  TFileMoverData(const TFileMoverData &) = delete;
  TFileMoverData &operator=(const TFileMoverData &) = delete;
  // Rolls back when neither committed nor rolled back (failures ignored),
  // then frees every synchro and record.
  ~TFileMoverData();
};

// A new mover in fms_New. The temporary directory is trimmed; empty raises
// "Temp directory must be specified", a "." or ".." component raises
// "Relative path is not allowed: \"%s\"".
TFileMoverData *FileMoverCreate(std::string_view name, std::string_view tempDirectory);
// Rolls back unless committed or rolled back, frees everything and sets the
// variable to null (also when the rollback raises; its exception passes on).
void FileMoverFree(TFileMoverData *&mover);
// A synchro for one target directory with its staging subdirectory in the
// temporary directory.
TFileMoverSync *FileMoverAddSynchro(TFileMoverData *mover, std::string_view targetDirectory);
// Registers the file to replace (relative to the target directory) and
// returns the staging path where the caller writes the new file.
std::string FileMoverAddMasterFile(TFileMoverSync *sync, std::string_view relativeName);
void FileMoverCopyUp(TFileMoverData *mover);
void FileMoverMoveUp(TFileMoverData *mover);
void FileMoverCommit(TFileMoverData *mover);
void FileMoverRollback(TFileMoverData *mover);
// Copy up, move up, commit.
void FileMoverExecute(TFileMoverData *mover);

// "Mover=NIL", "Invalid mover context".
void FileMoverCheck(const TFileMoverData *mover);
// "Syncro=NIL", "Invalid syncro context", then the owner mover's check.
void FileMoverSyncCheck(const TFileMoverSync *sync);
// Raises "Relative path is not allowed: \"%s\"" unless IsPathSafe(path).
void FileMoverCheckAbsolute(std::string_view path);
// Creates a uniquely named subdirectory (0700) of Directory and returns its
// name: "." + Name + "$" + 10 characters (".TMP$" + 10 without a name),
// never beginning with "..". Counter is incremented per attempt. After 128
// names in use raises "Unable create temporary subdirectory at directory
// \"%s\"".
std::string CreateTempSubdir(std::string_view directory, std::string_view name, int32_t &counter);
// The name a file found in the way is moved aside to: the directory of
// Path + Subdirectory + "." + the file's name.
std::string FileMoverSiblingName(std::string_view path, std::string_view subdirectory);

// ---------------------------------------------------------------------------
// Recovery of saves cut short by the death of their process.

enum TFileMoverRecoveryAction : uint8_t {
  fmra_PutBack = 0,  // a missing file got its previous version back (Path: the file)
  fmra_Removed = 1,  // a staging directory of an interrupted save was removed (Path: it)
  fmra_Kept = 2,     // such a directory could not be cleared and stays (Path: it; Error)
};

struct TFileMoverRecovery {
  TFileMoverRecoveryAction Action = fmra_Removed;
  std::string Path;
  int Error = 0;  // an errno value for fmra_Kept
};

// Whether Entry is a staging subdirectory name of the mover Name: the
// prefix CreateTempSubdir gives it and 10 characters of 0-9 and A-Z.
bool IsFileMoverSubdirName(std::string_view entry, std::string_view name);

// Clears the staging directories of the mover Name that an interrupted save
// left in Directory, and reports what it did (nothing when there was
// nothing). A staging directory is taken only when it is a real directory
// (not a link), owned by the effective user, not writable by group or
// others, named by the mover's pattern and not locked by a live mover. From
// its "OM" and "OS" it puts a previous version back, by a rename that never
// replaces, only where the file under that name in Directory is missing and
// the saved one is a regular file; then it deletes the tree, following no
// link. Every step works on descriptors opened without following links, so
// nothing outside the staging tree is written or deleted. A tree from which
// a needed previous version could not be put back stays (fmra_Kept).
//
// Only the mover's own users call it, for their own name: the server for
// "ZAVSVC" at its start before it saves anything, the front end for "ZAV"
// before it reads the configuration. The lock keeps a save in progress in
// another live process safe from it.
std::vector<TFileMoverRecovery> FileMoverRecover(std::string_view name, std::string_view directory);

// ---------------------------------------------------------------------------
// Test hook: the steps of a save, where a test stops the process or makes
// the step fail.

enum TFileMoverStep : uint8_t {
  fmst_SynchroAdded = 0,  // the staging tree exists in the temporary directory
  fmst_CopiedUp,          // the staging tree is beside the target
  fmst_LinkPrevious,      // the previous version is about to be kept in "OM"
  fmst_PreviousSaved,     // it is kept there; the target is untouched
  fmst_StagedSynced,      // the new file has its mode and is on disk
  fmst_Replaced,          // the new file is in place under the target name
  fmst_DirectorySynced,   // and the target directory is on disk
  fmst_Committing,        // the kept previous versions are deleted, the staging tree not yet
  fmst_Count
};

// Called at every step with the path it concerns, when set; null in the
// program, where it costs one relaxed load per step. A non-zero result is
// an error number: at fmst_LinkPrevious it stands for a failed hard link
// (the previous version is then copied), at fmst_Committing it is ignored
// as every failure of the commit is, at the other steps the step raises
// the file error of that number (and the mover rolls back as for any
// failure).
using TFileMoverTestHook = int (*)(TFileMoverStep step, const std::string &path);
extern std::atomic<TFileMoverTestHook> FileMoverTestHook;
