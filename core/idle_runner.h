// A thread at the system's idle priority (thread_priority.h) that runs one
// job at a time for the worker that owns it, so that background compute, and
// the compute threads a library starts from it, give way to every other
// program at once. The worker waits (without spinning, which would take a
// processor from the very job it waits for) while the job runs, so calls
// into a backend made through a runner still never overlap the worker's
// own.
//
// A runner that is not needed should be stopped: the compute threads a
// library keeps for it (an OpenMP team) count against the processors even
// while they sleep, and an OpenMP runtime that counts more threads than
// processors stops spinning at its barriers, which slows every other team
// in the process, the worker's own included.
//
// Threads: Start, Run and Stop are called by the owning worker alone. The
// runner thread starts at Start and ends at Stop (or in the destructor),
// which the owner calls with no job running.
#ifndef IDLEWICK_CORE_IDLE_RUNNER_H_
#define IDLEWICK_CORE_IDLE_RUNNER_H_

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace idlewick {

class IdleRunner {
 public:
  // `name` names the thread (and, on Linux, the threads it starts).
  explicit IdleRunner(std::string name);
  ~IdleRunner();

  IdleRunner(const IdleRunner&) = delete;
  IdleRunner& operator=(const IdleRunner&) = delete;

  // Starts the thread unless it runs; false when it cannot be created.
  bool Start() noexcept;
  // Runs `job` on the started runner's thread and returns once it has
  // returned, throwing what it threw.
  void Run(const std::function<void()>& job);
  // Ends and joins the thread, with the threads it started; Start may
  // start a new one later.
  void Stop() noexcept;

 private:
  void Loop();

  const std::string name_;
  std::thread thread_;  // the owner's
  // Guards everything below; the owner and the runner hand the job over
  // under it.
  std::mutex mutex_;
  std::condition_variable changed_;  // a job given, a job done, or quit
  const std::function<void()>* job_ = nullptr;  // set by Run, cleared by the runner when done
  std::exception_ptr error_;
  bool quit_ = false;
};

}  // namespace idlewick

#endif  // IDLEWICK_CORE_IDLE_RUNNER_H_
