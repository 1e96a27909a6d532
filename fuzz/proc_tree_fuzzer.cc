// Fuzzes the processor and GPU-engine source end to end on a generated proc
// tree: /stat and a few /<pid>/fdinfo/<fd> files of DRM clients, each file
// written twice, before and after the second sample.
//
// Input: records separated by the byte 0x01. Record 0 and 1 are /stat at
// the first and the second sample; then pairs of records are the first and
// second text of one fdinfo file each, for up to four files.
//
// Beyond memory safety: every reading is a percentage in [0, 100].
#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hw/pdh_utilization_source.h"
#include "hw/perf_counters.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFiles = 4;

// One tree per process, emptied before each input.
const fs::path& Root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "idlewick-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    return fs::path(pattern);
  }();
  return root;
}

void Write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool IsPercent(double value) { return !std::isnan(value) && value >= 0.0 && value <= 100.0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> records;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (records.size() < 2 + 2 * kMaxFiles) {
    const std::size_t end = input.find('\x01');
    records.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  records.resize(2 + 2 * kMaxFiles);

  const fs::path& root = Root();
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(root, ignored)) fs::remove_all(entry, ignored);
  Write(root / "dev-dri" / "renderD128", "");
  const auto fdinfo = [&](std::size_t i) {
    return root / std::to_string(100 + i / 2) / "fdinfo" / std::to_string(3 + i % 2);
  };
  const auto write_round = [&](std::size_t round) {
    Write(root / "stat", records[round]);
    for (std::size_t i = 0; i < kMaxFiles; ++i) Write(fdinfo(i), records[2 + 2 * i + round]);
  };

  write_round(0);
  std::int64_t now_ns = 1'000'000'000;
  auto counters = idlewick::MakePlatformPerfCounters(
      root.string(), [&now_ns] { return now_ns += 100'000'000; }, (root / "dev-dri").string());
  idlewick::PdhUtilizationSource source(std::move(counters));
  idlewick::UtilizationSample sample{};
  source.Sample(sample);
  write_round(1);
  for (int i = 0; i < 2; ++i) {
    if (source.Sample(sample) && (!IsPercent(sample.cpu_pct) || !IsPercent(sample.igpu_pct))) {
      __builtin_trap();
    }
  }
  return 0;
}
