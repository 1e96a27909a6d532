// OpenVinoBackend: the same GGUF model and the same work as LlamaBackend, run
// through OpenVINO: llama.cpp hands its compute graphs to its OpenVINO
// backend, which compiles them for one OpenVINO device ("GPU" for an
// integrated GPU; "CPU" serves tests on machines without one).
//
// Threads: as LlamaBackend.
#ifndef IDLEWICK_BACKENDS_OPENVINO_BACKEND_H_
#define IDLEWICK_BACKENDS_OPENVINO_BACKEND_H_

#include <string>
#include <vector>

#include "backends/llama_backend.h"

namespace idlewick::backends {

// The OpenVINO devices of this machine ("CPU", "GPU", ...), empty when this
// build has no OpenVINO. Asks OpenVINO once per process and caches the answer.
const std::vector<std::string>& OpenVinoDevices();

// Whether this build can run models through OpenVINO at all.
bool HaveOpenVino();

class OpenVinoBackend final : public LlamaBackend {
 public:
  // Loads `model_path` for the OpenVINO device `openvino_device`, which must
  // be one of OpenVinoDevices(). llama.cpp's OpenVINO backend serves one
  // device per process, fixed when llama.cpp is first set up (see
  // InitLlamaRuntime): a different device throws. Throws
  // ModelLoadError as LlamaBackend does, or when OpenVINO is unavailable.
  OpenVinoBackend(DeviceId device, const std::string& openvino_device,
                  const std::string& model_path, GenerationSettingsTable* settings,
                  LlamaOptions options = {});

  const std::string& openvino_device() const { return openvino_device_; }

 private:
  const std::string openvino_device_;
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_OPENVINO_BACKEND_H_
