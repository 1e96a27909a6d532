/*
 * Checks the llama.cpp backend and the OpenVINO backend on tiny test models. The areas covered are
 * session reuse of cached prompt tokens, eviction and parking, batched generations and embeddings,
 * stopping, grammars, refusal of bad input, and reset after fork. Served owns one backend together
 * with the settings table it reads. Its Generate and Run hand a single task to Submit or Run,
 * while ServeTogether drives Start and Step until every task has ended. RecordingControl
 * implements TaskControl and records each streamed piece. Most tests compare a result with the
 * same prompt on a fresh backend, since a fixed model decoded greedily must give the same text.
 */
#include "backends/llama_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backends/json_grammar.h"
#include "backends/openvino_backend.h"
#include "backends/utf8.h"
#include "tests/backends/allocation_limit.h"
#include "tests/backends/test_models.h"

namespace idlewick::backends {
namespace {

using Messages = std::vector<std::pair<std::string, std::string>>;

// Records what a task streams, and asks it to stop once it has emitted
// `stop_after_pieces` pieces or been asked `stop_at_check` times (-1: never).
class RecordingControl final : public TaskControl {
 public:
  // Both limits stay -1, so this control never asks a task to stop; it only records pieces.
  RecordingControl() = default;
  // Either limit is disabled by -1. For example (2, -1) stops once two pieces are emitted, and
  // (-1, 3) stops at the third StopRequested call whatever was emitted.
  RecordingControl(int stop_after_pieces, int stop_at_check)
      : stop_after_pieces_(stop_after_pieces), stop_at_check_(stop_at_check) {}

  // Each call counts itself through the mutable counter, even though the method is const. The two
  // limits are then ORed. With stop_after_pieces 0, the very first check is true before any piece
  // exists.
  bool StopRequested() const noexcept override {
    // The counter is raised before the comparison, so the nth call is check n. Under stop_at_check
    // 3, calls one and two return false and call three returns true.
    ++checks_;
    return (stop_after_pieces_ >= 0 && static_cast<int>(pieces.size()) >= stop_after_pieces_) ||
           (stop_at_check_ >= 0 && checks_ >= stop_at_check_);
  }
  // Pieces are kept in emission order, so Joined can be compared with the task's text_output.
  void Emit(std::string_view piece) override { pieces.emplace_back(piece); }
  // Reports the public flag, which a test flips to pause and then release an embedding between
  // Step calls.
  bool Held() const noexcept override { return held; }

  // Concatenates every recorded piece in order; an empty record gives an empty string.
  std::string Joined() const {
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    return joined;
  }

  // Public so tests can count the pieces and check each one for emptiness and UTF-8 validity.
  std::vector<std::string> pieces;
  bool held = false;  // as the worker sets it for a paused lane

 private:
  // The number of emitted pieces at which StopRequested turns true; -1 never stops on pieces.
  int stop_after_pieces_ = -1;
  // The StopRequested call number at which it turns true; -1 never stops on checks.
  int stop_at_check_ = -1;
  // Mutable because StopRequested is const but must count its own calls.
  mutable int checks_ = 0;
};

// The two engines every TinyModelTest and StopTest case runs on.
enum class Engine { kLlamaCpu, kOpenVinoCpu };

// Gives the test-name suffix used by both INSTANTIATE_TEST_SUITE_P calls.
std::string EngineName(Engine engine) {
  return engine == Engine::kLlamaCpu ? "LlamaCpu" : "OpenVinoCpu";
}

// One backend with its own settings table; tasks numbered from 1.
class Served {
 public:
  // OpenVINO runs on its "CPU" device, registered as DeviceId::kIgpu; otherwise a LlamaBackend
  // gets an empty device list. The OpenVINO backend is held through a LlamaBackend pointer, so it
  // must derive from LlamaBackend. Both receive the address of table_, where this object stores
  // each task's settings.
  Served(Engine engine, const std::string& model, LlamaOptions options) {
    if (engine == Engine::kOpenVinoCpu) {
      backend_ = std::make_unique<OpenVinoBackend>(DeviceId::kIgpu, "CPU", model, &table_, options);
    } else {
      backend_ = std::make_unique<LlamaBackend>(DeviceId::kCpu, "llama.cpp-cpu", model,
                                                std::vector<ggml_backend_dev_t>{}, &table_,
                                                options);
    }
  }

  // Takes the next id and stores the settings under it, since the task carries only id, kind and
  // text. Without a control the task goes to Submit. With one it goes to Run, so the control can
  // record pieces and request a stop.
  TaskResult Generate(const std::string& prompt, GenerationSettings settings,
                      TaskControl* control = nullptr) {
    Task task;
    task.id = next_id_++;
    task.kind = TaskKind::kTextGeneration;
    task.text_input = prompt;
    // Must precede Submit or Run, because the backend finds a generation's settings by task id in
    // this table.
    table_.Put(task.id, settings);
    if (control == nullptr) return backend_->Submit(task);
    return backend_->Run(task, *control);
  }

  // Used for embeddings and other kinds that take no settings, so nothing is put in the table. It
  // also carries the rejection cases that are not text generation.
  TaskResult Run(TaskKind kind, const std::string& text) {
    Task task;
    task.id = next_id_++;
    task.kind = kind;
    task.text_input = text;
    return backend_->Submit(task);
  }

  // One task to serve together with others: its text, kind and settings,
  // and the control it runs under.
  struct Together {
    std::string text;
    GenerationSettings settings;
    TaskKind kind = TaskKind::kTextGeneration;
    // Held by value in each element, so a test reads its pieces, or sets stop limits on it,
    // through the same vector it passed in.
    RecordingControl control;
  };
  // Starts every task (they join one batch, as far as the backend has room,
  // the rest as room frees), steps until all have ended, and returns their
  // results in the order given.
  std::vector<TaskResult> ServeTogether(std::vector<Together>& tasks) {
    // Sized up front and filled by id, so results come back in the given order however Step
    // finishes them.
    std::vector<TaskResult> results(tasks.size());
    // Ids are handed out consecutively in this loop alone, so id - first is the index. For
    // example, with first = 5, tasks get ids 5, 6 and 7, and a result with id 7 lands at index 2.
    const std::uint64_t first = next_id_;
    std::size_t next = 0;
    std::size_t ended = 0;
    std::vector<TaskResult> finished;
    // Repeats until every task has reported a result, whether it was ok or rejected.
    while (ended < tasks.size()) {
      // Starts as many waiting tasks as HasRoom allows. The rest wait for a later round, after
      // Step has ended some of those running.
      for (; next < tasks.size() && backend_->HasRoom(); ++next) {
        Task task;
        task.id = next_id_++;
        task.kind = tasks[next].kind;
        task.text_input = tasks[next].text;
        // Only generations read settings; embeddings are started without an entry.
        if (task.kind == TaskKind::kTextGeneration) table_.Put(task.id, tasks[next].settings);
        backend_->Start(task, tasks[next].control);
      }
      // Step appends to the vector it is given, as AHeldEmbeddingWaitsWhileTheOthersAreEncoded
      // shows with sizes 1, 1 and then 2. Clearing keeps an earlier round's results from being
      // counted twice.
      finished.clear();
      backend_->Step(finished);
      for (TaskResult& result : finished) {
        // A task's slot is written once, when its result first comes back.
        results[result.id - first] = std::move(result);
        ++ended;
      }
    }
    return results;
  }

  // Exposes the backend for Stats, FormatChat, DropSession and the direct Start and Step calls
  // some tests make.
  LlamaBackend& backend() { return *backend_; }

 private:
  // Declared before backend_, so it is constructed first and destroyed last, and it outlives the
  // backend holding its address.
  GenerationSettingsTable table_;
  std::unique_ptr<LlamaBackend> backend_;
  // Shared by Generate, Run and ServeTogether, so ids keep increasing across every task on one
  // Served.
  std::uint64_t next_id_ = 1;
};

// With an empty session the task is plain and keeps no state afterwards;
// APlainTaskStartsFromNothingAndASeedRepeats expects zero sessions after such tasks.
GenerationSettings Greedy(int max_new_tokens, std::string session = "") {
  GenerationSettings settings;
  settings.max_new_tokens = max_new_tokens;
  settings.session = std::move(session);
  return settings;
}

// A 256-token context, which NoRoomForTheAnswer and the 4000-byte prompts of kRejectCases rely on.
// Four sequences by default, and 64 embedding tokens.
LlamaOptions SmallContext(std::uint32_t sequences = 4) {
  LlamaOptions options;
  options.context_tokens = 256;
  options.sequences = sequences;
  options.embedding_tokens = 64;
  options.park_after_ms = 0;  // every idle session parks at once
  return options;
}

// The tiny model loads in milliseconds, so each test builds fresh backends.
class TinyModelTest : public ::testing::TestWithParam<Engine> {
 protected:
  // The OpenVINO variant is skipped unless OpenVINO is present and lists a "CPU" device; the
  // llama.cpp variant always runs.
  void SetUp() override {
    if (GetParam() == Engine::kOpenVinoCpu) {
      const std::vector<std::string>& devices = OpenVinoDevices();
      if (!HaveOpenVino() || std::find(devices.begin(), devices.end(), "CPU") == devices.end()) {
        GTEST_SKIP() << "this build has no OpenVINO CPU device";
      }
    }
  }

  // Random weights with seed 0: the output depends on every token decoded.
  std::string RandomModel() { return Model(""); }
  // Greedy output is the word " it" at every step, whatever the prompt.
  std::string WordModel() {
    // kTinyLastWord is the token the model emits at every step.
    return Model("always_emit=" + std::to_string(testing::kTinyLastWord));
  }
  // Greedy output is "a" at every step: the byte token the tokenizer also
  // makes of an "a" in a prompt.
  std::string LetterModel() { return Model("always_emit=" + std::to_string(3 + 'a')); }

  // Builds a Served on this test's engine, with SmallContext unless a test passes other options.
  std::unique_ptr<Served> Serve(const std::string& model, LlamaOptions options = SmallContext()) {
    return std::make_unique<Served>(GetParam(), model, options);
  }

 private:
  // On failure this records a non-fatal failure with the reason and returns an empty path, so the
  // test goes on.
  std::string Model(const std::string& arguments) {
    std::string why_not;
    std::optional<std::string> path = testing::TinyModel(arguments, why_not);
    if (!path) {
      ADD_FAILURE() << why_not;
      return "";
    }
    return *path;
  }
};

// Passes true so the text ends with the opening of an assistant turn; FormatChatTest shows that
// this appends "<|im_start|>assistant\n".
std::string Chat(const LlamaBackend& backend, const Messages& messages) {
  return backend.FormatChat(messages, true);
}

// The letter model answers "a" tokens, which tokenize back to the same tokens inside the next
// prompt. The second turn can then match its cached sequence token for token.
TEST_P(TinyModelTest, ASessionsSecondTurnDecodesOnlyItsNewTokens) {
  const std::string model = LetterModel();
  std::unique_ptr<Served> served = Serve(model);
  LlamaBackend& backend = served->backend();
  Messages conversation{{"user", "hello"}};
  const TaskResult first = served->Generate(Chat(backend, conversation), Greedy(4, "chat"));
  ASSERT_EQ(first.status, TaskStatus::kOk) << first.error_message;
  // Four new tokens, each the letter a.
  ASSERT_EQ(first.text_output, "aaaa");
  const LlamaStats after_first = backend.Stats();
  // Nothing was decoded before, so this count is exactly the first prompt's length in tokens.
  const std::uint64_t first_prompt = after_first.prompt_tokens_decoded;
  EXPECT_EQ(after_first.prompt_tokens_reused, 0u);
  EXPECT_EQ(after_first.sessions, 1u);

  conversation.emplace_back("assistant", first.text_output);
  conversation.emplace_back("user", "the cat");
  const std::string second_prompt = Chat(backend, conversation);
  const TaskResult second = served->Generate(second_prompt, Greedy(4, "chat"));
  ASSERT_EQ(second.status, TaskStatus::kOk) << second.error_message;
  const LlamaStats after_second = backend.Stats();

  // The same prompt from nothing, for its length in tokens.
  std::unique_ptr<Served> fresh = Serve(model);
  // A fresh backend decodes only this prompt, so its count is the second prompt's length.
  ASSERT_EQ(fresh->Generate(second_prompt, Greedy(4)).status, TaskStatus::kOk);
  const std::uint64_t second_length = fresh->backend().Stats().prompt_tokens_decoded;

  // The sequence holds the first prompt and the answer's tokens but the
  // last, which was sampled and never decoded.
  const std::uint64_t reused = after_second.prompt_tokens_reused - after_first.prompt_tokens_reused;
  // For example, a 20-token first prompt and 4 generated tokens give 20 + 4 - 1 = 23 reused
  // tokens.
  EXPECT_EQ(reused, first_prompt + first.tokens_generated - 1);
  // Only the rest is decoded: second_length - reused. With a 40-token second prompt and 23 reused,
  // 17 new tokens are decoded.
  EXPECT_EQ(after_second.prompt_tokens_decoded - first_prompt, second_length - reused);
  EXPECT_EQ(after_second.sessions, 1u);
  // One session fits easily in four sequences, so nothing is evicted.
  EXPECT_EQ(after_second.evictions, 0u);
}

// Random weights make each output depend on every decoded token. A wrongly reused state would
// therefore show up as a different answer.
TEST_P(TinyModelTest, ASessionTurnAnswersAsTheWholeConversationSentAfresh) {
  const std::string model = RandomModel();
  // Each byte is a token for the tiny model: room for four turns.
  LlamaOptions options = SmallContext();
  // Doubles the SmallContext context so three turns of byte-per-token text, each with twelve new
  // tokens, still fit.
  options.context_tokens = 512;
  std::unique_ptr<Served> session = Serve(model, options);
  Messages conversation{{"system", "the dog"}, {"user", "hello world"}};
  // Each iteration answers the current conversation, then appends that answer and the next user
  // message for the following turn.
  for (const char* next : {"the cat sat on the mat", "and it", "Paris is the capital"}) {
    const std::string prompt = Chat(session->backend(), conversation);
    const TaskResult turn = session->Generate(prompt, Greedy(12, "chat"));
    ASSERT_EQ(turn.status, TaskStatus::kOk) << turn.error_message;
    std::unique_ptr<Served> fresh = Serve(model, options);
    const TaskResult whole = fresh->Generate(prompt, Greedy(12));
    ASSERT_EQ(whole.status, TaskStatus::kOk) << whole.error_message;
    // Two messages give turn 1, four give turn 2, and six give turn 3.
    EXPECT_EQ(turn.text_output, whole.text_output) << "turn " << conversation.size() / 2;
    EXPECT_EQ(turn.tokens_generated, whole.tokens_generated);
    conversation.emplace_back("assistant", turn.text_output);
    conversation.emplace_back("user", next);
  }
  // At least one later turn must have reused the session's cached tokens.
  EXPECT_GT(session->backend().Stats().prompt_tokens_reused, 0u);
}

// Sampling is random here (temperature 1.5, no top-k cut, top_p 1.0) but seeded. A plain task that
// repeats its seed must repeat its text.
TEST_P(TinyModelTest, APlainTaskStartsFromNothingAndASeedRepeats) {
  const std::string model = RandomModel();
  std::unique_ptr<Served> served = Serve(model);
  LlamaBackend& backend = served->backend();
  GenerationSettings sampled = Greedy(6);
  // A temperature above zero makes the seed matter; the same seed must then give the same draws.
  sampled.temperature = 1.5f;
  sampled.top_k = 0;
  sampled.top_p = 1.0f;
  sampled.seed = 1234;
  const TaskResult cat = served->Generate("hello world the cat", sampled);
  ASSERT_EQ(cat.status, TaskStatus::kOk) << cat.error_message;
  const LlamaStats before = backend.Stats();
  const TaskResult again = served->Generate("hello world the cat", sampled);
  ASSERT_EQ(again.status, TaskStatus::kOk) << again.error_message;
  // Decoded whole again, as in a fresh backend: the same text.
  EXPECT_EQ(backend.Stats().prompt_tokens_reused, before.prompt_tokens_reused);
  // before holds only the first task's decode, the whole prompt, so an equal difference means the
  // prompt was decoded whole once more.
  EXPECT_EQ(backend.Stats().prompt_tokens_decoded - before.prompt_tokens_decoded,
            before.prompt_tokens_decoded);
  EXPECT_EQ(again.text_output, cat.text_output);
  // Neither task named a session, so no state is kept.
  EXPECT_EQ(backend.Stats().sessions, 0u);
}

// Same session, same prompt: the cached sequence already covers every prompt token.
TEST_P(TinyModelTest, ASessionHoldingItsWholePromptDecodesItsLastTokenAgain) {
  std::unique_ptr<Served> served = Serve(RandomModel());
  LlamaBackend& backend = served->backend();
  const TaskResult cat = served->Generate("hello world the cat", Greedy(6, "s"));
  ASSERT_EQ(cat.status, TaskStatus::kOk) << cat.error_message;
  // The sequence now holds the prompt and the answer; the same prompt again
  // keeps all but its last token, which is decoded for its logits.
  const LlamaStats before = backend.Stats();
  const TaskResult again = served->Generate("hello world the cat", Greedy(6, "s"));
  ASSERT_EQ(again.status, TaskStatus::kOk) << again.error_message;
  // Exactly one token is decoded, the prompt's last, to get the logits for the first new token.
  EXPECT_EQ(backend.Stats().prompt_tokens_decoded - before.prompt_tokens_decoded, 1u);
  EXPECT_EQ(again.text_output, cat.text_output);
}

// A new conversation that opens like one already held (the same system
// prompt) shares that one's cells instead of decoding them again.
TEST_P(TinyModelTest, ANewSessionStartsFromAnotherSequencesCommonPrefix) {
  // Sessions a and b open with the same system message and differ only in the user's text.
  const std::string model = RandomModel();
  std::unique_ptr<Served> served = Serve(model);
  LlamaBackend& backend = served->backend();
  const Messages first{{"system", "the dog"}, {"user", "hello"}};
  const Messages second{{"system", "the dog"}, {"user", "the cat"}};
  ASSERT_EQ(served->Generate(Chat(backend, first), Greedy(6, "a")).status, TaskStatus::kOk);
  const LlamaStats before = backend.Stats();
  const TaskResult shared = served->Generate(Chat(backend, second), Greedy(6, "b"));
  ASSERT_EQ(shared.status, TaskStatus::kOk) << shared.error_message;

  std::unique_ptr<Served> fresh = Serve(model);
  // This is a reference for b's text and prompt length, decoded with no other sequence to share
  // from.
  const TaskResult alone = fresh->Generate(Chat(backend, second), Greedy(6, "alone"));
  EXPECT_EQ(shared.text_output, alone.text_output);
  const std::uint64_t second_length = fresh->backend().Stats().prompt_tokens_decoded;
  std::unique_ptr<Served> counter = Serve(model);
  // The ChatML text the two prompts share, up to the user's words; FormatChatTest shows the tiny
  // model is formatted in ChatML.
  const std::string common = "<|im_start|>system\nthe dog<|im_end|>\n<|im_start|>user\n";
  // One new token is enough; only the decoded prompt count matters here.
  ASSERT_EQ(counter->Generate(common, Greedy(1)).status, TaskStatus::kOk);
  const std::uint64_t common_length = counter->backend().Stats().prompt_tokens_decoded;
  const LlamaStats after_b = backend.Stats();
  // b's new session reuses exactly the shared ChatML opening held in a's cells.
  EXPECT_EQ(after_b.prompt_tokens_reused - before.prompt_tokens_reused, common_length);
  // Decoding only b's own tail: for example, 50 tokens in all with 30 shared leaves 20 decoded.
  EXPECT_EQ(after_b.prompt_tokens_decoded - before.prompt_tokens_decoded,
            second_length - common_length);
  // Both sessions are kept, a in its sequence and b in its own.
  EXPECT_EQ(after_b.sessions, 2u);
  // a's own state is untouched: its prompt again needs only its last token.
  ASSERT_EQ(served->Generate(Chat(backend, first), Greedy(6, "a")).status, TaskStatus::kOk);
  // a's sequence was only read from, so a repeated prompt needs just its last token, as in
  // ASessionHoldingItsWholePromptDecodesItsLastTokenAgain.
  EXPECT_EQ(backend.Stats().prompt_tokens_decoded - after_b.prompt_tokens_decoded, 1u);
}

// Three conversations take turns on two sequences: every turn finds its
// state evicted and rebuilds it, and answers as with room for all.
TEST_P(TinyModelTest, MoreSessionsThanSequencesStillGiveTheSameAnswers) {
  const std::string model = RandomModel();
  // Two sequences for three sessions forces evictions; the roomy backend has four and keeps every
  // session.
  std::unique_ptr<Served> crowded = Serve(model, SmallContext(2));
  std::unique_ptr<Served> roomy = Serve(model, SmallContext(4));
  const std::vector<std::string> sessions{"a", "b", "c"};
  std::vector<Messages> conversations{
      {{"user", "the cat"}}, {{"user", "the dog sat"}}, {{"user", "hello world"}}};
  // Two rounds over three sessions: six turns on each backend, each compared with the other.
  for (int turn = 0; turn < 2; ++turn) {
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      const std::string prompt = Chat(crowded->backend(), conversations[i]);
      const TaskResult evicting = crowded->Generate(prompt, Greedy(8, sessions[i]));
      const TaskResult keeping = roomy->Generate(prompt, Greedy(8, sessions[i]));
      ASSERT_EQ(evicting.status, TaskStatus::kOk) << evicting.error_message;
      ASSERT_EQ(keeping.status, TaskStatus::kOk) << keeping.error_message;
      EXPECT_EQ(evicting.text_output, keeping.text_output) << sessions[i] << " turn " << turn;
      conversations[i].emplace_back("assistant", evicting.text_output);
      conversations[i].emplace_back("user", "and it");
    }
  }
  // a, b fill both sequences; then every turn evicts the oldest.
  EXPECT_EQ(crowded->backend().Stats().evictions, 4u);
  // Only two sequences hold state, so only two sessions remain.
  EXPECT_EQ(crowded->backend().Stats().sessions, 2u);
  EXPECT_EQ(roomy->backend().Stats().evictions, 0u);
  // All three sessions are kept with room for four.
  EXPECT_EQ(roomy->backend().Stats().sessions, 3u);
  // The roomy backend kept state, so its second turns reused tokens.
  EXPECT_GT(roomy->backend().Stats().prompt_tokens_reused, 0u);
}

// Two conversations whose cells together outgrow the cache: the older one's
// state leaves the cells (parked on llama.cpp's CPU backend, dropped
// elsewhere), and both still answer as they would alone.
TEST_P(TinyModelTest, AFullCacheDropsTheOldestOtherStateAndServesOn) {
  const std::string model = RandomModel();
  LlamaOptions options = SmallContext(2);
  // The cache is only as large as one context (256 tokens) and is shared by both sequences, so two
  // 145-token prompts cannot be held at once.
  options.cache_tokens = options.context_tokens;
  std::unique_ptr<Served> tight = Serve(model, options);
  std::unique_ptr<Served> roomy = Serve(model);
  // About 150 tokens each (a byte is a token): one fits, two do not.
  std::string filler;
  // Fourteen ten-byte groups make 140 bytes. With a five-byte start each prompt is 145 bytes.
  for (int i = 0; i < 14; ++i) filler += "abcdefghij";
  const std::string first = "hello" + filler;
  const std::string second = "Paris" + filler;
  ASSERT_EQ(tight->backend().Stats().evictions, 0u);
  // Order a, b, a: b needs a's cells, and a's second turn needs b's, so state leaves the cells
  // twice.
  for (const auto& [session, prompt] :
       std::vector<std::pair<std::string, std::string>>{{"a", first}, {"b", second}, {"a", first}}) {
    const TaskResult squeezed = tight->Generate(prompt, Greedy(8, session));
    // A plain task on a roomy backend gives the reference answer for the same prompt.
    const TaskResult alone = roomy->Generate(prompt, Greedy(8));
    ASSERT_EQ(squeezed.status, TaskStatus::kOk) << squeezed.error_message;
    ASSERT_EQ(alone.status, TaskStatus::kOk) << alone.error_message;
    EXPECT_EQ(squeezed.text_output, alone.text_output) << session;
  }
  // Both counts come to 2, the two times state left the cells: parked on llama.cpp's CPU backend,
  // evicted otherwise.
  const bool parks = GetParam() == Engine::kLlamaCpu;
  EXPECT_EQ(tight->backend().Stats().evictions, parks ? 0u : 2u);
  EXPECT_EQ(tight->backend().Stats().parked, parks ? 2u : 0u);
}

// Two prompts that each fit the context but not its cells together: the
// newer one is refused for the work beside it (the same task may fit
// later), and the older one is served as it would be alone.
TEST_P(TinyModelTest, ATaskTheCellsCannotHoldBesideTheOthersIsRefusedForCapacity) {
  const std::string model = RandomModel();
  LlamaOptions options = SmallContext(2);
  // As in the test above: one 256-token cache shared by both sequences, too small for two
  // 145-token prompts.
  options.cache_tokens = options.context_tokens;
  std::unique_ptr<Served> tight = Serve(model, options);
  // About 150 tokens each (a byte is a token): one fits, two do not.
  std::string filler;
  for (int i = 0; i < 14; ++i) filler += "abcdefghij";
  // Both start in the same ServeTogether round, since there are two free sequences of the default
  // four.
  std::vector<Served::Together> tasks(2);
  tasks[0].text = "hello" + filler;
  tasks[1].text = "Paris" + filler;
  for (Served::Together& task : tasks) task.settings = Greedy(8);
  // Results come back in task order, so index 1 is the "Paris" prompt.
  const std::vector<TaskResult> results = tight->ServeTogether(tasks);
  ASSERT_EQ(results[0].status, TaskStatus::kOk) << results[0].error_message;
  // Refused for capacity with the kRejected status, not failed, and the backend is not marked
  // degraded.
  EXPECT_EQ(results[1].status, TaskStatus::kRejected) << results[1].error_message;
  EXPECT_EQ(results[1].error_code, ErrorCode::kCapacityExceeded) << results[1].error_message;
  EXPECT_FALSE(tight->backend().IsDegraded());
  const TaskResult alone = Serve(model)->Generate(tasks[0].text, Greedy(8));
  ASSERT_EQ(alone.status, TaskStatus::kOk) << alone.error_message;
  // The accepted task answers as it does alone.
  EXPECT_EQ(results[0].text_output, alone.text_output);
  // Once the first task has ended and its cells are free, the same refused prompt is accepted.
  const TaskResult later = tight->Generate(tasks[1].text, Greedy(8));
  EXPECT_EQ(later.status, TaskStatus::kOk) << later.error_message;
}

// On llama.cpp's CPU backend an idle session's state leaves the cells while
// another task runs; its next turn brings it back, decodes only what is
// new, and answers as the whole conversation sent afresh.
TEST_P(TinyModelTest, ASessionIdleWhileAnotherTaskRanComesBackWhole) {
  const std::string model = RandomModel();
  LlamaOptions options = SmallContext();
  // Room for the first turn, the plain task and the second turn without pressure on the cache.
  options.context_tokens = 512;
  std::unique_ptr<Served> served = Serve(model, options);
  LlamaBackend& backend = served->backend();
  Messages conversation{{"system", "the dog"}, {"user", "hello world"}};
  const TaskResult first = served->Generate(Chat(backend, conversation), Greedy(12, "chat"));
  ASSERT_EQ(first.status, TaskStatus::kOk) << first.error_message;
  // Nothing was decoded before the first turn, so this count is its prompt length.
  const std::uint64_t first_prompt = backend.Stats().prompt_tokens_decoded;
  // A plain task runs while the session is idle; with park_after_ms 0 the session may park at
  // once.
  ASSERT_EQ(served->Generate("a plain task meanwhile", Greedy(6)).status, TaskStatus::kOk);
  // Only llama.cpp's CPU backend parks; on OpenVINO the state stays where it is.
  EXPECT_EQ(backend.Stats().parked, GetParam() == Engine::kLlamaCpu ? 1u : 0u);

  conversation.emplace_back("assistant", first.text_output);
  conversation.emplace_back("user", "the cat sat on the mat");
  const std::string prompt = Chat(backend, conversation);
  const LlamaStats before = backend.Stats();
  const TaskResult second = served->Generate(prompt, Greedy(12, "chat"));
  ASSERT_EQ(second.status, TaskStatus::kOk) << second.error_message;
  std::unique_ptr<Served> fresh = Serve(model, options);
  const TaskResult whole = fresh->Generate(prompt, Greedy(12));
  ASSERT_EQ(whole.status, TaskStatus::kOk) << whole.error_message;
  EXPECT_EQ(second.text_output, whole.text_output);
  // The sequence held at least the first prompt, which starts this one.
  EXPECT_GE(backend.Stats().prompt_tokens_reused - before.prompt_tokens_reused, first_prompt);
  // Parking is not eviction, and nothing here is short of sequences.
  EXPECT_EQ(backend.Stats().evictions, 0u);
}

TEST_P(TinyModelTest, DropSessionFreesItsSequenceBeforeTheNextTask) {
  std::unique_ptr<Served> served = Serve(RandomModel());
  LlamaBackend& backend = served->backend();
  // In common only the start marker and the leading space (three byte
  // tokens): a's state cannot come back from b's cells.
  const std::string a_prompt = "the cat sat";
  const std::string b_prompt = "Paris is";
  ASSERT_EQ(served->Generate(a_prompt, Greedy(4, "a")).status, TaskStatus::kOk);
  ASSERT_EQ(served->Generate(b_prompt, Greedy(4, "b")).status, TaskStatus::kOk);
  EXPECT_EQ(backend.Stats().sessions, 2u);
  backend.DropSession("a");
  // A name no session holds, and the empty name, are ignored without an error.
  backend.DropSession("nobody");
  backend.DropSession("");
  // An embedding serves as the next task; by the time it ends, a's sequence has been released.
  ASSERT_EQ(served->Run(TaskKind::kEmbedding, "the dog").status, TaskStatus::kOk);
  // Only b is still held.
  EXPECT_EQ(backend.Stats().sessions, 1u);
  // a starts over; b still holds its state.
  const LlamaStats before = backend.Stats();
  ASSERT_EQ(served->Generate(a_prompt, Greedy(4, "a")).status, TaskStatus::kOk);
  const LlamaStats after_a = backend.Stats();
  // Exactly four tokens are reused by this count: the short start that a's prompt shares with b's
  // held cells, not any of a's own earlier state.
  EXPECT_EQ(after_a.prompt_tokens_reused - before.prompt_tokens_reused, 4u);
  ASSERT_EQ(served->Generate(b_prompt, Greedy(4, "b")).status, TaskStatus::kOk);
  // b's state was untouched, so its repeated prompt reuses more than a did.
  EXPECT_GT(backend.Stats().prompt_tokens_reused, after_a.prompt_tokens_reused);
  // Dropping a session is not counted as an eviction.
  EXPECT_EQ(backend.Stats().evictions, 0u);
}

// One stop case: its trace name, and the piece count after which the control asks the task to
// stop.
struct StopCase {
  const char* name;
  int stop_after_pieces;
};

class StopTest : public TinyModelTest {};

// The word model emits " it" each step, so after n pieces the text must be exactly n copies of "
// it".
TEST_P(StopTest, AStoppedTaskEndsAfterExactlyThePiecesItEmitted) {
  std::unique_ptr<Served> served = Serve(WordModel());
  // Zero stops before the first piece, one after the first piece, and three after three pieces.
  for (const StopCase& stop : {StopCase{"AtOnce", 0}, StopCase{"AfterOne", 1},
                               StopCase{"AfterThree", 3}}) {
    SCOPED_TRACE(stop.name);
    RecordingControl control(stop.stop_after_pieces, -1);
    const TaskResult result = served->Generate("hello world", Greedy(10), &control);
    ASSERT_EQ(result.status, TaskStatus::kOk) << result.error_message;
    // A stopped task still reports kOk; its token count equals the pieces it emitted.
    EXPECT_EQ(result.tokens_generated, static_cast<std::uint64_t>(stop.stop_after_pieces));
    std::string expected;
    for (int i = 0; i < stop.stop_after_pieces; ++i) expected += " it";
    EXPECT_EQ(result.text_output, expected);
    EXPECT_EQ(control.Joined(), expected);
  }
  // The same prompt without a control runs to its full limit of ten tokens.
  const TaskResult unstopped = served->Generate("hello world", Greedy(10));
  EXPECT_EQ(unstopped.tokens_generated, 10u);
}

// Stopped between prompt chunks, a session keeps exactly the chunks it
// decoded, and its next task goes on from there to the same answer.
TEST_P(StopTest, AStopBetweenPromptChunksKeepsWhatWasDecoded) {
  const std::string model = RandomModel();
  LlamaOptions options = SmallContext();
  // Four tokens per batch cuts the prompt into chunks of four, with a stop check between chunks.
  options.batch_tokens = 4;
  std::unique_ptr<Served> served = Serve(model, options);
  const std::string prompt = "hello world the cat sat on the mat and the dog";
  // The third StopRequested call returns true, before any token is generated.
  RecordingControl stops_at_third_chunk(-1, 3);
  const TaskResult stopped = served->Generate(prompt, Greedy(8, "s"), &stops_at_third_chunk);
  ASSERT_EQ(stopped.status, TaskStatus::kOk) << stopped.error_message;
  // Stopped during the prompt: kOk, with no tokens and no pieces.
  EXPECT_EQ(stopped.tokens_generated, 0u);
  EXPECT_EQ(stopped.text_output, "");
  EXPECT_TRUE(stops_at_third_chunk.pieces.empty());
  // 8 = 2 × 4, so two chunks of batch_tokens were decoded before the stop.
  EXPECT_EQ(served->backend().Stats().prompt_tokens_decoded, 8u);

  const TaskResult resumed = served->Generate(prompt, Greedy(8, "s"));
  ASSERT_EQ(resumed.status, TaskStatus::kOk) << resumed.error_message;
  // The resumed task takes up those eight tokens from session s.
  EXPECT_EQ(served->backend().Stats().prompt_tokens_reused, 8u);
  std::unique_ptr<Served> fresh = Serve(model, options);
  const TaskResult whole = fresh->Generate(prompt, Greedy(8));
  EXPECT_EQ(resumed.text_output, whole.text_output);
  // 8 decoded before plus N - 8 after equals the fresh backend's N, so no chunk was decoded twice.
  EXPECT_EQ(served->backend().Stats().prompt_tokens_decoded,
            fresh->backend().Stats().prompt_tokens_decoded);
}

// Random weights emit random byte tokens: characters cut between tokens,
// and bytes that never form one.
TEST_P(TinyModelTest, StreamedPiecesAreValidUtf8AndJoinToTheText) {
  // Twelve-by-four loop: four prompts, each with up to 48 random tokens.
  std::unique_ptr<Served> served = Serve(RandomModel());
  std::size_t pieces = 0;
  // The third prompt is made of multi-byte UTF-8 characters.
  for (const char* prompt : {"hello", "the cat sat on the mat", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
                             "Paris is the capital of France"}) {
    RecordingControl control;
    const TaskResult result = served->Generate(prompt, Greedy(48), &control);
    ASSERT_EQ(result.status, TaskStatus::kOk) << result.error_message;
    for (const std::string& piece : control.pieces) {
      // An empty piece is never emitted.
      EXPECT_FALSE(piece.empty());
      // MakeValidUtf8 leaves a valid piece as it is, so equality means each piece holds only valid
      // UTF-8.
      EXPECT_EQ(MakeValidUtf8(piece), piece);
    }
    // The pieces lose and add nothing against the final text.
    EXPECT_EQ(control.Joined(), result.text_output) << prompt;
    pieces += control.pieces.size();
  }
  // At least one prompt must have streamed something, or the checks above tested nothing.
  EXPECT_GT(pieces, 0u);
}

struct RejectCase {
  const char* name;
  TaskKind kind;
  std::string text;
  GenerationSettings settings;
  const char* message;  // the error message after the backend's name
  ErrorCode code;
};

// Starts from default settings and applies one change. Capture-free lambdas convert to this
// function pointer.
GenerationSettings With(void (*change)(GenerationSettings&)) {
  GenerationSettings settings;
  change(settings);
  return settings;
}

// Each case is refused by input checks before any work, for a task kind the backend takes or one
// it does not support. The 4000-byte prompts exceed the 256-token context. max_new_tokens 256
// leaves no room for the prompt in that context. GrammarWithNul passes length 13 so the
// std::string keeps its embedded NUL, which a C string literal would end at.
const RejectCase kRejectCases[] = {
    {"PromptTooLong", TaskKind::kTextGeneration, std::string(4000, 'x'), GenerationSettings{},
     "text_input is ", ErrorCode::kContextLengthExceeded},
    {"NoRoomForTheAnswer", TaskKind::kTextGeneration, "hello",
     With([](GenerationSettings& s) { s.max_new_tokens = 256; }),
     "max_new_tokens 256 does not fit the context of 256 tokens",
     ErrorCode::kContextLengthExceeded},
    {"NegativeTemperature", TaskKind::kTextGeneration, "hello",
     With([](GenerationSettings& s) { s.temperature = -1.0f; }), "temperature must be",
     ErrorCode::kInvalidInput},
    {"NoNewTokens", TaskKind::kTextGeneration, "hello",
     With([](GenerationSettings& s) { s.max_new_tokens = 0; }), "max_new_tokens must be",
     ErrorCode::kInvalidInput},
    {"EmbeddingTooLong", TaskKind::kEmbedding, std::string(4000, 'x'), GenerationSettings{},
     "text_input is ", ErrorCode::kContextLengthExceeded},
    {"ImageGeneration", TaskKind::kImageGeneration, "a red bicycle", GenerationSettings{},
     "image_generation is not supported", ErrorCode::kUnsupported},
    {"UnparsableGrammar", TaskKind::kTextGeneration, "hello",
     With([](GenerationSettings& s) { s.grammar = "root ::= ("; }),
     "grammar: llama.cpp could not use it", ErrorCode::kInvalidInput},
    {"GrammarWithoutRoot", TaskKind::kTextGeneration, "hello",
     With([](GenerationSettings& s) { s.grammar = "answer ::= \"yes\""; }),
     "grammar: llama.cpp could not use it (", ErrorCode::kInvalidInput},
    {"GrammarWithTooManyRepetitions", TaskKind::kTextGeneration, "hello",
     With([](GenerationSettings& s) { s.grammar = "root ::= \"a\"{3000}"; }),
     "grammar: llama.cpp could not use it", ErrorCode::kInvalidInput},
    {"GrammarWithNul", TaskKind::kTextGeneration, "hello",
     With([](GenerationSettings& s) { s.grammar = std::string("root ::= \"a\0\"", 13); }),
     "grammar must not hold a NUL character", ErrorCode::kInvalidInput},
};

// A session is kept before the refused tasks, to show that refusals leave its state alone.
TEST_P(TinyModelTest, ATaskRefusedForItsInputIsRejectedAndTheBackendServesOn) {
  std::unique_ptr<Served> served = Serve(RandomModel());
  const TaskResult reference = served->Generate("hello world", Greedy(8, "keep"));
  ASSERT_EQ(reference.status, TaskStatus::kOk) << reference.error_message;
  for (const RejectCase& rejected : kRejectCases) {
    SCOPED_TRACE(rejected.name);
    // Generations go through the settings table, and other kinds through Run, which stores no
    // settings.
    const TaskResult result = rejected.kind == TaskKind::kTextGeneration
                                  ? served->Generate(rejected.text, rejected.settings)
                                  : served->Run(rejected.kind, rejected.text);
    EXPECT_EQ(result.status, TaskStatus::kRejected);
    EXPECT_EQ(result.error_code, rejected.code) << ErrorCodeName(result.error_code);
    EXPECT_NE(result.error_message.find(rejected.message), std::string::npos)
        << result.error_message;
    // rfind at position 0 is a prefix test: every message starts with the backend's name and ": ".
    EXPECT_EQ(result.error_message.rfind(served->backend().name() + ": ", 0), 0u);
    EXPECT_TRUE(result.text_output.empty());
    // A refusal is the task's fault and does not degrade the backend.
    EXPECT_FALSE(served->backend().IsDegraded());
  }
  // Nothing was lost: the session's state is still there and gives the
  // same answer.
  const LlamaStats before = served->backend().Stats();
  const TaskResult after = served->Generate("hello world", Greedy(8, "keep"));
  ASSERT_EQ(after.status, TaskStatus::kOk) << after.error_message;
  EXPECT_EQ(after.text_output, reference.text_output);
  // The kept session reused its tokens again, so none of the refusals reset it.
  EXPECT_GT(served->backend().Stats().prompt_tokens_reused, before.prompt_tokens_reused);
}

// A grammar holds the text to it, whatever the model would say: the word
// model only ever says " it", the letter model "a".
struct GrammarCase {
  const char* name;
  const char* model;  // "word", "letter" or "random"
  float temperature;
  const char* grammar;
  const char* text;  // std::regex the whole text matches
};

// The first case forces text the word model never picks. The second lets the letter model's "a"
// stand for three steps, then forces "b". The last two confine random output, sampled or greedy.
const GrammarCase kGrammarCases[] = {
    {"AlternativesTheModelNeverSays", "word", 0.0f, R"(root ::= "yes" | "no")", "yes|no"},
    {"TheModelsOwnChoiceWhereAdmitted", "letter", 0.0f, R"(root ::= "a"{3} "b")", "aaab"},
    {"SampledWithinTheGrammar", "random", 0.9f, R"(root ::= [0-9]{4})", "[0-9]{4}"},
    {"GreedyWithinTheGrammar", "random", 0.0f, R"(root ::= [a-c]{2} " " [x-z]{2})",
     "[a-c]{2} [x-z]{2}"},
};

// Each case builds its own backend on the model it names.
TEST_P(TinyModelTest, AGrammarHoldsTheTextToIt) {
  for (const GrammarCase& grammar : kGrammarCases) {
    SCOPED_TRACE(grammar.name);
    const std::string kind = grammar.model;
    const std::string model =
        kind == "word" ? WordModel() : kind == "letter" ? LetterModel() : RandomModel();
    std::unique_ptr<Served> served = Serve(model);
    GenerationSettings settings = Greedy(32);
    settings.temperature = grammar.temperature;
    // A fixed seed keeps the sampled case repeatable.
    settings.seed = 7;
    settings.grammar = grammar.grammar;
    RecordingControl control;
    const TaskResult result = served->Generate("hello world", settings, &control);
    ASSERT_EQ(result.status, TaskStatus::kOk) << result.error_message;
    // regex_match needs the whole text to match, not just a part of it.
    EXPECT_TRUE(std::regex_match(result.text_output, std::regex(grammar.text)))
        << result.text_output;
    // It ends where the grammar does, at the end of generation it then admits.
    EXPECT_LT(result.tokens_generated, 32u);
    EXPECT_EQ(control.Joined(), result.text_output);
  }
}

TEST_P(TinyModelTest, AJsonSchemasGrammarGivesAnObjectOfThatShape) {
  if (!HasJsonGrammar()) GTEST_SKIP() << "built without llama_grammar";
  // Greedy over the word model's equal logits takes the lowest admitted
  // byte: the most whitespace the grammar allows between every two parts.
  LlamaOptions options = SmallContext();
  // The most-whitespace object is long, so the context is doubled to fit it.
  options.context_tokens = 512;
  std::unique_ptr<Served> served = Serve(WordModel(), options);
  GenerationSettings settings = Greedy(400);
  // The schema asks for exactly two keys: a boolean ok and an integer n from 1 to 9.
  settings.grammar = JsonSchemaToGrammar(
      R"({"type": "object", "properties": {"ok": {"type": "boolean"},
          "n": {"type": "integer", "minimum": 1, "maximum": 9}},
          "required": ["ok", "n"], "additionalProperties": false})");
  const TaskResult result = served->Generate("hello world", settings);
  ASSERT_EQ(result.status, TaskStatus::kOk) << result.error_message;
  // Whitespace may appear between any two parts, and after the closing brace.
  EXPECT_TRUE(std::regex_match(
      result.text_output,
      std::regex(R"(\{\s*"ok"\s*:\s*(true|false)\s*,\s*"n"\s*:\s*[1-9]\s*\}\s*)")))
      << result.text_output;
  // Generation ends when the grammar's object is complete, well before the 400-token limit.
  EXPECT_LT(result.tokens_generated, 400u);
}

// A grammar no token can follow (a NUL, which no token's text may start
// with) fails its own generation, and the ones beside it run on.
TEST_P(TinyModelTest, AGrammarNoTokenCanFollowFailsThatGenerationAlone) {
  const std::string model = RandomModel();
  std::unique_ptr<Served> served = Serve(model);
  std::vector<Served::Together> tasks(3);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // Distinct prompts, so each plain task's answer can be checked against its own run alone.
    tasks[i].text = "prompt number " + std::to_string(i);
    tasks[i].settings = Greedy(8);
  }
  // "ab" can be generated, but after it no token can supply the required NUL byte.
  tasks[1].settings.grammar = R"(root ::= "ab" [\x00])";
  const std::vector<TaskResult> results = served->ServeTogether(tasks);
  EXPECT_EQ(results[1].status, TaskStatus::kRejected);
  EXPECT_EQ(results[1].error_code, ErrorCode::kInvalidInput);
  // "after 2 generated tokens" matches the two byte tokens a and b the grammar admitted.
  EXPECT_NE(results[1].error_message.find("no token of the model's vocabulary can continue the "
                                          "text after 2 generated tokens"),
            std::string::npos)
      << results[1].error_message;
  // Failing one task for its grammar does not degrade the backend.
  EXPECT_FALSE(served->backend().IsDegraded());
  std::unique_ptr<Served> alone = Serve(model);
  // Tasks 0 and 2 shared the batch with the failed one and still answer as alone.
  for (std::size_t i : {0u, 2u}) {
    ASSERT_EQ(results[i].status, TaskStatus::kOk) << results[i].error_message;
    EXPECT_EQ(results[i].text_output, alone->Generate(tasks[i].text, Greedy(8)).text_output);
  }
}

TEST_P(TinyModelTest, EmbeddingsRunBesideConversations) {
  std::unique_ptr<Served> served = Serve(RandomModel());
  const TaskResult first = served->Run(TaskKind::kEmbedding, "Paris is the capital of France");
  ASSERT_EQ(first.status, TaskStatus::kOk) << first.error_message;
  // One value per dimension of the model's embedding.
  ASSERT_EQ(first.numeric_output.size(),
            static_cast<std::uint64_t>(served->backend().embedding_size()));
  // A session task between the two embeddings leaves state in the cells.
  ASSERT_EQ(served->Generate("hello", Greedy(4, "a")).status, TaskStatus::kOk);
  const TaskResult second = served->Run(TaskKind::kEmbedding, "Paris is the capital of France");
  ASSERT_EQ(second.status, TaskStatus::kOk) << second.error_message;
  const float* a = first.numeric_output.data();
  const float* b = second.numeric_output.data();
  // EXPECT_FLOAT_EQ allows only a few ULPs, so the held session must not change the encoding.
  for (std::uint64_t i = 0; i < first.numeric_output.size(); ++i) EXPECT_FLOAT_EQ(a[i], b[i]);
}

// Generations decoded together, each in its own sequence of one batch.
TEST_P(TinyModelTest, GenerationsDecodedTogetherAnswerAsEachDoesAlone) {
  const std::string model = RandomModel();
  // Six prompts against the default four sequences, so two must wait for room.
  const std::vector<std::string> prompts{"hello world", "the cat sat on the mat",
                                         "Paris is the capital", "and it", "the dog",
                                         "a longer prompt than the others by far"};
  std::unique_ptr<Served> alone = Serve(model);
  std::vector<std::string> expected;
  for (const std::string& prompt : prompts) {
    // Each prompt alone on its own backend gives the expected text.
    const TaskResult result = alone->Generate(prompt, Greedy(12));
    ASSERT_EQ(result.status, TaskStatus::kOk) << result.error_message;
    expected.push_back(result.text_output);
  }
  std::unique_ptr<Served> together = Serve(model);
  std::vector<Served::Together> tasks(prompts.size());
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    tasks[i].text = prompts[i];
    tasks[i].settings = Greedy(12);
  }
  const std::vector<TaskResult> results = together->ServeTogether(tasks);
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    ASSERT_EQ(results[i].status, TaskStatus::kOk) << results[i].error_message;
    EXPECT_EQ(results[i].text_output, expected[i]) << prompts[i];
    // Each task's streamed pieces join to its final text.
    EXPECT_EQ(tasks[i].control.Joined(), results[i].text_output);
  }
  // Four at a time (the default), the last two joining as others ended.
  EXPECT_EQ(together->backend().Stats().peak_together, 4u);
}

TEST_P(TinyModelTest, AGenerationStoppedMidBatchLeavesTheOthersUnchanged) {
  const std::string model = RandomModel();
  std::unique_ptr<Served> served = Serve(model);
  std::vector<Served::Together> tasks(3);
  const char* prompts[] = {"hello world", "the cat sat on the mat", "Paris is the capital"};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i].text = prompts[i];
    tasks[i].settings = Greedy(12);
  }
  // Replaces the default control before the tasks start, so only the middle task stops after two
  // pieces.
  tasks[1].control = RecordingControl(/*stop_after_pieces=*/2, -1);
  const std::vector<TaskResult> results = served->ServeTogether(tasks);
  // Stopping is not a failure; the task ends kOk with just the text it streamed.
  ASSERT_EQ(results[1].status, TaskStatus::kOk);
  EXPECT_EQ(results[1].text_output, tasks[1].control.Joined());
  EXPECT_EQ(tasks[1].control.pieces.size(), 2u);
  std::unique_ptr<Served> alone = Serve(model);
  // The stop in the middle task changes neither neighbour's answer.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(results[i].text_output, alone->Generate(prompts[i], Greedy(12)).text_output)
        << prompts[i];
  }
}

// Embeddings of both lanes may be started together (one queued in the
// interactive lane): a held one waits while the others are encoded, then
// comes out as it would have alone.
TEST_P(TinyModelTest, AHeldEmbeddingWaitsWhileTheOthersAreEncoded) {
  const std::string model = RandomModel();
  const std::string texts[] = {"Paris is the capital of France", "the cat sat on the mat"};
  std::unique_ptr<Served> alone = Serve(model);
  std::unique_ptr<Served> together = Serve(model);
  LlamaBackend& backend = together->backend();
  // controls[0] is held, so task 100 must wait; task 101 may run at once.
  RecordingControl controls[2];
  controls[0].held = true;
  // Tasks are started directly with ids 100 and 101, outside Served's numbering, so result.id -
  // 100 indexes texts.
  for (std::uint64_t i : {0, 1}) {
    Task task;
    task.id = 100 + i;
    task.kind = TaskKind::kEmbedding;
    task.text_input = texts[i];
    ASSERT_TRUE(backend.HasRoom());
    backend.Start(task, controls[i]);
  }
  std::vector<TaskResult> results;
  // Only the unheld embedding, id 101, is encoded in the first step.
  backend.Step(results);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, 101u);
  // Still held: the second step must add nothing to the one result already in the vector.
  backend.Step(results);
  EXPECT_EQ(results.size(), 1u) << "a held embedding was encoded";
  // Releasing the hold lets the next step encode task 100, appended after 101.
  controls[0].held = false;
  backend.Step(results);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].id, 100u);
  for (const TaskResult& result : results) {
    const std::size_t i = result.id - 100;
    const TaskResult single = alone->Run(TaskKind::kEmbedding, texts[i]);
    ASSERT_EQ(result.status, TaskStatus::kOk) << result.error_message;
    ASSERT_EQ(result.numeric_output.size(), single.numeric_output.size());
    for (std::size_t k = 0; k < single.numeric_output.size(); ++k) {
      const float b = single.numeric_output.data()[k];
      // The tolerance is 1e-4 plus 1e-3 of the value's size. For example, b = 0.5 allows a
      // difference of 6e-4.
      ASSERT_NEAR(result.numeric_output.data()[k], b, 1e-4f + 1e-3f * std::abs(b))
          << texts[i] << " at " << k;
    }
  }
}

TEST_P(TinyModelTest, ASessionTurnInABusyBatchStillReusesItsState) {
  // The letter model is used so the second turn's prompt matches the session's cached tokens, as
  // in the first session test.
  const std::string model = LetterModel();
  std::unique_ptr<Served> served = Serve(model);
  LlamaBackend& backend = served->backend();
  Messages conversation{{"user", "hello"}};
  const TaskResult first = served->Generate(Chat(backend, conversation), Greedy(4, "chat"));
  ASSERT_EQ(first.status, TaskStatus::kOk) << first.error_message;
  const std::uint64_t first_prompt = backend.Stats().prompt_tokens_decoded;
  conversation.emplace_back("assistant", first.text_output);
  conversation.emplace_back("user", "the cat");

  // The session turn sits between two plain tasks in one batch.
  std::vector<Served::Together> tasks(3);
  tasks[0].text = "a plain task beside it";
  tasks[0].settings = Greedy(6);
  tasks[1].text = Chat(backend, conversation);
  tasks[1].settings = Greedy(4, "chat");
  tasks[2].text = "another plain task";
  tasks[2].settings = Greedy(6);
  const std::vector<TaskResult> results = served->ServeTogether(tasks);
  for (const TaskResult& result : results) {
    ASSERT_EQ(result.status, TaskStatus::kOk) << result.error_message;
  }
  // The same reuse as the session turn alone would get: first prompt + 4 - 1.
  EXPECT_EQ(backend.Stats().prompt_tokens_reused, first_prompt + first.tokens_generated - 1);
  EXPECT_EQ(backend.Stats().sessions, 1u);
  // All three tasks ran at once in four sequences.
  EXPECT_EQ(backend.Stats().peak_together, 3u);
}

TEST_P(TinyModelTest, EmbeddingsEncodedTogetherMatchThoseEncodedAlone) {
  const std::string model = RandomModel();
  // Five texts, all encoded in one ServeTogether run.
  const std::vector<std::string> texts{"the dog", "Paris is the capital of France", "and it",
                                       "hello world", "the cat sat on the mat"};
  std::unique_ptr<Served> alone = Serve(model);
  std::unique_ptr<Served> together = Serve(model);
  std::vector<Served::Together> tasks(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    tasks[i].text = texts[i];
    tasks[i].kind = TaskKind::kEmbedding;
  }
  const std::vector<TaskResult> results = together->ServeTogether(tasks);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const TaskResult single = alone->Run(TaskKind::kEmbedding, texts[i]);
    ASSERT_EQ(results[i].status, TaskStatus::kOk) << results[i].error_message;
    const std::span<const float> a(results[i].numeric_output.data(),
                                   results[i].numeric_output.size());
    const std::span<const float> b(single.numeric_output.data(), single.numeric_output.size());
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      // The same relative tolerance as for the held embedding, for batched against single
      // encoding.
      ASSERT_NEAR(a[k], b[k], 1e-4f + 1e-3f * std::abs(b[k])) << texts[i] << " at " << k;
    }
  }
}

// A prompt whose tokens do not fit in memory is the task's fault: the device
// stays healthy and serves the next task.
TEST_P(TinyModelTest, APromptTooLargeForMemoryIsRejectedAndTheBackendServesOn) {
  std::unique_ptr<Served> served = Serve(RandomModel());
  // 4 MiB of 'x'.
  const std::string huge(4u << 20, 'x');  // its tokens would take 16 MiB
  for (const TaskKind kind : {TaskKind::kTextGeneration, TaskKind::kEmbedding}) {
    SCOPED_TRACE(kind == TaskKind::kEmbedding ? "embedding" : "text generation");
    TaskResult result;
    {
      // Kept within this block, so only the huge task runs under the 8 MiB limit, and the later
      // "hello world" task does not.
      const testing::FailLargeAllocations short_of_memory(8u << 20);
      result = kind == TaskKind::kTextGeneration ? served->Generate(huge, Greedy(4))
                                                 : served->Run(kind, huge);
    }
    EXPECT_EQ(result.status, TaskStatus::kRejected) << result.error_message;
    // Running short of memory while tokenizing is refused as invalid input, not as a device fault.
    EXPECT_EQ(result.error_code, ErrorCode::kInvalidInput);
    EXPECT_NE(result.error_message.find("too large to tokenize"), std::string::npos)
        << result.error_message;
  }
  // Neither refusal degrades the backend.
  EXPECT_FALSE(served->backend().IsDegraded());
  const TaskResult after = served->Generate("hello world", Greedy(4));
  EXPECT_EQ(after.status, TaskStatus::kOk) << after.error_message;
}

// A fork's child finds the generations and embeddings the parent had started
// gone, every sequence free, and serves its own tasks as a fresh backend
// does.
TEST_P(TinyModelTest, AForkedChildsBackendForgetsTheParentsBatch) {
  const std::string model = RandomModel();
  std::unique_ptr<Served> served = Serve(model);
  LlamaBackend& backend = served->backend();
  // Five tasks: one embedding and four generations, the four filling every sequence.
  std::vector<RecordingControl> controls(5);
  std::uint64_t id = 100;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    Task task;
    // Ids 101 to 105, outside Served's numbering; they never reach ServeTogether.
    task.id = ++id;
    task.kind = i == 0 ? TaskKind::kEmbedding : TaskKind::kTextGeneration;
    task.text_input = "the parent's task " + std::to_string(i);
    ASSERT_TRUE(backend.HasRoom());
    backend.Start(task, controls[i]);
  }
  std::vector<TaskResult> finished;
  // One step puts the parent's tasks into the batch, so their sequences are taken.
  backend.Step(finished);
  ASSERT_FALSE(backend.HasRoom());  // every generation decoded together is taken

  // Called in this same process, as a forked child would call it, to drop the parent's started
  // tasks.
  backend.ResetInChildAfterFork();
  // Every sequence is free again right after the reset.
  ASSERT_TRUE(backend.HasRoom());
  const std::vector<std::string> prompts{"hello world", "the cat sat on the mat",
                                         "Paris is the capital", "the dog"};
  std::vector<Served::Together> tasks(prompts.size());
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    tasks[i].text = prompts[i];
    tasks[i].settings = Greedy(8);
  }
  // Served's ids start at 1, apart from the parent's 101 to 105, so its result mapping holds.
  const std::vector<TaskResult> results = served->ServeTogether(tasks);
  std::unique_ptr<Served> fresh = Serve(model);
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    ASSERT_EQ(results[i].status, TaskStatus::kOk) << results[i].error_message;
    EXPECT_EQ(results[i].text_output, fresh->Generate(prompts[i], Greedy(8)).text_output)
        << prompts[i];
  }
}

// TinyModelTest runs once per engine, named LlamaCpu or OpenVinoCpu.
INSTANTIATE_TEST_SUITE_P(Engines, TinyModelTest,
                         ::testing::Values(Engine::kLlamaCpu, Engine::kOpenVinoCpu),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return EngineName(info.param);
                         });
// StopTest gets its own instantiation, with the same two engines and names.
INSTANTIATE_TEST_SUITE_P(Engines, StopTest,
                         ::testing::Values(Engine::kLlamaCpu, Engine::kOpenVinoCpu),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return EngineName(info.param);
                         });

// Every generation decoded together puts a token into each step's batch:
// options that make the batch smaller than that are refused by name.
struct BatchRoomCase {
  // One refused option set: its trace name, the change applied to SmallContext(4), and the message
  // it must produce.
  const char* name;
  void (*change)(LlamaOptions&);
  const char* message;
};

// Batch 2 is below 4 sequences. With 8 sequences, a max_sequences of 2 does not lower the bar
// below 8, so batch 4 is still too small. A cache of 3 is below 4 sequences.
const BatchRoomCase kBatchRoomCases[] = {
    {"BatchTokens", [](LlamaOptions& o) { o.batch_tokens = 2; },
     "batch_tokens (2) must be at least sequences (4)"},
    {"BatchTokensBelowSequencesAboveMaxSequences",
     [](LlamaOptions& o) {
       o.sequences = 8;
       o.max_sequences = 2;
       o.batch_tokens = 4;
     },
     "batch_tokens (4) must be at least sequences (8)"},
    {"CacheTokens",
     [](LlamaOptions& o) {
       o.context_tokens = 2;
       o.cache_tokens = 3;
     },
     "cache_tokens (3) must be at least sequences (4)"},
};

// Refused options must throw from the constructor. The run afterwards shows that the smallest
// accepted batch still gives correct answers.
TEST(LlamaOptionsTest, ABatchTooSmallForTheGenerationsDecodedTogetherIsRefused) {
  std::string why_not;
  const std::optional<std::string> model = testing::TinyModel("", why_not);
  ASSERT_TRUE(model) << why_not;
  for (const BatchRoomCase& room : kBatchRoomCases) {
    SCOPED_TRACE(room.name);
    LlamaOptions options = SmallContext(/*sequences=*/4);
    room.change(options);
    // Construction must throw std::invalid_argument; any other exception escapes and fails the
    // test.
    try {
      Served served(Engine::kLlamaCpu, *model, options);
      // Reached only when construction did not throw.
      ADD_FAILURE() << "the options were taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(room.message), std::string::npos) << error.what();
      // Each message also points to lowering sequences as the other way out.
      EXPECT_NE(std::string(error.what()).find("or lower sequences"), std::string::npos);
    }
  }
  // A batch just large enough, which every sequence's token may fill,
  // answers as a large one does.
  LlamaOptions options = SmallContext(/*sequences=*/4);
  // Batch 4 equals sequences 4, the least these checks accept.
  options.batch_tokens = 4;
  Served served(Engine::kLlamaCpu, *model, options);
  Served roomy(Engine::kLlamaCpu, *model, SmallContext(/*sequences=*/4));
  // Six tasks for four sequences, so two join as others end.
  std::vector<Served::Together> tasks(6);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i].text = "prompt number " + std::to_string(i);
    tasks[i].settings = Greedy(6);
  }
  const std::vector<TaskResult> results = served.ServeTogether(tasks);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    ASSERT_EQ(results[i].status, TaskStatus::kOk) << results[i].error_message;
    // Compared with a backend using the default batch size, one task at a time.
    EXPECT_EQ(results[i].text_output, roomy.Generate(tasks[i].text, Greedy(6)).text_output);
  }
}

// Without a template of its own, the tiny model is formatted in ChatML, with a newline after each
// turn's end marker.
TEST(FormatChatTest, AModelWithoutATemplateGetsChatMl) {
  std::string why_not;
  const std::optional<std::string> model = testing::TinyModel("", why_not);
  ASSERT_TRUE(model) << why_not;
  Served served(Engine::kLlamaCpu, *model, SmallContext());
  const Messages messages{{"system", "Be brief."}, {"user", "Hi"}, {"assistant", "Hello."}};
  const std::string turns =
      "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
      "<|im_start|>assistant\nHello.<|im_end|>\n";
  // Without the generation prompt, the text ends after the last turn.
  EXPECT_EQ(served.backend().FormatChat(messages, false), turns);
  // The generation prompt adds only the opening of an assistant turn.
  EXPECT_EQ(served.backend().FormatChat(messages, true), turns + "<|im_start|>assistant\n");
  // No messages still gives the assistant opening.
  EXPECT_EQ(served.backend().FormatChat({}, true), "<|im_start|>assistant\n");
  // A length of 31 keeps the NUL inside the expected string; content is copied byte for byte.
  EXPECT_EQ(served.backend().FormatChat({{"user", std::string("a\0b", 3)}}, false),
            std::string("<|im_start|>user\na\0b<|im_end|>\n", 31));
  // A "tool" role is refused with std::invalid_argument.
  EXPECT_THROW(served.backend().FormatChat({{"tool", "x"}}, true), std::invalid_argument);
}

// SmolLM2-135M, the model of the demo: its own template, and a session on a
// real model.
class SmolLm2Test : public ::testing::Test {
 protected:
  // Skips, with the reason given, when the model cannot be found.
  void SetUp() override {
    std::string why_not;
    std::optional<std::string> found = testing::SmolLm2Model(why_not);
    if (!found) GTEST_SKIP() << why_not;
    model_ = *found;
  }
  // The model path, set only when SetUp found the model.
  std::string model_;
};

TEST_F(SmolLm2Test, ItsOwnTemplateFormatsTheChat) {
  // SmallContext is enough to format text; nothing is generated here.
  Served served(Engine::kLlamaCpu, model_, SmallContext());
  const std::string text =
      served.backend().FormatChat({{"system", "Be brief."}, {"user", "Hi"}}, true);
  EXPECT_EQ(text,
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\n");
  // A NUL byte survives llama.cpp's C strings.
  EXPECT_EQ(served.backend().FormatChat({{"user", std::string("a\0b", 3)}}, false),
            std::string("<|im_start|>user\na\0b<|im_end|>\n", 31));
  // Its own template refuses a "tool" role too.
  EXPECT_THROW(served.backend().FormatChat({{"tool", "x"}}, true), std::invalid_argument);
}

TEST_F(SmolLm2Test, ASessionTurnAnswersAsTheWholeConversationSentAfresh) {
  LlamaOptions options;
  // 1024 tokens for two real turns and their answers; two sequences, one for the session.
  options.context_tokens = 1024;
  options.sequences = 2;
  Served session(Engine::kLlamaCpu, model_, options);
  Messages conversation{{"user", "What is the capital of France?"}};
  for (const char* next : {"And of Italy?", "Say it in Japanese."}) {
    const std::string prompt = session.backend().FormatChat(conversation, true);
    RecordingControl control;
    const TaskResult turn = session.Generate(prompt, Greedy(24, "chat"), &control);
    ASSERT_EQ(turn.status, TaskStatus::kOk) << turn.error_message;
    // The streamed pieces must match the final text on a real tokenizer as well.
    EXPECT_EQ(control.Joined(), turn.text_output);
    Served fresh(Engine::kLlamaCpu, model_, options);
    const TaskResult whole = fresh.Generate(prompt, Greedy(24));
    ASSERT_EQ(whole.status, TaskStatus::kOk) << whole.error_message;
    // One message gives turn 1 and three messages give turn 2.
    EXPECT_EQ(turn.text_output, whole.text_output) << "turn " << conversation.size() / 2 + 1;
    conversation.emplace_back("assistant", turn.text_output);
    conversation.emplace_back("user", next);
  }
  const LlamaStats stats = session.backend().Stats();
  // Over two turns the session reused more tokens than half of all it decoded.
  EXPECT_GT(stats.prompt_tokens_reused, stats.prompt_tokens_decoded / 2);
}

TEST_F(SmolLm2Test, StepsCutShortForANewcomerChangeNoAnswer) {
  const std::vector<std::string> prompts{"The capital of France is", "Water boils at",
                                         "The largest planet is"};
  std::vector<std::string> expected;
  {
    Served alone(Engine::kLlamaCpu, model_, SmallContext());
    for (const std::string& prompt : prompts) {
      const TaskResult result = alone.Generate(prompt, Greedy(16));
      ASSERT_EQ(result.status, TaskStatus::kOk) << result.error_message;
      expected.push_back(result.text_output);
    }
  }
  Served together(Engine::kLlamaCpu, model_, SmallContext());
  // A newcomer that never comes: every step that may be cut is, and the
  // step after it runs whole.
  together.backend().WatchForNewcomers([] { return true; });
  std::vector<Served::Together> tasks(prompts.size());
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    tasks[i].text = prompts[i];
    tasks[i].settings = Greedy(16);
  }
  // Three prompts decoded together, while steps are cut for the newcomer that never comes.
  const std::vector<TaskResult> results = together.ServeTogether(tasks);
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    ASSERT_EQ(results[i].status, TaskStatus::kOk) << results[i].error_message;
    EXPECT_EQ(results[i].text_output, expected[i]) << prompts[i];
    // Cut steps still stream every piece once and in order.
    EXPECT_EQ(tasks[i].control.Joined(), results[i].text_output);
  }
  // A step is cut only within its first part; a machine too busy to reach
  // the first check in time cuts none, and then nothing was shown here.
  if (together.backend().Stats().steps_cut == 0) GTEST_SKIP() << "no step was cut in time";
}

}  // namespace
}  // namespace idlewick::backends
