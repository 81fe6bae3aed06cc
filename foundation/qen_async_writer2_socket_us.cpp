/*
 * Keeps unsent bytes in one block laid out as HeadGap sent bytes, then Pending bytes from
 * DataStart to DataEnd, then FreeTail free bytes, so HeadGap + Pending + FreeTail always equals
 * Capacity. Write and WriteLn append at DataEnd after MakeRoom, and Flush sends from DataStart and
 * moves it forward.
 */
#include "qen_async_writer2_socket_us.h"

#include <cstdlib>
#include <cstring>

#include "qen_async_writer2_socket.h"
#include "qen_exception.h"
#include "qen_sock.h"

TAsyncWriter2SocketThreadUnSafe::TAsyncWriter2SocketThreadUnSafe(int32_t Capacity)
{
  f_Capacity = AsyncWriter2::InitialCapacity(Capacity);
  f_Buffer = AsyncWriter2::AllocBlock(f_Capacity);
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
  // Slides the pending bytes back over the sent ones before growing; e.g. Capacity 256, HeadGap
  // 100, Pending 50, FreeTail 106, Count 150 compacts to FreeTail 206. The sum is taken in 64 bits
  // so it cannot overflow.
  if (int64_t(f_HeadGap) + f_FreeTail >= Count) {
    std::memmove(f_Buffer, f_DataStart, size_t(f_Pending));
    f_DataStart = f_Buffer;
    f_DataEnd = f_Buffer + f_Pending;
    f_FreeTail += f_HeadGap;
    f_HeadGap = 0;
    return;
  }
  int32_t cap = AsyncWriter2::GrownCapacity(f_Capacity, Count);
  f_Buffer = AsyncWriter2::MoveToNewBlock(f_Buffer, f_DataStart, f_Pending, cap);
  f_Capacity = cap;
  f_DataStart = f_Buffer;
  f_DataEnd = f_Buffer + f_Pending;
  f_HeadGap = 0;
  f_FreeTail = cap - f_Pending;
}

void TAsyncWriter2SocketThreadUnSafe::Write(const void *Data, int32_t Count)
{
  if (Count < 1) return;
  MakeRoom(Count);
  AsyncWriter2::PutBytes(f_DataEnd, Data, Count);
  f_DataEnd += Count;
  f_FreeTail -= Count;
  f_Pending += Count;
}

void TAsyncWriter2SocketThreadUnSafe::WriteLn(const void *Data, int32_t Count)
{
  if (Count < 1) return;
  // Keeps Count + 2 from overflowing int32.
  if (Count > INT32_MAX - 2) throw EOutOfMemory("Out of memory");
  MakeRoom(Count + 2);
  AsyncWriter2::PutBytes(f_DataEnd, Data, Count);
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
  // A failed send leaves the buffer unchanged, so the same bytes are offered again by the next
  // Flush.
  if (err != 0) {
    f_ErrorText = SocketErrorText(err, SocketSystemErrorTextU(err));
    return false;
  }
  f_Partial = sent < f_Pending;
  if (sent > 0) {
    f_Pending -= sent;
    // Once everything is sent, the whole block is free again without a memmove.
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
