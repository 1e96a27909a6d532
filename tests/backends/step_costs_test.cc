#include "backends/step_costs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace idlewick::backends {
namespace {

TEST(StepCostsTest, NothingIsKnownBeforeItIsMeasured) {
  StepCosts costs(4);
  EXPECT_FALSE(costs.PromptTokensFor(1, 20.0).has_value());
  costs.Record(1, 0, 5.0);
  ASSERT_TRUE(costs.StepAloneMs(1).has_value());
  EXPECT_DOUBLE_EQ(*costs.StepAloneMs(1), 5.0);
  EXPECT_FALSE(costs.StepAloneMs(2).has_value());
  EXPECT_FALSE(costs.PromptTokensFor(1, 20.0).has_value()) << "no prompt token timed yet";
  costs.Record(0, 10, 20.0);
  ASSERT_TRUE(costs.PromptTokensFor(1, 20.0).has_value());
  EXPECT_DOUBLE_EQ(*costs.PromptTokensFor(1, 20.0), 7.5);  // 15 ms at 2 ms a token
  EXPECT_DOUBLE_EQ(*costs.PromptTokensFor(1, 3.0), 0.0);   // shorter than the step alone
  EXPECT_FALSE(costs.PromptTokensFor(2, 20.0).has_value());
  costs.Record(9, 0, 50.0);  // beyond the table: ignored
  EXPECT_FALSE(costs.StepAloneMs(9).has_value());
}

// A device whose step costs a fixed part and a part per token, sampled or
// prompt alike, where the first few tokens of a step cost more each than
// the rest (a processor reads the weights once for all the step's tokens).
struct Device {
  double fixed_ms;
  double token_ms;
  double first_tokens_ms;  // extra for each of the first four tokens
  double Step(std::size_t sampling, std::size_t prompt, double growth) const {
    const double tokens = static_cast<double>(sampling + prompt);
    return growth * (fixed_ms + token_ms * tokens + first_tokens_ms * std::min(tokens, 4.0));
  }
};

// The chunk a backend would size: a step of 2.25 steps alone, or 20 ms.
double TargetMs(double alone_ms) { return std::max(2.25 * alone_ms, 20.0); }

// The largest chunk whose step the device keeps within that target.
std::size_t RightChunk(const Device& device, std::size_t sampling, double growth) {
  const double target = TargetMs(device.Step(sampling, 0, growth));
  std::size_t chunk = 1;
  while (device.Step(sampling, chunk + 1, growth) <= target) ++chunk;
  return chunk;
}

struct Schedule {
  const char* name;
  Device device;
  // Sampling generations while each newcomer's 200-token prompt is read.
  std::vector<std::size_t> sampling;
  // How much slower every step is once the newcomers come than when the
  // first task ran: the cells they attend to have grown.
  double growth;
};

class StepCostsScheduleTest : public testing::TestWithParam<Schedule> {};

// Steps as a backend runs them: while a prompt is read every step carries
// a chunk sized by the estimate, and a step of a count not yet measured
// alone runs alone first. The chunks must stay near the right size as the
// count changes, not shrink to a token or two.
TEST_P(StepCostsScheduleTest, ChunksStayNearTheRightSize) {
  const Schedule& schedule = GetParam();
  const Device& device = schedule.device;
  StepCosts costs(8);
  // A first task read alone and sampled alone for a while, with few cells.
  costs.Record(0, 47, device.Step(0, 47, 1.0));
  for (int i = 0; i < 8; ++i) costs.Record(1, 0, device.Step(1, 0, 1.0));

  for (const std::size_t sampling : schedule.sampling) {
    const double growth = schedule.growth;
    if (!costs.StepAloneMs(sampling)) costs.Record(sampling, 0, device.Step(sampling, 0, growth));
    std::size_t left = 200;
    std::size_t steps = 0;
    while (left > 0) {
      const std::optional<double> chunk =
          costs.PromptTokensFor(sampling, TargetMs(*costs.StepAloneMs(sampling)));
      ASSERT_TRUE(chunk.has_value());
      const auto take = std::min<std::size_t>(left, std::max<std::size_t>(1, *chunk));
      costs.Record(sampling, take, device.Step(sampling, take, growth));
      left -= take;
      ++steps;
    }
    const auto right = static_cast<double>(RightChunk(device, sampling, growth));
    const double estimated =
        *costs.PromptTokensFor(sampling, TargetMs(*costs.StepAloneMs(sampling)));
    EXPECT_NEAR(estimated, right, 0.3 * right + 1.0) << sampling << " sampling";
    EXPECT_LE(static_cast<double>(steps), 1.5 * 200.0 / right + 2.0)
        << sampling << " sampling: the prompt was read in chunks far below the right size";
    for (int i = 0; i < 4; ++i) costs.Record(sampling, 0, device.Step(sampling, 0, growth));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, StepCostsScheduleTest,
    testing::Values(
        // Compute-bound, as a small model on two cores: one generation's
        // step is a third of three generations' step.
        Schedule{"processor_more_sampling", {1.0, 2.8, 2.5}, {3, 3, 1, 4, 2}, 1.0},
        Schedule{"processor_cells_grown", {1.0, 2.8, 2.5}, {1, 3, 1}, 1.4},
        Schedule{"processor_fewer_sampling", {1.0, 2.8, 2.5}, {4, 1, 1, 3}, 1.2},
        // Memory-bound: the pass over the weights dominates.
        Schedule{"weights_bound", {15.0, 0.4, 0.3}, {3, 1, 4}, 1.1}),
    [](const testing::TestParamInfo<Schedule>& info) { return info.param.name; });

}  // namespace
}  // namespace idlewick::backends
