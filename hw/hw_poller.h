// Keeps a recent UtilizationSample available at all times, so that routing and
// telemetry never wait on the operating system or a vendor library.
//
// While running, the poller's own thread calls the source's Sample, publishes
// every successful reading, then sleeps `interval` milliseconds, woken early
// only by Stop: an idle poller costs one wake-up per interval. The first
// sample is taken at once. A failed sample leaves the previous reading in
// place.
//
// Threads:
//   * the polling thread alone calls the source;
//   * Start, Stop and the destructor may be called from any threads; they are
//     serialised with one another, so a Start that arrives while another
//     thread's Stop is joining waits for that Stop to finish;
//   * Latest may be called by any thread at any time, before Start and after
//     Stop too;
//   * around fork() the owner calls LockForFork, then UnlockInParentAfterFork
//     in the parent or ResetInChildAfterFork in the child, where the poller
//     reads as stopped and may be started again.
#ifndef IDLEWICK_HW_HW_POLLER_H_
#define IDLEWICK_HW_HW_POLLER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "hw/utilization_source.h"

namespace idlewick {

class HwPoller {
 public:
  // Takes the source over (it may be empty: the poller then never publishes).
  // An interval of 0 or less samples back to back. Starts no thread.
  HwPoller(std::unique_ptr<IUtilizationSource> source,
           std::int64_t interval_ms) noexcept;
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
  UtilizationSample Latest() const;

  // fork() support. LockForFork waits for a Sample in progress, so that the
  // child inherits the source between samples.
  void LockForFork() noexcept;
  void UnlockInParentAfterFork() noexcept;
  // Only the forking thread exists in the child: forgets the polling thread
  // and re-creates every lock without waiting or allocating.
  void ResetInChildAfterFork() noexcept;

 private:
  void Run();

  const std::unique_ptr<IUtilizationSource> source_;  // polling thread only
  // Held by the polling thread around each Sample, and by LockForFork.
  std::mutex sample_mutex_;
  const std::int64_t interval_ms_;
  mutable std::mutex latest_mutex_;  // guards latest_ only; never held across Sample
  UtilizationSample latest_{};       // guarded by latest_mutex_
  // Serialises Start, Stop and the destructor, and guards thread_. Held while
  // joining, which is fine: the polling thread never takes it.
  std::mutex lifecycle_mutex_;
  std::thread thread_;  // guarded by lifecycle_mutex_
  // Written by Start/Stop under both lifecycle_mutex_ and sleep_mutex_, so
  // that the polling thread, which checks it under sleep_mutex_ before it
  // sleeps, cannot miss a Stop; also read without a lock by IsRunning.
  std::atomic<bool> running_{false};
  std::mutex sleep_mutex_;          // pairs running_ with stop_requested_
  std::condition_variable stop_requested_;  // waited on with sleep_mutex_
};

}  // namespace idlewick

#endif  // IDLEWICK_HW_HW_POLLER_H_
