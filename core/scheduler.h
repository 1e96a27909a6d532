// The scheduler: per-device lanes and workers, with their lifecycle; the
// claim-once result store (result_store.h), routing (routing.h) and
// telemetry (telemetry.h) sit beside it.
//
// Each device (cpu, igpu, dgpu) has a slot with two lock-free lanes (text
// generation in the interactive lane, served first; every other kind in the
// background lane, unless its options ask for the interactive one), one
// worker thread and a borrowed backend; what a pause holds, what runs at
// idle priority and which pauses routing avoids follow the lane a task is
// in, not its kind. A worker hands its device's tasks to the backend one
// at a time (IBackend::Run, with a TaskControl through which the backend
// sees a cancel or a deadline and streams its text), updates the device's
// statistics, and files the result with its device, which a caller claims
// by id exactly once. A result with kFailed marks the backend degraded,
// after which routing avoids the device until Readmit (or the backend
// itself) clears the flag; kRejected fails the task alone. Nothing is
// retried.
//
// A task may be cancelled (Cancel) and may carry options (TaskOptions, given
// to EnqueueAdmitted): a deadline, past which it fails with kRejected
// without running or is stopped while running, and streaming, which keeps
// its pieces of text for TakePieces. How a cancel reaches a task and how
// pieces reach the consumer is the protocol of result_store.h. A device may
// be given a queue limit (SetMaxQueued), which Admit enforces.
//
// Threads:
//   * Any thread may enqueue, select, claim, and read telemetry, in any state.
//   * An enqueue takes no lock of the scheduler's. Routing it reads the
//     poller's latest sample once, when two or more devices are eligible
//     (HwPoller::Latest says what that costs). Putting it into its lane
//     borrows the calling thread's producer of that lane with one atomic
//     exchange (producer_pool.h): it waits only while another thread that
//     shares that producer enqueues through it at the same instant, or while
//     a fork() is being prepared. Waking a sleeping worker is one semaphore
//     signal. While the device is paused, an interactive enqueue also takes
//     the device's pause lock for a moment, to wake a background task held
//     inside a backend that serves one task at a time: it goes on to its
//     end, so that the interactive task is not held behind it.
//   * Within one lane, a thread's tasks are served in the order it enqueued
//     them; tasks of different threads have no promised order.
//   * Start and Stop may be called from any threads; they are serialised, so
//     concurrent or repeated calls start and join each worker once.
//   * One worker per registered device runs while the scheduler runs. An
//     idle worker sleeps on its slot's semaphore (no timed polling) until an
//     enqueue into either lane, or Stop, signals it. While completions() is
//     enabled, every stored result is published there once (see
//     result_store.h for when a waiter keeps it off).
//   * Right after a task a worker watches its lanes for a moment before it
//     sleeps, and a waiter watches for its result as long before it parks
//     (spin_wait.h): a caller that feeds one task at a time pays neither
//     thread's wake-up. An idle worker never spins.
//   * Stop, the destructor and the waits must be called without any lock a
//     worker may need to release a payload (the Python bindings release the
//     interpreter lock around them).
//   * Start and Stop refuse to run on one of the scheduler's own workers (a
//     payload finalizer may call them there): a worker cannot join itself.
//   * Thread history costs nothing: each lane keeps its depth in an atomic
//     and has a bounded set of producers that threads borrow, so threads
//     that enqueued and exited leave nothing behind for later enqueues,
//     dequeues or selections.
//
// fork(): the child has none of the parent's threads. Every scheduler there
// reads as stopped, with its queued tasks, unclaimed results and completion
// entries as they were at the fork; Stop and the destructor do nothing more,
// and Start starts new workers that serve the queued tasks. A task a worker
// had taken before the fork is finished in the parent only. The locks a
// child could find held are taken around the fork (fork_guard.h).
// Lock order: lifecycle_mutex_ -> the poller's own lifecycle lock. The
// result store's locks are never held with any other lock but the
// completion queue's (result_store.h).
#ifndef IDLEWICK_CORE_SCHEDULER_H_
#define IDLEWICK_CORE_SCHEDULER_H_

#include <concurrentqueue/concurrentqueue.h>
#include <concurrentqueue/lightweightsemaphore.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/backend.h"
#include "core/completion_queue.h"
#include "core/deadline_timer.h"
#include "core/owner_policy.h"
#include "core/producer_pool.h"
#include "core/result_store.h"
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

// The lane a task enqueued with `options` goes to: its kind's, unless the
// options ask for the interactive one.
constexpr bool InBackgroundLane(TaskKind kind, const TaskOptions& options) noexcept {
  return IsBackgroundKind(kind) && !options.interactive;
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

class WorkerControl;  // worker.cc: what a worker lends a backend for a task
class IdleRunner;     // idle_runner.h: a worker's thread for background compute

struct DeviceSlot {
  IBackend* backend = nullptr;  // not owned; written only before the first Start
  // Text generation and tasks enqueued as interactive; every other task.
  moodycamel::ConcurrentQueue<Task> interactive_queue;
  moodycamel::ConcurrentQueue<Task> background_queue;
  // Every enqueue goes through these. Declared after the lanes, so that
  // their producer tokens are gone before the lanes they write into.
  ProducerPool interactive_producers{interactive_queue};
  ProducerPool background_producers{background_queue};
  // Tasks in each lane: raised before a task goes in, lowered after the
  // worker took one out, so it never wraps below zero. Relaxed: readers
  // (routing, telemetry) want an approximate figure, and counting here costs
  // one uncontended add instead of a walk over every producer of the lane.
  std::atomic<std::uint64_t> interactive_depth{0};
  std::atomic<std::uint64_t> background_depth{0};
  // Held by the worker while it takes a task out, and by fork() preparation,
  // so that a child never inherits a lane in the middle of a dequeue. Never
  // held while anything else is locked or while a payload is released.
  // (Enqueues are kept out of a fork by the producer pools.)
  std::mutex dequeue_mutex;
  // One count per enqueue into either lane, plus one per Stop; the worker
  // always looks at both lanes before it sleeps here, so a count is a hint
  // that can never be lost, and a stale one costs a single empty pass.
  // signal/wait release/acquire: a woken worker sees the task that was
  // enqueued before the signal. No spinning of its own: the worker spins
  // (SpinUntil) only right after a task, never after an empty pass.
  moodycamel::LightweightSemaphore work_available{0, 0};
  std::thread worker;  // guarded by the scheduler's lifecycle_mutex_
  // Statistics: the slot's worker is the only writer (the deadline timer
  // also adds to the failure counts, by atomic adds); anyone reads them
  // without a lock. Sequentially consistent operations: a caller that claims
  // a result (through the result store's mutex) then sees the counts that
  // include it, and the cost is nothing next to a backend call.
  std::atomic<double> historical_latency_ms{0.0};  // 0.0 = no history yet
  std::atomic<std::uint64_t> completed_count{0};
  std::atomic<std::uint64_t> failed_count{0};  // kFailed and kRejected
  std::atomic<std::uint64_t> in_flight{0};  // tasks its backend holds started
  // Tasks dropped for a cancel (queued or running), and results rejected.
  std::atomic<std::uint64_t> cancelled_count{0};
  std::atomic<std::uint64_t> rejected_count{0};
  // Why background work here is held (Scheduler::kPaused* bits); 0 while it
  // runs. Set and cleared by read-modify-writes from the poller's thread
  // (owner, user) and from callers (by hand). A worker reads it before each
  // take and step; a resume signals work_available, whose release/acquire
  // pair makes the woken worker see the cleared bits.
  std::atomic<std::uint32_t> paused_by{0};
  // The reading behind the owner's pause; written by the poller's thread,
  // read by GetOwnerState. Relaxed: a figure for display.
  std::atomic<double> owner_busy_pct{0.0};
  std::atomic<std::uint64_t> pauses{0};  // times paused_by left 0; relaxed
  // A task held inside its backend (WaitWhilePaused) waits here for a
  // resume, a cancel or a stop; whoever causes one notifies under the mutex.
  std::mutex pause_mutex;
  std::condition_variable pause_changed;
};


class Scheduler {
 public:
  // Takes the poller over (it may be empty: every utilization then reads 0.0).
  // Starts no thread.
  // Throws std::bad_alloc when the process cannot register it.
  explicit Scheduler(std::unique_ptr<HwPoller> poller, ScoringWeights weights = {});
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

  // Routes the task (SelectDevice of its kind and lane) into the chosen device's
  // background lane if `background`, else its interactive lane, and returns
  // its id. Takes no lock of the scheduler's (see above for when it waits).
  // Throws std::bad_alloc if the lane cannot grow; the task is then not
  // queued.
  std::uint64_t EnqueueTask(Task task, bool background);
  // As EnqueueTask, but onto `device` when that device is eligible for the
  // task's kind, however busy it is; otherwise routed as EnqueueTask routes.
  std::uint64_t EnqueueTaskOnDevice(Task task, bool background, DeviceId device);

  // The device a task of `kind` would go to now (`pinned` when it is
  // eligible, else routed as EnqueueTask routes, for the interactive lane
  // when `interactive`, else for its kind's), or nullopt when that
  // device already holds MaxQueued() live tasks or more (tasks queued
  // through EnqueueAdmitted and since cancelled or expired do not count);
  // `full`, unless null, then names it. Changes nothing. The limit is read
  // against an approximate depth with no reservation: threads admitted at
  // once onto one device may overshoot it by one task each.
  std::optional<DeviceId> Admit(TaskKind kind, std::optional<DeviceId> pinned,
                                DeviceId* full = nullptr, bool interactive = false) const;
  // Files `options` under the task's id when they ask for anything or a
  // queue limit is set, then queues the task onto `device` (in the lane of
  // its kind, or the interactive one when the options say so), however busy
  // or degraded it is; pass the device Admit chose for the same lane.
  // Returns its id. A deadline is handed to the deadline timer, which fails
  // the task at that moment if it is still queued then, wherever it waits
  // (deadline_timer.h). Takes a lock only to file options and a deadline.
  // Throws std::bad_alloc as EnqueueTask does (or std::system_error when
  // the timer's thread cannot start), with nothing filed or queued.
  std::uint64_t EnqueueAdmitted(Task task, DeviceId device, const TaskOptions& options = {});
  // The queue limit per device that Admit enforces; 0 (the default): none.
  // Thread-safe; tasks queued already stay.
  void SetMaxQueued(std::uint64_t limit) noexcept;
  std::uint64_t MaxQueued() const noexcept;

  // Cancels the task `id`. True when its result was not stored: it will
  // never have one, nothing is published for it, and the device that drops
  // it counts it in cancelled_count. A queued task is dropped when its
  // worker takes it out, never reaching its backend (IBackend::Discard
  // tells the backend); a running one is asked to stop (TaskControl) and its
  // result is dropped. False when its result is stored (claim it as usual)
  // or being filed at this moment (claim it as usual once it is), and also
  // when the scheduler holds no task at all (nothing queued or running): the
  // id was then never enqueued or its result was already claimed, and
  // nothing is kept. A cancel of such an id while other tasks are queued or
  // running cannot be told from a queued task's: it is recorded, and
  // forgotten as soon as a worker that runs out of work finds the whole
  // scheduler idle; until then each task pays one uncontended lock more.
  // Cancel only ids whose enqueue has returned. Thread-safe; never waits
  // beyond one lock. May throw std::bad_alloc.
  bool Cancel(std::uint64_t id);
  // Whether a worker holds task `id` now (taken from its lane, running or
  // held between two steps by a pause, its result not filed yet). A
  // snapshot; thread-safe and lock-free.
  bool IsTaskRunning(std::uint64_t id) const noexcept { return results_.Held(id); }
  // Moves the pieces of text that the streaming task `id` has produced and
  // nobody has taken into `out` (replacing its contents); false when there
  // are none. Each piece is handed out once, in order; the pieces of a task
  // go when its result is claimed (take them first: a completion-queue
  // consumer that handles entries in order always can). Thread-safe.
  bool TakePieces(std::uint64_t id, std::string& out);

  // Clears the degraded flag of the device's backend (SetDegraded(false)),
  // so that routing offers it work again. False, changing nothing, when no
  // backend is registered there. Thread-safe.
  bool Readmit(DeviceId device);

  // The eligible device with the best load, all loads taken from one
  // utilization sample, leaving out devices paused for the kind's lane
  // while any other is eligible; kCpu when none is eligible. Reads no sample when
  // fewer than two are eligible. Changes nothing; allocation-free.
  DeviceId SelectDevice(TaskKind kind) const {
    return SelectDevice(kind, IsBackgroundKind(kind));
  }
  // As above for a task of `kind` queued in the background lane if
  // `background`, else the interactive one: the lane decides which pauses
  // leave a device out.
  DeviceId SelectDevice(TaskKind kind, bool background) const;
  // One device's load now; reads the poller's latest sample once.
  DeviceLoad GatherLoad(DeviceId device) const;

  // Claims the result for `id` into `out` and returns true, or returns false
  // with `out` untouched when none is stored. A result is handed out once.
  // With `device`, also tells which device served it (kNoDevice for a result
  // filed by StoreResult without one).
  bool TryGetResult(std::uint64_t id, TaskResult& out, DeviceId* device = nullptr);
  // As TryGetResult, waiting up to `timeout_ms` for the result to be filed.
  // A time-out of 0 or less checks once; one too large for the clock waits
  // without a deadline. Blocks. With `spin`, watches for the result briefly
  // before parking (see above); a caller that waits in slices passes false
  // after the first one.
  bool WaitForResult(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out, bool spin = true,
                     DeviceId* device = nullptr);
  // Waits as WaitForResult does until the result for `id` is stored, but
  // leaves it stored, for a caller that completes it itself: a result
  // stored while this waits is not published on the completion queue, and
  // one published before is withdrawn once seen, if not taken yet. True
  // once the result is stored; false on time-out, and at once (or as soon
  // as it happens) when the completion queue is not enabled or is closed by
  // CloseCompletions, or when Cancel(id) returns true (no result will come;
  // MarkedWaitCancelled then tells the calling thread so). Blocks.
  bool WaitUntilStored(std::uint64_t id, std::int64_t timeout_ms, bool spin = true);
  // True when the calling thread's last WaitUntilStored or ClaimWhenStored
  // ended because its task was cancelled.
  static bool MarkedWaitCancelled() noexcept;
  // As WaitUntilStored, and claims the result (and its device) as
  // WaitForResult does.
  bool ClaimWhenStored(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out, bool spin = true,
                       DeviceId* device = nullptr);
  // As WaitUntilStored, but never parks: watches for the result for at most
  // the spin budget (none when spinning is unwelcome, see spin_wait.h). For
  // a caller that must not block, such as an event loop.
  bool WatchUntilStored(std::uint64_t id);

  TelemetrySnapshot GetTelemetry() const;
  // Index 0 cpu, 1 igpu, 2 dgpu.
  std::array<DeviceCounts, 3> GetDeviceCounts() const;

  // Files a result under its own id with the device that served it (or
  // kNoDevice), replacing (and discarding) any result stored there; wakes
  // the waiters of that id and publishes it on the completion queue, as
  // the workers do with each result. For a result that no worker produced,
  // such as the refusal of a task no backend accepts. May throw
  // std::bad_alloc.
  void StoreResult(TaskResult result, DeviceId device);

  // Where every stored result is published, for a consumer that completes
  // many requests from one thread. Disabled until enabled.
  CompletionQueue& completions() noexcept { return results_.completions(); }
  // Closes the completion queue and releases every WaitUntilStored.
  void CloseCompletions();

  // Owner first (owner_policy.h). Replaces the policy, or turns it off with
  // nullopt, which ends the pauses for the owner and the user at once
  // (pauses by hand stay). Takes effect with the next sample. Throws
  // std::invalid_argument, changing nothing, for a policy CheckOwnerPolicy
  // refuses. Thread-safe.
  void SetOwnerPolicy(std::optional<OwnerPolicy> policy);
  // Pauses (or resumes) background work on `device` by hand, whatever the
  // policy says, for a program that knows better (a game launcher, a
  // presentation). With the policy's hold_interactive, interactive work
  // too. A resume also lifts the policy's pause there until it would begin
  // anew: for the owner, until the owner's load next crosses the threshold
  // from below; for the user, until the user has been away and comes back.
  // Thread-safe; never waits beyond one lock.
  void PauseByHand(DeviceId device, bool paused);
  // The reasons a device may be paused, as bits of DeviceSlot::paused_by.
  static constexpr std::uint32_t kPausedByHand = 1;
  static constexpr std::uint32_t kPausedForOwner = 2;
  static constexpr std::uint32_t kPausedForUser = 4;
  OwnerState GetOwnerState(DeviceId device) const;
  // Applies one utilization reading to the policy, as the poller's thread
  // does with each of its samples (with the time since a person's last
  // input, where known). The reading's timestamp is the policy's clock.
  void ObserveSample(const UtilizationSample& sample, std::optional<double> seconds_since_input);

  // Approximate number of tasks queued on the device (both lanes).
  std::uint64_t QueueDepth(DeviceId device) const noexcept;

  // The result store's shards; the shard of an id is id % kResultShards, so
  // consecutive ids, which concurrent callers hold, never share one.
  static constexpr std::size_t kResultShards = ResultStore::kShards;

 private:
  void WorkerLoop(DeviceId device);
  bool IsEligible(const DeviceSlot& slot, TaskKind kind) const;
  // The poller's latest sample; all zero without a poller.
  UtilizationSample LatestSample() const;
  // The device's figure in `sample`.
  static double UtilizationIn(const UtilizationSample& sample, DeviceId device) noexcept;
  void Enqueue(DeviceSlot& slot, Task task, bool background);
  // Moves the next task (interactive lane first) into `task` and puts it in
  // the result store's seat `seat` before lowering the lane's depth, and
  // sets `background` to the lane it came from; false when both lanes are
  // empty, or paused (LaneHeld).
  bool TakeTask(DeviceSlot& slot, std::size_t seat, Task& task, bool& background);
  // Whether work of the lane is held on the device now (paused, and the
  // scheduler running: a stop lets started tasks end).
  bool LaneHeld(const DeviceSlot& slot, bool background) const noexcept;
  // Sets or clears pause bits on the device; wakes its worker and its held
  // tasks when the last one goes.
  void SetPaused(DeviceSlot& slot, std::uint32_t bits, bool paused);
  // Wakes the device's worker and the tasks held inside its backend.
  void WakeHeld(DeviceSlot& slot);
  // Keeps the poller sampling while the worker has work the policy may
  // need to hold back (`want`), through HwPoller::Hold; `holding` is the
  // worker's own record of its hold.
  void HoldPoller(bool& holding, bool want);
  // The poller to keep sampling while started tasks are held (PollerWatch
  // in worker.cc): none while no policy could end the hold.
  HwPoller* PollerForHeldWork() const noexcept;
  // Whether the worker should run this background work on its idle runner.
  bool RunsAtIdlePriority(const DeviceSlot& slot) const noexcept;
  friend class WorkerControl;
  // The worker's wait for work with both lanes found empty (or paused);
  // `worked`: the last pass served a task. Stops the worker's runner, if
  // any, before sleeping.
  void IdleWait(DeviceSlot& slot, bool worked, std::optional<IdleRunner>* runner = nullptr);
  // The worker loop for a backend that holds up to `limit` (> 1) tasks
  // started at once (backend.h); returns once stopped with none started.
  void ServeTogether(DeviceSlot& slot, DeviceId device, std::size_t limit, bool& holding,
                     std::optional<IdleRunner>& runner);
  // The steps before a task taken into seat `seat` runs: its options, a
  // cancel while it was queued, a deadline that passed in the queue. True
  // when it is to run; otherwise it has been dropped, or failed and filed,
  // and `task` is empty.
  bool Admit(DeviceSlot& slot, DeviceId device, std::size_t seat, Task& task,
             TaskOptions& options, TaskOptions::Clock::time_point& queued_at);
  // The deadline timer's callback: fails the task `id` when it is still
  // queued (the expiry protocol of result_store.h) and counts the failure.
  void ExpireIfQueued(std::uint64_t id) noexcept;
  // Files or drops the result of the task in seat `seat` (deadline, stream,
  // a cancel while it ran, counts); `control` is null for a task that never
  // ran.
  void Finish(DeviceSlot& slot, DeviceId device, std::size_t seat, TaskResult result,
              WorkerControl* control);
  // No task in any lane, nor being put into one; acquire loads of the
  // depths, which TakeTask lowers with release after filling the seat.
  bool NothingQueued() const noexcept;
  void FillTelemetry(DeviceTelemetry& record, const DeviceSlot& slot, DeviceId device,
                     const UtilizationSample& sample) const;
  void StopLocked();
  // Throws std::logic_error naming `operation` on one of this scheduler's
  // workers.
  void RefuseOnOwnWorker(const char* operation) const;
  // fork() support, run by ForkGuard with every scheduler's locks in turn.
  void LockForFork() noexcept;
  void UnlockInParentAfterFork() noexcept;
  void ResetInChildAfterFork() noexcept;
  friend class ForkGuard;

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
  // Admit's limit; 0: none. Relaxed: a setting, publishing nothing.
  std::atomic<std::uint64_t> max_queued_{0};

  // The policy and the processor's gate; guards them for SetOwnerPolicy and
  // the poller's thread (once per sample, so never contended for long).
  mutable std::mutex policy_mutex_;
  std::optional<OwnerPolicy> policy_;  // guarded by policy_mutex_
  OwnerGate cpu_gate_;                 // guarded by policy_mutex_
  // GPU devices (index = slot) resumed by hand while the user was active;
  // cleared once the user is away. Guarded by policy_mutex_.
  std::array<bool, 3> user_overridden_{};
  // Copies of the policy's switches that workers read per task. Relaxed:
  // settings, publishing nothing.
  std::atomic<bool> policy_on_{false};
  std::atomic<bool> hold_interactive_{false};
  std::atomic<bool> idle_priority_{false};
  // Thread-safe on its own; filled by the workers and StoreResult.
  ResultStore results_{[this] { return NothingQueued(); }};
  // Thread-safe on its own; runs between Start and Stop. After results_,
  // so that it goes first.
  DeadlineTimer deadlines_{[this](std::uint64_t id) { ExpireIfQueued(id); }};
};

}  // namespace idlewick

#endif  // IDLEWICK_CORE_SCHEDULER_H_
