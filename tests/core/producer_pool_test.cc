#include "core/producer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "tests/round_barrier.h"

// The queue's own test hook (a friend of ConcurrentQueue): the number of
// producers a lane has made, which no public member tells.
namespace moodycamel {
class ConcurrentQueueTests {
 public:
  template <typename Queue>
  static std::uint32_t Producers(const Queue& queue) {
    return queue.producerCount.load();
  }
};
}  // namespace moodycamel

namespace idlewick {
namespace {

using Lane = moodycamel::ConcurrentQueue<idlewick::Task>;
using moodycamel::ConcurrentQueueTests;
using testing::RoundBarrier;

Task TaskWithId(std::uint64_t id) {
  Task task;
  task.id = id;
  return task;
}

// ThreadSanitizer does not follow the acquire fence with which a lane hands
// an emptied block back to its producer, and reports the block's reuse as a
// race with the thread that emptied it. Under it the lane is drained only
// after the producers are done, so that no block is reused; a producer held
// by two threads at once still shows as a race there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDrainWhileEnqueueing = false;
#else
constexpr bool kDrainWhileEnqueueing = true;
#endif

// More threads than producers, released together, enqueue while one thread
// drains: if two threads ever held one producer at once, its tasks would be
// lost or doubled; if a thread's tasks went through different producers,
// the lane could hand them out of order. Such overlaps are rare on a small
// machine, hence several rounds.
TEST(ProducerPoolTest, SharedProducersLoseNothingAndKeepEachThreadsOrder) {
  constexpr std::uint64_t kThreads = 2 * ProducerPool::kProducers;
  constexpr std::uint64_t kEach = 20'000;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Lane lane;
    ProducerPool pool(lane);
    RoundBarrier start(kThreads + 1);
    std::vector<std::thread> producers;
    for (std::uint64_t t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (std::uint64_t i = 0; i < kEach; ++i) {
          ASSERT_TRUE(pool.Enqueue(TaskWithId(t * kEach + i)));
        }
      });
    }
    std::vector<std::uint64_t> next(kThreads, 0);  // each thread's next id, in its order
    std::uint64_t taken = 0;
    std::uint64_t out_of_order = 0;
    const auto take_all = [&] {
      Task task;
      while (lane.try_dequeue(task)) {
        const std::uint64_t t = task.id / kEach;
        ASSERT_LT(t, kThreads);
        if (task.id % kEach != next[t]) ++out_of_order;
        next[t] = task.id % kEach + 1;
        ++taken;
      }
    };
    start.arrive_and_wait();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kDrainWhileEnqueueing && taken < kThreads * kEach &&
           std::chrono::steady_clock::now() < deadline) {
      take_all();
    }
    for (std::thread& producer : producers) producer.join();
    take_all();
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(taken, kThreads * kEach);
    for (std::uint64_t t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach) << "thread " << t;
    EXPECT_LE(ConcurrentQueueTests::Producers(lane), ProducerPool::kProducers);
  }
}

// Threads that enqueue once and exit, many of them alive at once and then
// again, leave the lane with no more producers than the pool has.
TEST(ProducerPoolTest, ThreadChurnLeavesTheProducerCountBounded) {
  Lane lane;
  ProducerPool pool(lane);
  constexpr int kAlive = 64;
  constexpr int kWaves = 4;
  std::uint64_t next_id = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    RoundBarrier together(kAlive);  // all alive at once
    std::vector<std::thread> threads;
    for (int i = 0; i < kAlive; ++i) {
      threads.emplace_back([&, id = next_id++] {
        together.arrive_and_wait();
        EXPECT_TRUE(pool.Enqueue(TaskWithId(id)));
        together.arrive_and_wait();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(lane.size_approx(), static_cast<std::size_t>(kAlive * kWaves));
  EXPECT_LE(ConcurrentQueueTests::Producers(lane), ProducerPool::kProducers);
}

// Around fork() the pool holds every producer: an enqueue that starts then
// waits until the producers are given back, so the lane is never copied in
// the middle of one.
TEST(ProducerPoolTest, EnqueueWaitsWhileForkHoldsTheProducers) {
  Lane lane;
  ProducerPool pool(lane);
  ASSERT_TRUE(pool.Enqueue(TaskWithId(1)));
  pool.LockForFork();
  auto enqueued = std::async(std::launch::async, [&] { return pool.Enqueue(TaskWithId(2)); });
  EXPECT_EQ(enqueued.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(lane.size_approx(), 1u);
  pool.UnlockAfterFork();
  ASSERT_EQ(enqueued.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(enqueued.get());
  EXPECT_EQ(lane.size_approx(), 2u);
}

}  // namespace
}  // namespace idlewick
