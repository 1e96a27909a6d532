// CompletionQueue: the ids of stored results, in the order they were stored,
// for a consumer that completes many pending requests from one thread instead
// of one waiter per id.
//
// Disabled, it keeps nothing and Publish costs one atomic load: the queue
// would otherwise grow for every task of a caller that never takes from it.
// Enable starts recording; Take hands everything recorded so far to the one
// consumer, waiting for an entry; Close wakes that consumer for good and
// stops recording. An entry is published only after its result is stored,
// so a consumer that takes an id can claim its result at once.
//
// A caller that completes a task itself may withdraw its entry, so that the
// consumer does not get it at all; withdrawing every entry before the
// consumer runs leaves it asleep.
//
// Threads: Publish from whoever stores a result; Enable, Take and Close from
// any thread. Every member is thread-safe. Take blocks; call it without any
// lock a worker may need (the Python bindings release the interpreter lock).
// Nothing is promised about entries published while disabled: they are lost.
//
// fork(): the owner calls LockForFork before, then UnlockInParentAfterFork
// in the parent or ResetInChildAfterFork in the child. The child keeps the
// entries recorded and the enabled and closed states as they were; a Take
// that another thread was blocked in does not exist there.
#ifndef IDLEWICK_CORE_COMPLETION_QUEUE_H_
#define IDLEWICK_CORE_COMPLETION_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/task.h"

namespace idlewick {

// One stored result: its task's id and the device whose worker ran it. With
// pieces_ready, instead, the task streams and pieces of its text wait for
// TakePieces (result_store.h says when this is published); such an entry is
// never withdrawn, and always comes before its task's result.
struct Completion {
  std::uint64_t id = 0;
  DeviceId device = DeviceId::kCpu;
  bool pieces_ready = false;
};

class CompletionQueue {
 public:
  CompletionQueue() = default;
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // Starts recording and reopens a closed queue. Entries already recorded
  // stay. Thread-safe.
  void Enable();
  // Stops recording and wakes the consumer; Take then returns what is left
  // and, once that is gone, returns at once with nothing. Thread-safe.
  void Close();
  bool IsEnabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

  // Records one stored result (or, with `pieces_ready`, that pieces of the
  // task's text are waiting) when enabled, waking the consumer; otherwise
  // does nothing. Call after the result or the pieces are in the store. May
  // allocate (std::bad_alloc).
  void Publish(std::uint64_t id, DeviceId device, bool pieces_ready = false);

  // Removes the result entry of `id` if it is recorded and not taken yet;
  // its pieces-ready entries stay. Thread-safe.
  void Withdraw(std::uint64_t id);

  // Moves every recorded entry into `out` (replacing its contents), waiting
  // up to `timeout_ms` for one (after a brief spin, see spin_wait.h); a
  // negative time-out waits without a deadline, zero checks once. Returns
  // false when `out` is empty: time-out, or closed and drained. Blocks.
  // Thread-safe, though one consumer is the intended use: two would each
  // see part of the stream.
  bool Take(std::int64_t timeout_ms, std::vector<Completion>& out);

  // fork() support. LockForFork waits for a Publish, Withdraw or Take in
  // progress to leave the mutex, so that the child inherits the entries
  // whole; the child's mutex and condition variable start afresh, since
  // threads that may have held or waited on them are gone. Allocation-free.
  void LockForFork() noexcept;
  void UnlockInParentAfterFork() noexcept;
  void ResetInChildAfterFork() noexcept;

 private:
  // Relaxed: only a hint that spares disabled publishers the mutex. An entry
  // published around Enable or Close may land on either side of it, which
  // their contracts allow.
  std::atomic<bool> enabled_{false};
  std::mutex mutex_;                 // guards entries_ and closed_; held across fork()
  std::condition_variable ready_;    // waited on with mutex_: entries or closed
  std::vector<Completion> entries_;  // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_
  // Raised under mutex_ with each entry; watched without it by a spinning
  // consumer, who then looks under the mutex. Relaxed: a hint.
  std::atomic<std::uint64_t> publishes_{0};
};

}  // namespace idlewick

#endif  // IDLEWICK_CORE_COMPLETION_QUEUE_H_
