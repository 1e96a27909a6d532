#include "core/fork_guard.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "core/scheduler.h"
#include "core/spin_wait.h"

namespace idlewick {
namespace {

// Every live scheduler.
struct Registry {
  // Taken briefly by Register and Unregister, and from Prepare until Parent
  // or Child, so that no scheduler is added or torn down mid-fork. Never
  // held while waiting for anything else (the interpreter lock included).
  std::mutex mutex;
  std::vector<Scheduler*> schedulers;  // guarded by mutex
};

// Never destroyed: a fork or a scheduler's destruction during static
// destruction still finds it.
Registry& Live() {
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace

void ForkGuard::Register(Scheduler* scheduler) {
#if !defined(_WIN32)
  static std::once_flag once;
  std::call_once(once, [] {
    if (pthread_atfork(&Prepare, &Parent, &Child) != 0) throw std::bad_alloc();
  });
#endif
  Registry& live = Live();
  std::lock_guard lock(live.mutex);
  live.schedulers.push_back(scheduler);
}

void ForkGuard::Unregister(Scheduler* scheduler) noexcept {
  Registry& live = Live();
  std::lock_guard lock(live.mutex);
  std::erase(live.schedulers, scheduler);
}

void ForkGuard::Prepare() noexcept {
  Registry& live = Live();
  live.mutex.lock();
  for (Scheduler* scheduler : live.schedulers) scheduler->LockForFork();
}

void ForkGuard::Parent() noexcept {
  Registry& live = Live();
  for (auto it = live.schedulers.rbegin(); it != live.schedulers.rend(); ++it) {
    (*it)->UnlockInParentAfterFork();
  }
  live.mutex.unlock();
}

// Only the forking thread exists here; nothing may allocate.
void ForkGuard::Child() noexcept {
  Registry& live = Live();
  for (Scheduler* scheduler : live.schedulers) scheduler->ResetInChildAfterFork();
  ResetSpinTurnsInChild();
  new (&live.mutex) std::mutex();
}

}  // namespace idlewick
