#include "core/scheduler.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/spin_wait.h"
#include "hw/thread_name.h"

namespace idlewick {
namespace {

// The scheduler whose worker the current thread is, if any. Written once by
// the worker itself before its loop; only ever read on the same thread.
thread_local const Scheduler* current_worker_of = nullptr;

// A producer token of one thread for one lane. Owned by the thread's cache;
// the lane's scheduler knows it too, so that it can end the token while its
// lane still exists: a lane that is destroyed writes into every token still
// attached to it, which must not have been freed.
struct CachedToken {
  explicit CachedToken(std::uint64_t lane_key) : lane(lane_key) {}
  const std::uint64_t lane;
  std::optional<moodycamel::ProducerToken> token;  // empty once orphaned
  bool orphaned = false;  // its scheduler is gone; guarded by the registry
};

// Every live scheduler and the tokens of its lanes, for the token caches and
// for fork().
struct LiveSchedulers {
  // Taken briefly by construction, destruction, a thread's first enqueue into
  // a lane, a thread's exit, and around fork(). Never held while waiting for
  // anything else (the interpreter lock included) or while a task or result
  // is destroyed.
  std::mutex mutex;
  std::vector<Scheduler*> schedulers;  // guarded by mutex
  std::unordered_map<std::uint64_t, std::vector<CachedToken*>> tokens;  // by uid; guarded by mutex
  // Only uniqueness matters: relaxed.
  std::atomic<std::uint64_t> next_uid{1};
};

// Never destroyed: threads exiting after static destruction still find it.
LiveSchedulers& Live() {
  static auto* live = new LiveSchedulers();
  return *live;
}

// A lane's key in the token caches: its scheduler's uid, slot and lane.
constexpr std::uint64_t LaneKey(std::uint64_t uid, std::size_t slot, bool background) {
  return uid * 8 + slot * 2 + (background ? 1 : 0);
}
constexpr std::uint64_t UidOfLane(std::uint64_t key) { return key / 8; }

// The current thread's producer tokens, one per lane it has enqueued into.
// An implicit producer would be kept by the lane for good, one per thread
// that ever enqueued, and every dequeue would walk them all. A token instead
// goes back to its lane for reuse when the thread exits, so a lane holds
// about as many producers as threads ever enqueued into it at once. A
// scheduler that is destroyed first ends its tokens itself and marks them
// orphaned; the thread then only frees them.
class ThreadTokens {
 public:
  ThreadTokens() = default;
  ThreadTokens(const ThreadTokens&) = delete;
  ThreadTokens& operator=(const ThreadTokens&) = delete;

  ~ThreadTokens() {
    LiveSchedulers& live = Live();
    std::lock_guard lock(live.mutex);
    for (CachedToken* cached : entries_) Release(live, cached);
  }

  moodycamel::ProducerToken& For(std::uint64_t lane,
                                 moodycamel::ConcurrentQueue<Task>& queue) {
    for (CachedToken* cached : entries_) {
      if (cached->lane == lane) return *cached->token;
    }
    LiveSchedulers& live = Live();
    std::lock_guard lock(live.mutex);
    // Tokens of schedulers destroyed since are dropped here, so a thread
    // that uses many schedulers one after another keeps a short list.
    std::erase_if(entries_, [&](CachedToken* cached) {
      if (!cached->orphaned) return false;
      delete cached;
      return true;
    });
    auto cached = std::make_unique<CachedToken>(lane);
    cached->token.emplace(queue);
    if (!cached->token->valid()) throw std::bad_alloc();
    std::vector<CachedToken*>& of_scheduler = live.tokens[UidOfLane(lane)];
    of_scheduler.reserve(of_scheduler.size() + 1);
    entries_.reserve(entries_.size() + 1);
    of_scheduler.push_back(cached.get());
    entries_.push_back(cached.release());
    return *entries_.back()->token;
  }

 private:
  // Call with the registry's mutex held.
  static void Release(LiveSchedulers& live, CachedToken* cached) {
    if (!cached->orphaned) {
      cached->token.reset();  // frees its producer for the lane's next token
      auto it = live.tokens.find(UidOfLane(cached->lane));
      if (it != live.tokens.end()) std::erase(it->second, cached);
    }
    delete cached;
  }

  std::vector<CachedToken*> entries_;  // owned
};

// The calling thread's token cache, made on its first enqueue and destroyed
// when it exits. A thread-specific key hands the destructor the cache's
// pointer, so nothing depends on the order in which a thread's thread_local
// objects are torn down; the thread_local pointer kept for the fast path
// needs no destructor.
#if !defined(_WIN32)
ThreadTokens& CurrentThreadTokens() {
  thread_local ThreadTokens* tokens = nullptr;
  if (tokens == nullptr) {
    static const pthread_key_t key = [] {
      pthread_key_t created;
      if (pthread_key_create(&created, +[](void* cache) {
            delete static_cast<ThreadTokens*>(cache);
          }) != 0) {
        throw std::bad_alloc();
      }
      return created;
    }();
    auto cache = std::make_unique<ThreadTokens>();
    if (pthread_setspecific(key, cache.get()) != 0) throw std::bad_alloc();
    tokens = cache.release();
  }
  return *tokens;
}
#endif

// Ends every token of scheduler `uid` while its lanes still exist. Call with
// the registry's mutex held.
void OrphanTokens(LiveSchedulers& live, std::uint64_t uid) {
  const auto it = live.tokens.find(uid);
  if (it == live.tokens.end()) return;
  for (CachedToken* cached : it->second) {
    cached->token.reset();
    cached->orphaned = true;
  }
  live.tokens.erase(it);
}

// The one text a worker files when a backend throws something that is not a
// std::exception.
constexpr const char* kUnknownBackendError = "backend threw a non-standard exception";

TaskResult FailedResult(std::uint64_t id, const char* message) {
  TaskResult result;
  result.id = id;
  result.error_message = message;
  return result;
}

// A backend is expected to report failure in its result. Should it throw
// anyway, the task still gets a failed result instead of terminating the
// process from inside a worker thread.
TaskResult SubmitGuarded(IBackend& backend, const Task& task) {
  try {
    return backend.Submit(task);
  } catch (const std::exception& e) {
    return FailedResult(task.id, e.what());
  } catch (...) {
    return FailedResult(task.id, kUnknownBackendError);
  }
}

// Spinning pays only while other programs leave processors idle for it
// (spin_wait.h); our own load is taken out of the machine's.
void WelcomeSpinningIfIdle(const UtilizationSample& sample) noexcept {
  WelcomeSpinningUnlessBusy(sample.cpu_pct - sample.process_cpu_pct);
}

}  // namespace

// Takes, around fork(), every lock a child could otherwise inherit held by a
// thread that does not exist there, and resets each scheduler in the child.
// None of these locks is held while waiting for the interpreter lock (which
// the forking Python thread holds), so preparing cannot deadlock; it waits
// at most for one dequeue, one result-store operation and one utilization
// sample to finish.
class ForkGuard {
 public:
  static void Install() {
#if !defined(_WIN32)  // Windows has no fork()
    static std::once_flag once;
    std::call_once(once, [] {
      if (pthread_atfork(&Prepare, &Parent, &Child) != 0) throw std::bad_alloc();
    });
#endif
  }

 private:
  static void Prepare() {
    LiveSchedulers& live = Live();
    live.mutex.lock();
    for (Scheduler* scheduler : live.schedulers) scheduler->LockForFork();
  }
  static void Parent() {
    LiveSchedulers& live = Live();
    for (auto it = live.schedulers.rbegin(); it != live.schedulers.rend(); ++it) {
      (*it)->UnlockInParentAfterFork();
    }
    live.mutex.unlock();
  }
  // Only the forking thread exists here; nothing may allocate.
  static void Child() {
    LiveSchedulers& live = Live();
    for (Scheduler* scheduler : live.schedulers) scheduler->ResetInChildAfterFork();
    ResetSpinTurnsInChild();
    new (&live.mutex) std::mutex();
  }
};

Scheduler::Scheduler(std::unique_ptr<HwPoller> poller, ScoringWeights weights)
    : uid_(Live().next_uid.fetch_add(1, std::memory_order_relaxed)),
      poller_(std::move(poller)),
      weights_(weights) {
  ForkGuard::Install();
  if (poller_ != nullptr) poller_->OnSample(&WelcomeSpinningIfIdle);
  // Registered once whole, so that a fork in another thread never sees it
  // half built.
  LiveSchedulers& live = Live();
  std::lock_guard lock(live.mutex);
  live.schedulers.push_back(this);
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lifecycle(lifecycle_mutex_);
    StopLocked();
  }
  {
    LiveSchedulers& live = Live();
    std::lock_guard lock(live.mutex);
    std::erase(live.schedulers, this);
    OrphanTokens(live, uid_);
  }
  // Results, then the slots with their queued tasks (dgpu first), then the
  // poller go in member order.
}

void Scheduler::RegisterBackend(IBackend* backend) noexcept {
  if (backend == nullptr) return;
  slots_[SlotFor(backend->device())].backend = backend;
}

void Scheduler::RefuseOnOwnWorker(const char* operation) const {
  if (current_worker_of != this) return;
  throw std::logic_error(
      std::string("Scheduler.") + operation +
      "() called on one of the scheduler's own worker threads (for example by a "
      "payload's finalizer): a worker cannot wait for itself, so nothing was changed");
}

void Scheduler::Start() {
  // Before the lock: a Stop joining this very worker holds it.
  RefuseOnOwnWorker("start");
  std::lock_guard lifecycle(lifecycle_mutex_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  try {
    if (poller_ != nullptr && !poller_->IsRunning()) poller_->Start();
    constexpr DeviceId kDevices[] = {DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu};
    for (DeviceId device : kDevices) {
      DeviceSlot& slot = slots_[SlotFor(device)];
      if (slot.backend == nullptr) continue;
      // Every Stop joins, so this only guards the handle: assigning over a
      // joinable thread would end the process.
      if (slot.worker.joinable()) slot.worker.join();
      slot.worker = std::thread(&Scheduler::WorkerLoop, this, device);
    }
  } catch (...) {
    // A thread that could not be created: back to stopped, whatever started.
    StopLocked();
    throw;
  }
}

void Scheduler::Stop() {
  RefuseOnOwnWorker("stop");
  std::lock_guard lifecycle(lifecycle_mutex_);
  StopLocked();
}

void Scheduler::StopLocked() {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return;
  // Every worker wakes now, so all of them wind down together.
  for (DeviceSlot& slot : slots_) {
    if (slot.worker.joinable()) slot.work_available.signal();
  }
  for (DeviceSlot& slot : slots_) {
    if (!slot.worker.joinable()) continue;
    slot.worker.join();
    // Leftover counts (the stop signal, hints for tasks already served) would
    // only cost the next worker empty passes: it looks at its lanes before
    // it first sleeps, so the tasks still queued need none of them.
    while (slot.work_available.tryWait()) {
    }
  }
  if (poller_ != nullptr) poller_->Stop();
}

bool Scheduler::IsRunning() const noexcept { return running_.load(); }

double Scheduler::UtilizationOf(DeviceId device) const {
  if (poller_ == nullptr) return 0.0;
  const UtilizationSample sample = poller_->Latest();
  switch (device) {
    case DeviceId::kIgpu:
      return sample.igpu_pct;
    case DeviceId::kDgpu:
      return sample.dgpu_pct;
    default:
      return sample.cpu_pct;
  }
}

std::uint64_t Scheduler::QueueDepth(DeviceId device) const noexcept {
  const DeviceSlot& slot = slots_[SlotFor(device)];
  return slot.interactive_depth.load(std::memory_order_relaxed) +
         slot.background_depth.load(std::memory_order_relaxed);
}

void Scheduler::Enqueue(DeviceSlot& slot, Task task, bool background) {
  auto& lane = background ? slot.background_queue : slot.interactive_queue;
  auto& depth = background ? slot.background_depth : slot.interactive_depth;
  depth.fetch_add(1, std::memory_order_relaxed);
#if defined(_WIN32)
  // The token path has not been run under the Windows build: its first
  // trial coincided with a wake-up test that lost tasks under wine, a fault
  // since traced to the toolchain's std::barrier, not to the lanes. Until it
  // is tried there, Windows keeps the per-thread implicit producers, whose
  // cost grows with thread history.
  const bool queued = lane.enqueue(std::move(task));
#else
  const std::size_t index = static_cast<std::size_t>(&slot - slots_.data());
  const bool queued = lane.enqueue(
      CurrentThreadTokens().For(LaneKey(uid_, index, background), lane), std::move(task));
#endif
  // enqueue only fails when the lane cannot allocate a new block; returning
  // the id anyway would promise a result that never comes.
  if (!queued) {
    depth.fetch_sub(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  // Without a sleeping worker this is one atomic add: enqueueing stays
  // lock-free unless it has a worker to wake.
  slot.work_available.signal();
}

std::uint64_t Scheduler::EnqueueTask(Task task, bool background) {
  const DeviceId device = SelectDevice(task.kind);
  const std::uint64_t id = task.id;
  Enqueue(slots_[SlotFor(device)], std::move(task), background);
  return id;
}

std::uint64_t Scheduler::EnqueueTaskOnDevice(Task task, bool background,
                                             DeviceId device) {
  DeviceSlot& pinned = slots_[SlotFor(device)];
  if (!IsEligible(pinned, task.kind)) return EnqueueTask(std::move(task), background);
  const std::uint64_t id = task.id;
  Enqueue(pinned, std::move(task), background);
  return id;
}

void Scheduler::WorkerLoop(DeviceId device) {
  DeviceSlot& slot = slots_[SlotFor(device)];
  current_worker_of = this;
  NameCurrentThread(std::string("idlewick-").append(DeviceName(device)).c_str());
  Task task;
  bool worked = false;  // the last pass served a task
  while (running_.load()) {
    if (!TakeTask(slot, task)) {
      // The next task of a caller that feeds this worker one at a time is
      // usually moments away: watch for its signal before sleeping. Only
      // after work, so an idle worker and a stale count never spin.
      if (std::exchange(worked, false)) {
        SpinUntil(Spinner::kWorker, [&] { return slot.work_available.availableApprox() > 0; });
      }
      // Both lanes were empty when looked at, so any task enqueued since has
      // signalled after its enqueue: this returns at once and the next pass
      // finds it. No wake-up is lost.
      slot.work_available.wait();
      continue;
    }
    worked = true;
    // Consume the task's own count when it has already arrived, so that a
    // worker that drained a burst without sleeping does not wake once per
    // task afterwards. A count still to come costs one empty pass.
    slot.work_available.tryWait();
    slot.in_flight.store(1);
    TaskResult result = SubmitGuarded(*slot.backend, task);
    slot.in_flight.store(0);
    // Drop the task before filing its result: an echoed payload is then held
    // by the result alone, so it is released by whoever claims it (a Python
    // thread that already holds the interpreter lock) and a caller that has
    // claimed a result knows the scheduler keeps nothing of its task.
    task = Task{};
    if (result.status == TaskStatus::kOk) {
      slot.completed_count.fetch_add(1);
      const double sample = result.latency_ms;
      const double history = slot.historical_latency_ms.load();
      // Single writer: the load-then-store cannot lose an update.
      slot.historical_latency_ms.store(history == 0.0 ? sample
                                                      : 0.2 * sample + 0.8 * history);
    } else {
      slot.failed_count.fetch_add(1);
      slot.backend->SetDegraded(true);
    }
    Store(std::move(result), &device);
  }
}

bool Scheduler::TakeTask(DeviceSlot& slot, Task& task) {
  std::lock_guard lock(slot.dequeue_mutex);
  if (slot.interactive_queue.try_dequeue(task)) {
    slot.interactive_depth.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  if (slot.background_queue.try_dequeue(task)) {
    slot.background_depth.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void Scheduler::LockForFork() noexcept {
  for (DeviceSlot& slot : slots_) slot.dequeue_mutex.lock();
  for (ResultShard& shard : shards_) shard.mutex.lock();
  if (poller_ != nullptr) poller_->LockForFork();
}

void Scheduler::UnlockInParentAfterFork() noexcept {
  if (poller_ != nullptr) poller_->UnlockInParentAfterFork();
  for (auto it = shards_.rbegin(); it != shards_.rend(); ++it) it->mutex.unlock();
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) it->dequeue_mutex.unlock();
}

void Scheduler::ResetInChildAfterFork() noexcept {
  // The workers do not exist here: their handles are forgotten, not joined
  // or detached, and every lock and wake-up primitive they or other lost
  // threads may have held or waited on starts afresh. Old objects are
  // overwritten without being destroyed, as destroying them could wait for
  // threads that are gone.
  running_.store(false);
  for (DeviceSlot& slot : slots_) {
    new (&slot.worker) std::thread();
    new (&slot.dequeue_mutex) std::mutex();
    new (&slot.work_available) moodycamel::LightweightSemaphore();
    slot.in_flight.store(0);
  }
  new (&lifecycle_mutex_) std::mutex();
  for (ResultShard& shard : shards_) {
    new (&shard.mutex) std::mutex();
    new (&shard.result_ready) std::condition_variable();
    shard.self_completed.clear();  // their waiters are not here
  }
  if (poller_ != nullptr) poller_->ResetInChildAfterFork();
}

void Scheduler::StoreResult(TaskResult result) { Store(std::move(result), nullptr); }

void Scheduler::Store(TaskResult result, const DeviceId* publish_as) {
  const std::uint64_t id = result.id;
  TaskResult displaced;
  ResultShard& shard = ShardOf(id);
  {
    std::lock_guard lock(shard.mutex);
    displaced = std::exchange(shard.results[id], std::move(result));
    // After the store, so a taker can claim it; under the shard's mutex, so
    // that whoever finds it stored and withdraws the entry finds it there;
    // not at all when a waiter completes it, who sees it stored (WhileMarked).
    // Lock order: a shard's mutex, then the queue's.
    if (publish_as != nullptr &&
        std::find(shard.self_completed.begin(), shard.self_completed.end(), id) ==
            shard.self_completed.end()) {
      completions_.Publish(id, *publish_as);
    }
    shard.stores.fetch_add(1, std::memory_order_relaxed);
  }
  // Notified after unlocking, so that a woken waiter does not at once block
  // on the mutex still held here. A waiter cannot miss it: it checks for its
  // result under the mutex before it waits.
  shard.result_ready.notify_all();
  // `displaced` (and its payload) is released here, outside the lock.
}

void Scheduler::CloseCompletions() {
  completions_.Close();
  // Through each shard's mutex: a WaitUntilStored that has not seen the
  // queue closed is then already waiting, and is woken.
  for (ResultShard& shard : shards_) {
    { std::lock_guard lock(shard.mutex); }
    shard.result_ready.notify_all();
  }
}

bool Scheduler::TryGetResult(std::uint64_t id, TaskResult& out) {
  ResultShard& shard = ShardOf(id);
  decltype(shard.results)::node_type claimed;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.results.find(id);
    if (it == shard.results.end()) return false;
    claimed = shard.results.extract(it);
  }
  // Whatever `out` held before is released here, outside the lock.
  out = std::move(claimed.mapped());
  return true;
}

template <typename Done>
bool Scheduler::WaitInShard(ResultShard& shard, std::unique_lock<std::mutex>& lock,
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
  const auto room = std::chrono::duration_cast<milliseconds>(
      steady_clock::time_point::max() - now);
  if (timeout_ms >= room.count()) {
    shard.result_ready.wait(lock, done);
    return true;
  }
  return shard.result_ready.wait_until(lock, now + milliseconds(timeout_ms), done);
}

bool Scheduler::WaitForResult(std::uint64_t id, std::int64_t timeout_ms,
                              TaskResult& out, bool spin) {
  ResultShard& shard = ShardOf(id);
  decltype(shard.results)::node_type claimed;
  {
    std::unique_lock lock(shard.mutex);
    const auto stored = [&] { return shard.results.find(id) != shard.results.end(); };
    if (!WaitInShard(shard, lock, timeout_ms, spin, stored)) return false;
    claimed = shard.results.extract(id);
  }
  out = std::move(claimed.mapped());
  return true;
}

auto Scheduler::MarkedWait(std::int64_t timeout_ms, bool spin) {
  return [this, timeout_ms, spin](ResultShard& shard, std::unique_lock<std::mutex>& lock,
                                  auto stored) {
    WaitInShard(shard, lock, timeout_ms, spin,
                [&] { return stored() || !completions_.IsEnabled(); });
  };
}

bool Scheduler::WaitUntilStored(std::uint64_t id, std::int64_t timeout_ms, bool spin) {
  return WhileMarked(id, timeout_ms > 0, MarkedWait(timeout_ms, spin), nullptr);
}

bool Scheduler::ClaimWhenStored(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out,
                                bool spin) {
  return WhileMarked(id, timeout_ms > 0, MarkedWait(timeout_ms, spin), &out);
}

bool Scheduler::WatchUntilStored(std::uint64_t id) {
  return WhileMarked(
      id, true, [](ResultShard& shard, std::unique_lock<std::mutex>& lock, auto) {
        WatchShard(shard, lock);
      },
      nullptr);
}

void Scheduler::WatchShard(ResultShard& shard, std::unique_lock<std::mutex>& lock) {
  const std::uint64_t seen = shard.stores.load(std::memory_order_relaxed);
  lock.unlock();
  SpinUntil(Spinner::kWaiter, [&] { return shard.stores.load(std::memory_order_relaxed) != seen; });
  lock.lock();
}

template <typename Wait>
bool Scheduler::WhileMarked(std::uint64_t id, bool wait_at_all, Wait wait, TaskResult* claim) {
  ResultShard& shard = ShardOf(id);
  typename decltype(shard.results)::node_type claimed;
  {
    std::unique_lock lock(shard.mutex);
    const auto stored = [&] { return shard.results.find(id) != shard.results.end(); };
    if (!stored() && wait_at_all && completions_.IsEnabled()) {
      shard.self_completed.push_back(id);
      wait(shard, lock, stored);
      // One mark of this id goes; another caller's stays.
      *std::find(shard.self_completed.begin(), shard.self_completed.end(), id) =
          shard.self_completed.back();
      shard.self_completed.pop_back();
    }
    if (!stored()) return false;
    if (claim != nullptr) claimed = shard.results.extract(id);
  }
  // The caller completes it: the consumer need not hear of it.
  completions_.Withdraw(id);
  // Whatever `claim` held before is released here, outside the lock.
  if (claim != nullptr) *claim = std::move(claimed.mapped());
  return true;
}

}  // namespace idlewick
