// How an image-generation task is made, and the per-scheduler table that
// carries those settings to the worker that serves the task
// (task_settings_table.h), beside the generation settings of text tasks.
#ifndef IDLEWICK_BACKENDS_IMAGE_SETTINGS_H_
#define IDLEWICK_BACKENDS_IMAGE_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "backends/task_settings_table.h"

namespace idlewick::backends {

struct ImageSettings {
  // Size of the image in pixels. Whether a model can make a given size is
  // the backend's to check when the task runs.
  std::int32_t width = 512;
  std::int32_t height = 512;
  // Denoising steps.
  std::int32_t steps = 20;
  // Classifier-free guidance scale; 1 makes one model pass per step instead
  // of two (the negative prompt is then unused).
  float cfg_scale = 7.0f;
  // The same seed with the same model, prompt and settings gives the same
  // pixels.
  std::uint32_t seed = 0;
  std::string negative_prompt;
};

// The most steps one task may ask for: a running generation cannot be
// stopped, so a task's length is bounded up front.
inline constexpr std::int32_t kMaxImageSteps = 1000;

// Empty when the settings could suit some model, otherwise why not (for a
// ValueError at enqueue).
std::optional<std::string> ValidateImageSettings(const ImageSettings& settings);

using ImageSettingsTable = TaskSettingsTable<ImageSettings>;

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_IMAGE_SETTINGS_H_
