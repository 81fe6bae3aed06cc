/*
 * The two queue classes free leftover records as the right type. Each posting function allocates a
 * main-queue record, fills the fields its command uses and passes it to PushMain. If the push
 * throws, PushMain deletes the record and rethrows, so a record ends up either owned by the queue
 * or freed.
 */
#include "qen_zav_svc_queue.h"

#include <utility>

// Cleared here rather than in the base destructor, because virtual calls made there would no
// longer reach this class's FreeItem.
TZAVSVCServQueue::~TZAVSVCServQueue() { Clear(); }

void TZAVSVCServQueue::FreeItem(void *item) noexcept { delete static_cast<TZAVSVCNetQueueRecord *>(item); }

TZAVSVCMainQueue::~TZAVSVCMainQueue() { Clear(); }

void TZAVSVCMainQueue::FreeItem(void *item) noexcept { delete static_cast<TZAVSVCMainQueueRec *>(item); }

namespace {

void PushMain(TZAVSVCMainQueue &queue, TZAVSVCMainQueueRec *rec)
{
  try {
    queue.Push(rec);
  } catch (...) {
    delete rec;
    throw;
  }
}

}  // namespace

void MainQueuePostText(TZAVSVCMainQueue &queue, TZAVSVCMainQueueCommand code, TZAVSVCWriteArray lines)
{
  auto *rec = new TZAVSVCMainQueueRec;
  rec->f_Code = code;
  rec->f_Lines = std::move(lines);
  PushMain(queue, rec);
}

void MainQueuePostCode(TZAVSVCMainQueue &queue, TZAVSVCMainQueueCommand code)
{
  auto *rec = new TZAVSVCMainQueueRec;
  rec->f_Code = code;
  PushMain(queue, rec);
}

void MainQueuePostCodeText(TZAVSVCMainQueue &queue, TZAVSVCMainQueueCommand code, std::u16string text)
{
  auto *rec = new TZAVSVCMainQueueRec;
  rec->f_Code = code;
  rec->f_Text = std::move(text);
  PushMain(queue, rec);
}

void MainQueuePostCommand(TZAVSVCMainQueue &queue, TZAVSVCMainQueueCommand code, std::u16string text,
                          TZAVSVCContextId command, int32_t requestId)
{
  auto *rec = new TZAVSVCMainQueueRec;
  rec->f_Code = code;
  rec->f_Text = std::move(text);
  rec->f_CommandId = command;
  rec->f_RequestId = requestId;
  PushMain(queue, rec);
}

void MainQueuePostReread(TZAVSVCMainQueue &queue, TZAVSVCMainQueueCommand code, std::u16string text,
                         std::unique_ptr<TZAVSVCNetQueueRecord> done)
{
  auto *rec = new TZAVSVCMainQueueRec;
  rec->f_Code = code;
  rec->f_Text = std::move(text);
  // The ids are copied out before done is moved into the record, after which done is empty; done
  // must not be null.
  rec->f_CommandId = done->f_SourceId;
  rec->f_RequestId = done->f_RequestId;
  rec->f_Done = std::move(done);
  PushMain(queue, rec);
}
