// The platform calls behind owner first: a thread lowered to the idle
// priority reads back as such (and its creator does not), and the time since
// a person's last input is known exactly where the platform tells it.
#include <gtest/gtest.h>

#include <thread>

#include "hw/thread_priority.h"
#include "hw/user_input.h"

namespace idlewick {
namespace {

TEST(ThreadPriorityTest, LoweringOneThreadLeavesItsCreatorAlone) {
  bool lowered = false;
  bool reads_idle = false;
  std::thread([&] {
    lowered = LowerCurrentThreadToIdle();
    reads_idle = CurrentThreadIsIdlePriority();
  }).join();
  EXPECT_TRUE(lowered);
  EXPECT_TRUE(reads_idle);
  EXPECT_FALSE(CurrentThreadIsIdlePriority());
}

TEST(UserInputTest, KnownOnWindowsOnly) {
  const auto seconds = SecondsSinceUserInput();
#if defined(_WIN32)
  ASSERT_TRUE(seconds.has_value());
  EXPECT_GE(*seconds, 0.0);
#else
  EXPECT_FALSE(seconds.has_value());
#endif
}

}  // namespace
}  // namespace idlewick
