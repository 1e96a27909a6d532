#include "core/deadline_timer.h"

#include <new>
#include <utility>

#include "hw/thread_name.h"

namespace idlewick {

void DeadlineTimer::Add(Clock::time_point deadline, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto [entry, added] = entries_.insert(Entry{deadline, id});
  // A thread waiting for a later entry must wait for this one instead.
  if (added && entry == entries_.begin()) changed_.notify_one();
  StartThreadLocked();
}

void DeadlineTimer::Withdraw(Clock::time_point deadline, std::uint64_t id) noexcept {
  // A withdrawn first entry leaves the thread waiting for its time, to find
  // the next one then: one wake-up, not worth a notify per task.
  std::lock_guard lock(mutex_);
  entries_.erase(Entry{deadline, id});
}

void DeadlineTimer::Start() {
  std::lock_guard lock(mutex_);
  allowed_ = true;
  StartThreadLocked();
}

void DeadlineTimer::StartThreadLocked() {
  if (!allowed_ || thread_.joinable() || entries_.empty()) return;
  quit_ = false;
  thread_ = std::thread(&DeadlineTimer::Loop, this);
}

void DeadlineTimer::Stop() noexcept {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    allowed_ = false;
    quit_ = true;
    thread = std::move(thread_);
  }
  changed_.notify_all();
  if (thread.joinable()) thread.join();
}

void DeadlineTimer::Loop() {
  NameCurrentThread("idlewick-timer");
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const Clock::time_point now = Clock::now();
    const Entry entry = *entries_.begin();
    if (entry.deadline > now) {
      changed_.wait_until(lock, entry.deadline);
      continue;
    }
    entries_.erase(entries_.begin());
    // Expired outside the lock: the callback takes the result store's
    // locks, and enqueues must not wait for it.
    lock.unlock();
    expire_(entry.id);
    lock.lock();
  }
}

void DeadlineTimer::ResetInChildAfterFork() noexcept {
  // Overwritten, not destroyed: the parent's thread is not here to join,
  // and the lock may have been held by it.
  new (&mutex_) std::mutex();
  new (&changed_) std::condition_variable();
  new (&thread_) std::thread();
  allowed_ = false;
  quit_ = false;
}

}  // namespace idlewick
