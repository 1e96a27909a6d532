#include "core/spin_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace idlewick {
namespace {

using std::chrono::microseconds;

class SpinWaitTest : public ::testing::TestWithParam<Spinner> {
 protected:
  void SetUp() override {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: nothing spins";
    // Other tests in this process may have left this kind backing off: one
    // spin that sees its event at once ends that.
    for (int i = 0; i < 1000 && !SpinUntil(GetParam(), [] { return true; }); ++i) {
    }
  }
};

TEST_P(SpinWaitTest, SeesAnEventThatComesWithinTheBudget) {
  int looks = 0;
  EXPECT_TRUE(SpinUntil(
      GetParam(), [&] { return ++looks == 100; }, std::chrono::seconds(30)));
  EXPECT_EQ(looks, 100);
}

TEST_P(SpinWaitTest, AZeroBudgetDoesNotLook) {
  int looks = 0;
  EXPECT_FALSE(SpinUntil(
      GetParam(), [&] { return ++looks > 0; }, microseconds(0)));
  EXPECT_EQ(looks, 0);
}

TEST_P(SpinWaitTest, BacksOffAfterASpinThatSawNothingUntilOneSeesItsEvent) {
  const Spinner who = GetParam();
  int looks = 0;
  const auto never = [&] {
    ++looks;
    return false;
  };
  EXPECT_FALSE(SpinUntil(who, never, microseconds(200)));
  EXPECT_GT(looks, 0);
  // The next call parks at once, without looking.
  looks = 0;
  EXPECT_FALSE(SpinUntil(who, never));
  EXPECT_EQ(looks, 0);
  // The back-off runs out; a spin that sees its event at once ends it.
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) seen = SpinUntil(who, [] { return true; });
  ASSERT_TRUE(seen);
  looks = 0;
  EXPECT_TRUE(SpinUntil(
      who, [&] { return ++looks == 10; }, std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpinWaitTest, ::testing::Values(Spinner::kWorker, Spinner::kWaiter),
                         [](const ::testing::TestParamInfo<Spinner>& info) {
                           return info.param == Spinner::kWorker ? "Worker" : "Waiter";
                         });

}  // namespace
}  // namespace idlewick
