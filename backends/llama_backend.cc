#include "backends/llama_backend.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "backends/device_backends.h"
#include "backends/llama_runtime.h"
#include "backends/model_file.h"
#include "backends/utf8.h"

namespace idlewick::backends {
namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Thrown inside Submit for a task that cannot be done; becomes the result's
// error message.
struct TaskError {
  std::string message;
};

std::int32_t ThreadCount(std::int32_t requested) {
  if (requested > 0) return requested;
  return static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

LlamaBackend::LlamaBackend(DeviceId device, std::string name, const std::string& model_path,
                           std::vector<ggml_backend_dev_t> compute_devices,
                           GenerationSettingsTable* settings, LlamaOptions options)
    : device_(device), name_(std::move(name)), settings_(settings) {
  CheckGgufFile(model_path);
  InitLlamaRuntime("");
  LoadErrorCapture errors;
  const auto fail = [&](const std::string& what) {
    std::string message = "model file '" + model_path + "': " + what;
    const std::string reason = errors.Text();
    if (!reason.empty()) message += " (llama.cpp: " + reason + ")";
    throw ModelLoadError(message);
  };

  compute_devices.push_back(nullptr);  // llama.cpp expects a null-terminated list
  llama_model_params model_params = llama_model_default_params();
  model_params.devices = compute_devices.data();
  model_params.n_gpu_layers = compute_devices.size() > 1 ? -1 : 0;
  model_.reset(llama_model_load_from_file(model_path.c_str(), model_params));
  if (!model_) fail("llama.cpp could not load it on " + name_);
  vocab_ = llama_model_get_vocab(model_.get());

  const std::int32_t threads = ThreadCount(options.threads);
  llama_context_params generation = llama_context_default_params();
  generation.n_ctx = options.context_tokens;
  generation.n_batch = std::min<std::uint32_t>(options.context_tokens, 512);
  generation.n_ubatch = generation.n_batch;
  generation.n_seq_max = 1;
  generation.n_threads = threads;
  generation.n_threads_batch = threads;
  generation.no_perf = true;
  generation_context_.reset(llama_init_from_model(model_.get(), generation));
  if (!generation_context_) fail("llama.cpp could not create a generation context");

  // The whole text of an embedding task goes into one batch, as mean
  // pooling needs every token of the sequence at once.
  llama_context_params embedding = generation;
  embedding.n_ctx = options.embedding_tokens;
  embedding.n_batch = options.embedding_tokens;
  embedding.n_ubatch = options.embedding_tokens;
  embedding.embeddings = true;
  embedding.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  embedding_context_.reset(llama_init_from_model(model_.get(), embedding));
  if (!embedding_context_) fail("llama.cpp could not create an embedding context");
}

LlamaBackend::~LlamaBackend() = default;

bool LlamaBackend::IsDegraded() const { return degraded_.load(); }

void LlamaBackend::SetDegraded(bool degraded) { degraded_.exchange(degraded); }

bool LlamaBackend::SupportsKind(TaskKind kind) const {
  return kind == TaskKind::kTextGeneration || kind == TaskKind::kEmbedding;
}

std::int32_t LlamaBackend::embedding_size() const { return llama_model_n_embd(model_.get()); }

std::int32_t LlamaBackend::vocabulary_size() const { return llama_vocab_n_tokens(vocab_); }

TaskResult LlamaBackend::Submit(const Task& task) {
  TaskResult result;
  result.id = task.id;
  const Clock::time_point start = Clock::now();
  try {
    switch (task.kind) {
      case TaskKind::kTextGeneration:
        Generate(task, result);
        break;
      case TaskKind::kEmbedding:
        Embed(task, result);
        break;
      default:
        throw TaskError{kNoImageGenerationMessage};
    }
    result.status = TaskStatus::kOk;
  } catch (const TaskError& error) {
    result.error_message = name_ + ": " + error.message;
  } catch (const std::exception& error) {
    result.error_message = name_ + ": " + error.what();
  }
  if (result.status != TaskStatus::kOk) {
    result.text_output.clear();
    result.numeric_output = NumericBuffer();
    result.tokens_generated = 0;
  }
  result.latency_ms = MillisecondsSince(start);
  if (result.status == TaskStatus::kOk && task.kind == TaskKind::kEmbedding) {
    // The vector arrives whole: its first output is its last.
    result.first_token_latency_ms = result.latency_ms;
  }
  return result;
}

std::vector<llama_token> LlamaBackend::Tokenize(const std::string& text, std::size_t limit,
                                                const char* window) const {
  const auto length = static_cast<std::int32_t>(
      std::min<std::size_t>(text.size(), static_cast<std::size_t>(INT32_MAX)));
  if (length != static_cast<std::int64_t>(text.size())) throw TaskError{"text_input is too long"};
  // A token covers at least one byte, plus the start and end markers.
  std::vector<llama_token> tokens(static_cast<std::size_t>(length) + 2);
  std::int32_t count = llama_tokenize(vocab_, text.data(), length, tokens.data(),
                                      static_cast<std::int32_t>(tokens.size()), true, true);
  if (count < 0) {
    if (count == INT32_MIN) throw TaskError{"text_input is too long"};
    tokens.resize(static_cast<std::size_t>(-count));
    count = llama_tokenize(vocab_, text.data(), length, tokens.data(),
                           static_cast<std::int32_t>(tokens.size()), true, true);
    if (count < 0) throw TaskError{"text_input could not be tokenized"};
  }
  tokens.resize(static_cast<std::size_t>(count));
  if (tokens.empty()) throw TaskError{"text_input yields no tokens"};
  if (tokens.size() > limit) {
    throw TaskError{"text_input is " + std::to_string(tokens.size()) + " tokens long; " +
                    window + " holds " + std::to_string(limit)};
  }
  return tokens;
}

void LlamaBackend::Generate(const Task& task, TaskResult& result) {
  const Clock::time_point start = Clock::now();
  const GenerationSettings settings =
      settings_ != nullptr ? settings_->Take(task.id) : GenerationSettings{};
  llama_context* context = generation_context_.get();
  const std::size_t window = llama_n_ctx(context);
  const auto max_new = static_cast<std::size_t>(std::max(settings.max_new_tokens, 1));
  if (max_new >= window) {
    throw TaskError{"max_new_tokens " + std::to_string(max_new) +
                    " does not fit the context of " + std::to_string(window) + " tokens"};
  }
  std::vector<llama_token> prompt =
      Tokenize(task.text_input, window - max_new, "with max_new_tokens, the context");

  std::unique_ptr<llama_sampler, SamplerDeleter> sampler(
      llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (settings.temperature <= 0.0f) {
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());
  } else {
    if (settings.top_k > 0) {
      llama_sampler_chain_add(sampler.get(), llama_sampler_init_top_k(settings.top_k));
    }
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_top_p(settings.top_p, 1));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_temp(settings.temperature));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(settings.seed));
  }

  llama_memory_clear(llama_get_memory(context), false);
  const std::size_t batch = llama_n_batch(context);
  for (std::size_t offset = 0; offset < prompt.size(); offset += batch) {
    const auto count = static_cast<std::int32_t>(std::min(batch, prompt.size() - offset));
    const std::int32_t status =
        llama_decode(context, llama_batch_get_one(prompt.data() + offset, count));
    if (status != 0) throw TaskError{"decoding the prompt failed (" + std::to_string(status) + ")"};
  }

  std::string raw;
  char piece[256];
  for (std::size_t generated = 0; generated < max_new;) {
    llama_token token = llama_sampler_sample(sampler.get(), context, -1);
    if (generated == 0) result.first_token_latency_ms = MillisecondsSince(start);
    if (llama_vocab_is_eog(vocab_, token)) break;
    const std::int32_t length =
        llama_token_to_piece(vocab_, token, piece, sizeof piece, 0, false);
    if (length > 0) raw.append(piece, static_cast<std::size_t>(length));
    ++generated;
    result.tokens_generated = generated;
    if (generated == max_new) break;
    const std::int32_t status = llama_decode(context, llama_batch_get_one(&token, 1));
    if (status != 0) throw TaskError{"decoding failed (" + std::to_string(status) + ")"};
  }
  result.text_output = MakeValidUtf8(raw);
}

void LlamaBackend::Embed(const Task& task, TaskResult& result) {
  llama_context* context = embedding_context_.get();
  const std::vector<llama_token> tokens =
      Tokenize(task.text_input, llama_n_batch(context), "the embedding window");
  llama_memory_clear(llama_get_memory(context), false);
  llama_batch batch = llama_batch_init(static_cast<std::int32_t>(tokens.size()), 0, 1);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    batch.token[i] = tokens[i];
    batch.pos[i] = static_cast<llama_pos>(i);
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = 1;
  }
  batch.n_tokens = static_cast<std::int32_t>(tokens.size());
  const std::int32_t status = llama_model_has_encoder(model_.get()) &&
                                      !llama_model_has_decoder(model_.get())
                                  ? llama_encode(context, batch)
                                  : llama_decode(context, batch);
  llama_batch_free(batch);
  if (status != 0) throw TaskError{"computing the embedding failed (" + std::to_string(status) + ")"};
  const float* pooled = llama_get_embeddings_seq(context, 0);
  if (pooled == nullptr) throw TaskError{"llama.cpp returned no pooled embedding"};
  const auto size = static_cast<std::size_t>(llama_model_n_embd(model_.get()));
  result.numeric_output = NumericBuffer(std::vector<float>(pooled, pooled + size));
}

}  // namespace idlewick::backends
