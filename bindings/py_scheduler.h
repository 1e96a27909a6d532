// PyScheduler: the object behind one Python `Scheduler` instance. It owns the
// three echo backends (or, in a build with IDLEWICK_BUILD_PYTHON_REAL and a
// model path, the real backends of the devices this machine has) and, by
// value, the core Scheduler with its utilization chain, numbers the tasks,
// and converts between Python values and the core's tasks, results and
// telemetry.
//
// Threads: every member is called from Python threads. Start, Stop,
// WaitForResult, WaitUntilStored, ClaimWhenStored, WatchUntilStored and
// TakeCompleted release the interpreter lock while they block in the core
// (Start because it may wait for a Stop that is joining a worker, and that
// worker may need the lock to let go of a numpy payload), and DropSession
// and BackendStats while they call into real backends, which may wait for
// their worker; every other member holds it throughout. Destruction must run
// with the lock released: use PySchedulerDeleter, which does that.
//
// Failures are raised as Python exceptions: ValueError for an unknown device
// or kind, an unusable generation setting or a negative deadline,
// QueueFull (QueueFullError here) when Enqueue finds the target device at
// its queue limit, RuntimeError for real backends that this build lacks or a
// model that cannot be loaded, for Start once the interpreter is shutting
// down, and for Start or Stop on one of the scheduler's own workers,
// UnicodeDecodeError for result or piece text that is not UTF-8. On the main
// thread a long WaitForResult, WaitUntilStored or ClaimWhenStored runs
// signal handlers every 20 ms, so Ctrl-C ends it with KeyboardInterrupt.
#ifndef IDLEWICK_BINDINGS_PY_SCHEDULER_H_
#define IDLEWICK_BINDINGS_PY_SCHEDULER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/mock_backend.h"
#include "core/scheduler.h"
#include "bindings/numpy_payload.h"

#ifdef IDLEWICK_PYTHON_REAL
#include "backends/generation_settings.h"
#include "backends/image_settings.h"
#endif

namespace idlewick::python {

// Raised by Enqueue when the task's device holds max_queued tasks already;
// the module registers it as _idlewick_core.QueueFull, a RuntimeError.
class QueueFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A conversation: (role, content) pairs, oldest first.
using ChatMessages = std::vector<std::pair<std::string, std::string>>;

// An image model's files by part name ("model" for a whole checkpoint; see
// backends/stable_diffusion_backend.h for the others).
using ImageModelParts = std::map<std::string, std::string>;

class PyScheduler {
 public:
  // Builds the utilization chain, the poller and the core scheduler, then the
  // backends, registered cpu, igpu, dgpu. Nothing runs yet. An empty path
  // gives the three echo backends. A non-empty path raises RuntimeError in a
  // build without real backends; with them, it loads the model once per
  // present device (with the interpreter lock released) and raises
  // RuntimeError naming the defect when the model cannot be used. A
  // non-empty `image_model` does the same for an image model, served on the
  // devices that can run it beside the llama model's engines (ValueError for
  // an unknown part name); either model may come alone.
  explicit PyScheduler(const std::string& llama_model_path,
                       const ImageModelParts& image_model = {});

  PyScheduler(const PyScheduler&) = delete;
  PyScheduler& operator=(const PyScheduler&) = delete;

  // Idempotent; release the interpreter lock while the core starts or joins.
  void Start();
  void Stop();
  bool IsRunning() const;
  bool IsUsingRealBackends() const;

  // Parses the kind, takes the next id, borrows `numeric_input` (zero-copy)
  // and routes the task. Updates the two zero-copy probes.
  std::uint64_t EnqueueTask(const std::string& kind, std::string text_input,
                            const std::optional<FloatArray>& numeric_input);
  // Parses the kind, then the device, takes the next id and pins the task to
  // the device (routed normally when the device cannot take it). Leaves the
  // zero-copy probes alone.
  std::uint64_t EnqueueTaskOnDevice(const std::string& device, const std::string& kind,
                                    std::string text_input,
                                    const std::optional<FloatArray>& numeric_input);

  // The package's enqueue: parses the kind and device, checks the deadline
  // (and, with real backends, the generation settings: ValueError), answers
  // at once a kind no real backend serves, then asks the core for the target
  // device (`device` when eligible, else routed) and raises QueueFullError
  // when it is at its limit, before any id is drawn. Otherwise takes the
  // next id, borrows `numeric_input` (zero-copy; updates the two probes),
  // files the settings and session of a real text-generation task (the
  // image settings of a real image task, `seed` included), and queues the
  // task with its deadline (`deadline_ms` from now; 0: none) and stream
  // flag, in the interactive lane when `interactive` (else its kind's).
  // `grammar` (GBNF) is a generation setting like the others. Echo backends
  // ignore the settings and the session.
  std::uint64_t Enqueue(const std::string& kind, std::string text_input,
                        const std::optional<FloatArray>& numeric_input,
                        const std::optional<std::string>& device, std::int64_t deadline_ms,
                        bool stream, const std::string& session,
                        std::optional<std::int32_t> max_new_tokens,
                        std::optional<float> temperature, std::optional<std::int32_t> top_k,
                        std::optional<float> top_p, std::optional<std::uint32_t> seed,
                        std::optional<std::int32_t> width, std::optional<std::int32_t> height,
                        std::optional<std::int32_t> steps, std::optional<float> cfg_scale,
                        const std::optional<std::string>& negative_prompt, bool interactive,
                        const std::optional<std::string>& grammar);
  // Scheduler::Cancel; false also for an id this instance never issued.
  bool CancelTask(std::uint64_t task_id);
  bool IsTaskRunning(std::uint64_t task_id) const noexcept;
  // The task's pieces not taken yet, as one str ("" for none).
  pybind11::str TakePieces(std::uint64_t task_id);
  void SetMaxQueued(std::uint64_t limit);
  std::uint64_t MaxQueued() const;
  // Generations each real llama.cpp backend decodes together (clamped to
  // what its context holds); remembered for the echo build, which serves
  // one task at a time.
  void SetMaxSequences(std::uint32_t count);
  std::uint32_t MaxSequences() const;
  // Clears the device's degraded flag; false when it has no backend.
  bool Readmit(const std::string& device);
  // {"cpu": {"cancelled_count", "rejected_count"}, "igpu": ..., "dgpu": ...}.
  pybind11::dict GetDeviceCounts() const;
  // The conversation as the prompt the cpu backend's model expects (its chat
  // template) with real backends; otherwise one "role: content" line per
  // message, then "assistant: " when `add_assistant`.
  std::string FormatChat(const ChatMessages& messages, bool add_assistant) const;
  // Frees what every real backend keeps for `session`; nothing otherwise.
  void DropSession(const std::string& session);
  // {"cpu": {"prompt_tokens_decoded", "prompt_tokens_reused", "sessions",
  // "evictions", "peak_together"}, ...}: what each real llama.cpp backend reports, zeros for
  // every other device and for echo backends.
  pybind11::dict BackendStats() const;
  // Owner first: the policy on (replacing any) or off, pauses by hand on one
  // device or all (nullopt), and each device's state as
  // {"cpu": {"paused", "pause_reason", "pauses"}, ...}.
  void SetOwnerPolicy(const OwnerPolicy& policy);
  void ClearOwnerPolicy();
  void PauseByHand(const std::optional<std::string>& device, bool paused);
  pybind11::dict OwnerStates() const;

  // The claimed result's dict, or None. A result is handed out once.
  pybind11::object TryGetResult(std::uint64_t task_id);
  // As TryGetResult, waiting up to `timeout_ms` with the lock released.
  pybind11::object WaitForResult(std::uint64_t task_id, std::int32_t timeout_ms);

  // The completion queue (core/completion_queue.h): Take waits with the
  // lock released and returns a list of (task id, device name) tuples for
  // stored results and (task id, None) for pieces ready to take.
  void EnableCompletionQueue();
  pybind11::list TakeCompleted(std::int32_t timeout_ms);
  bool WaitUntilStored(std::uint64_t task_id, std::int32_t timeout_ms);
  bool WatchUntilStored(std::uint64_t task_id);
  pybind11::object ClaimWhenStored(std::uint64_t task_id, std::int32_t timeout_ms,
                                   const std::optional<pybind11::type>& result_type);
  // Claims a stored result without waiting, as TryGetResult, for the one
  // consumer of the completion queue. With `result_type`, the instance also
  // gets "device" and "error_code", and a result whose conversion fails is
  // returned as the exception (ClaimWhenStored does the same).
  pybind11::object ClaimResult(std::uint64_t task_id,
                               const std::optional<pybind11::type>& result_type);
  void CloseCompletionQueue();

  pybind11::dict GetTelemetry() const;
  std::string SelectDevice(const std::string& kind) const;

  std::uint64_t DebugZeroCopyEnqueueCount() const;
  std::uint64_t DebugLastNumericInputPtr() const;
  void DebugForceBackendFailure(const std::string& device, bool fail);
  void DebugSetBackendSupportsKind(const std::string& device, const std::string& kind,
                                   bool supported);
  void DebugMarkDegraded(const std::string& device, bool degraded);

#ifdef IDLEWICK_PYTHON_REAL
  // Generation settings: the defaults every text-generation task uses unless
  // it brings its own through EnqueueGeneration. None leaves a value as it
  // is; an unusable value raises ValueError and changes nothing.
  pybind11::dict GenerationDefaults() const;
  void SetGenerationDefaults(std::optional<std::int32_t> max_new_tokens,
                             std::optional<float> temperature, std::optional<std::int32_t> top_k,
                             std::optional<float> top_p, std::optional<std::uint32_t> seed);
  // A text-generation task with its own settings (the defaults where None),
  // routed, or pinned to `device` when one is named (best effort, as
  // EnqueueTaskOnDevice). Returns the task id.
  std::uint64_t EnqueueGeneration(std::string text_input,
                                  const std::optional<std::string>& device,
                                  std::optional<std::int32_t> max_new_tokens,
                                  std::optional<float> temperature,
                                  std::optional<std::int32_t> top_k, std::optional<float> top_p,
                                  std::optional<std::uint32_t> seed);
  // {"cpu": name or None, "igpu": ..., "dgpu": ...}: which engine serves each
  // device; None for an unregistered one.
  pybind11::dict BackendNames() const;
#endif

 private:
  Task BuildTask(TaskKind kind, std::string text_input,
                 const std::optional<FloatArray>& numeric_input,
                 std::uint64_t* numeric_address);
  // Raises RuntimeError naming `control` when real backends are in use.
  void RequireMockMode(const char* control) const;
  testing::MockBackend& BackendFor(const std::string& device);

  // What differs between the two builds, defined in py_scheduler_real.cc or
  // py_scheduler_echo.cc (the echo build: nothing to load, file or report).
  //
  // Whether this build has real backends.
  static bool RealBuild() noexcept;
  // Loads the models into backends and registers them (the interpreter lock
  // released while loading); raises RuntimeError, or ValueError for an
  // unknown image part, when they cannot be used.
  void LoadModels(const std::string& llama_model_path, const ImageModelParts& image_model);
  // With real backends, a kind that no registered backend accepts (image
  // generation) gets a failed result at once instead of being queued, so
  // that no device is charged with a failure it could not avoid. Returns
  // whether the task was answered so.
  bool AnswerUnservable(Task& task);
  // Whether AnswerUnservable would answer a task of `kind`.
  bool Unservable(TaskKind kind) const;
  // What Enqueue was given for the backends to read.
  struct SettingsRequest {
    const std::string& session;
    std::optional<std::int32_t> max_new_tokens;
    std::optional<float> temperature;
    std::optional<std::int32_t> top_k;
    std::optional<float> top_p;
    std::optional<std::uint32_t> seed;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    std::optional<std::int32_t> steps;
    std::optional<float> cfg_scale;
    const std::optional<std::string>& negative_prompt;
    const std::optional<std::string>& grammar;
  };
  // Raises ValueError for a setting the backends cannot use; before an id
  // is drawn.
  void CheckSettings(TaskKind kind, const SettingsRequest& request) const;
  // Files the task's settings under its id for its backend, before it is
  // queued; false when nothing was filed. UnfileSettings takes them back
  // from a task that could not be queued.
  bool FileSettings(TaskKind kind, std::uint64_t id, const SettingsRequest& request);
  void UnfileSettings(TaskKind kind, std::uint64_t id);
  // Applies the limit to every llama.cpp backend; returns it as they clamp
  // it.
  std::uint32_t ApplyMaxSequences(std::uint32_t count);
  // The conversation in the cpu model's chat template, or nullopt without
  // one.
  std::optional<std::string> ModelChat(const ChatMessages& messages, bool add_assistant) const;
  // What BackendStats reports of one device.
  struct BackendFigures {
    std::uint64_t prompt_tokens_decoded = 0;
    std::uint64_t prompt_tokens_reused = 0;
    std::uint64_t sessions = 0;
    std::uint64_t evictions = 0;
    std::uint64_t peak_together = 0;
  };
  // Fills the figures of each device that a llama.cpp backend serves.
  void FillBackendFigures(std::array<BackendFigures, 3>& figures) const;

  // Declaration order is destruction order reversed: the core scheduler, with
  // every queued task and stored result, is gone before the backends it
  // points to, a router before the engines it borrows, and the backends
  // before the settings tables they read.
#ifdef IDLEWICK_PYTHON_REAL
  backends::GenerationSettingsTable generation_settings_;
  backends::ImageSettingsTable image_settings_;
  // By index = SlotFor(device); any may be empty.
  std::unique_ptr<IBackend> real_backends_[3];   // the llama model's engines
  std::unique_ptr<IBackend> image_backends_[3];  // the image model's engines
  std::unique_ptr<IBackend> routers_[3];         // where a device has both
  IBackend* served_[3] = {};                     // what the core holds; set once, in the constructor
#endif
  std::unique_ptr<testing::MockBackend> cpu_backend_;
  std::unique_ptr<testing::MockBackend> igpu_backend_;
  std::unique_ptr<testing::MockBackend> dgpu_backend_;
  const bool use_real_backends_ = false;
  // The last SetMaxSequences, as the backends clamp it; any thread. A
  // setting with nothing published through it: relaxed.
  std::atomic<std::uint32_t> max_sequences_{4};
  Scheduler scheduler_;
  // Advanced by any enqueueing Python thread; relaxed is enough, only the
  // uniqueness of the values matters.
  std::atomic<std::uint64_t> next_task_id_{1};
  // Written and read only under the interpreter lock, which orders them; the
  // count is atomic all the same so that it never tears.
  std::atomic<std::uint64_t> zero_copy_enqueue_count_{0};
  std::uint64_t last_numeric_input_ptr_ = 0;  // guarded by the interpreter lock
};

// Destroys a PyScheduler with the interpreter lock released, so that workers
// being joined and payloads being dropped can take it. Call with the lock
// held (as pybind11 does when it deallocates an instance).
struct PySchedulerDeleter {
  void operator()(PyScheduler* scheduler) const noexcept;
};

// How the Python class holds its instance.
using PySchedulerHolder = std::unique_ptr<PyScheduler, PySchedulerDeleter>;

// A new instance, stopped at interpreter exit should it still run then (see
// interpreter_exit.h). Call with the interpreter lock held.
PySchedulerHolder NewPyScheduler(const std::string& llama_model_path,
                                 const ImageModelParts& image_model = {});

}  // namespace idlewick::python

#endif  // IDLEWICK_BINDINGS_PY_SCHEDULER_H_
