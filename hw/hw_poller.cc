#include "hw/hw_poller.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "hw/thread_name.h"

namespace idlewick {
namespace {

constexpr std::int64_t kMaxSleepMs = std::int64_t{1} << 40;  // about 35 years

}  // namespace

HwPoller::HwPoller(std::unique_ptr<IUtilizationSource> source,
                   std::int64_t interval_ms) noexcept
    : source_(std::move(source)), interval_ms_(interval_ms) {}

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
  stop_requested_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool HwPoller::IsRunning() const noexcept { return running_.load(); }

UtilizationSample HwPoller::Latest() const {
  std::lock_guard lock(latest_mutex_);
  return latest_;
}

void HwPoller::LockForFork() noexcept {
  sample_mutex_.lock();
  latest_mutex_.lock();
}

void HwPoller::UnlockInParentAfterFork() noexcept {
  latest_mutex_.unlock();
  sample_mutex_.unlock();
}

void HwPoller::ResetInChildAfterFork() noexcept {
  // Overwritten, not destroyed: their old owners are threads that are gone.
  running_.store(false);
  new (&thread_) std::thread();
  new (&sample_mutex_) std::mutex();
  new (&latest_mutex_) std::mutex();
  new (&lifecycle_mutex_) std::mutex();
  new (&sleep_mutex_) std::mutex();
  new (&stop_requested_) std::condition_variable();
}

void HwPoller::Run() {
  using std::chrono::milliseconds;
  NameCurrentThread("idlewick-poll");
  while (running_.load()) {
    UtilizationSample reading{};
    bool sampled = false;
    {
      std::lock_guard sampling(sample_mutex_);
      sampled = source_ != nullptr && source_->Sample(reading);
    }
    if (sampled) {
      std::lock_guard lock(latest_mutex_);
      latest_ = reading;
    }
    if (interval_ms_ <= 0) continue;
    // A spurious wake-up only re-checks the predicate; the deadline stays.
    // The cap keeps the deadline within the clock's range.
    std::unique_lock sleep(sleep_mutex_);
    stop_requested_.wait_for(sleep, milliseconds(std::min(interval_ms_, kMaxSleepMs)),
                             [this] { return !running_.load(); });
  }
}

}  // namespace idlewick
