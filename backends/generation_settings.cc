#include "backends/generation_settings.h"

#include <cmath>

namespace idlewick::backends {

std::optional<std::string> ValidateGenerationSettings(const GenerationSettings& settings) {
  if (settings.max_new_tokens < 1) return "max_new_tokens must be at least 1";
  if (!std::isfinite(settings.temperature) || settings.temperature < 0.0f) {
    return "temperature must be a finite number >= 0 (0 means greedy)";
  }
  if (settings.top_k < 0) return "top_k must be >= 0 (0 disables top-k filtering)";
  if (!(settings.top_p > 0.0f && settings.top_p <= 1.0f)) {
    return "top_p must be in (0, 1]";
  }
  // llama.cpp reads the grammar as a C string: a NUL would cut it short.
  if (settings.grammar.find('\0') != std::string::npos) {
    return "grammar must not hold a NUL character";
  }
  return std::nullopt;
}

}  // namespace idlewick::backends
