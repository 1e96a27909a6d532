/*
 * Builds an OpenVinoBackend by first settling which OpenVINO device llama.cpp will drive, then
 * finding the llama.cpp device registered for the OpenVINO backend and handing it to LlamaBackend.
 * PrepareOpenVino runs in the constructor's initialiser list, so its checks throw ModelLoadError
 * before LlamaBackend is constructed. Device discovery through OpenVINO happens once per process
 * and is cached in a function-local static.
 */
#include "backends/openvino_backend.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "backends/llama_runtime.h"
#include "backends/model_file.h"

#ifdef IDLEWICK_HAVE_OPENVINO
#include <openvino/runtime/core.hpp>
#endif

namespace idlewick::backends {
namespace {

// Returns the first ggml device whose backend registry is named "OPENVINO", or nullptr when there
// is none. It is called after InitLlamaRuntime, which initialises llama.cpp's backends.
ggml_backend_dev_t OpenVinoComputeDevice() {
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    ggml_backend_reg_t registry = ggml_backend_dev_backend_reg(device);
    if (registry != nullptr && std::strcmp(ggml_backend_reg_name(registry), "OPENVINO") == 0) {
      return device;
    }
  }
  return nullptr;
}

// Settles the process's OpenVINO device before llama.cpp is first set up,
// and the llama.cpp device that drives it.
ggml_backend_dev_t PrepareOpenVino(const std::string& openvino_device,
                                   const std::string& model_path) {
  const auto fail = [&](const std::string& what) {
    throw ModelLoadError("model file '" + model_path + "': " + what);
  };
  // The name is checked against OpenVINO's list before InitLlamaRuntime runs, because only that
  // function's first call fixes the device for the process; an unknown name is never fixed this
  // way.
  if (!HaveOpenVino()) fail("this build has no OpenVINO backend");
  const std::vector<std::string>& devices = OpenVinoDevices();
  if (std::find(devices.begin(), devices.end(), openvino_device) == devices.end()) {
    fail("OpenVINO has no device '" + openvino_device + "' on this machine");
  }
  // If an earlier call fixed "GPU", a later request for "CPU" gets "GPU" back here and is refused.
  const std::string in_use = InitLlamaRuntime(openvino_device);
  if (in_use != openvino_device) {
    fail("llama.cpp's OpenVINO backend already serves device '" + in_use +
         "' in this process; it cannot serve '" + openvino_device + "' as well");
  }
  ggml_backend_dev_t device = OpenVinoComputeDevice();
  if (device == nullptr) fail("llama.cpp was built without its OpenVINO backend");
  return device;
}

}  // namespace

bool HaveOpenVino() {
#ifdef IDLEWICK_HAVE_OPENVINO
  return true;
#else
  return false;
#endif
}

const std::vector<std::string>& OpenVinoDevices() {
  // The static is initialised once and is thread-safe under C++ rules. If listing the devices
  // throws, the empty list is cached for the rest of the process.
  static const std::vector<std::string> devices = [] {
    std::vector<std::string> found;
#ifdef IDLEWICK_HAVE_OPENVINO
    try {
      ov::Core core;
      found = core.get_available_devices();
    } catch (const std::exception&) {
      // An OpenVINO that cannot list its devices offers none.
    }
#endif
    return found;
  }();
  return devices;
}

OpenVinoBackend::OpenVinoBackend(DeviceId device, const std::string& openvino_device,
                                 const std::string& model_path,
                                 GenerationSettingsTable* settings, LlamaOptions options)
    : LlamaBackend(device, "openvino-" + openvino_device, model_path,
                   {PrepareOpenVino(openvino_device, model_path)}, settings, options),
      openvino_device_(openvino_device) {}

}  // namespace idlewick::backends
