// Process-wide set-up of llama.cpp: its backends and its log. llama.cpp keeps
// one registry of compute devices and one log callback per process, so this
// is done once, by the first real scheduler built, before any model loads.
//
// Nothing is written to a console: llama.cpp's and ggml's messages are
// dropped, except that error messages raised on a thread while it loads a
// model are kept for that thread (see LoadErrorCapture) so that a failed load
// can say why.
#ifndef IDLEWICK_BACKENDS_LLAMA_RUNTIME_H_
#define IDLEWICK_BACKENDS_LLAMA_RUNTIME_H_

#include <string>

namespace idlewick::backends {

// Initialises llama.cpp once per process. `openvino_device`, when not empty,
// is the OpenVINO device that llama.cpp's OpenVINO backend will drive; only
// the first call's choice counts, because that backend reads it once.
// Returns the device fixed by the first call: its argument, or, when that
// was empty, GGML_OPENVINO_DEVICE's value or "CPU" (that backend's own
// default). Thread-safe.
std::string InitLlamaRuntime(const std::string& openvino_device);

// Collects the error messages llama.cpp logs on the constructing thread
// until destruction. Not nestable on one thread.
class LoadErrorCapture {
 public:
  LoadErrorCapture();
  ~LoadErrorCapture();
  LoadErrorCapture(const LoadErrorCapture&) = delete;
  LoadErrorCapture& operator=(const LoadErrorCapture&) = delete;

  // The messages so far, trimmed and joined with "; ", or "" if none.
  std::string Text() const { return text_; }

 private:
  std::string text_;  // written by the log callback on this thread only
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_LLAMA_RUNTIME_H_
