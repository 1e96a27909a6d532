// StableDiffusionBackend: image generation with stable-diffusion.cpp, from
// one checkpoint file or from the parts a model comes in (diffusion model,
// text encoders, autoencoder), on the processor.
//
// An image-generation task's text is the prompt; its ImageSettings (size,
// steps, guidance scale, seed, negative prompt) come from the settings
// table, the defaults when the task brought none. The image comes back as
// numeric_output: float32 values from 0 to 1, row by row, three channels
// (red, green, blue) per pixel, with image_width and image_height set.
// first_token_latency_ms is the time until the first denoising step is
// done. The same model, prompt, settings and seed give the same pixels on
// every run and with any thread count.
//
// A running generation cannot be stopped: the library has no call that
// aborts one. The task's TaskControl is therefore asked once, before the
// generation starts; a cancel or a deadline that comes later lets the
// generation finish (the scheduler then drops a cancelled task's image).
//
// Failures: a task the model cannot serve as asked (a size that is not a
// multiple of the model's step, a side above kMaxImageSide) gets kRejected
// before anything runs and leaves the backend as it was; should the library
// still round a size it was given (a model whose step is coarser than
// kImageSizeStep), the task is rejected after the fact and the step learnt
// for later tasks; these, settings out of range and a prompt with a NUL
// carry kInvalidInput, and a task of another kind kUnsupported. The library
// failing to make an image gets kFailed with kDeviceFailed.
//
// stable-diffusion.cpp keeps one log callback and one progress callback per
// process. The first backend built installs both: messages are dropped
// except warnings and errors raised on a thread that is loading a model or
// running a task of one of these backends, which that thread keeps, and
// progress reaches the task the reporting thread is running. Nothing is
// written to a console.
//
// Threads: the model is loaded in the constructor, on the constructing
// thread, and afterwards used only inside Submit and Run, which the
// scheduler calls from its device's worker alone: one generation at a time
// per context. The degraded flag is an atomic that any thread may read or
// write.
#ifndef IDLEWICK_BACKENDS_STABLE_DIFFUSION_BACKEND_H_
#define IDLEWICK_BACKENDS_STABLE_DIFFUSION_BACKEND_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "backends/image_settings.h"
#include "core/backend.h"

struct sd_ctx_t;

namespace idlewick::backends {

// Model files by part: "model" for a whole checkpoint, or the parts as
// stable-diffusion.cpp names them ("diffusion_model", "llm", "clip_l",
// "clip_g", "t5xxl", "vae", "taesd"), each a safetensors, GGUF or checkpoint
// file.
using ImageModelParts = std::map<std::string, std::string>;

// The part names ImageModelParts accepts, in the order the library loads
// them, for messages.
inline constexpr const char* kImageModelPartNames =
    "'model', 'diffusion_model', 'llm', 'clip_l', 'clip_g', 't5xxl', 'vae', 'taesd'";

// Every model this library loads takes sizes in multiples of at least this
// many pixels.
inline constexpr std::int32_t kImageSizeStep = 8;
// The largest side a task may ask for.
inline constexpr std::int32_t kMaxImageSide = 4096;

struct StableDiffusionOptions {
  // Compute threads; 0 means one per hardware thread.
  std::int32_t threads = 0;
};

class StableDiffusionBackend final : public IBackend {
 public:
  // Loads the model. `settings` (may be null: the defaults of ImageSettings
  // apply) is borrowed and must outlive the backend. Throws
  // std::invalid_argument for an unknown part name, no parts, or options out
  // of range, and ModelLoadError naming the file when a part is missing, not
  // a regular file or unreadable, or naming the parts and the library's
  // reason when the library cannot load the model or it makes no images.
  StableDiffusionBackend(DeviceId device, std::string name, const ImageModelParts& parts,
                         ImageSettingsTable* settings, StableDiffusionOptions options = {});
  ~StableDiffusionBackend() override;

  StableDiffusionBackend(const StableDiffusionBackend&) = delete;
  StableDiffusionBackend& operator=(const StableDiffusionBackend&) = delete;

  DeviceId device() const override { return device_; }
  std::string name() const override { return name_; }
  // Run with a control that never stops.
  TaskResult Submit(const Task& task) override;
  // Never throws: every failure is a result with a message. Worker thread.
  TaskResult Run(const Task& task, TaskControl& control) override;
  // Lets go of the per-task settings of a task dropped unrun.
  void Discard(const Task& task) noexcept override;
  bool IsDegraded() const override;
  void SetDegraded(bool degraded) override;
  // Image generation only.
  bool SupportsKind(TaskKind kind) const override;

 private:
  struct ContextDeleter {
    void operator()(sd_ctx_t* context) const;
  };

  void Generate(const Task& task, const ImageSettings& settings, TaskControl& control,
                TaskResult& result);

  const DeviceId device_;
  const std::string name_;
  ImageSettingsTable* const settings_;  // borrowed; may be null
  std::unique_ptr<sd_ctx_t, ContextDeleter> context_;  // worker only after construction
  // The model's size step as far as known: kImageSizeStep until the library
  // rounds a size up. Worker only.
  std::int32_t size_step_ = kImageSizeStep;

  // Written by the device's worker on failure and by callers that clear it;
  // a single flag with no data published through it, so sequentially
  // consistent exchange and load are more than enough.
  std::atomic<bool> degraded_{false};
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_STABLE_DIFFUSION_BACKEND_H_
