// The Windows counter layer over the machine's real Performance Data Helper,
// and the counter source on top of it. Only what holds on every PDH is
// asserted: counter values and the set of GPU engines depend on the
// machine, and some PDH builds (wine's) have no GPU Engine object or
// wildcard expansion at all. The source's policy is tested over a scripted
// layer in pdh_utilization_source_test.cc.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "hw/pdh_utilization_source.h"
#include "hw/perf_counters.h"

namespace idlewick {
namespace {

// Rates need two collections some time apart; PDH refuses a value until
// then (wine's answers at once). Bounded generously for a loaded machine.
constexpr auto kCollectionGap = std::chrono::milliseconds(100);
constexpr int kMaxCollections = 50;

// Whether the GPU wildcard lists any 3D engine now. False also when PDH
// cannot expand it, which is what the source sees too.
bool Any3DEngineListed() {
  auto counters = MakePlatformPerfCounters();
  std::uint32_t length = 0;
  if (counters->ExpandWildCardPath(kGpuEngineWildcardPath, nullptr,
                                   &length) != kPerfMoreData) {
    return false;
  }
  std::u16string list(length, u'\0');
  if (counters->ExpandWildCardPath(kGpuEngineWildcardPath, list.data(),
                                   &length) != kPerfSuccess) {
    return false;
  }
  return list.find(u"engtype_3D") != std::u16string::npos;
}

class PdhPerfCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(counters_->OpenQuery(&query_), kPerfSuccess);
    ASSERT_NE(query_, PerfQueryHandle{});
  }
  void TearDown() override {
    if (query_ != PerfQueryHandle{}) {
      EXPECT_EQ(counters_->CloseQuery(query_), kPerfSuccess);
    }
  }

  std::unique_ptr<PerfCounters> counters_ = MakePlatformPerfCounters();
  PerfQueryHandle query_{};
};

TEST_F(PdhPerfCountersTest, ProcessorTotalReadsAPercentageFromCollections) {
  // The path handed over is a view into a longer text: the layer must end
  // it itself before PDH sees it.
  const std::u16string padded =
      std::u16string(kProcessorTotalPath) + u"(_Garbage)";
  const std::u16string_view path =
      std::u16string_view(padded).substr(0, kProcessorTotalPath.size());
  PerfCounterHandle cpu{};
  ASSERT_EQ(counters_->AddEnglishCounter(query_, path, &cpu), kPerfSuccess);
  ASSERT_NE(cpu, PerfCounterHandle{});

  ASSERT_EQ(counters_->CollectQueryData(query_), kPerfSuccess);
  double value = -1.0;
  PerfStatus status = kPerfInvalidData;
  for (int i = 1; i < kMaxCollections && status != kPerfSuccess; ++i) {
    std::this_thread::sleep_for(kCollectionGap);
    ASSERT_EQ(counters_->CollectQueryData(query_), kPerfSuccess);
    status = counters_->GetFormattedDouble(cpu, &value);
  }
  ASSERT_EQ(status, kPerfSuccess);
  EXPECT_GE(value, 0.0);
  EXPECT_LE(value, 100.0);
}

TEST_F(PdhPerfCountersTest, UnknownCounterIsRefusedWithPdhsOwnError) {
  PerfCounterHandle counter{12345};
  const PerfStatus status = counters_->AddEnglishCounter(
      query_, u"\\Idlewick No Such Object(_Total)\\Nothing", &counter);
  // PDH's "counter/object not found" errors are 0xC0000Bxx; a code that
  // lost its high bits to the signed status type would not match.
  EXPECT_EQ(status & 0xFFFFF000u, 0xC0000000u) << std::hex << status;
  EXPECT_EQ(counter, PerfCounterHandle{12345});
}

TEST_F(PdhPerfCountersTest, GpuWildcardExpansionAnswersWithoutCrashing) {
  std::uint32_t length = 0;
  const PerfStatus status =
      counters_->ExpandWildCardPath(kGpuEngineWildcardPath, nullptr, &length);
  if (status == kPerfMoreData) {
    EXPECT_GT(length, 0u);
  } else {
    // No GPU Engine object, or no expansion: a plain refusal, length kept.
    EXPECT_NE(status, kPerfSuccess);
    EXPECT_EQ(length, 0u);
  }
}

TEST(PdhSourceOnPdhTest, ReadsTheProcessorAndZeroIgpuWithoutEngines) {
  const bool engines_3d = Any3DEngineListed();
  PdhUtilizationSource source;
  UtilizationSample out;
  bool ok = false;
  for (int i = 0; i < kMaxCollections && !ok; ++i) {
    if (i > 0) std::this_thread::sleep_for(kCollectionGap);
    ok = source.Sample(out);
  }
  ASSERT_TRUE(ok) << "no reading from " << kMaxCollections << " collections";
  EXPECT_TRUE(out.valid);
  EXPECT_GE(out.cpu_pct, 0.0);
  EXPECT_LE(out.cpu_pct, 100.0);
  if (engines_3d) {
    EXPECT_GE(out.igpu_pct, 0.0);
    EXPECT_LE(out.igpu_pct, 100.0);
  } else {
    EXPECT_EQ(out.igpu_pct, 0.0);
  }
}

}  // namespace
}  // namespace idlewick
