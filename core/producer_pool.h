// ProducerPool: the producers through which threads enqueue into one lane.
//
// A lane (a moodycamel::ConcurrentQueue) keeps every producer it ever had,
// and each dequeue, including the worker's check for an empty lane, walks
// them. A producer per thread would make every thread that ever enqueued,
// or every thread alive at some moment, a lasting cost for the worker. So a
// lane has at most kProducers producers, made on first use, and a thread
// borrows one for the length of a single enqueue.
//
// Each thread has a home index, handed out round robin at its first enqueue
// into any lane and used in every lane, and always borrows the producer at
// that index. Threads alive at once thus spread evenly over the producers,
// and all of one thread's tasks in a lane go through one producer, which the
// lane serves in order: a thread's tasks in one lane are served in the order
// it enqueued them.
//
// Cost of an enqueue: one atomic exchange to borrow the home producer and one
// store to give it back, around the lane's own lock-free enqueue; no mutex.
// The flag is in effect a spin lock per producer, shared by the threads of
// one home index: a thread waits only while another thread of its home is
// in an enqueue at that same instant (which takes more than kProducers
// threads that have enqueued), or while fork() is being prepared. It spins
// briefly, then yields until the producer is free. A holder waits for
// nothing but the allocator, so the wait is as short as an enqueue unless
// the holder is preempted in the middle of one. Moving on to a free
// producer would avoid even that, but would spread a thread's tasks over
// several producers and lose their order.
//
// Threads: Enqueue from any thread. LockForFork, UnlockAfterFork from the
// fork handlers only. Nothing here is thread-local beyond one integer per
// thread, so thread exit costs nothing and leaves nothing behind. This one
// path serves every platform, Windows included.
//
// Ownership: borrows the lane, which must outlive the pool (a producer token
// writes into its lane when it is destroyed).
#ifndef IDLEWICK_CORE_PRODUCER_POOL_H_
#define IDLEWICK_CORE_PRODUCER_POOL_H_

#include <concurrentqueue/concurrentqueue.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>

#include "core/task.h"

namespace idlewick {

class ProducerPool {
 public:
  // Enough that a few threads enqueueing at once rarely share one; few
  // enough that walking them all costs a dequeue little. A power of two.
  static constexpr std::size_t kProducers = 8;

  explicit ProducerPool(moodycamel::ConcurrentQueue<Task>& lane) noexcept : lane_(lane) {}
  ProducerPool(const ProducerPool&) = delete;
  ProducerPool& operator=(const ProducerPool&) = delete;

  // Moves `task` into the lane through the calling thread's home producer.
  // False, with `task` left as it was, when the lane or the producer cannot
  // allocate. Thread-safe; see above for when it waits.
  bool Enqueue(Task&& task);

  // Takes every producer, waiting for the enqueues in progress, so that a
  // child of fork() inherits the lane between enqueues. Enqueues that start
  // meanwhile wait. Allocation-free.
  void LockForFork() noexcept;
  // Gives them all back; in the parent and in the child alike, since the
  // forking thread took them all.
  void UnlockAfterFork() noexcept;

 private:
  // One cache line each, so that threads borrowing different producers do
  // not slow each other down.
  struct alignas(64) Producer {
    // Set by the borrower with an acquire exchange and cleared with a
    // release store: the next borrower sees everything the last one did to
    // the token and the lane's producer, like a lock would.
    std::atomic<bool> busy{false};
    // Made by the first borrower; touched only by whoever holds `busy`.
    std::optional<moodycamel::ProducerToken> token;
  };

  // Spins, then yields, until it has set `producer.busy`.
  static void Take(Producer& producer) noexcept;

  moodycamel::ConcurrentQueue<Task>& lane_;
  std::array<Producer, kProducers> producers_;
};

}  // namespace idlewick

#endif  // IDLEWICK_CORE_PRODUCER_POOL_H_
