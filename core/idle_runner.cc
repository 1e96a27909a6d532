#include "core/idle_runner.h"

#include <utility>

#include "hw/thread_name.h"
#include "hw/thread_priority.h"

namespace idlewick {

IdleRunner::IdleRunner(std::string name) : name_(std::move(name)) {}

IdleRunner::~IdleRunner() { Stop(); }

void IdleRunner::Stop() noexcept {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
  quit_ = false;  // the thread is gone: no lock needed
}

bool IdleRunner::Start() noexcept {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread(&IdleRunner::Loop, this);
  } catch (...) {
    return false;
  }
  return true;
}

void IdleRunner::Run(const std::function<void()>& job) {
  std::unique_lock lock(mutex_);
  job_ = &job;
  changed_.notify_all();
  changed_.wait(lock, [&] { return job_ == nullptr; });
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void IdleRunner::Loop() {
  NameCurrentThread(name_.c_str());
  // Best effort: a system that refuses still gets the work done, at the
  // priority it allows.
  LowerCurrentThreadToIdle();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return job_ != nullptr || quit_; });
    if (job_ == nullptr) return;
    // The owner leaves job_ alone until it is cleared below.
    const std::function<void()>& job = *job_;
    lock.unlock();
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    error_ = std::move(error);
    job_ = nullptr;
    changed_.notify_all();
  }
}

}  // namespace idlewick
