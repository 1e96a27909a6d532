#include "backends/kind_router.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace idlewick::backends {
namespace {

using namespace std::chrono_literals;

// Far beyond anything these engines take; a wait that runs out means a hang.
constexpr auto kBound = 30s;

// A task's control as the worker lends it: its lane may be paused, which
// Held() reports and WaitWhilePaused waits out, and it may be asked to stop.
class LaneControl final : public TaskControl {
 public:
  bool StopRequested() const noexcept override { return stop.load(); }
  void Emit(std::string_view /*piece*/) override {}
  bool Held() const noexcept override { return paused_.load(); }
  void WaitWhilePaused() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !paused_.load() || stop.load(); });
  }
  void SetPaused(bool paused) {
    {
      std::lock_guard lock(mutex_);
      paused_.store(paused);
    }
    changed_.notify_all();
  }

  std::atomic<bool> stop{false};

 private:
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Text generation in steps: a started task ends after `steps_each` Steps
// that did not find it held. Step throws once after ThrowAtNextStep.
class BatchTextEngine final : public IBackend {
 public:
  explicit BatchTextEngine(int steps_each = 3) : steps_each_(steps_each) {}

  DeviceId device() const override { return DeviceId::kCpu; }
  std::string name() const override { return "text"; }
  TaskResult Submit(const Task& task) override { return Echo(task.id); }
  std::size_t MaxInFlight() const override { return 4; }
  bool HasRoom() const override { return started_.size() < 4; }
  void Start(const Task& task, TaskControl& control) override {
    started_.push_back(Started{task.id, &control, 0});
  }
  void Step(std::vector<TaskResult>& finished) override {
    if (std::exchange(throw_at_next_step_, false)) {
      started_.clear();
      throw std::runtime_error("decoding failed");
    }
    for (auto it = started_.begin(); it != started_.end();) {
      if (!it->control->Held() && ++it->steps == steps_each_) {
        finished.push_back(Echo(it->id));
        it = started_.erase(it);
      } else {
        ++it;
      }
    }
  }
  bool SupportsKind(TaskKind kind) const override { return kind != TaskKind::kImageGeneration; }
  bool IsDegraded() const override { return false; }
  void SetDegraded(bool /*degraded*/) override {}
  void ResetInChildAfterFork() noexcept override {
    started_.clear();
    ++resets;
  }

  void ThrowAtNextStep() { throw_at_next_step_ = true; }
  int resets = 0;

 private:
  struct Started {
    std::uint64_t id;
    TaskControl* control;
    int steps;
  };
  static TaskResult Echo(std::uint64_t id) {
    TaskResult result;
    result.id = id;
    result.status = TaskStatus::kOk;
    result.text_output = "text " + std::to_string(id);
    return result;
  }

  const int steps_each_;
  std::vector<Started> started_;
  bool throw_at_next_step_ = false;
};

// Images in `steps` denoising steps, waiting out a pause between two of
// them as the real engine does; a test may act after each step (on the
// thread that runs the image). Records what it ran and discarded. Throws
// from Run, as a library that failed, while `fail` is set.
class SteppedImageEngine final : public IBackend {
 public:
  explicit SteppedImageEngine(int steps = 4) : steps_(steps) {}

  DeviceId device() const override { return DeviceId::kCpu; }
  std::string name() const override { return "image"; }
  TaskResult Submit(const Task& task) override {
    LaneControl control;
    return Run(task, control);
  }
  TaskResult Run(const Task& task, TaskControl& control) override {
    if (fail.load()) throw std::runtime_error("out of memory");
    TaskResult result;
    result.id = task.id;
    result.status = TaskStatus::kOk;
    if (control.StopRequested()) return result;
    for (int step = 1; step <= steps_; ++step) {
      {
        std::lock_guard lock(mutex_);
        ++steps_done_[task.id];
      }
      if (after_step) after_step(task.id, step);
      if (step < steps_) control.WaitWhilePaused();
    }
    result.text_output = "image " + std::to_string(task.id);
    return result;
  }
  void Discard(const Task& task) noexcept override {
    std::lock_guard lock(mutex_);
    discarded_.push_back(task.id);
  }
  bool SupportsKind(TaskKind kind) const override { return kind == TaskKind::kImageGeneration; }
  bool IsDegraded() const override { return false; }
  void SetDegraded(bool /*degraded*/) override {}

  int StepsDone(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return steps_done_[id];
  }
  std::vector<std::uint64_t> Discarded() {
    std::lock_guard lock(mutex_);
    return discarded_;
  }

  // Set before the first task; called on the thread that runs the image.
  std::function<void(std::uint64_t id, int step)> after_step;
  std::atomic<bool> fail{false};

 private:
  const int steps_;
  std::mutex mutex_;  // guards what is recorded, read by the test thread
  std::map<std::uint64_t, int> steps_done_;
  std::vector<std::uint64_t> discarded_;
};

Task MakeTask(std::uint64_t id, TaskKind kind) {
  Task task;
  task.id = id;
  task.kind = kind;
  task.text_input = "task " + std::to_string(id);
  return task;
}

// The router and its engines, stepped as the worker steps a backend that
// serves several tasks at once.
class RouterTest : public ::testing::Test {
 protected:
  void Start(std::uint64_t id, TaskKind kind, LaneControl& control) {
    ASSERT_TRUE(router.HasRoom());
    router.Start(MakeTask(id, kind), control);
  }
  // Steps until `id` has a result, as long as a step is due (the worker
  // steps only while some started task is not held), and at most `most`
  // times. On a thread of its own, so that a Step that never returns
  // fails the test instead of hanging it.
  std::optional<TaskResult> StepUntil(std::uint64_t id, const std::function<bool()>& due,
                                      int most = 100) {
    auto stepping = std::async(std::launch::async, [&]() -> std::optional<TaskResult> {
      for (int i = 0; i < most && due(); ++i) {
        std::vector<TaskResult> finished;
        router.Step(finished);
        for (TaskResult& result : finished) results[result.id] = result;
        if (results.count(id) != 0) return results[id];
      }
      return std::nullopt;
    });
    if (stepping.wait_for(kBound) == std::future_status::timeout) {
      ADD_FAILURE() << "a Step did not return while an image was held";
      on_hang();
      stepping.wait();
      return std::nullopt;
    }
    return stepping.get();
  }

  BatchTextEngine text;
  SteppedImageEngine image;
  KindRouter router{&text, &image};
  std::map<std::uint64_t, TaskResult> results;
  std::function<void()> on_hang = [] {};
};

bool Always() { return true; }

TEST_F(RouterTest, TextGoesOnWhileAnImageIsPausedBetweenItsSteps) {
  LaneControl image_lane;
  LaneControl chat;
  LaneControl newcomer;
  // The owner comes back just after the image's first denoising step.
  image.after_step = [&](std::uint64_t, int step) {
    if (step == 1) image_lane.SetPaused(true);
  };
  on_hang = [&] { image_lane.SetPaused(false); };
  Start(1, TaskKind::kImageGeneration, image_lane);
  Start(2, TaskKind::kTextGeneration, chat);

  const std::optional<TaskResult> answer = StepUntil(2, Always);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text_output, "text 2");
  EXPECT_EQ(image.StepsDone(1), 1);
  EXPECT_EQ(results.count(1), 0u);

  // A chat that comes during the pause joins and ends too.
  Start(3, TaskKind::kTextGeneration, newcomer);
  ASSERT_TRUE(StepUntil(3, Always).has_value());
  EXPECT_EQ(image.StepsDone(1), 1);

  image_lane.SetPaused(false);
  const std::optional<TaskResult> picture = StepUntil(1, Always);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->status, TaskStatus::kOk);
  EXPECT_EQ(picture->text_output, "image 1");
  EXPECT_EQ(image.StepsDone(1), 4);
  EXPECT_TRUE(router.HasRoom());
}

TEST_F(RouterTest, EachStepAdvancesTheImageUnderWayByOneDenoisingStep) {
  LaneControl image_lane;
  Start(1, TaskKind::kImageGeneration, image_lane);
  for (int step = 1; step <= 3; ++step) {
    std::vector<TaskResult> finished;
    router.Step(finished);
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(image.StepsDone(1), step);
  }
  ASSERT_TRUE(StepUntil(1, Always).has_value());
  EXPECT_EQ(image.StepsDone(1), 4);
}

TEST_F(RouterTest, AWaitingImageAskedToStopEndsWhileTheOneUnderWayIsHeld) {
  LaneControl first;
  LaneControl second;
  LaneControl chat;
  Start(3, TaskKind::kTextGeneration, chat);
  Start(1, TaskKind::kImageGeneration, first);
  Start(2, TaskKind::kImageGeneration, second);
  std::vector<TaskResult> finished;
  router.Step(finished);  // the first image's first step
  first.SetPaused(true);
  second.SetPaused(true);
  second.stop = true;  // cancelled, or its deadline passed

  const std::optional<TaskResult> stopped = StepUntil(2, Always, 1);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->status, TaskStatus::kOk);
  EXPECT_TRUE(stopped->text_output.empty());
  EXPECT_EQ(image.StepsDone(2), 0);
  // Its settings go once the image under way is over, whose Run is not.
  EXPECT_TRUE(image.Discarded().empty());

  first.SetPaused(false);
  ASSERT_TRUE(StepUntil(1, Always).has_value());
  EXPECT_EQ(image.Discarded(), std::vector<std::uint64_t>{2});
}

// An image that may advance (one in the interactive lane, during a pause)
// cannot begin while the engine is in the middle of a held one: the held
// one runs on to its end rather than keep the other waiting for the pause.
TEST_F(RouterTest, AnImageThatMayAdvanceIsNotKeptWaitingBehindAHeldOneUnderWay) {
  LaneControl background;
  LaneControl interactive;
  Start(1, TaskKind::kImageGeneration, background);
  std::vector<TaskResult> finished;
  router.Step(finished);  // its first denoising step
  ASSERT_EQ(image.StepsDone(1), 1);
  background.SetPaused(true);
  on_hang = [&] { background.SetPaused(false); };
  Start(2, TaskKind::kImageGeneration, interactive);

  const std::optional<TaskResult> picture = StepUntil(2, Always);
  ASSERT_TRUE(picture.has_value()) << "the image in hand waited for the pause to end";
  EXPECT_EQ(picture->text_output, "image 2");
  ASSERT_EQ(results.count(1), 1u);
  EXPECT_EQ(results[1].text_output, "image 1");
  EXPECT_EQ(image.StepsDone(1), 4);
  // With none waiting that may advance, a held image stays where it stands.
  LaneControl held;
  Start(3, TaskKind::kImageGeneration, held);
  router.Step(finished);
  held.SetPaused(true);
  EXPECT_FALSE(StepUntil(3, Always, 5).has_value());
  EXPECT_EQ(image.StepsDone(3), 1);
  held.SetPaused(false);
  ASSERT_TRUE(StepUntil(3, Always).has_value());
}

TEST_F(RouterTest, AnImageEngineThatThrowsFailsTheImageForItsDevice) {
  LaneControl lane;
  image.fail = true;
  Start(1, TaskKind::kImageGeneration, lane);
  const std::optional<TaskResult> failed = StepUntil(1, Always);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, TaskStatus::kFailed);
  EXPECT_EQ(failed->error_code, ErrorCode::kDeviceFailed);
  EXPECT_EQ(failed->error_message, "image engine: out of memory");
  image.fail = false;
  LaneControl next;
  Start(2, TaskKind::kImageGeneration, next);
  ASSERT_TRUE(StepUntil(2, Always).has_value());
}

TEST_F(RouterTest, HeldImagesLeaveRoomForTextAndAdvancingOnesTakeNoMoreThanTheirShare) {
  EXPECT_EQ(router.MaxInFlight(), text.MaxInFlight() + KindRouter::kMostImagesInHand);
  std::vector<std::unique_ptr<LaneControl>> lanes;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < KindRouter::kImagesInHand; ++i) {
    lanes.push_back(std::make_unique<LaneControl>());
    Start(++id, TaskKind::kImageGeneration, *lanes.back());
  }
  EXPECT_FALSE(router.HasRoom());
  for (auto& lane : lanes) lane->SetPaused(true);
  EXPECT_TRUE(router.HasRoom());
  while (id < KindRouter::kMostImagesInHand) {
    lanes.push_back(std::make_unique<LaneControl>());
    lanes.back()->SetPaused(true);
    Start(++id, TaskKind::kImageGeneration, *lanes.back());
  }
  EXPECT_FALSE(router.HasRoom());
}

// Where the images stand when the text engine's Step throws.
struct ThrowCase {
  const char* name;
  bool image_under_way;  // it made its first step before the failure
};

class RouterThrowTest : public RouterTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(RouterThrowTest, AStepThatThrowsLeavesTheRouterReadyForTheNextTask) {
  auto image_lane = std::make_unique<LaneControl>();
  auto chat = std::make_unique<LaneControl>();
  Start(1, TaskKind::kImageGeneration, *image_lane);
  Start(2, TaskKind::kTextGeneration, *chat);
  if (GetParam().image_under_way) {
    std::vector<TaskResult> finished;
    router.Step(finished);
    ASSERT_EQ(image.StepsDone(1), 1);
  }
  image_lane->SetPaused(true);  // the owner's pause holds the image
  text.ThrowAtNextStep();
  std::vector<TaskResult> finished;
  EXPECT_THROW(router.Step(finished), std::runtime_error);
  // The worker fails every task it started and lets their controls go.
  image_lane.reset();
  chat.reset();

  // An image under way cannot be stopped: it ran to its end, unattended.
  EXPECT_EQ(image.StepsDone(1), GetParam().image_under_way ? 4 : 0);
  EXPECT_TRUE(router.HasRoom());
  LaneControl next;
  Start(3, TaskKind::kTextGeneration, next);
  const std::optional<TaskResult> answer = StepUntil(3, Always);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text_output, "text 3");
  EXPECT_EQ(results.count(1), 0u);
  if (!GetParam().image_under_way) {
    EXPECT_EQ(image.Discarded(), std::vector<std::uint64_t>{1});
  }
}

INSTANTIATE_TEST_SUITE_P(Images, RouterThrowTest,
                         ::testing::Values(ThrowCase{"Waiting", false},
                                           ThrowCase{"UnderWay", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, AForkedChildForgetsTheParentsTasksAndServesItsOwn) {
  LaneControl image_lane;
  LaneControl waiting_lane;
  LaneControl chat;
  Start(3, TaskKind::kTextGeneration, chat);
  Start(1, TaskKind::kImageGeneration, image_lane);
  Start(2, TaskKind::kImageGeneration, waiting_lane);
  std::vector<TaskResult> finished;
  router.Step(finished);  // the first image is under way on its thread
  ASSERT_FALSE(router.HasRoom());

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);  // a hang in the child ends it, and fails the test below
    router.ResetInChildAfterFork();
    int code = text.resets == 1 && router.HasRoom() ? 0 : 1;
    LaneControl own;
    router.Start(MakeTask(4, TaskKind::kTextGeneration), own);
    std::vector<TaskResult> mine;
    for (int i = 0; i < 10 && mine.empty(); ++i) router.Step(mine);
    if (mine.size() != 1 || mine[0].id != 4) code = 2;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The parent's own tasks go on.
  ASSERT_TRUE(StepUntil(1, Always).has_value());
  ASSERT_TRUE(StepUntil(2, Always).has_value());
}

}  // namespace
}  // namespace idlewick::backends
