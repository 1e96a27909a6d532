// What a generation step costs on one device, learnt from the steps it
// decodes: how long a step of N sampling generations takes alone, and what
// each prompt token read beside them adds.
//
// On a processor a step's time grows with every token in it, a sampled one
// included: one generation's step may take a quarter of four generations'.
// So the time of a step alone is kept for each number of sampling
// generations, and a step that also read prompt tokens is measured against
// the step alone with as many. Measured against the step of fewer, their
// difference would count as prompt cost, the chunks sized by it would
// shrink, and with a prompt in every step no step alone would correct it:
// the prompt would end up read a token a step.
//
// Not thread-safe: owned and used by the one thread that decodes.
#ifndef IDLEWICK_BACKENDS_STEP_COSTS_H_
#define IDLEWICK_BACKENDS_STEP_COSTS_H_

#include <cstddef>
#include <optional>
#include <vector>

namespace idlewick::backends {

class StepCosts {
 public:
  // Steps of up to `max_sampling` sampling generations.
  explicit StepCosts(std::size_t max_sampling);

  // A step that decoded the next tokens of `sampling` generations and
  // `prompt_tokens` prompt tokens in `ms`.
  void Record(std::size_t sampling, std::size_t prompt_tokens, double ms);

  // How long a step of `sampling` generations alone takes; none until
  // measured.
  std::optional<double> StepAloneMs(std::size_t sampling) const;

  // Prompt tokens that make a step beside `sampling` generations last
  // `step_ms`; none until both costs are measured.
  std::optional<double> PromptTokensFor(std::size_t sampling, double step_ms) const;

 private:
  std::vector<double> alone_ms_;  // by number of sampling generations; 0 unknown
  double prompt_token_ms_ = 0.0;  // 0 unknown
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_STEP_COSTS_H_
