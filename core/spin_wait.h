// SpinUntil: a short, bounded spin before a thread parks.
//
// A thread parked on a futex and woken on an idle processor pays that
// processor's wake-up before it runs: tens of microseconds on a virtual
// machine, longer than a short task takes. So a thread that has just worked,
// and expects the next thing it waits for within that time (the result of a
// task it has just queued, the next task of a caller that is feeding it),
// first watches for it for about as long as a park and wake-up cost. Waiting
// that long and then parking costs at most about twice the ideal either way;
// an idle thread never spins, as only code that has just seen work calls
// this.
//
// Spinners are rationed across the process, workers and waiters apart: at
// most one fewer of each than the machine has hardware threads spin at a
// time, so that spinners of one kind never take the last processor from the
// threads whose work they wait for, and a worker watching for a caller's
// next task and that caller watching for its result can both spin. On one
// processor nothing spins. A call that finds no free turn returns at once.
//
// Spinning also stops while other programs keep the processors busy
// (SetSpinningWelcome, fed from the poller's samples): a spinner would then
// take a processor that the thread it waits for needs, and parking costs
// little, as busy processors are not asleep.
//
// Thread-safe; allocation-free; never blocks.
#ifndef IDLEWICK_CORE_SPIN_WAIT_H_
#define IDLEWICK_CORE_SPIN_WAIT_H_

#include <chrono>

namespace idlewick {

// About what waking a parked thread on an idle processor of a small virtual
// machine costs.
inline constexpr std::chrono::microseconds kSpinBudget{50};

// Whose turn a spin takes: each kind has its own.
enum class Spinner { kWorker, kWaiter };

namespace spin_internal {
// Takes one of the process's turns for `who`; false when none is free, while
// spinning is not welcome, or on a machine with one hardware thread.
bool TryTakeTurn(Spinner who) noexcept;
void ReturnTurn(Spinner who) noexcept;
// Tells the processor that this is a spin loop (a pause instruction).
void Relax() noexcept;
}  // namespace spin_internal

// In the child of fork(), where no spinner of the parent exists: gives their
// turns back. Allocation-free.
void ResetSpinTurnsInChild() noexcept;

// Whether spinning is welcome now (it is until told otherwise): false while
// other programs keep the processors busy.
void SetSpinningWelcome(bool welcome) noexcept;
// Sets it from the share of all processors' time (0..100) that other
// programs used lately: welcome while that comes to at most half a
// processor short of all but one, which leaves room for a spinner and the
// thread it waits for.
void WelcomeSpinningUnlessBusy(double others_pct) noexcept;

// With one of `who`'s turns, calls `ready` until it returns true (then
// returns true) or `budget` has passed (then returns false). `ready` must be
// cheap and must not block: typically one atomic load. Returns false at once
// when no turn is free, or for a budget of zero.
template <typename Ready>
bool SpinUntil(Spinner who, Ready&& ready, std::chrono::nanoseconds budget = kSpinBudget) {
  using Clock = std::chrono::steady_clock;
  if (budget <= std::chrono::nanoseconds::zero() || !spin_internal::TryTakeTurn(who)) {
    return false;
  }
  bool seen = false;
  const auto deadline = Clock::now() + budget;
  // The clock is read every 64 looks: reading it costs more than a look.
  for (unsigned looks = 1;; ++looks) {
    if (ready()) {
      seen = true;
      break;
    }
    spin_internal::Relax();
    if (looks % 64 == 0 && Clock::now() >= deadline) break;
  }
  spin_internal::ReturnTurn(who);
  return seen;
}

}  // namespace idlewick

#endif  // IDLEWICK_CORE_SPIN_WAIT_H_
