// The locked queues between the server's threads:
//   TZAVSVCServQueue     the heartbeat's input (records of qen_zav_svc_server_types)
//   TZAVSVCMainQueue     the service thread's work items
// Each keeps its records until a consumer pops them; records still queued
// when the queue is cleared or destroyed are released by its FreeItem.
// Posting never wakes anybody: the caller interrupts the consumer's waiter
// after the push.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qen_fifo_ts.h"
#include "qen_zav_svc_server_types.h"

class TZAVSVCServQueue : public TFifoThreadSafe {
 public:
  static constexpr int32_t DefaultBlockSize = 64;
  explicit TZAVSVCServQueue(int32_t blockSize = DefaultBlockSize) : TFifoThreadSafe(blockSize) {}
  ~TZAVSVCServQueue() override;

  void PushRecord(TZAVSVCNetQueueRecord *rec) { Push(rec); }
  // Up to N records from the head block (see TFifoThreadSafe::PopMany).
  int32_t PopRecords(TZAVSVCNetQueueRecord **dest, int32_t n)
  {
    return PopMany(reinterpret_cast<void **>(dest), n);
  }

 protected:
  void FreeItem(void *item) noexcept override;
};

class TZAVSVCMainQueue : public TFifoThreadSafe {
 public:
  static constexpr int32_t DefaultBlockSize = 32;
  explicit TZAVSVCMainQueue(int32_t blockSize = DefaultBlockSize) : TFifoThreadSafe(blockSize) {}
  ~TZAVSVCMainQueue() override;

  int32_t PopRecords(TZAVSVCMainQueueRec **dest, int32_t n)
  {
    return PopMany(reinterpret_cast<void **>(dest), n);
  }

 protected:
  void FreeItem(void *item) noexcept override;
};

// Posting to the main queue (any thread; the caller interrupts the service
// waiter afterwards).
void MainQueuePostText(TZAVSVCMainQueue &queue, TZAVSVCMainQueueCommand code, TZAVSVCWriteArray lines);
void MainQueuePostCode(TZAVSVCMainQueue &queue, TZAVSVCMainQueueCommand code);
void MainQueuePostCodeText(TZAVSVCMainQueue &queue, TZAVSVCMainQueueCommand code, std::u16string text);
// Code, text, the command context (by its id) and its request id.
void MainQueuePostCommand(TZAVSVCMainQueue &queue, TZAVSVCMainQueueCommand code, std::u16string text,
                          TZAVSVCContextId command, int32_t requestId);
// A reread (code, file) with the record of its end (see f_Done).
void MainQueuePostReread(TZAVSVCMainQueue &queue, TZAVSVCMainQueueCommand code, std::u16string text,
                         std::unique_ptr<TZAVSVCNetQueueRecord> done);
