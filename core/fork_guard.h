// ForkGuard: keeps every live scheduler usable in the child of fork().
//
// A child has only the thread that forked. Any lock another thread held at
// that instant would stay held there for good, and a lane or a result map
// caught in the middle of a change would be torn. So, around every fork(),
// the guard takes each live scheduler's locks (Scheduler::LockForFork: its
// lanes' producers, dequeue locks, result store with its completion queue,
// and poller), then gives them back in the parent and resets them in the
// child (Scheduler::ResetInChildAfterFork), where every scheduler reads as
// stopped and may be started again.
//
// Preparing waits at most for one enqueue per producer, one dequeue per
// device, one result-store or completion-queue operation and one
// utilization sample to finish. None of those waits for the Python
// interpreter lock (which a forking Python thread holds) or for anything
// else, so it cannot deadlock.
//
// Threads: Register and Unregister from any thread (a scheduler's
// constructor and destructor); they wait while a fork is being prepared.
// The handlers are installed once per process, at the first Register. On
// Windows, which has no fork(), nothing is installed.
#ifndef IDLEWICK_CORE_FORK_GUARD_H_
#define IDLEWICK_CORE_FORK_GUARD_H_

namespace idlewick {

class Scheduler;

class ForkGuard {
 public:
  // Adds a fully built scheduler to those handled around fork(). Throws
  // std::bad_alloc when the handlers or the registry cannot be set up.
  static void Register(Scheduler* scheduler);
  // Removes it; from then on no fork touches it.
  static void Unregister(Scheduler* scheduler) noexcept;

 private:
  static void Prepare() noexcept;
  static void Parent() noexcept;
  static void Child() noexcept;
};

}  // namespace idlewick

#endif  // IDLEWICK_CORE_FORK_GUARD_H_
