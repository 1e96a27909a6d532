#include "hw/hw_poller.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/round_barrier.h"

namespace idlewick {
namespace {

using std::chrono::seconds;
using testing::RoundBarrier;

// A source the test scripts: it reports `cpu_pct` while told to succeed and
// fails otherwise, and lets the test wait for a number of calls.
class ScriptedSource final : public IUtilizationSource {
 public:
  struct Control {
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;                      // guarded by mutex
    std::set<std::thread::id> threads;  // guarded by mutex
    std::atomic<bool> succeed{true};
    std::atomic<double> cpu_pct{0.0};

    bool WaitCalls(int count) {
      std::unique_lock lock(mutex);
      return called.wait_for(lock, seconds(30), [&] { return calls >= count; });
    }
    int Calls() {
      std::lock_guard lock(mutex);
      return calls;
    }
  };

  explicit ScriptedSource(Control& control) : control_(control) {}

  bool Sample(UtilizationSample& out) override {
    const bool succeed = control_.succeed.load();
    if (succeed) {
      out.cpu_pct = control_.cpu_pct.load();
      out.timestamp = std::chrono::steady_clock::now();
      out.valid = true;
    }
    std::lock_guard lock(control_.mutex);
    ++control_.calls;
    control_.threads.insert(std::this_thread::get_id());
    control_.called.notify_all();
    return succeed;
  }

 private:
  Control& control_;
};

class HwPollerTest : public ::testing::Test {
 protected:
  std::unique_ptr<HwPoller> MakePoller(std::int64_t interval_ms) {
    return std::make_unique<HwPoller>(std::make_unique<ScriptedSource>(control_), interval_ms);
  }
  ScriptedSource::Control control_;
};

TEST_F(HwPollerTest, LatestIsAllZeroBeforeAnyReading) {
  auto poller = MakePoller(100);
  const UtilizationSample latest = poller->Latest();
  EXPECT_FALSE(latest.valid);
  EXPECT_EQ(latest.cpu_pct, 0.0);
  EXPECT_EQ(latest.timestamp.time_since_epoch().count(), 0);
  EXPECT_FALSE(poller->IsRunning());
  poller->Stop();  // without a Start: returns at once
}

TEST_F(HwPollerTest, SamplesAtOnceAndStopsWithinASlice) {
  // With an hour between samples, a reading can only come from the first
  // call, and Stop can only return in time if the pause is sliced.
  auto poller = MakePoller(3'600'000);
  control_.cpu_pct = 12.5;
  poller->Start();
  // Publishing follows the Sample call, so wait for the reading itself.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!poller->Latest().valid && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const UtilizationSample latest = poller->Latest();
  EXPECT_TRUE(latest.valid);
  EXPECT_EQ(latest.cpu_pct, 12.5);
  auto stop = std::async(std::launch::async, [&] { poller->Stop(); });
  ASSERT_EQ(stop.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_FALSE(poller->IsRunning());
  EXPECT_EQ(control_.Calls(), 1);
}

TEST_F(HwPollerTest, FailedSamplesKeepThePreviousReading) {
  auto poller = MakePoller(1);
  control_.cpu_pct = 33.0;
  poller->Start();
  ASSERT_TRUE(control_.WaitCalls(1));
  control_.succeed = false;
  control_.cpu_pct = 99.0;
  const int seen = control_.Calls();
  ASSERT_TRUE(control_.WaitCalls(seen + 3));
  EXPECT_EQ(poller->Latest().cpu_pct, 33.0);
  EXPECT_TRUE(poller->Latest().valid);
}

TEST_F(HwPollerTest, RestartKeepsTheLastReadingUntilANewOne) {
  auto poller = MakePoller(1);
  control_.cpu_pct = 20.0;
  poller->Start();
  ASSERT_TRUE(control_.WaitCalls(1));
  poller->Stop();
  EXPECT_EQ(poller->Latest().cpu_pct, 20.0);
  control_.succeed = false;
  poller->Start();
  ASSERT_TRUE(control_.WaitCalls(control_.Calls() + 2));
  EXPECT_EQ(poller->Latest().cpu_pct, 20.0);
  control_.cpu_pct = 60.0;
  control_.succeed = true;
  ASSERT_TRUE(control_.WaitCalls(control_.Calls() + 2));
  EXPECT_EQ(poller->Latest().cpu_pct, 60.0);
}

TEST_F(HwPollerTest, RepeatedStartRunsOneThread) {
  auto poller = MakePoller(0);  // back to back
  poller->Start();
  poller->Start();
  ASSERT_TRUE(control_.WaitCalls(50));
  poller->Stop();
  poller->Stop();
  std::lock_guard lock(control_.mutex);
  EXPECT_EQ(control_.threads.size(), 1u);
}

TEST_F(HwPollerTest, StartAndStopFromManyThreadsAtOnce) {
  auto poller = MakePoller(0);
  constexpr int kThreads = 8;
  RoundBarrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      for (int i = 0; i < 100; ++i) {
        if ((i + t) % 2 == 0) {
          poller->Start();
        } else {
          poller->Stop();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  poller->Start();
  ASSERT_TRUE(control_.WaitCalls(control_.Calls() + 1));
  EXPECT_TRUE(poller->IsRunning());
}

TEST_F(HwPollerTest, DestroyingARunningPollerJoinsBeforeTheSourceGoes) {
  // Sampling back to back, a thread outliving its source would be caught by
  // the sanitizer builds as a use after free.
  auto poller = MakePoller(0);
  poller->Start();
  ASSERT_TRUE(control_.WaitCalls(10));
  poller.reset();
  const int calls = control_.Calls();
  EXPECT_EQ(control_.Calls(), calls);
}

// A poller that may rest: it samples every millisecond, and rests after
// three samples in a row that nobody read.
class RestingPollerTest : public HwPollerTest {
 protected:
  std::unique_ptr<HwPoller> MakeRestingPoller() {
    return std::make_unique<HwPoller>(std::make_unique<ScriptedSource>(control_), 1,
                                      /*rest_after=*/3);
  }
  // Waits (bounded) until the poller rests; the sample count then stands.
  static bool WaitResting(const HwPoller& poller) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (!poller.IsResting()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

TEST_F(RestingPollerTest, RestsWhenUnreadAndAReadWakesItForAFreshSample) {
  auto poller = MakeRestingPoller();
  poller->Start();
  ASSERT_TRUE(WaitResting(*poller));
  const int calls = control_.Calls();
  EXPECT_GE(calls, 3);
  control_.cpu_pct.store(42.0);
  poller->Latest();  // the last reading, and a wake-up
  ASSERT_TRUE(control_.WaitCalls(calls + 1));
  // Published after the call returns; the next read has it.
  for (int i = 0; i < 30'000 && poller->Latest().cpu_pct != 42.0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(poller->Latest().cpu_pct, 42.0);
}

TEST_F(RestingPollerTest, AHoldWakesItAndKeepsItSamplingUntilReleased) {
  auto poller = MakeRestingPoller();
  poller->Start();
  ASSERT_TRUE(WaitResting(*poller));
  const int calls = control_.Calls();
  poller->Hold();
  // Unread, it would rest again after three samples; held, it goes on.
  ASSERT_TRUE(control_.WaitCalls(calls + 10));
  poller->Release();
  EXPECT_TRUE(WaitResting(*poller));
}

TEST_F(RestingPollerTest, StopEndsARestAndStartSamplesAgain) {
  auto poller = MakeRestingPoller();
  poller->Start();
  ASSERT_TRUE(WaitResting(*poller));
  poller->Stop();  // a hang here fails the test by its time limit
  EXPECT_FALSE(poller->IsRunning());
  EXPECT_FALSE(poller->IsResting());
  const int calls = control_.Calls();
  poller->Start();
  EXPECT_TRUE(control_.WaitCalls(calls + 1));
}

TEST_F(HwPollerTest, ObserverSeesPublishedReadingsWithThisProcessShare) {
  control_.cpu_pct.store(7.0);
  auto poller = MakePoller(1);
  std::mutex mutex;
  std::condition_variable seen;
  std::vector<UtilizationSample> readings;  // guarded by mutex
  poller->OnSample([&](const UtilizationSample& reading) {
    std::lock_guard lock(mutex);
    readings.push_back(reading);
    seen.notify_all();
  });
  poller->Start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(seen.wait_for(lock, seconds(30), [&] { return readings.size() >= 3; }));
  }
  poller->Stop();
  for (const UtilizationSample& reading : readings) {
    EXPECT_TRUE(reading.valid);
    EXPECT_EQ(reading.cpu_pct, 7.0);
    EXPECT_GE(reading.process_cpu_pct, 0.0);
    EXPECT_LE(reading.process_cpu_pct, 100.0);
  }
}

// A source whose every reading carries one number n, the count of its calls,
// in all three figures and in the timestamp's ticks: a reading mixed from
// two publications shows unequal fields.
class CountingSource final : public IUtilizationSource {
 public:
  bool Sample(UtilizationSample& out) override {
    const std::int64_t n = ++calls_;
    out.cpu_pct = out.igpu_pct = out.dgpu_pct = static_cast<double>(n);
    out.timestamp = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(n));
    out.valid = true;
    return true;
  }

 private:
  std::int64_t calls_ = 0;  // polling thread only
};

// The number a reading carries, or -1 when its fields disagree.
std::int64_t NumberOf(const UtilizationSample& s) {
  const double n = s.cpu_pct;
  const bool whole = s.igpu_pct == n && s.dgpu_pct == n &&
                     static_cast<double>(s.timestamp.time_since_epoch().count()) == n &&
                     s.valid == (n > 0);
  return whole ? static_cast<std::int64_t>(n) : -1;
}

TEST(HwPollerReadersTest, ReadersRacingThePollerSeeWholeReadingsInOrder) {
  // Back to back, the poller publishes while every reader copies; each reader
  // keeps reading until it has seen kChanges different readings, so every
  // one of them overlapped that many publications.
  HwPoller poller(std::make_unique<CountingSource>(), 0);
  constexpr int kReaders = 4;
  constexpr int kChanges = 500;
  RoundBarrier start(kReaders + 1);
  std::atomic<int> torn{0}, backwards{0}, unfinished{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      const auto deadline = std::chrono::steady_clock::now() + seconds(60);
      std::int64_t last = 0;
      int changes = 0;
      for (std::uint64_t reads = 1; changes < kChanges; ++reads) {
        const std::int64_t n = NumberOf(poller.Latest());
        if (n < 0) {
          ++torn;
        } else if (n < last) {
          ++backwards;
        } else if (n > last) {
          last = n;
          ++changes;
        }
        if (reads % 4096 == 0 && std::chrono::steady_clock::now() > deadline) {
          ++unfinished;
          return;
        }
      }
    });
  }
  poller.Start();
  start.arrive_and_wait();
  for (std::thread& reader : readers) reader.join();
  poller.Stop();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(unfinished.load(), 0);
}

// Windows has no fork(); the sanitizers cannot follow threads into a child.
#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)

TEST(HwPollerForkTest, ChildForkedWhilePublishingReadsAWholeReadingAndPollsAgain) {
  HwPoller poller(std::make_unique<CountingSource>(), 0);
  poller.Start();
  while (NumberOf(poller.Latest()) < 1) std::this_thread::yield();
  int failed_round = -1;
  for (int round = 0; round < 20 && failed_round < 0; ++round) {
    poller.LockForFork();
    const pid_t pid = ::fork();
    if (pid == 0) {
      poller.ResetInChildAfterFork();
      const std::int64_t inherited = NumberOf(poller.Latest());
      bool ok = inherited >= 1 && !poller.IsRunning();
      if (ok) {
        poller.Start();
        const auto deadline = std::chrono::steady_clock::now() + seconds(30);
        while (NumberOf(poller.Latest()) <= inherited &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        ok = NumberOf(poller.Latest()) > inherited;
        poller.Stop();
      }
      ::_exit(ok ? 0 : 1);
    }
    poller.UnlockInParentAfterFork();
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      failed_round = round;
    }
  }
  poller.Stop();
  EXPECT_EQ(failed_round, -1);
}

#endif

TEST(HwPollerNoSourceTest, RunsButNeverPublishes) {
  HwPoller poller(nullptr, 1);
  poller.Start();
  EXPECT_TRUE(poller.IsRunning());
  poller.Stop();
  EXPECT_FALSE(poller.Latest().valid);
}

}  // namespace
}  // namespace idlewick
