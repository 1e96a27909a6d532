// The parts of PyScheduler that only the real-inference build has: loading
// the models into backends, the settings tables their tasks read, and what
// the package asks of llama.cpp (chat templates, sessions, statistics).
// Compiled instead of py_scheduler_echo.cc when IDLEWICK_BUILD_PYTHON_REAL is
// on; the rest of the class is in py_scheduler.cc.
#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "backends/device_backends.h"
#include "backends/image_settings.h"
#include "backends/llama_backend.h"
#include "backends/model_file.h"
#include "bindings/conversions.h"
#include "bindings/py_scheduler.h"
#include "bindings/released_lock.h"

namespace py = pybind11;

namespace idlewick::python {
namespace {

// The three devices FillBackendFigures walks, each mapped to its slot through SlotFor.
constexpr DeviceId kDeviceIds[] = {DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu};

// Moves each device's backend out of `loaded` into that device's slot, overwriting whatever the
// slot held; a device that got no backend leaves its slot empty.
void Place(backends::RealBackends& loaded, std::unique_ptr<IBackend> (&slots)[3]) {
  slots[SlotFor(DeviceId::kCpu)] = std::move(loaded.cpu);
  slots[SlotFor(DeviceId::kIgpu)] = std::move(loaded.igpu);
  slots[SlotFor(DeviceId::kDgpu)] = std::move(loaded.dgpu);
}

// The llama.cpp backend serving `device`'s text, if any.
const backends::LlamaBackend* LlamaOf(const std::unique_ptr<IBackend> (&engines)[3],
                                      DeviceId device) {
  // Null both when the slot is empty and when its backend is not a LlamaBackend, so callers need
  // only the one null check.
  return dynamic_cast<const backends::LlamaBackend*>(engines[SlotFor(device)].get());
}

}  // namespace

bool PyScheduler::RealBuild() noexcept { return true; }

// An empty path or empty image parts skips that kind. Both loads run without the interpreter lock,
// so a failure is kept as text and an exception type and raised only after the lock is back:
// std::invalid_argument becomes ValueError, any other std::exception RuntimeError. On success the
// loaded backends fill their slots and each slot's serving backend is registered with the
// scheduler.
void PyScheduler::LoadModels(const std::string& llama_model_path,
                             const ImageModelParts& image_model) {
  backends::RealBackends text;
  backends::RealBackends images;
  std::string failure;
  PyObject* failure_type = PyExc_RuntimeError;
  {
    // Loading takes from milliseconds to seconds; other Python threads run.
    py::gil_scoped_release release;
    try {
      if (!llama_model_path.empty()) {
        // The settings table goes in by pointer, so the backends read per-task settings that
        // FileSettings and EnqueueGeneration later Put there.
        text = backends::MakeRealBackends(llama_model_path, &generation_settings_);
      }
      if (!image_model.empty()) {
        images = backends::MakeImageBackends(image_model, &image_settings_);
      }
    } catch (const std::invalid_argument& error) {
      failure = error.what();
      failure_type = PyExc_ValueError;
    } catch (const std::exception& error) {
      failure = error.what();
      // The empty check below is the only failure flag, so an exception with an empty message must
      // still leave text here or the failed load would be taken as a success.
      if (failure.empty()) failure = "the model could not be loaded";
    }
  }
  if (!failure.empty()) {
    // Whatever loaded goes with the lock released, as it was made.
    WithoutInterpreterLock([&] { text = {}, images = {}; });
    RaiseWithText(failure_type, failure);
  }
  Place(text, real_backends_);
  Place(images, image_backends_);
  for (std::size_t slot = 0; slot < 3; ++slot) {
    // Each slot's serving backend is built from that slot's text and image backends and its
    // router; served_ is what the scheduler gets and what Unservable and BackendNames consult.
    served_[slot] = backends::ServingBackend(real_backends_[slot].get(),
                                             image_backends_[slot].get(), routers_[slot]);
    scheduler_.RegisterBackend(served_[slot]);
  }
}

// Always false in echo mode. With real backends, true only when no serving backend accepts the
// kind, empty slots skipped; for example, with only a text model loaded, an image task finds no
// taker if none of the serving backends supports that kind.
bool PyScheduler::Unservable(TaskKind kind) const {
  if (!use_real_backends_) return false;
  for (const IBackend* backend : served_) {
    if (backend != nullptr && backend->SupportsKind(kind)) return false;
  }
  return true;
}

// False leaves the task untouched for the caller to queue. True means the task was consumed and a
// failed kUnsupported result is already stored under its id, with no device, for the caller to
// collect like any other.
bool PyScheduler::AnswerUnservable(Task& task) {
  if (!Unservable(task.kind)) return false;
  TaskResult result;
  // The id is copied before the task is reset below; after `task = Task()` it would be gone.
  result.id = task.id;
  result.status = TaskStatus::kFailed;
  result.error_code = ErrorCode::kUnsupported;
  result.error_message = task.kind == TaskKind::kImageGeneration
                             ? backends::kNoImageGenerationMessage
                             : "no backend of this scheduler accepts this kind of task";
  // The task (and any numpy payload it borrows) goes before the result is
  // filed, as a worker would drop it; the lock is held, which its release
  // needs anyway.
  task = Task();
  scheduler_.StoreResult(std::move(result), kNoDevice);
  return true;
}

namespace {

// Takes the base by value and replaces only the fields given, so with only top_k set every other
// field keeps its default. The merged whole is validated, so a value is judged alongside the
// others, and a bad one raises ValueError.
backends::GenerationSettings Overlay(backends::GenerationSettings settings,
                                     std::optional<std::int32_t> max_new_tokens,
                                     std::optional<float> temperature,
                                     std::optional<std::int32_t> top_k,
                                     std::optional<float> top_p,
                                     std::optional<std::uint32_t> seed) {
  if (max_new_tokens) settings.max_new_tokens = *max_new_tokens;
  if (temperature) settings.temperature = *temperature;
  if (top_k) settings.top_k = *top_k;
  if (top_p) settings.top_p = *top_p;
  if (seed) settings.seed = *seed;
  if (auto problem = backends::ValidateGenerationSettings(settings)) {
    RaiseWithText(PyExc_ValueError, *problem);
  }
  return settings;
}

// The image counterpart of Overlay: same rule of replacing only given fields and validating the
// merged result, with a negative prompt among the fields.
backends::ImageSettings OverlayImage(backends::ImageSettings settings,
                                     std::optional<std::int32_t> width,
                                     std::optional<std::int32_t> height,
                                     std::optional<std::int32_t> steps,
                                     std::optional<float> cfg_scale,
                                     std::optional<std::uint32_t> seed,
                                     const std::optional<std::string>& negative_prompt) {
  if (width) settings.width = *width;
  if (height) settings.height = *height;
  if (steps) settings.steps = *steps;
  if (cfg_scale) settings.cfg_scale = *cfg_scale;
  if (seed) settings.seed = *seed;
  if (negative_prompt) settings.negative_prompt = *negative_prompt;
  if (auto problem = backends::ValidateImageSettings(settings)) {
    RaiseWithText(PyExc_ValueError, *problem);
  }
  return settings;
}

}  // namespace

// A snapshot of the current defaults as a dict with five keys; later changes do not alter it.
py::dict PyScheduler::GenerationDefaults() const {
  const backends::GenerationSettings settings = generation_settings_.Defaults();
  py::dict out;
  out["max_new_tokens"] = settings.max_new_tokens;
  out["temperature"] = settings.temperature;
  out["top_k"] = settings.top_k;
  out["top_p"] = settings.top_p;
  out["seed"] = settings.seed;
  return out;
}

// Validation happens inside Overlay before SetDefaults, so invalid values raise and leave the
// defaults as they were.
void PyScheduler::SetGenerationDefaults(std::optional<std::int32_t> max_new_tokens,
                                        std::optional<float> temperature,
                                        std::optional<std::int32_t> top_k,
                                        std::optional<float> top_p,
                                        std::optional<std::uint32_t> seed) {
  generation_settings_.SetDefaults(Overlay(generation_settings_.Defaults(), max_new_tokens,
                                           temperature, top_k, top_p, seed));
}

std::uint64_t PyScheduler::EnqueueGeneration(std::string text_input,
                                             const std::optional<std::string>& device,
                                             std::optional<std::int32_t> max_new_tokens,
                                             std::optional<float> temperature,
                                             std::optional<std::int32_t> top_k,
                                             std::optional<float> top_p,
                                             std::optional<std::uint32_t> seed) {
  // An unknown device name is refused here, before settings are merged or a task is built.
  const std::optional<DeviceId> pinned =
      device ? std::optional<DeviceId>(ParseDevice(*device)) : std::nullopt;
  const backends::GenerationSettings settings = Overlay(
      generation_settings_.Defaults(), max_new_tokens, temperature, top_k, top_p, seed);
  Task task = BuildTask(TaskKind::kTextGeneration, std::move(text_input), std::nullopt, nullptr);
  // Filed before the task is queued, so its worker always finds them. The
  // echo backends read no settings, so nothing is filed for them.
  if (use_real_backends_) generation_settings_.Put(task.id, settings);
  // Text generation's lane comes from its kind; the device pin, if any, only picks which queue
  // below receives it.
  const bool background = IsBackgroundKind(TaskKind::kTextGeneration);
  if (pinned) return scheduler_.EnqueueTaskOnDevice(std::move(task), background, *pinned);
  return scheduler_.EnqueueTask(std::move(task), background);
}

// Maps each device name to its backend's name, or None for an empty slot. With real backends the
// serving backends are named; otherwise the three echo backends are.
py::dict PyScheduler::BackendNames() const {
  py::dict out;
  for (const DeviceId device : {DeviceId::kCpu, DeviceId::kIgpu, DeviceId::kDgpu}) {
    const IBackend* backend = nullptr;
    if (use_real_backends_) {
      backend = served_[SlotFor(device)];
    } else {
      // Any device that is neither CPU nor iGPU takes the dGPU backend.
      backend = device == DeviceId::kCpu    ? cpu_backend_.get()
                : device == DeviceId::kIgpu ? igpu_backend_.get()
                                            : dgpu_backend_.get();
    }
    out[py::str(std::string(DeviceName(device)))] =
        backend != nullptr ? py::object(py::str(backend->name())) : py::object(py::none());
  }
  return out;
}

// Validates without filing anything, by merging the request onto both tables' defaults; the one
// seed is checked against both.
void PyScheduler::CheckSettings(TaskKind, const SettingsRequest& request) const {
  // Both kinds' settings, whatever the task's kind: a value no task could
  // use is refused wherever it is given.
  if (!use_real_backends_) return;
  backends::GenerationSettings settings =
      Overlay(generation_settings_.Defaults(), request.max_new_tokens, request.temperature,
              request.top_k, request.top_p, request.seed);
  // Whether llama.cpp can parse the grammar is found when the task starts.
  settings.grammar = request.grammar.value_or("");
  if (auto problem = backends::ValidateGenerationSettings(settings)) {
    RaiseWithText(PyExc_ValueError, *problem);
  }
  // The merged image settings are discarded; the call is made for its ValueError alone.
  OverlayImage(image_settings_.Defaults(), request.width, request.height, request.steps,
               request.cfg_scale, request.seed, request.negative_prompt);
}

// True only when a table now holds settings under `id`. False in echo mode and for kinds other
// than text and image generation, which leaves those kinds nothing to unfile. Session and grammar
// go to text settings alone.
bool PyScheduler::FileSettings(TaskKind kind, std::uint64_t id, const SettingsRequest& request) {
  // Each table is read by the tasks of its kind alone.
  if (!use_real_backends_) return false;
  if (kind == TaskKind::kTextGeneration) {
    backends::GenerationSettings settings =
        Overlay(generation_settings_.Defaults(), request.max_new_tokens, request.temperature,
                request.top_k, request.top_p, request.seed);
    settings.session = request.session;
    settings.grammar = request.grammar.value_or("");
    generation_settings_.Put(id, settings);
    return true;
  }
  if (kind == TaskKind::kImageGeneration) {
    image_settings_.Put(id, OverlayImage(image_settings_.Defaults(), request.width,
                                         request.height, request.steps, request.cfg_scale,
                                         request.seed, request.negative_prompt));
    return true;
  }
  return false;
}

// Removes the entry the matching FileSettings call put; other kinds do nothing.
void PyScheduler::UnfileSettings(TaskKind kind, std::uint64_t id) {
  if (kind == TaskKind::kTextGeneration) generation_settings_.Take(id);
  if (kind == TaskKind::kImageGeneration) image_settings_.Take(id);
}

// Asks every llama.cpp backend for `count` and returns the smallest limit any of them applied; for
// example, asking 8 of a backend that holds at most 4 returns 4. With no llama.cpp backend,
// `count` comes back unchanged.
std::uint32_t PyScheduler::ApplyMaxSequences(std::uint32_t count) {
  std::uint32_t applied = count;
  for (const std::unique_ptr<IBackend>& backend : real_backends_) {
    if (auto* llama = dynamic_cast<backends::LlamaBackend*>(backend.get())) {
      llama->SetMaxSequences(count);
      applied = std::min(applied, llama->max_sequences());
    }
  }
  return applied;
}

// Only the CPU slot's llama.cpp backend formats chats; nullopt when that slot has none or in echo
// mode, whatever the other devices hold.
std::optional<std::string> PyScheduler::ModelChat(const ChatMessages& messages,
                                                  bool add_assistant) const {
  if (!use_real_backends_) return std::nullopt;
  const backends::LlamaBackend* llama = LlamaOf(real_backends_, DeviceId::kCpu);
  if (llama == nullptr) return std::nullopt;
  return llama->FormatChat(messages, add_assistant);
}

// Every llama.cpp backend is told to drop the session, with the interpreter lock released so other
// Python threads run meanwhile.
void PyScheduler::DropSession(const std::string& session) {
  if (!use_real_backends_) return;
  WithoutInterpreterLock([&] {
    for (const std::unique_ptr<IBackend>& backend : real_backends_) {
      if (auto* llama = dynamic_cast<backends::LlamaBackend*>(backend.get())) {
        llama->DropSession(session);
      }
    }
  });
}

// Reads each llama.cpp backend's statistics with the interpreter lock released, touching only the
// C++ array; a slot without one keeps whatever figures it already held.
void PyScheduler::FillBackendFigures(std::array<BackendFigures, 3>& figures) const {
  if (!use_real_backends_) return;
  WithoutInterpreterLock([&] {
    for (const DeviceId device : kDeviceIds) {
      const backends::LlamaBackend* llama = LlamaOf(real_backends_, device);
      if (llama == nullptr) continue;
      const backends::LlamaStats stats = llama->Stats();
      figures[SlotFor(device)] = BackendFigures{stats.prompt_tokens_decoded,
                                                stats.prompt_tokens_reused, stats.sessions,
                                                stats.evictions, stats.peak_together};
    }
  });
}

}  // namespace idlewick::python
