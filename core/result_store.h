// ResultStore: the claim-once store of task results, each kept with the
// device that served it, and the waits on it; beside the results, what is
// known about a task by its id before its result exists: its options, a
// cancel, and the pieces of its text streamed so far.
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
// Cancel protocol (how a cancel reaches a queued or running task). Each
// device's worker has a seat for every task it may hold at once (one, or
// as many as its backend serves together): `task`, the id held, set when the
// task leaves its lane (before the lane's depth is lowered) and cleared in
// the locked step that files or drops its result; `sealed`, set once the
// task has run, before the worker looks for a cancel the last time; `stop`,
// the request a running task's backend reads. A cancel is a record of the
// id in its shard (`cancelled`), counted in `cancels_`.
//   1. Cancel(id), under the id's shard mutex: a stored result wins (false).
//      Otherwise it records the id, raises cancels_, and reads the seats: a
//      sealed seat holding the id wins (the record is undone; false: the
//      result is on its way); an unsealed one gets `stop` raised (true).
//      With no seat holding it, the id is queued, never enqueued or already
//      claimed: when the scheduler holds no task at all (nothing queued,
//      every seat empty, read in that order) the record is undone (false),
//      otherwise it stays (true).
//   2. The worker, once its seat holds the id, reads cancels_; when it is
//      not zero it looks for the record under the shard mutex, and if it is
//      there drops the task unrun: record erased, pieces freed, seat
//      cleared.
//   3. After running the task the worker seals its seat, reads cancels_
//      again and, when not zero, looks again as in 2: a record found drops
//      the result instead of filing it.
//   4. Otherwise it files the result and clears the seat in one locked
//      step, then lowers `stop`.
// Invariants: seat stores and cancels_ are sequentially consistent, so that
// of "seat holds id" (or "sealed") and "cancels_ raised" the later one
// always sees the earlier: a cancel either finds the task in a seat (and
// stops it, or yields to the seal) or the worker finds the record. Hence a
// cancel that returned true is never followed by a filed result, and one
// that returned false for a task that was enqueued is always followed by
// one. `stop` is raised only while the seat holds the id unsealed, under
// the shard mutex that the clearing step also takes, and lowered after
// that step, so a stop never outlives its task. A record whose id never
// reaches a worker (never enqueued, or claimed before the cancel) cannot be
// told from a queued task's while the scheduler holds tasks; it is erased
// once the scheduler is found idle (SweepIfIdle, under every shard mutex,
// with the idle test repeated there). Until then every task pays one
// uncontended lock of its shard in steps 2 and 3. A cancel that returns
// true also releases the marked callers waiting for that id (no result
// will come): each finds its id in `cancel_wakeups` and returns unstored.
//
// Stream protocol (how a streaming task's pieces reach the consumer): the
// worker appends each piece to the id's buffer under the shard mutex; when
// the buffer was empty it publishes a pieces-ready entry on the completion
// queue, in the same locked step. TakePieces moves the whole buffer out,
// leaving it empty, so the next piece announces itself again: one entry per
// batch that the consumer has not taken yet. Since the result is published
// later and under the same mutex, a consumer that handles entries in order
// hears of every piece before the result. The buffer goes with the result
// when it is claimed, with the task when it is dropped, and at once on a
// successful cancel (pieces of a cancelled task are not kept; a pieces
// entry published before the cancel may still arrive, and finds nothing).
//
// Options are filed under the id, with the device the task is queued on,
// before the task is queued, and taken by the worker when it dequeues the
// task; options_count_ counts those filed, so a worker looks them up (under
// the shard mutex) only while it is not zero. While they are filed the task
// is known to be queued there, which lets the store count the tasks that sit
// in a lane but will never run (DeadQueued) and expire a queued task at its
// deadline.
//
// Expiry protocol (a deadline that passes while the task is queued):
// ExpireQueued, under the id's shard mutex, finds its options still filed
// (the worker has not taken them: it is queued), records the id in
// `expired`, raises cancels_, stores the task's failed result, and only
// then removes the options, lowering options_count_ with release. The
// worker, which reads options_count_ with acquire (or looks under the
// mutex), then finds either the options (it took the task first, and the
// deadline is its own business) or the record, and drops the task unrun as
// in step 2 of the cancel protocol. A cancel of an expired id returns false:
// its result was filed.
//
// Threads: every member is thread-safe. The waits block (see each); call
// them without any lock a worker may need to release a payload (the Python
// bindings release the interpreter lock). The store is split into kShards
// shards by id, each with its own mutex and condition variable: a stored
// result wakes only the waiters of ids in its shard, and claims of
// different ids rarely meet. Right after a task a waiter watches its shard
// for a moment before it parks (spin_wait.h). The seat operations are for
// the seat's own worker only.
//
// Lock order: a shard's mutex, then the completion queue's. A shard's mutex
// is never held with any other lock (SweepIfIdle holds every shard's, in
// index order, as fork preparation does), nor while a result is destroyed:
// displaced and claimed results are released after it is unlocked.
//
// Failures: Store may throw std::bad_alloc (the map or the queue cannot
// grow); a claim that finds nothing returns false and leaves `out` alone.
#ifndef IDLEWICK_CORE_RESULT_STORE_H_
#define IDLEWICK_CORE_RESULT_STORE_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/completion_queue.h"
#include "core/task.h"

namespace idlewick {

class ResultStore {
 public:
  // The shard of an id is id % kShards, so consecutive ids, which
  // concurrent callers hold, never share one.
  static constexpr std::size_t kShards = 64;

  // The seats: kSeatsPerDevice for each device slot, as a backend that
  // serves tasks together holds up to that many at once (backend.h). A
  // cancel reads them all, and so does the idle test; both are rare.
  static constexpr std::size_t kSeatsPerDevice = 64;
  static constexpr std::size_t kSeats = 3 * kSeatsPerDevice;
  // The id an empty seat holds; never a task's id (Cancel refuses it).
  static constexpr std::uint64_t kNoTask = ~std::uint64_t{0};
  using Clock = TaskOptions::Clock;

  // `nothing_queued` answers whether no task is queued in any lane (nor
  // being put into one); it is read for the idle test of the cancel
  // protocol and must read the lanes' depths with acquire loads. Empty:
  // never idle.
  explicit ResultStore(std::function<bool()> nothing_queued = {})
      : nothing_queued_(std::move(nothing_queued)) {}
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

  // Cancels the task `id` (protocol above): true when it will never
  // produce a result (queued: never run; running: asked to stop, its result
  // dropped); false when its result is stored or being filed, and when the
  // scheduler holds no task at all. Frees its streamed pieces. Allocates
  // the record (std::bad_alloc). Never blocks beyond the shard's mutex.
  bool Cancel(std::uint64_t id);
  // True when the calling thread's last marked wait ended because its task
  // was cancelled (a caller that waits in slices stops there).
  static bool MarkedWaitCancelled() noexcept;
  // Erases every cancel record and orphaned piece buffer when the
  // scheduler holds no task (protocol above); does nothing, cheaply, when
  // there is none or it is busy. Takes every shard's mutex when it acts.
  void SweepIfIdle();

  // Files `options` for the task `id`, queued at `queued_at` onto
  // `device`, before the task is queued. May throw std::bad_alloc.
  void FileOptions(std::uint64_t id, const TaskOptions& options, Clock::time_point queued_at,
                   DeviceId device);
  // Forgets the options of a task that could not be queued after all.
  void DiscardOptions(std::uint64_t id) noexcept;
  // Moves the task's options out (true), or returns false at the cost of one
  // atomic load while no task has options filed.
  bool TakeOptions(std::uint64_t id, TaskOptions& options, Clock::time_point& queued_at);
  // Expiry protocol: when the task `id` is still queued with its options
  // filed (and not cancelled), stores the result `fail(queued_at)` makes
  // for it, calling `counted(device)` (which must not throw) before the
  // result can be claimed, and returns true; otherwise changes nothing
  // and returns false. Exception-neutral: when `fail` or storing throws,
  // nothing has changed.
  template <typename Fail, typename Counted>
  bool ExpireQueued(std::uint64_t id, Fail fail, Counted counted);
  // Tasks queued on `device` with their options filed that will never run
  // (cancelled or expired there); the worker lowers it as it drops them.
  // Relaxed: an approximate figure for the queue limit.
  std::uint64_t DeadQueued(DeviceId device) const noexcept {
    return DeadOn(device).load(std::memory_order_relaxed);
  }

  // Appends a piece of the task's text to its buffer and announces a batch
  // (protocol above). A piece of a cancelled task is dropped. May throw
  // std::bad_alloc.
  void AppendPiece(std::uint64_t id, std::string_view piece, DeviceId device);
  // Moves what the task has buffered into `out` (replacing its contents)
  // and returns whether it was anything; claim-once: each piece is handed
  // out once.
  bool TakePieces(std::uint64_t id, std::string& out);

  // The seat operations, called by the worker of slot `seat` alone (protocol
  // above). Hold: the task `id` leaves its lane; call before lowering the
  // lane's depth.
  void Hold(std::size_t seat, std::uint64_t id) noexcept;
  // What step 2 found: nothing, a cancel, or an expiry (whose result is
  // stored already).
  enum class Dropped : std::uint8_t { kNo, kCancelled, kExpired };
  // Step 2: whether the held task was cancelled or expired; if so it is
  // dropped and the seat cleared.
  Dropped DropIfCancelled(std::size_t seat, std::uint64_t id);
  // Step 3: seals the seat, then as DropIfCancelled.
  bool SealUnlessCancelled(std::size_t seat, std::uint64_t id);
  // Step 4: files the held task's result as Store does and clears the seat.
  void StoreHeld(std::size_t seat, TaskResult result, DeviceId device);
  // The seat's stop request, raised by Cancel while its task runs. Read it
  // relaxed: it publishes nothing.
  const std::atomic<bool>& StopRequest(std::size_t seat) const noexcept {
    return seats_[seat].stop;
  }
  // Whether some worker's seat holds task `id`: taken from its lane, its
  // result not yet filed or dropped. A snapshot for telling a caller that
  // the task runs, not a step of any protocol: it may change once read.
  bool Held(std::uint64_t id) const noexcept;

  // Where stored results are published; disabled until enabled.
  CompletionQueue& completions() noexcept { return completions_; }
  // Closes the completion queue and releases every marked wait.
  void CloseCompletions();

  // fork() support: LockForFork takes every shard's mutex, then the
  // completion queue's (waiting for the operations in progress); the child
  // keeps the results, queue entries, options, cancel records and pieces,
  // drops the marks, whose waiters are gone, and empties the seats (a task
  // in hand is finished in the parent only; its record and pieces go at
  // the next sweep). Allocation-free.
  void LockForFork() noexcept;
  void UnlockInParentAfterFork() noexcept;
  void ResetInChildAfterFork() noexcept;

 private:
  struct Entry {
    TaskResult result;
    DeviceId device = kNoDevice;
  };
  struct FiledOptions {
    TaskOptions options;
    Clock::time_point queued_at;
    DeviceId device;
  };
  // What one device's worker holds; see the cancel protocol above.
  struct Seat {
    // Set by the worker; cleared by it under the held task's shard mutex;
    // read by Cancel under that mutex. Sequentially consistent: half of the
    // protocol's pairing with cancels_.
    std::atomic<std::uint64_t> task{kNoTask};
    // Set by the worker after the run, cleared with `task`; read by Cancel.
    // Sequentially consistent, for the same pairing.
    std::atomic<bool> sealed{false};
    // Raised by Cancel under the held task's shard mutex, lowered by the
    // worker after that task's last locked step. Relaxed: a request that
    // publishes nothing, ordered against the lowering by that mutex.
    std::atomic<bool> stop{false};
  };
  // One cache line apart, so that shards in use by different threads do not
  // slow each other down.
  struct alignas(64) Shard {
    // Guards results, marked, cancelled, options and pieces.
    std::mutex mutex;
    std::condition_variable result_ready;  // waited on with mutex
    std::unordered_map<std::uint64_t, Entry> results;
    // Ids with a caller in WhileMarked, once per such caller.
    std::vector<std::uint64_t> marked;
    // Ids of marked callers whose task was cancelled, once per such caller:
    // no result will come, so Cancel wakes them, and each takes its entry.
    std::vector<std::uint64_t> cancel_wakeups;
    // Cancel records (protocol above), each with the device whose
    // dead_queued_ counts it (kNoDevice: none).
    std::unordered_map<std::uint64_t, DeviceId> cancelled;
    // Expiry records (protocol above); each counted in dead_queued_.
    std::unordered_map<std::uint64_t, DeviceId> expired;
    std::unordered_map<std::uint64_t, FiledOptions> options;
    // Streamed text not taken yet, by task id.
    std::unordered_map<std::uint64_t, std::string> pieces;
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
  auto MarkedWait(std::uint64_t id, std::int64_t timeout_ms, bool spin);
  // With the shard's mutex held: wakes the marked callers of a cancelled id.
  static void WakeMarkedLocked(Shard& shard, std::uint64_t id);
  // Store, and with `held` also step 4 of the cancel protocol for that seat.
  void File(TaskResult result, DeviceId device, Seat* held);
  // With the shard's mutex held: takes the result of `id` out and frees its
  // pieces.
  static Claimed ExtractLocked(Shard& shard, std::uint64_t id);
  // Steps 2 and 3: with cancels_ not zero, looks for the record of the
  // seat's task under its shard mutex; drops it when found.
  Dropped DropIfRecorded(Seat& seat, std::uint64_t id);
  // With the shard's mutex held: forgets the cancel record of `id`.
  void ForgetCancelLocked(Shard& shard, std::uint64_t id);
  // The dead count of `device`; any other value counts on index 0, where
  // the scheduler queues it (the cpu slot), and never reads out of bounds.
  std::atomic<std::uint64_t>& DeadOn(DeviceId device) noexcept {
    return dead_queued_[static_cast<std::size_t>(device) % 3];
  }
  const std::atomic<std::uint64_t>& DeadOn(DeviceId device) const noexcept {
    return dead_queued_[static_cast<std::size_t>(device) % 3];
  }
  // With the shard's mutex held: a record counted on `device` is gone.
  void LowerDead(DeviceId device) noexcept;
  // No task queued and every seat empty, read in that order.
  bool SchedulerIdle() const;

  const std::function<bool()> nothing_queued_;  // set once, at construction
  std::array<Shard, kShards> shards_;
  std::array<Seat, kSeats> seats_;
  // Cancel and expiry records in all shards; changed under the shard mutex
  // of the id concerned, read by the workers without it. Sequentially
  // consistent: the other half of the protocol's pairing with the seats.
  std::atomic<std::uint64_t> cancels_{0};
  // Options filed in all shards; changed under the id's shard mutex. A
  // worker reads it after dequeueing the task whose options were filed
  // before its enqueue, which the lane's own release and acquire order; the
  // expiry's lowering is a release that the worker's acquire load pairs
  // with, so a worker that reads it lowered sees cancels_ raised.
  std::atomic<std::uint64_t> options_count_{0};
  // Per device (index = the DeviceId), the records counted as dead in its
  // lanes; changed under the id's shard mutex, read relaxed by the queue
  // limit.
  std::array<std::atomic<std::uint64_t>, 3> dead_queued_{};
  // Set in a fork child whose seats held tasks, so that the next sweep frees
  // their pieces even without a cancel record. Relaxed: a hint.
  std::atomic<bool> sweep_wanted_{false};
  CompletionQueue completions_;  // thread-safe on its own; filled by Store
};

template <typename Fail, typename Counted>
bool ResultStore::ExpireQueued(std::uint64_t id, Fail fail, Counted counted) {
  if (options_count_.load(std::memory_order_acquire) == 0) return false;
  Shard& shard = ShardOf(id);
  {
    std::lock_guard lock(shard.mutex);
    const auto it = shard.options.find(id);
    // Taken by its worker, cancelled while queued, or given a result by
    // someone else: nothing to do here.
    if (it == shard.options.end() || shard.cancelled.contains(id) || shard.results.contains(id)) {
      return false;
    }
    const DeviceId device = it->second.device;
    TaskResult result = fail(it->second.queued_at);
    // Every step that may throw comes before the first change that stays.
    shard.expired.emplace(id, device);
    try {
      shard.results.emplace(id, Entry{std::move(result), device});
      if (std::find(shard.marked.begin(), shard.marked.end(), id) == shard.marked.end()) {
        completions_.Publish(id, device);
      }
    } catch (...) {
      shard.results.erase(id);
      shard.expired.erase(id);
      throw;
    }
    // Under the mutex that a claimer takes: it sees the counts that
    // include the result.
    counted(device);
    cancels_.fetch_add(1);
    DeadOn(device).fetch_add(1, std::memory_order_relaxed);
    shard.options.erase(it);
    options_count_.fetch_sub(1, std::memory_order_release);
    shard.stores.fetch_add(1, std::memory_order_relaxed);
  }
  shard.result_ready.notify_all();
  return true;
}

}  // namespace idlewick

#endif  // IDLEWICK_CORE_RESULT_STORE_H_
