// A backend whose timing and outcome the test controls, so that backlog,
// in-flight work, lane order and failures can be checked without sleeping.
//
// Hold() closes a gate: every later Submit signals that it entered and then
// blocks until Release(). Every switch may be flipped from the test thread
// while the worker runs.
//
// SetSteps() makes Run decode in steps, as a generating backend does: each
// step waits for the step gate (AllowSteps, or OpenSteps for all), then
// asks the TaskControl whether to stop, and if not emits that step's piece.
// A stopped task returns what it produced so far with kOk, as the contract
// asks. Before each step it waits while its device is paused
// (TaskControl::WaitWhilePaused), as a backend that runs one long task does.
// Each Submit and Run records whether its thread ran at idle priority.
#ifndef IDLEWICK_TESTS_CORE_TEST_BACKEND_H_
#define IDLEWICK_TESTS_CORE_TEST_BACKEND_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/backend.h"
#include "hw/thread_priority.h"

namespace idlewick::testing {

class TestBackend final : public IBackend {
 public:
  enum class Outcome { kEcho, kFail, kReject, kThrowStd, kThrowOther };

  explicit TestBackend(DeviceId device) : device_(device) {}

  DeviceId device() const override { return device_; }
  std::string name() const override { return "test"; }

  TaskResult Submit(const Task& task) override {
    {
      std::unique_lock lock(mutex_);
      ++entered_;
      submitted_ids_.push_back(task.id);
      submit_threads_.push_back(std::this_thread::get_id());
      idle_priorities_.push_back(CurrentThreadIsIdlePriority());
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    switch (outcome_.load()) {
      case Outcome::kThrowStd:
        throw std::runtime_error("backend exploded");
      case Outcome::kThrowOther:
        throw 42;
      default:
        break;
    }
    TaskResult result;
    result.id = task.id;
    result.latency_ms = latency_ms_.load();
    // With the codes a real backend gives these failures.
    if (outcome_.load() == Outcome::kFail) {
      result.error_code = ErrorCode::kDeviceFailed;
      result.error_message = "test failure";
      return result;
    }
    if (outcome_.load() == Outcome::kReject) {
      result.status = TaskStatus::kRejected;
      result.error_code = ErrorCode::kInvalidInput;
      result.error_message = "test rejection";
      return result;
    }
    result.status = TaskStatus::kOk;
    result.text_output = task.text_input;
    result.numeric_output = task.numeric_input;
    return result;
  }

  TaskResult Run(const Task& task, TaskControl& control) override {
    std::vector<std::string> steps;
    {
      std::unique_lock lock(mutex_);
      if (!stepping_) {
        lock.unlock();
        return Submit(task);
      }
      steps = steps_;
      ++entered_;
      submitted_ids_.push_back(task.id);
      submit_threads_.push_back(std::this_thread::get_id());
      idle_priorities_.push_back(CurrentThreadIsIdlePriority());
      changed_.notify_all();
    }
    TaskResult result;
    result.id = task.id;
    result.status = TaskStatus::kOk;
    result.latency_ms = latency_ms_.load();
    for (const std::string& piece : steps) {
      control.WaitWhilePaused();
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return steps_allowed_ > steps_begun_; });
        ++steps_begun_;
      }
      const bool stop = control.StopRequested();
      if (!stop) {
        control.Emit(piece);
        result.text_output += piece;
      }
      std::lock_guard lock(mutex_);
      ++(stop ? stops_seen_ : pieces_emitted_);
      changed_.notify_all();
      if (stop) break;
    }
    return result;
  }

  void Discard(const Task& task) noexcept override {
    std::lock_guard lock(mutex_);
    discarded_ids_.push_back(task.id);
  }

  bool IsDegraded() const override { return degraded_.load(); }
  void SetDegraded(bool degraded) override { degraded_.store(degraded); }
  bool SupportsKind(TaskKind kind) const override {
    return !(unsupported_mask_.load() & (1u << static_cast<unsigned>(kind)));
  }

  void SetOutcome(Outcome outcome) { outcome_.store(outcome); }
  void SetLatency(double ms) { latency_ms_.store(ms); }
  void SetSupports(TaskKind kind, bool supported) {
    const unsigned bit = 1u << static_cast<unsigned>(kind);
    if (supported) {
      unsupported_mask_.fetch_and(~bit);
    } else {
      unsupported_mask_.fetch_or(bit);
    }
  }

  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` Submit calls have begun; false after a generous bound.
  bool WaitEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return entered_ >= count; });
  }
  std::vector<std::uint64_t> SubmittedIds() {
    std::lock_guard lock(mutex_);
    return submitted_ids_;
  }
  std::vector<std::thread::id> SubmitThreads() {
    std::lock_guard lock(mutex_);
    return submit_threads_;
  }
  // Per Submit or Run, in order: whether it ran at idle priority.
  std::vector<bool> IdlePriorities() {
    std::lock_guard lock(mutex_);
    return idle_priorities_;
  }
  std::vector<std::uint64_t> DiscardedIds() {
    std::lock_guard lock(mutex_);
    return discarded_ids_;
  }

  // Every later Run emits `pieces` one step at a time, behind the step gate,
  // which starts closed.
  void SetSteps(std::vector<std::string> pieces) {
    std::lock_guard lock(mutex_);
    stepping_ = true;
    steps_ = std::move(pieces);
  }
  // Lets `count` more steps (of any task) begin.
  void AllowSteps(int count) {
    std::lock_guard lock(mutex_);
    steps_allowed_ += count;
    changed_.notify_all();
  }
  void OpenSteps() { AllowSteps(1 << 30); }
  // Waits until `count` pieces have been emitted (or `count` stops seen);
  // false after a generous bound.
  bool WaitPieces(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return pieces_emitted_ >= count; });
  }
  bool WaitStops(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return stops_seen_ >= count; });
  }
  int PiecesEmitted() {
    std::lock_guard lock(mutex_);
    return pieces_emitted_;
  }

 private:
  const DeviceId device_;
  std::atomic<Outcome> outcome_{Outcome::kEcho};
  std::atomic<double> latency_ms_{1.0};
  std::atomic<bool> degraded_{false};
  std::atomic<unsigned> unsupported_mask_{0};
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<std::uint64_t> submitted_ids_;
  std::vector<std::thread::id> submit_threads_;
  std::vector<bool> idle_priorities_;
  std::vector<std::uint64_t> discarded_ids_;
  bool stepping_ = false;
  std::vector<std::string> steps_;
  int steps_allowed_ = 0;
  int steps_begun_ = 0;
  int pieces_emitted_ = 0;
  int stops_seen_ = 0;
};

}  // namespace idlewick::testing

#endif  // IDLEWICK_TESTS_CORE_TEST_BACKEND_H_
