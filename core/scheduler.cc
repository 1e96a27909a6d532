#include "core/scheduler.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/fork_guard.h"
#include "core/spin_wait.h"
#include "hw/user_input.h"

namespace idlewick {
namespace {

constexpr DeviceId kDevices[] = {DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu};

using Clock = TaskOptions::Clock;

// Tasks queued in both lanes of `slot`.
std::uint64_t DepthOf(const DeviceSlot& slot) noexcept {
  return slot.interactive_depth.load(std::memory_order_relaxed) +
         slot.background_depth.load(std::memory_order_relaxed);
}

// The load of the device of `slot` at the given utilization. Local to this
// file so that it is inlined: a load returned from an out-of-line call
// costs a store-forwarding stall when it is copied into place.
DeviceLoad LoadOf(const DeviceSlot& slot, double utilization_pct) noexcept {
  DeviceLoad load;
  load.utilization_pct = utilization_pct;
  load.queue_depth = DepthOf(slot);
  load.historical_latency_ms = slot.historical_latency_ms.load();
  load.in_flight = slot.in_flight.load();
  return load;
}

// Spinning pays only while other programs leave processors idle for it
// (spin_wait.h); our own load is taken out of the machine's.
void WelcomeSpinningIfIdle(const UtilizationSample& sample) noexcept {
  WelcomeSpinningUnlessBusy(sample.cpu_pct - sample.process_cpu_pct);
}

}  // namespace

Scheduler::Scheduler(std::unique_ptr<HwPoller> poller, ScoringWeights weights)
    : poller_(std::move(poller)), weights_(weights) {
  if (poller_ != nullptr) {
    poller_->OnSample([this](const UtilizationSample& sample) {
      ObserveSample(sample, policy_on_.load(std::memory_order_relaxed) ? SecondsSinceUserInput()
                                                                       : std::nullopt);
    });
  }
  // Last, once whole, so that a fork in another thread never sees it half
  // built.
  ForkGuard::Register(this);
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lifecycle(lifecycle_mutex_);
    StopLocked();
  }
  ForkGuard::Unregister(this);
  // Results, then the slots with their queued tasks (dgpu first), then the
  // poller go in member order.
}

void Scheduler::RegisterBackend(IBackend* backend) noexcept {
  if (backend == nullptr) return;
  slots_[SlotFor(backend->device())].backend = backend;
}

void Scheduler::Start() {
  // Before the lock: a Stop joining this very worker holds it.
  RefuseOnOwnWorker("start");
  std::lock_guard lifecycle(lifecycle_mutex_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  try {
    if (poller_ != nullptr && !poller_->IsRunning()) poller_->Start();
    deadlines_.Start();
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
  // Every worker wakes now, so all of them wind down together, and tasks
  // held inside a backend go on to their end.
  for (DeviceSlot& slot : slots_) {
    if (slot.worker.joinable()) WakeHeld(slot);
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
  deadlines_.Stop();
  if (poller_ != nullptr) poller_->Stop();
}

bool Scheduler::IsRunning() const noexcept { return running_.load(); }

UtilizationSample Scheduler::LatestSample() const {
  return poller_ != nullptr ? poller_->Latest() : UtilizationSample{};
}

double Scheduler::UtilizationIn(const UtilizationSample& sample, DeviceId device) noexcept {
  switch (device) {
    case DeviceId::kIgpu:
      return sample.igpu_pct;
    case DeviceId::kDgpu:
      return sample.dgpu_pct;
    default:
      return sample.cpu_pct;
  }
}

bool Scheduler::IsEligible(const DeviceSlot& slot, TaskKind kind) const {
  return slot.backend != nullptr && !slot.backend->IsDegraded() && slot.backend->SupportsKind(kind);
}

DeviceLoad Scheduler::GatherLoad(DeviceId device) const {
  return LoadOf(slots_[SlotFor(device)], UtilizationIn(LatestSample(), device));
}

DeviceId Scheduler::SelectDevice(TaskKind kind, bool background) const {
  DeviceId devices[3];
  std::size_t count = 0;
  for (DeviceId device : kDevices) {
    if (IsEligible(slots_[SlotFor(device)], kind)) devices[count++] = device;
  }
  if (count > 1) {
    // A device paused for the task's lane would only hold the task: it is
    // left out while another can take it.
    std::size_t free = 0;
    DeviceId unpaused[3];
    for (std::size_t i = 0; i < count; ++i) {
      if (!LaneHeld(slots_[SlotFor(devices[i])], background)) unpaused[free++] = devices[i];
    }
    if (free > 0 && free < count) {
      std::copy(unpaused, unpaused + free, devices);
      count = free;
    }
  }
  // A choice among fewer than two needs no load.
  if (count < 2) return count == 0 ? DeviceId::kCpu : devices[0];
  // One sample for all: the devices are compared at one moment, and the
  // poller is asked once per routed task rather than once per device.
  const UtilizationSample sample = LatestSample();
  const auto candidate = [&](DeviceId device) {
    return Candidate{device, LoadOf(slots_[SlotFor(device)], UtilizationIn(sample, device))};
  };
  // Built in place: each load is written once, where PickDevice reads it.
  const Candidate eligible[] = {candidate(devices[0]), candidate(devices[1]),
                                count == 3 ? candidate(devices[2]) : Candidate{}};
  return PickDevice(std::span<const Candidate>(eligible, count), weights_);
}

std::uint64_t Scheduler::QueueDepth(DeviceId device) const noexcept {
  return DepthOf(slots_[SlotFor(device)]);
}

void Scheduler::Enqueue(DeviceSlot& slot, Task task, bool background) {
  auto& producers = background ? slot.background_producers : slot.interactive_producers;
  auto& depth = background ? slot.background_depth : slot.interactive_depth;
  depth.fetch_add(1, std::memory_order_relaxed);
  // Fails only when the lane cannot allocate; returning the id anyway would
  // promise a result that never comes.
  if (!producers.Enqueue(std::move(task))) {
    depth.fetch_sub(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  // Without a sleeping worker this is one atomic add.
  slot.work_available.signal();
  // A background task held inside a backend that serves one task at a
  // time lets interactive work pass by running on (WorkerControl): it
  // waits for a resume and must hear of this task too.
  if (!background && slot.paused_by.load(std::memory_order_acquire) != 0) {
    { std::lock_guard lock(slot.pause_mutex); }
    slot.pause_changed.notify_all();
  }
}

std::uint64_t Scheduler::EnqueueTask(Task task, bool background) {
  const DeviceId device = SelectDevice(task.kind, background);
  const std::uint64_t id = task.id;
  Enqueue(slots_[SlotFor(device)], std::move(task), background);
  return id;
}

std::uint64_t Scheduler::EnqueueTaskOnDevice(Task task, bool background, DeviceId device) {
  DeviceSlot& pinned = slots_[SlotFor(device)];
  if (!IsEligible(pinned, task.kind)) return EnqueueTask(std::move(task), background);
  const std::uint64_t id = task.id;
  Enqueue(pinned, std::move(task), background);
  return id;
}

std::optional<DeviceId> Scheduler::Admit(TaskKind kind, std::optional<DeviceId> pinned,
                                         DeviceId* full, bool interactive) const {
  const DeviceId device = pinned && IsEligible(slots_[SlotFor(*pinned)], kind)
                              ? *pinned
                              : SelectDevice(kind, IsBackgroundKind(kind) && !interactive);
  const std::uint64_t limit = max_queued_.load(std::memory_order_relaxed);
  if (limit == 0) return device;
  // The two figures are read apart, so dead may briefly exceed depth.
  const std::uint64_t depth = QueueDepth(device);
  const std::uint64_t dead = results_.DeadQueued(device);
  if (depth < dead || depth - dead < limit) return device;
  if (full != nullptr) *full = device;
  return std::nullopt;
}

std::uint64_t Scheduler::EnqueueAdmitted(Task task, DeviceId device, const TaskOptions& options) {
  const std::uint64_t id = task.id;
  const bool background = InBackgroundLane(task.kind, options);
  // With a queue limit, the options also tell a cancel where the task
  // waits, so that it stops counting against the limit at once.
  const bool filed =
      options.AsksForAnything() || max_queued_.load(std::memory_order_relaxed) != 0;
  // Filed before the task is queued, so that its worker always finds them.
  if (filed) results_.FileOptions(id, options, Clock::now(), device);
  try {
    // Before the task is queued: a timer that fires for a task that was
    // never queued finds no options and does nothing.
    if (options.HasDeadline()) deadlines_.Add(options.deadline, id);
    Enqueue(slots_[SlotFor(device)], std::move(task), background);
  } catch (...) {
    if (filed) results_.DiscardOptions(id);
    throw;
  }
  return id;
}

void Scheduler::SetMaxQueued(std::uint64_t limit) noexcept {
  max_queued_.store(limit, std::memory_order_relaxed);
}

std::uint64_t Scheduler::MaxQueued() const noexcept {
  return max_queued_.load(std::memory_order_relaxed);
}

bool Scheduler::Cancel(std::uint64_t id) {
  if (!results_.Cancel(id)) return false;
  // A held task ends only when woken: its worker sleeps, or it waits
  // inside its backend. Which device holds it is not known here.
  for (DeviceSlot& slot : slots_) {
    if (slot.paused_by.load(std::memory_order_acquire) != 0) WakeHeld(slot);
  }
  return true;
}

bool Scheduler::TakePieces(std::uint64_t id, std::string& out) {
  return results_.TakePieces(id, out);
}

bool Scheduler::Readmit(DeviceId device) {
  IBackend* backend = slots_[SlotFor(device)].backend;
  if (backend == nullptr) return false;
  backend->SetDegraded(false);
  return true;
}

bool Scheduler::NothingQueued() const noexcept {
  for (const DeviceSlot& slot : slots_) {
    if (slot.interactive_depth.load(std::memory_order_acquire) != 0 ||
        slot.background_depth.load(std::memory_order_acquire) != 0) {
      return false;
    }
  }
  return true;
}

bool Scheduler::LaneHeld(const DeviceSlot& slot, bool background) const noexcept {
  return slot.paused_by.load(std::memory_order_acquire) != 0 &&
         (background || hold_interactive_.load(std::memory_order_relaxed)) &&
         running_.load(std::memory_order_relaxed);
}

void Scheduler::WakeHeld(DeviceSlot& slot) {
  // Under the mutex, so that a task about to wait inside its backend either
  // sees the change or is woken.
  { std::lock_guard lock(slot.pause_mutex); }
  slot.pause_changed.notify_all();
  slot.work_available.signal();
}

void Scheduler::SetPaused(DeviceSlot& slot, std::uint32_t bits, bool paused) {
  if (paused) {
    if (slot.paused_by.fetch_or(bits, std::memory_order_acq_rel) == 0) {
      slot.pauses.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  const std::uint32_t before = slot.paused_by.fetch_and(~bits, std::memory_order_acq_rel);
  if (before != 0 && (before & ~bits) == 0) WakeHeld(slot);
}

void Scheduler::SetOwnerPolicy(std::optional<OwnerPolicy> policy) {
  if (policy) {
    if (std::optional<std::string> problem = CheckOwnerPolicy(*policy)) {
      throw std::invalid_argument(*problem);
    }
  }
  std::lock_guard lock(policy_mutex_);
  hold_interactive_.store(policy && policy->hold_interactive, std::memory_order_relaxed);
  idle_priority_.store(policy && policy->idle_priority, std::memory_order_relaxed);
  policy_on_.store(policy.has_value(), std::memory_order_relaxed);
  if (!policy) {
    cpu_gate_.Reset();
    user_overridden_ = {};
    for (DeviceSlot& slot : slots_) SetPaused(slot, kPausedForOwner | kPausedForUser, false);
  }
  policy_ = policy;
  // Interactive tasks held for hold_interactive may go on now.
  for (DeviceSlot& slot : slots_) WakeHeld(slot);
}

void Scheduler::PauseByHand(DeviceId device, bool paused) {
  DeviceSlot& slot = slots_[SlotFor(device)];
  if (paused) {
    SetPaused(slot, kPausedByHand, true);
    return;
  }
  std::uint32_t lifted = kPausedByHand;
  {
    // Under the policy's lock, so that a sample in progress cannot pause
    // the device again on the reading this resume overrides.
    std::lock_guard lock(policy_mutex_);
    const std::uint32_t bits = slot.paused_by.load(std::memory_order_acquire);
    if (device == DeviceId::kCpu && (bits & kPausedForOwner) != 0) {
      cpu_gate_.Override();
      lifted |= kPausedForOwner;
    }
    if ((bits & kPausedForUser) != 0) {
      user_overridden_[SlotFor(device)] = true;
      lifted |= kPausedForUser;
    }
    SetPaused(slot, lifted, false);
  }
}

OwnerState Scheduler::GetOwnerState(DeviceId device) const {
  const DeviceSlot& slot = slots_[SlotFor(device)];
  const std::uint32_t bits = slot.paused_by.load(std::memory_order_acquire);
  OwnerState state;
  state.paused = bits != 0;
  state.by_hand = (bits & kPausedByHand) != 0;
  state.for_owner = (bits & kPausedForOwner) != 0;
  state.for_user = (bits & kPausedForUser) != 0;
  state.owner_busy_pct = slot.owner_busy_pct.load(std::memory_order_relaxed);
  state.pauses = slot.pauses.load(std::memory_order_relaxed);
  return state;
}

void Scheduler::ObserveSample(const UtilizationSample& sample,
                              std::optional<double> seconds_since_input) {
  WelcomeSpinningIfIdle(sample);
  if (!policy_on_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(policy_mutex_);
  if (!policy_) return;
  // The machine's processors serve every device's host side, but only the
  // cpu device's work competes with the owner for them.
  DeviceSlot& cpu = slots_[SlotFor(DeviceId::kCpu)];
  const double others = std::max(0.0, sample.cpu_pct - sample.process_cpu_pct);
  const bool changed = cpu_gate_.Observe(others, sample.timestamp, *policy_);
  if (cpu_gate_.paused()) cpu.owner_busy_pct.store(cpu_gate_.busy_pct(), std::memory_order_relaxed);
  if (changed) SetPaused(cpu, kPausedForOwner, cpu_gate_.paused());
  const bool user_active = policy_->pause_gpu_while_user_active && seconds_since_input &&
                           *seconds_since_input < policy_->user_idle_after_s;
  for (DeviceId gpu : {DeviceId::kIgpu, DeviceId::kDgpu}) {
    DeviceSlot& slot = slots_[SlotFor(gpu)];
    bool& overridden = user_overridden_[SlotFor(gpu)];
    if (!user_active) overridden = false;
    const bool hold = user_active && !overridden;
    const bool marked = (slot.paused_by.load(std::memory_order_acquire) & kPausedForUser) != 0;
    if (marked != hold) SetPaused(slot, kPausedForUser, hold);
  }
}

void Scheduler::LockForFork() noexcept {
  // Enqueues first: nothing else waits while it holds a producer.
  for (DeviceSlot& slot : slots_) {
    slot.interactive_producers.LockForFork();
    slot.background_producers.LockForFork();
  }
  for (DeviceSlot& slot : slots_) slot.dequeue_mutex.lock();
  results_.LockForFork();
  if (poller_ != nullptr) poller_->LockForFork();
  // The poller's thread takes it for each sample's policy step.
  policy_mutex_.lock();
  deadlines_.LockForFork();
}

void Scheduler::UnlockInParentAfterFork() noexcept {
  deadlines_.UnlockInParentAfterFork();
  policy_mutex_.unlock();
  if (poller_ != nullptr) poller_->UnlockInParentAfterFork();
  results_.UnlockInParentAfterFork();
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) it->dequeue_mutex.unlock();
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    it->background_producers.UnlockAfterFork();
    it->interactive_producers.UnlockAfterFork();
  }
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
    new (&slot.pause_mutex) std::mutex();
    new (&slot.pause_changed) std::condition_variable();
    slot.in_flight.store(0);
    // What the backend had started belongs to the parent's worker.
    if (slot.backend != nullptr) slot.backend->ResetInChildAfterFork();
    slot.interactive_producers.UnlockAfterFork();
    slot.background_producers.UnlockAfterFork();
  }
  new (&lifecycle_mutex_) std::mutex();
  new (&policy_mutex_) std::mutex();
  results_.ResetInChildAfterFork();
  deadlines_.ResetInChildAfterFork();
  if (poller_ != nullptr) poller_->ResetInChildAfterFork();
}

void Scheduler::StoreResult(TaskResult result, DeviceId device) {
  results_.Store(std::move(result), device);
}

void Scheduler::CloseCompletions() { results_.CloseCompletions(); }

bool Scheduler::TryGetResult(std::uint64_t id, TaskResult& out, DeviceId* device) {
  return results_.TryGetResult(id, out, device);
}

bool Scheduler::WaitForResult(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out, bool spin,
                              DeviceId* device) {
  return results_.WaitForResult(id, timeout_ms, out, spin, device);
}

bool Scheduler::MarkedWaitCancelled() noexcept { return ResultStore::MarkedWaitCancelled(); }

bool Scheduler::WaitUntilStored(std::uint64_t id, std::int64_t timeout_ms, bool spin) {
  return results_.WaitUntilStored(id, timeout_ms, spin);
}

bool Scheduler::ClaimWhenStored(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out,
                                bool spin, DeviceId* device) {
  return results_.ClaimWhenStored(id, timeout_ms, out, spin, device);
}

bool Scheduler::WatchUntilStored(std::uint64_t id) { return results_.WatchUntilStored(id); }

}  // namespace idlewick
