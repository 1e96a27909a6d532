/*
 * Tests the image backend on a tiny model, the router that splits tasks between a text engine and
 * an image engine, and the two libraries sharing one process. Image tests go through Painter,
 * which stores each task's settings in an ImageSettingsTable under a fresh id before running it,
 * so the backend reads them by task id. One Painter is loaded for the whole suite and reused, and
 * model tests skip when the tiny model cannot be had. Router tests use fake engines that record
 * the ids reaching them or step a two-seat batch, so the order of Start, Step and HasRoom can be
 * checked without a model.
 */
#include "backends/stable_diffusion_backend.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backends/kind_router.h"
#include "backends/llama_backend.h"
#include "backends/model_file.h"
#include "tests/backends/test_models.h"

namespace idlewick::backends {
namespace {

// A control that gives every stop query a fixed answer and counts the queries, so a test can see
// how often the backend asks.
class StopControl final : public TaskControl {
 public:
  explicit StopControl(bool stop) : stop_(stop) {}
  bool StopRequested() const noexcept override {
    // checks is mutable because StopRequested is const.
    ++checks;
    return stop_;
  }
  void Emit(std::string_view /*piece*/) override {}
  mutable int checks = 0;

 private:
  bool stop_;
};

// The quickest settings: a 64 by 64 image in two steps, with the seed given.
ImageSettings Small(std::uint32_t seed = 0) {
  ImageSettings settings;
  settings.width = 64;
  settings.height = 64;
  settings.steps = 2;
  settings.cfg_scale = 1.0f;  // one model pass per step: the quickest
  settings.seed = seed;
  return settings;
}

// One backend over the tiny image model with its own settings table.
class Painter {
 public:
  // table_ is declared before backend_, so it is constructed first and its address is valid when
  // the backend takes it.
  explicit Painter(const ImageModelParts& parts, StableDiffusionOptions options = {})
      : backend_(DeviceId::kCpu, "stable-diffusion.cpp-cpu", parts, &table_, options) {}

  TaskResult Paint(const std::string& prompt, const ImageSettings& settings,
                   TaskControl* control = nullptr) {
    // Ids start at 1 and grow per call; the settings are put under the id before the task runs.
    // Without a control the task goes through Submit, otherwise through Run with that control.
    Task task;
    task.id = next_id_++;
    task.kind = TaskKind::kImageGeneration;
    task.text_input = prompt;
    table_.Put(task.id, settings);
    if (control == nullptr) return backend_.Submit(task);
    return backend_.Run(task, *control);
  }

  StableDiffusionBackend& backend() { return backend_; }
  ImageSettingsTable& table() { return table_; }

 private:
  ImageSettingsTable table_;
  StableDiffusionBackend backend_;
  std::uint64_t next_id_ = 1;
};

// Copies the numeric output into a vector so two results can be compared element by element.
std::vector<float> Pixels(const TaskResult& result) {
  return std::vector<float>(result.numeric_output.data(),
                            result.numeric_output.data() + result.numeric_output.size());
}

class TinyImageModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    std::optional<ImageModelParts> parts = testing::TinyImageModel(why_not);
    // why_not holds the reason the model parts are unavailable, and the test is skipped with it.
    if (!parts) GTEST_SKIP() << why_not;
    parts_ = *parts;
  }

  // Loaded once for the suite: a context serves any number of tasks.
  Painter& Shared() {
    // A function-local static, so one Painter outlives each test and is shared by every fixture
    // derived from this one. It is built from the parts_ of the first test that asks.
    static std::unique_ptr<Painter> painter;
    if (!painter) painter = std::make_unique<Painter>(parts_);
    return *painter;
  }

  ImageModelParts parts_;
};

TEST_F(TinyImageModelTest, MakesAnImageOfTheAskedSize) {
  ImageSettings settings = Small();
  settings.width = 64;
  settings.height = 32;
  const TaskResult result = Shared().Paint("a red fox", settings);
  ASSERT_EQ(result.status, TaskStatus::kOk) << result.error_message;
  EXPECT_EQ(result.image_width, 64u);
  EXPECT_EQ(result.image_height, 32u);
  // Three values per pixel: 64 × 32 × 3 = 6144.
  ASSERT_EQ(result.numeric_output.size(), 64u * 32u * 3u);
  const std::vector<float> pixels = Pixels(result);
  // low starts above and high below any valid value, so the first pixel sets both.
  float low = 1.0f, high = 0.0f;
  for (float value : pixels) {
    ASSERT_TRUE(value >= 0.0f && value <= 1.0f) << value;
    // Whole bytes scaled to 0..1.
    ASSERT_NEAR(value * 255.0f, std::round(value * 255.0f), 1e-3f);
    low = std::min(low, value);
    high = std::max(high, value);
  }
  EXPECT_LT(low, high) << "a flat image: the model computed nothing";
  // Timing is reported but no tokens, since an image produces none.
  EXPECT_GT(result.first_token_latency_ms, 0.0);
  EXPECT_GE(result.latency_ms, result.first_token_latency_ms);
  EXPECT_EQ(result.tokens_generated, 0u);
}

// The library's default frees the weights after the first image, after
// which later images on the same context went wrong and then crashed.
TEST_F(TinyImageModelTest, ImagesInARowOnOneContextStayTheSame) {
  // A fresh Painter, not the shared one, so the first image compared is this context's first.
  Painter painter(parts_);
  const TaskResult first = painter.Paint("a lighthouse", Small(7));
  ASSERT_EQ(first.status, TaskStatus::kOk) << first.error_message;
  for (int round = 0; round < 3; ++round) {
    const TaskResult again = painter.Paint("a lighthouse", Small(7));
    ASSERT_EQ(again.status, TaskStatus::kOk) << again.error_message;
    EXPECT_EQ(Pixels(again), Pixels(first)) << "round " << round;
  }
}

TEST_F(TinyImageModelTest, TheThreadCountDoesNotChangeThePixels) {
  StableDiffusionOptions one;
  one.threads = 1;
  StableDiffusionOptions two;
  two.threads = 2;
  // Two backends with one and two threads paint the same prompt and seed; their pixels must match
  // exactly.
  Painter single(parts_, one);
  Painter pair(parts_, two);
  const TaskResult a = single.Paint("a boat", Small(3));
  const TaskResult b = pair.Paint("a boat", Small(3));
  ASSERT_EQ(a.status, TaskStatus::kOk) << a.error_message;
  ASSERT_EQ(b.status, TaskStatus::kOk) << b.error_message;
  EXPECT_EQ(Pixels(a), Pixels(b));
}

struct Variation {
  const char* name;
  std::string prompt;
  ImageSettings settings;
};

class ImageVariationTest : public TinyImageModelTest,
                           public ::testing::WithParamInterface<Variation> {};

TEST_P(ImageVariationTest, ChangesThePixels) {
  // The reference is seed 0, this prompt and two steps; each variation changes one of these and
  // must change the pixels.
  const TaskResult reference = Shared().Paint("a red fox", Small(0));
  const TaskResult changed = Shared().Paint(GetParam().prompt, GetParam().settings);
  ASSERT_EQ(reference.status, TaskStatus::kOk) << reference.error_message;
  ASSERT_EQ(changed.status, TaskStatus::kOk) << changed.error_message;
  EXPECT_NE(Pixels(changed), Pixels(reference));
}

ImageSettings WithNegativePrompt() {
  ImageSettings settings = Small(0);
  settings.cfg_scale = 4.0f;  // two passes per step, so the negative prompt counts
  settings.negative_prompt = "blurry";
  return settings;
}

INSTANTIATE_TEST_SUITE_P(
    SeedPromptAndSettings, ImageVariationTest,
    ::testing::Values(Variation{"Seed", "a red fox", Small(1)},
                      Variation{"Prompt", "a blue whale", Small(0)},
                      Variation{"Steps", "a red fox", [] { auto s = Small(0); s.steps = 3; return s; }()},
                      Variation{"NegativePrompt", "a red fox", WithNegativePrompt()}),
    [](const ::testing::TestParamInfo<Variation>& info) { return info.param.name; });

// Settings the backend refuses, with a fragment its error message must contain.
struct RejectedCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  std::int32_t steps;
  std::string prompt;
  const char* message_part;
};

class RejectedTaskTest : public TinyImageModelTest,
                         public ::testing::WithParamInterface<RejectedCase> {};

// Refused before the library sees the task: the backend keeps working.
TEST_P(RejectedTaskTest, IsRejectedAndTheBackendStaysUsable) {
  ImageSettings settings = Small();
  settings.width = GetParam().width;
  settings.height = GetParam().height;
  settings.steps = GetParam().steps;
  const TaskResult result = Shared().Paint(GetParam().prompt, settings);
  EXPECT_EQ(result.status, TaskStatus::kRejected);
  EXPECT_EQ(result.error_code, ErrorCode::kInvalidInput);
  EXPECT_NE(result.error_message.find(GetParam().message_part), std::string::npos)
      << result.error_message;
  // A refused task yields no pixels and leaves the backend undegraded, and the next valid image on
  // the same shared backend still succeeds.
  EXPECT_EQ(result.numeric_output.size(), 0u);
  EXPECT_FALSE(Shared().backend().IsDegraded());
  const TaskResult next = Shared().Paint("a red fox", Small());
  EXPECT_EQ(next.status, TaskStatus::kOk) << next.error_message;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RejectedTaskTest,
    ::testing::Values(
        RejectedCase{"WidthNotAMultiple", 60, 64, 2, "a fox", "multiples of 8"},
        RejectedCase{"HeightNotAMultiple", 64, 36, 2, "a fox", "multiples of 8"},
        RejectedCase{"TooWide", kMaxImageSide + 8, 64, 2, "a fox", "too large"},
        RejectedCase{"ZeroHeight", 64, 0, 2, "a fox", "at least 1"},
        RejectedCase{"NoSteps", 64, 64, 0, "a fox", "steps"},
        RejectedCase{"TooManySteps", 64, 64, kMaxImageSteps + 1, "a fox", "steps"},
        RejectedCase{"NulInPrompt", 64, 64, 2, std::string("a f\0x", 5), "NUL"}),
    [](const ::testing::TestParamInfo<RejectedCase>& info) { return info.param.name; });

TEST_F(TinyImageModelTest, AStopBeforeTheStartRunsNothingAndFreesTheSettings) {
  StopControl stop(true);
  const TaskResult result = Shared().Paint("a fox", Small(), &stop);
  // The stop flag is queried exactly once, before the start.
  EXPECT_EQ(stop.checks, 1);
  EXPECT_EQ(result.status, TaskStatus::kOk);  // the scheduler decides what a stop means
  EXPECT_EQ(result.numeric_output.size(), 0u);
  // Nothing ran, so there are no pixels and the width is zero.
  EXPECT_EQ(result.image_width, 0u);
  // Asked once, before the start: a stop cannot act later.
  StopControl go(false);
  const TaskResult ran = Shared().Paint("a fox", Small(), &go);
  EXPECT_EQ(go.checks, 1);
  EXPECT_EQ(ran.status, TaskStatus::kOk) << ran.error_message;
}

TEST_F(TinyImageModelTest, DiscardLetsGoOfTheTasksSettings) {
  ImageSettingsTable& table = Shared().table();
  ImageSettings own = Small();
  own.width = 128;
  table.Put(999, own);
  Task task;
  task.id = 999;
  task.kind = TaskKind::kImageGeneration;
  // Discarding task 999 removes its settings, so Take then yields defaults rather than the width
  // of 128 put here.
  Shared().backend().Discard(task);
  EXPECT_EQ(table.Take(999).width, ImageSettings{}.width);
}

TEST_F(TinyImageModelTest, TakesImageTasksOnly) {
  StableDiffusionBackend& backend = Shared().backend();
  EXPECT_TRUE(backend.SupportsKind(TaskKind::kImageGeneration));
  EXPECT_FALSE(backend.SupportsKind(TaskKind::kTextGeneration));
  EXPECT_FALSE(backend.SupportsKind(TaskKind::kEmbedding));
  Task text;
  text.id = 41;
  text.kind = TaskKind::kTextGeneration;
  text.text_input = "a fox";
  // A text task is refused as unsupported without degrading the backend.
  const TaskResult refused = backend.Submit(text);
  EXPECT_EQ(refused.status, TaskStatus::kRejected);
  EXPECT_EQ(refused.error_code, ErrorCode::kUnsupported);
  EXPECT_FALSE(backend.IsDegraded());
}

// Both libraries carry a ggml of their own, built with different tensor
// layouts; each must keep to its own copy in one process.
TEST_F(TinyImageModelTest, WorksBesideLlamaCppInOneProcess) {
  std::string why_not;
  const std::optional<std::string> text_model = testing::TinyModel("", why_not);
  if (!text_model) GTEST_SKIP() << why_not;
  GenerationSettingsTable text_settings;
  LlamaOptions options;
  options.context_tokens = 128;
  options.sequences = 1;
  options.embedding_tokens = 32;
  // Text settings are looked up by task id in text_settings, as image settings are in their table.
  LlamaBackend llama(DeviceId::kCpu, "llama.cpp-cpu", *text_model, {}, &text_settings, options);
  // Each call submits the same prompt, capped at 8 new tokens, under its own id.
  const auto say = [&](std::uint64_t id) {
    Task task;
    task.id = id;
    task.kind = TaskKind::kTextGeneration;
    task.text_input = "the cat sat on";
    GenerationSettings settings;
    settings.max_new_tokens = 8;
    text_settings.Put(id, settings);
    return llama.Submit(task);
  };
  const TaskResult text_before = say(1);
  ASSERT_EQ(text_before.status, TaskStatus::kOk) << text_before.error_message;

  Painter painter(parts_);
  // Image, text and image run interleaved; the second text answer and the second image must each
  // equal the first.
  const TaskResult image = painter.Paint("a red fox", Small());
  const TaskResult text_after = say(2);
  const TaskResult image_again = painter.Paint("a red fox", Small());
  ASSERT_EQ(image.status, TaskStatus::kOk) << image.error_message;
  ASSERT_EQ(text_after.status, TaskStatus::kOk) << text_after.error_message;
  ASSERT_EQ(image_again.status, TaskStatus::kOk) << image_again.error_message;
  EXPECT_EQ(text_after.text_output, text_before.text_output);
  EXPECT_EQ(Pixels(image_again), Pixels(image));
}

// A control whose lane the test holds and lets go.
class HeldControl final : public TaskControl {
 public:
  bool StopRequested() const noexcept override { return false; }
  void Emit(std::string_view /*piece*/) override {}
  // Reports the field the test flips to hold or release this lane.
  bool Held() const noexcept override { return held; }
  bool held = false;
};

// The real engine on the router's image thread: text is served while the
// image waits between two denoising steps, and the image comes out as it
// does made alone.
TEST_F(TinyImageModelTest, AnImageHeldBetweenItsStepsLetsTextGoOnAndComesOutTheSame) {
  std::string why_not;
  const std::optional<std::string> text_model = testing::TinyModel("", why_not);
  if (!text_model) GTEST_SKIP() << why_not;
  ImageSettings settings = Small();
  settings.steps = 3;
  Painter& painter = Shared();
  // The same image made alone first on the shared painter serves as the reference for the one made
  // amid text.
  const TaskResult alone = painter.Paint("a red fox", settings);
  ASSERT_EQ(alone.status, TaskStatus::kOk) << alone.error_message;

  GenerationSettingsTable text_settings;
  LlamaOptions options;
  options.context_tokens = 128;
  // Two sequences, so the text engine has room beside the image.
  options.sequences = 2;
  options.embedding_tokens = 32;
  LlamaBackend llama(DeviceId::kCpu, "llama.cpp-cpu", *text_model, {}, &text_settings, options);
  KindRouter router(&llama, &painter.backend());
  HeldControl image_lane;
  HeldControl chat;
  // Both tasks' settings are put under their ids before Start, since each engine reads them by
  // task id.
  painter.table().Put(1000, settings);
  GenerationSettings words;
  words.max_new_tokens = 8;
  text_settings.Put(1001, words);
  router.Start(Task{1000, TaskKind::kImageGeneration, "a red fox", {}}, image_lane);
  router.Start(Task{1001, TaskKind::kTextGeneration, "the cat sat on", {}}, chat);

  std::map<std::uint64_t, TaskResult> results;
  // Each router step moves its finished results into results, keyed by id.
  const auto step = [&] {
    std::vector<TaskResult> finished;
    router.Step(finished);
    for (TaskResult& result : finished) results[result.id] = std::move(result);
  };
  step();  // the image's first denoising step
  ASSERT_EQ(results.count(1000), 0u);
  // Holding the image lane after its first step parks the image. Text must finish within 100 steps
  // while the image stays unfinished.
  image_lane.held = true;
  for (int i = 0; i < 100 && results.count(1001) == 0; ++i) step();
  ASSERT_EQ(results.count(1001), 1u);
  EXPECT_EQ(results[1001].status, TaskStatus::kOk) << results[1001].error_message;
  EXPECT_EQ(results.count(1000), 0u);

  // Releasing the hold lets the image finish, and its pixels must equal those made alone.
  image_lane.held = false;
  for (int i = 0; i < 100 && results.count(1000) == 0; ++i) step();
  ASSERT_EQ(results.count(1000), 1u);
  ASSERT_EQ(results[1000].status, TaskStatus::kOk) << results[1000].error_message;
  EXPECT_EQ(Pixels(results[1000]), Pixels(alone));
  EXPECT_GT(results[1000].first_token_latency_ms, 0.0);
}

class ImageModelLoadTest : public TinyImageModelTest {
 protected:
  // Writes content to a file named name beside the llm part and returns its path, so a part can
  // point at a file that is not a model.
  std::filesystem::path Scratch(const std::string& name, const std::string& content) {
    const std::filesystem::path path =
        std::filesystem::path(parts_.at("llm")).parent_path() / name;
    std::ofstream(path) << content;
    return path;
  }
};

TEST_F(ImageModelLoadTest, AMissingPartIsNamedWithItsPath) {
  ImageModelParts parts = parts_;
  parts["llm"] = "/nonexistent/text-encoder.safetensors";
  try {
    StableDiffusionBackend backend(DeviceId::kCpu, "sd", parts, nullptr);
    FAIL() << "loaded without its text encoder";
  } catch (const ModelLoadError& error) {
    const std::string message = error.what();
    // The error must name the part key in quotes, the path and the fact that the file does not
    // exist.
    EXPECT_NE(message.find("'llm'"), std::string::npos) << message;
    EXPECT_NE(message.find("/nonexistent/text-encoder.safetensors"), std::string::npos);
    EXPECT_NE(message.find("does not exist"), std::string::npos) << message;
  }
}

TEST_F(ImageModelLoadTest, AFileThatIsNoModelFailsWithTheLibrarysReason) {
  ImageModelParts parts = parts_;
  parts["diffusion_model"] = Scratch("not-a-model.safetensors", "just some text").string();
  try {
    StableDiffusionBackend backend(DeviceId::kCpu, "sd", parts, nullptr);
    FAIL() << "loaded a text file as its diffusion model";
  } catch (const ModelLoadError& error) {
    const std::string message = error.what();
    // The message must carry the file's name and the library's name.
    EXPECT_NE(message.find("not-a-model.safetensors"), std::string::npos) << message;
    EXPECT_NE(message.find("stable-diffusion.cpp"), std::string::npos) << message;
  }
}

TEST_F(ImageModelLoadTest, UnknownPartsAndNoPartsAreRefused) {
  ImageModelParts parts = parts_;
  // A part under a key the backend does not accept, or an empty part map, is refused.
  parts["unet"] = parts_.at("diffusion_model");
  EXPECT_THROW(StableDiffusionBackend(DeviceId::kCpu, "sd", parts, nullptr),
               std::invalid_argument);
  EXPECT_THROW(StableDiffusionBackend(DeviceId::kCpu, "sd", {}, nullptr), std::invalid_argument);
}

// An engine that records what reaches it.
class RecordingEngine final : public IBackend {
 public:
  // Accepts only images or only non-image kinds, depending on takes; its name is i or t so the
  // router's joined name can be checked.
  RecordingEngine(DeviceId device, TaskKind takes) : device_(device), takes_(takes) {}
  DeviceId device() const override { return device_; }
  std::string name() const override { return takes_ == TaskKind::kImageGeneration ? "i" : "t"; }
  // Records the id and returns success without doing any work.
  TaskResult Submit(const Task& task) override {
    ran.push_back(task.id);
    TaskResult result;
    result.id = task.id;
    result.status = TaskStatus::kOk;
    return result;
  }
  void Discard(const Task& task) noexcept override { discarded.push_back(task.id); }
  bool IsDegraded() const override { return false; }
  void SetDegraded(bool) override {}
  bool SupportsKind(TaskKind kind) const override {
    return takes_ == TaskKind::kImageGeneration ? kind == TaskKind::kImageGeneration
                                                : kind != TaskKind::kImageGeneration;
  }
  std::vector<std::uint64_t> ran;
  std::vector<std::uint64_t> discarded;

 private:
  DeviceId device_;
  TaskKind takes_;
};

TEST(KindRouterTest, SendsEachKindToItsEngine) {
  RecordingEngine text(DeviceId::kCpu, TaskKind::kTextGeneration);
  RecordingEngine image(DeviceId::kCpu, TaskKind::kImageGeneration);
  KindRouter router(&text, &image);
  StopControl go(false);
  const auto task = [](std::uint64_t id, TaskKind kind) {
    Task made;
    made.id = id;
    made.kind = kind;
    return made;
  };
  // Text and embedding tasks reach the text engine, images the image engine, and Discard follows
  // the same split.
  router.Run(task(1, TaskKind::kTextGeneration), go);
  router.Run(task(2, TaskKind::kImageGeneration), go);
  router.Submit(task(3, TaskKind::kEmbedding));
  router.Discard(task(4, TaskKind::kImageGeneration));
  router.Discard(task(5, TaskKind::kTextGeneration));
  EXPECT_EQ(text.ran, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(image.ran, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(image.discarded, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(text.discarded, (std::vector<std::uint64_t>{5}));
  for (TaskKind kind :
       {TaskKind::kTextGeneration, TaskKind::kEmbedding, TaskKind::kImageGeneration}) {
    EXPECT_TRUE(router.SupportsKind(kind));
  }
  EXPECT_EQ(router.name(), "t+i");
  EXPECT_EQ(router.device(), DeviceId::kCpu);
}

// The fake engines ignore SetDegraded, so the flag read back is the router's own.
TEST(KindRouterTest, HasOneDegradedFlagForTheDevice) {
  RecordingEngine text(DeviceId::kCpu, TaskKind::kTextGeneration);
  RecordingEngine image(DeviceId::kCpu, TaskKind::kImageGeneration);
  KindRouter router(&text, &image);
  EXPECT_FALSE(router.IsDegraded());
  router.SetDegraded(true);
  EXPECT_TRUE(router.IsDegraded());
  router.SetDegraded(false);
  EXPECT_FALSE(router.IsDegraded());
}

// A text engine that serves two tasks at once, each ending after two steps.
class BatchingEngine final : public IBackend {
 public:
  DeviceId device() const override { return DeviceId::kCpu; }
  std::string name() const override { return "batch"; }
  // The router must not call Submit on this engine; it should use Start and Step.
  TaskResult Submit(const Task& task) override {
    ADD_FAILURE() << "Submit on a batching engine";
    TaskResult result;
    result.id = task.id;
    return result;
  }
  bool IsDegraded() const override { return false; }
  void SetDegraded(bool) override {}
  bool SupportsKind(TaskKind kind) const override { return kind != TaskKind::kImageGeneration; }
  std::size_t MaxInFlight() const override { return 2; }
  // Two seats: there is room while fewer than two tasks run.
  bool HasRoom() const override { return running.size() < 2; }
  void Start(const Task& task, TaskControl&) override { running.push_back({task.id, 0}); }
  // Each step advances every running task by one. A task reaching its second step goes to
  // finished; the rest stay.
  void Step(std::vector<TaskResult>& finished) override {
    // Stepping with nothing started is a failure, which the lone-image case below relies on.
    EXPECT_FALSE(running.empty()) << "Step with no task started";
    ++steps;
    std::vector<std::pair<std::uint64_t, int>> still;
    for (auto [id, done] : running) {
      if (++done < 2) {
        still.push_back({id, done});
        continue;
      }
      TaskResult result;
      result.id = id;
      result.status = TaskStatus::kOk;
      finished.push_back(result);
    }
    running = still;
  }
  std::vector<std::pair<std::uint64_t, int>> running;  // (id, steps done)
  int steps = 0;
};

std::vector<std::uint64_t> Ids(const std::vector<TaskResult>& results) {
  std::vector<std::uint64_t> ids;
  for (const TaskResult& result : results) ids.push_back(result.id);
  return ids;
}

TEST(KindRouterTest, ServesAnImageBetweenTheStepsOfATextBatch) {
  BatchingEngine text;
  RecordingEngine image(DeviceId::kCpu, TaskKind::kImageGeneration);
  KindRouter router(&text, &image);
  // The text engine's seats, and those of the images in hand beside them.
  EXPECT_EQ(router.MaxInFlight(), 2u + KindRouter::kMostImagesInHand);
  StopControl go(false);
  Task first{1, TaskKind::kTextGeneration, "a", {}};
  Task picture{2, TaskKind::kImageGeneration, "b", {}};
  Task second{3, TaskKind::kTextGeneration, "c", {}};
  ASSERT_TRUE(router.HasRoom());
  router.Start(first, go);
  ASSERT_TRUE(router.HasRoom());
  router.Start(picture, go);
  // The image waits for the next step; text may still join the batch
  // beside it.
  EXPECT_TRUE(router.HasRoom());
  std::vector<TaskResult> finished;
  router.Step(finished);
  // The first step runs the waiting image to completion on the image engine and steps text 1 once.
  EXPECT_EQ(Ids(finished), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(image.ran, (std::vector<std::uint64_t>{2}));
  ASSERT_TRUE(router.HasRoom());
  router.Start(second, go);
  finished.clear();
  router.Step(finished);
  // Text 1 ends at its second step and text 3, started after the first step, ends at the third,
  // for three text steps in all.
  EXPECT_EQ(Ids(finished), (std::vector<std::uint64_t>{1}));
  finished.clear();
  router.Step(finished);
  EXPECT_EQ(Ids(finished), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(text.steps, 3);
  // With no text task left, a lone image is run without stepping the text
  // engine (which must not be stepped empty).
  router.Start(Task{4, TaskKind::kImageGeneration, "d", {}}, go);
  finished.clear();
  router.Step(finished);
  EXPECT_EQ(Ids(finished), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(text.steps, 3);
}

TEST(KindRouterTest, RunsOneTaskAtATimeWhenTheTextEngineDoes) {
  RecordingEngine text(DeviceId::kCpu, TaskKind::kTextGeneration);
  RecordingEngine image(DeviceId::kCpu, TaskKind::kImageGeneration);
  // With a text engine that does not declare MaxInFlight, the router takes one task at a time.
  EXPECT_EQ(KindRouter(&text, &image).MaxInFlight(), 1u);
}

TEST(KindRouterTest, RefusesEnginesOfTwoDevices) {
  RecordingEngine text(DeviceId::kCpu, TaskKind::kTextGeneration);
  RecordingEngine image(DeviceId::kDgpu, TaskKind::kImageGeneration);
  // Engines on two devices, or a missing image engine, are refused in the constructor.
  EXPECT_THROW(KindRouter(&text, &image), std::invalid_argument);
  EXPECT_THROW(KindRouter(&text, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace idlewick::backends
