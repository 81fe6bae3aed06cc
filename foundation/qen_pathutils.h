// Paths of the file and directory settings, the writable-directory check,
// the PID file, and line output to a buffered text file (log or console).
//
// Paths are UTF-16 texts with '/' as the only separator; a path is absolute
// when it begins with '/'. Expanding a path makes it absolute (against the
// current directory) and removes "." and ".." components. Relative settings
// resolve against the executable's directory, never the current one.
//
// The PID file holds the process id in decimal and one LF. It comes into
// being only through a rename of a complete temporary file, so a reader
// never sees it half written; it is readable by everyone (0644) and
// writable by the owner only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_exception.h"

class TTextFile;

// An absolute path unchanged; a relative one joined to Base (one '/'
// between them unless Base ends with one) and expanded.
std::u16string ResolvePath(std::u16string_view path, std::u16string_view base);
// An empty or blank name: the executable's directory (no trailing '/').
// Otherwise the name without its trailing '/', resolved against the
// executable's directory; a name made only of '/' is the root.
std::u16string ResolveDirectory(std::u16string_view dirName);
// FileName resolved against ResolveDirectory(DirName).
std::u16string ResolveFileInDirectory(std::u16string_view dirName, std::u16string_view fileName);
// The trimmed value, or Default when it is empty, resolved against Base.
std::u16string ResolveFileSetting(std::u16string_view value, std::u16string_view def,
                                  std::u16string_view base);
// The trimmed value or Default: a bare file name resolves against
// BareDir, a relative path with a directory part against RelativeDir, an
// absolute path is returned unchanged.
std::u16string ResolveFileSettingEx(std::u16string_view value, std::u16string_view def,
                                    std::u16string_view bareDir, std::u16string_view relativeDir);

// Proves that a directory can be written: creates the scratch file
// Prefix + ".$tmp$", writes one byte to it and deletes it. False with the
// system's message in ErrorText when that fails.
bool CheckDirWritable(std::u16string_view pathPrefix, std::u16string &errorText);

// Writes the PID file through FilePath + "-XXXXXX.tmp" and a rename over
// the old file. UMask >= 0 is set as the process umask for the duration of
// the call. Raises Exception "Creating temporary file error [%d]: %s",
// "Writing temporary file error [%d]: %s" or "Renaming temporary file
// error [%d]: %s"; no temporary file is left behind.
void WritePidFile(std::u16string_view filePath, int32_t pid, int32_t umaskValue);
// True with a positive id read from the first 20 bytes of the file (up to
// NUL, LF or CR, blanks trimmed); False when the content is no positive
// integer. Raises Exception with the system's message when the file cannot
// be opened or read.
bool ReadPidFile(std::u16string_view filePath, int32_t &pid);

// Writes the bytes and an LF (the LF only when the bytes went out without
// error) and flushes. Errors stay in the text file's IOResult.
void TextWriteLnFlush(TTextFile &f, std::string_view s);
void TextFlush(TTextFile &f);
