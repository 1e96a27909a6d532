#include "bindings/py_scheduler.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/scoring_weights.h"
#include "hw/combined_utilization_source.h"
#include "hw/hw_poller.h"
#include "hw/nvml_utilization_source.h"
#include "hw/pdh_utilization_source.h"
#include "bindings/conversions.h"
#include "bindings/interpreter_exit.h"
#include "bindings/released_lock.h"

namespace py = pybind11;

namespace idlewick::python {
namespace {

constexpr std::int64_t kPollIntervalMs = 100;
// The poller rests after 1 s in which nothing (no enqueue, selection or
// telemetry read) looked at its samples: an unused scheduler then costs
// nothing, and one in use still sees a sample every 100 ms. A view that
// reads once a second keeps it awake, and the first reading after a rest
// covers the whole rest anyway.
constexpr std::int64_t kPollerRestAfter = 10;
// The main thread waits for a result in slices this long and looks for
// signals between them, so that Ctrl-C ends a long wait promptly. Other
// threads never run signal handlers and wait in one piece.
constexpr std::int64_t kSignalCheckMs = 20;
constexpr const char* kStartWhileExiting =
    "Scheduler.start() called while the interpreter is shutting down: no worker "
    "threads were started (a worker could not release Python payloads any more)";
constexpr ScoringWeights kWeights{0.5, 0.3, 0.2};

constexpr const char* kRealBackendsPrefix = "real backends requested (llama_model_path='";
constexpr const char* kRealBackendsSuffix =
    "') but this hollowmere build was not compiled with -DIDLEWICK_BUILD_PYTHON_REAL=ON "
    "(see docs/DEVELOPMENT.md's Phase O0 build section) - rebuild with that flag (and "
    "-DIDLEWICK_BUILD_BACKENDS=ON) to use real OpenVINO/llama.cpp-Vulkan backends, or "
    "omit llama_model_path to use the built-in MockBackend, which every build supports.";
constexpr const char* kImageModelNeedsRealBuild =
    "an image model was given, but this build of the module carries the echo backends "
    "only: image models need the build compiled with -DIDLEWICK_BUILD_PYTHON_REAL=ON and "
    "-DIDLEWICK_BUILD_BACKENDS=ON (see docs/DEVELOPMENT.md)";
constexpr const char* kMockModeOnly =
    "() only applies to Mock mode (Scheduler() with no llama_model_path) - this instance "
    "is using real backends, which have no equivalent hand-set failure/capability flags "
    "to control.";

// The performance counters are the primary source; the management library
// only ever adds the discrete-GPU figure.
std::unique_ptr<HwPoller> MakeUtilizationPoller() {
  auto nvml = std::make_unique<NvmlUtilizationSource>(0);
  auto counters = std::make_unique<PdhUtilizationSource>();
  auto combined =
      std::make_unique<CombinedUtilizationSource>(std::move(counters), std::move(nvml));
  return std::make_unique<HwPoller>(std::move(combined), kPollIntervalMs, kPollerRestAfter);
}

}  // namespace

PyScheduler::PyScheduler(const std::string& llama_model_path,
                         const ImageModelParts& image_model)
    : use_real_backends_(RealBuild() && (!llama_model_path.empty() || !image_model.empty())),
      scheduler_(MakeUtilizationPoller(), kWeights) {
  if (use_real_backends_) {
    LoadModels(llama_model_path, image_model);
    return;
  }
  if (!llama_model_path.empty()) {
    RaiseWithText(PyExc_RuntimeError,
                  std::string(kRealBackendsPrefix) + llama_model_path + kRealBackendsSuffix);
  }
  if (!image_model.empty()) RaiseWithText(PyExc_RuntimeError, kImageModelNeedsRealBuild);
  cpu_backend_ = std::make_unique<testing::MockBackend>(DeviceId::kCpu, "py-mock-cpu");
  igpu_backend_ = std::make_unique<testing::MockBackend>(DeviceId::kIgpu, "py-mock-igpu");
  dgpu_backend_ = std::make_unique<testing::MockBackend>(DeviceId::kDgpu, "py-mock-dgpu");
  scheduler_.RegisterBackend(cpu_backend_.get());
  scheduler_.RegisterBackend(igpu_backend_.get());
  scheduler_.RegisterBackend(dgpu_backend_.get());
}

void PyScheduler::Start() {
  if (InterpreterExiting()) throw std::runtime_error(kStartWhileExiting);
  WithoutInterpreterLock([this] { scheduler_.Start(); });
}

void PyScheduler::Stop() {
  WithoutInterpreterLock([this] { scheduler_.Stop(); });
}

bool PyScheduler::IsRunning() const { return scheduler_.IsRunning(); }

bool PyScheduler::IsUsingRealBackends() const { return use_real_backends_; }

Task PyScheduler::BuildTask(TaskKind kind, std::string text_input,
                            const std::optional<FloatArray>& numeric_input,
                            std::uint64_t* numeric_address) {
  Task task;
  task.id = next_task_id_.fetch_add(1, std::memory_order_relaxed);
  task.kind = kind;
  task.text_input = std::move(text_input);
  if (numeric_input.has_value()) {
    std::uint64_t address = 0;
    task.numeric_input = BorrowArray(*numeric_input, address);
    if (numeric_address != nullptr) *numeric_address = address;
  }
  return task;
}

std::uint64_t PyScheduler::EnqueueTask(const std::string& kind, std::string text_input,
                                       const std::optional<FloatArray>& numeric_input) {
  const TaskKind parsed_kind = ParseTaskKind(kind);
  std::uint64_t address = 0;
  Task task = BuildTask(parsed_kind, std::move(text_input), numeric_input, &address);
  if (numeric_input.has_value()) {
    zero_copy_enqueue_count_.fetch_add(1);
    last_numeric_input_ptr_ = address;
  }
  const std::uint64_t id = task.id;
  if (AnswerUnservable(task)) return id;
  return scheduler_.EnqueueTask(std::move(task), IsBackgroundKind(parsed_kind));
}

std::uint64_t PyScheduler::EnqueueTaskOnDevice(
    const std::string& device, const std::string& kind, std::string text_input,
    const std::optional<FloatArray>& numeric_input) {
  const TaskKind parsed_kind = ParseTaskKind(kind);
  const DeviceId parsed_device = ParseDevice(device);
  Task task = BuildTask(parsed_kind, std::move(text_input), numeric_input, nullptr);
  const std::uint64_t id = task.id;
  if (AnswerUnservable(task)) return id;
  return scheduler_.EnqueueTaskOnDevice(std::move(task), IsBackgroundKind(parsed_kind),
                                        parsed_device);
}

py::object PyScheduler::TryGetResult(std::uint64_t task_id) {
  TaskResult result;
  if (!scheduler_.TryGetResult(task_id, result)) return py::none();
  return ResultToDict(result);
}

namespace {

// Runs wait(ms, spin) -> bool with the interpreter lock released for up to
// `timeout_ms`, in one piece, or on the main thread in slices with signal
// handlers run between them, until a slice succeeds or `over()` says that
// none can. Only the first slice spins. A wait that succeeds is never
// interrupted: only an unsuccessful one is.
template <typename Wait, typename Over>
bool WaitReleased(std::int32_t timeout_ms, Wait wait, Over over) {
  const auto released = [&](std::int64_t ms, bool spin) {
    return WithoutInterpreterLock([&] { return wait(ms, spin); });
  };
  if (timeout_ms <= kSignalCheckMs || !_PyOS_IsMainThread()) return released(timeout_ms, true);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (bool first = true;; first = false) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (released(std::min<std::int64_t>(left.count(), kSignalCheckMs), first)) return true;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (over()) return false;
  }
}

// The waits of wait_until_stored and claim_when_stored: a check with the
// interpreter lock held, then the wait released, which the completion queue
// closing ends.
template <typename Wait>
bool WaitMarked(Scheduler& scheduler, std::int32_t timeout_ms, Wait wait) {
  return wait(0, false) ||
         (timeout_ms > 0 && WaitReleased(timeout_ms, wait, [&] {
            return !scheduler.completions().IsEnabled() || Scheduler::MarkedWaitCancelled();
          }));
}

}  // namespace

py::object PyScheduler::WaitForResult(std::uint64_t task_id, std::int32_t timeout_ms) {
  // Declared outside the released scope: the claimed result (and a numpy
  // payload it may hold) is destroyed with the lock held.
  TaskResult result;
  // A result already stored is claimed without handing the interpreter lock
  // to another thread and waiting to get it back. One that arrives after an
  // interrupt stays stored for a later claim.
  const bool claimed =
      scheduler_.TryGetResult(task_id, result) ||
      (timeout_ms > 0 && WaitReleased(
                             timeout_ms,
                             [&](std::int64_t ms, bool spin) {
                               return scheduler_.WaitForResult(task_id, ms, result, spin);
                             },
                             [] { return false; }));
  if (!claimed) return py::none();
  return ResultToDict(result);
}

bool PyScheduler::WaitUntilStored(std::uint64_t task_id, std::int32_t timeout_ms) {
  return WaitMarked(scheduler_, timeout_ms, [&](std::int64_t ms, bool spin) {
    return scheduler_.WaitUntilStored(task_id, ms, spin);
  });
}

namespace {

// Checked before anything is claimed, so that a wrong type loses no result.
PyTypeObject* ResultTypeOf(const std::optional<py::type>& result_type) {
  auto* const type = result_type ? reinterpret_cast<PyTypeObject*>(result_type->ptr()) : nullptr;
  if (type != nullptr && type->tp_dictoffset == 0) {
    throw py::type_error("result_type must be a class whose instances have a __dict__");
  }
  return type;
}

// A claimed result as its dictionary, or, with `type`, as a new instance of
// it whose attributes are the dictionary's items, "device" and
// "error_code" (the code's name, None on success). The result is
// gone from the store by now: with `type`, a conversion that fails (text
// that is not UTF-8) returns its exception instead of raising it, so that
// the caller can fail the one request that owned the result.
py::object ClaimedAs(PyTypeObject* type, const TaskResult& result, DeviceId device) {
  if (type == nullptr) return ResultToDict(result);
  py::dict fields;
  try {
    fields = ResultToDict(result);
  } catch (py::error_already_set& error) {
    return error.value();
  }
  const bool ran = device == DeviceId::kCpu || device == DeviceId::kIgpu ||
                   device == DeviceId::kDgpu;
  fields["device"] = ran ? py::object(py::str(DeviceName(device))) : py::object(py::none());
  fields["error_code"] = ErrorCodeToStr(result.error_code);
  // As object.__new__(type) followed by filling its __dict__: no __init__,
  // no __setattr__ (which a frozen class refuses).
  py::object instance = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
  if (!instance || PyObject_GenericSetDict(instance.ptr(), fields.ptr(), nullptr) != 0) {
    throw py::error_already_set();
  }
  return instance;
}

}  // namespace

py::object PyScheduler::ClaimWhenStored(std::uint64_t task_id, std::int32_t timeout_ms,
                                        const std::optional<py::type>& result_type) {
  PyTypeObject* const type = ResultTypeOf(result_type);
  TaskResult result;  // destroyed with the lock held, as in WaitForResult
  DeviceId device = kNoDevice;
  const bool claimed = WaitMarked(scheduler_, timeout_ms, [&](std::int64_t ms, bool spin) {
    return scheduler_.ClaimWhenStored(task_id, ms, result, spin, &device);
  });
  if (!claimed) return py::none();
  return ClaimedAs(type, result, device);
}

py::object PyScheduler::ClaimResult(std::uint64_t task_id,
                                    const std::optional<py::type>& result_type) {
  PyTypeObject* const type = ResultTypeOf(result_type);
  TaskResult result;
  DeviceId device = kNoDevice;
  if (!scheduler_.TryGetResult(task_id, result, &device)) return py::none();
  return ClaimedAs(type, result, device);
}

bool PyScheduler::WatchUntilStored(std::uint64_t task_id) {
  return scheduler_.WaitUntilStored(task_id, 0) ||
         WithoutInterpreterLock([&] { return scheduler_.WatchUntilStored(task_id); });
}

void PyScheduler::EnableCompletionQueue() { scheduler_.completions().Enable(); }

void PyScheduler::CloseCompletionQueue() { scheduler_.CloseCompletions(); }

py::list PyScheduler::TakeCompleted(std::int32_t timeout_ms) {
  std::vector<Completion> batch;
  // A batch already waiting is taken without giving up the interpreter lock.
  if (!scheduler_.completions().Take(0, batch) && timeout_ms != 0) {
    py::gil_scoped_release release;
    scheduler_.completions().Take(timeout_ms, batch);
  }
  py::list out(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Completion& entry = batch[i];
    const py::object device =
        entry.pieces_ready ? py::object(py::none()) : py::str(std::string(DeviceName(entry.device)));
    out[i] = py::make_tuple(entry.id, device);
  }
  return out;
}

py::dict PyScheduler::GetTelemetry() const {
  const TelemetrySnapshot snapshot = scheduler_.GetTelemetry();
  py::dict out;
  out["cpu"] = TelemetryToDict(snapshot.devices[0]);
  out["igpu"] = TelemetryToDict(snapshot.devices[1]);
  out["dgpu"] = TelemetryToDict(snapshot.devices[2]);
  return out;
}

std::string PyScheduler::SelectDevice(const std::string& kind) const {
  return std::string(DeviceName(scheduler_.SelectDevice(ParseTaskKind(kind))));
}

std::uint64_t PyScheduler::DebugZeroCopyEnqueueCount() const {
  return zero_copy_enqueue_count_.load();
}

std::uint64_t PyScheduler::DebugLastNumericInputPtr() const {
  return last_numeric_input_ptr_;
}

void PyScheduler::RequireMockMode(const char* control) const {
  if (use_real_backends_) {
    RaiseWithText(PyExc_RuntimeError, std::string(control) + kMockModeOnly);
  }
}

testing::MockBackend& PyScheduler::BackendFor(const std::string& device) {
  switch (ParseDevice(device)) {
    case DeviceId::kIgpu:
      return *igpu_backend_;
    case DeviceId::kDgpu:
      return *dgpu_backend_;
    default:
      return *cpu_backend_;
  }
}

void PyScheduler::DebugForceBackendFailure(const std::string& device, bool fail) {
  RequireMockMode("debug_force_backend_failure");
  BackendFor(device).SetForceFailure(fail);
}

void PyScheduler::DebugSetBackendSupportsKind(const std::string& device,
                                              const std::string& kind, bool supported) {
  RequireMockMode("debug_set_backend_supports_kind");
  testing::MockBackend& backend = BackendFor(device);
  backend.SetSupportsKind(ParseTaskKind(kind), supported);
}

void PyScheduler::DebugMarkDegraded(const std::string& device, bool degraded) {
  RequireMockMode("debug_mark_degraded");
  // Through the backend interface, as the worker marks a failure.
  IBackend& backend = BackendFor(device);
  backend.SetDegraded(degraded);
}

namespace {

// The deadline `deadline_ms` from now; none when the clock cannot hold it.
TaskOptions::Clock::time_point DeadlineIn(std::int64_t deadline_ms) {
  using Clock = TaskOptions::Clock;
  if (deadline_ms == 0) return Clock::time_point::max();
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - now);
  if (deadline_ms >= room.count()) return Clock::time_point::max();
  return now + std::chrono::milliseconds(deadline_ms);
}

// The echo build's chat format: what a person would read.
std::string PlainChat(const ChatMessages& messages, bool add_assistant) {
  std::string out;
  for (const auto& [role, content] : messages) {
    out.append(role).append(": ").append(content).push_back('\n');
  }
  if (add_assistant) out.append("assistant: ");
  return out;
}

constexpr DeviceId kDeviceIds[] = {DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu};

}  // namespace

std::uint64_t PyScheduler::Enqueue(const std::string& kind, std::string text_input,
                                   const std::optional<FloatArray>& numeric_input,
                                   const std::optional<std::string>& device,
                                   std::int64_t deadline_ms, bool stream,
                                   const std::string& session,
                                   std::optional<std::int32_t> max_new_tokens,
                                   std::optional<float> temperature,
                                   std::optional<std::int32_t> top_k, std::optional<float> top_p,
                                   std::optional<std::uint32_t> seed,
                                   std::optional<std::int32_t> width,
                                   std::optional<std::int32_t> height,
                                   std::optional<std::int32_t> steps,
                                   std::optional<float> cfg_scale,
                                   const std::optional<std::string>& negative_prompt,
                                   bool interactive, const std::optional<std::string>& grammar) {
  // Everything that can refuse the call comes before an id is drawn.
  const TaskKind parsed_kind = ParseTaskKind(kind);
  const std::optional<DeviceId> pinned =
      device ? std::optional<DeviceId>(ParseDevice(*device)) : std::nullopt;
  if (deadline_ms < 0) {
    RaiseWithText(PyExc_ValueError,
                  "deadline_ms must be 0 (no deadline) or a positive number of milliseconds, "
                  "got: " + std::to_string(deadline_ms));
  }
  const SettingsRequest request{session, max_new_tokens, temperature, top_k,
                                top_p,   seed,           width,       height,
                                steps,   cfg_scale,      negative_prompt, grammar};
  CheckSettings(parsed_kind, request);
  if (Unservable(parsed_kind)) {
    Task task = BuildTask(parsed_kind, std::move(text_input), numeric_input, nullptr);
    const std::uint64_t id = task.id;
    AnswerUnservable(task);
    return id;
  }
  DeviceId full = DeviceId::kCpu;
  const std::optional<DeviceId> target =
      scheduler_.Admit(parsed_kind, pinned, &full, interactive);
  if (!target) {
    throw QueueFullError("queue full: device '" + std::string(DeviceName(full)) +
                         "' already holds its limit of " +
                         std::to_string(scheduler_.MaxQueued()) +
                         " queued tasks (max_queued); nothing was enqueued");
  }
  std::uint64_t address = 0;
  Task task = BuildTask(parsed_kind, std::move(text_input), numeric_input, &address);
  if (numeric_input.has_value()) {
    zero_copy_enqueue_count_.fetch_add(1);
    last_numeric_input_ptr_ = address;
  }
  const std::uint64_t id = task.id;
  TaskOptions options;
  options.deadline = DeadlineIn(deadline_ms);
  options.stream = stream;
  options.interactive = interactive;
  // Filed before the task is queued, so its worker always finds them.
  const bool filed = FileSettings(parsed_kind, id, request);
  try {
    scheduler_.EnqueueAdmitted(std::move(task), *target, options);
  } catch (...) {
    if (filed) UnfileSettings(parsed_kind, id);
    throw;
  }
  return id;
}

bool PyScheduler::IsTaskRunning(std::uint64_t task_id) const noexcept {
  return scheduler_.IsTaskRunning(task_id);
}

bool PyScheduler::CancelTask(std::uint64_t task_id) {
  // An id not issued yet has no task; refusing it keeps the core from
  // recording a cancel that no task would ever consume.
  if (task_id == 0 || task_id >= next_task_id_.load(std::memory_order_relaxed)) return false;
  return scheduler_.Cancel(task_id);
}

py::str PyScheduler::TakePieces(std::uint64_t task_id) {
  std::string pieces;
  scheduler_.TakePieces(task_id, pieces);
  return Utf8ToStr(pieces);
}

void PyScheduler::SetMaxQueued(std::uint64_t limit) { scheduler_.SetMaxQueued(limit); }

std::uint64_t PyScheduler::MaxQueued() const { return scheduler_.MaxQueued(); }

void PyScheduler::SetMaxSequences(std::uint32_t count) {
  if (count < 1) throw py::value_error("max_sequences must be at least 1");
  max_sequences_.store(ApplyMaxSequences(count), std::memory_order_relaxed);
}

std::uint32_t PyScheduler::MaxSequences() const {
  return max_sequences_.load(std::memory_order_relaxed);
}

bool PyScheduler::Readmit(const std::string& device) {
  return scheduler_.Readmit(ParseDevice(device));
}

void PyScheduler::SetOwnerPolicy(const OwnerPolicy& policy) {
  try {
    scheduler_.SetOwnerPolicy(policy);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

void PyScheduler::ClearOwnerPolicy() { scheduler_.SetOwnerPolicy(std::nullopt); }

void PyScheduler::PauseByHand(const std::optional<std::string>& device, bool paused) {
  if (device) {
    scheduler_.PauseByHand(ParseDevice(*device), paused);
    return;
  }
  for (const DeviceId each : kDeviceIds) scheduler_.PauseByHand(each, paused);
}

py::dict PyScheduler::OwnerStates() const {
  py::dict out;
  for (const DeviceId device : kDeviceIds) {
    const OwnerState state = scheduler_.GetOwnerState(device);
    py::dict record;
    record["paused"] = state.paused;
    record["pause_reason"] = PauseReason(state);
    record["pauses"] = state.pauses;
    out[py::str(std::string(DeviceName(device)))] = std::move(record);
  }
  return out;
}

py::dict PyScheduler::GetDeviceCounts() const {
  const std::array<DeviceCounts, 3> counts = scheduler_.GetDeviceCounts();
  py::dict out;
  for (const DeviceId device : kDeviceIds) {
    out[py::str(std::string(DeviceName(device)))] = DeviceCountsToDict(counts[SlotFor(device)]);
  }
  return out;
}

std::string PyScheduler::FormatChat(const ChatMessages& messages, bool add_assistant) const {
  if (std::optional<std::string> prompt = ModelChat(messages, add_assistant)) return *prompt;
  return PlainChat(messages, add_assistant);
}

py::dict PyScheduler::BackendStats() const {
  std::array<BackendFigures, 3> figures{};
  FillBackendFigures(figures);
  py::dict out;
  for (const DeviceId device : kDeviceIds) {
    const BackendFigures& f = figures[SlotFor(device)];
    py::dict record;
    record["prompt_tokens_decoded"] = f.prompt_tokens_decoded;
    record["prompt_tokens_reused"] = f.prompt_tokens_reused;
    record["sessions"] = f.sessions;
    record["evictions"] = f.evictions;
    record["peak_together"] = f.peak_together;
    out[py::str(std::string(DeviceName(device)))] = record;
  }
  return out;
}

PySchedulerHolder NewPyScheduler(const std::string& llama_model_path,
                                 const ImageModelParts& image_model) {
  PySchedulerHolder scheduler(new PyScheduler(llama_model_path, image_model));
  RememberAtExit(scheduler.get());
  return scheduler;
}

void PySchedulerDeleter::operator()(PyScheduler* scheduler) const noexcept {
  ForgetAtExit(scheduler);
  // Not pybind11's gil_scoped_release: that consults pybind11's internals,
  // which may already be gone while the interpreter shuts down.
  PyThreadState* thread_state = PyEval_SaveThread();
  delete scheduler;
  PyEval_RestoreThread(thread_state);
}

}  // namespace idlewick::python
