#include "core/spin_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace idlewick {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

class SpinWaitTest : public ::testing::TestWithParam<Spinner> {
 protected:
  void SetUp() override {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: nothing spins";
    SetSpinningWelcome(true);
  }
  void TearDown() override { SetSpinningWelcome(true); }
};

TEST_P(SpinWaitTest, SeesAnEventThatComesWithinTheBudget) {
  int looks = 0;
  EXPECT_TRUE(SpinUntil(
      GetParam(), [&] { return ++looks == 100; }, seconds(30)));
  EXPECT_EQ(looks, 100);
}

TEST_P(SpinWaitTest, GivesUpWhenTheBudgetIsSpent) {
  int looks = 0;
  EXPECT_FALSE(SpinUntil(
      GetParam(),
      [&] {
        ++looks;
        return false;
      },
      microseconds(200)));
  EXPECT_GT(looks, 0);
}

TEST_P(SpinWaitTest, DoesNotLookWithAZeroBudgetOrWhileUnwelcome) {
  int looks = 0;
  const auto look = [&] { return ++looks > 0; };
  EXPECT_FALSE(SpinUntil(GetParam(), look, microseconds(0)));
  SetSpinningWelcome(false);
  EXPECT_FALSE(SpinUntil(GetParam(), look, seconds(30)));
  EXPECT_EQ(looks, 0);
  SetSpinningWelcome(true);
  EXPECT_TRUE(SpinUntil(GetParam(), look, seconds(30)));
}

// One fewer spinner of a kind than processors: with every turn taken by
// spinners that wait for the test, another spinner of that kind does not
// look, while one of the other kind still may.
TEST_P(SpinWaitTest, TurnsAreRationedPerKind) {
  const Spinner who = GetParam();
  const unsigned turns = std::thread::hardware_concurrency() - 1;
  std::atomic<unsigned> spinning{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> holders;
  for (unsigned i = 0; i < turns; ++i) {
    holders.emplace_back([&] {
      bool counted = false;
      SpinUntil(
          who,
          [&] {
            if (!counted) spinning.fetch_add(1);
            counted = true;
            return release.load();
          },
          seconds(30));
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (spinning.load() < turns && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(spinning.load(), turns);
  int looks = 0;
  EXPECT_FALSE(SpinUntil(
      who, [&] { return ++looks > 0; }, seconds(30)));
  EXPECT_EQ(looks, 0);
  const Spinner other = who == Spinner::kWorker ? Spinner::kWaiter : Spinner::kWorker;
  EXPECT_TRUE(SpinUntil(
      other, [&] { return ++looks > 0; }, seconds(30)));
  release.store(true);
  for (std::thread& holder : holders) holder.join();
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpinWaitTest, ::testing::Values(Spinner::kWorker, Spinner::kWaiter),
                         [](const ::testing::TestParamInfo<Spinner>& info) {
                           return info.param == Spinner::kWorker ? "Worker" : "Waiter";
                         });

}  // namespace
}  // namespace idlewick
