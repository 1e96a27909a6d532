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
// A spin pays only where the thread it waits for runs on another processor.
// On the spinner's own processor that thread cannot run until the spin ends;
// and a caller and the worker serving it that share a processor need no
// spin: the woken worker preempts the caller, runs the task and parks, and
// the caller finds the result stored. So each kind of spinner notes the
// processor it came to wait on, and a spinner does not spin on the processor
// where the last spinner of the other kind waited (the worker serving it,
// or the caller it serves). The kernel wakes a thread where it ran before,
// so that note is seldom stale; a wrong one costs one park or one spin, and
// the next wait notes afresh.
//
// Across processors the spin is worth it even while other programs keep the
// processors busy. There each hand-off without it wakes a thread on a
// processor that runs another program and switches to and from that program
// on both sides: on a small virtual machine, a round trip of ten times as
// long that also takes more processor time than the spin of a few
// microseconds that replaces it. Only where the processor of the
// other kind is not known (a platform that does not say, or no spinner of
// that kind yet) does spinning stop while other programs keep the
// processors busy (SetSpinningWelcome, fed from the poller's samples).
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
// Notes the processor `who` waits on and takes one of the process's turns for
// it; false when the other kind last waited on this processor, when none is
// free, while spinning is not welcome and the other kind's processor is not
// known, or on a machine with one hardware thread.
bool TryTakeTurn(Spinner who) noexcept;
// Forgets where each kind last waited, as in a fresh process.
void ForgetProcessors() noexcept;
void ReturnTurn(Spinner who) noexcept;
// Tells the processor that this is a spin loop (a pause instruction).
void Relax() noexcept;
}  // namespace spin_internal

// In the child of fork(), where no spinner of the parent exists: gives their
// turns back and forgets where they waited. Allocation-free.
void ResetSpinTurnsInChild() noexcept;

// Whether spinning is welcome now (it is until told otherwise): false while
// other programs keep the processors busy. Heeded only where the processor
// of the other kind is not known (see above).
void SetSpinningWelcome(bool welcome) noexcept;
// Sets it from the share of all processors' time (0..100) that other
// programs used lately: welcome while that comes to at most half a
// processor short of all but one, which leaves room for a spinner and the
// thread it waits for.
void WelcomeSpinningUnlessBusy(double others_pct) noexcept;

// With one of `who`'s turns, calls `ready` until it returns true (then
// returns true) or `budget` has passed (then returns false). `ready` must be
// cheap and must not block: typically one atomic load. Returns false at once
// when spinning does not pay (see above), when no turn is free, or for a
// budget of zero.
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
