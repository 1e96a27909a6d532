// The one place that decides which engine serves which device:
//   cpu  - llama.cpp on the processor; always present.
//   igpu - OpenVINO on its "GPU" device, when OpenVINO reports one. The
//          environment variable IDLEWICK_OPENVINO_DEVICE names another
//          OpenVINO device instead (e.g. "CPU", so that tests can run the
//          OpenVINO path on any machine); an empty value leaves igpu out.
//   dgpu - llama.cpp on a GPU backend (Vulkan, CUDA, ...), when llama.cpp was
//          built with one and it finds a device.
// Images: stable-diffusion.cpp on cpu (the build of it this project makes
// has no GPU backend). A device with both a text and an image engine is
// served by a KindRouter over the two.
// A device whose hardware or engine is absent gets no backend and so stays
// unregistered.
//
// Call from one thread at a time per model; the backends it returns are
// thread-confined as LlamaBackend describes.
#ifndef IDLEWICK_BACKENDS_DEVICE_BACKENDS_H_
#define IDLEWICK_BACKENDS_DEVICE_BACKENDS_H_

#include <memory>
#include <string>

#include "backends/generation_settings.h"
#include "backends/image_settings.h"
#include "backends/stable_diffusion_backend.h"
#include "core/backend.h"

namespace idlewick::backends {

inline constexpr const char* kOpenVinoDeviceVariable = "IDLEWICK_OPENVINO_DEVICE";

// The error message of an image-generation task when no image model is
// loaded.
inline constexpr const char* kNoImageGenerationMessage =
    "image_generation is not supported: no image model was loaded (the llama.cpp and "
    "OpenVINO backends serve text_generation and embedding only)";

struct RealBackends {
  std::unique_ptr<IBackend> cpu;
  std::unique_ptr<IBackend> igpu;  // may be empty
  std::unique_ptr<IBackend> dgpu;  // may be empty
};

// Checks the model file, then loads it once per present device. `settings`
// is borrowed by every backend and must outlive them. Throws ModelLoadError
// with a message naming the path and the defect.
RealBackends MakeRealBackends(const std::string& model_path,
                              GenerationSettingsTable* settings);

// Loads the image model once per device that can run it (cpu). `settings`
// is borrowed by every backend and must outlive them. Throws
// std::invalid_argument for an unknown part name and ModelLoadError naming
// the file or the library's reason, as StableDiffusionBackend does, and
// ModelLoadError when this build has no stable-diffusion.cpp.
RealBackends MakeImageBackends(const ImageModelParts& parts, ImageSettingsTable* settings);

// What the scheduler registers for one device: the engine there is, a
// KindRouter over both (kept in `router`), or null for none.
IBackend* ServingBackend(IBackend* text, IBackend* image, std::unique_ptr<IBackend>& router);

// The OpenVINO device that serves igpu on this machine, or "" for none.
std::string IgpuOpenVinoDevice();

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_DEVICE_BACKENDS_H_
