// How a text-generation task is decoded, and the per-scheduler table that
// carries settings from the enqueueing thread to the device worker that
// serves the task, so that the task record itself stays as it is.
//
// Threads: GenerationSettingsTable may be used from any thread; one mutex
// guards both the defaults and the per-task entries, and is never held while
// anything else is called.
#ifndef IDLEWICK_BACKENDS_GENERATION_SETTINGS_H_
#define IDLEWICK_BACKENDS_GENERATION_SETTINGS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace idlewick::backends {

struct GenerationSettings {
  // Upper bound on generated tokens; generation also stops at the model's
  // end-of-generation token.
  std::int32_t max_new_tokens = 64;
  // 0 selects greedy decoding (deterministic); above 0, sampling with this
  // temperature after top-k and top-p filtering, seeded by `seed`.
  float temperature = 0.0f;
  std::int32_t top_k = 40;
  float top_p = 0.95f;
  std::uint32_t seed = 0;
  // The conversation the task continues; empty for none. A backend that
  // keeps conversation state decodes only what follows the part of the
  // prompt the session's state already holds, so a session's prompts should
  // each extend the last one (the earlier turns, then the new one).
  std::string session;
};

// Empty when the settings are usable, otherwise why not (for a ValueError).
std::optional<std::string> ValidateGenerationSettings(const GenerationSettings& settings);

class GenerationSettingsTable {
 public:
  GenerationSettings Defaults() const;
  void SetDefaults(const GenerationSettings& settings);

  // Settings for one task, taking precedence over the defaults when the task
  // is served. Put before the task is enqueued.
  void Put(std::uint64_t task_id, const GenerationSettings& settings);
  // The task's own settings (removing them), or the current defaults.
  GenerationSettings Take(std::uint64_t task_id);

 private:
  mutable std::mutex mutex_;  // guards defaults_ and per_task_
  GenerationSettings defaults_;
  std::unordered_map<std::uint64_t, GenerationSettings> per_task_;
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_GENERATION_SETTINGS_H_
