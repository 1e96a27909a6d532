/*
 * Refuses image settings that no model could take, with the reason, before a task is queued.
 * Whether a given size suits the model is left to the backend.
 */
#include "backends/image_settings.h"

#include <cmath>

namespace idlewick::backends {

std::optional<std::string> ValidateImageSettings(const ImageSettings& settings) {
  if (settings.width < 1 || settings.height < 1) return "width and height must be at least 1";
  // With kMaxImageSteps at 1000, steps of 1001 give "steps must be in [1, 1000]".
  if (settings.steps < 1 || settings.steps > kMaxImageSteps) {
    return "steps must be in [1, " + std::to_string(kMaxImageSteps) + "]";
  }
  if (!std::isfinite(settings.cfg_scale) || settings.cfg_scale < 0.0f) {
    return "cfg_scale must be a finite number >= 0";
  }
  if (settings.negative_prompt.find('\0') != std::string::npos) {
    return "negative_prompt must not hold a NUL character";
  }
  return std::nullopt;
}

}  // namespace idlewick::backends
