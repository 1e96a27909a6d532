// How late a queued task's deadline failure reaches its caller, wherever the
// task waits: in a paused lane, behind a long task, for a seat in a full
// batch, and a burst of ten thousand sharing one deadline. Lateness is the
// time from the deadline to the moment a consumer takes the failure off the
// completion queue, which is what a caller's future sees. Also the cost of
// waiting for a deadline an hour away: the process's processor time while
// nothing else happens.
//
//   deadline_benchmark [rounds]
//
// Run it on a quiet machine and again beside programs that keep every
// processor busy; the goal is 50 ms at the worst.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mock_backend.h"
#include "core/scheduler.h"

namespace idlewick {
namespace {

using Clock = TaskOptions::Clock;
using std::chrono::milliseconds;

// Holds its device until Open(): Run blocks (one task at a time) or Step
// blocks (a batch of one seat), as a long task would.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    open_changed_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    open_changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_changed_;
  bool open_ = false;
};

class LongTaskBackend final : public IBackend {
 public:
  explicit LongTaskBackend(Gate& gate) : gate_(gate) {}
  DeviceId device() const override { return DeviceId::kCpu; }
  std::string name() const override { return "long"; }
  TaskResult Submit(const Task& task) override {
    gate_.Wait();
    TaskResult result;
    result.id = task.id;
    result.status = TaskStatus::kOk;
    return result;
  }
  bool IsDegraded() const override { return false; }
  void SetDegraded(bool) override {}

 private:
  Gate& gate_;
};

class OneSeatBatchBackend final : public IBackend {
 public:
  explicit OneSeatBatchBackend(Gate& gate) : gate_(gate) {}
  DeviceId device() const override { return DeviceId::kCpu; }
  std::string name() const override { return "one-seat"; }
  TaskResult Submit(const Task&) override { return {}; }
  bool IsDegraded() const override { return false; }
  void SetDegraded(bool) override {}
  std::size_t MaxInFlight() const override { return 4; }
  bool HasRoom() const override { return started_.empty(); }
  void Start(const Task& task, TaskControl&) override { started_.push_back(task.id); }
  void Step(std::vector<TaskResult>& finished) override {
    gate_.Wait();
    for (const std::uint64_t id : started_) {
      TaskResult result;
      result.id = id;
      result.status = TaskStatus::kOk;
      finished.push_back(result);
    }
    started_.clear();
  }

 private:
  Gate& gate_;
  std::vector<std::uint64_t> started_;  // worker only
};

struct Shape {
  const char* name;
  std::function<std::unique_ptr<IBackend>(Gate&)> backend;
  bool pause;       // the lane is paused by hand
  bool long_first;  // a first task without deadline takes the device
  TaskKind kind;
  int tasks;
  int spacing_us;  // between two tasks' deadlines
};

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

// Lateness of each task's failure, in milliseconds.
std::vector<double> RunShape(const Shape& shape) {
  Gate gate;
  std::unique_ptr<IBackend> backend = shape.backend(gate);
  Scheduler scheduler(nullptr);
  scheduler.RegisterBackend(backend.get());
  scheduler.completions().Enable();
  scheduler.Start();
  if (shape.pause) scheduler.PauseByHand(DeviceId::kCpu, true);
  std::uint64_t next_id = 1;
  const auto enqueue = [&](TaskKind kind, Clock::time_point deadline) {
    Task task;
    task.id = next_id++;
    task.kind = kind;
    TaskOptions options;
    options.deadline = deadline;
    scheduler.EnqueueAdmitted(std::move(task), DeviceId::kCpu, options);
  };
  if (shape.long_first) {
    enqueue(shape.kind, Clock::time_point::max());
    while (scheduler.QueueDepth(DeviceId::kCpu) != 0) std::this_thread::yield();
  }
  const std::uint64_t first = next_id;
  const Clock::time_point base = Clock::now() + milliseconds(50);
  std::unordered_map<std::uint64_t, Clock::time_point> deadlines;
  for (int i = 0; i < shape.tasks; ++i) {
    const Clock::time_point deadline = base + std::chrono::microseconds(i * shape.spacing_us);
    deadlines[next_id] = deadline;
    enqueue(shape.kind, deadline);
  }
  std::vector<double> lateness;
  std::vector<Completion> batch;
  while (lateness.size() < deadlines.size() && scheduler.completions().Take(30'000, batch)) {
    const Clock::time_point taken = Clock::now();
    for (const Completion& entry : batch) {
      if (entry.pieces_ready || entry.id < first) continue;
      TaskResult result;
      scheduler.TryGetResult(entry.id, result);
      if (result.status != TaskStatus::kRejected) {
        std::fprintf(stderr, "task %llu was not failed for its deadline\n",
                     static_cast<unsigned long long>(entry.id));
        std::exit(1);
      }
      lateness.push_back(
          std::chrono::duration<double, std::milli>(taken - deadlines[entry.id]).count());
    }
  }
  if (lateness.size() != deadlines.size()) {
    std::fprintf(stderr, "%s: only %zu of %zu deadline failures arrived\n", shape.name,
                 lateness.size(), deadlines.size());
    std::exit(1);
  }
  gate.Open();
  scheduler.PauseByHand(DeviceId::kCpu, false);
  scheduler.Stop();
  return lateness;
}

double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Processor time over `seconds` of a started scheduler whose one queued
// task (in a paused lane) has a deadline an hour away.
double IdleCpuMsWithAFarDeadline(double seconds) {
  testing::MockBackend echo(DeviceId::kCpu, "echo");
  Scheduler scheduler(nullptr);
  scheduler.RegisterBackend(&echo);
  scheduler.Start();
  scheduler.PauseByHand(DeviceId::kCpu, true);
  Task task;
  task.id = 1;
  task.kind = TaskKind::kEmbedding;
  TaskOptions options;
  options.deadline = Clock::now() + std::chrono::hours(1);
  scheduler.EnqueueAdmitted(std::move(task), DeviceId::kCpu, options);
  std::this_thread::sleep_for(milliseconds(100));  // the workers settle
  const double before = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double spent = ProcessCpuMs() - before;
  scheduler.PauseByHand(DeviceId::kCpu, false);
  return spent;
}

}  // namespace
}  // namespace idlewick

int main(int argc, char** argv) {
  using namespace idlewick;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto echo = [](Gate&) -> std::unique_ptr<IBackend> {
    return std::make_unique<testing::MockBackend>(DeviceId::kCpu, "echo");
  };
  const auto long_task = [](Gate& gate) -> std::unique_ptr<IBackend> {
    return std::make_unique<LongTaskBackend>(gate);
  };
  const auto one_seat = [](Gate& gate) -> std::unique_ptr<IBackend> {
    return std::make_unique<OneSeatBatchBackend>(gate);
  };
  const Shape shapes[] = {
      {"paused lane, 200 deadlines 1 ms apart", echo, true, false, TaskKind::kEmbedding, 200,
       1000},
      {"behind a long task, 200 deadlines 1 ms apart", long_task, false, true,
       TaskKind::kTextGeneration, 200, 1000},
      {"waiting for a batch seat, 200 deadlines 1 ms apart", one_seat, false, true,
       TaskKind::kTextGeneration, 200, 1000},
      {"paused lane, a burst of 10,000 with one deadline", echo, true, false,
       TaskKind::kEmbedding, 10'000, 0},
  };
  std::printf("%-52s %8s %8s %8s %8s\n", "where the task waits (lateness, ms)", "median", "p99",
              "max", "goal");
  bool met = true;
  for (const Shape& shape : shapes) {
    std::vector<double> all;
    for (int round = 0; round < rounds; ++round) {
      const std::vector<double> lateness = RunShape(shape);
      all.insert(all.end(), lateness.begin(), lateness.end());
    }
    const double worst = *std::max_element(all.begin(), all.end());
    met = met && worst <= 50.0;
    std::printf("%-52s %8.2f %8.2f %8.2f %8s\n", shape.name, Percentile(all, 0.5),
                Percentile(all, 0.99), worst, worst <= 50.0 ? "<= 50" : "MISSED");
  }
  std::printf("processor time over 3 s with one deadline an hour away: %.2f ms\n",
              IdleCpuMsWithAFarDeadline(3.0));
  std::printf("%s\n", met ? "every failure within 50 ms of its deadline"
                          : "some failure came later than 50 ms after its deadline");
  return met ? 0 : 1;
}
