#include "core/completion_queue.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>
#include <utility>

#include "core/spin_wait.h"

namespace idlewick {

void CompletionQueue::Enable() {
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  enabled_.store(true, std::memory_order_relaxed);
}

void CompletionQueue::Close() {
  enabled_.store(false, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void CompletionQueue::Publish(std::uint64_t id, DeviceId device, bool pieces_ready) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // One wake-up per batch: the consumer takes the whole batch when it
    // runs, and a consumer busy elsewhere finds it on its next Take.
    wake = entries_.empty();
    entries_.push_back(Completion{id, device, pieces_ready});
    publishes_.fetch_add(1, std::memory_order_relaxed);
  }
  if (wake) ready_.notify_one();
}

void CompletionQueue::Withdraw(std::uint64_t id) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  // From the back: the entry withdrawn is almost always the newest.
  const auto found = std::find_if(entries_.rbegin(), entries_.rend(),
                                  [id](const Completion& entry) {
                                    return entry.id == id && !entry.pieces_ready;
                                  });
  if (found == entries_.rend()) return;
  entries_.erase(std::next(found).base());
}

bool CompletionQueue::Take(std::int64_t timeout_ms, std::vector<Completion>& out) {
  out.clear();
  std::unique_lock lock(mutex_);
  const auto available = [this] { return !entries_.empty() || closed_; };
  // Beyond about 35 years is "no deadline": the clock could not add it.
  constexpr std::int64_t kNoDeadlineMs = std::int64_t{1} << 40;
  if (!available() && timeout_ms != 0) {
    const auto now = std::chrono::steady_clock::now();
    // A consumer that has just completed a batch often has the next one
    // moments away: watch for it before parking.
    const std::uint64_t seen = publishes_.load(std::memory_order_relaxed);
    lock.unlock();
    SpinUntil(Spinner::kWaiter, [&] { return publishes_.load(std::memory_order_relaxed) != seen; });
    lock.lock();
    if (timeout_ms < 0 || timeout_ms >= kNoDeadlineMs) {
      ready_.wait(lock, available);
    } else {
      ready_.wait_until(lock, now + std::chrono::milliseconds(timeout_ms), available);
    }
  }
  // The swap keeps both vectors' capacity in circulation, so a steady stream
  // of batches allocates nothing.
  out.swap(entries_);
  return !out.empty();
}

void CompletionQueue::LockForFork() noexcept { mutex_.lock(); }

void CompletionQueue::UnlockInParentAfterFork() noexcept { mutex_.unlock(); }

void CompletionQueue::ResetInChildAfterFork() noexcept {
  // Overwritten, not destroyed: destroying them could wait for threads that
  // do not exist here. The mutex was taken by LockForFork on this very
  // thread, so nothing else is lost with it.
  new (&mutex_) std::mutex();
  new (&ready_) std::condition_variable();
}

}  // namespace idlewick
