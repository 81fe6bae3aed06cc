// The log text of a server role and the time prefix of its lines.
//
// The log text is standard output at first and the log file once a daemon
// or "run" opens it; only the main thread writes it. Lines written through
// the server's log queue carry a 25-character local time prefix
// ("YYYY-MM-DD hh:mm:ss.mmm: "); lines the program body writes itself carry
// none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qen_fileutils.h"
#include "qen_unixutils.h"

class TAnsiUnicodeConverter;

inline constexpr int32_t ZAVLogPrefixLength = 25;
inline constexpr int32_t ZAVLogBufferSize = 4096;
// Lines written per hand-over of the log queue at most.
inline constexpr int32_t ZAVLogDrainBatch = 128;

// The time prefix of a log line, rebuilt from the date and time parts; the
// year and millisecond digits are recomputed only when they change, the other
// five pairs come from a table of two-digit pairs.
class TZAVLogPrefix {
 public:
  TZAVLogPrefix();
  // Brings the prefix to Parts and returns its 25 bytes.
  std::string_view Build(const TDateTimeParts &parts);
  std::string_view Text() const { return std::string_view(f_Prefix, ZAVLogPrefixLength); }

 private:
  char f_Prefix[ZAVLogPrefixLength + 1];
  uint16_t f_Year = 9999;
  uint16_t f_Month = 99;
  uint16_t f_Day = 99;
  uint16_t f_Hour = 99;
  uint16_t f_Minute = 99;
  uint16_t f_Second = 99;
  uint16_t f_Millisecond = 999;
};

// The "YYYY-MM-DD hh:mm:ss.mmm: " prefix of the current local time.
std::string ZAVLogTimePrefixNow();
// The last line of a server run: the current prefix, "Aborted: [", the
// stop reason and "]".
std::u16string AbortedLineText(const std::u16string &reason);

// The log text: standard output or an appended log file, through a
// 4096-byte buffer.
class TZAVLogText {
 public:
  TZAVLogText();
  ~TZAVLogText();
  TZAVLogText(const TZAVLogText &) = delete;
  TZAVLogText &operator=(const TZAVLogText &) = delete;

  // The converter used for every line (none: the system character set).
  void SetConverter(TAnsiUnicodeConverter *converter) { f_Converter = converter; }
  TAnsiUnicodeConverter *Converter() const { return f_Converter; }

  // Standard output (descriptor 1) as the log text.
  void AttachStdout();
  // The file at Path, appended to or created, as the log text. Raises the
  // file error and keeps the current log text when it cannot be opened.
  void OpenFile(const std::u16string &path);
  bool IsStdout() const { return f_IsStdout; }
  const std::u16string &FilePath() const { return f_Path; }

  // Converted text and LF, without a prefix, then a flush.
  void WriteLineFlush(std::u16string_view text);
  // Bytes as they are and LF, then a flush.
  void WriteRawLineFlush(std::string_view bytes);
  // Prefix, converted text (when not empty) and LF; no flush.
  void WritePrefixedLine(std::string_view prefix, std::u16string_view text);
  void Flush();
  // Flushes and closes; standard output is left open.
  void Close();
  // Standard output: bound anew. A file: the path opened again (appending or
  // creating) and made the log text; when that fails the file that was open
  // stays the log text and the file error is raised.
  void Reopen();

  TTextFile &File() { return *f_File; }

 private:
  std::unique_ptr<TTextFile> f_File;
  bool f_IsStdout = true;
  std::u16string f_Path;
  TAnsiUnicodeConverter *f_Converter = nullptr;
};

// Writes at most ZAVLogDrainBatch lines taken from Pop with Write, then
// calls Flush once when it wrote any. Returns the number written.
int32_t ZAVDrainLogLines(const std::function<bool(std::u16string &)> &pop,
                         const std::function<void(const std::u16string &)> &write,
                         const std::function<void()> &flush);
