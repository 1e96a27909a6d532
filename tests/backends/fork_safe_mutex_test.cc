#include "backends/fork_safe_mutex.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "backends/task_settings_table.h"

namespace idlewick::backends {
namespace {

using namespace std::chrono_literals;

// Settings whose copy blocks until the test lets it go: a thread reading the
// table's defaults then holds the table's lock as long as the test wants.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool copying = false;
  bool open = false;
};

struct SlowSettings {
  SlowSettings() = default;
  explicit SlowSettings(Gate* g) : gate(g) {}
  SlowSettings(const SlowSettings& other) : gate(other.gate), value(other.value) {
    if (gate == nullptr) return;
    std::unique_lock lock(gate->mutex);
    gate->copying = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
  }
  SlowSettings& operator=(const SlowSettings&) = default;

  Gate* gate = nullptr;
  int value = 0;
};

// Forks on a thread of its own while another thread holds the table's lock,
// and reports how the child's use of the table ended.
TEST(ForkSafeMutexTest, AForkWhileAnotherThreadHoldsATableLeavesTheChildATableThatWorks) {
  TaskSettingsTable<SlowSettings> table;
  Gate gate;
  table.SetDefaults(SlowSettings(&gate));  // a move, and the copy below blocks
  std::thread holder([&] { (void)table.Defaults(); });
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, 30s, [&] { return gate.copying; }));
  }

  std::promise<void> fork_returned;
  auto forked = std::async(std::launch::async, [&]() -> int {
    const pid_t child = fork();
    if (child == 0) {
      alarm(20);  // a lock left held in the child ends it here
      SlowSettings plain;
      plain.value = 7;
      table.Put(1, plain);
      _exit(table.Take(1).value == 7 ? 0 : 1);
    }
    fork_returned.set_value();
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  });
  // A fork that waits for the holder cannot return before it lets go, so
  // this wait runs out; one that does not wait returns at once, while the
  // lock is held.
  const bool forked_while_held =
      fork_returned.get_future().wait_for(2s) == std::future_status::ready;
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  holder.join();
  EXPECT_FALSE(forked_while_held) << "fork() did not wait for the table's lock";
  EXPECT_EQ(forked.get(), 0) << "the child could not use the table (100 + signal if it hung)";
}

TEST(ForkSafeMutexTest, MutexesComeAndGoAroundForks) {
  auto first = std::make_unique<ForkSafeMutex>();
  {
    ForkSafeMutex second;
    std::lock_guard lock(second);
  }
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);
    ForkSafeMutex third;
    first->lock();
    first->unlock();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  first.reset();
}

}  // namespace
}  // namespace idlewick::backends
