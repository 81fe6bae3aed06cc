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
// Records are plain structures carrying a validity marker, checked before
// every use. A mover belongs to one thread. Errors raise Exception (or the
// file layer's EFileException); a failure during copy up or move up rolls
// back before it reaches the caller. Destroying a mover that was neither
// committed nor rolled back rolls it back, ignoring every failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// there was none).
struct TFileMoverObjectRec {
  TFileMoverObjectRec *Next = nullptr;
  std::string TargetPath;
  std::string SavedPath;
  TFileMoverSync *Owner = nullptr;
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

  TFileMoverSync() = default;
  TFileMoverSync(const TFileMoverSync &) = delete;
  TFileMoverSync &operator=(const TFileMoverSync &) = delete;
  // Frees the file and object records; touches no file.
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
