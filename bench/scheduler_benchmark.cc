// Micro-benchmarks of the scheduler's hot paths: enqueueing, one task's round
// trip through an idle scheduler (also through the completion queue) next to
// a textbook mutex-and-condition-variable worker queue, many waiters woken by
// their results, device selection, and what thread churn leaves behind for
// the round trip, the selection and the memory.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mock_backend.h"
#include "core/scheduler.h"

namespace idlewick {
namespace {

using testing::MockBackend;

// Three echo backends and a scheduler without a poller (utilization reads
// 0.0, so nothing but the scheduler's own work is measured).
struct Rig {
  MockBackend cpu{DeviceId::kCpu, "cpu"};
  MockBackend igpu{DeviceId::kIgpu, "igpu"};
  MockBackend dgpu{DeviceId::kDgpu, "dgpu"};
  Scheduler scheduler{nullptr};
  Rig() {
    scheduler.RegisterBackend(&cpu);
    scheduler.RegisterBackend(&igpu);
    scheduler.RegisterBackend(&dgpu);
  }
};

Task PingTask(std::uint64_t id) {
  Task task;
  task.id = id;
  task.text_input = "ping";
  return task;
}

// Routing and a lock-free enqueue per call, on a stopped scheduler so that the
// workers do not compete for the cores; queues grow for the run.
void BM_EnqueueTask(benchmark::State& state) {
  static Rig* rig = nullptr;
  static std::atomic<std::uint64_t> next_id{1};
  if (state.thread_index() == 0) rig = new Rig();
  for (auto _ : state) {
    Task task;
    task.id = next_id.fetch_add(1, std::memory_order_relaxed);
    task.text_input = "hello";
    benchmark::DoNotOptimize(rig->scheduler.EnqueueTask(std::move(task), false));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The other threads have left the loop: teardown happens after the
    // benchmark's closing barrier for thread 0 only.
    delete rig;
    rig = nullptr;
  }
}
BENCHMARK(BM_EnqueueTask)->Threads(1)->Threads(2)->UseRealTime();

// Enqueue one echo task and wait for its result on a started, idle scheduler.
void BM_RoundTrip(benchmark::State& state) {
  Rig rig;
  rig.scheduler.Start();
  std::uint64_t id = 0;
  for (auto _ : state) {
    rig.scheduler.EnqueueTask(PingTask(++id), false);
    TaskResult result;
    if (!rig.scheduler.WaitForResult(id, 10'000, result)) {
      state.SkipWithError("result did not arrive");
      break;
    }
  }
  rig.scheduler.Stop();
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same round trip with the completion queue enabled: argument 0 still
// waits by id (what the queue costs the workers that publish to it),
// argument 1 waits on the queue for the id and then claims it, as the Python
// package's completer does.
void BM_RoundTripCompletionQueue(benchmark::State& state) {
  Rig rig;
  rig.scheduler.completions().Enable();
  rig.scheduler.Start();
  const bool through_queue = state.range(0) == 1;
  std::vector<Completion> batch;
  std::uint64_t id = 0;
  for (auto _ : state) {
    rig.scheduler.EnqueueTask(PingTask(++id), false);
    TaskResult result;
    bool claimed = false;
    if (through_queue) {
      claimed = rig.scheduler.completions().Take(10'000, batch) &&
                rig.scheduler.TryGetResult(batch.front().id, result);
    } else {
      claimed = rig.scheduler.WaitForResult(id, 10'000, result);
      rig.scheduler.completions().Take(0, batch);  // keeps the queue from growing
    }
    if (!claimed) {
      state.SkipWithError("result did not arrive");
      break;
    }
  }
  rig.scheduler.Stop();
}
BENCHMARK(BM_RoundTripCompletionQueue)->Arg(0)->Arg(1)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The textbook alternative: one worker, one mutex, one condition variable for
// work and one for results, and a result map. What a careful programmer
// writes first; the scheduler's round trip should be no slower.
class TextbookQueue {
 public:
  explicit TextbookQueue(IBackend& backend)
      : backend_(backend), worker_([this] { Run(); }) {}
  ~TextbookQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_one();
    worker_.join();
  }
  void Enqueue(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    work_ready_.notify_one();
  }
  bool Wait(std::uint64_t id, TaskResult& out) {
    std::unique_lock lock(mutex_);
    if (!result_ready_.wait_for(lock, std::chrono::seconds(10),
                                [&] { return results_.count(id) != 0; })) {
      return false;
    }
    out = std::move(results_[id]);
    results_.erase(id);
    return true;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      TaskResult result = backend_.Submit(task);
      lock.lock();
      results_[result.id] = std::move(result);
      result_ready_.notify_all();
    }
  }

  IBackend& backend_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable result_ready_;
  std::deque<Task> tasks_;
  std::unordered_map<std::uint64_t, TaskResult> results_;
  bool stopping_ = false;
  std::thread worker_;
};

void BM_RoundTripTextbookQueue(benchmark::State& state) {
  MockBackend backend(DeviceId::kCpu, "cpu");
  TextbookQueue queue(backend);
  std::uint64_t id = 0;
  for (auto _ : state) {
    queue.Enqueue(PingTask(++id));
    TaskResult result;
    if (!queue.Wait(id, result)) {
      state.SkipWithError("result did not arrive");
      break;
    }
  }
}
BENCHMARK(BM_RoundTripTextbookQueue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 16 threads each wait for their own result; one thread files the 16
// results. Per iteration: from the first store until every waiter has
// claimed. The textbook store wakes every waiter for every result.
template <typename Store>
void SixteenWaiters(benchmark::State& state, Store& store) {
  constexpr int kWaiters = 16;
  std::barrier sync(kWaiters + 1);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> base{0};
  std::atomic<int> lost{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, w] {
      while (true) {
        sync.arrive_and_wait();  // a round begins
        if (done.load()) return;
        TaskResult result;
        if (!store.Wait(base.load() + w, result)) lost.fetch_add(1);
        sync.arrive_and_wait();  // claimed
      }
    });
  }
  std::uint64_t next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    base.store(next);
    sync.arrive_and_wait();
    // Let the waiters park before the results come.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.ResumeTiming();
    for (int w = 0; w < kWaiters; ++w) {
      TaskResult result;
      result.id = next + w;
      store.Store(std::move(result));
    }
    sync.arrive_and_wait();
    next += kWaiters;
  }
  done.store(true);
  sync.arrive_and_wait();
  for (auto& waiter : waiters) waiter.join();
  if (lost.load() != 0) state.SkipWithError("a waiter timed out");
}

struct SchedulerStore {
  Scheduler scheduler{nullptr};
  void Store(TaskResult result) { scheduler.StoreResult(std::move(result), DeviceId::kCpu); }
  bool Wait(std::uint64_t id, TaskResult& out) {
    return scheduler.WaitForResult(id, 10'000, out);
  }
};

struct NotifyAllStore {
  std::mutex mutex;
  std::condition_variable ready;
  std::unordered_map<std::uint64_t, TaskResult> results;
  void Store(TaskResult result) {
    std::lock_guard lock(mutex);
    results[result.id] = std::move(result);
    ready.notify_all();
  }
  bool Wait(std::uint64_t id, TaskResult& out) {
    std::unique_lock lock(mutex);
    if (!ready.wait_for(lock, std::chrono::seconds(10),
                        [&] { return results.count(id) != 0; })) {
      return false;
    }
    out = std::move(results[id]);
    results.erase(id);
    return true;
  }
};

void BM_SixteenWaiters(benchmark::State& state) {
  SchedulerStore store;
  SixteenWaiters(state, store);
}
BENCHMARK(BM_SixteenWaiters)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SixteenWaitersNotifyAll(benchmark::State& state) {
  NotifyAllStore store;
  SixteenWaiters(state, store);
}
BENCHMARK(BM_SixteenWaitersNotifyAll)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SelectDeviceThreeEligible(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.scheduler.SelectDevice(TaskKind::kEmbedding));
  }
}
BENCHMARK(BM_SelectDeviceThreeEligible);

// Runs `body` on `count` threads that have all exited on return, each with a
// stack (and so thread-local storage) at an address of its own, as threads
// that overlap in time have. Threads run one after another would reuse one
// cached stack and look like a single thread to anything keyed by thread.
template <typename Body>
bool RunOnDistinctThreads(std::size_t count, Body body) {
  constexpr std::size_t kStackBytes = std::size_t{64} << 10;
  if (count == 0) return true;
  const std::size_t bytes = count * kStackBytes;
  void* stacks = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (stacks == MAP_FAILED) return false;
  bool ok = true;
  for (std::size_t i = 0; i < count && ok; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, static_cast<char*>(stacks) + i * kStackBytes, kStackBytes);
    pthread_t thread;
    ok = pthread_create(
             &thread, &attr,
             [](void* arg) -> void* {
               (*static_cast<Body*>(arg))();
               return nullptr;
             },
             &body) == 0;
    if (ok) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
  }
  ::munmap(stacks, bytes);
  return ok;
}

// Enqueue cost on a scheduler whose lanes have already been fed by
// `state.range(0)` threads that have since exited, each enqueuing one task
// into each lane. Thread history must not show in the cost: a thread-per-
// request server would otherwise slow down without limit.
void BM_EnqueueAfterDeadProducers(benchmark::State& state) {
  Rig rig;
  std::uint64_t id = 0;
  const bool spawned = RunOnDistinctThreads(static_cast<std::size_t>(state.range(0)), [&] {
    Task interactive = PingTask(++id);
    Task background = PingTask(++id);
    background.kind = TaskKind::kEmbedding;
    rig.scheduler.EnqueueTask(std::move(interactive), false);
    rig.scheduler.EnqueueTask(std::move(background), true);
  });
  if (!spawned) {
    state.SkipWithError("could not start the producer threads");
    return;
  }
  // Serve and claim what the dead threads left, so that both variants start
  // from empty lanes.
  rig.scheduler.Start();
  for (std::uint64_t claimed = 1; claimed <= id; ++claimed) {
    TaskResult result;
    if (!rig.scheduler.WaitForResult(claimed, 10'000, result)) {
      state.SkipWithError("result did not arrive");
      return;
    }
  }
  rig.scheduler.Stop();
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.scheduler.EnqueueTask(PingTask(++id), false));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueAfterDeadProducers)->Arg(0)->Arg(10'000)->Unit(benchmark::kNanosecond);

// This process's resident memory, from /proc/self/statm; 0 if unreadable.
double ResidentMiB() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0.0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0.0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Starts `count` threads that are all alive at once, each enqueuing one task
// (text generation and embedding alternately, so every lane of every device
// sees them), then lets them exit together, and claims every result. Their
// stacks are mapped here and unmapped after, so that only what the
// scheduler keeps shows in the resident memory. Returns false on failure.
bool ChurnThreads(Rig& rig, std::uint64_t& next_id, std::size_t count) {
  if (count == 0) return true;
  constexpr std::size_t kStackBytes = std::size_t{64} << 10;
  const std::size_t bytes = count * kStackBytes;
  void* stacks = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (stacks == MAP_FAILED) return false;
  struct Shared {
    Rig* rig = nullptr;
    std::atomic<std::uint64_t> next_id{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;  // guarded by mutex
    bool release = false;     // guarded by mutex
  } shared;
  shared.rig = &rig;
  shared.next_id.store(next_id);
  const auto body = [](void* arg) -> void* {
    auto& shared = *static_cast<Shared*>(arg);
    const std::uint64_t id = shared.next_id.fetch_add(1);
    const TaskKind kind = id % 2 ? TaskKind::kTextGeneration : TaskKind::kEmbedding;
    Task task = PingTask(id);
    task.kind = kind;
    shared.rig->scheduler.EnqueueTask(std::move(task), IsBackgroundKind(kind));
    std::unique_lock lock(shared.mutex);
    ++shared.arrived;
    shared.changed.notify_all();
    shared.changed.wait(lock, [&] { return shared.release; });
    return nullptr;
  };
  std::vector<pthread_t> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, static_cast<char*>(stacks) + i * kStackBytes, kStackBytes);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, body, &shared) == 0;
    pthread_attr_destroy(&attr);
    if (!started) break;
    threads.push_back(thread);
  }
  {
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return shared.arrived == threads.size(); });
    shared.release = true;
  }
  shared.changed.notify_all();
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  ::munmap(stacks, bytes);
  const std::uint64_t first = next_id;
  next_id = shared.next_id.load();
  for (std::uint64_t id = first; id < next_id; ++id) {
    TaskResult result;
    if (!rig.scheduler.WaitForResult(id, 10'000, result)) return false;
  }
  return threads.size() == count;
}

// A round trip (enqueue, then WaitForResult) of one caller on a started
// scheduler, after `state.range(0)` short-lived threads that were all alive
// at once each enqueued one task. Thread history must not show: argument
// 4000 should run as fast as argument 0. rss_growth_MiB is the resident
// memory the churn left behind (goal: at most 2).
void BM_RoundTripAfterChurn(benchmark::State& state) {
  Rig rig;
  rig.scheduler.Start();
  std::uint64_t id = 1;
  const double before = ResidentMiB();
  if (!ChurnThreads(rig, id, static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("churn failed");
    return;
  }
  state.counters["rss_growth_MiB"] = ResidentMiB() - before;
  for (auto _ : state) {
    rig.scheduler.EnqueueTask(PingTask(++id), false);
    TaskResult result;
    if (!rig.scheduler.WaitForResult(id, 10'000, result)) {
      state.SkipWithError("result did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  rig.scheduler.Stop();
}
BENCHMARK(BM_RoundTripAfterChurn)->Arg(0)->Arg(4000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Device selection among three eligible devices after the same churn. Each
// device serves a task first, so that with or without churn every device
// has a latency history and selection compares by the same rule.
void BM_SelectDeviceAfterChurn(benchmark::State& state) {
  Rig rig;
  rig.scheduler.Start();
  std::uint64_t id = 1;
  for (DeviceId device : {DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu}) {
    rig.scheduler.EnqueueTaskOnDevice(PingTask(id), false, device);
    TaskResult result;
    if (!rig.scheduler.WaitForResult(id++, 10'000, result)) {
      state.SkipWithError("result did not arrive");
      return;
    }
  }
  const double before = ResidentMiB();
  if (!ChurnThreads(rig, id, static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("churn failed");
    return;
  }
  state.counters["rss_growth_MiB"] = ResidentMiB() - before;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.scheduler.SelectDevice(TaskKind::kEmbedding));
  }
  state.SetItemsProcessed(state.iterations());
  rig.scheduler.Stop();
}
BENCHMARK(BM_SelectDeviceAfterChurn)->Arg(0)->Arg(4000)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace idlewick
