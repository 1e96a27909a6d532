#include "backends/step_costs.h"

#include <algorithm>

namespace idlewick::backends {
namespace {

// Each step moves an estimate a quarter of the way to what it measured: a
// step's time wanders with the cells its tokens attend to and with the
// machine's other work.
void Smooth(double& average, double sample) {
  average = average == 0.0 ? sample : average + 0.25 * (sample - average);
}

}  // namespace

StepCosts::StepCosts(std::size_t max_sampling) : alone_ms_(max_sampling + 1, 0.0) {}

void StepCosts::Record(std::size_t sampling, std::size_t prompt_tokens, double ms) {
  if (sampling >= alone_ms_.size() || (sampling == 0 && prompt_tokens == 0)) return;
  const auto tokens = static_cast<double>(prompt_tokens);
  if (prompt_tokens == 0) {
    Smooth(alone_ms_[sampling], ms);
  } else if (sampling == 0) {
    // A prompt read alone: its fixed cost shared out, an upper bound, good
    // enough to begin with.
    if (prompt_token_ms_ == 0.0) prompt_token_ms_ = ms / tokens;
  } else if (alone_ms_[sampling] > 0.0 && ms > alone_ms_[sampling]) {
    Smooth(prompt_token_ms_, (ms - alone_ms_[sampling]) / tokens);
  }
}

std::optional<double> StepCosts::StepAloneMs(std::size_t sampling) const {
  if (sampling >= alone_ms_.size() || alone_ms_[sampling] == 0.0) return std::nullopt;
  return alone_ms_[sampling];
}

std::optional<double> StepCosts::PromptTokensFor(std::size_t sampling, double step_ms) const {
  const std::optional<double> alone = StepAloneMs(sampling);
  if (!alone || prompt_token_ms_ == 0.0) return std::nullopt;
  return std::max(0.0, step_ms - *alone) / prompt_token_ms_;
}

}  // namespace idlewick::backends
