// The worker half of the scheduler: what each device's worker thread does
// with the tasks of its lanes (scheduler.h describes the threads).
#include "core/scheduler.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/idle_runner.h"
#include "core/spin_wait.h"
#include "hw/thread_name.h"

namespace idlewick {
namespace {

// The scheduler whose worker the current thread is, if any. Written once by
// the worker itself before its loop; only ever read on the same thread.
thread_local const Scheduler* current_worker_of = nullptr;

// The one text a worker files when a backend throws something that is not a
// std::exception.
constexpr const char* kUnknownBackendError = "backend threw a non-standard exception";

// The failure of a task whose backend threw: the device is to blame.
TaskResult FailedResult(std::uint64_t id, const char* message) {
  TaskResult result;
  result.id = id;
  result.status = TaskStatus::kFailed;
  result.error_code = ErrorCode::kDeviceFailed;
  result.error_message = message;
  return result;
}

// A backend is expected to report failure in its result. Should it throw
// anyway, the task still gets a failed result instead of terminating the
// process from inside a worker thread.
TaskResult RunGuarded(IBackend& backend, const Task& task, TaskControl& control) {
  try {
    return backend.Run(task, control);
  } catch (const std::exception& e) {
    return FailedResult(task.id, e.what());
  } catch (...) {
    return FailedResult(task.id, kUnknownBackendError);
  }
}

using Clock = TaskOptions::Clock;

std::int64_t MillisecondsSince(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// The failure of a task still queued at its deadline.
TaskResult QueuedPastDeadline(std::uint64_t id, Clock::time_point queued_at,
                              Clock::time_point now) {
  TaskResult result;
  result.id = id;
  result.status = TaskStatus::kRejected;
  result.error_code = ErrorCode::kDeadlineExceeded;
  result.error_message = "deadline exceeded: the task waited " +
                         std::to_string(MillisecondsSince(queued_at, now)) +
                         " ms in the queue and was not run";
  return result;
}

// Runs `job` on the device's idle runner, which the worker creates at its
// first background work; on the worker itself when no thread can be
// started (the work then runs at normal priority rather than not at all).
void RunAtIdlePriority(std::optional<IdleRunner>& runner, DeviceId device,
                       const std::function<void()>& job) {
  if (!runner) runner.emplace(std::string("iw-bg-").append(DeviceName(device)));
  if (runner->Start()) {
    runner->Run(job);
  } else {
    job();
  }
}

// Keeps `poller` (if any) sampling for as long as it lives: a task held
// for the owner resumes only on a reading, and a poller nobody reads would
// rest and never take it.
class PollerWatch {
 public:
  explicit PollerWatch(HwPoller* poller) noexcept : poller_(poller) {
    if (poller_ != nullptr) poller_->Hold();
  }
  ~PollerWatch() {
    if (poller_ != nullptr) poller_->Release();
  }
  PollerWatch(const PollerWatch&) = delete;
  PollerWatch& operator=(const PollerWatch&) = delete;

 private:
  HwPoller* const poller_;
};

}  // namespace

// The TaskControl a worker lends its backend for one task: the seat's stop
// request (a cancel), the task's deadline, its stream and its device's
// pause. Owned by the worker (on its stack, or in its table of started
// tasks) and used on that thread, or on its idle runner while the worker
// waits for it.
class WorkerControl final : public TaskControl {
 public:
  WorkerControl(Scheduler& scheduler, DeviceSlot& slot, std::size_t seat, DeviceId device,
                std::uint64_t id, bool background, const TaskOptions& options,
                Clock::time_point queued_at)
      : scheduler_(scheduler),
        slot_(slot),
        results_(scheduler.results_),
        stop_(results_.StopRequest(seat)),
        device_(device),
        id_(id),
        background_(background),
        options_(options),
        queued_at_(queued_at) {}
  bool Held() const noexcept override { return held_; }
  void WaitWhilePaused() override {
    // Every change of pause or policy notifies: each round re-decides
    // whether the poller must watch.
    while (!Ready() && !InteractiveWaitsBehind()) {
      const PollerWatch watch(scheduler_.PollerForHeldWork());
      std::unique_lock lock(slot_.pause_mutex);
      if (Ready() || InteractiveWaitsBehind()) return;
      if (options_.HasDeadline()) {
        slot_.pause_changed.wait_until(lock, options_.deadline);
      } else {
        slot_.pause_changed.wait(lock);
      }
    }
  }
  // Whether the task may advance now: its lane is not held, or it is to
  // stop (which only a step can carry out).
  bool Ready() const noexcept { return !scheduler_.LaneHeld(slot_, background_) || StopRequested(); }
  // Whether a held background task is to run on anyway: an interactive
  // task waits on the device and may run, and a worker that serves one
  // task at a time cannot take it before this one ends. (A worker that
  // serves several starts it beside this one instead, and never asks.)
  bool InteractiveWaitsBehind() const noexcept {
    return background_ && slot_.interactive_depth.load(std::memory_order_relaxed) != 0 &&
           !scheduler_.LaneHeld(slot_, false);
  }
  void set_held(bool held) noexcept { held_ = held; }
  bool background() const noexcept { return background_; }
  const TaskOptions& options() const noexcept { return options_; }
  bool StopRequested() const noexcept override {
    if (stop_.load(std::memory_order_relaxed)) return true;
    if (!options_.HasDeadline() || Clock::now() < options_.deadline) return false;
    deadline_seen_ = true;
    return true;
  }
  void Emit(std::string_view piece) override {
    if (!options_.stream || piece.empty()) return;
    emitted_ = true;
    results_.AppendPiece(id_, piece, device_);
  }
  // The backend was told to stop for the deadline (not for a cancel alone).
  bool DeadlineSeen() const noexcept { return deadline_seen_; }
  bool Streams() const noexcept { return options_.stream; }
  Clock::time_point queued_at() const noexcept { return queued_at_; }
  // A streaming task whose backend emitted nothing (one that does not
  // stream, such as the echo backend) gets its whole text as one piece, so
  // that every stream's pieces join to its text.
  void EmitWholeUnlessStreamed(const TaskResult& result) {
    if (!emitted_) Emit(result.text_output);
  }

 private:
  Scheduler& scheduler_;
  DeviceSlot& slot_;
  ResultStore& results_;
  const std::atomic<bool>& stop_;
  const DeviceId device_;
  const std::uint64_t id_;
  const bool background_;
  const TaskOptions options_;
  const Clock::time_point queued_at_;
  mutable bool deadline_seen_ = false;
  bool emitted_ = false;
  bool held_ = false;
};

void Scheduler::RefuseOnOwnWorker(const char* operation) const {
  if (current_worker_of != this) return;
  throw std::logic_error(
      std::string("Scheduler.") + operation +
      "() called on one of the scheduler's own worker threads (for example by a "
      "payload's finalizer): a worker cannot wait for itself, so nothing was changed");
}

void Scheduler::WorkerLoop(DeviceId device) {
  DeviceSlot& slot = slots_[SlotFor(device)];
  current_worker_of = this;
  NameCurrentThread(std::string("idlewick-").append(DeviceName(device)).c_str());
  const std::size_t seat = SlotFor(device) * ResultStore::kSeatsPerDevice;
  const std::size_t limit =
      std::min(slot.backend->MaxInFlight(), ResultStore::kSeatsPerDevice);
  bool holding = false;  // this worker's hold on the poller (HoldPoller)
  // Background work at idle priority, started at the first; joined when
  // the worker ends.
  std::optional<IdleRunner> runner;
  if (limit > 1) {
    ServeTogether(slot, device, limit, holding, runner);
    // The check refers to this scheduler, which a borrowed backend may
    // outlive.
    slot.backend->WatchForNewcomers(nullptr);
    HoldPoller(holding, false);
    return;
  }
  Task task;
  bool background = false;  // the lane `task` came from
  bool worked = false;  // the last pass served a task
  while (running_.load()) {
    if (!TakeTask(slot, seat, task, background)) {
      // Tasks held back by a pause keep the policy watching.
      HoldPoller(holding, policy_on_.load(std::memory_order_relaxed) && QueueDepth(device) > 0);
      IdleWait(slot, std::exchange(worked, false), &runner);
      continue;
    }
    worked = true;
    HoldPoller(holding, policy_on_.load(std::memory_order_relaxed));
    // Consume the task's own count when it has already arrived, so that a
    // worker that drained a burst without sleeping does not wake once per
    // task afterwards. A count still to come costs one empty pass.
    slot.work_available.tryWait();
    TaskOptions options;
    Clock::time_point queued_at;
    if (!Admit(slot, device, seat, task, options, queued_at)) continue;
    WorkerControl control(*this, slot, seat, device, task.id, background, options, queued_at);
    slot.in_flight.store(1);
    TaskResult result;
    if (background && RunsAtIdlePriority(slot)) {
      RunAtIdlePriority(runner, device,
                        [&] { result = RunGuarded(*slot.backend, task, control); });
    } else {
      result = RunGuarded(*slot.backend, task, control);
    }
    slot.in_flight.store(0);
    // Drop the task before filing its result: an echoed payload is then held
    // by the result alone, so it is released by whoever claims it (a Python
    // thread that already holds the interpreter lock) and a caller that has
    // claimed a result knows the scheduler keeps nothing of its task.
    task = Task{};
    Finish(slot, device, seat, std::move(result), &control);
  }
  HoldPoller(holding, false);
}

void Scheduler::IdleWait(DeviceSlot& slot, bool worked, std::optional<IdleRunner>* runner) {
  // Cancels of ids that never reach a worker are forgotten here, when the
  // whole scheduler has nothing to do (result_store.h).
  results_.SweepIfIdle();
  // The next task of a caller that feeds this worker one at a time is
  // usually moments away: watch for its signal before sleeping. Only after
  // work, so an idle worker and a stale count never spin.
  if (worked) {
    SpinUntil(Spinner::kWorker, [&] { return slot.work_available.availableApprox() > 0; });
  }
  // A worker about to sleep lets its runner go (idle_runner.h says why);
  // one whose next task has arrived keeps it.
  if (runner != nullptr && *runner && slot.work_available.availableApprox() == 0) {
    (*runner)->Stop();
  }
  // Both lanes were empty (or paused) when looked at, so any task enqueued
  // since has signalled after its enqueue, as does a resume: this returns
  // at once and the next pass finds it. No wake-up is lost.
  slot.work_available.wait();
}

void Scheduler::ServeTogether(DeviceSlot& slot, DeviceId device, std::size_t limit,
                              bool& holding, std::optional<IdleRunner>& runner) {
  // Started tasks by their seat's offset from the device's first seat; an
  // entry is free while its id is kNoTask. Worker-owned.
  struct Started {
    std::uint64_t id = ResultStore::kNoTask;
    std::optional<WorkerControl> control;
  };
  std::vector<Started> started(limit);
  std::vector<TaskResult> finished;
  const std::size_t first_seat = SlotFor(device) * ResultStore::kSeatsPerDevice;
  std::size_t active = 0;
  std::size_t free_hint = 0;
  Task task;
  bool background = false;  // the lane `task` came from
  bool worked = false;
  // With both lanes ready and stepped apart, interactive work comes first
  // and background work gets at most half the device: after a background
  // step, interactive steps run for at least as long before the next one.
  // Starts owed, so that interactive work steps first. Worker-owned.
  Clock::duration interactive_owed = Clock::duration(1);
  // A hint, with nothing published through it: relaxed. The step it cuts
  // short is decoded again with the newcomer.
  slot.backend->WatchForNewcomers([this, &slot] {
    return running_.load(std::memory_order_relaxed) &&
           slot.interactive_depth.load(std::memory_order_relaxed) != 0;
  });
  const auto finish = [&](TaskResult result) {
    std::size_t k = 0;
    while (k < limit && started[k].id != result.id) ++k;
    if (k == limit) return;  // not one of ours: the contract was broken, nothing to file
    Finish(slot, device, first_seat + k, std::move(result), &*started[k].control);
    started[k].control.reset();
    started[k].id = ResultStore::kNoTask;
    free_hint = k;
    slot.in_flight.store(--active);
  };
  for (;;) {
    // Once stopped, only what has started goes on, to its end.
    const bool running = running_.load();
    while (running && active < limit && slot.backend->HasRoom()) {
      std::size_t k = free_hint;
      while (started[k].id != ResultStore::kNoTask) k = (k + 1) % limit;
      if (!TakeTask(slot, first_seat + k, task, background)) break;
      worked = true;
      HoldPoller(holding, policy_on_.load(std::memory_order_relaxed));
      slot.work_available.tryWait();
      TaskOptions options;
      Clock::time_point queued_at;
      if (!Admit(slot, device, first_seat + k, task, options, queued_at)) continue;
      started[k].id = task.id;
      started[k].control.emplace(*this, slot, first_seat + k, device, task.id, background,
                                 options, queued_at);
      slot.in_flight.store(++active);
      free_hint = (k + 1) % limit;
      try {
        slot.backend->Start(task, *started[k].control);
      } catch (const std::exception& e) {
        finish(FailedResult(task.id, e.what()));
      } catch (...) {
        finish(FailedResult(task.id, kUnknownBackendError));
      }
      task = Task{};
    }
    if (active == 0) {
      if (!running) return;
      HoldPoller(holding, policy_on_.load(std::memory_order_relaxed) && QueueDepth(device) > 0);
      IdleWait(slot, std::exchange(worked, false), &runner);
      continue;
    }
    bool interactive_ready = false;
    bool background_ready = false;
    std::optional<Clock::time_point> first_deadline;  // of the tasks held
    for (const Started& entry : started) {
      if (entry.id == ResultStore::kNoTask) continue;
      const WorkerControl& control = *entry.control;
      if (control.Ready()) {
        (control.background() ? background_ready : interactive_ready) = true;
      } else if (control.options().HasDeadline() &&
                 (!first_deadline || control.options().deadline < *first_deadline)) {
        first_deadline = control.options().deadline;
      }
    }
    // Background work that is over, or held, needs no runner meanwhile
    // (idle_runner.h says why it should go).
    if (runner && !background_ready) runner->Stop();
    if (!interactive_ready && !background_ready) {
      // Every started task is held: sleep until a resume, a cancel, a new
      // task, a stop, or the first deadline among them.
      const PollerWatch watch(PollerForHeldWork());
      if (!first_deadline) {
        slot.work_available.wait();
      } else if (const auto left = *first_deadline - Clock::now(); left.count() > 0) {
        slot.work_available.wait(
            std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1);
      }
      continue;
    }
    // At idle priority the lanes step apart, the background one on the
    // runner; otherwise one step advances every task that is ready.
    const bool apart = RunsAtIdlePriority(slot);
    const bool step_background =
        apart && background_ready &&
        (!interactive_ready || interactive_owed <= Clock::duration::zero());
    for (Started& entry : started) {
      if (entry.id == ResultStore::kNoTask) continue;
      WorkerControl& control = *entry.control;
      control.set_held(!control.Ready() || (apart && control.background() != step_background));
    }
    finished.clear();
    const char* fault = nullptr;
    std::string what;
    const Clock::time_point began = apart ? Clock::now() : Clock::time_point{};
    try {
      if (step_background) {
        RunAtIdlePriority(runner, device, [&] { slot.backend->Step(finished); });
      } else {
        slot.backend->Step(finished);
      }
    } catch (const std::exception& e) {
      what = e.what();
      fault = what.c_str();
    } catch (...) {
      fault = kUnknownBackendError;
    }
    if (apart) {
      const Clock::duration took = std::max(Clock::now() - began, Clock::duration(1));
      interactive_owed = step_background ? took
                                         : std::max(interactive_owed - took, Clock::duration::zero());
    }
    if (fault != nullptr) {
      // What the backend holds of its tasks is unknown now: every one of
      // them fails, once.
      finished.clear();
      for (const Started& entry : started) {
        if (entry.id != ResultStore::kNoTask) finished.push_back(FailedResult(entry.id, fault));
      }
    }
    for (TaskResult& result : finished) finish(std::move(result));
  }
}

HwPoller* Scheduler::PollerForHeldWork() const noexcept {
  return policy_on_.load(std::memory_order_relaxed) ? poller_.get() : nullptr;
}

bool Scheduler::RunsAtIdlePriority(const DeviceSlot& slot) const noexcept {
  return idle_priority_.load(std::memory_order_relaxed) && slot.backend->ComputeBound();
}

void Scheduler::HoldPoller(bool& holding, bool want) {
  if (poller_ == nullptr || holding == want) return;
  if (want) {
    poller_->Hold();
  } else {
    poller_->Release();
  }
  holding = want;
}

bool Scheduler::Admit(DeviceSlot& slot, DeviceId device, std::size_t seat, Task& task,
                      TaskOptions& options, Clock::time_point& queued_at) {
  const std::uint64_t id = task.id;
  // Out of its lane: its deadline is the task's own business from here.
  if (results_.TakeOptions(id, options, queued_at) && options.HasDeadline()) {
    deadlines_.Withdraw(options.deadline, id);
  }
  // A task cancelled while queued never reaches its backend (step 2 of the
  // cancel protocol, result_store.h); nor does one the deadline timer has
  // failed already, whose failure is counted.
  if (const auto dropped = results_.DropIfCancelled(seat, id);
      dropped != ResultStore::Dropped::kNo) {
    slot.backend->Discard(task);
    task = Task{};
    if (dropped == ResultStore::Dropped::kCancelled) slot.cancelled_count.fetch_add(1);
    return false;
  }
  if (!options.HasDeadline()) return true;
  const Clock::time_point taken_at = Clock::now();
  if (taken_at < options.deadline) return true;
  slot.backend->Discard(task);
  task = Task{};
  Finish(slot, device, seat, QueuedPastDeadline(id, queued_at, taken_at), nullptr);
  return false;
}

void Scheduler::ExpireIfQueued(std::uint64_t id) noexcept {
  try {
    const Clock::time_point now = Clock::now();
    results_.ExpireQueued(
        id, [&](Clock::time_point queued_at) { return QueuedPastDeadline(id, queued_at, now); },
        [&](DeviceId device) noexcept {
          DeviceSlot& slot = slots_[SlotFor(device)];
          slot.failed_count.fetch_add(1);
          slot.rejected_count.fetch_add(1);
        });
  } catch (...) {
    // Out of memory: the task stays queued, and its worker fails it for
    // its deadline when it takes it.
  }
}

void Scheduler::Finish(DeviceSlot& slot, DeviceId device, std::size_t seat, TaskResult result,
                       WorkerControl* control) {
  const std::uint64_t id = result.id;
  if (control != nullptr) {
    if (control->DeadlineSeen() && result.status == TaskStatus::kOk) {
      // Stopped short: the text so far stays, the task fails for its
      // deadline, and the device is not to blame.
      result.status = TaskStatus::kRejected;
      result.error_code = ErrorCode::kDeadlineExceeded;
      result.error_message =
          "deadline exceeded after " +
          std::to_string(MillisecondsSince(control->queued_at(), Clock::now())) +
          " ms: the task was stopped while running; text_output holds what it produced";
    }
    if (control->Streams()) control->EmitWholeUnlessStreamed(result);
  }
  // Step 3: a cancel that came while it ran drops the result.
  if (results_.SealUnlessCancelled(seat, id)) {
    slot.cancelled_count.fetch_add(1);
    return;
  }
  if (result.status == TaskStatus::kOk) {
    slot.completed_count.fetch_add(1);
    const double sample = result.latency_ms;
    const double history = slot.historical_latency_ms.load();
    // Single writer: the load-then-store cannot lose an update.
    slot.historical_latency_ms.store(history == 0.0 ? sample : 0.2 * sample + 0.8 * history);
  } else {
    slot.failed_count.fetch_add(1);
    // Only a fault of the backend or its device keeps work away from it.
    if (result.status == TaskStatus::kRejected) {
      slot.rejected_count.fetch_add(1);
    } else {
      slot.backend->SetDegraded(true);
    }
  }
  results_.StoreHeld(seat, std::move(result), device);
}

bool Scheduler::TakeTask(DeviceSlot& slot, std::size_t seat, Task& task, bool& background) {
  const bool paused = slot.paused_by.load(std::memory_order_acquire) != 0;
  if (paused && hold_interactive_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(slot.dequeue_mutex);
  // The seat is filled before the depth is lowered, and the lowering is a
  // release: whoever reads the lowered depth with acquire (NothingQueued)
  // then finds the task in the seat, never in neither place.
  if (slot.interactive_queue.try_dequeue(task)) {
    results_.Hold(seat, task.id);
    slot.interactive_depth.fetch_sub(1, std::memory_order_release);
    background = false;
    return true;
  }
  if (!paused && slot.background_queue.try_dequeue(task)) {
    results_.Hold(seat, task.id);
    slot.background_depth.fetch_sub(1, std::memory_order_release);
    background = true;
    return true;
  }
  return false;
}

}  // namespace idlewick
