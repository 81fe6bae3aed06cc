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
// How many allocations fail in a row from that one on (1 by default). It
// counts down to 1 as they fail, so a value above 1 afterwards means the
// Nth was never reached.
extern thread_local int64_t t_FailAllocationRun;

// Whether this build replaced operator new.
bool ZAVReplacedNew() noexcept;
