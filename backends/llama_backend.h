// LlamaBackend: text generation and embeddings with llama.cpp from a GGUF
// model file, on llama.cpp's CPU backend or on the compute devices it is
// given (a GPU backend, or OpenVINO through OpenVinoBackend).
//
// Text generation decodes the task's text as the prompt (special tokens such
// as chat-template markers are honoured) and generates up to max_new_tokens
// tokens, stopping early at an end-of-generation token or when the task's
// TaskControl asks it to stop; greedy by default, sampled when the task's
// settings ask for a temperature, and held to the settings' GBNF grammar
// when they carry one (llama.cpp's grammar sampler filters the vocabulary
// before the token is picked; json_grammar.h makes grammars of JSON
// schemas). Each generated piece is handed to
// TaskControl::Emit as soon as it is sampled, cut so that every piece is
// valid UTF-8; the pieces joined are the result's text_output. Embedding
// returns the mean-pooled vector of the task's text, of the model's
// embedding size. Image generation is not offered: SupportsKind answers
// false, and a task of that kind is rejected.
//
// Conversation state stays in the generation context. The context holds
// `sequences` sequences over one shared pool of KV cells (see
// SequenceSlots): a task whose settings name a session decodes only the
// part of its prompt after what that session's sequence already holds. When
// another sequence holds a longer start of the prompt (a shared system
// prompt), its cells are shared rather than decoded again. Plain tasks
// decode their whole prompt every time: llama.cpp's kernels may round
// differently for another batch shape, and a plain prompt with a seed must
// give the same text on every call. The least recently used sequence's
// state is dropped when sessions outnumber sequences or the cells run out.
//
// Generations are decoded together (backend.h: the worker feeds the backend
// and steps it): up to max_sequences of them, each in its own sequence, go
// through the model in one llama_decode per step, one token each, and a
// newcomer joins between two steps. A newcomer's prompt is decoded in
// chunks sized so that a step with a chunk takes about two and a quarter
// steps without one (step_costs.h: measured as it runs), so that the
// others' tokens keep coming while it reads its prompt; a short one (the
// next turn of a chat) is read whole in one step. Queued embedding tasks
// are encoded together too, as many as the embedding context holds, in
// one pass each step. Results come out as each task ends.
//
// Failures: a task that cannot be served as asked gets kRejected and leaves
// the backend as it was, with its code: kContextLengthExceeded for a prompt
// too long for the context (or max_new_tokens that leave it no room),
// kInvalidInput for one that yields no tokens, is too large to tokenize, or
// settings out of range, or a grammar llama.cpp cannot parse (a grammar that
// admits no token of the vocabulary at some point ends that generation
// alone the same way, without its text), kUnsupported for image generation, and
// kCapacityExceeded for a prompt the KV cells cannot hold beside the
// generations running with it even with every idle sequence dropped.
// llama.cpp failing to decode for any other reason, or an exception, gets
// kFailed with kDeviceFailed. A stopped task is kOk with what it generated
// so far.
//
// Threads: the model and both contexts are loaded in the constructor, on the
// constructing thread, and afterwards used only inside Submit, Run, Start
// and Step, which the scheduler calls from its device's worker alone; the
// slot table and the started tasks are the worker's too. SetMaxSequences
// may be called from any thread. FormatChat reads only the model and may run on any thread
// at once with Run. DropSession and Stats are thread-safe. The degraded
// flag is an atomic that any thread may read or write.
#ifndef IDLEWICK_BACKENDS_LLAMA_BACKEND_H_
#define IDLEWICK_BACKENDS_LLAMA_BACKEND_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <llama.h>

#include "backends/fork_safe_mutex.h"
#include "backends/generation_settings.h"
#include "backends/sequence_slots.h"
#include "backends/step_costs.h"
#include "core/backend.h"

namespace idlewick::backends {

struct LlamaOptions {
  // Tokens of prompt plus generated text one generation task (and so one
  // conversation's state) may hold.
  std::uint32_t context_tokens = 2048;
  // Sequences of the generation context: conversations whose state is kept
  // at once, counting those of running plain tasks. At least 1.
  std::uint32_t sequences = 8;
  // Generations decoded together at most (SetMaxSequences changes it); at
  // least 1; more than `sequences` means `sequences`.
  std::uint32_t max_sequences = 4;
  // KV cells shared by all sequences; 0 means context_tokens * max_sequences,
  // so that the generations decoded together can each grow to a full context
  // without pushing another out. At least context_tokens and `sequences`.
  std::uint32_t cache_tokens = 0;
  // Tokens decoded per llama_decode call: prompt chunks, and one token of
  // each generation decoded together, so at least `sequences` (the task is
  // asked whether to stop between two calls).
  std::uint32_t batch_tokens = 512;
  // Tokens one embedding task may hold.
  std::uint32_t embedding_tokens = 512;
  // How long an idle session's state stays in the cells, while other tasks
  // run, before it moves to host memory until its next turn (llama.cpp's
  // CPU backend). Half a second of steps attending over its cells costs
  // about what moving it out and back does; a turn that follows at once
  // pays neither.
  std::uint32_t park_after_ms = 500;
  // Compute threads for generated tokens, one at a time; 0 chooses (see
  // DefaultThreads in the source).
  std::int32_t threads = 0;
  // Compute threads for prompts; 0 means one per hardware thread.
  std::int32_t batch_threads = 0;
};

// Cumulative counts of one backend's generation context since it was built
// (sessions: now).
struct LlamaStats {
  std::uint64_t prompt_tokens_decoded;  // prompt tokens run through the model
  std::uint64_t prompt_tokens_reused;   // prompt tokens found already decoded
  std::uint64_t sessions;               // sequences a session holds now
  std::uint64_t evictions;              // sequence states dropped to make room
  std::uint64_t peak_together;          // most generations decoded in one step
  std::uint64_t parked;                 // idle sessions' states moved out of the cells
  std::uint64_t steps_cut;              // steps cut short for a newcomer, to be run again
};

class LlamaBackend : public IBackend {
 public:
  // Loads `model_path` onto `compute_devices` (empty: llama.cpp's CPU
  // backend alone) and creates the generation and embedding contexts.
  // `settings` (may be null: the defaults of GenerationSettings apply) is
  // borrowed and must outlive the backend. Throws ModelLoadError naming the
  // path and llama.cpp's reason when the model cannot be used, and
  // std::invalid_argument for options out of range.
  LlamaBackend(DeviceId device, std::string name, const std::string& model_path,
               std::vector<ggml_backend_dev_t> compute_devices,
               GenerationSettingsTable* settings, LlamaOptions options = {});
  ~LlamaBackend() override;

  LlamaBackend(const LlamaBackend&) = delete;
  LlamaBackend& operator=(const LlamaBackend&) = delete;

  DeviceId device() const override { return device_; }
  std::string name() const override { return name_; }
  // Run with a control that never stops and streams nowhere.
  TaskResult Submit(const Task& task) override;
  // Serves `task` alone, to its end: call it only while no task is started.
  // Never throws: every failure is a result with a message. Worker thread.
  TaskResult Run(const Task& task, TaskControl& control) override;
  // Lets go of the per-task settings of a task dropped unrun.
  void Discard(const Task& task) noexcept override;
  // Serving together (backend.h). Start never throws: a task refused there
  // comes back from the next Step.
  std::size_t MaxInFlight() const override;
  bool HasRoom() const override;
  void WatchForNewcomers(std::function<bool()> waiting) override;
  void Start(const Task& task, TaskControl& control) override;
  void Step(std::vector<TaskResult>& finished) override;
  // Generations decoded together from now on, clamped to 1 .. `sequences`;
  // running ones above a lowered limit end first. Thread-safe.
  void SetMaxSequences(std::uint32_t count);
  std::uint32_t max_sequences() const;
  bool IsDegraded() const override;
  void SetDegraded(bool degraded) override;
  bool SupportsKind(TaskKind kind) const override;
  // In the child of fork(): the parent's started generations, embeddings
  // and refusals are forgotten and every sequence is freed and emptied, as
  // after a failed step (a state the parent was writing may be torn), so
  // that the child's tasks find every sequence free. Sessions start again
  // from their text; sessions to drop stay queued.
  void ResetInChildAfterFork() noexcept override;

  // The conversation `messages` ((role, content) pairs; roles "system",
  // "user", "assistant") as one prompt in the model's own chat template,
  // ending with the opening of an assistant turn when `add_assistant`. A
  // model without a template, or with one llama.cpp does not know, gets
  // ChatML ("<|im_start|>role\ncontent<|im_end|>\n" per message, then
  // "<|im_start|>assistant\n"). Contents pass through unchanged, NUL bytes
  // included. Throws std::invalid_argument for another role. Thread-safe;
  // allocates.
  std::string FormatChat(const std::vector<std::pair<std::string, std::string>>& messages,
                         bool add_assistant) const;

  // Frees the state `session` holds, before the next task runs (the worker
  // applies it at the start of its next Run). Unknown or empty keys are
  // ignored. Thread-safe; never blocks for longer than a short lock.
  void DropSession(const std::string& session);

  // Thread-safe, lock-free; the counts are each current but not a snapshot
  // taken at one instant.
  LlamaStats Stats() const;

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
  struct BatchDeleter {
    void operator()(llama_batch* batch) const;
  };

  using Clock = std::chrono::steady_clock;
  struct Generation;  // a started text generation; in the source
  // A started embedding task, encoded at the next step.
  struct Embedding {
    std::uint64_t id;
    std::vector<llama_token> tokens;
    Clock::time_point start;
    TaskControl* control;  // the worker's, until the result is handed back
  };

  // Start's work for each kind; throw the source's TaskError to refuse.
  void StartGeneration(const Task& task, TaskControl& control, Clock::time_point start);
  void StartEmbedding(const Task& task, TaskControl& control, Clock::time_point start);
  // One decode of every generation's next token and of prompt chunks.
  void StepGenerations(std::vector<TaskResult>& finished);
  // Encodes the started embeddings not held, all of them or as many as fit
  // in one pass.
  void EmbedStarted(std::vector<TaskResult>& finished);
  // Ends generations_[index] with `status` and `code` (kOk: its text so
  // far), files its result and removes it.
  void EndGeneration(std::size_t index, TaskStatus status, ErrorCode code, std::string message,
                     std::vector<TaskResult>& finished);
  // The next token of a generation whose logits this step computed. Throws
  // the source's TaskError when its grammar admits no token.
  llama_token SampleNext(Generation& generation);
  // SampleNext for a generation with a grammar: the grammar filters the
  // vocabulary, then the sampler (or greedy) picks among what it admits.
  llama_token SampleWithGrammar(Generation& generation);
  // Ends every generation with kFailed and forgets every sequence's state.
  void FailAllGenerations(const std::string& message, std::vector<TaskResult>& finished);
  // Drops every started task without a result, frees every sequence and
  // forgets what each held.
  void ForgetStarted() noexcept;
  // Prompt tokens that make a step beside `sampling` generations last
  // `step_ms`, by the running estimates.
  std::size_t PromptTokensFor(std::size_t sampling, double step_ms) const;
  // How long a step beside `sampling` generations may take with a chunk.
  double ChunkStepMs(std::size_t sampling) const;
  // Prompt tokens one step may decode beside `sampling` generations.
  std::size_t PromptChunk(std::size_t sampling) const;
  // The longest new part a newcomer beside `sampling` generations may have
  // to be read whole, in one step.
  std::size_t ShortPrompt(std::size_t sampling) const;
  // Fails with a message when the text yields no tokens or more than `limit`,
  // or when its tokens do not fit in memory (kRejected all).
  std::vector<llama_token> Tokenize(const std::string& text, std::size_t limit,
                                    const char* window) const;
  std::vector<llama_token> TokenizeWithin(const std::string& text, std::size_t limit,
                                          const char* window) const;
  // llama.cpp's abort callback on the generation context: whether to cut
  // the step it decodes short.
  static bool CutStep(void* backend);
  // One throwaway decode, leaving the generation context empty.
  void WarmUp();
  void ApplyPendingDrops();
  void PublishSlotStats();
  // Moves the states of idle sessions (all but slot `except`) out of the
  // cells; called as generations are about to run beside them.
  void ParkIdle(std::size_t except);

  const DeviceId device_;
  const std::string name_;
  GenerationSettingsTable* const settings_;  // borrowed; may be null
  const LlamaOptions options_;
  // Loaded in the constructor, then used only by the device's worker (the
  // model is read-only, so FormatChat reads it from any thread).
  std::unique_ptr<llama_model, ModelDeleter> model_;
  std::unique_ptr<llama_context, ContextDeleter> generation_context_;
  std::unique_ptr<llama_context, ContextDeleter> embedding_context_;
  const llama_vocab* vocab_ = nullptr;  // owned by model_
  std::size_t batch_capacity_ = 0;  // tokens batch_ holds, and a prompt chunk's size
  std::unique_ptr<llama_batch, BatchDeleter> batch_;  // worker only
  std::unique_ptr<llama_batch, BatchDeleter> embedding_batch_;  // worker only
  std::unique_ptr<SequenceSlots> slots_;              // worker only
  bool share_prefixes_ = false;  // whether sequences may share cells; fixed after construction
  bool park_idle_ = false;       // whether ParkIdle parks (llama.cpp's CPU backend); fixed
  std::vector<Clock::time_point> vacated_at_;  // when each slot's last task ended; worker only
  std::size_t embedding_sequences_ = 1;  // embeddings encoded in one pass at most; fixed

  // The started tasks, in the order they started; worker only.
  std::vector<std::unique_ptr<Generation>> generations_;
  std::vector<Embedding> embeddings_;
  // Where the embeddings of one pass are in embeddings_; room for
  // embedding_sequences_ reserved once. Worker only.
  std::vector<std::size_t> embedding_pass_;
  std::vector<TaskResult> refused_;  // refused in Start, handed out by Step
  // Step times the prompt chunk is sized from. Worker only.
  StepCosts step_costs_;
  // Whether a newcomer waits for this device (the worker's check; empty
  // until it gives one). Set by the worker before its first Start.
  std::function<bool()> newcomer_waiting_;
  // While the generation context decodes a step that a newcomer may cut
  // short, until when (a steady-clock count). Written by the worker around
  // llama_decode, read by llama.cpp's abort check within it, which its
  // CPU backend makes on the calling thread; atomics all the same, should
  // another backend check on a thread of its own: the deadline is stored
  // before the release that arms, and read after the acquire that sees it.
  std::atomic<bool> cut_armed_{false};
  std::atomic<Clock::rep> cut_before_{0};
  bool cut_last_ = false;  // the last step was cut short; worker only
  // What one token adds to an embedding pass (milliseconds, smoothed; 0:
  // none timed yet), which bounds a pass's length. Worker only.
  double embedding_token_ms_ = 0.0;

  // Written by SetMaxSequences on any thread, read by the worker in
  // HasRoom; a limit with nothing published through it: relaxed.
  std::atomic<std::uint32_t> max_sequences_;

  // Sessions to drop, queued by any thread and taken by the worker. Taken
  // around every fork (ForkSafeMutex): a caller may hold it at that instant.
  ForkSafeMutex drops_mutex_;  // guards pending_drops_ only
  std::vector<std::string> pending_drops_;

  // Written by the worker only, read by Stats on any thread. Counters with
  // no data published through them, so relaxed order is enough.
  std::atomic<std::uint64_t> prompt_tokens_decoded_{0};
  std::atomic<std::uint64_t> prompt_tokens_reused_{0};
  std::atomic<std::uint64_t> sessions_{0};
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> peak_together_{0};
  std::atomic<std::uint64_t> parked_{0};
  std::atomic<std::uint64_t> steps_cut_{0};

  // Written by the device's worker on failure and by callers that clear it;
  // a single flag with no data published through it, so sequentially
  // consistent exchange and load are more than enough.
  std::atomic<bool> degraded_{false};
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_LLAMA_BACKEND_H_
