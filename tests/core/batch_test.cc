// A worker whose backend serves several tasks at once: tasks join the batch
// between steps while there is room, in lane order; each ends on its own,
// its result filed once; a cancel or a deadline stops one task and leaves
// the others as they were; a failing step fails every task it held; a stop
// lets the started tasks finish and leaves the queued ones queued; a paused
// task is left as it is while the others step, and background steps run at
// idle priority apart from interactive ones. The backend's steps are gated
// by the test, so nothing sleeps and hopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler.h"
#include "hw/thread_priority.h"

namespace idlewick {
namespace {

using Clock = TaskOptions::Clock;
constexpr std::int64_t kGenerousMs = 30'000;
constexpr auto kGenerous = std::chrono::seconds(30);

// Serves up to `capacity` tasks at once. A task's text is its output, one
// character per step; every step advances all started tasks together.
// Text "!" fails the task (kFailed) at its first step. A held task is left
// as it is. Each step records the tasks it advanced and whether it ran at
// idle priority.
class BatchBackend final : public IBackend {
 public:
  BatchBackend(std::size_t capacity, std::size_t room)
      : capacity_(capacity), room_(room) {}

  DeviceId device() const override { return DeviceId::kCpu; }
  std::string name() const override { return "batch"; }
  TaskResult Submit(const Task&) override {
    ADD_FAILURE() << "a batching backend is fed, never called";
    return {};
  }
  bool IsDegraded() const override { return degraded_.load(); }
  void SetDegraded(bool degraded) override { degraded_.store(degraded); }

  std::size_t MaxInFlight() const override { return capacity_; }
  bool HasRoom() const override {
    std::lock_guard lock(mutex_);
    return running_.size() < room_;
  }
  void Start(const Task& task, TaskControl& control) override {
    std::lock_guard lock(mutex_);
    running_.push_back({task.id, task.text_input, &control, {}, Clock::now()});
    started_.push_back(task.id);
    changed_.notify_all();
  }
  void Step(std::vector<TaskResult>& finished) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return allowed_ > 0; });
    --allowed_;
    std::vector<std::uint64_t> together;
    for (Running& task : running_) {
      if (!task.control->Held()) together.push_back(task.id);
    }
    steps_.push_back(together);
    step_idle_.push_back(CurrentThreadIsIdlePriority());
    if (throw_next_) {
      // As the contract asks of a step that throws: every task is let go.
      throw_next_ = false;
      running_.clear();
      throw std::runtime_error("step exploded");
    }
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->control->Held()) {
        ++it;
        continue;
      }
      TaskResult result;
      result.id = it->id;
      bool ended = false;
      if (it->text == "!") {
        result.error_message = "device fault";
        ended = true;
      } else if (it->control->StopRequested()) {
        ++stops_;
        result.status = TaskStatus::kOk;
        result.text_output = it->done;
        ended = true;
      } else {
        const std::string piece(1, it->text[it->done.size()]);
        it->control->Emit(piece);
        it->done += piece;
        if (it->done.size() == it->text.size()) {
          result.status = TaskStatus::kOk;
          result.text_output = it->done;
          ended = true;
        }
      }
      if (ended) {
        finished.push_back(std::move(result));
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    changed_.notify_all();
  }

  void WatchForNewcomers(std::function<bool()> waiting) override {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(waiting);
  }
  // The worker's newcomer check as it stands; empty when none was given.
  std::function<bool()> NewcomerCheck() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  // Lets `count` more steps run.
  void AllowSteps(int count) {
    std::lock_guard lock(mutex_);
    allowed_ += count;
    changed_.notify_all();
  }
  void OpenSteps() { AllowSteps(1'000'000); }
  void ThrowAtNextStep() {
    std::lock_guard lock(mutex_);
    throw_next_ = true;
  }
  // Waits until `count` tasks have been started in all.
  bool WaitStarted(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return started_.size() >= count; });
  }
  // Waits until `count` steps have run.
  bool WaitSteps(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return steps_.size() >= count; });
  }
  std::vector<std::uint64_t> Started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::vector<std::uint64_t>> Steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  int Stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  std::vector<bool> StepIdle() const {
    std::lock_guard lock(mutex_);
    return step_idle_;
  }

 private:
  struct Running {
    std::uint64_t id;
    std::string text;
    TaskControl* control;
    std::string done;
    Clock::time_point started;
  };
  const std::size_t capacity_;
  const std::size_t room_;
  mutable std::mutex mutex_;  // guards everything below; the test and the worker share it
  std::condition_variable changed_;
  std::vector<Running> running_;
  std::vector<std::uint64_t> started_;
  std::vector<std::vector<std::uint64_t>> steps_;
  std::vector<bool> step_idle_;
  std::function<bool()> waiting_;
  int allowed_ = 0;
  int stops_ = 0;
  bool throw_next_ = false;
  std::atomic<bool> degraded_{false};
};

class BatchTest : public ::testing::Test {
 protected:
  void Serve(std::size_t capacity, std::size_t room, bool idle_priority = false) {
    OwnerPolicy policy;
    policy.idle_priority = idle_priority;
    scheduler_.SetOwnerPolicy(policy);
    backend_ = std::make_unique<BatchBackend>(capacity, room);
    scheduler_.RegisterBackend(backend_.get());
    scheduler_.completions().Enable();
  }
  void Enqueue(std::uint64_t id, std::string text,
               TaskKind kind = TaskKind::kTextGeneration, const TaskOptions& options = {}) {
    Task task;
    task.id = id;
    task.kind = kind;
    task.text_input = std::move(text);
    scheduler_.EnqueueAdmitted(std::move(task), DeviceId::kCpu, options);
  }
  TaskResult Wait(std::uint64_t id) {
    TaskResult result;
    EXPECT_TRUE(scheduler_.WaitForResult(id, kGenerousMs, result)) << "task " << id;
    return result;
  }
  DeviceCounts Counts() { return scheduler_.GetDeviceCounts()[SlotFor(DeviceId::kCpu)]; }

  std::unique_ptr<BatchBackend> backend_;
  Scheduler scheduler_{nullptr};
};

TEST_F(BatchTest, TasksJoinBetweenStepsAndEachEndsOnItsOwn) {
  Serve(4, 4);
  Enqueue(1, "abcdef");
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(1));
  backend_->AllowSteps(2);
  ASSERT_TRUE(backend_->WaitSteps(2));
  // Join a generation two steps along (the worker waits inside its third
  // step), without waiting for its end.
  Enqueue(2, "xy");
  Enqueue(3, "pqrs");
  backend_->AllowSteps(1);
  ASSERT_TRUE(backend_->WaitStarted(3));
  backend_->OpenSteps();
  EXPECT_EQ(Wait(2).text_output, "xy");
  EXPECT_EQ(Wait(3).text_output, "pqrs");
  EXPECT_EQ(Wait(1).text_output, "abcdef");
  const auto steps = backend_->Steps();
  const std::size_t widest = std::max_element(steps.begin(), steps.end(),
                                              [](const auto& a, const auto& b) {
                                                return a.size() < b.size();
                                              })->size();
  EXPECT_EQ(widest, 3u) << "the three tasks were never stepped together";
  // Each task was in exactly as many steps as it had characters: none
  // waited for another to end, none stayed after its own end.
  const std::map<std::uint64_t, std::size_t> lengths{{1, 6}, {2, 2}, {3, 4}};
  for (const auto& [id, length] : lengths) {
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                            [id = id](const auto& step) {
                              return std::find(step.begin(), step.end(), id) != step.end();
                            }),
              static_cast<std::ptrdiff_t>(length))
        << "task " << id;
  }
  EXPECT_EQ(Counts().cancelled_count, 0u);
  EXPECT_EQ(scheduler_.GetTelemetry().devices[0].completed_count, 3u);
  EXPECT_EQ(scheduler_.GetTelemetry().devices[0].queue_depth, 0u);
}

// A backend may cut a step short for a task that waits to join (backend.h):
// the worker's check says so for an interactive task only, and is withdrawn
// when the worker ends, as the backend may outlive the scheduler.
TEST_F(BatchTest, TheNewcomerCheckSeesWaitingInteractiveTasksWhileTheWorkerRuns) {
  Serve(2, 1);  // room for one at a time
  Enqueue(1, "ab");
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(1));
  const std::function<bool()> waiting = backend_->NewcomerCheck();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting());
  Enqueue(2, "b", TaskKind::kEmbedding);
  EXPECT_FALSE(waiting()) << "background work does not cut an interactive step";
  Enqueue(3, "c", TaskKind::kTextGeneration);
  EXPECT_TRUE(waiting());
  backend_->OpenSteps();
  Wait(1);
  Wait(2);
  Wait(3);
  EXPECT_FALSE(waiting());
  scheduler_.Stop();
  EXPECT_FALSE(backend_->NewcomerCheck()) << "the check outlived its worker";
}

TEST_F(BatchTest, TaskCountsAsQueuedUntilItJoinsAndLaneOrderDecidesWhoJoins) {
  Serve(2, 1);  // room for one at a time
  Enqueue(1, "ab");
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(1));
  Enqueue(2, "b", TaskKind::kEmbedding);
  Enqueue(3, "c", TaskKind::kTextGeneration);
  EXPECT_EQ(scheduler_.QueueDepth(DeviceId::kCpu), 2u);
  EXPECT_EQ(scheduler_.GetTelemetry().devices[0].queue_depth, 2u);
  backend_->OpenSteps();
  Wait(1);
  Wait(2);
  Wait(3);
  EXPECT_EQ(backend_->Started(), (std::vector<std::uint64_t>{1, 3, 2}));
}

TEST_F(BatchTest, CancelledOrTimedOutTaskLeavesTheOthersUnchanged) {
  Serve(4, 4);
  TaskOptions streamed;
  streamed.stream = true;
  Enqueue(1, "aaaa", TaskKind::kTextGeneration, streamed);
  Enqueue(2, "bbbb");
  TaskOptions soon;
  soon.deadline = Clock::now() + std::chrono::hours(1);
  Enqueue(3, "cccc", TaskKind::kTextGeneration, soon);
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(3));
  backend_->AllowSteps(1);
  ASSERT_TRUE(backend_->WaitSteps(1));
  EXPECT_TRUE(scheduler_.Cancel(1));
  backend_->OpenSteps();
  const TaskResult second = Wait(2);
  EXPECT_EQ(second.status, TaskStatus::kOk);
  EXPECT_EQ(second.text_output, "bbbb");
  EXPECT_EQ(Wait(3).text_output, "cccc");
  TaskResult none;
  EXPECT_FALSE(scheduler_.TryGetResult(1, none));
  EXPECT_EQ(backend_->Stops(), 1);
  EXPECT_EQ(Counts().cancelled_count, 1u);
}

TEST_F(BatchTest, DeadlinePassedWhileRunningFailsThatTaskAlone) {
  Serve(4, 4);
  Enqueue(1, "aaaa");
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(1));
  TaskOptions soon;
  soon.deadline = Clock::now() + std::chrono::milliseconds(200);
  Enqueue(2, "bbbbbbbb", TaskKind::kTextGeneration, soon);
  // One step lets the worker take it (normally well before its deadline);
  // the rest are held until the deadline has passed: however late it was
  // taken, it is stopped at its next step or refused unrun.
  backend_->AllowSteps(1);
  std::this_thread::sleep_until(soon.deadline + std::chrono::milliseconds(1));
  backend_->OpenSteps();
  EXPECT_EQ(Wait(1).status, TaskStatus::kOk);
  const TaskResult late = Wait(2);
  EXPECT_EQ(late.status, TaskStatus::kRejected);
  EXPECT_EQ(late.error_code, ErrorCode::kDeadlineExceeded);
  EXPECT_NE(late.error_message.find("deadline exceeded"), std::string::npos);
  EXPECT_FALSE(scheduler_.GetTelemetry().devices[0].degraded);
}

// A task waiting for a seat in a full batch fails at its deadline while
// the batch is still inside its step: the worker that would refuse it is
// busy, so the failure must not wait for it.
TEST_F(BatchTest, DeadlinePassedWhileWaitingForASeatFailsBeforeTheWorkerComes) {
  Serve(4, 1);
  Enqueue(1, "aaaa");
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(1));
  TaskOptions soon;
  soon.deadline = Clock::now() + std::chrono::milliseconds(20);
  Enqueue(2, "bbbb", TaskKind::kTextGeneration, soon);
  const TaskResult late = Wait(2);
  EXPECT_EQ(late.status, TaskStatus::kRejected);
  EXPECT_EQ(late.error_code, ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(late.error_message.rfind("deadline exceeded: the task waited ", 0), 0u)
      << late.error_message;
  EXPECT_TRUE(backend_->Steps().empty()) << "the batch's first step had to end first";
  backend_->OpenSteps();
  EXPECT_EQ(Wait(1).text_output, "aaaa");
  Enqueue(3, "c");
  EXPECT_EQ(Wait(3).text_output, "c");
  EXPECT_EQ(backend_->Started(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(Counts().rejected_count, 1u);
}

TEST_F(BatchTest, FailingStepFailsEveryTaskItHeldOnceAndDegradesTheDevice) {
  Serve(4, 4);
  Enqueue(1, "aaaa");
  Enqueue(2, "bbbb");
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(2));
  backend_->ThrowAtNextStep();
  backend_->AllowSteps(1);
  for (std::uint64_t id : {1, 2}) {
    const TaskResult result = Wait(id);
    EXPECT_EQ(result.status, TaskStatus::kFailed);
    EXPECT_EQ(result.error_code, ErrorCode::kDeviceFailed);
    EXPECT_EQ(result.error_message, "step exploded");
  }
  EXPECT_TRUE(backend_->IsDegraded());
  EXPECT_EQ(scheduler_.GetTelemetry().devices[0].failed_count, 2u);
  // The worker goes on serving what comes next.
  Enqueue(3, "c");
  backend_->OpenSteps();
  EXPECT_EQ(Wait(3).text_output, "c");
}

TEST_F(BatchTest, StopLetsStartedTasksFinishAndLeavesQueuedOnesQueued) {
  Serve(2, 2);
  Enqueue(1, "aaa");
  Enqueue(2, "bbb");
  Enqueue(3, "ccc");
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(2));
  std::thread stopper([&] { scheduler_.Stop(); });
  // Stop lowers its flag before it joins the worker, which waits inside a
  // step: only then may the steps go on.
  const auto give_up = Clock::now() + kGenerous;
  while (scheduler_.IsRunning() && Clock::now() < give_up) std::this_thread::yield();
  ASSERT_FALSE(scheduler_.IsRunning());
  backend_->OpenSteps();
  stopper.join();
  TaskResult result;
  ASSERT_TRUE(scheduler_.TryGetResult(1, result));
  EXPECT_EQ(result.text_output, "aaa");
  ASSERT_TRUE(scheduler_.TryGetResult(2, result));
  EXPECT_EQ(result.text_output, "bbb");
  EXPECT_FALSE(scheduler_.TryGetResult(3, result));
  EXPECT_EQ(scheduler_.QueueDepth(DeviceId::kCpu), 1u);
  // Started again, the queued task is served.
  scheduler_.Start();
  EXPECT_EQ(Wait(3).text_output, "ccc");
}

TEST_F(BatchTest, ManyShortTasksThroughFewSlotsAllCompleteOnce) {
  Serve(4, 4);
  backend_->OpenSteps();
  scheduler_.Start();
  constexpr std::uint64_t kTasks = 1000;
  for (std::uint64_t id = 1; id <= kTasks; ++id) Enqueue(id, std::string(1 + id % 5, 'x'));
  for (std::uint64_t id = 1; id <= kTasks; ++id) {
    EXPECT_EQ(Wait(id).text_output, std::string(1 + id % 5, 'x'));
  }
  const auto telemetry = scheduler_.GetTelemetry().devices[0];
  EXPECT_EQ(telemetry.completed_count, kTasks);
  EXPECT_EQ(telemetry.queue_depth, 0u);
}

TEST_F(BatchTest, PausedTaskIsLeftAsItIsWhileOthersStepAndNoStepRunsForHeldOnesAlone) {
  Serve(4, 4);
  Enqueue(1, "xyz", TaskKind::kEmbedding);
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(1));
  backend_->AllowSteps(1);
  ASSERT_TRUE(backend_->WaitSteps(1));
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  Enqueue(2, "ab");
  backend_->OpenSteps();
  EXPECT_EQ(Wait(2).text_output, "ab");
  // The step planned before the pause may have taken the held task along;
  // none after it did, and none ran for it alone.
  const std::size_t steps = backend_->Steps().size();
  TaskResult unfinished;
  EXPECT_FALSE(scheduler_.WaitForResult(1, 200, unfinished));
  EXPECT_EQ(backend_->Steps().size(), steps) << "steps ran with every task held";
  scheduler_.PauseByHand(DeviceId::kCpu, false);
  EXPECT_EQ(Wait(1).text_output, "xyz");
}

// Every started task held: the worker sleeps until the first deadline
// among them, then lets that task stop, while the pause goes on.
TEST_F(BatchTest, HeldTaskFailsAtItsDeadlineWhileStillPaused) {
  Serve(4, 4);
  TaskOptions soon;
  soon.deadline = Clock::now() + std::chrono::milliseconds(100);
  Enqueue(1, "aaaa", TaskKind::kEmbedding, soon);
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(1));
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  backend_->OpenSteps();
  const TaskResult late = Wait(1);
  EXPECT_EQ(late.status, TaskStatus::kRejected);
  EXPECT_EQ(late.error_code, ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(late.error_message.rfind("deadline exceeded", 0), 0u) << late.error_message;
  EXPECT_TRUE(scheduler_.GetOwnerState(DeviceId::kCpu).by_hand);
  scheduler_.PauseByHand(DeviceId::kCpu, false);
}

TEST_F(BatchTest, CancelEndsAHeldTask) {
  Serve(4, 4);
  Enqueue(1, "xyz", TaskKind::kEmbedding);
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(1));
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  backend_->OpenSteps();
  EXPECT_TRUE(scheduler_.Cancel(1));
  // Only the cancel can bring a step while the task is held.
  ASSERT_TRUE(backend_->WaitSteps(1)) << "the cancel did not reach the held task";
  scheduler_.Stop();
  EXPECT_EQ(backend_->Stops(), 1);
  EXPECT_EQ(Counts().cancelled_count, 1u);
}

// An embedding queued in the interactive lane joins, steps and ends while
// the background lane is paused, on the worker at normal priority, beside
// a background embedding that the pause holds.
TEST_F(BatchTest, AnInteractiveEmbeddingStepsThroughAPauseAtNormalPriority) {
  Serve(4, 4, /*idle_priority=*/true);
  Enqueue(1, "bbb", TaskKind::kEmbedding);
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(1));
  scheduler_.PauseByHand(DeviceId::kCpu, true);
  TaskOptions interactive;
  interactive.interactive = true;
  Enqueue(2, "iii", TaskKind::kEmbedding, interactive);
  // A step planned before the pause may still take the background task
  // along, once; it holds the worker until the steps open.
  backend_->OpenSteps();
  EXPECT_EQ(Wait(2).text_output, "iii");
  const auto steps = backend_->Steps();
  const auto idle = backend_->StepIdle();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (std::find(steps[i].begin(), steps[i].end(), 2u) != steps[i].end()) {
      EXPECT_FALSE(idle[i]) << "step " << i << " advanced the interactive task at idle priority";
    }
  }
  TaskResult unfinished;
  EXPECT_FALSE(scheduler_.WaitForResult(1, 200, unfinished)) << "the pause did not hold it";
  scheduler_.PauseByHand(DeviceId::kCpu, false);
  EXPECT_EQ(Wait(1).text_output, "bbb");
}

TEST_F(BatchTest, AtIdlePriorityTheLanesStepApartInteractiveFirst) {
  Serve(4, 4, /*idle_priority=*/true);
  Enqueue(1, "bbbb", TaskKind::kEmbedding);
  Enqueue(2, "iiii");
  scheduler_.Start();
  ASSERT_TRUE(backend_->WaitStarted(2));
  backend_->OpenSteps();
  EXPECT_EQ(Wait(1).text_output, "bbbb");
  EXPECT_EQ(Wait(2).text_output, "iiii");
  const auto steps = backend_->Steps();
  const auto idle = backend_->StepIdle();
  ASSERT_EQ(steps.size(), 8u) << "one lane per step, four steps each";
  std::size_t last_interactive = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_EQ(steps[i].size(), 1u) << "step " << i;
    EXPECT_EQ(idle[i], steps[i][0] == 1) << "step " << i;
    if (steps[i][0] == 2) last_interactive = i;
  }
  EXPECT_EQ(steps[0][0], 2u) << "interactive work steps first";
  // While the interactive task runs, a background step is always followed
  // by an interactive one: background work never takes the device twice in
  // a row from it.
  for (std::size_t i = 0; i + 1 < last_interactive; ++i) {
    EXPECT_FALSE(steps[i][0] == 1 && steps[i + 1][0] == 1) << "steps " << i << " and " << i + 1;
  }
}

}  // namespace
}  // namespace idlewick
