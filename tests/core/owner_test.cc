// Owner first: the policy's hysteresis, fed scripted readings; what a pause
// holds (background tasks stay queued, interactive ones run unless the
// policy holds them too, a running task waits between two of its steps) and
// what a resume, a cancel and a stop release; background work at idle
// priority on a thread of its own. Readings carry their own timestamps, so
// the policy's clock is the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/owner_policy.h"
#include "core/scheduler.h"
#include "hw/hw_poller.h"
#include "hw/utilization_source.h"
#include "tests/core/test_backend.h"

namespace idlewick {
namespace {

using testing::TestBackend;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kGenerousMs = 30'000;
// How long a held task is given to move although it must not: long enough
// for a worker that ignores the pause to show it, short enough to wait.
constexpr std::int64_t kHeldMs = 200;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Clock::time_point At(double seconds) {
  return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
}

struct GateCase {
  const char* name;
  double resume_after_s;
  // (share other programs use, seconds) per reading, and the state after it.
  std::vector<std::pair<double, double>> readings;
  std::vector<bool> paused_after;
};

class OwnerGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(OwnerGateTest, FollowsTheReadings) {
  const GateCase& c = GetParam();
  OwnerPolicy policy;  // 25 / 10
  policy.resume_after_s = c.resume_after_s;
  OwnerGate gate;
  ASSERT_EQ(c.readings.size(), c.paused_after.size());
  for (std::size_t i = 0; i < c.readings.size(); ++i) {
    const bool before = gate.paused();
    const bool changed = gate.Observe(c.readings[i].first, At(c.readings[i].second), policy);
    EXPECT_EQ(gate.paused(), c.paused_after[i]) << "after reading " << i;
    EXPECT_EQ(changed, before != gate.paused()) << "after reading " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readings, OwnerGateTest,
    ::testing::Values(
        GateCase{"AtTheThresholdKeepsRunning", 3, {{25, 0}, {20, 1}}, {false, false}},
        GateCase{"AboveTheThresholdPauses", 3, {{5, 0}, {26, 0.1}}, {false, true}},
        GateCase{"BetweenTheThresholdsStaysPaused", 3, {{80, 0}, {15, 1}, {15, 60}},
                 {true, true, true}},
        GateCase{"ResumesOnceQuietForTheWait", 3, {{80, 0}, {5, 1}, {5, 3.9}, {5, 4}},
                 {true, true, true, false}},
        GateCase{"ABusyReadingRestartsTheWait", 3,
                 {{80, 0}, {5, 1}, {12, 2}, {5, 3}, {5, 5.9}, {5, 6}},
                 {true, true, true, true, true, false}},
        GateCase{"NoWaitResumesAtTheFirstQuietReading", 0, {{80, 0}, {9.9, 0.1}}, {true, false}},
        GateCase{"AReadingThatIsNoNumberChangesNothing", 3, {{kNaN, 0}, {80, 1}, {kNaN, 60}},
                 {false, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PolicyCase {
  const char* name;
  OwnerPolicy policy;
  bool sound;
};

OwnerPolicy With(double suspend, double resume, double after = 3, double user_idle = 60) {
  OwnerPolicy policy;
  policy.suspend_above_pct = suspend;
  policy.resume_below_pct = resume;
  policy.resume_after_s = after;
  policy.user_idle_after_s = user_idle;
  return policy;
}

class OwnerPolicyCheckTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(OwnerPolicyCheckTest, RefusesWhatCannotWork) {
  EXPECT_EQ(!CheckOwnerPolicy(GetParam().policy).has_value(), GetParam().sound);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, OwnerPolicyCheckTest,
    ::testing::Values(PolicyCase{"Defaults", OwnerPolicy{}, true},
                      PolicyCase{"EqualThresholds", With(50, 50), true},
                      PolicyCase{"ResumeAboveSuspend", With(10, 25), false},
                      PolicyCase{"SuspendAboveAll", With(101, 10), false},
                      PolicyCase{"NegativeResume", With(25, -1), false},
                      PolicyCase{"NaNThreshold", With(kNaN, 10), false},
                      PolicyCase{"NegativeWait", With(25, 10, -1), false},
                      PolicyCase{"InfiniteWait", With(25, 10, HUGE_VAL), false},
                      PolicyCase{"NegativeUserIdle", With(25, 10, 3, -1), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PauseReasonTest, NamesEveryReasonAndTheOwnersFigure) {
  OwnerState state;
  EXPECT_EQ(PauseReason(state), "");
  state.for_owner = true;
  state.owner_busy_pct = 71.4;
  EXPECT_EQ(PauseReason(state), "owner busy: 71 % processor use by other programs");
  state.by_hand = true;
  EXPECT_EQ(PauseReason(state),
            "owner busy: 71 % processor use by other programs; paused by hand");
}

class OwnerSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler_.RegisterBackend(&backend_);
    scheduler_.SetOwnerPolicy(OwnerPolicy{});
    scheduler_.Start();
  }
  // One reading of the machine: `others` % used by other programs at
  // `seconds` on the policy's clock.
  void Observe(double others, double seconds) {
    UtilizationSample sample;
    sample.cpu_pct = others + 10.0;
    sample.process_cpu_pct = 10.0;
    sample.timestamp = At(seconds);
    sample.valid = true;
    scheduler_.ObserveSample(sample, std::nullopt);
  }
  std::uint64_t Enqueue(TaskKind kind, std::string text, const TaskOptions& options = {}) {
    Task task;
    task.id = next_id_++;
    task.kind = kind;
    task.text_input = std::move(text);
    return scheduler_.EnqueueAdmitted(std::move(task), DeviceId::kCpu, options);
  }
  std::optional<TaskResult> Wait(std::uint64_t id, std::int64_t ms = kGenerousMs) {
    TaskResult result;
    if (!scheduler_.WaitForResult(id, ms, result)) return std::nullopt;
    return result;
  }
  OwnerState State() { return scheduler_.GetOwnerState(DeviceId::kCpu); }

  TestBackend backend_{DeviceId::kCpu};
  Scheduler scheduler_{nullptr};
  std::uint64_t next_id_ = 1;
};

TEST_F(OwnerSchedulerTest, OwnersLoadHoldsBackgroundTasksUntilQuietLongEnough) {
  Observe(80, 0);
  ASSERT_TRUE(State().paused);
  EXPECT_EQ(PauseReason(State()), "owner busy: 80 % processor use by other programs");
  const std::uint64_t embedding = Enqueue(TaskKind::kEmbedding, "held");
  const std::uint64_t chat = Enqueue(TaskKind::kTextGeneration, "served");
  ASSERT_TRUE(Wait(chat).has_value()) << "interactive work is not held by default";
  EXPECT_FALSE(Wait(embedding, kHeldMs).has_value());
  EXPECT_EQ(scheduler_.QueueDepth(DeviceId::kCpu), 1u);

  Observe(5, 1);
  Observe(5, 3.5);
  EXPECT_FALSE(Wait(embedding, kHeldMs).has_value()) << "quiet for 2.5 s of the 3 s wait";
  Observe(5, 4);
  EXPECT_FALSE(State().paused);
  const std::optional<TaskResult> result = Wait(embedding);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text_output, "held");
  EXPECT_EQ(State().pauses, 1u);
}

TEST_F(OwnerSchedulerTest, HoldInteractiveHoldsTextGenerationToo) {
  OwnerPolicy policy;
  policy.hold_interactive = true;
  scheduler_.SetOwnerPolicy(policy);
  Observe(80, 0);
  const std::uint64_t chat = Enqueue(TaskKind::kTextGeneration, "later");
  EXPECT_FALSE(Wait(chat, kHeldMs).has_value());
  scheduler_.SetOwnerPolicy(OwnerPolicy{});  // interactive work free again, still paused
  EXPECT_TRUE(State().paused);
  EXPECT_TRUE(Wait(chat).has_value());
}

TaskOptions InteractiveLane() {
  TaskOptions options;
  options.interactive = true;
  return options;
}

// A client waits for an embedding or an image queued in the interactive
// lane: the owner's pause holds it no more than text generation, unless
// the policy holds interactive work too.
TEST_F(OwnerSchedulerTest, AnInteractiveTaskOfABackgroundKindIsHeldOnlyAsTextGenerationIs) {
  Observe(80, 0);
  ASSERT_TRUE(State().paused);
  const std::uint64_t held = Enqueue(TaskKind::kEmbedding, "held");
  for (const TaskKind kind : {TaskKind::kEmbedding, TaskKind::kImageGeneration}) {
    const std::optional<TaskResult> served = Wait(Enqueue(kind, "served", InteractiveLane()));
    ASSERT_TRUE(served.has_value()) << "an interactive task was held by the owner's pause";
    EXPECT_EQ(served->text_output, "served");
  }
  EXPECT_FALSE(Wait(held, kHeldMs).has_value());

  OwnerPolicy policy;
  policy.hold_interactive = true;
  scheduler_.SetOwnerPolicy(policy);
  Observe(80, 1);
  ASSERT_TRUE(State().paused);
  const std::uint64_t waits = Enqueue(TaskKind::kEmbedding, "waits", InteractiveLane());
  EXPECT_FALSE(Wait(waits, kHeldMs).has_value());
  scheduler_.SetOwnerPolicy(std::nullopt);
  EXPECT_TRUE(Wait(waits).has_value());
  EXPECT_TRUE(Wait(held).has_value());
}

// A backend that serves one task at a time cannot take an interactive
// task beside a background one held between its steps: the held one runs
// on to its end instead of keeping the interactive one waiting for the
// pause to end, and the pause still holds background work after it.
TEST_F(OwnerSchedulerTest, AHeldBackgroundTaskRunsOnWhenInteractiveWorkWaitsBehindIt) {
  backend_.SetSteps({"a", "b", "c"});
  backend_.AllowSteps(1);
  const std::uint64_t image = Enqueue(TaskKind::kImageGeneration, "");
  ASSERT_TRUE(backend_.WaitPieces(1));
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  backend_.OpenSteps();
  EXPECT_FALSE(Wait(image, kHeldMs).has_value());
  const std::uint64_t interactive = Enqueue(TaskKind::kEmbedding, "", InteractiveLane());
  const std::optional<TaskResult> ahead = Wait(image);
  ASSERT_TRUE(ahead.has_value()) << "interactive work waited for the pause to end";
  EXPECT_EQ(ahead->text_output, "abc");
  const std::optional<TaskResult> served = Wait(interactive);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->text_output, "abc");
  EXPECT_TRUE(State().by_hand);
  const std::uint64_t later = Enqueue(TaskKind::kImageGeneration, "");
  EXPECT_FALSE(Wait(later, kHeldMs).has_value());
  scheduler_.PauseByHand(DeviceId::kCpu, false);
  EXPECT_TRUE(Wait(later).has_value());
}

TEST_F(OwnerSchedulerTest, PauseByHandOutlivesThePolicyAndOnlyResumeEndsIt) {
  Observe(80, 0);
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  EXPECT_EQ(PauseReason(State()),
            "owner busy: 80 % processor use by other programs; paused by hand");
  scheduler_.SetOwnerPolicy(std::nullopt);
  EXPECT_EQ(PauseReason(State()), "paused by hand");
  const std::uint64_t embedding = Enqueue(TaskKind::kEmbedding, "x");
  EXPECT_FALSE(Wait(embedding, kHeldMs).has_value());
  scheduler_.PauseByHand(DeviceId::kCpu, false);
  EXPECT_TRUE(Wait(embedding).has_value());
  EXPECT_EQ(State().pauses, 1u) << "one pause, with two reasons";
  EXPECT_FALSE(scheduler_.GetOwnerState(DeviceId::kIgpu).paused);
}

// A resume by hand overrides the owner's pause for as long as the load
// that caused it lasts; the next time the load rises past the threshold
// the policy pauses again.
TEST_F(OwnerSchedulerTest, ResumeByHandLiftsTheOwnersPauseUntilTheLoadCrossesAgain) {
  Observe(80, 0);
  const std::uint64_t embedding = Enqueue(TaskKind::kEmbedding, "now");
  EXPECT_FALSE(Wait(embedding, kHeldMs).has_value());
  scheduler_.PauseByHand(DeviceId::kCpu, false);
  EXPECT_FALSE(State().paused);
  ASSERT_TRUE(Wait(embedding).has_value());
  Observe(90, 1);
  EXPECT_FALSE(State().paused) << "the same high load must not pause again";
  Observe(20, 2);  // below the threshold: the override has done its work
  EXPECT_FALSE(State().paused);
  Observe(80, 3);
  EXPECT_TRUE(State().for_owner);
  EXPECT_EQ(State().pauses, 2u);
}

// Readings of a machine whose other programs use `busy_pct` of it; counts
// its samples.
class ScriptedSource final : public IUtilizationSource {
 public:
  bool Sample(UtilizationSample& out) override {
    out.cpu_pct = busy_pct.load();
    out.timestamp = Clock::now();
    out.valid = true;
    return true;
  }
  std::atomic<double> busy_pct{80.0};
};

// A task held for the owner waits for a reading that says the owner went
// quiet: the poller must keep sampling while it waits, though nobody reads
// its readings and the worker took the task before any policy was set.
TEST(OwnerPollerTest, HeldRunningTaskKeepsThePollerWatchingUntilTheOwnerGoesQuiet) {
  auto owned = std::make_unique<ScriptedSource>();
  ScriptedSource& source = *owned;
  // Rests after three readings that nobody read.
  auto poller = std::make_unique<HwPoller>(std::move(owned), 1, 3);
  HwPoller& watched = *poller;
  TestBackend backend(DeviceId::kCpu);
  // The second step passes its pause check before the pause and waits at
  // the step gate; the third is the one held.
  backend.SetSteps({"a", "b", "c"});
  backend.AllowSteps(1);
  Scheduler scheduler(std::move(poller));
  scheduler.RegisterBackend(&backend);
  scheduler.Start();
  Task task;
  task.id = 1;
  task.kind = TaskKind::kImageGeneration;
  scheduler.EnqueueAdmitted(std::move(task), DeviceId::kCpu);
  ASSERT_TRUE(backend.WaitPieces(1));
  OwnerPolicy policy;
  policy.resume_after_s = 0.0;
  policy.idle_priority = false;
  scheduler.SetOwnerPolicy(policy);
  // A read wakes the poller, whose next reading pauses the device.
  for (auto until = Clock::now() + std::chrono::seconds(30);
       !scheduler.GetOwnerState(DeviceId::kCpu).for_owner && Clock::now() < until;) {
    watched.Latest();
    std::this_thread::yield();
  }
  ASSERT_TRUE(scheduler.GetOwnerState(DeviceId::kCpu).for_owner);
  // Unread, the poller rests; the held task must wake it.
  for (auto until = Clock::now() + std::chrono::seconds(30);
       !watched.IsResting() && Clock::now() < until;) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(watched.IsResting());
  backend.OpenSteps();
  source.busy_pct.store(0.0);
  TaskResult result;
  ASSERT_TRUE(scheduler.WaitForResult(1, kGenerousMs, result))
      << "the owner's quiet was never seen";
  EXPECT_EQ(result.text_output, "abc");
}

TEST_F(OwnerSchedulerTest, RunningTaskWaitsBetweenStepsAndResumesWithTheSameOutput) {
  backend_.SetSteps({"a", "b", "c"});
  backend_.AllowSteps(1);
  const std::uint64_t id = Enqueue(TaskKind::kImageGeneration, "");
  ASSERT_TRUE(backend_.WaitPieces(1));
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  backend_.OpenSteps();
  // The step under way when the pause came may end; the next one waits.
  EXPECT_FALSE(Wait(id, kHeldMs).has_value());
  EXPECT_LT(backend_.PiecesEmitted(), 3);
  scheduler_.PauseByHand(DeviceId::kCpu, false);
  const std::optional<TaskResult> result = Wait(id);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text_output, "abc");
}

// A started task held between two of its steps still meets its deadline:
// it stops there and fails with what it made, while the pause goes on.
TEST_F(OwnerSchedulerTest, HeldRunningTaskFailsAtItsDeadlineWhileStillPaused) {
  // The second step passes its pause check before the pause; the third is
  // held. The deadline leaves the first step ample time to begin.
  backend_.SetSteps({"a", "b", "c"});
  backend_.AllowSteps(1);
  Task task;
  const std::uint64_t id = task.id = next_id_++;
  task.kind = TaskKind::kImageGeneration;
  TaskOptions options;
  options.deadline = Clock::now() + std::chrono::seconds(1);
  scheduler_.EnqueueAdmitted(std::move(task), DeviceId::kCpu, options);
  ASSERT_TRUE(backend_.WaitPieces(1));
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  backend_.OpenSteps();
  const std::optional<TaskResult> result = Wait(id);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, TaskStatus::kRejected);
  EXPECT_EQ(result->error_message.rfind("deadline exceeded after ", 0), 0u)
      << result->error_message;
  EXPECT_NE(result->text_output, "abc");
  EXPECT_EQ(result->text_output.rfind("a", 0), 0u);
  EXPECT_TRUE(State().by_hand);
}

TEST_F(OwnerSchedulerTest, CancelEndsAHeldTaskAndStopLetsOneFinish) {
  backend_.SetSteps({"a", "b"});
  backend_.AllowSteps(1);
  const std::uint64_t cancelled = Enqueue(TaskKind::kEmbedding, "");
  ASSERT_TRUE(backend_.WaitPieces(1));
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  // Cancelled before the steps open: whether the task already waits at the
  // pause or still at the step gate, its next step must see the cancel.
  EXPECT_TRUE(scheduler_.Cancel(cancelled));
  backend_.OpenSteps();
  ASSERT_TRUE(backend_.WaitStops(1)) << "the held task never saw its cancel";

  scheduler_.PauseByHand(DeviceId::kCpu, false);
  const std::uint64_t finishing = Enqueue(TaskKind::kEmbedding, "");
  ASSERT_TRUE(backend_.WaitPieces(3));
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  scheduler_.Stop();  // returns: a stop lets the held task go on to its end
  const std::optional<TaskResult> result = Wait(finishing);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text_output, "ab");
}

TEST(OwnerRoutingTest, RoutingLeavesOutADevicePausedForTheKindsLane) {
  TestBackend cpu(DeviceId::kCpu), igpu(DeviceId::kIgpu);
  Scheduler scheduler(nullptr);
  scheduler.RegisterBackend(&cpu);
  scheduler.RegisterBackend(&igpu);
  scheduler.SetOwnerPolicy(OwnerPolicy{});
  scheduler.Start();
  scheduler.PauseByHand(DeviceId::kCpu, true);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(scheduler.SelectDevice(TaskKind::kEmbedding), DeviceId::kIgpu);
  }
  // An embedding for the interactive lane is not held there: cpu competes
  // for it again, and wins the tie of two idle devices.
  EXPECT_EQ(scheduler.SelectDevice(TaskKind::kEmbedding, /*background=*/false), DeviceId::kCpu);
  EXPECT_EQ(scheduler.Admit(TaskKind::kEmbedding, std::nullopt, nullptr, /*interactive=*/true),
            DeviceId::kCpu);
  EXPECT_EQ(scheduler.Admit(TaskKind::kEmbedding, std::nullopt), DeviceId::kIgpu);
  // Interactive work is not held, so a paused device still competes for it.
  OwnerPolicy holding;
  holding.hold_interactive = true;
  scheduler.SetOwnerPolicy(holding);
  EXPECT_EQ(scheduler.SelectDevice(TaskKind::kTextGeneration), DeviceId::kIgpu);
  // With every device paused, routing goes on as if none were.
  scheduler.PauseByHand(DeviceId::kIgpu, true);
  const DeviceId any = scheduler.SelectDevice(TaskKind::kEmbedding);
  EXPECT_TRUE(any == DeviceId::kCpu || any == DeviceId::kIgpu);
}

class IdlePriorityTest : public ::testing::TestWithParam<bool> {};

TEST_P(IdlePriorityTest, OnlyBackgroundWorkRunsAtIdlePriority) {
  const bool idle = GetParam();
  TestBackend backend(DeviceId::kCpu);
  Scheduler scheduler(nullptr);
  scheduler.RegisterBackend(&backend);
  OwnerPolicy policy;
  policy.idle_priority = idle;
  scheduler.SetOwnerPolicy(policy);
  scheduler.Start();
  // The last two are of background kinds queued in the interactive lane.
  const TaskKind kinds[] = {TaskKind::kEmbedding,       TaskKind::kTextGeneration,
                            TaskKind::kImageGeneration, TaskKind::kTextGeneration,
                            TaskKind::kEmbedding,       TaskKind::kImageGeneration};
  std::uint64_t id = 0;
  for (TaskKind kind : kinds) {
    Task task;
    task.id = ++id;
    task.kind = kind;
    TaskOptions options;
    options.interactive = id > 4;
    scheduler.EnqueueAdmitted(std::move(task), DeviceId::kCpu, options);
    TaskResult result;
    ASSERT_TRUE(scheduler.WaitForResult(id, kGenerousMs, result));
  }
  EXPECT_EQ(backend.IdlePriorities(),
            (std::vector<bool>{idle, false, idle, false, false, false}));
  // Interactive work stays on the worker; background work moves to a
  // runner of its own.
  const std::vector<std::thread::id> threads = backend.SubmitThreads();
  EXPECT_EQ(threads[1], threads[3]);
  EXPECT_EQ(threads[0] != threads[1], idle);
  EXPECT_EQ(threads[2] != threads[1], idle);
  EXPECT_EQ(threads[4], threads[1]);
  EXPECT_EQ(threads[5], threads[1]);
}

INSTANTIATE_TEST_SUITE_P(Switch, IdlePriorityTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace idlewick
