#include "backends/llama_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "backends/device_backends.h"
#include "backends/llama_runtime.h"
#include "backends/model_file.h"
#include "backends/utf8_stream.h"

namespace idlewick::backends {
namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Thrown inside Run for a task that cannot be done; becomes the result's
// status and error message.
struct TaskError {
  TaskStatus status;
  std::string message;
};

TaskError Rejected(std::string message) { return {TaskStatus::kRejected, std::move(message)}; }
TaskError Failed(std::string message) { return {TaskStatus::kFailed, std::move(message)}; }

// The control Submit runs under.
class UnattendedControl final : public TaskControl {
 public:
  bool StopRequested() const noexcept override { return false; }
  void Emit(std::string_view /*piece*/) override {}
};

std::int32_t HardwareThreads() {
  return static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

std::int32_t DefaultThreads() { return HardwareThreads(); }

std::uint32_t CacheTokens(const LlamaOptions& options) {
  if (options.cache_tokens != 0) return options.cache_tokens;
  const std::uint64_t cells =
      static_cast<std::uint64_t>(options.context_tokens) * options.sequences;
  if (cells > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("context_tokens * sequences exceeds the cells a context can have");
  }
  return static_cast<std::uint32_t>(cells);
}

const LlamaOptions& CheckedOptions(const LlamaOptions& options) {
  if (options.context_tokens < 2) throw std::invalid_argument("context_tokens must be at least 2");
  if (options.sequences < 1) throw std::invalid_argument("sequences must be at least 1");
  if (CacheTokens(options) < options.context_tokens) {
    throw std::invalid_argument("cache_tokens must be at least context_tokens");
  }
  if (options.batch_tokens < 1) throw std::invalid_argument("batch_tokens must be at least 1");
  if (options.embedding_tokens < 1) {
    throw std::invalid_argument("embedding_tokens must be at least 1");
  }
  if (options.threads < 0 || options.batch_threads < 0) {
    throw std::invalid_argument("thread counts must be >= 0 (0 chooses)");
  }
  return options;
}

// ChatML, the format of the models that ship without a template of their
// own in this project's tests and of many small instruction-tuned models.
std::string ChatMl(const std::vector<std::pair<std::string, std::string>>& messages,
                   bool add_assistant) {
  std::string text;
  for (const auto& [role, content] : messages) {
    text += "<|im_start|>" + role + "\n" + content + "<|im_end|>\n";
  }
  if (add_assistant) text += "<|im_start|>assistant\n";
  return text;
}

}  // namespace

void LlamaBackend::BatchDeleter::operator()(llama_batch* batch) const {
  llama_batch_free(*batch);
  delete batch;
}

LlamaBackend::LlamaBackend(DeviceId device, std::string name, const std::string& model_path,
                           std::vector<ggml_backend_dev_t> compute_devices,
                           GenerationSettingsTable* settings, LlamaOptions options)
    : device_(device), name_(std::move(name)), settings_(settings),
      options_(CheckedOptions(options)) {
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

  const std::uint32_t cells = CacheTokens(options_);
  llama_context_params generation = llama_context_default_params();
  generation.n_ctx = cells;
  generation.n_batch = std::min(options_.batch_tokens, cells);
  generation.n_ubatch = generation.n_batch;
  generation.n_seq_max = options_.sequences;
  // One pool of cells for all sequences, so that a long conversation may use
  // the room short ones leave.
  generation.kv_unified = true;
  generation.n_threads = options_.threads > 0 ? options_.threads : DefaultThreads();
  generation.n_threads_batch =
      options_.batch_threads > 0 ? options_.batch_threads : HardwareThreads();
  generation.no_perf = true;
  generation_context_.reset(llama_init_from_model(model_.get(), generation));
  if (!generation_context_) fail("llama.cpp could not create a generation context");

  // The whole text of an embedding task goes into one batch, as mean
  // pooling needs every token of the sequence at once.
  llama_context_params embedding = generation;
  embedding.n_ctx = options_.embedding_tokens;
  embedding.n_batch = options_.embedding_tokens;
  embedding.n_ubatch = options_.embedding_tokens;
  embedding.n_seq_max = 1;
  embedding.kv_unified = false;
  embedding.embeddings = true;
  embedding.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  embedding_context_.reset(llama_init_from_model(model_.get(), embedding));
  if (!embedding_context_) fail("llama.cpp could not create an embedding context");

  batch_capacity_ = std::min<std::size_t>(generation.n_batch,
                                          llama_n_batch(generation_context_.get()));
  batch_.reset(
      new llama_batch(llama_batch_init(static_cast<std::int32_t>(batch_capacity_), 0, 1)));
  WarmUp();

  // A recurrent state is one value per sequence, not cells per position:
  // it cannot be shared up to a point.
  share_prefixes_ =
      !llama_model_is_recurrent(model_.get()) && !llama_model_is_hybrid(model_.get());
  llama_memory_t memory = llama_get_memory(generation_context_.get());
  slots_ = std::make_unique<SequenceSlots>(
      static_cast<std::int32_t>(options_.sequences),
      [memory](std::int32_t sequence) { llama_memory_seq_rm(memory, sequence, -1, -1); });
}

LlamaBackend::~LlamaBackend() = default;

void LlamaBackend::WarmUp() {
  // The first decode after loading pays for reading the weights in from the
  // file and for setting up the compute buffers; a throwaway decode here
  // takes that out of the first task's latency. Its cells go at once.
  llama_token token = llama_vocab_bos(vocab_);
  if (token == LLAMA_TOKEN_NULL) token = 0;
  const llama_token tokens[2] = {token, token};
  llama_batch& batch = *batch_;
  const std::size_t count = std::min<std::size_t>(2, batch_capacity_);
  for (std::size_t i = 0; i < count; ++i) {
    batch.token[i] = tokens[i];
    batch.pos[i] = static_cast<llama_pos>(i);
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = i + 1 == count ? 1 : 0;
  }
  batch.n_tokens = static_cast<std::int32_t>(count);
  // On one thread: llama.cpp's OpenMP build keeps a team of compute threads
  // for every thread that decodes with more than one, and once the process
  // holds more such threads than processors, OpenMP stops spinning at its
  // barriers and sleeps at each of them. A team kept for this (the loading)
  // thread cut the worker's decode rate to a third on two processors.
  llama_context* context = generation_context_.get();
  const std::int32_t threads = llama_n_threads(context);
  const std::int32_t batch_threads = llama_n_threads_batch(context);
  llama_set_n_threads(context, 1, 1);
  llama_decode(context, batch);  // a failure here shows in the first task
  llama_set_n_threads(context, threads, batch_threads);
  llama_memory_clear(llama_get_memory(context), false);
}

void LlamaBackend::Discard(const Task& task) noexcept {
  if (settings_ == nullptr || task.kind != TaskKind::kTextGeneration) return;
  try {
    settings_->Take(task.id);
  } catch (...) {
    // Take copies a small record; should even that fail, the entry stays.
  }
}

bool LlamaBackend::IsDegraded() const { return degraded_.load(); }

void LlamaBackend::SetDegraded(bool degraded) { degraded_.exchange(degraded); }

bool LlamaBackend::SupportsKind(TaskKind kind) const {
  return kind == TaskKind::kTextGeneration || kind == TaskKind::kEmbedding;
}

std::int32_t LlamaBackend::embedding_size() const { return llama_model_n_embd(model_.get()); }

std::int32_t LlamaBackend::vocabulary_size() const { return llama_vocab_n_tokens(vocab_); }

LlamaStats LlamaBackend::Stats() const {
  return LlamaStats{prompt_tokens_decoded_.load(std::memory_order_relaxed),
                    prompt_tokens_reused_.load(std::memory_order_relaxed),
                    sessions_.load(std::memory_order_relaxed),
                    evictions_.load(std::memory_order_relaxed)};
}

void LlamaBackend::DropSession(const std::string& session) {
  if (session.empty()) return;
  std::lock_guard<std::mutex> lock(drops_mutex_);
  pending_drops_.push_back(session);
}

void LlamaBackend::ApplyPendingDrops() {
  std::vector<std::string> drops;
  {
    std::lock_guard<std::mutex> lock(drops_mutex_);
    drops.swap(pending_drops_);
  }
  for (const std::string& session : drops) slots_->Drop(session);
  if (!drops.empty()) PublishSlotStats();
}

void LlamaBackend::PublishSlotStats() {
  sessions_.store(slots_->sessions(), std::memory_order_relaxed);
  evictions_.store(slots_->evictions(), std::memory_order_relaxed);
}

std::string LlamaBackend::FormatChat(
    const std::vector<std::pair<std::string, std::string>>& messages, bool add_assistant) const {
  for (const auto& [role, content] : messages) {
    if (role != "system" && role != "user" && role != "assistant") {
      throw std::invalid_argument("unknown chat role '" + role +
                                  "' (expected system, user or assistant)");
    }
  }
  const char* own = llama_model_chat_template(model_.get(), nullptr);
  if (own == nullptr) return ChatMl(messages, add_assistant);

  // llama.cpp takes each content as a C string, but a content may hold NUL
  // bytes (a model's own answer can): each NUL goes in as a private-use
  // character that no content holds, and comes back out afterwards.
  const bool has_nul = std::any_of(messages.begin(), messages.end(), [](const auto& message) {
    return message.second.find('\0') != std::string::npos;
  });
  std::string nul_stand_in;
  for (char32_t candidate = 0xE000; has_nul && candidate <= 0xF8FF && nul_stand_in.empty();
       ++candidate) {
    const std::string encoded{static_cast<char>(0xE0 | (candidate >> 12)),
                              static_cast<char>(0x80 | ((candidate >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (candidate & 0x3F))};
    if (std::none_of(messages.begin(), messages.end(), [&](const auto& message) {
          return message.second.find(encoded) != std::string::npos;
        })) {
      nul_stand_in = encoded;
    }
  }
  if (has_nul && nul_stand_in.empty()) {
    throw std::invalid_argument("the conversation holds NUL bytes and every private-use character");
  }
  std::vector<std::string> contents;
  std::vector<llama_chat_message> chat;
  contents.reserve(messages.size());
  chat.reserve(messages.size());
  std::size_t length = 0;
  for (const auto& [role, content] : messages) {
    std::string& stored = contents.emplace_back();
    for (char c : content) {
      if (c == '\0') {
        stored += nul_stand_in;
      } else {
        stored += c;
      }
    }
    chat.push_back({role.c_str(), stored.c_str()});
    length += role.size() + stored.size();
  }
  // Markup adds a few dozen bytes per message; one retry covers the rest.
  std::string text(2 * length + 64 * messages.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      throw std::invalid_argument("the conversation is too long to format");
    }
    const std::int32_t written =
        llama_chat_apply_template(own, chat.data(), chat.size(), add_assistant, text.data(),
                                  static_cast<std::int32_t>(text.size()));
    if (written < 0) break;  // a template llama.cpp does not know
    if (static_cast<std::size_t>(written) <= text.size()) {
      text.resize(static_cast<std::size_t>(written));
      if (nul_stand_in.empty()) return text;
      std::string restored;
      for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, nul_stand_in.size(), nul_stand_in) == 0) {
          restored += '\0';
          at += nul_stand_in.size();
        } else {
          restored += text[at++];
        }
      }
      return restored;
    }
    text.assign(static_cast<std::size_t>(written), '\0');
  }
  return ChatMl(messages, add_assistant);
}

TaskResult LlamaBackend::Submit(const Task& task) {
  UnattendedControl control;
  return Run(task, control);
}

TaskResult LlamaBackend::Run(const Task& task, TaskControl& control) {
  TaskResult result;
  result.id = task.id;
  const Clock::time_point start = Clock::now();
  try {
    ApplyPendingDrops();
    switch (task.kind) {
      case TaskKind::kTextGeneration:
        Generate(task, control, result);
        break;
      case TaskKind::kEmbedding:
        Embed(task, result);
        break;
      default:
        throw Rejected(kNoImageGenerationMessage);
    }
    result.status = TaskStatus::kOk;
  } catch (const TaskError& error) {
    result.status = error.status;
    result.error_message = name_ + ": " + error.message;
  } catch (const std::exception& error) {
    result.status = TaskStatus::kFailed;
    result.error_message = name_ + ": " + error.what();
  }
  if (result.status == TaskStatus::kFailed) {
    // Whatever failed may have left cells the table does not know of: every
    // conversation starts again from its text.
    for (std::size_t i = 0; i < slots_->size(); ++i) slots_->Reset(i);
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
  if (length != static_cast<std::int64_t>(text.size())) throw Rejected("text_input is too long");
  // A token covers at least one byte, plus the start and end markers.
  std::vector<llama_token> tokens(static_cast<std::size_t>(length) + 2);
  std::int32_t count = llama_tokenize(vocab_, text.data(), length, tokens.data(),
                                      static_cast<std::int32_t>(tokens.size()), true, true);
  if (count < 0) {
    if (count == INT32_MIN) throw Rejected("text_input is too long");
    tokens.resize(static_cast<std::size_t>(-count));
    count = llama_tokenize(vocab_, text.data(), length, tokens.data(),
                           static_cast<std::int32_t>(tokens.size()), true, true);
    if (count < 0) throw Rejected("text_input could not be tokenized");
  }
  tokens.resize(static_cast<std::size_t>(count));
  if (tokens.empty()) throw Rejected("text_input yields no tokens");
  if (tokens.size() > limit) {
    throw Rejected("text_input is " + std::to_string(tokens.size()) + " tokens long; " + window +
                   " holds " + std::to_string(limit));
  }
  return tokens;
}

void LlamaBackend::DecodeInto(std::size_t slot_index, const llama_token* tokens,
                              std::size_t count) {
  SequenceSlot& slot = (*slots_)[slot_index];
  llama_batch& batch = *batch_;
  const std::size_t first = slot.tokens.size();
  for (std::size_t i = 0; i < count; ++i) {
    batch.token[i] = tokens[i];
    batch.pos[i] = static_cast<llama_pos>(first + i);
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = slot.sequence;
    batch.logits[i] = i + 1 == count ? 1 : 0;
  }
  batch.n_tokens = static_cast<std::int32_t>(count);
  for (;;) {
    const std::int32_t status = llama_decode(generation_context_.get(), batch);
    if (status == 0) break;
    if (status == 1) {
      // No free cells; llama.cpp left the cells as they were.
      if (slots_->EvictOther(slot_index)) {
        PublishSlotStats();
        continue;
      }
      throw Rejected("the KV cache (" + std::to_string(llama_n_ctx(generation_context_.get())) +
                     " cells) cannot hold this task's " + std::to_string(first + count) +
                     " tokens even with every other conversation dropped");
    }
    throw Failed("decoding failed (llama_decode returned " + std::to_string(status) + ")");
  }
  slot.tokens.insert(slot.tokens.end(), tokens, tokens + count);
}

void LlamaBackend::Generate(const Task& task, TaskControl& control, TaskResult& result) {
  const Clock::time_point start = Clock::now();
  const GenerationSettings settings =
      settings_ != nullptr ? settings_->Take(task.id) : GenerationSettings{};
  if (std::optional<std::string> problem = ValidateGenerationSettings(settings)) {
    throw Rejected(*problem);
  }
  const std::size_t window = options_.context_tokens;
  const auto max_new = static_cast<std::size_t>(settings.max_new_tokens);
  if (max_new >= window) {
    throw Rejected("max_new_tokens " + std::to_string(max_new) + " does not fit the context of " +
                   std::to_string(window) + " tokens");
  }
  const std::vector<llama_token> prompt =
      Tokenize(task.text_input, window - max_new, "with max_new_tokens, the context");

  const std::size_t slot_index = slots_->Acquire(settings.session);
  PublishSlotStats();
  SequenceSlot& slot = (*slots_)[slot_index];
  llama_memory_t memory = llama_get_memory(generation_context_.get());
  // What the sequence already holds of this prompt stays; the sampler needs
  // the logits of the prompt's last token, so that one is always decoded.
  // A task outside a session starts from nothing: llama.cpp's kernels may
  // round differently for another batch shape, and a prompt with a seed
  // must give the same text every time. Sessions are where state is kept.
  const bool reuse = !settings.session.empty();
  const std::size_t longest = prompt.size() - 1;
  std::size_t kept = reuse ? std::min(CommonPrefix(slot.tokens, prompt), longest) : 0;
  if (share_prefixes_ && reuse) {
    // Another sequence may hold more of it (a system prompt every
    // conversation starts with, a plain task repeating a conversation):
    // in one unified pool its cells can be shared instead of decoded again.
    std::size_t donor = slot_index;
    std::size_t shared = kept;
    for (std::size_t i = 0; i < slots_->size(); ++i) {
      const std::size_t common = std::min(CommonPrefix((*slots_)[i].tokens, prompt), longest);
      if (i != slot_index && common > shared) {
        donor = i;
        shared = common;
      }
    }
    if (donor != slot_index) {
      slots_->Reset(slot_index);
      llama_memory_seq_cp(memory, (*slots_)[donor].sequence, slot.sequence, 0,
                          static_cast<llama_pos>(shared));
      slot.tokens.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(shared));
      kept = shared;
    }
  }
  if (kept < slot.tokens.size()) {
    // A memory that cannot cut a sequence short (a recurrent one), or one
    // that has already let the start of it go (a sliding window), must
    // decode it all again.
    if (!llama_memory_seq_rm(memory, slot.sequence, static_cast<llama_pos>(kept), -1) ||
        (kept > 0 && llama_memory_seq_pos_min(memory, slot.sequence) > 0)) {
      slots_->Reset(slot_index);
      kept = 0;
    } else {
      slot.tokens.resize(kept);
    }
  }
  prompt_tokens_reused_.fetch_add(kept, std::memory_order_relaxed);

  const std::size_t batch = batch_capacity_;
  for (std::size_t offset = kept; offset < prompt.size(); offset += batch) {
    if (control.StopRequested()) return;
    const std::size_t count = std::min(batch, prompt.size() - offset);
    DecodeInto(slot_index, prompt.data() + offset, count);
    prompt_tokens_decoded_.fetch_add(count, std::memory_order_relaxed);
  }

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

  Utf8Stream stream;
  std::string text;
  const auto emit = [&](const std::string& piece) {
    if (piece.empty()) return;
    control.Emit(piece);
    text += piece;
  };
  std::string bytes(64, '\0');
  for (std::size_t generated = 0; generated < max_new;) {
    llama_token token = llama_sampler_sample(sampler.get(), generation_context_.get(), -1);
    if (generated == 0) result.first_token_latency_ms = MillisecondsSince(start);
    if (llama_vocab_is_eog(vocab_, token)) break;
    std::int32_t length = llama_token_to_piece(vocab_, token, bytes.data(),
                                               static_cast<std::int32_t>(bytes.size()), 0, false);
    if (length < 0) {
      bytes.resize(static_cast<std::size_t>(-length));
      length = llama_token_to_piece(vocab_, token, bytes.data(),
                                    static_cast<std::int32_t>(bytes.size()), 0, false);
    }
    emit(stream.Push(std::string_view(bytes.data(), static_cast<std::size_t>(std::max(length, 0)))));
    ++generated;
    result.tokens_generated = generated;
    // The last token sampled is never decoded: nothing would read its logits.
    if (generated == max_new || control.StopRequested()) break;
    DecodeInto(slot_index, &token, 1);
  }
  emit(stream.Finish());
  result.text_output = std::move(text);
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
  if (status != 0) {
    throw Failed("computing the embedding failed (" + std::to_string(status) + ")");
  }
  const float* pooled = llama_get_embeddings_seq(context, 0);
  if (pooled == nullptr) throw Failed("llama.cpp returned no pooled embedding");
  const auto size = static_cast<std::size_t>(llama_model_n_embd(model_.get()));
  result.numeric_output = NumericBuffer(std::vector<float>(pooled, pooled + size));
}

}  // namespace idlewick::backends
