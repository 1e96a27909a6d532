/*
 * Builds the backends for one loaded model. MakeRealBackends checks the GGUF file, picks igpu's
 * OpenVINO device, starts the llama.cpp runtime with it, then loads llama.cpp on cpu and, if one
 * is found, on a discrete GPU. MakeImageBackends loads an image model on cpu only. ServingBackend
 * joins a device's text and image engines into one KindRouter. DiscreteGpuComputeDevice runs only
 * after InitLlamaRuntime, since it walks ggml's device list.
 */
#include "backends/device_backends.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "backends/kind_router.h"
#include "backends/llama_backend.h"
#include "backends/llama_runtime.h"
#include "backends/model_file.h"
#include "backends/openvino_backend.h"

namespace idlewick::backends {
namespace {

// A GPU that llama.cpp drives itself. OpenVINO's llama.cpp backend also
// calls its device a GPU, but it belongs to igpu.
ggml_backend_dev_t DiscreteGpuComputeDevice() {
  // Returns the first match in ggml's enumeration order, so with two discrete GPUs only the first
  // gets a dgpu backend.
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_GPU) continue;
    ggml_backend_reg_t registry = ggml_backend_dev_backend_reg(device);
    // A GPU whose registry is null is kept as a llama.cpp device rather than skipped.
    if (registry != nullptr && std::strcmp(ggml_backend_reg_name(registry), "OPENVINO") == 0) {
      continue;
    }
    return device;
  }
  return nullptr;
}

}  // namespace

std::string IgpuOpenVinoDevice() {
  if (!HaveOpenVino()) return "";
  const char* chosen = std::getenv(kOpenVinoDeviceVariable);
  // An unset variable means "GPU". A variable that is set but empty leaves igpu out, since the
  // next line returns "" for it.
  const std::string wanted = chosen != nullptr ? chosen : "GPU";
  if (wanted.empty()) return "";
  const std::vector<std::string>& devices = OpenVinoDevices();
  // A name that OpenVINO does not list, such as "GPU" on a machine without one, gives "" rather
  // than an error.
  return std::find(devices.begin(), devices.end(), wanted) != devices.end() ? wanted : "";
}

RealBackends MakeRealBackends(const std::string& model_path,
                              GenerationSettingsTable* settings) {
  CheckGgufFile(model_path);
  const std::string openvino_device = IgpuOpenVinoDevice();
  // Fixes the OpenVINO device before llama.cpp builds its device registry.
  const std::string openvino_in_use = InitLlamaRuntime(openvino_device);

  RealBackends backends;
  backends.cpu = std::make_unique<LlamaBackend>(DeviceId::kCpu, "llama.cpp-cpu", model_path,
                                                std::vector<ggml_backend_dev_t>{}, settings);
  // An earlier scheduler in this process may have fixed another OpenVINO
  // device; igpu then keeps serving with that one.
  if (!openvino_device.empty()) {
    backends.igpu = std::make_unique<OpenVinoBackend>(DeviceId::kIgpu, openvino_in_use,
                                                      model_path, settings);
  }
  if (ggml_backend_dev_t gpu = DiscreteGpuComputeDevice(); gpu != nullptr) {
    backends.dgpu = std::make_unique<LlamaBackend>(
        DeviceId::kDgpu, std::string("llama.cpp-") + ggml_backend_dev_name(gpu), model_path,
        std::vector<ggml_backend_dev_t>{gpu}, settings);
  }
  return backends;
}

RealBackends MakeImageBackends(const ImageModelParts& parts, ImageSettingsTable* settings) {
  RealBackends backends;
#ifdef IDLEWICK_HAVE_STABLE_DIFFUSION
  backends.cpu = std::make_unique<StableDiffusionBackend>(
      DeviceId::kCpu, "stable-diffusion.cpp-cpu", parts, settings);
#else
  (void)parts, (void)settings;
  throw ModelLoadError(
      "image models need stable-diffusion.cpp, and this build was made without it "
      "(see scripts/setup-real.sh)");
#endif
  return backends;
}

// Only the case with both engines allocates a router, which the caller's `router` owns and must
// keep alive while the returned pointer is in use. Two nulls give null.
IBackend* ServingBackend(IBackend* text, IBackend* image, std::unique_ptr<IBackend>& router) {
  if (text == nullptr) return image;
  if (image == nullptr) return text;
  router = std::make_unique<KindRouter>(text, image);
  return router.get();
}

}  // namespace idlewick::backends
