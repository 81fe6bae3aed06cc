// Output buffer of a non-blocking socket for one thread: the same design as
// TAsyncWriter2SocketThreadSafe without lock and without shrinking, plus a
// write of a line with CR LF.
//
// Reset sets LastError to -1 (nothing sent yet); OnSent runs after every
// send that did not fail, also when the kernel took nothing (Sent 0).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TAsyncWriter2SocketThreadUnSafe {
 public:
  using TOnSent = std::function<void(TAsyncWriter2SocketThreadUnSafe *Sender, int32_t Sent)>;

  // Capacity below 256 becomes 256, then rounded up to a multiple of 128.
  explicit TAsyncWriter2SocketThreadUnSafe(int32_t Capacity);
  TAsyncWriter2SocketThreadUnSafe(const TAsyncWriter2SocketThreadUnSafe &) = delete;
  TAsyncWriter2SocketThreadUnSafe &operator=(const TAsyncWriter2SocketThreadUnSafe &) = delete;
  ~TAsyncWriter2SocketThreadUnSafe();

  void Reset();
  // Appends Count bytes; Count below 1 does nothing.
  void Write(const void *Data, int32_t Count);
  // Appends Count bytes and CR LF (room for both made at once); Count below 1
  // writes nothing at all, not even the line end.
  void WriteLn(const void *Data, int32_t Count);
  // One non-blocking send of everything pending; true unless it failed.
  bool Flush();

  int Socket() const { return f_Socket; }
  void SetSocket(int Socket) { f_Socket = Socket; }
  void SetOnSent(TOnSent OnSent) { f_OnSent = std::move(OnSent); }

  int32_t Pending() const { return f_Pending; }
  int32_t PendingAfterSend() const { return f_PendingAfterSend; }
  bool Partial() const { return f_Partial; }
  int32_t LastError() const { return f_LastError; }
  const std::u16string &ErrorText() const { return f_ErrorText; }
  int32_t Capacity() const { return f_Capacity; }
  int32_t HeadGap() const { return f_HeadGap; }
  int32_t FreeTail() const { return f_FreeTail; }

 private:
  void MakeRoom(int32_t Count);

  char *f_Buffer = nullptr;
  char *f_DataStart = nullptr;
  char *f_DataEnd = nullptr;
  int32_t f_HeadGap = 0;
  int32_t f_Capacity = 0;
  int32_t f_FreeTail = 0;
  int32_t f_Pending = 0;
  int32_t f_PendingAfterSend = 0;
  bool f_Partial = false;
  int f_Socket = -1;
  int32_t f_LastError = -1;
  std::u16string f_ErrorText;
  TOnSent f_OnSent;
};
