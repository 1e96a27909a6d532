// ForkSafeMutex: a mutex that a fork() never leaves held in the child.
//
// A child of fork() has only the thread that forked; a lock another thread
// held at that instant would stay held there for good, and what it guards
// could be caught mid-change. So every live ForkSafeMutex is taken before
// each fork (once the threads that hold one have let it go), given back in
// the parent, and made anew, unheld, in the child, where what it guards is
// whole. For the locks of the backends that threads other than a device's
// worker take (per-task settings, sessions to drop), which the scheduler's
// own fork handling (core/fork_guard.h) does not know: one of them may be
// shared by several backends and schedulers, and is taken once all the
// same.
//
// A holder must never wait for anything while holding it (a fork waits for
// every holder), and must never fork while holding it.
//
// Threads: any thread may lock and unlock it, as a std::mutex; constructing
// and destroying one takes a process-wide registry lock briefly. On Windows,
// which has no fork(), it is a plain mutex.
#ifndef IDLEWICK_BACKENDS_FORK_SAFE_MUTEX_H_
#define IDLEWICK_BACKENDS_FORK_SAFE_MUTEX_H_

#include <mutex>

namespace idlewick::backends {

class ForkSafeMutex {
 public:
  // Registers the mutex with the fork handlers, installing them at the
  // first. Throws std::system_error when they cannot be installed.
  ForkSafeMutex();
  ~ForkSafeMutex();

  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  friend struct ForkSafeMutexRegistry;

  std::mutex mutex_;
  // The registry's list of live mutexes, guarded by its lock.
  ForkSafeMutex* previous_ = nullptr;
  ForkSafeMutex* next_ = nullptr;
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_FORK_SAFE_MUTEX_H_
