// LlamaBackend: text generation and embeddings with llama.cpp from a GGUF
// model file, on llama.cpp's CPU backend or on the compute devices it is
// given (a GPU backend, or OpenVINO through OpenVinoBackend).
//
// Text generation decodes the task's text as the prompt (special tokens such
// as chat-template markers are honoured) and generates up to max_new_tokens
// tokens, stopping early at an end-of-generation token; greedy by default,
// sampled when the task's settings ask for a temperature. The output is made
// valid UTF-8. Embedding returns the mean-pooled vector of the task's text,
// of the model's embedding size. Image generation is not offered:
// SupportsKind answers false, and a task of that kind fails.
//
// Threads: the model and both contexts are loaded in the constructor, on
// the constructing thread, and afterwards used only inside Submit, which the
// scheduler calls from its device's worker alone. The degraded flag is an
// atomic that any thread may read or write.
#ifndef IDLEWICK_BACKENDS_LLAMA_BACKEND_H_
#define IDLEWICK_BACKENDS_LLAMA_BACKEND_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <llama.h>

#include "backends/generation_settings.h"
#include "core/backend.h"

namespace idlewick::backends {

struct LlamaOptions {
  // Tokens of prompt plus generated text one generation task may hold.
  std::uint32_t context_tokens = 2048;
  // Tokens one embedding task may hold.
  std::uint32_t embedding_tokens = 512;
  // Compute threads; 0 means one per hardware thread.
  std::int32_t threads = 0;
};

class LlamaBackend : public IBackend {
 public:
  // Loads `model_path` onto `compute_devices` (empty: llama.cpp's CPU
  // backend alone) and creates the generation and embedding contexts.
  // `settings` (may be null: the defaults of GenerationSettings apply) is
  // borrowed and must outlive the backend. Throws ModelLoadError naming the
  // path and llama.cpp's reason when the model cannot be used.
  LlamaBackend(DeviceId device, std::string name, const std::string& model_path,
               std::vector<ggml_backend_dev_t> compute_devices,
               GenerationSettingsTable* settings, LlamaOptions options = {});
  ~LlamaBackend() override;

  LlamaBackend(const LlamaBackend&) = delete;
  LlamaBackend& operator=(const LlamaBackend&) = delete;

  DeviceId device() const override { return device_; }
  std::string name() const override { return name_; }
  // Never throws: every failure is a failed result with a message.
  TaskResult Submit(const Task& task) override;
  bool IsDegraded() const override;
  void SetDegraded(bool degraded) override;
  bool SupportsKind(TaskKind kind) const override;

  std::int32_t embedding_size() const;
  std::int32_t vocabulary_size() const;

 private:
  struct ModelDeleter {
    void operator()(llama_model* model) const { llama_model_free(model); }
  };
  struct ContextDeleter {
    void operator()(llama_context* context) const { llama_free(context); }
  };
  struct SamplerDeleter {
    void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
  };

  void Generate(const Task& task, TaskResult& result);
  void Embed(const Task& task, TaskResult& result);
  // Fails with a message when the text yields no tokens or more than `limit`.
  std::vector<llama_token> Tokenize(const std::string& text, std::size_t limit,
                                    const char* window) const;

  const DeviceId device_;
  const std::string name_;
  GenerationSettingsTable* const settings_;  // borrowed; may be null
  // Loaded in the constructor, then used only by the device's worker.
  std::unique_ptr<llama_model, ModelDeleter> model_;
  std::unique_ptr<llama_context, ContextDeleter> generation_context_;
  std::unique_ptr<llama_context, ContextDeleter> embedding_context_;
  const llama_vocab* vocab_ = nullptr;  // owned by model_
  // Written by the device's worker on failure and by callers that clear it;
  // a single flag with no data published through it, so sequentially
  // consistent exchange and load are more than enough.
  std::atomic<bool> degraded_{false};
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_LLAMA_BACKEND_H_
