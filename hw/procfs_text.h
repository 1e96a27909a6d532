// The text formats the Linux performance counters read, parsed without any
// file access, so that they can be tested and fuzzed on their own:
//   * the aggregate "cpu" line of /proc/stat;
//   * the fdinfo of a DRM client (/proc/<pid>/fdinfo/<fd> of an open DRM
//     device): "drm-driver", "drm-pdev" (absent for platform devices),
//     "drm-client-id" and, per engine <e>, either "drm-engine-<e>: <n> ns"
//     (busy time) or "drm-cycles-<e>" with "drm-total-cycles-<e>" (busy and
//     total cycles), plus "drm-engine-capacity-<e>" when an engine class has
//     several hardware instances.
//
// Every function takes arbitrary bytes: malformed text yields false or
// nothing, never an error. Thread-safety: pure functions.
#ifndef IDLEWICK_HW_PROCFS_TEXT_H_
#define IDLEWICK_HW_PROCFS_TEXT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace idlewick::procfs {

// user nice system idle iowait irq softirq steal, in clock ticks (guest and
// guest_nice follow on the line but are already counted in user and nice).
using CpuTimes = std::array<std::uint64_t, 8>;

// Parses the first line of `text` when it is the aggregate "cpu" line;
// kernels before 2.6 print only the first four figures (the rest read 0).
bool ParseCpuLine(std::string_view text, CpuTimes& times);

// Share of busy time between two readings, in [0, 100]; nothing when no
// time passed. Each field's delta is clamped at 0 (iowait steps back on some
// kernels) and the sums cannot overflow, whatever the figures.
std::optional<double> CpuBusyPercent(const CpuTimes& before, const CpuTimes& now);

// One DRM client: the open file description of a DRM device.
struct ClientKey {
  std::string driver;
  std::string pdev;  // empty when the device is not a PCI device
  std::uint64_t client_id = 0;
};

// One engine's raw figures at one collection.
struct EngineReading {
  bool cycles = false;  // busy/total are cycles, else ns and clock ns
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  std::uint64_t capacity = 1;
};

// Reads `engine` of `client` from one fdinfo text, timing busy nanoseconds
// against `now_ns`; nothing when the text describes another client (the fd
// was closed and its number reused) or lacks the engine.
std::optional<EngineReading> ReadEngine(std::string_view text, const ClientKey& client,
                                        std::string_view engine, std::uint64_t now_ns);

// Every engine that one fdinfo text reports with usable figures.
struct ClientEngines {
  ClientKey key;
  bool has_client_id = false;
  std::vector<std::string> engines;
};

ClientEngines ParseClient(std::string_view text);

}  // namespace idlewick::procfs

#endif  // IDLEWICK_HW_PROCFS_TEXT_H_
