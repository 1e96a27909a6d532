// DeadlineTimer: the one thread that fails queued tasks at their deadline,
// wherever they wait: in a paused lane, behind a long task, or for a seat in
// a full batch. A worker checks a task's deadline only when it takes the
// task, which may be never while its lane is held, so the timer acts
// without the worker.
//
// Each task enqueued with a deadline adds an entry (deadline, id), and the
// worker that takes the task withdraws it (a running task sees its deadline
// itself, through its TaskControl), so the timer holds no more entries than
// there are queued tasks with deadlines, however long those deadlines are.
// The thread sleeps until the earliest entry is due and hands every due one
// to the expiry callback, which fails the task if it is still queued and
// does nothing otherwise (a worker took it at that moment, or it was
// cancelled).
//
// Threads: Add and Withdraw may be called from any thread; they take the
// timer's mutex, and Add starts the thread at the first entry after Start.
// Start and Stop are called with the scheduler's lifecycle lock held. No thread exists before
// the first deadline, and none wakes while no deadline is pending: the
// thread waits on a condition variable until the earliest entry or a
// change, with no polling.
//
// Lock order: the timer's mutex is never held while the callback runs, so
// the callback may take the result store's locks.
//
// fork(): the child keeps the entries and has no thread; Start there starts
// one.
#ifndef IDLEWICK_CORE_DEADLINE_TIMER_H_
#define IDLEWICK_CORE_DEADLINE_TIMER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/task.h"

namespace idlewick {

class DeadlineTimer {
 public:
  using Clock = TaskOptions::Clock;
  // Called on the timer's thread for each entry whose deadline has come,
  // once, with no lock of the timer's held. Must not throw.
  using Expire = std::function<void(std::uint64_t id)>;

  explicit DeadlineTimer(Expire expire) : expire_(std::move(expire)) {}
  // Stops the thread; the entries go with the timer.
  ~DeadlineTimer() { Stop(); }

  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Adds an entry; before Start, or after Stop, it waits for the next Start.
  // Throws std::bad_alloc, or std::system_error when the thread cannot be
  // started (the entry is then kept, for the next Start).
  void Add(Clock::time_point deadline, std::uint64_t id);
  // Forgets the entry, if it is still there. Never throws.
  void Withdraw(Clock::time_point deadline, std::uint64_t id) noexcept;
  // Lets entries expire, starting the thread when any are pending.
  // Idempotent. Throws std::system_error as Add does.
  void Start();
  // Ends and joins the thread; entries stay. Idempotent.
  void Stop() noexcept;

  // fork() support, as the scheduler's own.
  void LockForFork() noexcept { mutex_.lock(); }
  void UnlockInParentAfterFork() noexcept { mutex_.unlock(); }
  void ResetInChildAfterFork() noexcept;

 private:
  struct Entry {
    Clock::time_point deadline;
    std::uint64_t id;
    // Earliest first; ids tell apart tasks that share a deadline.
    bool operator<(const Entry& other) const noexcept {
      return deadline != other.deadline ? deadline < other.deadline : id < other.id;
    }
  };
  void Loop();
  // With mutex_ held: starts the thread when allowed, pending and not
  // started.
  void StartThreadLocked();

  const Expire expire_;
  // Guards everything below. Taken by Add on callers' threads, by
  // Start/Stop, and by the thread between expiries.
  std::mutex mutex_;
  std::condition_variable changed_;  // an earlier entry, or Stop
  std::set<Entry> entries_;
  bool allowed_ = false;  // between Start and Stop
  bool quit_ = false;     // set by Stop for the running thread
  std::thread thread_;    // started by Add or Start, joined by Stop
};

}  // namespace idlewick

#endif  // IDLEWICK_CORE_DEADLINE_TIMER_H_
