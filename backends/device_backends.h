// The one place that decides which engine serves which device:
//   cpu  - llama.cpp on the processor; always present.
//   igpu - OpenVINO on its "GPU" device, when OpenVINO reports one. The
//          environment variable IDLEWICK_OPENVINO_DEVICE names another
//          OpenVINO device instead (e.g. "CPU", so that tests can run the
//          OpenVINO path on any machine); an empty value leaves igpu out.
//   dgpu - llama.cpp on a GPU backend (Vulkan, CUDA, ...), when llama.cpp was
//          built with one and it finds a device.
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
#include "core/backend.h"

namespace idlewick::backends {

inline constexpr const char* kOpenVinoDeviceVariable = "IDLEWICK_OPENVINO_DEVICE";

// The error message of an image-generation task: no backend here makes images.
inline constexpr const char* kNoImageGenerationMessage =
    "image_generation is not supported: the llama.cpp and OpenVINO backends serve "
    "text_generation and embedding only";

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

// The OpenVINO device that serves igpu on this machine, or "" for none.
std::string IgpuOpenVinoDevice();

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_DEVICE_BACKENDS_H_
