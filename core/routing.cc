/*
 * Chooses a device for a new task by comparing the load figures of up to three eligible
 * candidates. PickDevice dispatches on the candidate count to SecondIsBetter or BestOfThree. Those
 * compare by ExpectedCompletionMs when every compared load has a latency history, and by Score
 * otherwise.
 */
#include "core/routing.h"

namespace idlewick {

double Score(const DeviceLoad& load, const ScoringWeights& weights) noexcept {
  const double backlog = static_cast<double>(load.queue_depth + load.in_flight);
  // Example with all weights 1, utilization 50, backlog 1 and latency 0: 0.5 + 0.5 + 1.0 = 2.0.
  const double u = weights.w1 * (1.0 - load.utilization_pct / 100.0);
  const double q = weights.w2 * (1.0 / (backlog + 1.0));
  const double l = weights.w3 * (1.0 / (load.historical_latency_ms + 1.0));
  return (u + q) + l;
}

double ExpectedCompletionMs(const DeviceLoad& load) noexcept {
  const double backlog = static_cast<double>(load.queue_depth + load.in_flight);
  // Example: a latency of 4 ms with a backlog of 2 gives 4 * 3 = 12 ms.
  return load.historical_latency_ms * (backlog + 1.0);
}

bool SecondIsBetter(const DeviceLoad& first, const DeviceLoad& second,
                    const ScoringWeights& weights) noexcept {
  // If either device lacks a history, both go to Score, so the two measures are never mixed in one
  // comparison.
  if (first.historical_latency_ms > 0.0 && second.historical_latency_ms > 0.0) {
    return ExpectedCompletionMs(second) < ExpectedCompletionMs(first);
  }
  return Score(second, weights) > Score(first, weights);
}

int BestOfThree(const DeviceLoad& cpu, const DeviceLoad& igpu, const DeviceLoad& dgpu,
                const ScoringWeights& weights) noexcept {
  if (cpu.historical_latency_ms > 0.0 && igpu.historical_latency_ms > 0.0 &&
      dgpu.historical_latency_ms > 0.0) {
    const double c0 = ExpectedCompletionMs(cpu);
    const double c1 = ExpectedCompletionMs(igpu);
    const double c2 = ExpectedCompletionMs(dgpu);
    // Strict comparisons keep the earlier device on a tie.
    if (c1 < c0) return c2 < c1 ? 2 : 1;
    return c2 < c0 ? 2 : 0;
  }
  const double s0 = Score(cpu, weights);
  const double s1 = Score(igpu, weights);
  const double s2 = Score(dgpu, weights);
  if (s0 < s1) return s1 < s2 ? 2 : 1;
  return s0 < s2 ? 2 : 0;
}

DeviceId PickDevice(std::span<const Candidate> eligible, const ScoringWeights& weights) noexcept {
  switch (eligible.size()) {
    case 0:
      return DeviceId::kCpu;
    case 1:
      return eligible[0].device;
    case 2:
      return SecondIsBetter(eligible[0].load, eligible[1].load, weights) ? eligible[1].device
                                                                         : eligible[0].device;
    // Only the first three candidates are read; any further ones are ignored.
    default:
      return eligible[BestOfThree(eligible[0].load, eligible[1].load, eligible[2].load, weights)]
          .device;
  }
}

}  // namespace idlewick
