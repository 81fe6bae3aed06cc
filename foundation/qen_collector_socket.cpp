#include "qen_collector_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "qen_sock.h"
#include "qen_utf8.h"

namespace {

constexpr char16_t kTooLongText[] = u"Collector got too long string";

// Bytes taken and dropped per call while an idle collector's buffer is full.
constexpr Int32 kIdleDrainSize = 1024;

[[noreturn]] void RaiseBusy()
{
  throw ECollectorBusy(u"Collector busy");
}

[[noreturn]] void RaiseSizeTooBig()
{
  throw ECollectorSizeTooBig(u"Size too big");
}

// What a line over its limit does: False for ctlp_Report (the caller
// returns colr_TooLong), raises for ctlp_Raise, True for ctlp_Truncate (the
// caller cuts the line).
bool CutsTooLong(TCollectorTooLongPolicy policy)
{
  switch (policy) {
    case ctlp_Report:
      return false;
    case ctlp_Raise:
      throw ECollectorExceededStringLength(kTooLongText);
    default:
      return true;
  }
}

} // namespace

std::u16string CollectorTooLongMessage()
{
  return kTooLongText;
}

// ---------------------------------------------------------------------------
// TCollectorBase
// ---------------------------------------------------------------------------

TCollectorBase::TCollectorBase(Int32 bufSize)
{
  Int64 size = bufSize <= 127 ? 128 : (Int64(bufSize) + 127) / 128 * 128;
  if (size + BufferSlack > INT32_MAX)
    RaiseSizeTooBig();
  try {
    Buffer = new char[size_t(size + BufferSlack)];
  } catch (...) {
    ReRaise(u"TCollectorBase.Create: ");
  }
  BufSize = Int32(size);
}

TCollectorBase::~TCollectorBase()
{
  delete[] Buffer;
}

void TCollectorBase::Reset() noexcept
{
  FillEnd = 0;
  ReadPos = 0;
  Pending = 0;
  ScanPos = 0;
  Item = nullptr;
  ItemLen = 0;
  BufferDone = 0;
  Wanted = 0;
  Mode = colm_Idle;
  Eof = false;
  DropTailAtEOF = false;
  Timeout = -1;
  LastError = -1;
}

// ---- Arming ----

void TCollectorBase::CheckIdle() const
{
  if (Mode != colm_Idle)
    RaiseBusy();
}

void TCollectorBase::ArmTimeout(TQenTick32 now) noexcept
{
  Timeout = DefaultTimeout;
  if (Timeout != 0 && Timeout != -1)
    StartTick = now;
}

void TCollectorBase::ArmLine(Int32 maxLen)
{
  CheckIdle();
  // The line and its CR LF must fit the buffer; a negative limit could not
  // be cut to.
  if (maxLen < 0 || maxLen > BufSize - 2)
    RaiseSizeTooBig();
  MaxLength = maxLen;
  ScanPos = ReadPos;
  Item = nullptr;
  ItemLen = 0;
  Mode = colm_LineInPlace;
}

void TCollectorBase::ReadLineInPlace(Int32 maxLen, TQenTick32 now)
{
  ArmLine(maxLen);
  ArmTimeout(now);
}

void TCollectorBase::ReadLineInPlaceKeepStart(Int32 maxLen)
{
  ArmLine(maxLen);
  Timeout = DefaultTimeout;
}

TCollectorResult TCollectorBase::CollectLineInPlace(Int32 maxLen, TQenTick32 now)
{
  ReadLineInPlace(maxLen, now);
  return Collect(now);
}

void TCollectorBase::ReadBuffer(void *target, Int32 n)
{
  CheckIdle();
  Target = target;
  Wanted = n;
  BufferDone = 0;
  ResultLen = 0;
  Mode = colm_Buffer;
}

void TCollectorBase::ReadBlock(Int32 n, TQenTick32 now)
{
  CheckIdle();
  if (n < 0 || n > BufSize)
    RaiseSizeTooBig();
  Wanted = n;
  Item = nullptr;
  ItemLen = 0;
  Mode = colm_Block;
  ArmTimeout(now);
}

void TCollectorBase::ReadLineTo(TStringBldA &builder, Int32 maxLen, TQenTick32 now)
{
  ReadLineToKeepTimeout(builder, maxLen);
  ArmTimeout(now);
}

void TCollectorBase::ReadLineToKeepTimeout(TStringBldA &builder, Int32 maxLen)
{
  CheckIdle();
  StringBldAClear(builder);
  Builder = &builder;
  MaxLength = maxLen;
  Mode = colm_LineBuilder;
}

void TCollectorBase::WaitIdle(TQenTick32 now)
{
  CheckIdle();
  ArmTimeout(now);
}

void TCollectorBase::WaitIdleNow()
{
  WaitIdle(GetTick32());
}

// ---- Working ----

Int32 TCollectorBase::GetRemainingTime(TQenTick32 now) noexcept
{
  if (Timeout < 0)
    return -1;
  if (Timeout == 0)
    return 0;
  TQenTick32 elapsed = TickElapsed(StartTick, now);
  if (elapsed >= TQenTick32(Timeout)) {
    Timeout = 0;
    return 0;
  }
  return Timeout - Int32(elapsed);
}

Int32 TCollectorBase::GetRemainingTimeNow() noexcept
{
  return GetRemainingTime(GetTick32());
}

void TCollectorBase::Consume(Int32 n) noexcept
{
  ReadPos += n;
  if (ReadPos >= FillEnd) {
    ReadPos = 0;
    FillEnd = 0;
  }
  if (ScanPos < ReadPos || FillEnd == 0)
    ScanPos = ReadPos;
  Pending = FillEnd - ReadPos;
}

// Moves the unconsumed bytes to the start of the buffer, so that an item
// always lies in one piece and the whole room is offered to the source.
void TCollectorBase::Compact() noexcept
{
  if (ReadPos == 0)
    return;
  Int32 n = FillEnd - ReadPos;
  if (n > 0)
    std::memmove(Buffer, Buffer + ReadPos, size_t(n));
  ScanPos = ScanPos > ReadPos ? ScanPos - ReadPos : 0;
  FillEnd = n;
  ReadPos = 0;
}

TCollectorBase::TFillResult TCollectorBase::TakeResult(TCollectorReadResult rr, Int32 got) noexcept
{
  switch (rr) {
    case colrr_OK:
      return got > 0 ? fr_Data : fr_Nothing;
    case colrr_EOF:
      Eof = true;
      Mode = colm_Idle;
      Timeout = 0;
      return fr_EOF;
    default:
      Mode = colm_Idle;
      Timeout = 0;
      return fr_Error;
  }
}

// What a request that needs more bytes returns after a Fill without data.
TCollectorResult TCollectorBase::ResultOfFill(TFillResult fr) noexcept
{
  switch (fr) {
    case fr_EOF:
      return colr_EOF;
    case fr_Error:
      return colr_Error;
    default:
      return colr_None;
  }
}

// One read of up to N bytes into P; Got (0 unless the read succeeded, never
// more than N) is added to TotalRead.
TCollectorBase::TFillResult TCollectorBase::ReadCounted(char *p, Int32 n, Int32 &got)
{
  got = 0;
  TCollectorReadResult rr = ReadData(p, n, got);
  if (rr != colrr_OK || got < 0)
    got = 0;
  else if (got > n)
    got = n;
  TotalRead += got;
  return TakeResult(rr, got);
}

// One read into the room after the received bytes.
TCollectorBase::TFillResult TCollectorBase::Fill()
{
  Int32 got;
  TFillResult fr = ReadCounted(Buffer + FillEnd, BufSize - FillEnd, got);
  FillEnd += got;
  Pending = FillEnd - ReadPos;
  return fr;
}

TCollectorResult TCollectorBase::Collect(TQenTick32 now)
{
  LastResult = colr_None;
  TCollectorResult r;
  switch (Mode) {
    case colm_Idle:
      r = CollectIdle();
      break;
    case colm_Buffer:
      r = CollectBuffer();
      break;
    case colm_LineBuilder:
      r = CollectLineBuilder();
      break;
    case colm_LineInPlace:
      r = CollectLineInPlace();
      break;
    case colm_Block:
      r = CollectBlock();
      break;
    default:
      throw ECollectorInvalidMode(u"Collector mode is invalide");
  }
  if (r == colr_None && Timeout >= 0) {
    if (Timeout == 0 || TickElapsed(StartTick, now) >= TQenTick32(Timeout)) {
      Timeout = 0;
      r = colr_Timeout;
    }
  }
  if (r != colr_None && r != colr_TooLong)
    Mode = colm_Idle;
  LastResult = r;
  return r;
}

// Nothing is expected. The source is first asked for zero bytes (is it
// still there?); then what has arrived is taken in, so that a level-
// triggered waiter does not keep reporting the same bytes: kept in the
// buffer for the next request while there is room, dropped once it is full.
TCollectorResult TCollectorBase::CollectIdle()
{
  Int32 got = 0;
  TFillResult fr = TakeResult(ReadData(Buffer + FillEnd, 0, got), 0);
  if (fr == fr_Nothing) {
    Compact();
    if (FillEnd < BufSize) {
      fr = Fill();
    } else {
      char drain[kIdleDrainSize];
      fr = ReadCounted(drain, kIdleDrainSize, got);
    }
  }
  return ResultOfFill(fr);
}

TCollectorResult TCollectorBase::CollectBuffer()
{
  for (;;) {
    Int32 avail = FillEnd - ReadPos;
    Int32 need = Wanted - BufferDone;
    Int32 k = avail < need ? avail : need;
    if (k > 0) {
      std::memcpy(static_cast<char *>(Target) + BufferDone, Buffer + ReadPos, size_t(k));
      BufferDone += k;
      Consume(k);
    }
    if (BufferDone >= Wanted) {
      ResultLen = BufferDone;
      BufferDone = 0;
      Wanted = 0;
      return colr_Ready;
    }
    const TFillResult fr = Fill();
    if (fr == fr_Data)
      continue;
    if (fr != fr_EOF)
      return ResultOfFill(fr);
    if (DropTailAtEOF || BufferDone == 0) {
      BufferDone = 0;
      Wanted = 0;
      return colr_EOF;
    }
    ResultLen = BufferDone;
    BufferDone = 0;
    Wanted = 0;
    return colr_Ready;
  }
}

TCollectorResult TCollectorBase::CollectLineBuilder()
{
  TStringBldA &b = *Builder;
  for (;;) {
    Int32 avail = FillEnd - ReadPos;
    if (avail > 0) {
      const char *p = Buffer + ReadPos;
      const char *lf = FindLF(p, avail);
      Int32 c = lf ? Int32(lf - p) : avail;
      Int32 add = c;
      if (c > 0 && Int64(b.Len) + c > MaxLength) {
        if (!CutsTooLong(TooLongPolicy))
          return colr_TooLong;
        add = MaxLength > b.Len ? MaxLength - b.Len : 0;
      }
      StringBldAAddBuf(b, p, add);
      if (lf) {
        Consume(c + 1);
        StringBldAStripCR(b);
        return colr_Ready;
      }
      Consume(c);
    }
    const TFillResult fr = Fill();
    if (fr == fr_Data)
      continue;
    if (fr != fr_EOF)
      return ResultOfFill(fr);
    if (DropTailAtEOF || b.Len == 0)
      return colr_EOF;
    return colr_Ready;
  }
}

TCollectorResult TCollectorBase::CollectLineInPlace()
{
  for (;;) {
    if (ScanPos < ReadPos)
      ScanPos = ReadPos;
    const char *lf = FindLF(Buffer + ScanPos, FillEnd - ScanPos);
    if (lf) {
      Int32 lfPos = Int32(lf - Buffer);
      Int32 len = lfPos - ReadPos;
      if (len > MaxLength) {
        if (!CutsTooLong(TooLongPolicy))
          return colr_TooLong;
        len = MaxLength;
      }
      Item = Buffer + ReadPos;
      if (len > 0 && Item[len - 1] == '\r')
        --len;
      ItemLen = len;
      Consume(lfPos + 1 - ReadPos);
      return colr_Ready;
    }
    ScanPos = FillEnd;
    if (FillEnd - ReadPos > MaxLength) {
      if (!CutsTooLong(TooLongPolicy))
        return colr_TooLong;
      // Keep the first MaxLength bytes; the rest of the line is dropped as
      // it arrives, up to its LF.
      FillEnd = ReadPos + MaxLength;
      ScanPos = FillEnd;
      Consume(0);
    }
    Compact();
    const TFillResult fr = Fill();
    if (fr == fr_Data)
      continue;
    if (fr != fr_EOF)
      return ResultOfFill(fr);
    Int32 len = FillEnd - ReadPos;
    if (DropTailAtEOF) {
      Consume(len);
      return colr_EOF;
    }
    Item = Buffer + ReadPos;
    Int32 itemLen = len;
    if (itemLen > 0 && Item[itemLen - 1] == '\r')
      --itemLen;
    Consume(len);
    if (itemLen == 0) {
      Item = nullptr;
      return colr_EOF;
    }
    ItemLen = itemLen;
    return colr_Ready;
  }
}

TCollectorResult TCollectorBase::CollectBlock()
{
  for (;;) {
    if (FillEnd - ReadPos >= Wanted) {
      Item = Buffer + ReadPos;
      ItemLen = Wanted;
      Consume(Wanted);
      return colr_Ready;
    }
    Compact();
    const TFillResult fr = Fill();
    if (fr != fr_Data)
      return ResultOfFill(fr);
  }
}

// ---------------------------------------------------------------------------
// TCollectorSocket
// ---------------------------------------------------------------------------

TCollectorReadResult TCollectorSocket::ReadData(char *p, Int32 n, Int32 &got)
{
  got = 0;
  Int32 received = 0;
  int err;
  if (n <= 0) {
    // A receive of zero bytes cannot tell an open connection from a closed
    // one: peek at one byte instead, leaving it where it is.
    char probe;
    err = SockRecvNB(Socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL, received);
    received = 0;
  } else {
    err = SockRecvNB(Socket, p, n, MSG_DONTWAIT | MSG_NOSIGNAL, received);
  }
  LastError = err;
  if (err == 0) {
    got = received;
    return colrr_OK;
  }
  if (err == ECONNRESET)
    return colrr_EOF;
  ErrorText = SysErrorMessageU(err);
  return colrr_Error;
}

// ---------------------------------------------------------------------------
// TCollectorFile
// ---------------------------------------------------------------------------

TCollectorFile::TCollectorFile(const std::string &fileName, Int32 bufSize)
    : TCollectorBase(bufSize)
{
  if (fileName.empty())
    throw ECollectorFileNameEmpty(u"Empty file name");
  FileName = fileName;
  BinFileResetChecked(f_File, fileName, bfm_Read);
  Opened = true;
}

TCollectorFile::~TCollectorFile()
{
  Close();
}

void TCollectorFile::Close() noexcept
{
  if (Opened)
    BinFileClose(f_File);
  Opened = false;
  FileName.clear();
}

TCollectorReadResult TCollectorFile::ReadData(char *p, Int32 n, Int32 &got)
{
  got = 0;
  if (!Opened)
    throw ECollectorFileNotOpened(u"File not opened: \"" + Utf8ToUtf16(FileName) + u"\"");
  // Zero bytes asked: the file is there, its end is found by reading.
  if (n <= 0)
    return colrr_OK;
  Int32 done = 0;
  int err = f_File.Read(p, n, done);
  if (err != 0) {
    LastError = err;
    ErrorText = SysErrorMessageU(err);
    return colrr_Error;
  }
  if (done <= 0)
    return colrr_EOF;
  got = done;
  return colrr_OK;
}
