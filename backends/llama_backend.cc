#include "backends/llama_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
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
// status, code and error message.
struct TaskError {
  TaskStatus status;
  ErrorCode code;
  std::string message;
};

TaskError Rejected(ErrorCode code, std::string message) {
  return {TaskStatus::kRejected, code, std::move(message)};
}
TaskError Failed(std::string message) {
  return {TaskStatus::kFailed, ErrorCode::kDeviceFailed, std::move(message)};
}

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

// Moves `grammar` past `token`, which it admitted; returns the token.
llama_token AcceptByGrammar(llama_sampler* grammar, llama_token token) {
  try {
    llama_sampler_accept(grammar, token);
  } catch (const std::exception& error) {
    throw Rejected(ErrorCode::kInvalidInput, std::string("grammar: ") + error.what());
  }
  return token;
}

// Embedding texts encoded in one pass at most.
constexpr std::uint32_t kEmbeddingSequences = 32;
// Prompt tokens a newcomer decodes per step beside sampling generations
// before any step has been timed.
constexpr std::size_t kFirstPromptChunk = 16;
// A gap this short between a stream's tokens goes unseen.
constexpr double kLeastChunkStepMs = 20.0;
// A pause this short, once in a stream, goes unnoticed by its reader.
constexpr double kUnnoticedPauseMs = 100.0;
// An embedding pass holds about this much compute at most: a pause of the
// device (owner first) or a generation that arrives waits no longer for
// the pass under way, and a pass this long still shares its fixed cost
// over many texts.
constexpr double kEmbeddingPassMs = 500.0;

std::uint32_t CacheTokens(const LlamaOptions& options) {
  if (options.cache_tokens != 0) return options.cache_tokens;
  const std::uint64_t cells =
      static_cast<std::uint64_t>(options.context_tokens) * options.max_sequences;
  if (cells > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument(
        "context_tokens * max_sequences exceeds the cells a context can have");
  }
  return static_cast<std::uint32_t>(cells);
}

LlamaOptions CheckedOptions(LlamaOptions options) {
  if (options.context_tokens < 2) throw std::invalid_argument("context_tokens must be at least 2");
  if (options.sequences < 1) throw std::invalid_argument("sequences must be at least 1");
  if (options.max_sequences < 1) throw std::invalid_argument("max_sequences must be at least 1");
  options.max_sequences = std::min(options.max_sequences, options.sequences);
  if (CacheTokens(options) < options.context_tokens) {
    throw std::invalid_argument("cache_tokens must be at least context_tokens");
  }
  if (options.batch_tokens < 1) throw std::invalid_argument("batch_tokens must be at least 1");
  // Each sequence may hold a generation decoded together with the others,
  // and each of those puts its next token into every step's batch, which
  // holds batch_tokens tokens and no more than the cells (llama.cpp itself
  // refuses a context whose batch is smaller than its sequences).
  const auto too_small = [&](const char* option, std::uint32_t value) {
    return std::invalid_argument(
        std::string(option) + " (" + std::to_string(value) + ") must be at least sequences (" +
        std::to_string(options.sequences) +
        "), the most generations decoded together, each of which puts a token into every "
        "step's batch: raise " + option + " or lower sequences");
  };
  if (options.batch_tokens < options.sequences) {
    throw too_small("batch_tokens", options.batch_tokens);
  }
  if (CacheTokens(options) < options.sequences) {
    throw too_small("cache_tokens", CacheTokens(options));
  }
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
      options_(CheckedOptions(options)), step_costs_(options_.sequences),
      max_sequences_(options_.max_sequences) {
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
  llama_set_abort_callback(generation_context_.get(), &LlamaBackend::CutStep, this);

  // The whole text of an embedding task goes into one batch, as mean
  // pooling needs every token of the sequence at once; short texts share
  // one pass, each in its own sequence of one pool of cells.
  llama_context_params embedding = generation;
  embedding.n_ctx = options_.embedding_tokens;
  embedding.n_batch = options_.embedding_tokens;
  embedding.n_ubatch = options_.embedding_tokens;
  embedding.n_seq_max = kEmbeddingSequences;
  embedding.kv_unified = true;
  embedding.embeddings = true;
  embedding.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  embedding_context_.reset(llama_init_from_model(model_.get(), embedding));
  if (!embedding_context_) fail("llama.cpp could not create an embedding context");

  batch_capacity_ = std::min<std::size_t>(generation.n_batch,
                                          llama_n_batch(generation_context_.get()));
  batch_.reset(
      new llama_batch(llama_batch_init(static_cast<std::int32_t>(batch_capacity_), 0, 1)));
  embedding_batch_.reset(new llama_batch(
      llama_batch_init(static_cast<std::int32_t>(options_.embedding_tokens), 0, 1)));
  embedding_sequences_ = std::min<std::size_t>(kEmbeddingSequences,
                                               llama_n_seq_max(embedding_context_.get()));
  refused_.reserve(options_.sequences + embedding_sequences_);
  embedding_pass_.reserve(embedding_sequences_);
  WarmUp();

  // A recurrent state is one value per sequence, not cells per position:
  // it cannot be shared up to a point.
  share_prefixes_ =
      !llama_model_is_recurrent(model_.get()) && !llama_model_is_hybrid(model_.get());
  // Only where the cells are in host memory already, so that parking is a
  // plain copy (and where the tests show a state read back answering the
  // same).
  park_idle_ = share_prefixes_ && compute_devices.size() == 1;
  vacated_at_.assign(options_.sequences, Clock::time_point{});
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
                    evictions_.load(std::memory_order_relaxed),
                    peak_together_.load(std::memory_order_relaxed),
                    parked_.load(std::memory_order_relaxed),
                    steps_cut_.load(std::memory_order_relaxed)};
}

void LlamaBackend::DropSession(const std::string& session) {
  if (session.empty()) return;
  std::lock_guard<ForkSafeMutex> lock(drops_mutex_);
  pending_drops_.push_back(session);
}

void LlamaBackend::ApplyPendingDrops() {
  std::vector<std::string> drops;
  {
    std::lock_guard<ForkSafeMutex> lock(drops_mutex_);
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

// A started text generation: its prompt, where it stands, its sampler and
// its text so far. Lives in generations_ from Start to its end.
struct LlamaBackend::Generation {
  std::uint64_t id = 0;
  TaskControl* control = nullptr;  // lent by the worker until the result is handed back
  Clock::time_point start;
  std::size_t slot = 0;
  // While the prompt is read, the slot's tokens are its first part.
  std::vector<llama_token> prompt;
  std::size_t max_new = 0;
  std::size_t generated = 0;
  std::unique_ptr<llama_sampler, SamplerDeleter> sampler;
  // The task's grammar, applied before `sampler` (or greedy); null for none.
  std::unique_ptr<llama_sampler, SamplerDeleter> grammar;
  std::vector<llama_token_data> candidates;  // the vocabulary, for the grammar to filter
  Utf8Stream stream;
  std::string text;
  double first_token_latency_ms = 0.0;
  bool begun = false;           // part of its new prompt is in the cells
  bool sampling = false;        // the prompt is in; `next` is the token to decode
  llama_token next = 0;
  std::size_t in_batch = 0;     // tokens of it in the step being built
  std::int32_t logits_at = -1;  // where its logits are in that step's batch
};

TaskResult LlamaBackend::Submit(const Task& task) {
  UnattendedControl control;
  return Run(task, control);
}

TaskResult LlamaBackend::Run(const Task& task, TaskControl& control) {
  Start(task, control);
  std::vector<TaskResult> finished;
  while (finished.empty()) Step(finished);
  return std::move(finished.front());
}

std::size_t LlamaBackend::MaxInFlight() const { return slots_->size() + embedding_sequences_; }

bool LlamaBackend::HasRoom() const {
  const std::size_t limit =
      std::min<std::size_t>(max_sequences_.load(std::memory_order_relaxed), slots_->size());
  return generations_.size() < limit && embeddings_.size() < embedding_sequences_;
}

void LlamaBackend::WatchForNewcomers(std::function<bool()> waiting) {
  newcomer_waiting_ = std::move(waiting);
}

bool LlamaBackend::CutStep(void* backend) {
  const auto* self = static_cast<const LlamaBackend*>(backend);
  return self->cut_armed_.load(std::memory_order_acquire) && self->newcomer_waiting_() &&
         Clock::now().time_since_epoch().count() <
             self->cut_before_.load(std::memory_order_relaxed);
}

void LlamaBackend::SetMaxSequences(std::uint32_t count) {
  max_sequences_.store(std::clamp<std::uint32_t>(count, 1, options_.sequences),
                       std::memory_order_relaxed);
}

std::uint32_t LlamaBackend::max_sequences() const {
  return max_sequences_.load(std::memory_order_relaxed);
}

void LlamaBackend::Start(const Task& task, TaskControl& control) {
  const Clock::time_point start = Clock::now();
  TaskStatus status = TaskStatus::kFailed;
  ErrorCode code = ErrorCode::kDeviceFailed;
  std::string message;
  try {
    ApplyPendingDrops();
    switch (task.kind) {
      case TaskKind::kTextGeneration:
        StartGeneration(task, control, start);
        return;
      case TaskKind::kEmbedding:
        StartEmbedding(task, control, start);
        return;
      default:
        throw Rejected(ErrorCode::kUnsupported, kNoImageGenerationMessage);
    }
  } catch (const TaskError& error) {
    status = error.status;
    code = error.code;
    message = error.message;
  } catch (const std::exception& error) {
    message = error.what();
  }
  TaskResult result;
  result.id = task.id;
  result.status = status;
  result.error_code = code;
  result.error_message = name_ + ": " + message;
  result.latency_ms = MillisecondsSince(start);
  refused_.push_back(std::move(result));  // room reserved for every task in hand
}

void LlamaBackend::StartGeneration(const Task& task, TaskControl& control,
                                   Clock::time_point start) {
  const GenerationSettings settings =
      settings_ != nullptr ? settings_->Take(task.id) : GenerationSettings{};
  if (std::optional<std::string> problem = ValidateGenerationSettings(settings)) {
    throw Rejected(ErrorCode::kInvalidInput, *problem);
  }
  const std::size_t window = options_.context_tokens;
  const auto max_new = static_cast<std::size_t>(settings.max_new_tokens);
  if (max_new >= window) {
    // Within range on its own, but more than the context holds.
    throw Rejected(ErrorCode::kContextLengthExceeded,
                   "max_new_tokens " + std::to_string(max_new) + " does not fit the context of " +
                       std::to_string(window) + " tokens");
  }
  auto generation = std::make_unique<Generation>();
  generation->id = task.id;
  generation->control = &control;
  generation->start = start;
  generation->max_new = max_new;
  generation->prompt = Tokenize(task.text_input, window - max_new, "with max_new_tokens, the context");
  const std::vector<llama_token>& prompt = generation->prompt;

  // Greedy needs no sampler (SampleNext).
  if (settings.temperature > 0.0f) {
    generation->sampler.reset(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler* sampler = generation->sampler.get();
    if (settings.top_k > 0) llama_sampler_chain_add(sampler, llama_sampler_init_top_k(settings.top_k));
    llama_sampler_chain_add(sampler, llama_sampler_init_top_p(settings.top_p, 1));
    llama_sampler_chain_add(sampler, llama_sampler_init_temp(settings.temperature));
    llama_sampler_chain_add(sampler, llama_sampler_init_dist(settings.seed));
  }
  if (!settings.grammar.empty()) {
    // llama.cpp logs why it refuses a grammar (and prints its parser's
    // complaint on stderr, which cannot be turned off from here).
    LoadErrorCapture errors;
    try {
      generation->grammar.reset(
          llama_sampler_init_grammar(vocab_, settings.grammar.c_str(), "root"));
    } catch (const std::exception& error) {
      throw Rejected(ErrorCode::kInvalidInput, std::string("grammar: ") + error.what());
    }
    if (!generation->grammar) {
      const std::string reason = errors.Text();
      throw Rejected(ErrorCode::kInvalidInput,
                     "grammar: llama.cpp could not use it" +
                         (reason.empty() ? std::string() : " (" + reason + ")"));
    }
  }
  generations_.reserve(generations_.size() + 1);  // the push below cannot fail then

  const std::size_t slot_index = slots_->Acquire(settings.session);
  if (slot_index == slots_->size()) throw Failed("no sequence is free (every one is busy)");
  SequenceSlot& slot = (*slots_)[slot_index];
  llama_memory_t memory = llama_get_memory(generation_context_.get());
  if (!slot.parked.empty()) {
    // Back into cells, after the idle states that would take their room;
    // with no room left, the prompt is decoded again.
    ParkIdle(slot_index);
    const std::vector<std::uint8_t> parked = std::exchange(slot.parked, {});
    if (llama_state_seq_set_data(generation_context_.get(), parked.data(), parked.size(),
                                 slot.sequence) == 0) {
      slots_->Reset(slot_index);
    }
  }
  // What the sequence already holds of this prompt stays; the sampler needs
  // the logits of the prompt's last token, so that one is always decoded.
  // A task outside a session starts from nothing: llama.cpp's kernels may
  // round differently for another batch shape, and a prompt with a seed
  // must give the same text every time. Sessions are where state is kept.
  const bool reuse = !settings.session.empty() && slot.owner == SequenceSlot::Owner::kSession;
  const std::size_t longest = prompt.size() - 1;
  std::size_t kept = reuse ? std::min(CommonPrefix(slot.tokens, prompt), longest) : 0;
  if (share_prefixes_ && reuse) {
    // Another sequence may hold more of it (a system prompt every
    // conversation starts with, a plain task repeating a conversation):
    // in one unified pool its cells can be shared instead of decoded again.
    // A busy one is read only where its cells are already written.
    std::size_t donor = slot_index;
    std::size_t shared = kept;
    for (std::size_t i = 0; i < slots_->size(); ++i) {
      const std::size_t common = std::min(CommonPrefix((*slots_)[i].tokens, prompt), longest);
      if (i != slot_index && (*slots_)[i].parked.empty() && common > shared) {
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
  // This generation is about to run beside idle sessions' states (which
  // may have lent it their cells above): they leave the cells now.
  ParkIdle(slot_index);
  prompt_tokens_reused_.fetch_add(kept, std::memory_order_relaxed);
  slots_->Occupy(slot_index);
  PublishSlotStats();
  generation->slot = slot_index;
  generations_.push_back(std::move(generation));
}

void LlamaBackend::StartEmbedding(const Task& task, TaskControl& control,
                                  Clock::time_point start) {
  std::vector<llama_token> tokens = Tokenize(
      task.text_input, llama_n_batch(embedding_context_.get()), "the embedding window");
  embeddings_.push_back(Embedding{task.id, std::move(tokens), start, &control});
}

void LlamaBackend::Step(std::vector<TaskResult>& finished) {
  for (TaskResult& result : refused_) finished.push_back(std::move(result));
  refused_.clear();
  try {
    ApplyPendingDrops();
    // A cancel or a deadline ends a generation between two steps, with
    // what it has produced.
    for (std::size_t i = 0; i < generations_.size();) {
      if (generations_[i]->control->StopRequested()) {
        EndGeneration(i, TaskStatus::kOk, ErrorCode::kNone, {}, finished);
      } else {
        ++i;
      }
    }
    // A cancelled or timed-out embedding ends before it costs a pass.
    for (auto it = embeddings_.begin(); it != embeddings_.end();) {
      if (!it->control->StopRequested()) {
        ++it;
        continue;
      }
      TaskResult stopped;
      stopped.id = it->id;
      stopped.status = TaskStatus::kOk;
      stopped.latency_ms = MillisecondsSince(it->start);
      finished.push_back(std::move(stopped));
      it = embeddings_.erase(it);
    }
    if (!generations_.empty()) StepGenerations(finished);
    if (!embeddings_.empty()) EmbedStarted(finished);
  } catch (const TaskError& error) {
    FailAllGenerations(error.message, finished);
  } catch (...) {
    // The worker fails every task this backend holds: it lets them all go.
    ForgetStarted();
    throw;
  }
}

void LlamaBackend::ForgetStarted() noexcept {
  generations_.clear();
  embeddings_.clear();
  refused_.clear();
  for (std::size_t i = 0; i < slots_->size(); ++i) {
    slots_->Vacate(i);
    slots_->Reset(i);
  }
  PublishSlotStats();
}

void LlamaBackend::ResetInChildAfterFork() noexcept {
  // The step the parent's worker may have been decoding leaves nothing to
  // undo: its abort check must not fire in the child's first step.
  cut_armed_.store(false, std::memory_order_relaxed);
  cut_last_ = false;
  ForgetStarted();
}

std::size_t LlamaBackend::PromptTokensFor(std::size_t sampling, double step_ms) const {
  const std::optional<double> tokens = step_costs_.PromptTokensFor(sampling, step_ms);
  if (!tokens) return kFirstPromptChunk;
  return std::clamp<std::size_t>(static_cast<std::size_t>(*tokens), 1, batch_capacity_);
}

double LlamaBackend::ChunkStepMs(std::size_t sampling) const {
  // A step with a chunk takes about two and a quarter steps without it,
  // which leaves room for the estimate's error below three: the estimate
  // trails a prompt's growing cost, as each of its tokens attends to more
  // cells than the last. A step too short for a reader of the stream to
  // notice may take longer: a chunk of a token or two would cost a pass
  // over the weights each.
  return std::max(2.25 * step_costs_.StepAloneMs(sampling).value_or(0.0), kLeastChunkStepMs);
}

std::size_t LlamaBackend::PromptChunk(std::size_t sampling) const {
  return PromptTokensFor(sampling, ChunkStepMs(sampling));
}

std::size_t LlamaBackend::ShortPrompt(std::size_t sampling) const {
  // Read in chunks, a new part this short takes at least two steps, and
  // each holds a whole pass over the weights. Read whole, in a step no
  // longer than those two, the others wait less in all and the newcomer's
  // first token comes a step sooner; so too in a step too short for a
  // reader to notice, once, when a conversation's next turn joins. A long
  // prompt stays in chunks, so that no gap in the others' tokens comes
  // near three steps.
  const double step_ms = std::max(2.0 * ChunkStepMs(sampling), kUnnoticedPauseMs);
  return std::max(PromptChunk(sampling), PromptTokensFor(sampling, step_ms));
}

void LlamaBackend::ParkIdle(std::size_t except) {
  // Every step attends over the whole range of cells in use, the other
  // sequences' cells masked out but still looked at: an idle conversation's
  // state would slow every generation running beside it. So while
  // generations run, an idle session's state waits in host memory, and it
  // is copied back into cells at its next turn (a few milliseconds, where
  // decoding it again would take a pass over the weights per chunk).
  if (!park_idle_) return;
  llama_context* context = generation_context_.get();
  // A conversation whose next turn follows at once (a client sending the
  // next message the moment an answer ends) would pay both copies for
  // nothing: only states idle for a while are worth moving.
  const Clock::time_point idle_before =
      Clock::now() - std::chrono::milliseconds(options_.park_after_ms);
  for (std::size_t i = 0; i < slots_->size(); ++i) {
    SequenceSlot& slot = (*slots_)[i];
    if (i == except || slot.busy || slot.owner != SequenceSlot::Owner::kSession ||
        slot.tokens.empty() || !slot.parked.empty() || vacated_at_[i] > idle_before) {
      continue;
    }
    const std::size_t size = llama_state_seq_get_size(context, slot.sequence);
    try {
      slot.parked.resize(size);
    } catch (const std::bad_alloc&) {
      continue;  // stays in the cells, which is only slower
    }
    if (size == 0 ||
        llama_state_seq_get_data(context, slot.parked.data(), size, slot.sequence) != size) {
      std::vector<std::uint8_t>().swap(slot.parked);
      continue;
    }
    llama_memory_seq_rm(llama_get_memory(context), slot.sequence, -1, -1);
    parked_.fetch_add(1, std::memory_order_relaxed);
  }
}

void LlamaBackend::StepGenerations(std::vector<TaskResult>& finished) {
  // A turn that ended since the last step leaves an idle state behind.
  ParkIdle(slots_->size());
  llama_batch& batch = *batch_;
  std::size_t count = 0;
  const auto add = [&](Generation& generation, llama_token token, bool logits) {
    const SequenceSlot& slot = (*slots_)[generation.slot];
    batch.token[count] = token;
    batch.pos[count] = static_cast<llama_pos>(slot.tokens.size() + generation.in_batch);
    batch.n_seq_id[count] = 1;
    batch.seq_id[count][0] = slot.sequence;
    batch.logits[count] = logits ? 1 : 0;
    if (logits) generation.logits_at = static_cast<std::int32_t>(count);
    ++generation.in_batch;
    ++count;
  };
  std::size_t sampling = 0;
  for (const auto& generation : generations_) {
    generation->in_batch = 0;
    generation->logits_at = -1;
    // The options keep every sequence's token within the batch; should
    // llama.cpp ever give a smaller one, the generations beyond it wait
    // rather than write past its end.
    if (generation->sampling && !generation->control->Held() && count < batch_capacity_) {
      add(*generation, generation->next, true);
      ++sampling;
    }
  }
  // Prompts fill what is left, oldest first; beside sampling generations
  // only a chunk, so that their next tokens are not held back for long,
  // unless a newcomer's whole new part is short. A chunk is sized by what
  // a step of as many generations costs alone: the first such step is
  // measured alone.
  const std::optional<double> alone_ms = step_costs_.StepAloneMs(sampling);
  const std::size_t room = sampling == 0 || alone_ms ? batch_capacity_ - count : 0;
  std::size_t budget = sampling > 0 ? std::min(room, PromptChunk(sampling)) : room;
  std::size_t whole_budget = sampling > 0 ? std::min(room, ShortPrompt(sampling)) : room;
  std::size_t prompt_tokens = 0;
  for (const auto& generation : generations_) {
    if (generation->sampling || whole_budget == 0 || generation->control->Held()) continue;
    const std::size_t done = (*slots_)[generation->slot].tokens.size();
    const std::size_t left = generation->prompt.size() - done;
    const std::size_t take =
        !generation->begun && left <= whole_budget ? left : std::min(budget, left);
    for (std::size_t i = 0; i < take; ++i) {
      add(*generation, generation->prompt[done + i], done + i + 1 == generation->prompt.size());
    }
    budget -= std::min(budget, take);
    whole_budget -= take;
    prompt_tokens += take;
  }
  if (count == 0) return;
  batch.n_tokens = static_cast<std::int32_t>(count);

  const Clock::time_point began = Clock::now();
  // A newcomer that comes while a step of sampling alone has just begun
  // would wait for all of it to join: the step is cut short and decoded
  // again with it. Each of the others then loses what the step had run,
  // and the newcomer gains the rest; cut within the first 1/(n+1) of a
  // step beside n generations, the others lose less in all than it gains.
  // Never two steps in a row, so that a newcomer the worker does not take
  // after all cannot hold the others back.
  if (newcomer_waiting_ && prompt_tokens == 0 && sampling > 0 && alone_ms && !cut_last_ &&
      HasRoom()) {
    const auto share = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(*alone_ms / static_cast<double>(sampling + 1)));
    cut_before_.store((began + share).time_since_epoch().count(), std::memory_order_relaxed);
    cut_armed_.store(true, std::memory_order_release);
  }
  const std::int32_t status = llama_decode(generation_context_.get(), batch);
  cut_armed_.store(false, std::memory_order_relaxed);
  cut_last_ = status == 2;
  if (status == 2) {
    // llama.cpp took the step's tokens out of the cells again; nothing
    // advanced, and the worker starts the newcomer before the next step.
    steps_cut_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (status == 1) {
    // No free cells for this step; llama.cpp left the cells as they were.
    // An idle conversation's state goes, and the next step tries again;
    // with none left, the newest generation still reading its prompt (or
    // else the newest) cannot be served beside the others.
    if (slots_->EvictIdle()) {
      PublishSlotStats();
      return;
    }
    std::size_t newest = generations_.size() - 1;
    for (std::size_t i = generations_.size(); i-- > 0;) {
      if (!generations_[i]->sampling) {
        newest = i;
        break;
      }
    }
    const Generation& refused = *generations_[newest];
    const std::size_t tokens = (*slots_)[refused.slot].tokens.size() + refused.in_batch;
    // Only for the work beside it: alone, a prompt the context admits fits.
    EndGeneration(newest, TaskStatus::kRejected, ErrorCode::kCapacityExceeded,
                  "the KV cache (" + std::to_string(llama_n_ctx(generation_context_.get())) +
                      " cells) cannot hold this task's " + std::to_string(tokens) +
                      " tokens beside the generations running with it",
                  finished);
    return;
  }
  if (status != 0) {
    throw Failed("decoding failed (llama_decode returned " + std::to_string(status) + ")");
  }
  const double step_ms = MillisecondsSince(began);

  std::uint64_t together = 0;
  for (const auto& generation : generations_) {
    if (generation->in_batch == 0) continue;
    ++together;
    SequenceSlot& slot = (*slots_)[generation->slot];
    if (generation->sampling) {
      slot.tokens.push_back(generation->next);
    } else {
      generation->begun = true;
      const std::size_t done = slot.tokens.size();
      slot.tokens.insert(slot.tokens.end(), generation->prompt.begin() + static_cast<std::ptrdiff_t>(done),
                         generation->prompt.begin() +
                             static_cast<std::ptrdiff_t>(done + generation->in_batch));
    }
  }
  prompt_tokens_decoded_.fetch_add(prompt_tokens, std::memory_order_relaxed);
  if (together > peak_together_.load(std::memory_order_relaxed)) {
    peak_together_.store(together, std::memory_order_relaxed);
  }
  step_costs_.Record(sampling, prompt_tokens, step_ms);

  std::string bytes(64, '\0');
  for (std::size_t i = 0; i < generations_.size();) {
    Generation& generation = *generations_[i];
    if (generation.logits_at < 0) {
      ++i;
      continue;
    }
    llama_token token = LLAMA_TOKEN_NULL;
    try {
      token = SampleNext(generation);
    } catch (const TaskError& error) {
      // This generation's grammar came to a dead end; the others go on.
      EndGeneration(i, error.status, error.code, error.message, finished);
      continue;
    }
    if (generation.generated == 0) {
      generation.first_token_latency_ms = MillisecondsSince(generation.start);
    }
    if (llama_vocab_is_eog(vocab_, token)) {
      EndGeneration(i, TaskStatus::kOk, ErrorCode::kNone, {}, finished);
      continue;
    }
    std::int32_t length = llama_token_to_piece(vocab_, token, bytes.data(),
                                               static_cast<std::int32_t>(bytes.size()), 0, false);
    if (length < 0) {
      bytes.resize(static_cast<std::size_t>(-length));
      length = llama_token_to_piece(vocab_, token, bytes.data(),
                                    static_cast<std::int32_t>(bytes.size()), 0, false);
    }
    const std::string piece = generation.stream.Push(
        std::string_view(bytes.data(), static_cast<std::size_t>(std::max(length, 0))));
    if (!piece.empty()) {
      generation.control->Emit(piece);
      generation.text += piece;
    }
    ++generation.generated;
    // The last token sampled is never decoded: nothing would read its logits.
    if (generation.generated == generation.max_new || generation.control->StopRequested()) {
      EndGeneration(i, TaskStatus::kOk, ErrorCode::kNone, {}, finished);
      continue;
    }
    generation.next = token;
    generation.sampling = true;
    ++i;
  }
}

llama_token LlamaBackend::SampleNext(Generation& generation) {
  if (generation.grammar != nullptr) return SampleWithGrammar(generation);
  if (generation.sampler != nullptr) {
    return llama_sampler_sample(generation.sampler.get(), generation_context_.get(),
                                generation.logits_at);
  }
  // Greedy: the first of the largest logits, as llama.cpp's greedy sampler
  // picks, without copying the whole vocabulary into a candidate list for
  // every token of every sequence.
  const float* logits = llama_get_logits_ith(generation_context_.get(), generation.logits_at);
  const std::int32_t count = llama_vocab_n_tokens(vocab_);
  return static_cast<llama_token>(std::max_element(logits, logits + count) - logits);
}

llama_token LlamaBackend::SampleWithGrammar(Generation& generation) {
  const float* logits = llama_get_logits_ith(generation_context_.get(), generation.logits_at);
  const std::int32_t count = llama_vocab_n_tokens(vocab_);
  llama_sampler* grammar = generation.grammar.get();
  const auto admitted = [](const llama_token_data& candidate) {
    return candidate.logit > -std::numeric_limits<float>::infinity();
  };
  // Greedy keeps the model's first choice whenever the grammar admits it:
  // the grammar then looks at one token instead of the whole vocabulary.
  if (generation.sampler == nullptr) {
    const auto best = static_cast<llama_token>(std::max_element(logits, logits + count) - logits);
    llama_token_data one{best, logits[best], 0.0f};
    llama_token_data_array single{&one, 1, -1, false};
    llama_sampler_apply(grammar, &single);
    if (admitted(one)) return AcceptByGrammar(grammar, best);
  }
  std::vector<llama_token_data>& candidates = generation.candidates;
  candidates.resize(static_cast<std::size_t>(count));
  for (llama_token token = 0; token < count; ++token) {
    candidates[static_cast<std::size_t>(token)] = {token, logits[token], 0.0f};
  }
  llama_token_data_array all{candidates.data(), candidates.size(), -1, false};
  llama_sampler_apply(grammar, &all);
  // A token the grammar refuses is sampled all the same when it refuses
  // every one, and accepting it would throw (or, for an end of generation,
  // abort the process) inside llama.cpp.
  if (std::none_of(all.data, all.data + all.size, admitted)) {
    throw Rejected(ErrorCode::kInvalidInput,
                   "grammar: no token of the model's vocabulary can continue the text after " +
                       std::to_string(generation.generated) + " generated tokens");
  }
  llama_token token = LLAMA_TOKEN_NULL;
  if (generation.sampler != nullptr) {
    llama_sampler_apply(generation.sampler.get(), &all);
    token = all.data[all.selected].id;
    llama_sampler_accept(generation.sampler.get(), token);
  } else {
    // The first of the largest admitted logits, as greedy picks.
    token = std::max_element(all.data, all.data + all.size,
                             [](const llama_token_data& a, const llama_token_data& b) {
                               return a.logit < b.logit;
                             })->id;
  }
  return AcceptByGrammar(grammar, token);
}

void LlamaBackend::EndGeneration(std::size_t index, TaskStatus status, ErrorCode code,
                                 std::string message, std::vector<TaskResult>& finished) {
  Generation& generation = *generations_[index];
  TaskResult result;
  result.id = generation.id;
  result.status = status;
  result.error_code = code;
  if (status == TaskStatus::kOk) {
    const std::string rest = generation.stream.Finish();
    if (!rest.empty()) {
      generation.control->Emit(rest);
      generation.text += rest;
    }
    result.text_output = std::move(generation.text);
    result.tokens_generated = generation.generated;
    result.first_token_latency_ms = generation.first_token_latency_ms;
  } else {
    result.error_message = name_ + ": " + message;
  }
  result.latency_ms = MillisecondsSince(generation.start);
  slots_->Vacate(generation.slot);
  vacated_at_[generation.slot] = Clock::now();
  generations_.erase(generations_.begin() + static_cast<std::ptrdiff_t>(index));
  PublishSlotStats();
  finished.push_back(std::move(result));
}

void LlamaBackend::FailAllGenerations(const std::string& message,
                                      std::vector<TaskResult>& finished) {
  while (!generations_.empty()) {
    EndGeneration(generations_.size() - 1, TaskStatus::kFailed, ErrorCode::kDeviceFailed, message,
                  finished);
  }
  // Whatever failed may have left cells the table does not know of: every
  // conversation starts again from its text.
  for (std::size_t i = 0; i < slots_->size(); ++i) slots_->Reset(i);
}

void LlamaBackend::EmbedStarted(std::vector<TaskResult>& finished) {
  llama_context* context = embedding_context_.get();
  llama_batch& batch = *embedding_batch_;
  // Beside running generations a pass holds about as many tokens as a
  // prompt chunk (but always one text), so that their tokens keep coming.
  const auto room = static_cast<std::size_t>(llama_n_batch(context));
  std::size_t budget =
      generations_.empty() ? room : std::min(room, PromptChunk(generations_.size()));
  if (embedding_token_ms_ > 0.0) {
    budget = std::min(budget, static_cast<std::size_t>(kEmbeddingPassMs / embedding_token_ms_) + 1);
  }
  // The embeddings not held, in the order they started: a held one (its
  // lane paused, or the other lane's turn at idle priority) waits, while
  // one queued in the interactive lane may run beside it.
  std::vector<std::size_t>& chosen = embedding_pass_;
  chosen.clear();
  std::size_t count = 0;
  for (std::size_t e = 0; e < embeddings_.size() && chosen.size() < embedding_sequences_; ++e) {
    if (embeddings_[e].control->Held()) continue;
    const std::vector<llama_token>& tokens = embeddings_[e].tokens;
    if (!chosen.empty() && count + tokens.size() > budget) break;
    const auto sequence = static_cast<llama_seq_id>(chosen.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      batch.token[count] = tokens[i];
      batch.pos[count] = static_cast<llama_pos>(i);
      batch.n_seq_id[count] = 1;
      batch.seq_id[count][0] = sequence;
      batch.logits[count] = 1;
      ++count;
    }
    chosen.push_back(e);  // within the capacity reserved
  }
  if (chosen.empty()) return;
  batch.n_tokens = static_cast<std::int32_t>(count);
  llama_memory_clear(llama_get_memory(context), false);
  const Clock::time_point began = Clock::now();
  const std::int32_t status =
      llama_model_has_encoder(model_.get()) && !llama_model_has_decoder(model_.get())
          ? llama_encode(context, batch)
          : llama_decode(context, batch);
  if (status == 0 && count > 0) {
    const double token_ms = MillisecondsSince(began) / static_cast<double>(count);
    embedding_token_ms_ =
        embedding_token_ms_ == 0.0 ? token_ms : 0.75 * embedding_token_ms_ + 0.25 * token_ms;
  }
  const auto size = static_cast<std::size_t>(llama_model_n_embd(model_.get()));
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const Embedding& embedding = embeddings_[chosen[k]];
    TaskResult result;
    result.id = embedding.id;
    const float* pooled =
        status == 0 ? llama_get_embeddings_seq(context, static_cast<llama_seq_id>(k)) : nullptr;
    if (pooled != nullptr) {
      result.status = TaskStatus::kOk;
      result.numeric_output = NumericBuffer(std::vector<float>(pooled, pooled + size));
    } else {
      result.status = TaskStatus::kFailed;
      result.error_code = ErrorCode::kDeviceFailed;
      result.error_message =
          name_ + ": " + (status != 0 ? "computing the embedding failed (" + std::to_string(status) + ")"
                                      : std::string("llama.cpp returned no pooled embedding"));
    }
    result.latency_ms = MillisecondsSince(embedding.start);
    // The vector arrives whole: its first output is its last.
    if (result.status == TaskStatus::kOk) result.first_token_latency_ms = result.latency_ms;
    finished.push_back(std::move(result));
  }
  for (auto k = chosen.rbegin(); k != chosen.rend(); ++k) {
    embeddings_.erase(embeddings_.begin() + static_cast<std::ptrdiff_t>(*k));
  }
}

std::vector<llama_token> LlamaBackend::Tokenize(const std::string& text, std::size_t limit,
                                                const char* window) const {
  // A prompt too large for the memory its tokens take is the task's
  // problem, not the device's: the memory is given back as the call
  // unwinds, and the next task is served as before.
  try {
    return TokenizeWithin(text, limit, window);
  } catch (const std::bad_alloc&) {
    throw Rejected(ErrorCode::kInvalidInput,
                   "text_input (" + std::to_string(text.size()) +
                       " bytes) is too large to tokenize in the memory available; " + window +
                       " holds " + std::to_string(limit) + " tokens");
  }
}

std::vector<llama_token> LlamaBackend::TokenizeWithin(const std::string& text, std::size_t limit,
                                                      const char* window) const {
  const auto length = static_cast<std::int32_t>(
      std::min<std::size_t>(text.size(), static_cast<std::size_t>(INT32_MAX)));
  if (length != static_cast<std::int64_t>(text.size())) {
    throw Rejected(ErrorCode::kInvalidInput, "text_input is too long");
  }
  // A token covers at least one byte, plus the start and end markers.
  std::vector<llama_token> tokens(static_cast<std::size_t>(length) + 2);
  std::int32_t count = llama_tokenize(vocab_, text.data(), length, tokens.data(),
                                      static_cast<std::int32_t>(tokens.size()), true, true);
  if (count < 0) {
    if (count == INT32_MIN) throw Rejected(ErrorCode::kInvalidInput, "text_input is too long");
    tokens.resize(static_cast<std::size_t>(-count));
    count = llama_tokenize(vocab_, text.data(), length, tokens.data(),
                           static_cast<std::int32_t>(tokens.size()), true, true);
    if (count < 0) throw Rejected(ErrorCode::kInvalidInput, "text_input could not be tokenized");
  }
  tokens.resize(static_cast<std::size_t>(count));
  if (tokens.empty()) throw Rejected(ErrorCode::kInvalidInput, "text_input yields no tokens");
  if (tokens.size() > limit) {
    throw Rejected(ErrorCode::kContextLengthExceeded,
                   "text_input is " + std::to_string(tokens.size()) + " tokens long; " + window +
                       " holds " + std::to_string(limit));
  }
  return tokens;
}

}  // namespace idlewick::backends
