// The global operator new of the test programs that count or fail
// allocations. Linked only into those programs (see tests/CMakeLists.txt),
// and replaced only where the sanitizer runtime of the build does not define
// it itself (clang's ThreadSanitizer does): there ZAVReplacedNew() is false,
// nothing is counted or failed, and the tests that need it skip.
#pragma once

#include <atomic>
#include <cstdint>

// Allocations made by the whole program so far (a run's own allocations
// are the difference around it).
extern std::atomic<int64_t> g_Allocations;
// The allocation that fails: the Nth on this thread from the moment it is
// set (0: none). It counts down to 0 as allocations are made.
extern thread_local int64_t t_FailAllocationIn;

// Whether this build replaced operator new.
bool ZAVReplacedNew() noexcept;
