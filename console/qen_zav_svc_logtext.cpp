// The log text and the time prefix (see the header).
#include "qen_zav_svc_logtext.h"

#include <unistd.h>

#include "qen_ansi_unicode_converter.h"
#include "qen_syscharset.h"

namespace {

// "00" .. "99": the two digits of every pair, copied instead of computed.
struct TTwoDigits {
  char d[100][2];
  TTwoDigits()
  {
    for (int i = 0; i < 100; ++i) {
      d[i][0] = static_cast<char>('0' + i / 10);
      d[i][1] = static_cast<char>('0' + i % 10);
    }
  }
};
const TTwoDigits kPairs;

inline void PutPair(char *p, uint16_t v)
{
  const char *s = kPairs.d[v % 100];
  p[0] = s[0];
  p[1] = s[1];
}

}  // namespace

TZAVLogPrefix::TZAVLogPrefix()
{
  // The text starts out as the cached parts say (year 9999, millisecond
  // 999), so that a first line in that year or at that millisecond still
  // gets its digits.
  std::string_view shape = "9999-99-99 99:99:99.999: ";
  for (int i = 0; i < ZAVLogPrefixLength; ++i)
    f_Prefix[i] = shape[i];
  f_Prefix[ZAVLogPrefixLength] = 0;
}

std::string_view TZAVLogPrefix::Build(const TDateTimeParts &parts)
{
  if (parts.Year != f_Year) {
    PutPair(f_Prefix, static_cast<uint16_t>((parts.Year / 100) % 100));
    PutPair(f_Prefix + 2, static_cast<uint16_t>(parts.Year % 100));
    f_Year = parts.Year;
  }
  if (parts.Millisecond != f_Millisecond) {
    const uint16_t ms = parts.Millisecond % 1000;
    f_Prefix[20] = static_cast<char>('0' + ms / 100);
    PutPair(f_Prefix + 21, static_cast<uint16_t>(ms % 100));
    f_Millisecond = parts.Millisecond;
  }
  PutPair(f_Prefix + 5, parts.Month);
  PutPair(f_Prefix + 8, parts.Day);
  PutPair(f_Prefix + 11, parts.Hour);
  PutPair(f_Prefix + 14, parts.Minute);
  PutPair(f_Prefix + 17, parts.Second);
  f_Month = parts.Month;
  f_Day = parts.Day;
  f_Hour = parts.Hour;
  f_Minute = parts.Minute;
  f_Second = parts.Second;
  return Text();
}

std::string ZAVLogTimePrefixNow()
{
  TDateTimeParts parts;
  GetLocalDateTimeParts(parts);
  TZAVLogPrefix prefix;
  return std::string(prefix.Build(parts));
}

std::u16string AbortedLineText(const std::u16string &reason)
{
  const std::string prefix = ZAVLogTimePrefixNow();
  return std::u16string(prefix.begin(), prefix.end()) + u"Aborted: [" + reason + u"]";
}

TZAVLogText::TZAVLogText() : f_File(std::make_unique<TTextFile>()) { AttachStdout(); }

TZAVLogText::~TZAVLogText() { Close(); }

void TZAVLogText::AttachStdout()
{
  if (f_File->IsOpen())
    f_File->Close();
  f_File->AttachFd(STDOUT_FILENO, tfm_Write);
  f_IsStdout = true;
  f_Path.clear();
}

void TZAVLogText::OpenFile(const std::u16string &path)
{
  auto file = std::make_unique<TTextFile>();
  TextFileAppendOrRewriteChecked(*file, UnicodeToSystemCharset(path));
  if (f_File->IsOpen()) {
    f_File->Flush();
    f_File->Close();
  }
  f_File = std::move(file);
  f_IsStdout = false;
  f_Path = path;
}

void TZAVLogText::WriteLineFlush(std::u16string_view text)
{
  WritePrefixedLine(std::string_view(), text);
  Flush();
}

void TZAVLogText::WriteRawLineFlush(std::string_view bytes)
{
  if (f_File->Write(bytes) == 0)
    f_File->Write("\n", 1);
  Flush();
}

void TZAVLogText::WritePrefixedLine(std::string_view prefix, std::u16string_view text)
{
  int err = 0;
  if (!prefix.empty())
    err = f_File->Write(prefix);
  if (err == 0 && !text.empty()) {
    const std::string bytes = f_Converter != nullptr ? f_Converter->UnicodeToAnsi(text)
                                                     : UnicodeToSystemCharset(text);
    err = f_File->Write(bytes);
  }
  if (err == 0)
    f_File->Write("\n", 1);
  f_File->IOResult();  // write errors are not reported: the line is lost
}

void TZAVLogText::Flush()
{
  f_File->Flush();
  f_File->IOResult();
}

void TZAVLogText::Close()
{
  if (f_File->IsOpen()) {
    f_File->Flush();
    f_File->Close();
  }
  f_File->IOResult();
}

void TZAVLogText::Reopen()
{
  if (f_IsStdout) {
    Close();
    AttachStdout();
    return;
  }
  // The new file is opened before the old one is closed: a reopen that
  // fails leaves the log where it was, and the raised error is logged there.
  Flush();
  const std::u16string path = f_Path;
  OpenFile(path);
}

int32_t ZAVDrainLogLines(const std::function<bool(std::u16string &)> &pop,
                         const std::function<void(const std::u16string &)> &write,
                         const std::function<void()> &flush)
{
  int32_t written = 0;
  std::u16string line;
  while (written < ZAVLogDrainBatch && pop(line)) {
    write(line);
    ++written;
  }
  if (written > 0)
    flush();
  return written;
}
