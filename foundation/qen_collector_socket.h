// Input collectors: turn a byte stream that arrives in arbitrary pieces into
// the items their owner waits for (a line, an exact number of bytes copied
// out, a fixed-size block).
//
// A collector never blocks by itself. The owner arms one request, then calls
// Collect whenever its waiter reports the descriptor readable or its timer
// runs; each call reads what the source has now and reports whether the item
// is complete, the stream ended, the source failed, the request timed out or
// a line was too long. Bytes received beyond an item stay buffered for the
// next request.
//
//   TCollectorSocket c(3072);
//   c.Socket = fd;
//   c.ReadLineInPlace(1024, GetTick32());
//   ... on readiness:
//   if (c.Collect(GetTick32()) == colr_Ready) Handle(c.Item, c.ItemLen);
//
// TCollectorBase holds the buffer and the cutting rules and reads through
// ReadData; TCollectorSocket reads a non-blocking socket, TCollectorFile a
// file. A collector belongs to one thread and holds no lock.
#pragma once

#include <cstdint>
#include <string>

#include "qen_exception.h"
#include "qen_fileutils.h"
#include "qen_strbld.h"
#include "qen_types.h"

QEN_DECLARE_EXCEPTION(ECollectorError, Exception);
QEN_DECLARE_EXCEPTION(ECollectorBusy, ECollectorError);
QEN_DECLARE_EXCEPTION(ECollectorSizeTooBig, ECollectorError);
QEN_DECLARE_EXCEPTION(ECollectorExceededStringLength, ECollectorError);
QEN_DECLARE_EXCEPTION(ECollectorInvalidMode, ECollectorError);
QEN_DECLARE_EXCEPTION(ECollectorFileError, ECollectorError);
QEN_DECLARE_EXCEPTION(ECollectorFileNotOpened, ECollectorFileError);
QEN_DECLARE_EXCEPTION(ECollectorFileNameEmpty, ECollectorFileError);

// What a source reports.
enum TCollectorReadResult : uint8_t {
  colrr_OK = 0,     // bytes were read, possibly none
  colrr_EOF = 1,    // the stream has ended
  colrr_Error = 2,  // the source failed
};

// What Collect reports.
enum TCollectorResult : uint8_t {
  colr_None = 0,     // nothing complete yet
  colr_Ready = 1,    // the item is complete
  colr_EOF = 2,      // the stream ended
  colr_Error = 3,    // the source failed
  colr_Timeout = 4,  // the request timed out
  colr_TooLong = 5,  // a line exceeded its limit
};

// The armed request (the value 1 is not used).
enum TCollectorMode : uint8_t {
  colm_Idle = 0,         // only the end of the stream, an error or the timeout end it
  colm_Buffer = 2,       // exactly N bytes copied to the owner's memory
  colm_LineBuilder = 3,  // a line appended to a byte builder
  colm_LineInPlace = 4,  // a line left inside the collector's buffer
  colm_Block = 5,        // exactly N bytes left inside the buffer
};

// What happens to a line longer than its limit.
enum TCollectorTooLongPolicy : uint8_t {
  ctlp_Truncate = 0,  // delivered cut to the limit, the rest up to its LF discarded
  ctlp_Report = 1,    // Collect returns colr_TooLong (the request stays armed)
  ctlp_Raise = 2,     // Collect raises ECollectorExceededStringLength
};

// "Collector got too long string": what owners log for colr_TooLong.
std::u16string CollectorTooLongMessage();

class TCollectorBase {
 public:
  // Bytes allocated beyond BufSize.
  static constexpr Int32 BufferSlack = 32;

  // BufSize up to 127 becomes 128, larger sizes are rounded up to a multiple
  // of 128. Idle, Timeout 0, DefaultTimeout 0, policy ctlp_Truncate, no data.
  explicit TCollectorBase(Int32 bufSize);
  TCollectorBase(const TCollectorBase &) = delete;
  TCollectorBase &operator=(const TCollectorBase &) = delete;
  virtual ~TCollectorBase();

  // Discards every received byte; idle; Eof and DropTailAtEOF cleared;
  // Timeout -1; LastError -1.
  void Reset() noexcept;

  // ---- Arming a request ----
  //
  // Each raises ECollectorBusy "Collector busy" unless Mode is idle. "With
  // timeout": Timeout := DefaultTimeout and, unless that is 0 or -1,
  // StartTick := Now. A size that does not fit the buffer (a line limit
  // above BufSize - 2, a block above BufSize) or a negative size raises
  // ECollectorSizeTooBig "Size too big".

  // A line left in the buffer (Item, ItemLen), with timeout.
  void ReadLineInPlace(Int32 maxLen, TQenTick32 now);
  // The same; Timeout := DefaultTimeout, StartTick unchanged.
  void ReadLineInPlaceKeepStart(Int32 maxLen);
  // ReadLineInPlace, then Collect at once.
  TCollectorResult CollectLineInPlace(Int32 maxLen, TQenTick32 now);
  // Exactly N bytes copied to Target (ResultLen); the timeout state is kept.
  void ReadBuffer(void *target, Int32 n);
  // A block of exactly N bytes left in the buffer (Item), with timeout.
  void ReadBlock(Int32 n, TQenTick32 now);
  // A line appended to Builder (cleared first), with timeout.
  void ReadLineTo(TStringBldA &builder, Int32 maxLen, TQenTick32 now);
  // The same; the timeout state is kept.
  void ReadLineToKeepTimeout(TStringBldA &builder, Int32 maxLen);
  // Nothing expected: only the end of the stream, an error or the timeout.
  void WaitIdle(TQenTick32 now);
  void WaitIdleNow();

  // ---- Working ----

  // Advances the armed request; the result is also kept in LastResult.
  // Raises ECollectorInvalidMode "Collector mode is invalide" for a Mode
  // outside the table, ECollectorExceededStringLength under ctlp_Raise.
  TCollectorResult Collect(TQenTick32 now);
  // -1 when no timeout runs; 0 once expired (Timeout becomes 0); otherwise
  // the milliseconds left.
  Int32 GetRemainingTime(TQenTick32 now) noexcept;
  Int32 GetRemainingTimeNow() noexcept;

  // Reads at most N bytes into P without blocking. N of 0 asks whether the
  // stream is still there without taking anything.
  virtual TCollectorReadResult ReadData(char *p, Int32 n, Int32 &got) = 0;

  // ---- State (the owner reads them; it sets the ones marked so) ----

  char *Buffer = nullptr;             // BufSize + BufferSlack bytes
  void *Target = nullptr;             // destination of colm_Buffer
  char *Item = nullptr;               // result of colm_LineInPlace and colm_Block
  TStringBldA *Builder = nullptr;     // destination of colm_LineBuilder
  Int32 BufSize = 0;                  // usable bytes of Buffer
  Int32 FillEnd = 0;                  // end of the received bytes
  Int32 ScanPos = 0;                  // how far the current line has been examined
  Int32 ItemLen = 0;
  Int32 Pending = 0;                  // received bytes not yet consumed
  Int32 ReadPos = 0;                  // start of the unconsumed bytes
  Int32 BufferDone = 0;               // bytes copied so far by colm_Buffer
  Int32 ResultLen = 0;                // bytes delivered by the last colm_Buffer request
  Int32 Wanted = 0;                   // size requested by colm_Buffer or colm_Block
  Int32 MaxLength = 0;                // limit of the current line request
  Int32 Timeout = 0;                  // ms: -1 none, 0 expired, else running since StartTick
  TQenTick32 StartTick = 0;
  TCollectorMode Mode = colm_Idle;
  bool Eof = false;                   // the source has reported its end
  bool DropTailAtEOF = false;         // owner: discard an unfinished item at the end
  TCollectorResult LastResult = colr_None;
  Int32 LastError = 0;                // the source's error number (-1 after Reset)
  std::u16string ErrorText;           // the source's error text
  TCollectorTooLongPolicy TooLongPolicy = ctlp_Truncate;  // owner
  Int32 DefaultTimeout = 0;           // owner: ms copied into Timeout when arming
  Int64 TotalRead = 0;                // bytes received; the owner may reset it

 private:
  void CheckIdle() const;
  void ArmTimeout(TQenTick32 now) noexcept;
  void ArmLine(Int32 maxLen);
  void Consume(Int32 n) noexcept;
  void Compact() noexcept;
  // How a read into the buffer came out.
  enum TFillResult : uint8_t { fr_Data, fr_Nothing, fr_EOF, fr_Error };
  TFillResult Fill();
  TFillResult ReadCounted(char *p, Int32 n, Int32 &got);
  TFillResult TakeResult(TCollectorReadResult rr, Int32 got) noexcept;
  static TCollectorResult ResultOfFill(TFillResult fr) noexcept;
  TCollectorResult CollectIdle();
  TCollectorResult CollectBuffer();
  TCollectorResult CollectLineBuilder();
  TCollectorResult CollectLineInPlace();
  TCollectorResult CollectBlock();
};

// Reads a non-blocking socket (set Socket before the first Collect).
class TCollectorSocket : public TCollectorBase {
 public:
  explicit TCollectorSocket(Int32 bufSize) : TCollectorBase(bufSize) {}

  // One non-blocking receive with MSG_NOSIGNAL. Bytes -> colrr_OK; would
  // block -> colrr_OK with Got 0; the peer closed or reset the connection ->
  // colrr_EOF (LastError ECONNRESET); another failure -> colrr_Error with
  // LastError and ErrorText. N of 0 probes the connection with a one-byte
  // peek that takes nothing.
  TCollectorReadResult ReadData(char *p, Int32 n, Int32 &got) override;

  Int32 Socket = -1;
};

// Reads a file from its start.
class TCollectorFile : public TCollectorBase {
 public:
  // Raises ECollectorFileNameEmpty "Empty file name" for an empty name and
  // the file layer's open error when the file cannot be opened.
  TCollectorFile(const std::string &fileName, Int32 bufSize);
  ~TCollectorFile() override;

  // One read of up to N bytes: an error -> colrr_Error with LastError and
  // ErrorText; no bytes -> colrr_EOF. Raises ECollectorFileNotOpened
  // "File not opened: \"<name>\"" once the file is closed.
  TCollectorReadResult ReadData(char *p, Int32 n, Int32 &got) override;
  // Closes the file; Opened false, FileName emptied.
  void Close() noexcept;

  std::string FileName;
  bool Opened = false;

 private:
  TBinFile f_File;
};
