#include "core/spin_wait.h"

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace idlewick::spin_internal {
namespace {

// The hardware threads, asked once (each answer reads a file under /sys);
// 0 until then. Not a function-local static: a fork() while another thread
// is inside that static's guarded first initialisation would leave the
// child, where that thread does not exist, waiting on the guard for ever.
// Relaxed: threads that race to ask store the same answer.
std::atomic<int> hardware_threads{0};

// At least 1.
int Processors() noexcept {
  int known = hardware_threads.load(std::memory_order_relaxed);
  if (known == 0) {
    known = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    hardware_threads.store(known, std::memory_order_relaxed);
  }
  return known;
}

// Turns of each kind: one fewer than the hardware threads.
int TurnsEach() noexcept { return Processors() - 1; }

// The processor the calling thread runs on, or -1 where the platform does
// not say. On Linux a read of what the kernel keeps for the thread (rseq),
// or the vDSO: nanoseconds.
int CurrentProcessor() noexcept {
#if defined(__linux__)
  return sched_getcpu();
#else
  return -1;
#endif
}

// Each kind's turns in use and the processor a thread of that kind last came
// to wait on (-1: not known), a cache line apart from the other kind's.
// Relaxed: they only steer spinning and nothing is published through them.
struct alignas(64) Turns {
  std::atomic<int> taken{0};
  std::atomic<int> processor{-1};
};
Turns turns[2];

Turns& TurnsOf(Spinner who) { return turns[who == Spinner::kWorker ? 0 : 1]; }
Turns& OtherThan(Spinner who) { return turns[who == Spinner::kWorker ? 1 : 0]; }

// Written by the pollers a few times a second, read by every spin. Relaxed:
// a spin or two more or less around a change costs nothing.
std::atomic<bool> welcome{true};

}  // namespace

bool TryTakeTurn(Spinner who) noexcept {
  const int here = CurrentProcessor();
  std::atomic<int>& noted = TurnsOf(who).processor;
  // Written only when it changes: a caller and its worker each read the
  // other's note at every wait, and a store each time would bounce the line.
  if (noted.load(std::memory_order_relaxed) != here) {
    noted.store(here, std::memory_order_relaxed);
  }
  const int awaited = OtherThan(who).processor.load(std::memory_order_relaxed);
  if (here < 0 || awaited < 0) {
    if (!welcome.load(std::memory_order_relaxed)) return false;
  } else if (awaited == here) {
    return false;
  }
  std::atomic<int>& taken = TurnsOf(who).taken;
  int now = taken.load(std::memory_order_relaxed);
  do {
    if (now >= TurnsEach()) return false;
  } while (!taken.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void ReturnTurn(Spinner who) noexcept {
  TurnsOf(who).taken.fetch_sub(1, std::memory_order_relaxed);
}

void ForgetProcessors() noexcept {
  for (Turns& kind : turns) kind.processor.store(-1, std::memory_order_relaxed);
}

void Relax() noexcept {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace idlewick::spin_internal

namespace idlewick {

void SetSpinningWelcome(bool welcome) noexcept {
  if (spin_internal::welcome.load(std::memory_order_relaxed) != welcome) {
    spin_internal::welcome.store(welcome, std::memory_order_relaxed);
  }
}

void WelcomeSpinningUnlessBusy(double others_pct) noexcept {
  const double processors = spin_internal::Processors();
  SetSpinningWelcome(std::max(0.0, others_pct) / 100.0 * processors <= processors - 1.5);
}

void ResetSpinTurnsInChild() noexcept {
  for (spin_internal::Turns& kind : spin_internal::turns) {
    kind.taken.store(0, std::memory_order_relaxed);
  }
  spin_internal::ForgetProcessors();
}

}  // namespace idlewick
