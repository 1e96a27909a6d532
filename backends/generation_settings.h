// How a text-generation task is decoded, and the per-scheduler table that
// carries those settings to the worker that serves the task
// (task_settings_table.h).
#ifndef IDLEWICK_BACKENDS_GENERATION_SETTINGS_H_
#define IDLEWICK_BACKENDS_GENERATION_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "backends/task_settings_table.h"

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
  // GBNF grammar text (llama.cpp's grammar format; its start rule is
  // "root") that every generated token must keep the text within; empty for
  // none. A grammar llama.cpp cannot parse fails the task when it starts.
  std::string grammar;
};

// Empty when the settings are usable, otherwise why not (for a ValueError).
std::optional<std::string> ValidateGenerationSettings(const GenerationSettings& settings);

using GenerationSettingsTable = TaskSettingsTable<GenerationSettings>;

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_GENERATION_SETTINGS_H_
