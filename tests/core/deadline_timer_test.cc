// The deadline timer on its own: entries expire in deadline order once it
// is started, a withdrawn entry never expires, and a stop keeps what is
// pending for the next start. Each test waits for the callback it expects
// and judges the others by their order against it.
#include "core/deadline_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace idlewick {
namespace {

using Clock = DeadlineTimer::Clock;
using std::chrono::milliseconds;

class DeadlineTimerTest : public ::testing::Test {
 protected:
  // Waits until `count` entries have expired; false after a generous bound.
  bool WaitExpired(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return expired_.size() >= count; });
  }
  std::vector<std::uint64_t> Expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

  std::mutex mutex_;  // guards expired_; the timer's thread and the test share it
  std::condition_variable changed_;
  std::vector<std::uint64_t> expired_;
  DeadlineTimer timer_{[this](std::uint64_t id) {
    std::lock_guard lock(mutex_);
    expired_.push_back(id);
    changed_.notify_all();
  }};
};

TEST_F(DeadlineTimerTest, ExpiresInDeadlineOrderAndNeverAWithdrawnEntry) {
  // Before the start, so that no entry can expire before its withdrawal
  // however slow this thread is.
  const Clock::time_point now = Clock::now();
  timer_.Add(now + milliseconds(30), 3);
  timer_.Add(now + milliseconds(10), 1);  // earlier than the one waited for
  timer_.Add(now + milliseconds(20), 2);
  timer_.Withdraw(now + milliseconds(20), 2);
  timer_.Withdraw(now + milliseconds(20), 99);  // never added: nothing happens
  timer_.Start();
  ASSERT_TRUE(WaitExpired(2));
  EXPECT_EQ(Expired(), (std::vector<std::uint64_t>{1, 3}));
}

TEST_F(DeadlineTimerTest, EntriesWaitForStartAndOutliveAStop) {
  timer_.Add(Clock::now(), 1);  // due at once, but not started
  timer_.Start();
  ASSERT_TRUE(WaitExpired(1));
  timer_.Stop();
  timer_.Add(Clock::now(), 2);
  timer_.Add(Clock::now() + milliseconds(10), 3);
  timer_.Start();
  ASSERT_TRUE(WaitExpired(3));
  EXPECT_EQ(Expired(), (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace idlewick
