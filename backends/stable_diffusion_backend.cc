#include "backends/stable_diffusion_backend.h"

#include <stable-diffusion.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "backends/model_file.h"

namespace idlewick::backends {
namespace {

using Clock = std::chrono::steady_clock;

// What the library's callbacks tell the thread that is loading a model or
// running a task.
struct Listener {
  std::string errors;          // error messages, "; "-joined, bounded
  std::int32_t rounded_to = 0;  // the size step the library said it rounded to
  bool generating = false;     // progress counts only while an image is made
  Clock::time_point started;
  double first_step_ms = 0.0;  // 0 until the first denoising step is done
  // The task's control while an image is made: between two denoising
  // steps the image waits out a pause of its device there.
  TaskControl* control = nullptr;
};

// The callbacks run on the thread that called into the library (its compute
// threads report nothing), so each listener hears its own thread alone.
thread_local Listener* current_listener = nullptr;

constexpr std::size_t kMaxErrorText = 1000;

// "file.cpp:123 - message\n" -> "message".
std::string MessageOf(const char* text) {
  std::string message(text);
  const std::size_t dash = message.find(" - ");
  if (dash != std::string::npos) message.erase(0, dash + 3);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

void OnLog(sd_log_level_t level, const char* text, void* /*data*/) {
  Listener* listener = current_listener;
  if (listener == nullptr || text == nullptr || level < SD_LOG_WARN) return;
  const std::string message = MessageOf(text);
  // "align generation request up 72x72 to 80x80 (multiple=16)": the size
  // was not one the model takes, and the image will have another.
  const std::size_t multiple = message.find("(multiple=");
  if (message.rfind("align generation request", 0) == 0 && multiple != std::string::npos) {
    listener->rounded_to = std::atoi(message.c_str() + multiple + 10);
    return;
  }
  if (level < SD_LOG_ERROR || listener->errors.size() >= kMaxErrorText) return;
  if (!listener->errors.empty()) listener->errors += "; ";
  listener->errors += message;
  if (listener->errors.size() > kMaxErrorText) {
    listener->errors.resize(kMaxErrorText);
    listener->errors += "...";
  }
}

void OnProgress(int step, int /*steps*/, float /*seconds*/, void* /*data*/) {
  Listener* listener = current_listener;
  if (listener == nullptr || !listener->generating || step < 1) return;
  if (listener->control != nullptr) listener->control->WaitWhilePaused();
  if (listener->first_step_ms > 0.0) return;
  listener->first_step_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - listener->started).count();
}

// The library keeps its callbacks in plain process-wide variables: they are
// set once, before any backend loads a model, and never changed. A worker
// that reads them later was started after its backend's constructor.
void InstallCallbacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    sd_set_log_callback(OnLog, nullptr);
    // Without a callback the library draws a progress bar on stdout.
    sd_set_progress_callback(OnProgress, nullptr);
  });
}

// Makes `listener` the calling thread's for the scope.
class Listening {
 public:
  explicit Listening(Listener& listener) { current_listener = &listener; }
  ~Listening() { current_listener = nullptr; }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
};

std::int32_t HardwareThreads() {
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? static_cast<std::int32_t>(count) : 1;
}

// Where each part goes in the library's parameters.
const char** PartSlot(sd_ctx_params_t& params, const std::string& part) {
  if (part == "model") return &params.model_path;
  if (part == "diffusion_model") return &params.diffusion_model_path;
  if (part == "llm") return &params.llm_path;
  if (part == "clip_l") return &params.clip_l_path;
  if (part == "clip_g") return &params.clip_g_path;
  if (part == "t5xxl") return &params.t5xxl_path;
  if (part == "vae") return &params.vae_path;
  if (part == "taesd") return &params.taesd_path;
  return nullptr;
}

// "llm='a.safetensors', vae='b.safetensors'", for messages.
std::string Describe(const ImageModelParts& parts) {
  std::string text;
  for (const auto& [part, path] : parts) {
    if (!text.empty()) text += ", ";
    text += part + "='" + path + "'";
  }
  return text;
}

TaskResult Rejected(std::uint64_t id, ErrorCode code, std::string message) {
  TaskResult result;
  result.id = id;
  result.status = TaskStatus::kRejected;
  result.error_code = code;
  result.error_message = std::move(message);
  return result;
}

std::string SizeText(std::int32_t width, std::int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// A control that never stops, for Submit.
class NoStop final : public TaskControl {
 public:
  bool StopRequested() const noexcept override { return false; }
  void Emit(std::string_view /*piece*/) override {}
};

}  // namespace

void StableDiffusionBackend::ContextDeleter::operator()(sd_ctx_t* context) const {
  free_sd_ctx(context);
}

StableDiffusionBackend::StableDiffusionBackend(DeviceId device, std::string name,
                                               const ImageModelParts& parts,
                                               ImageSettingsTable* settings,
                                               StableDiffusionOptions options)
    : device_(device), name_(std::move(name)), settings_(settings) {
  if (parts.empty()) throw std::invalid_argument("an image model needs at least one file");
  if (options.threads < 0) throw std::invalid_argument("threads must be >= 0 (0 chooses)");
  sd_ctx_params_t params;
  sd_ctx_params_init(&params);
  for (const auto& [part, path] : parts) {
    const char** slot = PartSlot(params, part);
    if (slot == nullptr) {
      throw std::invalid_argument("unknown image model part '" + part + "': the parts are " +
                                  kImageModelPartNames);
    }
    try {
      CheckReadableFile(path, "a model file");
    } catch (const ModelLoadError& error) {
      throw ModelLoadError("image model part '" + part + "': " + error.what());
    }
    *slot = path.c_str();
  }
  // The default frees the weights after the first image; a second
  // generation on the same context then goes wrong.
  params.free_params_immediately = false;
  params.vae_decode_only = true;
  params.n_threads = options.threads > 0 ? options.threads : HardwareThreads();

  InstallCallbacks();
  Listener listener;
  {
    Listening listening(listener);
    context_.reset(new_sd_ctx(&params));
  }
  const auto fail = [&](const std::string& what) {
    std::string message = "image model (" + Describe(parts) + "): " + what;
    if (!listener.errors.empty()) message += " (stable-diffusion.cpp: " + listener.errors + ")";
    throw ModelLoadError(message);
  };
  if (!context_) fail("stable-diffusion.cpp could not load it");
  if (!sd_ctx_supports_image_generation(context_.get())) {
    fail("the model does not make images");
  }
}

StableDiffusionBackend::~StableDiffusionBackend() = default;

TaskResult StableDiffusionBackend::Submit(const Task& task) {
  NoStop control;
  return Run(task, control);
}

TaskResult StableDiffusionBackend::Run(const Task& task, TaskControl& control) {
  const auto started = Clock::now();
  TaskResult result;
  result.id = task.id;
  try {
    const ImageSettings settings =
        settings_ != nullptr ? settings_->Take(task.id) : ImageSettings{};
    if (task.kind != TaskKind::kImageGeneration) {
      return Rejected(task.id, ErrorCode::kUnsupported,
                      "the stable-diffusion.cpp backend makes images only");
    }
    // The one point at which a cancel or a deadline can still act: once the
    // library has the task, it runs to the end.
    if (control.StopRequested()) {
      result.status = TaskStatus::kOk;
      return result;
    }
    if (auto problem = ValidateImageSettings(settings)) {
      return Rejected(task.id, ErrorCode::kInvalidInput, *problem);
    }
    if (settings.width > kMaxImageSide || settings.height > kMaxImageSide) {
      return Rejected(task.id, ErrorCode::kInvalidInput,
                      "image size " + SizeText(settings.width, settings.height) +
                          " is too large: each side may be at most " +
                          std::to_string(kMaxImageSide) + " pixels");
    }
    if (settings.width % size_step_ != 0 || settings.height % size_step_ != 0) {
      return Rejected(task.id, ErrorCode::kInvalidInput,
                      "image size " + SizeText(settings.width, settings.height) +
                          " does not suit the model: width and height must be "
                          "multiples of " + std::to_string(size_step_));
    }
    if (task.text_input.find('\0') != std::string::npos) {
      return Rejected(task.id, ErrorCode::kInvalidInput, "the prompt holds a NUL character");
    }
    Generate(task, settings, control, result);
  } catch (const std::exception& error) {
    result.status = TaskStatus::kFailed;
    result.error_code = ErrorCode::kDeviceFailed;
    result.error_message = std::string("stable-diffusion.cpp backend: ") + error.what();
  }
  result.latency_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  return result;
}

void StableDiffusionBackend::Generate(const Task& task, const ImageSettings& settings,
                                      TaskControl& control, TaskResult& result) {
  sd_img_gen_params_t params;
  sd_img_gen_params_init(&params);
  params.prompt = task.text_input.c_str();
  params.negative_prompt = settings.negative_prompt.c_str();
  params.width = settings.width;
  params.height = settings.height;
  params.seed = settings.seed;
  params.batch_count = 1;
  params.sample_params.sample_steps = settings.steps;
  params.sample_params.guidance.txt_cfg = settings.cfg_scale;

  Listener listener;
  listener.generating = true;
  listener.started = Clock::now();
  listener.control = &control;
  sd_image_t* images = nullptr;
  {
    Listening listening(listener);
    images = generate_image(context_.get(), &params);
  }
  if (images == nullptr) {
    result.status = TaskStatus::kFailed;
    result.error_code = ErrorCode::kDeviceFailed;
    result.error_message = "stable-diffusion.cpp made no image";
    if (!listener.errors.empty()) result.error_message += ": " + listener.errors;
    return;
  }
  const sd_image_t image = images[0];
  std::free(images);
  std::unique_ptr<std::uint8_t, decltype(&std::free)> pixels(image.data, &std::free);

  if (listener.rounded_to > size_step_) size_step_ = listener.rounded_to;
  if (static_cast<std::int32_t>(image.width) != settings.width ||
      static_cast<std::int32_t>(image.height) != settings.height) {
    result.status = TaskStatus::kRejected;
    result.error_code = ErrorCode::kInvalidInput;
    result.error_message = "image size " + SizeText(settings.width, settings.height) +
                           " does not suit the model: width and height must be multiples of " +
                           std::to_string(size_step_) + " (the model made " +
                           SizeText(static_cast<std::int32_t>(image.width),
                                    static_cast<std::int32_t>(image.height)) +
                           ")";
    return;
  }
  if (pixels == nullptr || image.channel != 3) {
    result.status = TaskStatus::kFailed;
    result.error_code = ErrorCode::kDeviceFailed;
    result.error_message = "stable-diffusion.cpp returned an image with " +
                           std::to_string(image.channel) + " channels instead of 3";
    return;
  }
  const std::size_t count = std::size_t{image.width} * image.height * 3;
  std::vector<float> values(count);
  const std::uint8_t* data = pixels.get();
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(data[i]) / 255.0f;
  result.numeric_output = NumericBuffer(std::move(values));
  result.image_width = image.width;
  result.image_height = image.height;
  result.first_token_latency_ms = listener.first_step_ms;
  result.status = TaskStatus::kOk;
}

void StableDiffusionBackend::Discard(const Task& task) noexcept {
  if (settings_ == nullptr) return;
  try {
    settings_->Take(task.id);
  } catch (...) {
    // Only an allocation failure could land here; the entry then stays.
  }
}

bool StableDiffusionBackend::IsDegraded() const { return degraded_.load(); }

void StableDiffusionBackend::SetDegraded(bool degraded) { degraded_.exchange(degraded); }

bool StableDiffusionBackend::SupportsKind(TaskKind kind) const {
  return kind == TaskKind::kImageGeneration;
}

}  // namespace idlewick::backends
