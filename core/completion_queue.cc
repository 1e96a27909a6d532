#include "core/completion_queue.h"

#include <chrono>
#include <utility>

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

void CompletionQueue::Publish(std::uint64_t id, DeviceId device) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    was_empty = entries_.empty();
    entries_.push_back(Completion{id, device});
  }
  // Only the first entry of a batch needs a wake-up: the consumer takes the
  // whole batch when it runs, and a consumer that is busy elsewhere finds
  // the entries on its next Take without waiting.
  if (was_empty) ready_.notify_one();
}

bool CompletionQueue::Take(std::int64_t timeout_ms, std::vector<Completion>& out) {
  out.clear();
  std::unique_lock lock(mutex_);
  const auto available = [this] { return !entries_.empty() || closed_; };
  // Beyond about 35 years is "no deadline": the clock could not add it.
  constexpr std::int64_t kNoDeadlineMs = std::int64_t{1} << 40;
  if (timeout_ms < 0 || timeout_ms >= kNoDeadlineMs) {
    ready_.wait(lock, available);
  } else if (timeout_ms > 0) {
    ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms), available);
  }
  // The swap keeps both vectors' capacity in circulation, so a steady stream
  // of batches allocates nothing.
  out.swap(entries_);
  return !out.empty();
}

}  // namespace idlewick
