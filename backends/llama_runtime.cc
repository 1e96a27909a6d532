#include "backends/llama_runtime.h"

#include <cstdlib>
#include <mutex>

#include <llama.h>

namespace idlewick::backends {
namespace {

// The capture buffer of the thread that is loading a model, if any. Each
// thread sees only its own, so no lock is needed.
thread_local std::string* capture_buffer = nullptr;

void LogCallback(ggml_log_level level, const char* text, void* /*user_data*/) {
  if (capture_buffer == nullptr || text == nullptr || level != GGML_LOG_LEVEL_ERROR) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return;
  if (!capture_buffer->empty()) capture_buffer->append("; ");
  capture_buffer->append(line);
}

}  // namespace

std::string InitLlamaRuntime(const std::string& openvino_device) {
  static std::once_flag once;
  static std::string fixed_device;  // written once inside call_once, which orders the reads
  std::call_once(once, [&] {
    // llama.cpp's OpenVINO backend takes its device from this variable when
    // the device registry is first built, which the calls below do. setenv is
    // not safe against a concurrent getenv; this runs once, before llama.cpp
    // has started a thread, and the module itself reads no variable then.
    if (!openvino_device.empty()) setenv("GGML_OPENVINO_DEVICE", openvino_device.c_str(), 1);
    const char* chosen = std::getenv("GGML_OPENVINO_DEVICE");
    fixed_device = chosen != nullptr && *chosen != '\0' ? chosen : "CPU";
    llama_log_set(LogCallback, nullptr);
    llama_backend_init();
  });
  return fixed_device;
}

LoadErrorCapture::LoadErrorCapture() { capture_buffer = &text_; }

LoadErrorCapture::~LoadErrorCapture() { capture_buffer = nullptr; }

}  // namespace idlewick::backends
