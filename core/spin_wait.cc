#include "core/spin_wait.h"

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace idlewick::spin_internal {
namespace {

// Turns of each kind: one fewer than the hardware threads (0 when unknown).
int TurnsEach() noexcept {
  static const int turns = [] {
    const unsigned threads = std::thread::hardware_concurrency();
    return threads > 1 ? static_cast<int>(threads) - 1 : 0;
  }();
  return turns;
}

// Each kind's turns in use and back-off, a cache line apart from the other
// kind's. Relaxed: they only ration spinning and nothing is published through
// them; a race between spinners costs at most one spin more or less.
struct alignas(64) Turns {
  std::atomic<int> taken{0};
  std::atomic<int> skip{0};     // calls left to park at once
  std::atomic<int> backoff{0};  // the last back-off: 0, 1, 3, 7, ... kMaxBackoff
};
constexpr int kMaxBackoff = 255;
Turns turns[2];

Turns& TurnsOf(Spinner who) { return turns[who == Spinner::kWorker ? 0 : 1]; }

}  // namespace

bool TryTakeTurn(Spinner who) noexcept {
  Turns& turns = TurnsOf(who);
  if (turns.skip.load(std::memory_order_relaxed) > 0) {
    turns.skip.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  std::atomic<int>& taken = turns.taken;
  int now = taken.load(std::memory_order_relaxed);
  do {
    if (now >= TurnsEach()) return false;
  } while (!taken.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void ReturnTurn(Spinner who, bool paid) noexcept {
  Turns& turns = TurnsOf(who);
  turns.taken.fetch_sub(1, std::memory_order_relaxed);
  if (paid) {
    turns.backoff.store(0, std::memory_order_relaxed);
    return;
  }
  const int backoff = std::min(2 * turns.backoff.load(std::memory_order_relaxed) + 1, kMaxBackoff);
  turns.backoff.store(backoff, std::memory_order_relaxed);
  turns.skip.store(backoff, std::memory_order_relaxed);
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

void ResetSpinTurnsInChild() noexcept {
  for (spin_internal::Turns& kind : spin_internal::turns) {
    kind.taken.store(0, std::memory_order_relaxed);
  }
}

}  // namespace idlewick
