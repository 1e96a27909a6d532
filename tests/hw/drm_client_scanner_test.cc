// How soon the DRM-client scanner finds a client, on a fixture tree: at once
// while a process is young, and at the latest by the next full scan once
// the process has settled or when a descriptor number that was a plain file
// is reused for a client.
#include "hw/drm_client_scanner.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tests/hw/proc_fixture.h"

namespace idlewick {
namespace {

using testing::DrmFdinfo;
using testing::kIgpuPdev;
using testing::ProcFixture;

constexpr int kPid = 100;
constexpr char kPlain[] = "pos:\t0\nflags:\t02\nmnt_id:\t1\nino:\t2\n";

struct LateClientCase {
  std::string name;
  int opened_after_scan;  // the client appears once this many scans ran
  int fd;                 // descriptors 0..4 are plain files from the start
  int found_at_scan;      // the first scan that must list it
};

void PrintTo(const LateClientCase& c, std::ostream* os) { *os << c.name; }

class LateClientTest : public ::testing::TestWithParam<LateClientCase> {};

TEST_P(LateClientTest, FoundNoLaterThanItsBound) {
  const LateClientCase& c = GetParam();
  ProcFixture proc;
  for (int fd = 0; fd < 5; ++fd) proc.WriteFdinfo(kPid, fd, kPlain);
  DrmClientScanner scanner(proc.root(), proc.dri_root());
  int first_found = 0;
  for (int scan = 1; scan <= 2 * DrmClientScanner::kFullScanEvery && first_found == 0;
       ++scan) {
    if (scan == c.opened_after_scan + 1) {
      proc.WriteFdinfo(kPid, c.fd, DrmFdinfo("i915", kIgpuPdev, 7, "drm-engine-render:\t1 ns\n"));
    }
    const std::optional<DrmEngines> found = scanner.Scan();
    ASSERT_TRUE(found.has_value());
    if (!found->empty()) first_found = scan;
  }
  EXPECT_EQ(first_found, c.found_at_scan);
}

constexpr int kYoung = DrmClientScanner::kYoungScans;
constexpr int kFull = DrmClientScanner::kFullScanEvery;

INSTANTIATE_TEST_SUITE_P(
    Cadence, LateClientTest,
    ::testing::Values(
        LateClientCase{"NewDescriptorOfAYoungProcess", 1, 7, 2},
        LateClientCase{"NewDescriptorInTheLastYoungScan", kYoung - 1, 7, kYoung},
        // Settled: its descriptors are listed again only by a full scan.
        LateClientCase{"NewDescriptorOfASettledProcess", kYoung, 7, kFull + 1},
        // Known as a plain file: its fdinfo is not read again until then.
        LateClientCase{"ReusedPlainDescriptor", 1, 3, kFull + 1}),
    [](const auto& info) { return info.param.name; });

// A settled process's descriptors are not listed, but its known clients are
// read at every scan: one that closes drops out at once.
TEST(DrmClientScannerTest, SettledProcessLosesAClosedClientAtTheNextScan) {
  ProcFixture proc;
  for (int fd = 0; fd < 5; ++fd) proc.WriteFdinfo(kPid, fd, kPlain);
  proc.WriteFdinfo(kPid, 7, DrmFdinfo("i915", kIgpuPdev, 7, "drm-engine-render:\t1 ns\n"));
  DrmClientScanner scanner(proc.root(), proc.dri_root());
  for (int scan = 1; scan <= kYoung + 1; ++scan) {
    const std::optional<DrmEngines> found = scanner.Scan();
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u) << "scan " << scan;
  }
  proc.Remove(std::to_string(kPid) + "/fdinfo/7");
  const std::optional<DrmEngines> found = scanner.Scan();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace idlewick
