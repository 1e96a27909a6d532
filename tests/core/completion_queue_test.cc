#include "core/completion_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/mock_backend.h"
#include "core/scheduler.h"
#include "test_backend.h"

namespace idlewick {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kGenerousMs = 30'000;

std::vector<std::uint64_t> Ids(const std::vector<Completion>& batch) {
  std::vector<std::uint64_t> ids;
  for (const Completion& c : batch) ids.push_back(c.id);
  return ids;
}

// One Take without a deadline on another thread; the ids it got.
std::future<std::vector<std::uint64_t>> TakeInBackground(CompletionQueue& queue) {
  return std::async(std::launch::async, [&queue] {
    std::vector<Completion> batch;
    queue.Take(-1, batch);
    return Ids(batch);
  });
}

TEST(CompletionQueueTest, DisabledQueueRecordsNothing) {
  CompletionQueue queue;
  queue.Publish(1, DeviceId::kCpu);
  std::vector<Completion> batch;
  EXPECT_FALSE(queue.Take(0, batch));
  queue.Enable();
  queue.Publish(2, DeviceId::kIgpu);
  ASSERT_TRUE(queue.Take(0, batch));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].id, 2u);
  EXPECT_EQ(batch[0].device, DeviceId::kIgpu);
}

TEST(CompletionQueueTest, TakeHandsOutEverythingInPublishOrderOnce) {
  CompletionQueue queue;
  queue.Enable();
  for (std::uint64_t id = 1; id <= 5; ++id) queue.Publish(id, DeviceId::kDgpu);
  std::vector<Completion> batch{{99, DeviceId::kCpu}};  // replaced, not appended to
  ASSERT_TRUE(queue.Take(0, batch));
  EXPECT_EQ(Ids(batch), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(queue.Take(0, batch));
  EXPECT_TRUE(batch.empty());
}

TEST(CompletionQueueTest, TimeOutReturnsEmptyAfterWaiting) {
  CompletionQueue queue;
  queue.Enable();
  std::vector<Completion> batch;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.Take(50, batch));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(50));
}

TEST(CompletionQueueTest, PublishWakesAWaitingTaker) {
  CompletionQueue queue;
  queue.Enable();
  auto taken = TakeInBackground(queue);
  // Whether the taker is asleep yet or not, it must end up with the entry.
  queue.Publish(7, DeviceId::kCpu);
  ASSERT_EQ(taken.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(taken.get(), std::vector<std::uint64_t>{7});
}

TEST(CompletionQueueTest, CloseWakesTheTakerAfterHandingOutWhatIsLeft) {
  CompletionQueue queue;
  queue.Enable();
  queue.Publish(1, DeviceId::kCpu);
  queue.Close();
  queue.Publish(2, DeviceId::kCpu);  // after Close: dropped
  std::vector<Completion> batch;
  ASSERT_TRUE(queue.Take(-1, batch));
  EXPECT_EQ(Ids(batch), std::vector<std::uint64_t>{1});
  EXPECT_FALSE(queue.Take(-1, batch));  // closed and drained: no wait

  auto blocked = std::async(std::launch::async, [&] {
    queue.Enable();
    std::vector<Completion> none;
    return queue.Take(-1, none);
  });
  ASSERT_NE(blocked.wait_for(milliseconds(50)), std::future_status::ready);
  queue.Close();
  ASSERT_EQ(blocked.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
}

TEST(CompletionQueueTest, ManyPublishersLoseAndDuplicateNothing) {
  CompletionQueue queue;
  queue.Enable();
  constexpr int kThreads = 4;
  constexpr std::uint64_t kEach = 5'000;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&queue, t] {
      for (std::uint64_t i = 0; i < kEach; ++i) queue.Publish(t * kEach + i, DeviceId::kCpu);
    });
  }
  std::multiset<std::uint64_t> seen;
  std::vector<Completion> batch;
  while (seen.size() < kThreads * kEach && queue.Take(kGenerousMs, batch)) {
    for (const Completion& c : batch) seen.insert(c.id);
  }
  for (std::thread& publisher : publishers) publisher.join();
  ASSERT_EQ(seen.size(), kThreads * kEach);
  std::uint64_t expected = 0;
  for (std::uint64_t id : seen) EXPECT_EQ(id, expected++);
}

// A withdrawn entry is not handed out; the rest keep their order, and a
// taker woken for nothing but withdrawn entries goes back to sleep.
struct WithdrawCase {
  const char* name;
  std::vector<std::uint64_t> published;
  std::uint64_t withdrawn;
  std::vector<std::uint64_t> taken;
};

class WithdrawTest : public ::testing::TestWithParam<WithdrawCase> {};

TEST_P(WithdrawTest, TakeHandsOutWhatIsLeft) {
  const WithdrawCase& c = GetParam();
  CompletionQueue queue;
  queue.Enable();
  for (std::uint64_t id : c.published) queue.Publish(id, DeviceId::kCpu);
  queue.Withdraw(c.withdrawn);
  std::vector<Completion> batch;
  EXPECT_EQ(queue.Take(20, batch), !c.taken.empty());
  EXPECT_EQ(Ids(batch), c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithdrawTest,
    ::testing::Values(WithdrawCase{"TheOnlyEntry", {1}, 1, {}},
                      WithdrawCase{"TheNewest", {1, 2, 3}, 3, {1, 2}},
                      WithdrawCase{"TheOldest", {1, 2, 3}, 1, {2, 3}},
                      WithdrawCase{"AnIdNeverPublished", {1, 2}, 9, {1, 2}}),
    [](const ::testing::TestParamInfo<WithdrawCase>& info) { return info.param.name; });

TEST(CompletionQueueTest, ATakerWokenForAWithdrawnEntryWaitsOnForTheNext) {
  CompletionQueue queue;
  queue.Enable();
  auto taken = TakeInBackground(queue);
  queue.Publish(1, DeviceId::kCpu);
  queue.Withdraw(1);
  // Whether the taker saw entry 1 or not, it returns with entry 2 at the latest.
  queue.Publish(2, DeviceId::kCpu);
  ASSERT_EQ(taken.wait_for(seconds(30)), std::future_status::ready);
  const std::vector<std::uint64_t> ids = taken.get();
  EXPECT_TRUE(ids == std::vector<std::uint64_t>{1} || ids == std::vector<std::uint64_t>{2})
      << ids.size();
}

// WaitUntilStored: a caller that completes a task itself waits for its
// result without claiming it.
class WaitUntilStoredTest : public ::testing::Test {
 protected:
  WaitUntilStoredTest() : scheduler_(nullptr), cpu_(DeviceId::kCpu) {
    scheduler_.RegisterBackend(&cpu_);
    scheduler_.completions().Enable();
  }
  ~WaitUntilStoredTest() override {
    cpu_.Release();
    scheduler_.Stop();
  }
  std::uint64_t HeldTask() {
    cpu_.Hold();
    Task task;
    task.id = 1;
    scheduler_.EnqueueTask(std::move(task), false);
    scheduler_.Start();
    EXPECT_TRUE(cpu_.WaitEntered(1));
    return 1;
  }
  Scheduler scheduler_;
  testing::TestBackend cpu_;
};

TEST_F(WaitUntilStoredTest, ReturnsOnceStoredAndLeavesTheResultToClaim) {
  const std::uint64_t id = HeldTask();
  auto waited =
      std::async(std::launch::async, [&] { return scheduler_.WaitUntilStored(id, kGenerousMs); });
  cpu_.Release();
  ASSERT_EQ(waited.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  // The waiter completes it: the consumer does not hear of it.
  std::vector<Completion> batch;
  EXPECT_FALSE(scheduler_.completions().Take(20, batch)) << Ids(batch).size();
  TaskResult result;
  EXPECT_TRUE(scheduler_.TryGetResult(id, result));
  EXPECT_FALSE(scheduler_.WaitUntilStored(id, 0));  // claimed: gone
}

// However a caller learns that a result is stored, and whoever stored it (a
// worker, or StoreResult from another thread), its completion entry is gone
// afterwards: a result stored while the caller had the id marked was never
// published, one stored before was withdrawn. ClaimWhenStored has claimed
// the result too, with its device.
enum class Learn { kWait, kClaim, kWatch, kCheck };
enum class StoredBy { kWorker, kStoreResult };

class SeenStoredTest : public WaitUntilStoredTest,
                       public ::testing::WithParamInterface<std::tuple<Learn, StoredBy>> {};

TEST_P(SeenStoredTest, LeavesNothingForTheConsumer) {
  const auto [learn, stored_by] = GetParam();
  cpu_.Release();
  scheduler_.Start();
  // StoreResult's device differs from the worker's, to tell them apart.
  const DeviceId expected = stored_by == StoredBy::kWorker ? DeviceId::kCpu : DeviceId::kDgpu;
  std::thread storer([&] {
    if (stored_by == StoredBy::kWorker) {
      Task task;
      task.id = 2;
      scheduler_.EnqueueTask(std::move(task), false);
    } else {
      TaskResult result;
      result.id = 2;
      scheduler_.StoreResult(std::move(result), DeviceId::kDgpu);
    }
  });
  TaskResult result;
  DeviceId device = kNoDevice;
  bool seen = false;
  // Stored before or while the caller looks: either way nothing is left.
  switch (learn) {
    case Learn::kWait: seen = scheduler_.WaitUntilStored(2, kGenerousMs); break;
    case Learn::kClaim:
      seen = scheduler_.ClaimWhenStored(2, kGenerousMs, result, true, &device);
      break;
    case Learn::kWatch:
      for (int i = 0; i < 1'000'000 && !seen; ++i) seen = scheduler_.WatchUntilStored(2);
      break;
    case Learn::kCheck:
      for (int i = 0; i < 1'000'000 && !seen; ++i) seen = scheduler_.WaitUntilStored(2, 0);
      break;
  }
  storer.join();
  ASSERT_TRUE(seen);
  std::vector<Completion> batch;
  EXPECT_FALSE(scheduler_.completions().Take(20, batch)) << Ids(batch).size();
  if (learn != Learn::kClaim) {
    EXPECT_TRUE(scheduler_.TryGetResult(2, result, &device));
  }
  EXPECT_EQ(result.id, 2u);
  EXPECT_EQ(device, expected);
  EXPECT_FALSE(scheduler_.TryGetResult(2, result));  // claimed once
}

std::string SeenStoredName(const ::testing::TestParamInfo<std::tuple<Learn, StoredBy>>& info) {
  constexpr const char* kLearn[] = {"Wait", "Claim", "Watch", "Check"};
  constexpr const char* kBy[] = {"Worker", "StoreResult"};
  return std::string(kLearn[static_cast<int>(std::get<0>(info.param))]) + "StoredBy" +
         kBy[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SeenStoredTest,
    ::testing::Combine(::testing::Values(Learn::kWait, Learn::kClaim, Learn::kWatch, Learn::kCheck),
                       ::testing::Values(StoredBy::kWorker, StoredBy::kStoreResult)),
    SeenStoredName);

// A result filed by StoreResult (a refusal, say) reaches the consumer like a
// worker's: once, with the device it was filed with, and claimable at once.
TEST(CompletionQueueTest, StoreResultPublishesOnceWithItsDevice) {
  Scheduler scheduler(nullptr);
  scheduler.completions().Enable();
  for (const auto& [id, device] : {std::pair{1u, kNoDevice}, std::pair{2u, DeviceId::kIgpu}}) {
    TaskResult result;
    result.id = id;
    scheduler.StoreResult(std::move(result), device);
  }
  std::vector<Completion> batch;
  ASSERT_TRUE(scheduler.completions().Take(0, batch));
  ASSERT_EQ(Ids(batch), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(batch[0].device, kNoDevice);
  EXPECT_EQ(batch[1].device, DeviceId::kIgpu);
  for (const Completion& c : batch) {
    TaskResult result;
    DeviceId device = DeviceId::kCpu;
    EXPECT_TRUE(scheduler.TryGetResult(c.id, result, &device)) << c.id;
    EXPECT_EQ(device, c.device);
  }
  EXPECT_FALSE(scheduler.completions().Take(0, batch));
}

TEST_F(WaitUntilStoredTest, TimesOutWhenNothingIsStored) {
  const std::uint64_t id = HeldTask();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(scheduler_.WaitUntilStored(id, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(50));
  EXPECT_FALSE(scheduler_.WaitUntilStored(id, 0));
}

TEST_F(WaitUntilStoredTest, ClosingTheQueueReleasesTheWaiter) {
  const std::uint64_t id = HeldTask();
  auto waited =
      std::async(std::launch::async, [&] { return scheduler_.WaitUntilStored(id, kGenerousMs); });
  scheduler_.CloseCompletions();
  ASSERT_EQ(waited.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  // Closed (or never enabled): nothing to wait for.
  EXPECT_FALSE(scheduler_.WaitUntilStored(id, kGenerousMs));
}

// The workers publish each result after storing it, with the device that
// ran it, which for a pinned task that fell back is not the pinned one.
TEST(CompletionQueueTest, WorkersPublishStoredResultsWithTheirDevice) {
  testing::MockBackend cpu(DeviceId::kCpu, "cpu"), igpu(DeviceId::kIgpu, "igpu");
  Scheduler scheduler(nullptr);
  scheduler.RegisterBackend(&cpu);
  scheduler.RegisterBackend(&igpu);
  scheduler.completions().Enable();
  igpu.SetSupportsKind(TaskKind::kEmbedding, false);
  const auto task = [](std::uint64_t id, TaskKind kind) {
    Task t;
    t.id = id;
    t.kind = kind;
    return t;
  };
  scheduler.EnqueueTaskOnDevice(task(1, TaskKind::kTextGeneration), false, DeviceId::kIgpu);
  scheduler.EnqueueTaskOnDevice(task(2, TaskKind::kEmbedding), true, DeviceId::kIgpu);
  scheduler.Start();
  std::vector<Completion> all, batch;
  while (all.size() < 2 && scheduler.completions().Take(kGenerousMs, batch)) {
    for (const Completion& c : batch) {
      TaskResult result;
      DeviceId device = kNoDevice;
      EXPECT_TRUE(scheduler.TryGetResult(c.id, result, &device))
          << "published before stored: " << c.id;
      EXPECT_EQ(device, c.device) << "task " << c.id;
      all.push_back(c);
    }
  }
  scheduler.Stop();
  ASSERT_EQ(all.size(), 2u);
  for (const Completion& c : all) {
    EXPECT_EQ(c.device, c.id == 1 ? DeviceId::kIgpu : DeviceId::kCpu) << "task " << c.id;
  }
}

}  // namespace
}  // namespace idlewick
