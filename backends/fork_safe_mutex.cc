#include "backends/fork_safe_mutex.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <new>
#include <system_error>

namespace idlewick::backends {

// Every live ForkSafeMutex, in a list threaded through them, so that
// registering allocates nothing.
struct ForkSafeMutexRegistry {
  // Taken briefly by each constructor and destructor, and from the prepare
  // handler until the parent's or the child's, so that no mutex comes or
  // goes mid-fork. Taken before any listed mutex, never after one.
  std::mutex mutex;
  ForkSafeMutex* first = nullptr;  // guarded by mutex

  static ForkSafeMutexRegistry& Live() {
    // Never destroyed: a fork during static destruction still finds it.
    static auto* registry = new ForkSafeMutexRegistry();
    return *registry;
  }

#if !defined(_WIN32)
  // Waits for every holder to let go; holders wait for nothing.
  static void Prepare() noexcept {
    ForkSafeMutexRegistry& live = Live();
    live.mutex.lock();
    for (ForkSafeMutex* m = live.first; m != nullptr; m = m->next_) m->mutex_.lock();
  }
  static void Parent() noexcept {
    ForkSafeMutexRegistry& live = Live();
    for (ForkSafeMutex* m = live.first; m != nullptr; m = m->next_) m->mutex_.unlock();
    live.mutex.unlock();
  }
  // Only the forking thread exists here: each lock is made anew rather than
  // unlocked, as a mutex's owner is not carried into the child.
  static void Child() noexcept {
    ForkSafeMutexRegistry& live = Live();
    for (ForkSafeMutex* m = live.first; m != nullptr; m = m->next_) {
      new (&m->mutex_) std::mutex();
    }
    new (&live.mutex) std::mutex();
  }
#endif
};

ForkSafeMutex::ForkSafeMutex() {
#if !defined(_WIN32)
  static const int installed = pthread_atfork(&ForkSafeMutexRegistry::Prepare,
                                              &ForkSafeMutexRegistry::Parent,
                                              &ForkSafeMutexRegistry::Child);
  if (installed != 0) {
    throw std::system_error(installed, std::generic_category(), "pthread_atfork");
  }
#endif
  ForkSafeMutexRegistry& live = ForkSafeMutexRegistry::Live();
  std::lock_guard lock(live.mutex);
  next_ = live.first;
  if (next_ != nullptr) next_->previous_ = this;
  live.first = this;
}

ForkSafeMutex::~ForkSafeMutex() {
  ForkSafeMutexRegistry& live = ForkSafeMutexRegistry::Live();
  std::lock_guard lock(live.mutex);
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    live.first = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
}

}  // namespace idlewick::backends
