#include "hw/hw_poller.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "hw/process_cpu_time.h"
#include "hw/thread_name.h"

namespace idlewick {
namespace {

constexpr std::int64_t kMaxSleepMs = std::int64_t{1} << 40;  // about 35 years

// Otherwise the atomics of a snapshot could hide a lock, and Latest with it.
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::chrono::steady_clock::rep>::is_always_lock_free);

}  // namespace

HwPoller::HwPoller(std::unique_ptr<IUtilizationSource> source, std::int64_t interval_ms,
                   std::int64_t rest_after) noexcept
    : source_(std::move(source)), interval_ms_(interval_ms), rest_after_(rest_after) {}

HwPoller::~HwPoller() { Stop(); }

void HwPoller::Start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::lock_guard sleep(sleep_mutex_);
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return;
  }
  try {
    thread_ = std::thread(&HwPoller::Run, this);
  } catch (...) {
    std::lock_guard sleep(sleep_mutex_);
    running_.store(false);
    throw;
  }
}

void HwPoller::Stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::lock_guard sleep(sleep_mutex_);
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) return;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool HwPoller::IsRunning() const noexcept { return running_.load(); }

UtilizationSample HwPoller::Latest() const {
  // Written only when it changes: every enqueue reads a sample, and a store
  // each time would bounce this line between the enqueueing threads.
  if (!read_.load()) read_.store(true);
  if (resting_.load()) {
    // Through the mutex, so that the poller is either not waiting yet (and
    // sees read_) or is woken.
    { std::lock_guard sleep(sleep_mutex_); }
    wake_.notify_all();
  }
  // Acquire on published_ pairs with Publish's release store of it, which
  // follows the slot's whole sequence: the sequence read below is at least
  // 2 * version. Acquire on that sequence pairs with its release store, so
  // the fields read after it are at least that version's. Acquire on each
  // field keeps the re-check of the sequence after every field load: a field
  // already overwritten by a later round through this slot carries (through
  // its release store) the odd sequence written before it, and the re-check
  // sees that. Relaxed field loads would need a fence before the re-check,
  // which ThreadSanitizer does not model; on x86 these loads are plain moves
  // either way.
  while (true) {
    const std::uint64_t version = published_.load(std::memory_order_acquire);
    const Snapshot& slot = snapshots_[version % kSnapshots];
    const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
    if (sequence == 2 * version) {
      UtilizationSample sample;
      sample.cpu_pct = slot.cpu_pct.load(std::memory_order_acquire);
      sample.igpu_pct = slot.igpu_pct.load(std::memory_order_acquire);
      sample.dgpu_pct = slot.dgpu_pct.load(std::memory_order_acquire);
      sample.process_cpu_pct = slot.process_cpu_pct.load(std::memory_order_acquire);
      sample.timestamp = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(slot.timestamp.load(std::memory_order_acquire)));
      sample.valid = slot.valid.load(std::memory_order_acquire);
      if (slot.sequence.load(std::memory_order_relaxed) == sequence) return sample;
    }
    // The poller came round to this slot again meanwhile; a newer version
    // is published by now.
  }
}

void HwPoller::Publish(const UtilizationSample& reading) noexcept {
  // Relaxed: published_ is this thread's own last store (or, after a
  // restart, the previous polling thread's, ordered before by join and
  // thread start).
  const std::uint64_t version = published_.load(std::memory_order_relaxed) + 1;
  Snapshot& slot = snapshots_[version % kSnapshots];
  // Relaxed: each field store below is a release, which carries this odd
  // sequence to any reader that loads the field.
  slot.sequence.store(2 * version - 1, std::memory_order_relaxed);
  slot.cpu_pct.store(reading.cpu_pct, std::memory_order_release);
  slot.igpu_pct.store(reading.igpu_pct, std::memory_order_release);
  slot.dgpu_pct.store(reading.dgpu_pct, std::memory_order_release);
  slot.process_cpu_pct.store(reading.process_cpu_pct, std::memory_order_release);
  slot.timestamp.store(reading.timestamp.time_since_epoch().count(), std::memory_order_release);
  slot.valid.store(reading.valid, std::memory_order_release);
  // Release, both: a reader that loads this sequence, or the version
  // published after it, then loads every field of this reading (or later).
  slot.sequence.store(2 * version, std::memory_order_release);
  published_.store(version, std::memory_order_release);
}

bool HwPoller::IsResting() const noexcept { return resting_.load(); }

void HwPoller::Hold() noexcept {
  holds_.fetch_add(1);
  // As a read does: a poller about to rest sees read_, one resting is woken.
  read_.store(true);
  if (resting_.load()) {
    { std::lock_guard sleep(sleep_mutex_); }
    wake_.notify_all();
  }
}

void HwPoller::Release() noexcept { holds_.fetch_sub(1); }

void HwPoller::OnSample(std::function<void(const UtilizationSample&)> observer) {
  observer_ = std::move(observer);
}

void HwPoller::LockForFork() noexcept { sample_mutex_.lock(); }

void HwPoller::UnlockInParentAfterFork() noexcept { sample_mutex_.unlock(); }

void HwPoller::ResetInChildAfterFork() noexcept {
  // Overwritten, not destroyed: their old owners are threads that are gone.
  running_.store(false);
  new (&thread_) std::thread();
  new (&sample_mutex_) std::mutex();
  new (&lifecycle_mutex_) std::mutex();
  new (&sleep_mutex_) std::mutex();
  new (&wake_) std::condition_variable();
  resting_.store(false);
  // The holders were threads of the parent.
  holds_.store(0);
}

void HwPoller::Run() {
  using std::chrono::milliseconds;
  NameCurrentThread("idlewick-poll");
  std::int64_t unread = 0;  // samples in a row nobody read
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  auto cpu_before = ProcessCpuTime();
  auto wall_before = std::chrono::steady_clock::now();
  while (running_.load()) {
    UtilizationSample reading{};
    bool sampled = false;
    {
      std::lock_guard sampling(sample_mutex_);
      sampled = source_ != nullptr && source_->Sample(reading);
    }
    const auto cpu_now = ProcessCpuTime();
    const auto wall_now = std::chrono::steady_clock::now();
    if (wall_now > wall_before) {
      const std::chrono::duration<double> used = cpu_now - cpu_before, passed = wall_now - wall_before;
      reading.process_cpu_pct =
          std::clamp(100.0 * used.count() / passed.count() / processors, 0.0, 100.0);
    }
    cpu_before = cpu_now;
    wall_before = wall_now;
    if (sampled) {
      Publish(reading);
      if (observer_) observer_(reading);
    }
    unread = read_.exchange(false) || holds_.load() > 0 ? 0 : unread + 1;
    std::unique_lock sleep(sleep_mutex_);
    if (rest_after_ > 0 && unread >= rest_after_) {
      resting_.store(true);
      // A read since the exchange above has set read_: that reader may have
      // looked at resting_ too early to wake us, so look at read_ again.
      wake_.wait(sleep, [this] { return !running_.load() || read_.load(); });
      resting_.store(false);
      unread = 0;
      continue;  // the reader wants a fresh figure: sample at once
    }
    if (interval_ms_ <= 0) continue;
    // A spurious wake-up only re-checks the predicate; the deadline stays.
    // The cap keeps the deadline within the clock's range.
    wake_.wait_for(sleep, milliseconds(std::min(interval_ms_, kMaxSleepMs)),
                   [this] { return !running_.load(); });
  }
}

}  // namespace idlewick
