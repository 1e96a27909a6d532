// The contract between the scheduler and an inference backend.
//
// Threads: Submit, Run and Discard are called only by the worker thread of
// the backend's device, one task at a time, so calls on one backend never
// overlap. IsDegraded, SetDegraded and SupportsKind may be called from any
// thread at any time, concurrently with Submit, and must be thread-safe.
//
// Backends report failure through the result's status, never by throwing; the
// result's id must equal the task's id, because the scheduler files the result
// under the result's own id. kFailed says the backend or its device failed
// (the scheduler marks the device degraded); kRejected says the task could
// not be served as asked (the device stays healthy). A failed result also
// carries its ErrorCode (error_code.h), set where the backend decides the
// failure: kDeviceFailed with kFailed, the reason (kInvalidInput,
// kContextLengthExceeded, kUnsupported, ...) with kRejected.
//
// A backend that decodes in steps overrides Run: between two steps it asks
// the TaskControl whether to stop (the task was cancelled or ran past its
// deadline) and hands each piece of text it produces to Emit, so that a
// caller can stream it. The echo backend keeps the plain Submit.
//
// Serving several tasks at once. A backend whose MaxInFlight() is above 1
// is fed rather than called: the worker takes a task from its lanes only
// while HasRoom() says the backend can start one, hands it over with Start,
// and, while any task it started has not ended, calls Step, which advances
// every started task by one step (one pass over the model for all of them)
// and hands back the results of those that ended. So a task counts as queued
// until the worker takes it, which is when it joins the batch, and lane
// order (interactive first) decides who joins next. A task ends with its
// result, in any order, exactly once; Step may also hand back the result of a
// task Start refused (the refusal is not known before). Every started task's
// TaskControl stays valid, and is used on the worker thread only, until its
// result is handed back. When the scheduler stops, the worker takes no new
// task and calls Step until every started task has ended. A Step may also
// end early, advancing no task and ending none, when the worker's
// WatchForNewcomers check says an interactive task waits that it would
// start: the worker starts it, and the next Step takes it along.
//
// Owner first (owner_policy.h). While the machine's owner needs a device,
// or a caller paused it, the worker takes no background-lane task there
// and holds the started ones: a backend that serves several tasks leaves a
// task whose control says Held() as it is for that Step (a task asked to
// stop still ends), and the worker calls Step only while some task is not
// held. A backend that runs one long task in steps (an image) calls
// WaitWhilePaused between two of them, which blocks while the task's lane is
// paused; so a backend that serves several tasks at once never lets that
// wait happen inside Step: a long task it holds advances by a piece per
// Step and stays where it stands while its control says Held(), so that
// the other tasks, interactive ones first, go on meanwhile (KindRouter runs
// an image on a thread of its own that hands over at each of its steps).
// With the policy's idle priority, a
// ComputeBound backend's background work (Run, and each Step that advances
// background tasks only) runs on a second thread at the system's idle
// priority while the worker waits, so calls on one backend still never
// overlap; interactive and background tasks then advance in separate Steps,
// interactive first, and while both are ready background Steps take at
// most half the device's time.
//
// Blocking: Run, Start and Step block only on compute (Start does cheap
// preparation: tokenizing, settings; the model runs in Step), never on
// another thread of the scheduler. Start, Step and HasRoom are called by the
// worker thread alone; MaxInFlight is read once, when the worker starts.
//
// fork(). In the child only the forking thread lives on, and no worker runs
// until the scheduler is started again. A backend that keeps anything of
// the tasks it started (their state, the sequences they occupy, a thread
// of its own) lets it go in ResetInChildAfterFork, which the scheduler
// calls in the child for each backend it serves (ForkGuard); a lock that a
// thread other than the worker may hold is one that is taken around every
// fork (backends/fork_safe_mutex.h), so that the child never finds it held.
#ifndef IDLEWICK_CORE_BACKEND_H_
#define IDLEWICK_CORE_BACKEND_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.h"

namespace idlewick {

// What the worker offers the backend for the task in hand. Lent for the
// duration of one Run, on the worker thread.
class TaskControl {
 public:
  virtual ~TaskControl() = default;
  // True once the task has been cancelled or its deadline has passed: a
  // backend that runs in steps stops at the next step and returns what it
  // has so far, with status kOk (the scheduler turns a stopped task into a
  // cancellation or a deadline failure itself). Cheap: one atomic load and
  // at most one clock read. Worker thread.
  virtual bool StopRequested() const noexcept = 0;
  // Hands a piece of the task's output text, in order, to whoever streams
  // the task; does nothing for a task nobody streams. Each piece must be
  // valid UTF-8 on its own (never a split character); together the pieces
  // must equal the result's text_output. May allocate. Worker thread.
  virtual void Emit(std::string_view piece) = 0;
  // True when this Step must leave the task as it is (see above). Fixed for
  // the length of one Step. Worker thread, or the thread running the Step.
  virtual bool Held() const noexcept { return false; }
  // Blocks while the task's lane is paused on its device, returning early
  // once StopRequested() or the scheduler stops. Between two steps of a
  // long task; returns at once when nothing is paused.
  virtual void WaitWhilePaused() {}
};

class IBackend {
 public:
  virtual ~IBackend() = default;

  // The device this backend serves; fixed for the backend's life. Decides the
  // slot the backend occupies when registered.
  virtual DeviceId device() const = 0;
  virtual std::string name() const = 0;
  // Runs the task to completion on the calling thread.
  virtual TaskResult Submit(const Task& task) = 0;
  // Runs the task on the calling thread under `control`. The worker calls
  // this; the default ignores the control and runs Submit.
  virtual TaskResult Run(const Task& task, TaskControl& control) {
    (void)control;
    return Submit(task);
  }
  // Called instead of Run for a task the worker drops without running it
  // (cancelled while queued, or still queued at its deadline), so that a
  // backend that keeps something for a task by its id (per-task settings)
  // can let it go. Worker thread; must not throw. The default does nothing.
  virtual void Discard(const Task& task) noexcept { (void)task; }

  // How many tasks the backend may hold started at once; 1 (the default)
  // means the worker calls Run, one task at a time, and never the three
  // below. Fixed for the backend's life; the scheduler serves at most
  // ResultStore::kSeatsPerDevice.
  virtual std::size_t MaxInFlight() const { return 1; }
  // Whether Start may be called now. May change after each Start and Step
  // (a limit a caller lowers takes effect as tasks end).
  virtual bool HasRoom() const { return false; }
  // Takes `task` into the batch; the backend copies what it needs of it.
  // `control` is lent until the task's result comes back from Step.
  virtual void Start(const Task& task, TaskControl& control) {
    (void)task;
    (void)control;
  }
  // Advances every started task by one step and appends the results of the
  // tasks that ended to `finished` (their ids identify them). Called only
  // while at least one started task has not ended. Should it throw, every
  // task it holds fails, and the backend must be ready to start afresh.
  virtual void Step(std::vector<TaskResult>& finished) { (void)finished; }
  // Hands the backend a check that is true while an interactive task waits
  // for this device and the worker would start it. Called by the worker
  // before its first Start, and with an empty check when it ends; the
  // check is cheap and safe to call from any thread during a Step.
  virtual void WatchForNewcomers(std::function<bool()> waiting) { (void)waiting; }
  // Whether the backend's work is compute worth running at idle priority;
  // false for one that only copies (the echo backend), which would pay a
  // thread hand-off per task and gain nothing.
  virtual bool ComputeBound() const { return true; }
  virtual bool IsDegraded() const = 0;
  virtual void SetDegraded(bool degraded) = 0;
  virtual bool SupportsKind(TaskKind /*kind*/) const { return true; }
  // In the child of fork(), on its only thread, before any other call:
  // forgets every task started in the parent (their results are never
  // handed back, and their TaskControls are gone), frees what they held
  // (sequences, pending work, handles of threads that do not exist here),
  // so that HasRoom answers as for a backend with nothing started. Must not
  // block, throw, or call into a thread of the parent. The default, for a
  // backend that keeps nothing between calls, does nothing.
  virtual void ResetInChildAfterFork() noexcept {}
};

}  // namespace idlewick

#endif  // IDLEWICK_CORE_BACKEND_H_
