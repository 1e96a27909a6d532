// The scheduler: per-device lanes and workers, the claim-once result store,
// routing and telemetry.
//
// Each device (cpu, igpu, dgpu) has a slot with two lock-free lanes (text
// generation in the interactive lane, served first; every other kind in the
// background lane), one worker thread and a borrowed backend. A worker hands
// its device's tasks to the backend one at a time, updates the device's
// statistics, and files the result, which a caller claims by id exactly once.
// A failed result marks the backend degraded, after which routing avoids the
// device until someone clears the flag; nothing is retried.
//
// Threads:
//   * Any thread may enqueue, select, claim, and read telemetry, in any state;
//     enqueueing takes no lock.
//   * Start and Stop may be called from any threads; they are serialised, so
//     concurrent or repeated calls start and join each worker once.
//   * One worker per registered device runs while the scheduler runs. An
//     idle worker sleeps on its slot's semaphore (no timed polling) until an
//     enqueue into either lane, or Stop, signals it. While completions() is
//     enabled, the worker also publishes the id there once the result is
//     stored.
//   * The result store is split into kResultShards shards by id, each with
//     its own mutex and condition variable: a stored result wakes only the
//     waiters of ids in its shard, and claims of different ids rarely meet.
//   * Right after a task a worker watches its lanes for a moment before it
//     sleeps, and a waiter watches its shard as long before it parks
//     (spin_wait.h): a caller that feeds one task at a time pays neither
//     thread's wake-up. An idle worker never spins.
//   * Stop, the destructor and WaitForResult must be called without any lock
//     a worker may need to release a payload (the Python bindings release the
//     interpreter lock around them).
//   * Start and Stop refuse to run on one of the scheduler's own workers (a
//     payload finalizer may call them there): a worker cannot join itself.
//   * Enqueueing costs the same whatever threads enqueued before: each lane
//     keeps its depth in an atomic, and a thread enqueues through a producer
//     token of its own that is handed back for reuse when the thread exits.
//
// fork(): the child has none of the parent's threads. Every scheduler there
// reads as stopped, with its queued tasks and unclaimed results as they were
// at the fork; Stop and the destructor do nothing more, and Start starts new
// workers that serve the queued tasks. A task a worker had taken before the
// fork is finished in the parent only. The locks a child could find held
// are taken around the fork (see ForkGuard in scheduler.cc).
// Lock order: lifecycle_mutex_ -> the poller's own lifecycle lock. A result
// shard's mutex is never held together with any other lock, and never while
// a backend, the poller or a queue is called, or a result is destroyed.
#ifndef IDLEWICK_CORE_SCHEDULER_H_
#define IDLEWICK_CORE_SCHEDULER_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <concurrentqueue/concurrentqueue.h>
#include <concurrentqueue/lightweightsemaphore.h>

#include "core/backend.h"
#include "core/completion_queue.h"
#include "core/routing.h"
#include "core/scoring_weights.h"
#include "core/task.h"
#include "core/telemetry.h"
#include "hw/hw_poller.h"

namespace idlewick {

// False for text generation, true for every other kind; callers pass it to the
// enqueue operations to choose the lane.
constexpr bool IsBackgroundKind(TaskKind kind) noexcept {
  return kind != TaskKind::kTextGeneration;
}

// Slot 1 for kIgpu, 2 for kDgpu, 0 for every other value.
constexpr std::size_t SlotFor(DeviceId device) noexcept {
  switch (device) {
    case DeviceId::kIgpu:
      return 1;
    case DeviceId::kDgpu:
      return 2;
    default:
      return 0;
  }
}

struct DeviceSlot {
  IBackend* backend = nullptr;  // not owned; written only before the first Start
  moodycamel::ConcurrentQueue<Task> interactive_queue;  // text generation
  moodycamel::ConcurrentQueue<Task> background_queue;   // other kinds
  // Tasks in each lane: raised before a task goes in, lowered after the
  // worker took one out, so it never wraps below zero. Relaxed: readers
  // (routing, telemetry) want an approximate figure, and counting here costs
  // one uncontended add instead of a walk over every producer of the lane.
  std::atomic<std::uint64_t> interactive_depth{0};
  std::atomic<std::uint64_t> background_depth{0};
  // Held by the worker while it takes a task out, and by fork() preparation,
  // so that a child never inherits a lane in the middle of a dequeue. Never
  // held while anything else is locked or while a payload is released.
  std::mutex dequeue_mutex;
  // One count per enqueue into either lane, plus one per Stop; the worker
  // always looks at both lanes before it sleeps here, so a count is a hint
  // that can never be lost, and a stale one costs a single empty pass.
  // signal/wait release/acquire: a woken worker sees the task that was
  // enqueued before the signal. No spinning of its own: the worker spins
  // (SpinUntil) only right after a task, never after an empty pass.
  moodycamel::LightweightSemaphore work_available{0, 0};
  std::thread worker;  // guarded by the scheduler's lifecycle_mutex_
  // Statistics: the slot's worker is the only writer; anyone reads them
  // without a lock. Sequentially consistent operations: a caller that claims
  // a result (through the result store's mutex) then sees the counts that
  // include it, and the cost is nothing next to a backend call.
  std::atomic<double> historical_latency_ms{0.0};  // 0.0 = no history yet
  std::atomic<std::uint64_t> completed_count{0};
  std::atomic<std::uint64_t> failed_count{0};
  std::atomic<std::uint64_t> in_flight{0};  // 1 while inside Submit
};

class Scheduler {
 public:
  // Takes the poller over (it may be empty: every utilization then reads 0.0).
  // Starts no thread.
  // Throws std::bad_alloc when the process cannot register it.
  explicit Scheduler(std::unique_ptr<HwPoller> poller,
                     ScoringWeights weights = {});
  // Stops as Stop does, then discards unclaimed results, queued tasks and the
  // poller. Backends are not touched.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Puts the backend into the slot of its device(), replacing (not
  // destroying) any earlier one; null is ignored. Call before the first Start.
  void RegisterBackend(IBackend* backend) noexcept;

  // Starts the poller if it is not running, then one worker per registered
  // device. Does nothing while running. Throws std::system_error if a thread
  // cannot be created, and std::logic_error (changing nothing) when called
  // on one of this scheduler's own workers.
  void Start();
  // Clears the running flag, joins the workers (each finishes the task in
  // hand), then stops the poller. Queued tasks stay queued. Blocks. Throws
  // std::logic_error (changing nothing) when called on one of this
  // scheduler's own workers, which could never be joined.
  void Stop();
  bool IsRunning() const noexcept;

  // Routes the task (SelectDevice of its kind) into the chosen device's
  // background lane if `background`, else its interactive lane, and returns
  // its id. Lock-free. Throws std::bad_alloc if the lane cannot grow; the
  // task is then not queued.
  std::uint64_t EnqueueTask(Task task, bool background);
  // As EnqueueTask, but onto `device` when that device is eligible for the
  // task's kind, however busy it is; otherwise routed as EnqueueTask routes.
  std::uint64_t EnqueueTaskOnDevice(Task task, bool background, DeviceId device);

  // The eligible device with the best load; kCpu when none is eligible.
  // Changes nothing; allocation-free.
  DeviceId SelectDevice(TaskKind kind) const;
  // One device's load now; reads the poller's latest sample once.
  DeviceLoad GatherLoad(DeviceId device) const;

  // Claims the result for `id` into `out` and returns true, or returns false
  // with `out` untouched when none is stored. A result is handed out once.
  bool TryGetResult(std::uint64_t id, TaskResult& out);
  // As TryGetResult, waiting up to `timeout_ms` for the result to be filed.
  // A time-out of 0 or less checks once; one too large for the clock waits
  // without a deadline. Blocks. With `spin`, watches for the result briefly
  // before parking (see above); a caller that waits in slices passes false
  // after the first one.
  bool WaitForResult(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out,
                     bool spin = true);
  // Waits as WaitForResult does until the result for `id` is stored, but
  // leaves it stored, for a caller that completes it itself: a result
  // stored while this waits is not published on the completion queue, and
  // one published before is withdrawn once seen, if not taken yet. True
  // once the result is stored; false on time-out, and at once (or as soon
  // as it happens) when the completion queue is not enabled or is closed by
  // CloseCompletions. Blocks.
  bool WaitUntilStored(std::uint64_t id, std::int64_t timeout_ms, bool spin = true);
  // As WaitUntilStored, and claims the result as WaitForResult does.
  bool ClaimWhenStored(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out,
                       bool spin = true);
  // As WaitUntilStored, but never parks: watches for the result for at most
  // the spin budget (none when spinning is unwelcome, see spin_wait.h). For
  // a caller that must not block, such as an event loop.
  bool WatchUntilStored(std::uint64_t id);

  TelemetrySnapshot GetTelemetry() const;

  // Files a result under its own id, replacing (and discarding) any result
  // stored there, and wakes the waiters of that id. Used by the workers.
  void StoreResult(TaskResult result);

  // Where the workers publish each result they store, for a consumer that
  // completes many requests from one thread. Disabled until enabled.
  CompletionQueue& completions() noexcept { return completions_; }
  // Closes the completion queue and releases every WaitUntilStored.
  void CloseCompletions();

  // Approximate number of tasks queued on the device (both lanes).
  std::uint64_t QueueDepth(DeviceId device) const noexcept;

  // The result store's shards; the shard of an id is id % kResultShards, so
  // consecutive ids, which concurrent callers hold, never share one.
  static constexpr std::size_t kResultShards = 64;

 private:
  void WorkerLoop(DeviceId device);
  bool IsEligible(const DeviceSlot& slot, TaskKind kind) const;
  // The device's figure in the poller's latest sample; 0.0 without a poller.
  double UtilizationOf(DeviceId device) const;
  void Enqueue(DeviceSlot& slot, Task task, bool background);
  // Moves the next task (interactive lane first) into `task`; false when
  // both lanes are empty.
  bool TakeTask(DeviceSlot& slot, Task& task);
  void FillTelemetry(DeviceTelemetry& record, const DeviceSlot& slot,
                     DeviceId device) const;
  void StopLocked();
  // Throws std::logic_error naming `operation` on one of this scheduler's
  // workers.
  void RefuseOnOwnWorker(const char* operation) const;
  // fork() support, run by ForkGuard with every scheduler's locks in turn.
  void LockForFork() noexcept;
  void UnlockInParentAfterFork() noexcept;
  void ResetInChildAfterFork() noexcept;
  friend class ForkGuard;

  // Process-wide and never reused: names this scheduler's lanes in the
  // enqueueing threads' producer-token caches.
  const std::uint64_t uid_;
  std::unique_ptr<HwPoller> poller_;
  const ScoringWeights weights_;
  std::array<DeviceSlot, 3> slots_;  // index = SlotFor(device)
  // Serialises Start, Stop and the destructor and guards the worker handles.
  // Held while joining: workers never take it.
  std::mutex lifecycle_mutex_;
  // Changed only under lifecycle_mutex_, read by the workers once per pass.
  // Stop lowers it before signalling the slots' semaphores, whose
  // release/acquire pair makes a woken worker see it lowered.
  std::atomic<bool> running_{false};
  // One cache line apart, so that shards in use by different threads do not
  // slow each other down.
  struct alignas(64) ResultShard {
    std::mutex mutex;                     // guards results and self_completed
    std::condition_variable result_ready;  // waited on with mutex
    std::unordered_map<std::uint64_t, TaskResult> results;
    // Ids with a caller in WhileMarked (who completes the task itself), once
    // per such caller.
    std::vector<std::uint64_t> self_completed;
    // Raised under mutex by every store; watched without it by spinning
    // waiters, who then look under the mutex. Relaxed: only a hint to look.
    std::atomic<std::uint64_t> stores{0};
  };
  ResultShard& ShardOf(std::uint64_t id) noexcept { return shards_[id % kResultShards]; }
  // StoreResult, and with `publish_as` the worker's publication of the result
  // on the completion queue.
  void Store(TaskResult result, const DeviceId* publish_as);
  // With `lock` held on shard.mutex: true at once when done(); otherwise,
  // for a positive time-out, spins briefly (with `spin`) for a store into
  // the shard, then waits on result_ready until done() or the time-out (none
  // when it is too large for the clock). Returns done().
  template <typename Done>
  bool WaitInShard(ResultShard& shard, std::unique_lock<std::mutex>& lock,
                   std::int64_t timeout_ms, bool spin, Done done);
  // With `lock` held on shard.mutex: spins without it (spin_wait.h) until
  // something is stored into the shard or the budget is spent.
  static void WatchShard(ResultShard& shard, std::unique_lock<std::mutex>& lock);
  // Marks `id` as waited for, so that Store does not publish it, while
  // wait(shard, lock, stored) runs with the shard's mutex held. Then, when
  // the result is stored, claims it into `claim` (unless null) and withdraws
  // its completion entry; returns whether it was stored. Neither marks nor
  // waits when it is stored already, when !wait_at_all, or when the
  // completion queue is disabled.
  template <typename Wait>
  bool WhileMarked(std::uint64_t id, bool wait_at_all, Wait wait, TaskResult* claim);
  // The wait of WaitUntilStored and ClaimWhenStored, for WhileMarked.
  auto MarkedWait(std::int64_t timeout_ms, bool spin);
  std::array<ResultShard, kResultShards> shards_;
  CompletionQueue completions_;  // thread-safe on its own; filled by the workers
};

}  // namespace idlewick

#endif  // IDLEWICK_CORE_SCHEDULER_H_
