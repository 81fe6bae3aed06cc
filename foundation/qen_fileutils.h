// The file layer: error texts that always name the file, path routines,
// small buffered text files and untyped files, copying, moving and deleting
// of files and directory trees, unique names for staging directories.
//
// Every file operation exists in an IO form, which returns 0 or an error
// number and never raises for a file error, and a Checked form, which raises
// EFileException (EFileExceptionOpenError when an existing file cannot be
// opened) with a fixed English text naming the number, the file and the
// system's description. File names are byte strings, passed to the system
// as they are. Nothing here holds global state; every routine may run on any
// thread, but one file object belongs to one thread at a time.
//
// Files are created 0600 (an existing file that is truncated keeps its
// mode); directories 0777 before the umask unless the caller names a mode.
// Every descriptor is close-on-exec. Tree walks classify entries with lstat
// and never follow a symbolic link.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qen_exception.h"

QEN_DECLARE_EXCEPTION(EFileException, Exception);
// Raised only when an existing file cannot be opened.
QEN_DECLARE_EXCEPTION(EFileExceptionOpenError, EFileException);

// Error numbers of the buffered-file layer (besides the system's errno values).
constexpr int fe_NoFileName = 2;        // no file name was given
constexpr int fe_PathNotFound = 3;      // nothing left of a path, or not an existing directory
constexpr int fe_ShortWrite = 5;        // a copy wrote fewer bytes than it read
constexpr int fe_FileNotOpen = 103;     // the file is not open
constexpr int fe_FileNotForWriting = 105; // the file is open for reading

// File attribute bits (GetFileAttrIO).
constexpr uint32_t fa_ReadOnly = 0x01;
constexpr uint32_t fa_Hidden = 0x02;
constexpr uint32_t fa_System = 0x04;
constexpr uint32_t fa_Directory = 0x10;
constexpr uint32_t fa_Archive = 0x20;
constexpr uint32_t fa_SymLink = 0x400;

inline bool IsDirectoryAttr(uint32_t attr) { return (attr & fa_Directory) != 0; }

// ---------------------------------------------------------------------------
// Buffered text file.

enum TTextFileMode : uint8_t {
  tfm_Closed = 0,
  tfm_Read = 1,
  tfm_Write = 2,
  tfm_Append = 3,
};

class TTextFile {
 public:
  static constexpr int32_t DefaultBufSize = 4096;

  TTextFile() = default;
  TTextFile(const TTextFile &) = delete;
  TTextFile &operator=(const TTextFile &) = delete;
  // Closes an open file; buffered output is written out, errors ignored.
  ~TTextFile();

  // Sets the name used by the next open (the file should be closed).
  void Assign(std::string_view name) { f_Name.assign(name); }
  const std::string &Name() const noexcept { return f_Name; }
  TTextFileMode Mode() const noexcept { return f_Mode; }
  bool IsOpen() const noexcept { return f_Mode != tfm_Closed; }
  int Fd() const noexcept { return f_Fd; }

  // Installs the caller's buffer for the next open (null or a size of 0 or
  // less returns to the file's own buffer). The buffer must outlive the
  // open file.
  void SetBuffer(void *buf, int32_t size) noexcept;

  // Opening and closing; each returns 0 or an error number and records it
  // for IOResult. An open file is closed first.
  int OpenRead();     // an existing file, read-only
  int OpenRewrite();  // created 0600 or truncated, write-only
  int OpenAppend();   // an existing file, written at its end
  // Takes an already open descriptor (standard output, for instance) in
  // the given mode; Close writes out the buffer but leaves the descriptor open.
  int AttachFd(int fd, TTextFileMode mode);
  int Close();        // writes out the buffer first (write modes)

  // Output: copies into the buffer and writes it out whenever it is full.
  // 103 when not open, 105 when open for reading.
  int Write(const void *p, int32_t n);
  int Write(std::string_view s) { return Write(s.data(), static_cast<int32_t>(s.size())); }
  // Writes the buffer out (write modes); 0 for a file open for reading.
  int Flush();

  // Input, for line readers working on the buffer itself: the unread bytes
  // are InPtr()[0 .. InAvail() - 1]; InSkip marks bytes read. Fill reads
  // more data when no unread byte is left and returns 0 or an error number
  // (103 when not open for reading); InAvail() == 0 after a successful Fill
  // means the end of the file.
  const char *InPtr() const noexcept { return f_Buf + f_Pos; }
  int32_t InAvail() const noexcept { return f_End - f_Pos; }
  void InSkip(int32_t n) noexcept { f_Pos += n; }
  int Fill();
  // True at the end of the file (reads ahead when the buffer is empty);
  // a read error raises the reading message of EFileException.
  bool Eof();

  // The last error number recorded by an operation, cleared by reading it.
  int IOResult() noexcept
  {
    int r = f_IOResult;
    f_IOResult = 0;
    return r;
  }

 private:
  int SetResult(int err) noexcept
  {
    if (err != 0)
      f_IOResult = err;
    return err;
  }
  int OpenWith(int flags, TTextFileMode mode);
  void PrepareBuffer();
  int WriteOut();

  std::string f_Name;
  int f_Fd = -1;
  bool f_OwnsFd = true;
  TTextFileMode f_Mode = tfm_Closed;
  char *f_UserBuf = nullptr;
  int32_t f_UserSize = 0;
  std::vector<char> f_OwnBuf;
  char *f_Buf = nullptr;
  int32_t f_Size = 0;
  int32_t f_Pos = 0; // reading: next unread byte
  int32_t f_End = 0; // reading: end of valid bytes; writing: bytes buffered
  int f_IOResult = 0;
};

// Untyped file: unbuffered, one byte per record.
enum TBinFileMode : uint8_t {
  bfm_Read = 0,
  bfm_Write = 1,
  bfm_ReadWrite = 2,
};

class TBinFile {
 public:
  TBinFile() = default;
  TBinFile(const TBinFile &) = delete;
  TBinFile &operator=(const TBinFile &) = delete;
  ~TBinFile();

  void Assign(std::string_view name) { f_Name.assign(name); }
  const std::string &Name() const noexcept { return f_Name; }
  bool IsOpen() const noexcept { return f_Fd >= 0; }
  int Fd() const noexcept { return f_Fd; }

  int OpenRewrite();            // created 0600 or truncated, read and write
  int OpenReset(int openMode);  // an existing file, TBinFileMode
  int Close();
  // One read or write call of up to n bytes (retried when interrupted);
  // 0 or an error number, the count in done (0 read at the end of the file).
  int Read(void *p, int32_t n, int32_t &done);
  int Write(const void *p, int32_t n, int32_t &done);

 private:
  int OpenWith(int flags);

  std::string f_Name;
  int f_Fd = -1;
};

// ---------------------------------------------------------------------------
// Error texts and raisers. Names appear exactly as the caller passed them.

// The system's description of an error number; "Unknown Error (<n>)" for a
// number outside the system's table.
std::string FileErrorText(int err);

void RaiseWriteError(int err, std::string_view name);          // when err != 0
void TextFileCheckWriteError(int err, const TTextFile &f);     // when err != 0
[[noreturn]] void RaiseReadError(int err, std::string_view name);
[[noreturn]] void RaiseFileError(int err, std::string_view name);
std::string FormatOpenError(int err, std::string_view name);
std::string FormatCreateError(int err, std::string_view name);
std::string FormatDeleteError(int err, std::string_view name);
std::string FormatExecuteError(int err, std::string_view name);
void RaiseOpenError(int err, std::string_view name);           // EFileExceptionOpenError
void RaiseCreateError(int err, std::string_view name);
void CheckDeleteFileError(int err, std::string_view name);
void RaiseOpenOrCreateError(int err, std::string_view name);
void RaiseCreateDirError(int err, std::string_view name);
void RaiseGetAttrError(int err, std::string_view name);
void RaiseRenameError(int err, std::string_view oldName, std::string_view newName);
void RaiseMoveError(int err, std::string_view source, std::string_view dest);
[[noreturn]] void RaiseInvalidBufferSize();
[[noreturn]] void RaiseInvalidBufferAddress();

// ---------------------------------------------------------------------------
// Paths.

std::string IncludeTrailingSlashA(std::string_view path);
std::u16string IncludeTrailingSlashU(std::u16string_view path);
std::string ExcludeTrailingSlashesA(std::string_view path);
std::u16string ExcludeTrailingSlashesU(std::u16string_view path);
// False when a component of the path is "." or ".." (the first one included).
bool IsPathSafe(std::string_view path);
bool IsDotOrDotDot(std::string_view name);
// 2 for a path beginning with '/', else 0.
int GetPathKind(std::u16string_view path);
// The running executable's absolute path (from /proc/self/exe).
std::string GetProgramPath();
// Its directory, without a trailing '/'.
std::string GetProgramDirNoSlash();
// TEMP, TMP, TMPDIR, TEMPDIR (the first set), when it names an existing
// directory; else the program's directory. Always with a trailing '/'.
std::string GetTempDirectory();
// Ten characters of 0-9 and A-Z mixed from the current time, A, B, S1, S2.
std::string MakeUniqueName(int32_t a, int32_t b, std::string_view s1, std::string_view s2);

// ---------------------------------------------------------------------------
// Attributes and directories.

int GetFileAttrIO(const std::string &name, uint32_t &attr);
void GetFileAttrChecked(const std::string &name, uint32_t &attr);
// Applies nothing; reports -1.
int SetFileAttrIO(const std::string &name, uint32_t attr);
int CreateDirIO(const std::string &path, mode_t mode = 0777);
void CreateDirChecked(const std::string &path, mode_t mode = 0777);
// -1 for an empty path, 3 when nothing is left after removing the
// trailing '/'; ENOTDIR when something other than a directory is in the way.
int ForceDirectoriesIO(const std::string &path, mode_t mode = 0777);
void ForceDirectoriesChecked(const std::string &path, mode_t mode = 0777);
void RenameChecked(const std::string &oldName, const std::string &newName);
// Deletes one file (not a directory).
int DeleteFileIO(const std::string &name);

// ---------------------------------------------------------------------------
// Text and untyped files. Assign forms: an empty name gives 2 and leaves the
// file untouched. Buf forms: the caller's buffer is installed when both the
// buffer and a positive size are given.

int TextFileResetIO(TTextFile &f);
int TextFileResetBufIO(TTextFile &f, void *buf, int32_t size);
int TextFileAssignResetIO(TTextFile &f, std::string_view name, void *buf = nullptr, int32_t size = 0);
void TextFileResetChecked(TTextFile &f, std::string_view name, void *buf = nullptr, int32_t size = 0);

int TextFileRewriteIO(TTextFile &f);
int TextFileRewriteBufIO(TTextFile &f, void *buf, int32_t size);
int TextFileAssignRewriteIO(TTextFile &f, std::string_view name);
int TextFileAssignRewriteBufIO(TTextFile &f, std::string_view name, void *buf, int32_t size);
void TextFileCreateChecked(TTextFile &f, std::string_view name);
void TextFileRewriteChecked(TTextFile &f, std::string_view name, void *buf, int32_t size);

int TextFileAppendIO(TTextFile &f);
int TextFileAppendBufIO(TTextFile &f, void *buf, int32_t size);
// Append; when that fails, create with the same buffer: the number of the
// create attempt.
int TextFileAppendOrRewriteIO(TTextFile &f, void *buf = nullptr, int32_t size = 0);
int TextFileAssignAppendOrRewriteIO(TTextFile &f, std::string_view name, void *buf = nullptr,
                                    int32_t size = 0);
void TextFileAppendOrRewriteChecked(TTextFile &f, std::string_view name, void *buf = nullptr,
                                    int32_t size = 0);

int BinFileRewriteIO(TBinFile &f);
int BinFileAssignRewriteIO(TBinFile &f, std::string_view name);
void BinFileRewriteChecked(TBinFile &f, std::string_view name);
int BinFileResetIO(TBinFile &f, int openMode);
int BinFileAssignResetIO(TBinFile &f, std::string_view name, int openMode);
void BinFileResetChecked(TBinFile &f, std::string_view name, int openMode);

int TextFileClose(TTextFile &f);
int BinFileClose(TBinFile &f);

int TextFileWriteBuf(TTextFile &f, const void *p, int32_t n);
void TextFileWriteBufChecked(TTextFile &f, const void *p, int32_t n);
// The next line (LF, CR LF or a lone CR ends it, not included); empty at
// the end of the file. A read error raises the reading message.
void TextFileReadLine(TTextFile &f, std::string &line);

// ---------------------------------------------------------------------------
// Descriptors: the plain calls every file writer of the program shares.

// open() with O_CLOEXEC added, repeated while interrupted: the descriptor,
// or -1 with errno set.
int FileOpenIO(const std::string &name, int flags, mode_t mode = 0600);
// Writes all N bytes, repeating short and interrupted writes: 0 or an error
// number (EIO when the system takes nothing).
int FileWriteAllIO(int fd, const void *p, size_t n);
// Gives an open file the permission bits of St and, when running as root,
// its owner: how a written file takes over from the one it replaces.
void FileTakeModeOf(int fd, const struct stat &st) noexcept;

// ---------------------------------------------------------------------------
// Copying, moving, deleting. A bad buffer (size <= 0, no buffer) raises even
// in the IO forms.

int CopyFdIO(int src, int dst, int64_t limit, void *buf, int32_t size);
void CopyFdChecked(int src, int dst, int64_t limit, void *buf, int32_t size,
                   std::string_view srcName, std::string_view dstName);
// A failed copy deletes the destination it created; the copy takes the
// source's permission bits.
int CopyFileIO(const std::string &src, const std::string &dst, void *buf, int32_t size);
void CopyFileChecked(const std::string &src, const std::string &dst, void *buf, int32_t size);
void CopyFileByName(const std::string &src, const std::string &dst);
// Rename, else copy and delete the source. An existing destination is
// never deleted when the copy did not start.
int MoveFileIO(const std::string &src, const std::string &dst);
void MoveFileChecked(const std::string &src, const std::string &dst);
// The buffer slot is filled with a buffer of the given size when the first
// file is met (the caller frees it).
int CopyTreeContentsIO(const std::string &src, const std::string &dst, std::vector<char> &bufSlot,
                       int32_t size);
// Copies the directory src as parent/<last component of src>; ENOTDIR when
// src is not a directory. Symbolic links are copied as links.
int CopyTreeIO(const std::string &src, const std::string &parent, std::vector<char> &bufSlot,
               int32_t size);
int CopyDirectoryIO(const std::string &src, const std::string &parent);
// 3 when the directory does not exist (a symbolic link does not count);
// the root directory is refused (EPERM).
int DeleteTreeContentsIO(const std::string &dir);
int DeleteTreeIO(const std::string &dir);
