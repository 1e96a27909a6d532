// A reusable barrier on a mutex and a condition variable, for tests.
//
// The tests use it instead of std::barrier and std::atomic::wait: the
// mingw-w64 toolchain's standard library (GCC 12) implements both by reading
// the value and only then locking a shared mutex to sleep, so a notify that
// lands in between is lost and the waiter sleeps for good. Under wine that
// window is wide enough to hang a test now and then.
#ifndef IDLEWICK_TESTS_ROUND_BARRIER_H_
#define IDLEWICK_TESTS_ROUND_BARRIER_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace idlewick::testing {

class RoundBarrier {
 public:
  explicit RoundBarrier(int parties) : parties_(parties) {}
  RoundBarrier(const RoundBarrier&) = delete;
  RoundBarrier& operator=(const RoundBarrier&) = delete;

  // Blocks until `parties` threads have arrived in this round; the last
  // one to arrive releases the others and starts the next round.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t round = round_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++round_;
      next_round_.notify_all();
      return;
    }
    next_round_.wait(lock, [&] { return round_ != round; });
  }

 private:
  const int parties_;
  std::mutex mutex_;
  std::condition_variable next_round_;
  int arrived_ = 0;          // guarded by mutex_
  std::uint64_t round_ = 0;  // guarded by mutex_
};

}  // namespace idlewick::testing

#endif  // IDLEWICK_TESTS_ROUND_BARRIER_H_
