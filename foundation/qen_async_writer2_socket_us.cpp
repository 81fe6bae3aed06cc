#include "qen_async_writer2_socket_us.h"

#include <cstdlib>
#include <cstring>

#include "qen_async_writer2_socket.h"
#include "qen_exception.h"
#include "qen_sock.h"

namespace {

inline void PutBytes(char *dest, const void *src, int32_t count)
{
  switch (count) {
    case 1: std::memcpy(dest, src, 1); break;
    case 2: std::memcpy(dest, src, 2); break;
    case 3: std::memcpy(dest, src, 3); break;
    case 4: std::memcpy(dest, src, 4); break;
    case 5: std::memcpy(dest, src, 5); break;
    case 6: std::memcpy(dest, src, 6); break;
    case 7: std::memcpy(dest, src, 7); break;
    case 8: std::memcpy(dest, src, 8); break;
    default: std::memcpy(dest, src, size_t(count)); break;
  }
}

}  // namespace

TAsyncWriter2SocketThreadUnSafe::TAsyncWriter2SocketThreadUnSafe(int32_t Capacity)
{
  f_Capacity = AsyncWriter2::InitialCapacity(Capacity);
  f_Buffer = static_cast<char *>(std::malloc(size_t(f_Capacity)));
  if (f_Buffer == nullptr) throw EOutOfMemory("Out of memory");
  Reset();
}

TAsyncWriter2SocketThreadUnSafe::~TAsyncWriter2SocketThreadUnSafe()
{
  std::free(f_Buffer);
}

void TAsyncWriter2SocketThreadUnSafe::Reset()
{
  f_DataStart = f_DataEnd = f_Buffer;
  f_FreeTail = f_Capacity;
  f_HeadGap = 0;
  f_Pending = 0;
  f_PendingAfterSend = 0;
  f_Partial = false;
  f_LastError = -1;
}

void TAsyncWriter2SocketThreadUnSafe::MakeRoom(int32_t Count)
{
  if (f_FreeTail >= Count) return;
  if (int64_t(f_HeadGap) + f_FreeTail >= Count) {
    std::memmove(f_Buffer, f_DataStart, size_t(f_Pending));
    f_DataStart = f_Buffer;
    f_DataEnd = f_Buffer + f_Pending;
    f_FreeTail += f_HeadGap;
    f_HeadGap = 0;
    return;
  }
  int32_t cap = AsyncWriter2::GrownCapacity(f_Capacity, Count);
  auto *block = static_cast<char *>(std::malloc(size_t(cap)));
  if (block == nullptr) throw EOutOfMemory("Out of memory");
  std::memcpy(block, f_DataStart, size_t(f_Pending));
  std::free(f_Buffer);
  f_Buffer = block;
  f_Capacity = cap;
  f_DataStart = block;
  f_DataEnd = block + f_Pending;
  f_HeadGap = 0;
  f_FreeTail = cap - f_Pending;
}

void TAsyncWriter2SocketThreadUnSafe::Write(const void *Data, int32_t Count)
{
  if (Count < 1) return;
  MakeRoom(Count);
  PutBytes(f_DataEnd, Data, Count);
  f_DataEnd += Count;
  f_FreeTail -= Count;
  f_Pending += Count;
}

void TAsyncWriter2SocketThreadUnSafe::WriteLn(const void *Data, int32_t Count)
{
  if (Count < 1) return;
  if (Count > INT32_MAX - 2) throw EOutOfMemory("Out of memory");
  MakeRoom(Count + 2);
  PutBytes(f_DataEnd, Data, Count);
  f_DataEnd[Count] = '\r';
  f_DataEnd[Count + 1] = '\n';
  f_DataEnd += Count + 2;
  f_FreeTail -= Count + 2;
  f_Pending += Count + 2;
}

bool TAsyncWriter2SocketThreadUnSafe::Flush()
{
  if (f_Pending <= 0) {
    f_Partial = false;
    return true;
  }
  int32_t sent = 0;
  int err = SockSendNB(f_Socket, f_DataStart, f_Pending, 0, sent);
  f_LastError = err;
  if (err != 0) {
    f_ErrorText = SocketErrorText(err, SocketSystemErrorTextU(err));
    return false;
  }
  f_Partial = sent < f_Pending;
  if (sent > 0) {
    f_Pending -= sent;
    if (f_Pending == 0) {
      f_HeadGap = 0;
      f_FreeTail = f_Capacity;
      f_DataStart = f_DataEnd = f_Buffer;
    } else {
      f_DataStart += sent;
      f_HeadGap += sent;
    }
  }
  f_PendingAfterSend = f_Pending;
  if (f_OnSent) f_OnSent(this, sent);
  return true;
}
