#include "core/spin_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace idlewick {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

class SpinWaitTest : public ::testing::TestWithParam<Spinner> {
 protected:
  void SetUp() override {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: nothing spins";
    SetSpinningWelcome(true);
    spin_internal::ForgetProcessors();
  }
  void TearDown() override {
    SetSpinningWelcome(true);
    spin_internal::ForgetProcessors();
  }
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
  // This thread has just noted its processor for `who`, where the other kind
  // would not spin: forget it, so that only the turns count.
  spin_internal::ForgetProcessors();
  EXPECT_TRUE(SpinUntil(
      other, [&] { return ++looks > 0; }, seconds(30)));
  release.store(true);
  for (std::thread& holder : holders) holder.join();
}

#if defined(__linux__)
// Keeps the calling thread on one processor until destroyed, then lets it run
// where it could before.
class Pinned {
 public:
  Pinned() { valid_ = pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) == 0; }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() {
    if (valid_) pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
  }

  // Up to two processors this thread may run on.
  std::vector<int> TwoAllowed() const {
    std::vector<int> found;
    for (int i = 0; valid_ && i < CPU_SETSIZE && found.size() < 2; ++i) {
      if (CPU_ISSET(i, &before_)) found.push_back(i);
    }
    return found;
  }

  // Moves this thread to `processor`; true once it runs there.
  static bool To(int processor) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
           sched_getcpu() == processor;
  }

 private:
  cpu_set_t before_{};
  bool valid_ = false;
};

enum class OtherKindWaited { kNowhereYet, kOnThisProcessor, kOnAnotherProcessor };

struct WhereCase {
  const char* name;
  OtherKindWaited other;
  bool welcome;
  bool spins;
};

constexpr WhereCase kWhereCases[] = {
    {"the other kind waited here", OtherKindWaited::kOnThisProcessor, true, false},
    {"the other kind waited here, unwelcome", OtherKindWaited::kOnThisProcessor, false, false},
    {"the other kind waited elsewhere", OtherKindWaited::kOnAnotherProcessor, true, true},
    {"the other kind waited elsewhere, unwelcome", OtherKindWaited::kOnAnotherProcessor, false,
     true},
    {"not known where the other kind waits", OtherKindWaited::kNowhereYet, true, true},
    {"not known where the other kind waits, unwelcome", OtherKindWaited::kNowhereYet, false, false},
};

// A spinner never spins on the processor where the other kind last waited;
// across processors it spins even while other programs keep the processors
// busy; only where that processor is not known does the load decide.
TEST_P(SpinWaitTest, SpinsOnlyWhereTheOtherKindDidNotWait) {
  Pinned pinned;
  const std::vector<int> processors = pinned.TwoAllowed();
  if (processors.size() < 2) GTEST_SKIP() << "fewer than two processors to run on";
  const Spinner who = GetParam();
  const Spinner other = who == Spinner::kWorker ? Spinner::kWaiter : Spinner::kWorker;
  for (const WhereCase& c : kWhereCases) {
    SCOPED_TRACE(c.name);
    spin_internal::ForgetProcessors();
    SetSpinningWelcome(true);
    if (c.other != OtherKindWaited::kNowhereYet) {
      ASSERT_TRUE(Pinned::To(processors[0]));
      ASSERT_TRUE(SpinUntil(
          other, [] { return true; }, seconds(30)));
    }
    ASSERT_TRUE(Pinned::To(c.other == OtherKindWaited::kOnAnotherProcessor ? processors[1]
                                                                           : processors[0]));
    SetSpinningWelcome(c.welcome);
    int looks = 0;
    EXPECT_EQ(SpinUntil(
                  who, [&] { return ++looks > 0; }, seconds(30)),
              c.spins);
    EXPECT_EQ(looks, c.spins ? 1 : 0);
  }
}
#endif  // __linux__

INSTANTIATE_TEST_SUITE_P(Kinds, SpinWaitTest, ::testing::Values(Spinner::kWorker, Spinner::kWaiter),
                         [](const ::testing::TestParamInfo<Spinner>& info) {
                           return info.param == Spinner::kWorker ? "Worker" : "Waiter";
                         });

}  // namespace
}  // namespace idlewick
