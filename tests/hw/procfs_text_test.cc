#include "hw/procfs_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace idlewick::procfs {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct ShareCase {
  std::string name;
  CpuTimes before;
  CpuTimes now;
  std::optional<double> expected;
};

class CpuBusyPercentTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(CpuBusyPercentTest, IsAPercentageWithoutOverflow) {
  const ShareCase& c = GetParam();
  const std::optional<double> share = CpuBusyPercent(c.before, c.now);
  ASSERT_EQ(share.has_value(), c.expected.has_value());
  if (share) {
    EXPECT_NEAR(*share, *c.expected, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readings, CpuBusyPercentTest,
    ::testing::Values(
        // user nice system idle iowait irq softirq steal
        ShareCase{"Ordinary", {0, 0, 0, 0, 0, 0, 0, 0}, {10, 0, 10, 70, 10, 0, 0, 0}, 20.0},
        ShareCase{"NoTimePassed", {5, 5, 5, 5, 5, 5, 5, 5}, {5, 5, 5, 5, 5, 5, 5, 5}, std::nullopt},
        // Six busy deltas of 2^64-1 overflowed a 64-bit sum to a tiny figure.
        ShareCase{"BusySumBeyond64Bits", {}, {kMax, kMax, kMax, 0, 0, kMax, kMax, kMax}, 100.0},
        ShareCase{"IdleSumBeyond64Bits", {}, {0, 0, 0, kMax, kMax, 0, 0, 0}, 0.0},
        ShareCase{"BothHalvesHuge", {}, {kMax, 0, 0, kMax, 0, 0, 0, 0}, 50.0},
        // A field stepping back counts as no time, not as a huge delta.
        ShareCase{"IowaitStepsBack", {0, 0, 0, 0, 100, 0, 0, 0}, {50, 0, 0, 50, 0, 0, 0, 0}, 50.0}),
    [](const auto& info) { return info.param.name; });

TEST(ParseCpuLineTest, ReadsFiguresOfTheAggregateLineOnly) {
  CpuTimes times{};
  ASSERT_TRUE(ParseCpuLine("cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1\n", times));
  EXPECT_EQ(times, (CpuTimes{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(ParseCpuLine("cpu 1 2 3 4", times));  // an old kernel's four
  EXPECT_EQ(times, (CpuTimes{1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_FALSE(ParseCpuLine("cpu0 1 2 3 4\n", times));
  EXPECT_FALSE(ParseCpuLine("cpu 1 2 3\n", times));
  EXPECT_FALSE(ParseCpuLine("cpu 1 2 x 4\n", times));
  EXPECT_FALSE(ParseCpuLine("cpu 18446744073709551616 0 0 0\n", times));  // 2^64
}

}  // namespace
}  // namespace idlewick::procfs
