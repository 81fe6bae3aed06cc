/*
 * Runs a derived class's Execute on a POSIX thread that Start creates with the chosen stack size;
 * ThreadProc swallows any exception and then sets the finished flag, which the destructor reads to
 * choose between joining and detaching.
 */
#include "qen_thread.h"

#include <cerrno>

#include "qen_exception.h"

TQenThread::TQenThread(size_t stackSize) : f_StackSize(stackSize) {}

TQenThread::~TQenThread()
{
  if (f_Started.load() && !f_Joined && f_Finished.load()) {
    pthread_join(f_Thread, nullptr);
    f_Joined = true;
  } else if (f_Started.load() && !f_Joined) {
    pthread_detach(f_Thread);
  }
}

void TQenThread::Start()
{
  if (f_Started.load()) throw Exception("TQenThread.Start: thread already started");
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) throw Exception(u"TQenThread.Start: " + SysErrorMessageU(rc));
  pthread_attr_setstacksize(&attr, f_StackSize);
  // Set before pthread_create and cleared again when it fails, so a failed Start leaves the object
  // startable.
  f_Started.store(true);
  rc = pthread_create(&f_Thread, &attr, &TQenThread::ThreadProc, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    f_Started.store(false);
    throw Exception(u"TQenThread.Start: " + SysErrorMessageU(rc));
  }
}

void TQenThread::Join()
{
  if (!f_Started.load() || f_Joined) return;
  pthread_join(f_Thread, nullptr);
  f_Joined = true;
}

void *TQenThread::ThreadProc(void *arg)
{
  auto *self = static_cast<TQenThread *>(arg);
  try {
    self->Execute();
  } catch (...) {
  }
  self->f_Finished.store(true);
  return nullptr;
}
