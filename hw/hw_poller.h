// Keeps a recent UtilizationSample available at all times, so that routing and
// telemetry never wait on the operating system or a vendor library.
//
// While running, the poller's own thread calls the source's Sample, publishes
// every successful reading, then sleeps `interval` milliseconds, woken early
// only by Stop. The first sample is taken at once. A failed sample leaves the
// previous reading in place.
//
// A poller may rest: after `rest_after` samples in a row that nobody read
// with Latest, it stops sampling until the next Latest (or Stop). That read
// gets the last reading taken, and wakes the poller, which samples at once
// and then every interval again. A reading is a difference of counters, so
// the first one after a rest covers the whole rest. Even one wake-up per
// interval has a price (about 0.1 % of a core on a small virtual machine at
// 100 ms), which a scheduler that nobody uses should not pay.
//
// Threads:
//   * the polling thread alone calls the source;
//   * Start, Stop and the destructor may be called from any threads; they are
//     serialised with one another, so a Start that arrives while another
//     thread's Stop is joining waits for that Stop to finish;
//   * Latest may be called by any thread at any time, before Start and after
//     Stop too. It never waits for the polling thread and takes no lock,
//     except that a read which finds the poller resting locks and unlocks
//     sleep_mutex_ once to wake it. It copies the last reading published
//     whole out of a small ring, and copies again only if the poller came
//     round the ring to the same slot during the copy (three more readings
//     within a few loads: at any interval worth having, never);
//   * around fork() the owner calls LockForFork, then UnlockInParentAfterFork
//     in the parent or ResetInChildAfterFork in the child, where the poller
//     reads as stopped and may be started again.
//
// Memory ordering: Latest returns one reading exactly as the poller
// published it, never fields of two readings, and a thread's later Latest
// never returns an older reading than its earlier one.
#ifndef IDLEWICK_HW_HW_POLLER_H_
#define IDLEWICK_HW_HW_POLLER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "hw/utilization_source.h"

namespace idlewick {

class HwPoller {
 public:
  // Takes the source over (it may be empty: the poller then never publishes).
  // An interval of 0 or less samples back to back. A `rest_after` of 0 or
  // less never rests. Starts no thread.
  HwPoller(std::unique_ptr<IUtilizationSource> source, std::int64_t interval_ms,
           std::int64_t rest_after = 0) noexcept;
  ~HwPoller();

  HwPoller(const HwPoller&) = delete;
  HwPoller& operator=(const HwPoller&) = delete;

  // Starts the polling thread unless it runs. Throws std::system_error if the
  // thread cannot be created (the poller then stays stopped).
  void Start();
  // Stops and joins the polling thread; returns at once from a sleeping
  // poller, or when the Sample in progress returns. Does nothing when
  // stopped.
  void Stop();
  bool IsRunning() const noexcept;
  // A copy of the most recent successful reading; all zero before the first.
  // Wakes a resting poller. Takes no lock unless it wakes the poller (see
  // above); does not allocate.
  UtilizationSample Latest() const;
  // True while the poller rests (see above).
  bool IsResting() const noexcept;
  // Keeps the poller sampling every interval, rest or not, until as many
  // Release calls; wakes a resting poller. For a reader that acts on every
  // sample rather than reading them (a policy that watches the machine
  // while there is work to hold back). Any thread; takes no lock unless it
  // wakes the poller.
  void Hold() noexcept;
  void Release() noexcept;
  // Calls `observer` on the polling thread with each published reading.
  // Call before Start; the observer must not block, throw, or call the
  // poller.
  void OnSample(std::function<void(const UtilizationSample&)> observer);

  // fork() support. LockForFork waits for a Sample in progress, so that the
  // child inherits the source between samples. Readings need no lock: a
  // child forked halfway through a publication still reads the reading
  // before it, and its own poller writes the unfinished slot over.
  void LockForFork() noexcept;
  void UnlockInParentAfterFork() noexcept;
  // Only the forking thread exists in the child: forgets the polling thread
  // and re-creates every lock without waiting or allocating.
  void ResetInChildAfterFork() noexcept;

 private:
  void Run();
  // Polling thread only: makes `reading` the one Latest returns.
  void Publish(const UtilizationSample& reading) noexcept;

  // One published reading: a small seqlock, every field atomic so that a
  // copy racing a write is well defined (and then thrown away). Version v
  // (the v-th published reading, 0 the all-zero one) lives in slot
  // v % kSnapshots, whose sequence is 2v - 1 while v is written and 2v once
  // it is whole. Aligned so that the slot being written shares no cache line
  // with the one being read.
  struct alignas(64) Snapshot {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<double> cpu_pct{0.0};
    std::atomic<double> igpu_pct{0.0};
    std::atomic<double> dgpu_pct{0.0};
    std::atomic<double> process_cpu_pct{0.0};
    std::atomic<std::chrono::steady_clock::rep> timestamp{0};
    std::atomic<bool> valid{false};
  };
  // A reader copies the slot of the published version; the poller writes
  // the next slot, and starts over that one only after kSnapshots - 1 more
  // publications.
  static constexpr std::uint64_t kSnapshots = 4;

  const std::unique_ptr<IUtilizationSource> source_;  // polling thread only
  // Set before Start, then called by the polling thread only.
  std::function<void(const UtilizationSample&)> observer_;
  // Held by the polling thread around each Sample, and by LockForFork.
  std::mutex sample_mutex_;
  const std::int64_t interval_ms_;
  // Written by the polling thread only (Publish), read by Latest.
  Snapshot snapshots_[kSnapshots];
  // The version Latest copies; stored by the polling thread only, with
  // release after its slot is whole (Publish says why each order suffices).
  alignas(64) std::atomic<std::uint64_t> published_{0};
  // Serialises Start, Stop and the destructor, and guards thread_. Held while
  // joining, which is fine: the polling thread never takes it.
  std::mutex lifecycle_mutex_;
  std::thread thread_;  // guarded by lifecycle_mutex_
  // Written by Start/Stop under both lifecycle_mutex_ and sleep_mutex_, so
  // that the polling thread, which checks it under sleep_mutex_ before it
  // sleeps, cannot miss a Stop; also read without a lock by IsRunning.
  std::atomic<bool> running_{false};
  mutable std::mutex sleep_mutex_;        // pairs running_ and resting_ with wake_
  mutable std::condition_variable wake_;  // with sleep_mutex_: Stop, or a read while resting
  const std::int64_t rest_after_;
  // Set by Latest, cleared by each sample. With resting_, a Dekker pair: the
  // poller sets resting_ then looks at read_ again; Latest sets read_ then
  // looks at resting_. Sequentially consistent, so at least one of them sees
  // the other's write and no read is left without a fresh sample.
  mutable std::atomic<bool> read_{true};
  std::atomic<bool> resting_{false};  // written by the polling thread under sleep_mutex_
  // Hold calls not yet released; read by the poller after each sample.
  // Sequentially consistent, as Hold's write of read_ that wakes a rest is.
  std::atomic<std::int32_t> holds_{0};
};

}  // namespace idlewick

#endif  // IDLEWICK_HW_HW_POLLER_H_
