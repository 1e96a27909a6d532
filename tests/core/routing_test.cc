/*
 * Checks the pure routing functions through tables of hand-worked cases. Score and
 * ExpectedCompletionMs are checked on single loads, SecondIsBetter on pairs, BestOfThree on cpu,
 * igpu and dgpu loads, and PickDevice on lists of candidates. The cases fix two rules. A tie stays
 * with the earlier device. The comparison uses expected completion time when both loads carry a
 * latency history, and scores otherwise.
 */
#include "core/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace idlewick {
namespace {

// Value-initialized default weights. The expected scores below fit them as 0.5 on (1 −
// utilization/100), 0.3 on 1/(1 + queued + in flight) and 0.2 on 1/(1 + latency).
constexpr ScoringWeights kDefaults{};

// Arguments follow DeviceLoad's field order: utilization in percent, queued tasks, latency history
// in ms, then tasks in flight, which most cases leave at zero.
DeviceLoad Load(double utilization, std::uint64_t queued, double latency,
                std::uint64_t in_flight = 0) {
  return DeviceLoad{utilization, queued, latency, in_flight};
}

// One row per load: the expected score under its weights, and the expected completion time, which
// needs no weights.
struct ScoreCase {
  std::string name;
  DeviceLoad load;
  ScoringWeights weights;
  double score;
  double expected_ms;
};

class ScoreTest : public ::testing::TestWithParam<ScoreCase> {};

// Both checks allow 1e-12 because the expected values are sums of fractions such as 0.3 / 5 that
// may round differently from the code's arithmetic.
TEST_P(ScoreTest, MatchesTheFormula) {
  const ScoreCase& c = GetParam();
  EXPECT_NEAR(Score(c.load, c.weights), c.score, 1e-12);
  EXPECT_NEAR(ExpectedCompletionMs(c.load), c.expected_ms, 1e-12);
}

// Worked example: Load(0, 4, 10) scores 0.5 × 1 + 0.3 / (1 + 4) + 0.2 / (1 + 10) and completes in
// 10 × (4 + 1) = 50 ms. The last two cases show that utilization over 100 and negative weights
// enter the formula unchecked.
INSTANTIATE_TEST_SUITE_P(
    Examples, ScoreTest,
    ::testing::Values(
        ScoreCase{"Busy80Idle", Load(80, 0, 0), kDefaults, 0.6, 0.0},
        ScoreCase{"Light20Backlog1", Load(20, 1, 0), kDefaults, 0.75, 0.0},
        ScoreCase{"IdleEmpty", Load(0, 0, 0), kDefaults, 1.0, 0.0},
        ScoreCase{"InFlightCountsAsBacklog", Load(20, 0, 0, 1), kDefaults, 0.75, 0.0},
        ScoreCase{"HistoryLowersL", Load(0, 0, 4), kDefaults, 0.5 + 0.3 + 0.04, 4.0},
        ScoreCase{"ExpectedScalesWithBacklog", Load(0, 4, 10), kDefaults,
                  0.5 + 0.3 / 5 + 0.2 / 11, 50.0},
        ScoreCase{"OverFullUtilizationIsNotClamped", Load(150, 0, 0), kDefaults,
                  -0.25 + 0.3 + 0.2, 0.0},
        ScoreCase{"WeightsAreTakenAsGiven", Load(50, 1, 1), ScoringWeights{2, -1, 0},
                  1.0 - 0.5, 2.0}),
    [](const auto& info) { return info.param.name; });

// A pair of loads and whether the second should be preferred.
struct PairCase {
  std::string name;
  DeviceLoad first;
  DeviceLoad second;
  bool second_wins;
};

class SecondIsBetterTest : public ::testing::TestWithParam<PairCase> {};

// Only a strict improvement moves the choice to the second load; an equal result keeps the first.
TEST_P(SecondIsBetterTest, PicksTheStrictlyBetterDevice) {
  const PairCase& c = GetParam();
  EXPECT_EQ(SecondIsBetter(c.first, c.second, kDefaults), c.second_wins);
}

// In ScoreWinsByUtilization neither load has history, so both expected times are 0. The scores,
// 0.2 + 0.3 + 0.2 = 0.7 against 0.45 + 0.3 + 0.2 = 0.95, decide it for the second.
INSTANTIATE_TEST_SUITE_P(
    Examples, SecondIsBetterTest,
    ::testing::Values(
        // Both 0.75: a tie stays with the first.
        PairCase{"ScoreTieGoesToFirst", Load(50, 0, 0), Load(10, 2, 0), false},
        PairCase{"ScoreWinsByUtilization", Load(60, 0, 0), Load(10, 0, 0), true},
        // 50 ms against 40 ms: the slower device wins on backlog.
        PairCase{"ExpectedCompletionWins", Load(0, 4, 10), Load(0, 1, 20), true},
        PairCase{"ExpectedTieGoesToFirst", Load(0, 1, 10), Load(0, 0, 20), false},
        // With history on both, utilization no longer matters.
        PairCase{"UtilizationIgnoredWithHistory", Load(0, 0, 5), Load(99, 0, 4), true},
        // Only the second has history: compared by score, and its L shrinks.
        PairCase{"MixedHistoryUsesScore", Load(0, 0, 0), Load(0, 0, 1), false},
        PairCase{"MixedHistoryFirstHasIt", Load(0, 0, 1), Load(0, 0, 0), true}),
    [](const auto& info) { return info.param.name; });

// Three loads passed in cpu, igpu, dgpu order, and the index expected to win.
struct TripleCase {
  std::string name;
  DeviceLoad cpu, igpu, dgpu;
  int winner;
};

class BestOfThreeTest : public ::testing::TestWithParam<TripleCase> {};

// BestOfThree returns a position, 0 to 2, in the order the loads are passed.
TEST_P(BestOfThreeTest, PicksTheBestWithTiesToTheEarlierDevice) {
  const TripleCase& c = GetParam();
  EXPECT_EQ(BestOfThree(c.cpu, c.igpu, c.dgpu, kDefaults), c.winner);
}

// ExpectedIgpu traced: cpu 10 × 5 = 50 ms, igpu 20 × 2 = 40 ms and dgpu 45 ms give index 1; at
// dgpu 30 ms the next case gives index 2. In the mixed case dgpu's empty load scores 1.0 against
// 0.9 and 0.5 + 0.03 + 0.1 = 0.63.
INSTANTIATE_TEST_SUITE_P(
    Examples, BestOfThreeTest,
    ::testing::Values(
        TripleCase{"WorkedExampleDgpu", Load(80, 0, 0), Load(20, 1, 0), Load(0, 0, 0), 2},
        TripleCase{"AllEqualCpu", Load(10, 1, 0), Load(10, 1, 0), Load(10, 1, 0), 0},
        TripleCase{"IgpuBestByScore", Load(50, 0, 0), Load(0, 0, 0), Load(50, 0, 0), 1},
        TripleCase{"IgpuDgpuTieGoesToIgpu", Load(90, 0, 0), Load(0, 0, 0), Load(0, 0, 0), 1},
        TripleCase{"CpuDgpuTieGoesToCpu", Load(0, 0, 0), Load(50, 0, 0), Load(0, 0, 0), 0},
        TripleCase{"ExpectedCpu", Load(0, 0, 5), Load(0, 0, 6), Load(0, 0, 7), 0},
        TripleCase{"ExpectedIgpu", Load(0, 4, 10), Load(0, 1, 20), Load(0, 0, 45), 1},
        TripleCase{"ExpectedDgpu", Load(0, 4, 10), Load(0, 1, 20), Load(0, 0, 30), 2},
        TripleCase{"ExpectedTieGoesToCpu", Load(0, 1, 10), Load(0, 0, 20), Load(0, 3, 5), 0},
        // One device without history switches all three to scores.
        TripleCase{"MixedHistoryUsesScore", Load(0, 0, 1), Load(0, 9, 1), Load(0, 0, 0), 2}),
    [](const auto& info) { return info.param.name; });

// PickDevice maps the candidates back to their devices: the winner's index
// among those eligible, not its slot.
struct PickCase {
  std::string name;
  // Order matters: ties go to the earlier entry.
  std::vector<Candidate> eligible;
  DeviceId picked;
};

class PickDeviceTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickDeviceTest, PicksAmongTheEligible) {
  const PickCase& c = GetParam();
  // The result is the DeviceId carried by the winning entry, not a position.
  EXPECT_EQ(PickDevice(c.eligible, kDefaults), c.picked);
}

constexpr DeviceId kCpu = DeviceId::kCpu;
constexpr DeviceId kIgpu = DeviceId::kIgpu;
constexpr DeviceId kDgpu = DeviceId::kDgpu;

// ThreeWorkedExample scores 0.6, 0.75 and 1.0, so dgpu wins. In TwoTieGoesToFirst equal loads
// leave the first entry, igpu, in place.
INSTANTIATE_TEST_SUITE_P(
    Examples, PickDeviceTest,
    ::testing::Values(
        PickCase{"NoneMeansCpu", {}, kCpu},
        // A lone device wins however loaded it is.
        PickCase{"OnlyOne", {{kDgpu, Load(100, 50, 0)}}, kDgpu},
        PickCase{"TwoSecondBetter", {{kIgpu, Load(90, 0, 0)}, {kDgpu, Load(0, 0, 0)}}, kDgpu},
        PickCase{"TwoTieGoesToFirst", {{kIgpu, Load(10, 1, 0)}, {kDgpu, Load(10, 1, 0)}}, kIgpu},
        PickCase{"ThreeWorkedExample",
                 {{kCpu, Load(80, 0, 0)}, {kIgpu, Load(20, 1, 0)}, {kDgpu, Load(0, 0, 0)}},
                 kDgpu}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace idlewick
