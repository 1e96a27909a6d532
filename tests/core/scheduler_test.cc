/*
 * Drives Scheduler end to end against TestBackend devices whose outcome, latency, support and pace
 * each test controls. Tasks enter through EnqueueTask or EnqueueTaskOnDevice. SelectDevice picks a
 * slot among registered, non-degraded backends that support the kind. After Start, a worker per
 * slot submits queued tasks, interactive text generation ahead of background work. Each result is
 * filed under its id and claimed once through TryGetResult, WaitForResult or ClaimWhenStored.
 * GetTelemetry and GatherLoad report depth, in-flight count, counters, latency history and poller
 * utilization per slot. Held backends freeze intermediate states, and RoundBarrier races expose
 * lost wake-ups, double claims and Start/Stop overlaps.
 */
#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/mock_backend.h"
#include "tests/core/test_backend.h"
#include "tests/round_barrier.h"

namespace idlewick {
namespace {

using std::chrono::seconds;
using testing::RoundBarrier;
using testing::TestBackend;

// Waits that should succeed get 30 s, so a slow machine does not fail them while a real hang still
// ends the wait.
constexpr std::int64_t kGenerousMs = 30'000;

// Sets only id, kind and text; the test backend echoes the text back, which lets a result be
// matched to its input.
Task MakeTask(std::uint64_t id, TaskKind kind = TaskKind::kTextGeneration,
              std::string text = "") {
  Task task;
  task.id = id;
  task.kind = kind;
  task.text_input = std::move(text);
  return task;
}

// A scheduler without a poller and with a controllable backend on each
// device named in the constructor.
class SchedulerTest : public ::testing::Test {
 protected:
  // Each device gets a fresh TestBackend in the array entry indexed by its enum value. The
  // scheduler gets a raw pointer, while the fixture keeps ownership.
  void Register(std::initializer_list<DeviceId> devices) {
    for (DeviceId device : devices) {
      auto& backend = backends_[static_cast<int>(device)];
      backend = std::make_unique<TestBackend>(device);
      scheduler_.RegisterBackend(backend.get());
    }
  }
  TestBackend& backend(DeviceId device) { return *backends_[static_cast<int>(device)]; }
  // The background flag is derived from the kind, so a task always enters the lane
  // IsBackgroundKind gives it.
  std::uint64_t Enqueue(std::uint64_t id, TaskKind kind = TaskKind::kTextGeneration) {
    return scheduler_.EnqueueTask(MakeTask(id, kind), IsBackgroundKind(kind));
  }
  // Names a device, but the scheduler may still route elsewhere when that device cannot take the
  // task, as PinFallbackTest shows.
  std::uint64_t Pin(DeviceId device, std::uint64_t id,
                    TaskKind kind = TaskKind::kTextGeneration) {
    return scheduler_.EnqueueTaskOnDevice(MakeTask(id, kind), IsBackgroundKind(kind),
                                          device);
  }
  // A timed-out wait fails the test through EXPECT_TRUE but still returns the default-constructed
  // result, so later checks report too.
  TaskResult Wait(std::uint64_t id) {
    TaskResult result;
    EXPECT_TRUE(scheduler_.WaitForResult(id, kGenerousMs, result)) << "task " << id;
    return result;
  }
  // The snapshot is kept in the fixture so the returned reference stays valid. The next call
  // overwrites it, so an earlier reference then shows the newer values.
  const DeviceTelemetry& Telemetry(DeviceId device) {
    snapshot_ = scheduler_.GetTelemetry();
    return snapshot_.devices[SlotFor(device)];
  }

  // Declared before the scheduler so that they outlive it.
  std::unique_ptr<TestBackend> backends_[3];
  // No poller: utilization stays 0, so routing in these tests turns only on backlog, history and
  // eligibility.
  Scheduler scheduler_{nullptr};
  TelemetrySnapshot snapshot_;
};

// Any value outside the three devices lands in slot 0, the same slot as cpu.
TEST(SlotForTest, MapsIgpuAndDgpuAndEverythingElseToCpu) {
  EXPECT_EQ(SlotFor(DeviceId::kCpu), 0u);
  EXPECT_EQ(SlotFor(DeviceId::kIgpu), 1u);
  EXPECT_EQ(SlotFor(DeviceId::kDgpu), 2u);
  EXPECT_EQ(SlotFor(static_cast<DeviceId>(7)), 0u);
  EXPECT_FALSE(IsBackgroundKind(TaskKind::kTextGeneration));
  EXPECT_TRUE(IsBackgroundKind(TaskKind::kEmbedding));
  EXPECT_TRUE(IsBackgroundKind(TaskKind::kImageGeneration));
}

// Stop before any Start must be harmless, and a repeated Start must not add a worker. Twenty tasks
// with a single submitting thread id show that for the cpu slot.
TEST_F(SchedulerTest, StartAndStopAreIdempotent) {
  Register({DeviceId::kCpu});
  scheduler_.Stop();  // before any Start
  EXPECT_FALSE(scheduler_.IsRunning());
  scheduler_.Start();
  scheduler_.Start();
  EXPECT_TRUE(scheduler_.IsRunning());
  for (std::uint64_t id = 1; id <= 20; ++id) Enqueue(id);
  for (std::uint64_t id = 1; id <= 20; ++id) Wait(id);
  // A second worker on the slot would show up as a second submitting thread.
  const auto threads = backend(DeviceId::kCpu).SubmitThreads();
  EXPECT_EQ(std::set(threads.begin(), threads.end()).size(), 1u);
  scheduler_.Stop();
  scheduler_.Stop();
  EXPECT_FALSE(scheduler_.IsRunning());
}

// Stop leaves queued work in place: tasks 2 and 3 wait in the cpu queue at depth 2 until the next
// Start. The counters and latency history carry over, giving three completions whose samples all
// came out at 1.0.
TEST_F(SchedulerTest, RestartServesQueuedTasksAndKeepsStatistics) {
  Register({DeviceId::kCpu});
  scheduler_.Start();
  Enqueue(1);
  Wait(1);
  scheduler_.Stop();
  Enqueue(2);
  Enqueue(3);
  TaskResult result;
  // 20 ms is enough to show the stopped scheduler does not run the task.
  EXPECT_FALSE(scheduler_.WaitForResult(2, 20, result));
  EXPECT_EQ(Telemetry(DeviceId::kCpu).queue_depth, 2u);
  scheduler_.Start();
  Wait(2);
  Wait(3);
  EXPECT_EQ(Telemetry(DeviceId::kCpu).completed_count, 3u);
  EXPECT_EQ(Telemetry(DeviceId::kCpu).historical_latency_ms, 1.0);
}

TEST_F(SchedulerTest, TaskOnASlotWithoutBackendNeverRuns) {
  // igpu is the only device and it is degraded, so routing falls back to the
  // unregistered cpu slot, where no worker will ever take the task.
  Register({DeviceId::kIgpu});
  backend(DeviceId::kIgpu).SetDegraded(true);
  scheduler_.Start();
  Enqueue(1);
  // The depth shows the task was queued on the cpu slot even though that slot has no backend.
  EXPECT_EQ(Telemetry(DeviceId::kCpu).queue_depth, 1u);
  TaskResult result;
  EXPECT_FALSE(scheduler_.TryGetResult(1, result));
  EXPECT_FALSE(scheduler_.WaitForResult(1, 50, result));
  EXPECT_FALSE(Telemetry(DeviceId::kCpu).registered);
}

// Holding the backend keeps task 1 in hand while five more queue. On release the worker takes text
// tasks 5 and 6 in arrival order, then background tasks 2, 3 and 4, also in arrival order.
TEST_F(SchedulerTest, TextGenerationOvertakesQueuedBackgroundWork) {
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  cpu.Hold();
  scheduler_.Start();
  Enqueue(1, TaskKind::kEmbedding);
  ASSERT_TRUE(cpu.WaitEntered(1));  // task 1 is in hand; the rest queue up
  Enqueue(2, TaskKind::kEmbedding);
  Enqueue(3, TaskKind::kImageGeneration);
  Enqueue(4, TaskKind::kEmbedding);
  Enqueue(5, TaskKind::kTextGeneration);
  Enqueue(6, TaskKind::kTextGeneration);
  cpu.Release();
  for (std::uint64_t id = 1; id <= 6; ++id) Wait(id);
  EXPECT_EQ(cpu.SubmittedIds(), (std::vector<std::uint64_t>{1, 5, 6, 2, 3, 4}));
}

// Four tasks with the first held give 3 queued and 1 in flight. After all finish, in_flight
// returns to 0, so the count is dropped when a task completes.
TEST_F(SchedulerTest, QueueDepthCountsQueuedButNotTheTaskInHand) {
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  cpu.Hold();
  scheduler_.Start();
  for (std::uint64_t id = 1; id <= 4; ++id) Enqueue(id);
  ASSERT_TRUE(cpu.WaitEntered(1));
  EXPECT_EQ(Telemetry(DeviceId::kCpu).queue_depth, 3u);
  const DeviceLoad load = scheduler_.GatherLoad(DeviceId::kCpu);
  EXPECT_EQ(load.queue_depth, 3u);
  EXPECT_EQ(load.in_flight, 1u);
  cpu.Release();
  for (std::uint64_t id = 1; id <= 4; ++id) Wait(id);
  EXPECT_EQ(scheduler_.GatherLoad(DeviceId::kCpu).in_flight, 0u);
}

// An unknown id misses at once, and after one successful claim both a TryGetResult and a zero
// time-out wait miss too.
TEST_F(SchedulerTest, ResultIsClaimedOnce) {
  Register({DeviceId::kCpu});
  scheduler_.Start();
  TaskResult result;
  EXPECT_FALSE(scheduler_.TryGetResult(77, result));
  scheduler_.EnqueueTask(MakeTask(1, TaskKind::kTextGeneration, "hi"), false);
  result = Wait(1);
  EXPECT_EQ(result.id, 1u);
  EXPECT_EQ(result.status, TaskStatus::kOk);
  EXPECT_EQ(result.text_output, "hi");
  result = TaskResult{};
  EXPECT_FALSE(scheduler_.TryGetResult(1, result));
  EXPECT_FALSE(scheduler_.WaitForResult(1, 0, result));
  EXPECT_EQ(result.id, 0u);  // untouched by a failed claim
}

// No worker or Start is needed: StoreResult files directly. A second store under id 3 replaces
// both the result and the device recorded with it.
TEST_F(SchedulerTest, StoringUnderAnExistingIdReplacesTheOldResultAndDevice) {
  TaskResult first;
  first.id = 3;
  first.text_output = "old";
  scheduler_.StoreResult(std::move(first), DeviceId::kCpu);
  TaskResult second;
  second.id = 3;
  second.text_output = "new";
  scheduler_.StoreResult(std::move(second), DeviceId::kDgpu);
  TaskResult result;
  DeviceId device = kNoDevice;
  ASSERT_TRUE(scheduler_.TryGetResult(3, result, &device));
  EXPECT_EQ(result.text_output, "new");
  EXPECT_EQ(device, DeviceId::kDgpu);
  EXPECT_FALSE(scheduler_.TryGetResult(3, result));
}

// Every claim can tell which device served the result: the worker's device
// for a task it ran, the one given to StoreResult otherwise.
enum class ClaimCall { kTry, kWait, kWhenStored };

// One claim call paired with how result 5 comes to be stored.
struct ClaimDeviceCase {
  std::string name;
  ClaimCall claim;
  bool by_worker;  // run by a worker pinned to `device`, else filed by StoreResult
  DeviceId device;
};

class ClaimDeviceTest : public SchedulerTest,
                        public ::testing::WithParamInterface<ClaimDeviceCase> {
 protected:
  // Sends the same id, time-out and device out-parameter to whichever claim call the case names;
  // the final return is reached only for a value outside the enum.
  bool Claim(std::uint64_t id, std::int64_t timeout_ms, TaskResult& out, DeviceId* device) {
    switch (GetParam().claim) {
      case ClaimCall::kTry:
        return scheduler_.TryGetResult(id, out, device);
      case ClaimCall::kWait:
        return scheduler_.WaitForResult(id, timeout_ms, out, true, device);
      case ClaimCall::kWhenStored:
        return scheduler_.ClaimWhenStored(id, timeout_ms, out, true, device);
    }
    return false;
  }
};

TEST_P(ClaimDeviceTest, ReportsTheDeviceThatServedTheResult) {
  const ClaimDeviceCase& c = GetParam();
  // Not a device value: shows whether a claim wrote it at all.
  const DeviceId kUntouched = static_cast<DeviceId>(0x42);
  if (c.by_worker) {
    Register({DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu});
    scheduler_.completions().Enable();
    scheduler_.Start();
    // With all three devices registered and idle, the pinned embedding stays on c.device, so the
    // worker's device is the one the claim must report.
    Pin(c.device, 5, TaskKind::kEmbedding);
    // Stored, and left stored, so that every kind of claim finds it.
    ASSERT_TRUE(scheduler_.WaitUntilStored(5, kGenerousMs));
  } else {
    TaskResult stored;
    stored.id = 5;
    // Filing with kNoDevice shows the claim passes the stored device through as given, even when
    // it is no device.
    scheduler_.StoreResult(std::move(stored), c.device);
  }
  TaskResult result;
  DeviceId device = kUntouched;
  ASSERT_TRUE(Claim(5, kGenerousMs, result, &device));
  EXPECT_EQ(result.id, 5u);
  EXPECT_EQ(device, c.device);
  // Claimed once; a claim that finds nothing leaves the device alone.
  device = kUntouched;
  EXPECT_FALSE(Claim(5, 0, result, &device));
  EXPECT_EQ(device, kUntouched);
}

// Covers each claim call at least once with a filed result and once with a result run by a worker.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimDeviceTest,
    ::testing::Values(
        ClaimDeviceCase{"TryFiledIgpu", ClaimCall::kTry, false, DeviceId::kIgpu},
        ClaimDeviceCase{"TryFiledNoDevice", ClaimCall::kTry, false, kNoDevice},
        ClaimDeviceCase{"TryRunOnDgpu", ClaimCall::kTry, true, DeviceId::kDgpu},
        ClaimDeviceCase{"WaitFiledDgpu", ClaimCall::kWait, false, DeviceId::kDgpu},
        ClaimDeviceCase{"WaitRunOnIgpu", ClaimCall::kWait, true, DeviceId::kIgpu},
        ClaimDeviceCase{"WhenStoredFiledNoDevice", ClaimCall::kWhenStored, false, kNoDevice},
        ClaimDeviceCase{"WhenStoredRunOnCpu", ClaimCall::kWhenStored, true, DeviceId::kCpu}),
    [](const auto& info) { return info.param.name; });

// Task 1 is held so both waiters are blocked before any result exists. The waiter on id 2 sees
// task 1's store but must keep waiting, and it returns false after its 300 ms.
TEST_F(SchedulerTest, WaitReturnsWhenTheResultIsFiledAndOtherWaitersTimeOut) {
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  cpu.Hold();
  scheduler_.Start();
  Enqueue(1);
  ASSERT_TRUE(cpu.WaitEntered(1));
  auto waiter = std::async(std::launch::async, [&] {
    TaskResult result;
    return scheduler_.WaitForResult(1, kGenerousMs, result) && result.id == 1;
  });
  // Woken by task 1's result, a waiter on another id goes back to waiting.
  auto other = std::async(std::launch::async, [&] {
    TaskResult result;
    return scheduler_.WaitForResult(2, 300, result);
  });
  cpu.Release();
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(other.get());
}

// Two waiters race for one result. A sum of exactly 1 shows one claimed it and the other timed out
// after 500 ms.
TEST_F(SchedulerTest, OfTwoWaitersOnOneIdOneGetsTheResult) {
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  cpu.Hold();
  scheduler_.Start();
  Enqueue(1);
  ASSERT_TRUE(cpu.WaitEntered(1));
  auto wait = [&] {
    TaskResult result;
    return scheduler_.WaitForResult(1, 500, result);
  };
  auto a = std::async(std::launch::async, wait);
  auto b = std::async(std::launch::async, wait);
  cpu.Release();
  EXPECT_EQ(a.get() + b.get(), 1);
}

// Task 1 is held, so each call returns false without blocking, including at the most negative
// time-out.
TEST_F(SchedulerTest, TimeOutOfZeroOrLessDoesNotWait) {
  Register({DeviceId::kCpu});
  backend(DeviceId::kCpu).Hold();
  scheduler_.Start();
  Enqueue(1);
  TaskResult result;
  EXPECT_FALSE(scheduler_.WaitForResult(1, 0, result));
  EXPECT_FALSE(scheduler_.WaitForResult(1, -5, result));
  EXPECT_FALSE(scheduler_.WaitForResult(1, std::numeric_limits<std::int64_t>::min(),
                                        result));
  // Released so the held worker can finish before the fixture destroys the scheduler.
  backend(DeviceId::kCpu).Release();
}

// The largest time-out must behave as no deadline: the waiter is still pending after 200 ms and
// succeeds once the task is released.
TEST_F(SchedulerTest, TimeOutBeyondTheClockWaitsWithoutDeadline) {
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  cpu.Hold();
  scheduler_.Start();
  Enqueue(1);
  auto waiter = std::async(std::launch::async, [&] {
    TaskResult result;
    return scheduler_.WaitForResult(1, std::numeric_limits<std::int64_t>::max(),
                                    result);
  });
  // An overflowed deadline would lie in the past and end the wait at once.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)),
            std::future_status::timeout);
  cpu.Release();
  ASSERT_EQ(waiter.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// Latencies the backend reports for successive tasks, and the history expected after the last.
struct LatencyCase {
  std::string name;
  std::vector<double> reported;
  double history;
};

class LatencyHistoryTest : public SchedulerTest,
                           public ::testing::WithParamInterface<LatencyCase> {};

// Each task is claimed before the next is queued, so samples reach the history one at a time and
// in order.
TEST_P(LatencyHistoryTest, FollowsTheMovingAverage) {
  Register({DeviceId::kCpu});
  scheduler_.Start();
  std::uint64_t id = 0;
  for (double latency : GetParam().reported) {
    backend(DeviceId::kCpu).SetLatency(latency);
    Enqueue(++id);
    Wait(id);
  }
  EXPECT_DOUBLE_EQ(Telemetry(DeviceId::kCpu).historical_latency_ms, GetParam().history);
}

// The expected values fit a moving average seeded by the first nonzero sample, with weight 0.2 on
// each new one: 10 then 20 gives 0.8 × 10 + 0.2 × 20 = 12. A zero sample leaves no history, so a
// following 7 is taken as the first.
INSTANTIATE_TEST_SUITE_P(
    Samples, LatencyHistoryTest,
    ::testing::Values(LatencyCase{"FirstSampleIsTaken", {10}, 10.0},
                      LatencyCase{"SecondIsSmoothed", {10, 20}, 12.0},
                      LatencyCase{"ZeroKeepsNoHistory", {0}, 0.0},
                      LatencyCase{"SampleAfterZeroIsTakenUnchanged", {0, 7}, 7.0}),
    [](const auto& info) { return info.param.name; });

struct FailureCase {
  std::string name;
  // How the test backend fails task 2.
  TestBackend::Outcome outcome;
  // The error message the failed result must carry.
  std::string message;
};

class FailureTest : public SchedulerTest,
                    public ::testing::WithParamInterface<FailureCase> {};

// Task 1 succeeds first, leaving one completion and a 1.0 history that the failures must not
// change.
TEST_P(FailureTest, IsCountedDegradesTheDeviceAndIsNotRetried) {
  Register({DeviceId::kCpu, DeviceId::kIgpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  scheduler_.Start();
  Pin(DeviceId::kCpu, 1);
  Wait(1);
  // The outcome is switched before task 2 is queued, so the held task is itself the first to fail.
  cpu.SetOutcome(GetParam().outcome);
  cpu.Hold();
  Pin(DeviceId::kCpu, 2);
  ASSERT_TRUE(cpu.WaitEntered(2));
  Pin(DeviceId::kCpu, 3);  // queued before the failure degrades cpu
  cpu.Release();
  const TaskResult failed = Wait(2);
  EXPECT_EQ(failed.status, TaskStatus::kFailed);
  EXPECT_EQ(failed.id, 2u);
  EXPECT_EQ(failed.error_message, GetParam().message);
  // The degraded flag is set before the result can be claimed.
  EXPECT_TRUE(cpu.IsDegraded());
  EXPECT_EQ(scheduler_.SelectDevice(TaskKind::kTextGeneration), DeviceId::kIgpu);
  // The task already queued still reaches the degraded backend and fails too.
  EXPECT_EQ(Wait(3).status, TaskStatus::kFailed);
  const DeviceTelemetry& record = Telemetry(DeviceId::kCpu);
  EXPECT_TRUE(record.degraded);
  EXPECT_EQ(record.failed_count, 2u);
  EXPECT_EQ(record.completed_count, 1u);
  EXPECT_EQ(record.historical_latency_ms, 1.0);
  // No retry: each id reached cpu exactly once, and neither failed task moved to igpu.
  EXPECT_EQ(cpu.SubmittedIds(), (std::vector<std::uint64_t>{1, 2, 3}));
  // A later success does not clear the flag.
  cpu.SetOutcome(TestBackend::Outcome::kEcho);
  Pin(DeviceId::kCpu, 4);  // degraded, so routed to igpu
  EXPECT_EQ(Wait(4).status, TaskStatus::kOk);
  EXPECT_TRUE(cpu.IsDegraded());
}

// One reported failure and two kinds of thrown exception; each must end as kFailed with the
// message shown.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FailureTest,
    ::testing::Values(
        FailureCase{"FailedStatus", TestBackend::Outcome::kFail, "test failure"},
        FailureCase{"StdException", TestBackend::Outcome::kThrowStd, "backend exploded"},
        FailureCase{"OtherException", TestBackend::Outcome::kThrowOther,
                    "backend threw a non-standard exception"}),
    [](const auto& info) { return info.param.name; });

// Nothing is started; SelectDevice only reads state. The flag set on the backend is honoured, and
// clearing it restores cpu as the tie winner.
TEST_F(SchedulerTest, RoutingAvoidsADegradedDeviceUntilItIsCleared) {
  Register({DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu});
  // Everything idle and equal: cpu wins the tie.
  EXPECT_EQ(scheduler_.SelectDevice(TaskKind::kEmbedding), DeviceId::kCpu);
  backend(DeviceId::kCpu).SetDegraded(true);
  EXPECT_EQ(scheduler_.SelectDevice(TaskKind::kEmbedding), DeviceId::kIgpu);
  backend(DeviceId::kCpu).SetDegraded(false);
  EXPECT_EQ(scheduler_.SelectDevice(TaskKind::kEmbedding), DeviceId::kCpu);
}

// Without Start the pinned tasks stay queued, so cpu and igpu carry one each. Under the default
// weights their scores are 0.5 + 0.3 / 2 + 0.2 = 0.85 against dgpu's 1.0.
TEST_F(SchedulerTest, RoutingPrefersTheShorterBacklog) {
  Register({DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu});
  Pin(DeviceId::kCpu, 1);
  Pin(DeviceId::kIgpu, 2);
  EXPECT_EQ(scheduler_.SelectDevice(TaskKind::kTextGeneration), DeviceId::kDgpu);
  Enqueue(3);
  // Enqueue followed the selection: task 3 is now queued on dgpu.
  EXPECT_EQ(Telemetry(DeviceId::kDgpu).queue_depth, 1u);
  // All tied again at one each: back to cpu.
  EXPECT_EQ(scheduler_.SelectDevice(TaskKind::kTextGeneration), DeviceId::kCpu);
}

// Eligibility: which devices have a backend, which are degraded, which refuse
// embedding; the answer for an embedding task with every load equal.
struct EligibilityCase {
  std::string name;
  std::vector<DeviceId> registered;
  std::vector<DeviceId> degraded;
  std::vector<DeviceId> refuse_embedding;
  DeviceId expected;
};

class EligibilityTest : public SchedulerTest,
                        public ::testing::WithParamInterface<EligibilityCase> {};

// Registering devices one at a time leaves every unlisted slot without a backend.
TEST_P(EligibilityTest, SelectsAnEligibleDeviceOrFallsBackToCpu) {
  const EligibilityCase& c = GetParam();
  for (DeviceId device : c.registered) Register({device});
  for (DeviceId device : c.degraded) backend(device).SetDegraded(true);
  for (DeviceId device : c.refuse_embedding) {
    backend(device).SetSupports(TaskKind::kEmbedding, false);
  }
  EXPECT_EQ(scheduler_.SelectDevice(TaskKind::kEmbedding), c.expected);
  // Selection reserves nothing.
  EXPECT_EQ(Telemetry(c.expected).queue_depth, 0u);
}

constexpr DeviceId kCpu = DeviceId::kCpu;
constexpr DeviceId kIgpu = DeviceId::kIgpu;
constexpr DeviceId kDgpu = DeviceId::kDgpu;

INSTANTIATE_TEST_SUITE_P(
    Cases, EligibilityTest,
    ::testing::Values(
        EligibilityCase{"NothingRegistered", {}, {}, {}, kCpu},
        EligibilityCase{"OnlyIgpu", {kIgpu}, {}, {}, kIgpu},
        EligibilityCase{"OnlyDgpuWithCpuUnregistered", {kIgpu, kDgpu}, {kIgpu}, {}, kDgpu},
        EligibilityCase{"DegradedSkipped", {kCpu, kIgpu, kDgpu}, {kCpu}, {}, kIgpu},
        EligibilityCase{"UnsupportedSkipped", {kCpu, kIgpu, kDgpu}, {}, {kCpu, kIgpu}, kDgpu},
        EligibilityCase{"AllDegraded", {kCpu, kIgpu, kDgpu}, {kCpu, kIgpu, kDgpu}, {}, kCpu},
        EligibilityCase{"NoneSupports", {kIgpu, kDgpu}, {}, {kIgpu, kDgpu}, kCpu},
        EligibilityCase{"TwoEqualTieToEarlier", {kIgpu, kDgpu}, {}, {}, kIgpu}),
    [](const auto& info) { return info.param.name; });

// Nothing else is queued, so dgpu is the busiest slot while pinned tasks still land on it.
TEST_F(SchedulerTest, PinnedTasksStayOnAnEligibleDeviceInTheirLane) {
  Register({DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu});
  TestBackend& dgpu = backend(DeviceId::kDgpu);
  dgpu.Hold();
  scheduler_.Start();
  // EnqueueTaskOnDevice returns the task's id.
  EXPECT_EQ(Pin(kDgpu, 1), 1u);
  ASSERT_TRUE(dgpu.WaitEntered(1));
  // Busier than the others, but pinned tasks still go there, and the text
  // task in the interactive lane overtakes the embedding queued before it.
  EXPECT_EQ(Pin(kDgpu, 2, TaskKind::kEmbedding), 2u);
  EXPECT_EQ(Pin(kDgpu, 3, TaskKind::kTextGeneration), 3u);
  EXPECT_EQ(Telemetry(kDgpu).queue_depth, 2u);
  // With one in hand and two queued, dgpu now loses a fresh selection to the idle devices.
  EXPECT_NE(scheduler_.SelectDevice(TaskKind::kTextGeneration), kDgpu);
  dgpu.Release();
  for (std::uint64_t id = 1; id <= 3; ++id) Wait(id);
  EXPECT_EQ(dgpu.SubmittedIds(), (std::vector<std::uint64_t>{1, 3, 2}));
}

struct PinCase {
  std::string name;
  std::vector<DeviceId> registered;
  DeviceId pinned;
  bool degrade_pinned;
  bool pinned_refuses_background;  // embedding and image generation
  TaskKind kind;
  // The slot whose queue depth must become 1.
  DeviceId lands_on;
};

class PinFallbackTest : public SchedulerTest,
                        public ::testing::WithParamInterface<PinCase> {};

// The scheduler is not started, so the task stays queued and its slot's depth shows where routing
// put it.
TEST_P(PinFallbackTest, RoutesNormallyWhenThePinnedDeviceCannotTakeTheTask) {
  const PinCase& c = GetParam();
  for (DeviceId device : c.registered) Register({device});
  if (c.degrade_pinned) backend(c.pinned).SetDegraded(true);
  if (c.pinned_refuses_background) {
    backend(c.pinned).SetSupports(TaskKind::kEmbedding, false);
    backend(c.pinned).SetSupports(TaskKind::kImageGeneration, false);
  }
  EXPECT_EQ(Pin(c.pinned, 42, c.kind), 42u);
  EXPECT_EQ(Telemetry(c.lands_on).queue_depth, 1u);
}

// Unregistered and unknown pins fall to normal routing, where idle cpu wins the tie. A degraded
// igpu with nothing else registered falls back to the cpu slot, which has no backend. Refusing
// background kinds leaves text generation on its pin.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinFallbackTest,
    ::testing::Values(
        PinCase{"Eligible", {kCpu, kIgpu, kDgpu}, kIgpu, false, false,
                TaskKind::kEmbedding, kIgpu},
        PinCase{"Unregistered", {kCpu, kIgpu}, kDgpu, false, false,
                TaskKind::kTextGeneration, kCpu},
        PinCase{"Degraded", {kCpu, kIgpu, kDgpu}, kCpu, true, false,
                TaskKind::kTextGeneration, kIgpu},
        PinCase{"DegradedAndNothingElse", {kIgpu}, kIgpu, true, false,
                TaskKind::kTextGeneration, kCpu},
        PinCase{"RefusesEmbedding", {kCpu, kIgpu, kDgpu}, kCpu, false, true,
                TaskKind::kEmbedding, kIgpu},
        PinCase{"RefusesImagesToo", {kCpu, kIgpu, kDgpu}, kCpu, false, true,
                TaskKind::kImageGeneration, kIgpu},
        PinCase{"RefusalKeepsText", {kCpu, kIgpu, kDgpu}, kDgpu, false, true,
                TaskKind::kTextGeneration, kDgpu},
        PinCase{"UnknownDeviceMeansCpu", {kCpu, kIgpu}, static_cast<DeviceId>(9), false,
                false, TaskKind::kTextGeneration, kCpu}),
    [](const auto& info) { return info.param.name; });

// Every slot has a record, in cpu, igpu, dgpu order, even without a backend. Only registered
// differs here, and all counters start at zero.
TEST_F(SchedulerTest, TelemetryReportsEveryDevice) {
  Register({DeviceId::kCpu, DeviceId::kIgpu});
  const TelemetrySnapshot snapshot = scheduler_.GetTelemetry();
  for (std::size_t i = 0; i < 3; ++i) {
    const DeviceTelemetry& record = snapshot.devices[i];
    EXPECT_EQ(SlotFor(record.device), i);
    EXPECT_EQ(record.registered, i != 2);
    EXPECT_FALSE(record.degraded);
    EXPECT_EQ(record.utilization_pct, 0.0);
    EXPECT_EQ(record.queue_depth, 0u);
    EXPECT_EQ(record.completed_count, 0u);
    EXPECT_EQ(record.failed_count, 0u);
  }
}

// Producers released together against a worker that has just run out of
// work and is going to sleep: every task must be served without a later
// enqueue to wake it. A lost wake-up shows as a wait that times out.
TEST_F(SchedulerTest, NoWakeUpIsLostToAWorkerGoingToSleep) {
  Register({DeviceId::kCpu});
  scheduler_.Start();
  constexpr int kProducers = 4;
  constexpr std::uint64_t kRounds = 400;
  // The main thread is the extra party, so each round's tasks are queued only after the previous
  // round's were all claimed.
  RoundBarrier sync(kProducers + 1);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint64_t round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        // Ids round × 4 + p + 1 cover 1 to 1600 exactly once.
        Enqueue(round * kProducers + p + 1, TaskKind::kEmbedding);
      }
    });
  }
  std::uint64_t claimed = 0;
  for (std::uint64_t round = 0; round < kRounds; ++round) {
    sync.arrive_and_wait();
    for (int p = 0; p < kProducers; ++p) {
      // A lost wake-up is not made good until the next round's enqueue,
      // which waits for this one: the generous time-out expires first.
      TaskResult result;
      EXPECT_TRUE(scheduler_.WaitForResult(round * kProducers + p + 1, kGenerousMs, result))
          << "a task of round " << round << " was not served";
      claimed += result.id;
    }
  }
  for (auto& producer : producers) producer.join();
  constexpr std::uint64_t kTotal = kRounds * kProducers;
  // 1600 × 1601 / 2 = 1,280,800; a task claimed twice or served under another id would change the
  // sum.
  EXPECT_EQ(claimed, kTotal * (kTotal + 1) / 2);
  EXPECT_EQ(Telemetry(DeviceId::kCpu).completed_count, kTotal);
}

// Tasks queued while stopped are served after Start, text generation first,
// and a Stop that finds its workers asleep wakes them.
TEST_F(SchedulerTest, WorkQueuedWhileStoppedIsServedInLaneOrder) {
  Register({DeviceId::kCpu});
  scheduler_.Start();
  Enqueue(1);
  Wait(1);
  // Stop runs on its own thread under a 30 s bound, so a worker that sleeps through Stop shows as
  // a failure instead of hanging the test.
  auto stopper = std::async(std::launch::async, [&] { scheduler_.Stop(); });
  ASSERT_EQ(stopper.wait_for(seconds(30)), std::future_status::ready);
  Enqueue(2, TaskKind::kEmbedding);
  Enqueue(3, TaskKind::kImageGeneration);
  Enqueue(4);
  scheduler_.Start();
  for (std::uint64_t id = 2; id <= 4; ++id) Wait(id);
  // Task 1 ran before the stop; after Start, text task 4 runs before background tasks 2 and 3.
  EXPECT_EQ(backend(DeviceId::kCpu).SubmittedIds(),
            (std::vector<std::uint64_t>{1, 4, 2, 3}));
}

// A stored result wakes the waiters of its own id; waiters on other ids,
// including one in the same shard, keep waiting for theirs.
TEST_F(SchedulerTest, WaitersGetTheirOwnResultsWhateverIsStoredFirst) {
  // Offset by kResultShards so that this waiter shares id 1's shard.
  constexpr std::uint64_t kSameGroup = 1 + Scheduler::kResultShards;
  const auto wait_for = [&](std::uint64_t id) {
    return std::async(std::launch::async, [this, id] {
      TaskResult result;
      // 0 marks a failed wait, since no id stored here is 0.
      return scheduler_.WaitForResult(id, kGenerousMs, result) ? result.id : 0;
    });
  };
  auto same_group = wait_for(kSameGroup);
  auto other_group = wait_for(2);
  auto first = wait_for(1);
  const auto store = [&](std::uint64_t id) {
    TaskResult result;
    result.id = id;
    scheduler_.StoreResult(std::move(result), DeviceId::kCpu);
  };
  store(1);
  EXPECT_EQ(first.get(), 1u);
  // A zero wait_for only polls: both futures must still be blocked after id 1 is stored.
  EXPECT_EQ(same_group.wait_for(std::chrono::milliseconds(0)),
            std::future_status::timeout);
  EXPECT_EQ(other_group.wait_for(std::chrono::milliseconds(0)),
            std::future_status::timeout);
  store(2);
  store(kSameGroup);
  EXPECT_EQ(other_group.get(), 2u);
  EXPECT_EQ(same_group.get(), kSameGroup);
}

TEST_F(SchedulerTest, OfSixteenWaitersOnOneIdExactlyOneClaimsIt) {
  constexpr int kWaiters = 16;
  // The main thread joins the barrier, so all sixteen threads are running before the store. One
  // that reaches WaitForResult late still finds the result if it is unclaimed.
  RoundBarrier sync(kWaiters + 1);
  std::atomic<int> claims{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      sync.arrive_and_wait();
      TaskResult result;
      // 2 s bounds how long the fifteen losing waiters wait before returning false.
      if (scheduler_.WaitForResult(7, 2'000, result)) {
        EXPECT_EQ(result.text_output, "seven");
        claims.fetch_add(1);
      }
    });
  }
  sync.arrive_and_wait();
  TaskResult result;
  result.id = 7;
  result.text_output = "seven";
  scheduler_.StoreResult(std::move(result), DeviceId::kCpu);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(claims.load(), 1);
}

// Stop begins while the worker is held in task 1, and Start follows while that join is pending.
TEST_F(SchedulerTest, StartAfterAConcurrentStopWaitsForItsJoin) {
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  cpu.Hold();
  scheduler_.Start();
  Enqueue(1);
  ASSERT_TRUE(cpu.WaitEntered(1));
  auto stopper = std::async(std::launch::async, [&] { scheduler_.Stop(); });
  // Once the flag is down the stopper is joining the held worker.
  while (scheduler_.IsRunning()) std::this_thread::yield();
  auto starter = std::async(std::launch::async, [&] { scheduler_.Start(); });
  cpu.Release();
  // Both calls return once the worker is released, and the scheduler is left running with a worker
  // that finishes task 1 and serves task 2.
  stopper.get();
  starter.get();
  EXPECT_TRUE(scheduler_.IsRunning());
  Wait(1);
  Enqueue(2);
  Wait(2);
}

// Half the threads begin with Start and half with Stop, then each alternates. After all join, one
// more Start must leave workers that serve 30 tasks.
TEST_F(SchedulerTest, StartAndStopFromManyThreadsAtOnce) {
  Register({DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu});
  constexpr int kThreads = 8;
  RoundBarrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      for (int i = 0; i < 50; ++i) {
        if ((i + t) % 2 == 0) {
          scheduler_.Start();
        } else {
          scheduler_.Stop();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  scheduler_.Start();
  for (std::uint64_t id = 1; id <= 30; ++id) Enqueue(id, TaskKind::kEmbedding);
  for (std::uint64_t id = 1; id <= 30; ++id) Wait(id);
}

// A third of the ids are embeddings and the rest text, spread across three devices. Each producer
// claims its own ids and checks the echoed text.
TEST_F(SchedulerTest, ConcurrentProducersAndClaimersLoseNothing) {
  Register({DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu});
  scheduler_.Start();
  constexpr int kProducers = 4;
  constexpr std::uint64_t kPerProducer = 500;
  RoundBarrier sync(kProducers);
  std::atomic<std::uint64_t> claimed_sum{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      sync.arrive_and_wait();
      const std::uint64_t first = p * kPerProducer + 1;
      for (std::uint64_t id = first; id < first + kPerProducer; ++id) {
        const TaskKind kind = id % 3 == 0 ? TaskKind::kEmbedding : TaskKind::kTextGeneration;
        scheduler_.EnqueueTask(MakeTask(id, kind, std::to_string(id)),
                               IsBackgroundKind(kind));
      }
      for (std::uint64_t id = first; id < first + kPerProducer; ++id) {
        TaskResult result;
        if (!scheduler_.WaitForResult(id, kGenerousMs, result) ||
            result.text_output != std::to_string(id)) {
          mismatches.fetch_add(1);
        }
        claimed_sum.fetch_add(result.id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  constexpr std::uint64_t kTotal = kProducers * kPerProducer;
  EXPECT_EQ(mismatches.load(), 0);
  // 2000 × 2001 / 2; the completions summed over all slots must also reach 2000.
  EXPECT_EQ(claimed_sum.load(), kTotal * (kTotal + 1) / 2);
  const TelemetrySnapshot snapshot = scheduler_.GetTelemetry();
  std::uint64_t completed = 0;
  for (const auto& record : snapshot.devices) completed += record.completed_count;
  EXPECT_EQ(completed, kTotal);
}

// The view borrows kValues and holds a shared_ptr whose deleter counts releases. The output points
// at the same array. No release before the claimed result is cleared, and one after, shows the
// last reference travels with the result.
TEST_F(SchedulerTest, EchoedViewIsReleasedWhenItsResultIsClaimed) {
  Register({DeviceId::kCpu});
  scheduler_.Start();
  std::atomic<int> releases{0};
  // Static so the array outlives every buffer that refers to it.
  static const float kValues[] = {1.f, 2.f};
  Task task = MakeTask(1, TaskKind::kEmbedding);
  task.numeric_input = NumericBuffer::View(
      kValues, 2, std::shared_ptr<void>(new int(0), [&](void* p) {
        delete static_cast<int*>(p);
        releases.fetch_add(1);
      }));
  scheduler_.EnqueueTask(std::move(task), true);
  TaskResult result = Wait(1);
  EXPECT_EQ(result.numeric_output.data(), kValues);
  EXPECT_EQ(releases.load(), 0);
  result = TaskResult{};
  EXPECT_EQ(releases.load(), 1);
}

// A source that reports whether it still exists, so the test can tell in
// which order the destructor tore things down.
class WatchedSource final : public IUtilizationSource {
 public:
  // Sets the flag on construction and clears it in the destructor, so the test can see when the
  // poller let go of its source.
  explicit WatchedSource(std::atomic<bool>& alive) : alive_(alive) { alive_ = true; }
  ~WatchedSource() override { alive_ = false; }
  // Always a valid cpu reading of 42, so that value in telemetry can only have come from this
  // source.
  bool Sample(UtilizationSample& out) override {
    out.cpu_pct = 42.0;
    out.valid = true;
    return true;
  }

 private:
  std::atomic<bool>& alive_;
};

// Destroying the scheduler while its worker holds task 1 must block. Meanwhile the poller keeps
// running and its source stays alive, and the source is destroyed only after the release.
TEST(SchedulerLifecycleTest, DestructionJoinsWorkersBeforeStoppingThePoller) {
  std::atomic<bool> source_alive{false};
  auto poller = std::make_unique<HwPoller>(std::make_unique<WatchedSource>(source_alive), 5);
  // A raw view, used only while the scheduler that owns the poller still exists.
  HwPoller* poller_view = poller.get();
  TestBackend cpu(DeviceId::kCpu);
  auto scheduler = std::make_unique<Scheduler>(std::move(poller));
  scheduler->RegisterBackend(&cpu);
  cpu.Hold();
  scheduler->Start();
  EXPECT_TRUE(poller_view->IsRunning());
  scheduler->EnqueueTask(MakeTask(1), false);
  ASSERT_TRUE(cpu.WaitEntered(1));
  // reset runs on another thread because it blocks until the held task is released.
  auto destroyer = std::async(std::launch::async, [&] { scheduler.reset(); });
  // While the destructor waits for the worker, the poller must still run.
  EXPECT_EQ(destroyer.wait_for(std::chrono::milliseconds(100)),
            std::future_status::timeout);
  EXPECT_TRUE(poller_view->IsRunning());
  EXPECT_TRUE(source_alive.load());
  cpu.Release();
  destroyer.get();
  EXPECT_FALSE(source_alive.load());
}

// The poller's reading appears only in the cpu slot. The loop yields for up to 30 s because the
// first sample arrives on the poller's own thread after Start.
TEST(SchedulerLifecycleTest, UtilizationComesFromThePoller) {
  std::atomic<bool> source_alive{false};
  Scheduler scheduler(
      std::make_unique<HwPoller>(std::make_unique<WatchedSource>(source_alive), 5));
  // Before Start no sample has been taken, so the slot still shows 0.
  EXPECT_EQ(scheduler.GetTelemetry().devices[0].utilization_pct, 0.0);
  scheduler.Start();
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (scheduler.GatherLoad(DeviceId::kCpu).utilization_pct != 42.0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(scheduler.GatherLoad(DeviceId::kCpu).utilization_pct, 42.0);
  EXPECT_EQ(scheduler.GetTelemetry().devices[0].utilization_pct, 42.0);
  EXPECT_EQ(scheduler.GetTelemetry().devices[1].utilization_pct, 0.0);
  scheduler.Stop();
  // The reading outlives the stop.
  EXPECT_EQ(scheduler.GetTelemetry().devices[0].utilization_pct, 42.0);
}

// A null backend is accepted and registers nothing, so igpu and dgpu stay without a worker.
TEST(SchedulerLifecycleTest, OnlyRegisteredDevicesGetAWorker) {
  testing::MockBackend cpu(DeviceId::kCpu, "cpu");
  Scheduler scheduler(nullptr);
  scheduler.RegisterBackend(&cpu);
  scheduler.RegisterBackend(nullptr);
  scheduler.Start();
  // igpu and dgpu have no worker: tasks pinned there fall back to cpu.
  scheduler.EnqueueTaskOnDevice(MakeTask(1), false, DeviceId::kIgpu);
  TaskResult result;
  EXPECT_TRUE(scheduler.WaitForResult(1, kGenerousMs, result));
  const TelemetrySnapshot snapshot = scheduler.GetTelemetry();
  EXPECT_EQ(snapshot.devices[0].completed_count, 1u);
  EXPECT_FALSE(snapshot.devices[1].registered);
  EXPECT_FALSE(snapshot.devices[2].registered);
}

}  // namespace
}  // namespace idlewick
