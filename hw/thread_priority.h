// The operating system's lowest priority for the calling thread, for the
// threads that run background compute: they then give way at once to any
// other program that wants a processor, even between two of the poller's
// samples.
//
// Linux: SCHED_IDLE. Threads the lowered thread creates afterwards inherit it
// (pthread_create's default), which is how a library's compute threads
// started from it (llama.cpp's) run at idle priority too. An unprivileged
// thread cannot leave SCHED_IDLE again, so only threads that run nothing
// else are lowered.
// Windows: THREAD_PRIORITY_IDLE, and EcoQoS (execution-speed power
// throttling) where the system offers it (Windows 11); created threads
// start at normal priority there.
#ifndef IDLEWICK_HW_THREAD_PRIORITY_H_
#define IDLEWICK_HW_THREAD_PRIORITY_H_

namespace idlewick {

// True when the system accepted the idle priority for the calling thread.
bool LowerCurrentThreadToIdle() noexcept;
// True while the calling thread runs at the idle priority (for tests and
// diagnostics).
bool CurrentThreadIsIdlePriority() noexcept;

}  // namespace idlewick

#endif  // IDLEWICK_HW_THREAD_PRIORITY_H_
