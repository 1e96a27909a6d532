// What a task's caller controls beyond its record, end to end through the
// workers: cancelling a queued or running task, deadlines in the queue and
// while running, streamed pieces, the failure classes, the queue limit and
// readmitting a degraded device. Gated test backends hold the workers where
// a test needs them; nothing sleeps and hopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler.h"
#include "tests/core/test_backend.h"
#include "tests/round_barrier.h"

namespace idlewick {
namespace {

using Clock = TaskOptions::Clock;
using std::chrono::milliseconds;
using testing::RoundBarrier;
using testing::TestBackend;

constexpr std::int64_t kGenerousMs = 30'000;

Task MakeTask(std::uint64_t id, TaskKind kind = TaskKind::kTextGeneration,
              std::string text = "") {
  Task task;
  task.id = id;
  task.kind = kind;
  task.text_input = std::move(text);
  return task;
}

TaskOptions Streaming() {
  TaskOptions options;
  options.stream = true;
  return options;
}

TaskOptions Deadline(Clock::time_point at, bool stream = false) {
  TaskOptions options;
  options.deadline = at;
  options.stream = stream;
  return options;
}

class TaskControlTest : public ::testing::Test {
 protected:
  void Register(std::initializer_list<DeviceId> devices) {
    for (DeviceId device : devices) {
      auto& backend = backends_[SlotFor(device)];
      backend = std::make_unique<TestBackend>(device);
      scheduler_.RegisterBackend(backend.get());
    }
  }
  TestBackend& backend(DeviceId device) { return *backends_[SlotFor(device)]; }
  std::uint64_t Enqueue(std::uint64_t id, TaskKind kind = TaskKind::kTextGeneration,
                        const TaskOptions& options = {}, std::string text = "") {
    const std::optional<DeviceId> device = scheduler_.Admit(kind, std::nullopt);
    EXPECT_TRUE(device.has_value());
    return scheduler_.EnqueueAdmitted(MakeTask(id, kind, std::move(text)),
                                      device.value_or(DeviceId::kCpu), options);
  }
  TaskResult Wait(std::uint64_t id) {
    TaskResult result;
    EXPECT_TRUE(scheduler_.WaitForResult(id, kGenerousMs, result)) << "task " << id;
    return result;
  }
  // Every completion entry until the result of `id` is published (included).
  std::vector<Completion> EntriesUntilResult(std::uint64_t id) {
    std::vector<Completion> seen;
    std::vector<Completion> batch;
    while (scheduler_.completions().Take(kGenerousMs, batch)) {
      for (const Completion& entry : batch) {
        seen.push_back(entry);
        if (entry.id == id && !entry.pieces_ready) return seen;
      }
    }
    ADD_FAILURE() << "no result entry for task " << id;
    return seen;
  }
  const DeviceTelemetry& Telemetry(DeviceId device) {
    snapshot_ = scheduler_.GetTelemetry();
    return snapshot_.devices[SlotFor(device)];
  }
  DeviceCounts Counts(DeviceId device) { return scheduler_.GetDeviceCounts()[SlotFor(device)]; }

  std::unique_ptr<TestBackend> backends_[3];
  Scheduler scheduler_{nullptr};
  TelemetrySnapshot snapshot_;
};

struct LaneCase {
  const char* name;
  TaskKind kind;
  bool interactive = false;  // queued in the interactive lane whatever its kind
};

class CancelQueuedTest : public TaskControlTest,
                         public ::testing::WithParamInterface<LaneCase> {};

TEST_P(CancelQueuedTest, NeverReachesTheBackendAndNothingIsStored) {
  const TaskKind kind = GetParam().kind;
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  scheduler_.completions().Enable();
  scheduler_.Start();
  cpu.Hold();
  Enqueue(1);
  ASSERT_TRUE(cpu.WaitEntered(1));
  TaskOptions lane;
  lane.interactive = GetParam().interactive;
  Enqueue(2, kind, lane);
  EXPECT_TRUE(scheduler_.Cancel(2));
  EXPECT_TRUE(scheduler_.Cancel(2));  // still cancelled, counted once
  // Dropped when its worker takes it out, as any task leaves its lane.
  EXPECT_EQ(scheduler_.QueueDepth(DeviceId::kCpu), 1u);
  Enqueue(3, kind, lane);  // behind it in the same lane
  cpu.Release();
  EXPECT_EQ(Wait(1).status, TaskStatus::kOk);
  EXPECT_EQ(Wait(3).status, TaskStatus::kOk);
  EXPECT_EQ(cpu.SubmittedIds(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(cpu.DiscardedIds(), (std::vector<std::uint64_t>{2}));
  TaskResult result;
  EXPECT_FALSE(scheduler_.TryGetResult(2, result));
  EXPECT_EQ(scheduler_.QueueDepth(DeviceId::kCpu), 0u);
  const DeviceTelemetry& record = Telemetry(DeviceId::kCpu);
  EXPECT_EQ(record.completed_count, 2u);
  EXPECT_EQ(record.failed_count, 0u);
  EXPECT_EQ(Counts(DeviceId::kCpu).cancelled_count, 1u);
  // Nothing was published for it.
  std::vector<Completion> entries;
  scheduler_.completions().Take(0, entries);
  for (const Completion& entry : entries) EXPECT_NE(entry.id, 2u);
}

INSTANTIATE_TEST_SUITE_P(Lanes, CancelQueuedTest,
                         ::testing::Values(LaneCase{"Interactive", TaskKind::kTextGeneration},
                                           LaneCase{"Background", TaskKind::kEmbedding},
                                           LaneCase{"InteractiveEmbedding", TaskKind::kEmbedding,
                                                    true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TaskControlTest, RunningTaskCancelledMidwayStopsAtItsNextStepAndFreesTheDevice) {
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  cpu.SetSteps({"a", "b", "c"});
  scheduler_.completions().Enable();
  scheduler_.Start();
  cpu.AllowSteps(1);
  Enqueue(1, TaskKind::kTextGeneration, Streaming());
  ASSERT_TRUE(cpu.WaitPieces(1));
  Enqueue(2);
  EXPECT_TRUE(scheduler_.Cancel(1));
  std::string pieces;
  EXPECT_FALSE(scheduler_.TakePieces(1, pieces));  // freed with the cancel
  cpu.AllowSteps(1);
  // The very next step sees the stop and emits nothing more.
  ASSERT_TRUE(cpu.WaitStops(1));
  EXPECT_EQ(cpu.PiecesEmitted(), 1);
  cpu.OpenSteps();
  const TaskResult next = Wait(2);
  EXPECT_EQ(next.status, TaskStatus::kOk);
  EXPECT_EQ(next.text_output, "abc");
  TaskResult result;
  EXPECT_FALSE(scheduler_.TryGetResult(1, result));
  EXPECT_EQ(Telemetry(DeviceId::kCpu).completed_count, 1u);
  EXPECT_EQ(Telemetry(DeviceId::kCpu).failed_count, 0u);
  EXPECT_FALSE(Telemetry(DeviceId::kCpu).degraded);
  EXPECT_EQ(Counts(DeviceId::kCpu).cancelled_count, 1u);
  EXPECT_TRUE(cpu.DiscardedIds().empty());  // it did run
  // Its result was never published; a pieces entry from before the cancel
  // may be there, and finds nothing.
  std::vector<Completion> entries;
  scheduler_.completions().Take(0, entries);
  for (const Completion& entry : entries) {
    if (entry.id == 1) {
      EXPECT_TRUE(entry.pieces_ready);
    }
  }
}

TEST_F(TaskControlTest, CancelAfterTheResultIsStoredLeavesItClaimable) {
  Register({DeviceId::kCpu});
  scheduler_.completions().Enable();
  // An idle scheduler holds nothing to cancel: an id never enqueued is
  // refused.
  EXPECT_FALSE(scheduler_.Cancel(1));
  scheduler_.Start();
  Enqueue(1, TaskKind::kTextGeneration, {}, "kept");
  ASSERT_TRUE(scheduler_.WaitUntilStored(1, kGenerousMs));
  EXPECT_FALSE(scheduler_.Cancel(1));
  TaskResult result;
  ASSERT_TRUE(scheduler_.TryGetResult(1, result));
  EXPECT_EQ(result.text_output, "kept");
  EXPECT_FALSE(scheduler_.Cancel(1));  // claimed, and nothing else is held
  EXPECT_EQ(Counts(DeviceId::kCpu).cancelled_count, 0u);
  // The refused cancels left nothing behind: the same id served again runs.
  Enqueue(1, TaskKind::kTextGeneration, {}, "again");
  EXPECT_EQ(Wait(1).text_output, "again");
}

// Cancels land at every point of a task's life while three workers serve,
// so that each meets the cancel protocol's races; every task ends exactly
// one way: a cancel that returned true and no result, or a result.
TEST_F(TaskControlTest, CancelsRacingTheWorkersDecideEachTaskExactlyOnce) {
  Register({DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu});
  backend(DeviceId::kIgpu).SetSteps({"x", "y", "z"});
  backend(DeviceId::kIgpu).OpenSteps();
  scheduler_.completions().Enable();
  scheduler_.Start();
  constexpr std::uint64_t kTasks = 3000;
  std::atomic<std::uint64_t> enqueued{0};
  std::vector<char> cancelled(kTasks + 1, 0);
  RoundBarrier start(2);
  std::thread producer([&] {
    start.arrive_and_wait();
    for (std::uint64_t id = 1; id <= kTasks; ++id) {
      const TaskKind kind = id % 3 ? TaskKind::kTextGeneration : TaskKind::kEmbedding;
      Enqueue(id, kind, id % 4 ? TaskOptions{} : Streaming(), "t");
      enqueued.store(id, std::memory_order_release);
    }
  });
  std::thread canceller([&] {
    start.arrive_and_wait();
    for (std::uint64_t id = 1; id <= kTasks; id += 2) {
      // Lag behind the producer by a varying number of tasks, so that some
      // cancels find their task queued, some running, some finished.
      while (enqueued.load(std::memory_order_acquire) < std::min(kTasks, id + id % 11)) {
        std::this_thread::yield();
      }
      cancelled[id] = scheduler_.Cancel(id) ? 1 : 0;
    }
  });
  producer.join();
  canceller.join();
  std::uint64_t expected_results = 0;
  for (std::uint64_t id = 1; id <= kTasks; ++id) expected_results += cancelled[id] ? 0 : 1;
  std::set<std::uint64_t> published;
  std::vector<Completion> batch;
  while (published.size() < expected_results && scheduler_.completions().Take(kGenerousMs, batch)) {
    for (const Completion& entry : batch) {
      if (!entry.pieces_ready) {
        EXPECT_TRUE(published.insert(entry.id).second) << entry.id;
      }
    }
  }
  // A cancelled task still queued behind the last result is counted when
  // its worker reaches it, which may come after that result.
  const auto cancels = [&] {
    std::uint64_t sum = 0;
    for (const DeviceCounts& counts : scheduler_.GetDeviceCounts()) sum += counts.cancelled_count;
    return sum;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
  while (cancels() < kTasks - expected_results && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::uint64_t cancel_count = cancels();
  std::uint64_t completed = 0;
  for (const DeviceTelemetry& record : scheduler_.GetTelemetry().devices) {
    completed += record.completed_count;
    EXPECT_EQ(record.failed_count, 0u);
  }
  EXPECT_EQ(published.size(), expected_results);
  EXPECT_EQ(completed, expected_results);
  EXPECT_EQ(cancel_count, kTasks - expected_results);
  for (std::uint64_t id = 1; id <= kTasks; ++id) {
    TaskResult result;
    const bool stored = scheduler_.TryGetResult(id, result);
    EXPECT_NE(stored, cancelled[id] != 0) << "task " << id;
    EXPECT_EQ(published.count(id), stored ? 1u : 0u) << "task " << id;
  }
}

// What keeps a queued task from its worker when its deadline comes.
enum class HeldBy { kLongTask, kPauseByHand, kOwner };

struct QueuedDeadlineCase {
  const char* name;
  HeldBy held_by;
  TaskKind kind;
  bool interactive = false;  // queued in the interactive lane whatever its kind
};

class QueuedDeadlineTest : public TaskControlTest,
                           public ::testing::WithParamInterface<QueuedDeadlineCase> {};

// The failure is filed while the task is still held, not when a worker
// next takes it: nothing here lets the worker go before the result is in.
TEST_P(QueuedDeadlineTest, FailsAtItsDeadlineWithoutRunningWhileStillHeld) {
  const QueuedDeadlineCase& c = GetParam();
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  const auto hold = [&](bool held) {
    switch (c.held_by) {
      case HeldBy::kLongTask:
        if (held) {
          cpu.Hold();
          Enqueue(1);
          ASSERT_TRUE(cpu.WaitEntered(1));
        } else {
          cpu.Release();
          EXPECT_EQ(Wait(1).status, TaskStatus::kOk);
        }
        break;
      case HeldBy::kPauseByHand:
        scheduler_.PauseByHand(DeviceId::kCpu, held);
        break;
      case HeldBy::kOwner: {
        // A policy that pauses at once, fed readings by hand.
        OwnerPolicy policy;
        policy.resume_after_s = 0.0;
        policy.idle_priority = false;
        if (held) scheduler_.SetOwnerPolicy(policy);
        UtilizationSample sample;
        sample.valid = true;
        sample.cpu_pct = held ? 100.0 : 0.0;
        sample.timestamp = std::chrono::steady_clock::now();
        scheduler_.ObserveSample(sample, std::nullopt);
        ASSERT_EQ(scheduler_.GetOwnerState(DeviceId::kCpu).for_owner, held);
        break;
      }
    }
  };
  scheduler_.Start();
  hold(true);
  TaskOptions soon = Deadline(Clock::now() + milliseconds(20));
  soon.interactive = c.interactive;
  Enqueue(2, c.kind, soon, "never run");
  const TaskResult late = Wait(2);
  EXPECT_EQ(late.status, TaskStatus::kRejected);
  EXPECT_EQ(late.error_code, ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(late.text_output, "");
  EXPECT_EQ(late.error_message.rfind("deadline exceeded: the task waited ", 0), 0u)
      << late.error_message;
  EXPECT_NE(late.error_message.find(" ms in the queue"), std::string::npos);
  // Counted with the result, before anyone could claim it.
  EXPECT_EQ(Telemetry(DeviceId::kCpu).failed_count, 1u);
  EXPECT_EQ(Counts(DeviceId::kCpu).rejected_count, 1u);
  hold(false);
  // The worker drops it unrun when it comes to it, ahead of a later task
  // of the same lane and thread, without a second result or count.
  TaskOptions later = Deadline(Clock::now() + std::chrono::hours(1));
  later.interactive = c.interactive;
  Enqueue(3, c.kind, later, "ok");
  EXPECT_EQ(Wait(3).status, TaskStatus::kOk);
  const std::vector<std::uint64_t> submitted = cpu.SubmittedIds();
  EXPECT_EQ(std::count(submitted.begin(), submitted.end(), 2u), 0);
  EXPECT_EQ(cpu.DiscardedIds(), (std::vector<std::uint64_t>{2}));
  TaskResult again;
  EXPECT_FALSE(scheduler_.TryGetResult(2, again));
  const DeviceTelemetry& record = Telemetry(DeviceId::kCpu);
  EXPECT_FALSE(record.degraded);
  EXPECT_EQ(record.failed_count, 1u);
  EXPECT_EQ(Counts(DeviceId::kCpu).cancelled_count, 0u);
  EXPECT_EQ(scheduler_.Cancel(2), false) << "its result was filed";
}

INSTANTIATE_TEST_SUITE_P(
    Holds, QueuedDeadlineTest,
    ::testing::Values(
        QueuedDeadlineCase{"BehindALongTask", HeldBy::kLongTask, TaskKind::kTextGeneration},
        QueuedDeadlineCase{"InALanePausedByHand", HeldBy::kPauseByHand, TaskKind::kEmbedding},
        QueuedDeadlineCase{"InALanePausedForTheOwner", HeldBy::kOwner, TaskKind::kEmbedding},
        QueuedDeadlineCase{"InteractiveEmbeddingBehindALongTask", HeldBy::kLongTask,
                           TaskKind::kEmbedding, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(TaskControlTest, RunningTaskPastItsDeadlineStopsAndKeepsItsText) {
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  cpu.SetSteps({"a", "b", "c"});
  scheduler_.Start();
  // The task must start before its deadline and meet it between two steps.
  // A machine too slow to start it within the window rejects it in the
  // queue instead; then the next attempt gives it a longer window.
  std::uint64_t id = 0;
  Clock::time_point deadline;
  for (milliseconds window(100); window <= milliseconds(25'600) && id == 0; window *= 4) {
    const std::uint64_t attempt = 100 + window.count();
    const int pieces_before = cpu.PiecesEmitted();
    cpu.AllowSteps(1);
    deadline = Clock::now() + window;
    Enqueue(attempt, TaskKind::kTextGeneration, Deadline(deadline, true));
    for (;;) {
      if (cpu.PiecesEmitted() > pieces_before) {
        id = attempt;
        break;
      }
      TaskResult rejected;
      if (scheduler_.WaitForResult(attempt, 20, rejected)) {
        EXPECT_EQ(rejected.status, TaskStatus::kRejected);
        cpu.AllowSteps(-1);  // that step was never taken
        break;
      }
    }
  }
  ASSERT_NE(id, 0u) << "no attempt started before its deadline";
  std::this_thread::sleep_until(deadline + milliseconds(1));
  cpu.AllowSteps(1);
  const TaskResult result = Wait(id);
  EXPECT_EQ(result.status, TaskStatus::kRejected);
  EXPECT_EQ(result.error_code, ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(result.text_output, "a");
  EXPECT_EQ(result.error_message.rfind("deadline exceeded after ", 0), 0u)
      << result.error_message;
  std::string pieces;
  EXPECT_FALSE(scheduler_.TakePieces(id, pieces));  // freed with the claimed result
  EXPECT_EQ(cpu.PiecesEmitted(), 1);
  EXPECT_FALSE(Telemetry(DeviceId::kCpu).degraded);
  EXPECT_GE(Counts(DeviceId::kCpu).rejected_count, 1u);
  EXPECT_EQ(Counts(DeviceId::kCpu).cancelled_count, 0u);
}

struct FailureClassCase {
  const char* name;
  TestBackend::Outcome outcome;
  TaskStatus status;
  bool degrades;
  std::uint64_t rejected;
  ErrorCode code;  // the backend's own, or the worker's for a backend that threw
};

class FailureClassTest : public TaskControlTest,
                         public ::testing::WithParamInterface<FailureClassCase> {};

TEST_P(FailureClassTest, OnlyABackendFaultDegradesTheDeviceAndEachKeepsItsCode) {
  const FailureClassCase& c = GetParam();
  Register({DeviceId::kCpu, DeviceId::kIgpu});
  backend(DeviceId::kCpu).SetOutcome(c.outcome);
  scheduler_.Start();
  scheduler_.EnqueueTaskOnDevice(MakeTask(1), false, DeviceId::kCpu);
  const TaskResult failed = Wait(1);
  EXPECT_EQ(failed.status, c.status);
  EXPECT_EQ(failed.error_code, c.code) << failed.error_message;
  const DeviceTelemetry& record = Telemetry(DeviceId::kCpu);
  EXPECT_EQ(record.degraded, c.degrades);
  EXPECT_EQ(record.failed_count, 1u);
  EXPECT_EQ(record.completed_count, 0u);
  EXPECT_EQ(Counts(DeviceId::kCpu).rejected_count, c.rejected);
  // A device still healthy keeps taking pinned work.
  backend(DeviceId::kCpu).SetOutcome(TestBackend::Outcome::kEcho);
  scheduler_.EnqueueTaskOnDevice(MakeTask(2), false, DeviceId::kCpu);
  Wait(2);
  EXPECT_EQ(backend(DeviceId::kCpu).SubmittedIds().size(), c.degrades ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FailureClassTest,
    ::testing::Values(FailureClassCase{"Failed", TestBackend::Outcome::kFail,
                                       TaskStatus::kFailed, true, 0, ErrorCode::kDeviceFailed},
                      FailureClassCase{"Rejected", TestBackend::Outcome::kReject,
                                       TaskStatus::kRejected, false, 1, ErrorCode::kInvalidInput},
                      FailureClassCase{"ThrewAStdException", TestBackend::Outcome::kThrowStd,
                                       TaskStatus::kFailed, true, 0, ErrorCode::kDeviceFailed},
                      FailureClassCase{"ThrewSomethingElse", TestBackend::Outcome::kThrowOther,
                                       TaskStatus::kFailed, true, 0, ErrorCode::kDeviceFailed}),
    [](const auto& info) { return info.param.name; });

TEST_F(TaskControlTest, ReadmitClearsTheDegradedFlag) {
  Register({DeviceId::kCpu, DeviceId::kIgpu});
  backend(DeviceId::kCpu).SetOutcome(TestBackend::Outcome::kFail);
  scheduler_.Start();
  scheduler_.EnqueueTaskOnDevice(MakeTask(1), false, DeviceId::kCpu);
  Wait(1);
  ASSERT_TRUE(Telemetry(DeviceId::kCpu).degraded);
  EXPECT_EQ(scheduler_.SelectDevice(TaskKind::kTextGeneration), DeviceId::kIgpu);
  EXPECT_TRUE(scheduler_.Readmit(DeviceId::kCpu));
  EXPECT_FALSE(Telemetry(DeviceId::kCpu).degraded);
  EXPECT_EQ(scheduler_.Admit(TaskKind::kTextGeneration, DeviceId::kCpu), DeviceId::kCpu);
  EXPECT_FALSE(scheduler_.Readmit(DeviceId::kDgpu));  // nothing registered there
}

// What a stream's consumer sees when it takes pieces only once the result
// has been published.
struct StreamCase {
  const char* name;
  std::vector<std::string> steps;  // empty: the backend does not step
  bool stream;
  std::size_t pieces_entries;
  std::string pieces;
};

class StreamTest : public TaskControlTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, PiecesComeAnnouncedBeforeTheResultAndJoinToItsText) {
  const StreamCase& c = GetParam();
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  if (!c.steps.empty()) {
    cpu.SetSteps(c.steps);
    cpu.OpenSteps();
  }
  scheduler_.completions().Enable();
  scheduler_.Start();
  TaskOptions options;
  options.stream = c.stream;
  Enqueue(1, TaskKind::kTextGeneration, options, "echoed");
  const std::vector<Completion> entries = EntriesUntilResult(1);
  ASSERT_EQ(entries.size(), c.pieces_entries + 1);
  for (std::size_t i = 0; i < c.pieces_entries; ++i) {
    EXPECT_TRUE(entries[i].pieces_ready);
    EXPECT_EQ(entries[i].device, DeviceId::kCpu);
  }
  std::string pieces;
  EXPECT_EQ(scheduler_.TakePieces(1, pieces), !c.pieces.empty());
  EXPECT_EQ(pieces, c.pieces);
  TaskResult result;
  ASSERT_TRUE(scheduler_.TryGetResult(1, result));
  if (c.stream) {
    EXPECT_EQ(result.text_output, pieces);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, StreamTest,
    ::testing::Values(
        // Three pieces, one entry: nobody took the first before the others.
        StreamCase{"SteppingBackend", {"pi", "\xce\xb1", "e"}, true, 1, "pi\xce\xb1" "e"},
        // A backend that does not stream gives its whole text as one piece.
        StreamCase{"PlainBackend", {}, true, 1, "echoed"},
        StreamCase{"NotStreamed", {"a", "b"}, false, 0, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(TaskControlTest, ConsumerTakingPiecesAsTheyComeSeesOneEntryPerBatchInOrder) {
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  const std::vector<std::string> steps = {"one ", "two ", "three"};
  cpu.SetSteps(steps);
  scheduler_.completions().Enable();
  scheduler_.Start();
  Enqueue(1, TaskKind::kTextGeneration, Streaming());
  std::string joined;
  std::vector<Completion> batch;
  std::vector<Completion> after_last;  // the last step's batch may hold the result too
  for (const std::string& step : steps) {
    cpu.AllowSteps(1);
    ASSERT_TRUE(scheduler_.completions().Take(kGenerousMs, batch));
    ASSERT_TRUE(batch[0].pieces_ready);
    after_last.assign(batch.begin() + 1, batch.end());
    if (&step != &steps.back()) {
      // The backend waits for the next step: nothing else can have come.
      EXPECT_TRUE(after_last.empty());
    }
    std::string pieces;
    ASSERT_TRUE(scheduler_.TakePieces(1, pieces));
    EXPECT_EQ(pieces, step);
    joined += pieces;
  }
  if (after_last.empty()) after_last = EntriesUntilResult(1);
  ASSERT_EQ(after_last.size(), 1u);  // the result, and no further pieces entry
  EXPECT_FALSE(after_last[0].pieces_ready);
  TaskResult result;
  ASSERT_TRUE(scheduler_.TryGetResult(1, result));
  EXPECT_EQ(result.text_output, joined);
}

TEST_F(TaskControlTest, QueueLimitRefusesAFullDeviceWithNothingQueued) {
  Register({DeviceId::kCpu, DeviceId::kIgpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  EXPECT_EQ(scheduler_.MaxQueued(), 0u);
  scheduler_.SetMaxQueued(2);
  EXPECT_EQ(scheduler_.MaxQueued(), 2u);
  scheduler_.Start();
  cpu.Hold();
  const auto pin = [&](std::uint64_t id) {
    const std::optional<DeviceId> device =
        scheduler_.Admit(TaskKind::kTextGeneration, DeviceId::kCpu);
    if (!device) return false;
    scheduler_.EnqueueAdmitted(MakeTask(id), *device);
    return true;
  };
  ASSERT_TRUE(pin(1));  // in the worker's hands: not queued
  ASSERT_TRUE(cpu.WaitEntered(1));
  EXPECT_TRUE(pin(2));
  EXPECT_TRUE(pin(3));
  // The pinned device is full; igpu's room does not matter to a pinned task.
  EXPECT_FALSE(pin(4));
  EXPECT_EQ(scheduler_.QueueDepth(DeviceId::kCpu), 2u);
  EXPECT_EQ(scheduler_.Admit(TaskKind::kTextGeneration, DeviceId::kIgpu), DeviceId::kIgpu);
  scheduler_.SetMaxQueued(0);
  EXPECT_EQ(scheduler_.Admit(TaskKind::kTextGeneration, DeviceId::kCpu), DeviceId::kCpu);
  cpu.Release();
  for (std::uint64_t id : {1, 2, 3}) Wait(id);
  TaskResult result;
  EXPECT_FALSE(scheduler_.TryGetResult(4, result));
  EXPECT_EQ(cpu.SubmittedIds(), (std::vector<std::uint64_t>{1, 2, 3}));
}

// Tasks that sit in a held lane but will never run (cancelled, or failed at
// their deadline) leave the queue limit at once, not when a worker that may
// not come for a long time drops them.
TEST_F(TaskControlTest, QueueLimitCountsLiveTasksOnly) {
  Register({DeviceId::kCpu});
  TestBackend& cpu = backend(DeviceId::kCpu);
  scheduler_.SetMaxQueued(2);
  scheduler_.Start();
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  const auto admitted = [&] {
    return scheduler_.Admit(TaskKind::kEmbedding, DeviceId::kCpu).has_value();
  };
  Enqueue(1, TaskKind::kEmbedding);
  Enqueue(2, TaskKind::kEmbedding, Deadline(Clock::now() + milliseconds(20)));
  EXPECT_FALSE(admitted());
  ASSERT_TRUE(scheduler_.Cancel(1));
  EXPECT_TRUE(admitted()) << "a cancelled task still counts";
  Enqueue(3, TaskKind::kEmbedding);
  EXPECT_FALSE(admitted());
  EXPECT_EQ(Wait(2).status, TaskStatus::kRejected);
  EXPECT_TRUE(admitted()) << "an expired task still counts";
  Enqueue(4, TaskKind::kEmbedding);
  EXPECT_FALSE(admitted());
  scheduler_.PauseByHand(DeviceId::kCpu, false);
  EXPECT_EQ(Wait(3).status, TaskStatus::kOk);
  EXPECT_EQ(Wait(4).status, TaskStatus::kOk);
  EXPECT_EQ(cpu.SubmittedIds(), (std::vector<std::uint64_t>{3, 4}));
  // Dropped by the worker, the dead tasks no longer count at all: two live
  // ones fill the device again.
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  Enqueue(5, TaskKind::kEmbedding);
  EXPECT_TRUE(admitted());
  Enqueue(6, TaskKind::kEmbedding);
  EXPECT_FALSE(admitted());
  scheduler_.PauseByHand(DeviceId::kCpu, false);
  Wait(5);
  Wait(6);
}

}  // namespace
}  // namespace idlewick
