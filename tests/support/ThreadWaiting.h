// Whether a thread of this process is blocked in the kernel (in poll, a read, a condition
// variable): a test that is to wake a wait looks for this first, so the wake-up meets the wait in
// progress instead of coming before it.
#pragma once

#include <sys/types.h>

namespace test_support {

// The calling thread's id, as the kernel knows it.
pid_t this_thread_id();

// True when that thread of this process sleeps in the kernel (state S or D); false when it runs,
// or is gone.
bool thread_is_blocked(pid_t thread);

}  // namespace test_support
