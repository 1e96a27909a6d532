#include "core/producer_pool.h"

#include <thread>
#include <type_traits>
#include <utility>

#include "core/spin_wait.h"

namespace idlewick {
namespace {

static_assert((ProducerPool::kProducers & (ProducerPool::kProducers - 1)) == 0,
              "kProducers must be a power of two");
// Enqueue gives its producer back without a guard, which relies on this.
static_assert(std::is_nothrow_move_constructible_v<Task>);

// Spins before a waiting borrower yields: about as long as an enqueue
// takes, so a holder that is running has normally finished by then.
constexpr int kSpinsBeforeYield = 64;

// Hands out home indices round robin. Relaxed: only the spread matters.
std::atomic<std::size_t> next_home{0};

// The calling thread's home index plus one; 0 until its first enqueue.
// Constant-initialised and trivially destructible, so a thread pays nothing
// for it at exit.
thread_local std::size_t home_plus_one = 0;

std::size_t HomeIndex() noexcept {
  if (home_plus_one == 0) {
    home_plus_one =
        next_home.fetch_add(1, std::memory_order_relaxed) % ProducerPool::kProducers + 1;
  }
  return home_plus_one - 1;
}

}  // namespace

void ProducerPool::Take(Producer& producer) noexcept {
  int spins = 0;
  // Test and test-and-set: a waiter reads the flag until it looks free, so
  // that waiting does not take the cache line from the holder.
  while (producer.busy.exchange(true, std::memory_order_acquire)) {
    while (producer.busy.load(std::memory_order_relaxed)) {
      if (spins < kSpinsBeforeYield) {
        ++spins;
        spin_internal::Relax();
      } else {
        // The holder is not running (or fork() is being prepared): let it.
        std::this_thread::yield();
      }
    }
  }
}

bool ProducerPool::Enqueue(Task&& task) {
  Producer& producer = producers_[HomeIndex()];
  Take(producer);
  // Neither call throws: the lane allocates through malloc and reports
  // failure, and a Task moves without throwing. So the flag is always
  // given back below.
  if (!producer.token.has_value()) producer.token.emplace(lane_);
  bool queued = false;
  if (producer.token->valid()) {
    queued = lane_.enqueue(*producer.token, std::move(task));
  } else {
    producer.token.reset();  // the lane had no memory for it: try again next time
  }
  producer.busy.store(false, std::memory_order_release);
  return queued;
}

void ProducerPool::LockForFork() noexcept {
  for (Producer& producer : producers_) Take(producer);
}

void ProducerPool::UnlockAfterFork() noexcept {
  for (Producer& producer : producers_) producer.busy.store(false, std::memory_order_release);
}

}  // namespace idlewick
