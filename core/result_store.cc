#include "core/result_store.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "core/spin_wait.h"

namespace idlewick {

void ResultStore::Store(TaskResult result, DeviceId device) {
  File(std::move(result), device, nullptr);
}

void ResultStore::File(TaskResult result, DeviceId device, Seat* held) {
  const std::uint64_t id = result.id;
  Entry displaced;
  Shard& shard = ShardOf(id);
  {
    std::lock_guard lock(shard.mutex);
    displaced = std::exchange(shard.results[id], Entry{std::move(result), device});
    // After the store, so a taker can claim it; under the shard's mutex, so
    // that whoever finds it stored and withdraws the entry finds it there;
    // not at all when a waiter completes it, who sees it stored (WhileMarked).
    if (std::find(shard.marked.begin(), shard.marked.end(), id) == shard.marked.end()) {
      completions_.Publish(id, device);
    }
    shard.stores.fetch_add(1, std::memory_order_relaxed);
    if (held != nullptr) {
      // In the step that files the result (cancel protocol, step 4): a
      // cancel after it finds the result, one before it found the seal.
      held->task.store(kNoTask);
      held->sealed.store(false);
    }
  }
  if (held != nullptr) held->stop.store(false, std::memory_order_relaxed);
  // Notified after unlocking, so that a woken waiter does not at once block
  // on the mutex still held here. A waiter cannot miss it: it checks for its
  // result under the mutex before it waits.
  shard.result_ready.notify_all();
  // `displaced` (and its payload) is released here, outside the lock.
}

void ResultStore::HandOut(Claimed& claimed, TaskResult& out, DeviceId* device) {
  if (device != nullptr) *device = claimed.mapped().device;
  out = std::move(claimed.mapped().result);
}

ResultStore::Claimed ResultStore::ExtractLocked(Shard& shard, std::uint64_t id) {
  // Pieces not taken by now have no reader left: the claimer has the text.
  if (!shard.pieces.empty()) shard.pieces.erase(id);
  return shard.results.extract(id);
}

bool ResultStore::TryGetResult(std::uint64_t id, TaskResult& out, DeviceId* device) {
  Shard& shard = ShardOf(id);
  Claimed claimed;
  {
    std::lock_guard lock(shard.mutex);
    if (!shard.results.contains(id)) return false;
    claimed = ExtractLocked(shard, id);
  }
  HandOut(claimed, out, device);
  return true;
}

template <typename Done>
bool ResultStore::WaitInShard(Shard& shard, std::unique_lock<std::mutex>& lock,
                              std::int64_t timeout_ms, bool spin, Done done) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  if (done()) return true;
  if (timeout_ms <= 0) return false;
  const auto now = steady_clock::now();
  // A short task's result is usually moments away: watch the shard for a
  // store before parking (spin_wait.h), without holding its mutex.
  if (spin) WatchShard(shard, lock);
  // A deadline the clock cannot represent means none.
  const auto room = std::chrono::duration_cast<milliseconds>(steady_clock::time_point::max() - now);
  if (timeout_ms >= room.count()) {
    shard.result_ready.wait(lock, done);
    return true;
  }
  return shard.result_ready.wait_until(lock, now + milliseconds(timeout_ms), done);
}

bool ResultStore::WaitForResult(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out,
                                bool spin, DeviceId* device) {
  Shard& shard = ShardOf(id);
  Claimed claimed;
  {
    std::unique_lock lock(shard.mutex);
    const auto stored = [&] { return shard.results.find(id) != shard.results.end(); };
    if (!WaitInShard(shard, lock, timeout_ms, spin, stored)) return false;
    claimed = ExtractLocked(shard, id);
  }
  HandOut(claimed, out, device);
  return true;
}

namespace {
// Written and read by the waiting thread alone.
thread_local bool last_marked_wait_cancelled = false;
}  // namespace

bool ResultStore::MarkedWaitCancelled() noexcept { return last_marked_wait_cancelled; }

auto ResultStore::MarkedWait(std::uint64_t id, std::int64_t timeout_ms, bool spin) {
  return [this, id, timeout_ms, spin](Shard& shard, std::unique_lock<std::mutex>& lock,
                                      auto stored) {
    const auto woken = [&] {
      return std::find(shard.cancel_wakeups.begin(), shard.cancel_wakeups.end(), id) !=
             shard.cancel_wakeups.end();
    };
    // A cancel that came before this wait began woke nobody here: its
    // record says no result will come.
    const auto cancelled = [&] { return !stored() && shard.cancelled.contains(id); };
    WaitInShard(shard, lock, timeout_ms, spin, [&] {
      return stored() || !completions_.IsEnabled() || woken() || cancelled();
    });
    const auto found = std::find(shard.cancel_wakeups.begin(), shard.cancel_wakeups.end(), id);
    last_marked_wait_cancelled = found != shard.cancel_wakeups.end() || cancelled();
    if (found != shard.cancel_wakeups.end()) {
      *found = shard.cancel_wakeups.back();
      shard.cancel_wakeups.pop_back();
    }
  };
}

void ResultStore::WakeMarkedLocked(Shard& shard, std::uint64_t id) {
  const auto marks = std::count(shard.marked.begin(), shard.marked.end(), id);
  if (marks == 0) return;
  shard.cancel_wakeups.insert(shard.cancel_wakeups.end(), static_cast<std::size_t>(marks), id);
  shard.result_ready.notify_all();
}

bool ResultStore::WaitUntilStored(std::uint64_t id, std::int64_t timeout_ms, bool spin) {
  return WhileMarked(id, timeout_ms > 0, MarkedWait(id, timeout_ms, spin), nullptr, nullptr);
}

bool ResultStore::ClaimWhenStored(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out,
                                  bool spin, DeviceId* device) {
  return WhileMarked(id, timeout_ms > 0, MarkedWait(id, timeout_ms, spin), &out, device);
}

bool ResultStore::WatchUntilStored(std::uint64_t id) {
  return WhileMarked(
      id, true,
      [](Shard& shard, std::unique_lock<std::mutex>& lock, auto) { WatchShard(shard, lock); },
      nullptr, nullptr);
}

void ResultStore::WatchShard(Shard& shard, std::unique_lock<std::mutex>& lock) {
  const std::uint64_t seen = shard.stores.load(std::memory_order_relaxed);
  lock.unlock();
  SpinUntil(Spinner::kWaiter, [&] { return shard.stores.load(std::memory_order_relaxed) != seen; });
  lock.lock();
}

template <typename Wait>
bool ResultStore::WhileMarked(std::uint64_t id, bool wait_at_all, Wait wait, TaskResult* claim,
                              DeviceId* device) {
  Shard& shard = ShardOf(id);
  Claimed claimed;
  {
    std::unique_lock lock(shard.mutex);
    const auto stored = [&] { return shard.results.find(id) != shard.results.end(); };
    if (!stored() && wait_at_all && completions_.IsEnabled()) {
      shard.marked.push_back(id);
      wait(shard, lock, stored);
      // One mark of this id goes; another caller's stays.
      *std::find(shard.marked.begin(), shard.marked.end(), id) = shard.marked.back();
      shard.marked.pop_back();
    }
    if (!stored()) return false;
    if (claim != nullptr) claimed = ExtractLocked(shard, id);
  }
  // The caller completes it: the consumer need not hear of it.
  completions_.Withdraw(id);
  if (claim != nullptr) HandOut(claimed, *claim, device);
  return true;
}

bool ResultStore::SchedulerIdle() const {
  // Queues first: a task leaves its lane into a seat before the depth that
  // counted it is lowered, so one read here in neither place has finished.
  if (!nothing_queued_ || !nothing_queued_()) return false;
  for (const Seat& seat : seats_) {
    if (seat.task.load() != kNoTask) return false;
  }
  return true;
}

void ResultStore::ForgetCancelLocked(Shard& shard, std::uint64_t id) {
  shard.cancelled.erase(id);
  cancels_.fetch_sub(1);
}

bool ResultStore::Held(std::uint64_t id) const noexcept {
  if (id == kNoTask) return false;
  // Relaxed: the answer publishes nothing, and a seat read a moment late
  // tells the same as one read a moment early.
  return std::any_of(seats_.begin(), seats_.end(), [id](const Seat& seat) {
    return seat.task.load(std::memory_order_relaxed) == id;
  });
}

bool ResultStore::Cancel(std::uint64_t id) {
  if (id == kNoTask) return false;
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  // An expired task's result was filed, even once claimed.
  if (shard.results.contains(id) || shard.expired.contains(id)) return false;
  if (shard.cancelled.contains(id)) return true;
  // Recorded and counted before the seats are read (step 1): a worker that
  // takes the task from here on finds the record.
  auto& record = shard.cancelled.emplace(id, kNoDevice).first->second;
  cancels_.fetch_add(1);
  const bool idle = SchedulerIdle();
  for (Seat& seat : seats_) {
    if (seat.task.load() != id) continue;
    if (seat.sealed.load()) {
      // Run already, and its worker looked for a cancel without seeing this
      // one: the result is being filed.
      ForgetCancelLocked(shard, id);
      return false;
    }
    seat.stop.store(true, std::memory_order_relaxed);
    shard.pieces.erase(id);
    WakeMarkedLocked(shard, id);
    return true;
  }
  if (idle) {
    // Nothing queued or in hand: the id was never enqueued, or its result
    // was claimed. A record would never be consumed.
    ForgetCancelLocked(shard, id);
    return false;
  }
  // Queued, with its device known from its options: it no longer counts
  // against that device's queue limit.
  if (const auto filed = shard.options.find(id); filed != shard.options.end()) {
    record = filed->second.device;
    DeadOn(record).fetch_add(1, std::memory_order_relaxed);
  }
  shard.pieces.erase(id);
  WakeMarkedLocked(shard, id);
  return true;
}

void ResultStore::SweepIfIdle() {
  if (cancels_.load() == 0 && !sweep_wanted_.load(std::memory_order_relaxed)) return;
  if (!SchedulerIdle()) return;
  for (Shard& shard : shards_) shard.mutex.lock();
  // Again under every mutex: a cancel that recorded a queued task between
  // the first look and the locking has made the scheduler busy by now.
  if (SchedulerIdle()) {
    sweep_wanted_.store(false, std::memory_order_relaxed);
    for (auto& dead : dead_queued_) dead.store(0, std::memory_order_relaxed);
    for (Shard& shard : shards_) {
      cancels_.fetch_sub(shard.cancelled.size() + shard.expired.size());
      shard.cancelled.clear();
      shard.expired.clear();
      // With nothing in hand, pieces belong to a stored result or to nobody.
      std::erase_if(shard.pieces,
                    [&](const auto& entry) { return !shard.results.contains(entry.first); });
    }
  }
  for (auto it = shards_.rbegin(); it != shards_.rend(); ++it) it->mutex.unlock();
}

void ResultStore::FileOptions(std::uint64_t id, const TaskOptions& options,
                              Clock::time_point queued_at, DeviceId device) {
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  if (shard.options.insert_or_assign(id, FiledOptions{options, queued_at, device}).second) {
    options_count_.fetch_add(1, std::memory_order_relaxed);
  }
}

void ResultStore::DiscardOptions(std::uint64_t id) noexcept {
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  if (shard.options.erase(id) != 0) options_count_.fetch_sub(1, std::memory_order_relaxed);
}

bool ResultStore::TakeOptions(std::uint64_t id, TaskOptions& options,
                              Clock::time_point& queued_at) {
  if (options_count_.load(std::memory_order_acquire) == 0) return false;
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.options.find(id);
  if (it == shard.options.end()) return false;
  options = it->second.options;
  queued_at = it->second.queued_at;
  shard.options.erase(it);
  options_count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void ResultStore::AppendPiece(std::uint64_t id, std::string_view piece, DeviceId device) {
  if (piece.empty()) return;
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  if (cancels_.load() != 0 && shard.cancelled.contains(id)) return;
  std::string& buffer = shard.pieces[id];
  const bool announce = buffer.empty();
  buffer.append(piece);
  // Under the mutex, as the result's own entry later is: the two keep
  // their order on the queue.
  if (announce) completions_.Publish(id, device, true);
}

bool ResultStore::TakePieces(std::uint64_t id, std::string& out) {
  out.clear();
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.pieces.find(id);
  if (it == shard.pieces.end() || it->second.empty()) return false;
  // The swap leaves the caller's capacity with the buffer for the next
  // pieces.
  out.swap(it->second);
  return true;
}

void ResultStore::Hold(std::size_t seat, std::uint64_t id) noexcept { seats_[seat].task.store(id); }

void ResultStore::LowerDead(DeviceId device) noexcept {
  if (device == kNoDevice) return;
  DeadOn(device).fetch_sub(1, std::memory_order_relaxed);
}

ResultStore::Dropped ResultStore::DropIfRecorded(Seat& seat, std::uint64_t id) {
  if (cancels_.load() == 0) return Dropped::kNo;
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mutex);
  Dropped dropped = Dropped::kNo;
  if (const auto it = shard.cancelled.find(id); it != shard.cancelled.end()) {
    LowerDead(it->second);
    ForgetCancelLocked(shard, id);
    dropped = Dropped::kCancelled;
  } else if (const auto expired = shard.expired.find(id); expired != shard.expired.end()) {
    LowerDead(expired->second);
    shard.expired.erase(expired);
    cancels_.fetch_sub(1);
    dropped = Dropped::kExpired;
  } else {
    return Dropped::kNo;
  }
  shard.pieces.erase(id);
  seat.task.store(kNoTask);
  seat.sealed.store(false);
  return dropped;
}

ResultStore::Dropped ResultStore::DropIfCancelled(std::size_t seat, std::uint64_t id) {
  Seat& held = seats_[seat];
  const Dropped dropped = DropIfRecorded(held, id);
  if (dropped != Dropped::kNo) held.stop.store(false, std::memory_order_relaxed);
  return dropped;
}

bool ResultStore::SealUnlessCancelled(std::size_t seat, std::uint64_t id) {
  Seat& held = seats_[seat];
  held.sealed.store(true);
  if (DropIfRecorded(held, id) == Dropped::kNo) return false;
  held.stop.store(false, std::memory_order_relaxed);
  return true;
}

void ResultStore::StoreHeld(std::size_t seat, TaskResult result, DeviceId device) {
  File(std::move(result), device, &seats_[seat]);
}

void ResultStore::CloseCompletions() {
  completions_.Close();
  // Through each shard's mutex: a marked wait that has not seen the queue
  // closed is then already waiting, and is woken.
  for (Shard& shard : shards_) {
    { std::lock_guard lock(shard.mutex); }
    shard.result_ready.notify_all();
  }
}

void ResultStore::LockForFork() noexcept {
  for (Shard& shard : shards_) shard.mutex.lock();
  completions_.LockForFork();
}

void ResultStore::UnlockInParentAfterFork() noexcept {
  completions_.UnlockInParentAfterFork();
  for (auto it = shards_.rbegin(); it != shards_.rend(); ++it) it->mutex.unlock();
}

void ResultStore::ResetInChildAfterFork() noexcept {
  // Overwritten, not destroyed: destroying them could wait for threads that
  // are gone.
  for (Shard& shard : shards_) {
    new (&shard.mutex) std::mutex();
    new (&shard.result_ready) std::condition_variable();
    shard.marked.clear();  // their waiters are not here
    shard.cancel_wakeups.clear();
  }
  for (Seat& seat : seats_) {
    if (seat.task.load() != kNoTask) sweep_wanted_.store(true, std::memory_order_relaxed);
    seat.task.store(kNoTask);
    seat.sealed.store(false);
    seat.stop.store(false, std::memory_order_relaxed);
  }
  completions_.ResetInChildAfterFork();
}

}  // namespace idlewick
