#include "zav_replaced_new.h"

#include <cstdlib>
#include <new>

std::atomic<int64_t> g_Allocations{0};
thread_local int64_t t_FailAllocationIn = 0;
thread_local int64_t t_FailAllocationRun = 1;

#ifdef ZAV_NO_REPLACED_NEW

bool ZAVReplacedNew() noexcept { return false; }

#else

bool ZAVReplacedNew() noexcept { return true; }

static void *AllocateOrFail(std::size_t size)
{
  g_Allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_FailAllocationIn > 0 && --t_FailAllocationIn == 0) {
    if (t_FailAllocationRun > 1) {
      --t_FailAllocationRun;
      t_FailAllocationIn = 1;  // the next one fails too
    }
    throw std::bad_alloc();
  }
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void *operator new(std::size_t size) { return AllocateOrFail(size); }
void *operator new[](std::size_t size) { return AllocateOrFail(size); }
// The replaced operator new takes its memory from malloc, so free is the
// matching release (the compiler cannot see the pairing).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

#endif
