// ResultStore: the claim-once store of task results, each kept with the
// device that served it, and the waits on it.
//
// Protocol (who may take a result, and when the consumer hears of it):
//   * Store files a result under its id, replacing any result stored there,
//     and, while the completion queue is enabled, publishes the id once on
//     it, with the device, unless a waiter has marked the id (below).
//     Publishing happens under the shard's mutex after the result is in, so
//     that whoever takes the entry can claim the result at once, and whoever
//     finds the result stored and withdraws the entry finds it recorded.
//   * A result is handed out once: TryGetResult, WaitForResult and
//     ClaimWhenStored remove it, and of several claimers exactly one gets it.
//   * A caller that completes a task itself (WaitUntilStored,
//     ClaimWhenStored, WatchUntilStored) marks the id while it waits, so a
//     result stored meanwhile is not published; one published before it
//     looked is withdrawn once it sees it stored (if not taken yet). Either
//     way the completion queue's consumer never hears of a result such a
//     caller reported as stored. Marks are only made while the completion
//     queue is enabled; closing it releases every marked wait.
//
// Threads: every member is thread-safe. The waits block (see each); call
// them without any lock a worker may need to release a payload (the Python
// bindings release the interpreter lock). The store is split into kShards
// shards by id, each with its own mutex and condition variable: a stored
// result wakes only the waiters of ids in its shard, and claims of
// different ids rarely meet. Right after a task a waiter watches its shard
// for a moment before it parks (spin_wait.h).
//
// Lock order: a shard's mutex, then the completion queue's. A shard's mutex
// is never held with any other lock, nor while a result is destroyed:
// displaced and claimed results are released after it is unlocked.
//
// Failures: Store may throw std::bad_alloc (the map or the queue cannot
// grow); a claim that finds nothing returns false and leaves `out` alone.
#ifndef IDLEWICK_CORE_RESULT_STORE_H_
#define IDLEWICK_CORE_RESULT_STORE_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/completion_queue.h"
#include "core/task.h"

namespace idlewick {

class ResultStore {
 public:
  // The shard of an id is id % kShards, so consecutive ids, which
  // concurrent callers hold, never share one.
  static constexpr std::size_t kShards = 64;

  ResultStore() = default;
  ResultStore(const ResultStore&) = delete;
  ResultStore& operator=(const ResultStore&) = delete;

  // Files `result` under its own id with the device that served it,
  // publishes it (see above) and wakes the waiters of its shard. A result
  // it replaces is released outside the lock.
  void Store(TaskResult result, DeviceId device);

  // Claims the result for `id` into `out` (and its device into `*device`
  // unless null) and returns true, or returns false with both untouched.
  bool TryGetResult(std::uint64_t id, TaskResult& out, DeviceId* device = nullptr);
  // As TryGetResult, waiting up to `timeout_ms` for the result to be filed.
  // A time-out of 0 or less checks once; one too large for the clock waits
  // without a deadline. With `spin`, watches for the result briefly before
  // parking; a caller that waits in slices passes false after the first.
  bool WaitForResult(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out, bool spin,
                     DeviceId* device = nullptr);
  // Waits as WaitForResult does, with the id marked, until the result is
  // stored, and leaves it stored. True once stored; false on time-out, and
  // at once (or as soon as it happens) when the completion queue is not
  // enabled or is closed by CloseCompletions.
  bool WaitUntilStored(std::uint64_t id, std::int64_t timeout_ms, bool spin);
  // As WaitUntilStored, and claims the result as WaitForResult does.
  bool ClaimWhenStored(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out, bool spin,
                       DeviceId* device = nullptr);
  // As WaitUntilStored, but never parks: watches for the result for at most
  // the spin budget (none when spinning is unwelcome, see spin_wait.h).
  bool WatchUntilStored(std::uint64_t id);

  // Where stored results are published; disabled until enabled.
  CompletionQueue& completions() noexcept { return completions_; }
  // Closes the completion queue and releases every marked wait.
  void CloseCompletions();

  // fork() support: LockForFork takes every shard's mutex, then the
  // completion queue's (waiting for the operations in progress); the child
  // keeps the results and queue entries and drops the marks, whose waiters
  // are gone. Allocation-free.
  void LockForFork() noexcept;
  void UnlockInParentAfterFork() noexcept;
  void ResetInChildAfterFork() noexcept;

 private:
  struct Entry {
    TaskResult result;
    DeviceId device = kNoDevice;
  };
  // One cache line apart, so that shards in use by different threads do not
  // slow each other down.
  struct alignas(64) Shard {
    std::mutex mutex;                      // guards results and marked
    std::condition_variable result_ready;  // waited on with mutex
    std::unordered_map<std::uint64_t, Entry> results;
    // Ids with a caller in WhileMarked, once per such caller.
    std::vector<std::uint64_t> marked;
    // Raised under mutex by every store; watched without it by spinning
    // waiters, who then look under the mutex. Relaxed: only a hint to look.
    std::atomic<std::uint64_t> stores{0};
  };
  using Claimed = std::unordered_map<std::uint64_t, Entry>::node_type;

  Shard& ShardOf(std::uint64_t id) noexcept { return shards_[id % kShards]; }
  // Moves a claimed entry out to the caller; whatever `out` held before is
  // released here, outside the lock.
  static void HandOut(Claimed& claimed, TaskResult& out, DeviceId* device);
  // With `lock` held on shard.mutex: true at once when done(); otherwise,
  // for a positive time-out, spins briefly (with `spin`) for a store into
  // the shard, then waits on result_ready until done() or the time-out (none
  // when it is too large for the clock). Returns done().
  template <typename Done>
  static bool WaitInShard(Shard& shard, std::unique_lock<std::mutex>& lock, std::int64_t timeout_ms,
                          bool spin, Done done);
  // With `lock` held on shard.mutex: spins without it (spin_wait.h) until
  // something is stored into the shard or the budget is spent.
  static void WatchShard(Shard& shard, std::unique_lock<std::mutex>& lock);
  // Marks `id`, so that Store does not publish it, while
  // wait(shard, lock, stored) runs with the shard's mutex held. Then, when
  // the result is stored, claims it (when `claim` is set) and withdraws its
  // completion entry; returns whether it was stored. Neither marks nor waits
  // when it is stored already, when !wait_at_all, or when the completion
  // queue is disabled.
  template <typename Wait>
  bool WhileMarked(std::uint64_t id, bool wait_at_all, Wait wait, TaskResult* claim,
                   DeviceId* device);
  // The wait of WaitUntilStored and ClaimWhenStored, for WhileMarked.
  auto MarkedWait(std::int64_t timeout_ms, bool spin);

  std::array<Shard, kShards> shards_;
  CompletionQueue completions_;  // thread-safe on its own; filled by Store
};

}  // namespace idlewick

#endif  // IDLEWICK_CORE_RESULT_STORE_H_
