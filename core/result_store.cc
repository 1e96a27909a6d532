#include "core/result_store.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "core/spin_wait.h"

namespace idlewick {

void ResultStore::Store(TaskResult result, DeviceId device) {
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
  }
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

bool ResultStore::TryGetResult(std::uint64_t id, TaskResult& out, DeviceId* device) {
  Shard& shard = ShardOf(id);
  Claimed claimed;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.results.find(id);
    if (it == shard.results.end()) return false;
    claimed = shard.results.extract(it);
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
    claimed = shard.results.extract(id);
  }
  HandOut(claimed, out, device);
  return true;
}

auto ResultStore::MarkedWait(std::int64_t timeout_ms, bool spin) {
  return [this, timeout_ms, spin](Shard& shard, std::unique_lock<std::mutex>& lock, auto stored) {
    WaitInShard(shard, lock, timeout_ms, spin,
                [&] { return stored() || !completions_.IsEnabled(); });
  };
}

bool ResultStore::WaitUntilStored(std::uint64_t id, std::int64_t timeout_ms, bool spin) {
  return WhileMarked(id, timeout_ms > 0, MarkedWait(timeout_ms, spin), nullptr, nullptr);
}

bool ResultStore::ClaimWhenStored(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out,
                                  bool spin, DeviceId* device) {
  return WhileMarked(id, timeout_ms > 0, MarkedWait(timeout_ms, spin), &out, device);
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
    if (claim != nullptr) claimed = shard.results.extract(id);
  }
  // The caller completes it: the consumer need not hear of it.
  completions_.Withdraw(id);
  if (claim != nullptr) HandOut(claimed, *claim, device);
  return true;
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
  }
  completions_.ResetInChildAfterFork();
}

}  // namespace idlewick
