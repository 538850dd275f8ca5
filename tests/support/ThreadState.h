#pragma once
// Waiting on what a thread of this test program is doing instead of sleeping:
// a test that must see another thread held back (a writer at a lock, a caller
// that waits for a callback) waits until the kernel shows that thread asleep.
#include <sys/types.h>


namespace fixture {

// The calling thread's kernel id.
pid_t CurrentTid();
// True when thread tid of this process sleeps in the kernel (state S or D);
// false while it runs, or once it is gone.
bool ThreadAsleep(pid_t tid);

}  // namespace fixture
