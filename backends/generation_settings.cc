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
  return std::nullopt;
}

GenerationSettings GenerationSettingsTable::Defaults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return defaults_;
}

void GenerationSettingsTable::SetDefaults(const GenerationSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaults_ = settings;
}

void GenerationSettingsTable::Put(std::uint64_t task_id, const GenerationSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  per_task_[task_id] = settings;
}

GenerationSettings GenerationSettingsTable::Take(std::uint64_t task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = per_task_.find(task_id);
  if (found == per_task_.end()) return defaults_;
  GenerationSettings settings = found->second;
  per_task_.erase(found);
  return settings;
}

}  // namespace idlewick::backends
