// Fuzzes the /proc/stat "cpu" line parser and the busy share computed from
// two readings. The input is two texts separated by the first NUL byte.
//
// Beyond memory safety: a share, when there is one, is a number in [0, 100]
// whatever figures the lines carry.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hw/procfs_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view first = input.substr(0, split);
  const std::string_view second =
      split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
  idlewick::procfs::CpuTimes before{}, now{};
  const bool parsed_first = idlewick::procfs::ParseCpuLine(first, before);
  const bool parsed_second = idlewick::procfs::ParseCpuLine(second, now);
  if (!parsed_first || !parsed_second) return 0;
  if (const auto share = idlewick::procfs::CpuBusyPercent(before, now)) {
    if (!(*share >= 0.0 && *share <= 100.0) || std::isnan(*share)) __builtin_trap();
  }
  return 0;
}
