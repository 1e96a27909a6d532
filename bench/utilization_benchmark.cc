// What the poller's work costs on a machine with many processes: one
// collection, one rescan of the GPU clients, and the amortised cost per
// sample of the utilization source that the poller calls every 100 ms; and
// what reading its latest sample costs the threads that route tasks.
//
// The tree is synthetic and lives in a memory file system, so the figures
// show our own work (system calls and parsing), not the kernel's cost of
// generating /proc files.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hw/hw_poller.h"
#include "hw/pdh_utilization_source.h"
#include "hw/perf_counters.h"
#include "tests/hw/proc_fixture.h"

namespace idlewick {
namespace {

constexpr int kProcesses = 500;
constexpr int kDescriptorsPerProcess = 64;
constexpr int kClientEvery = 50;  // every 50th process holds a DRM client
constexpr int kGpuClients = kProcesses / kClientEvery;

// 500 processes with 64 descriptors each, a few of them DRM clients, and a
// render node, built once for every benchmark here.
const testing::ProcFixture& Tree() {
  static const testing::ProcFixture* const tree = [] {
    // /proc lives in memory; a memory file system is the fairer stand-in.
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    auto* proc = new testing::ProcFixture();
    proc->WriteStat("cpu  100 0 100 800 0 0 0 0 0 0");
    const std::string plain = "pos:\t0\nflags:\t0100002\nmnt_id:\t26\nino:\t4242\n";
    for (int p = 0; p < kProcesses; ++p) {
      const int pid = 1000 + p;
      for (int fd = 0; fd < kDescriptorsPerProcess; ++fd) {
        const bool client = fd == 9 && p % kClientEvery == 0;
        proc->WriteFdinfo(pid, fd,
                          client ? testing::DrmFdinfo("i915", testing::kIgpuPdev,
                                                      static_cast<std::uint64_t>(p),
                                                      "drm-engine-render:\t5 ns\n"
                                                      "drm-engine-copy:\t1 ns\n")
                                 : plain);
      }
    }
    return proc;
  }();
  return *tree;
}

std::unique_ptr<PerfCounters> CountersOnTree() {
  return MakePlatformPerfCounters(Tree().root(), {}, Tree().dri_root());
}

std::uint32_t Expand(PerfCounters& counters) {
  std::uint32_t length = 0;
  counters.ExpandWildCardPath(kGpuEngineWildcardPath, nullptr, &length);
  return length;
}

// The first expansion of a counter set reads every descriptor's fdinfo.
void BM_RescanFull(benchmark::State& state) {
  for (auto _ : state) {
    auto counters = CountersOnTree();
    benchmark::DoNotOptimize(Expand(*counters));
  }
}
BENCHMARK(BM_RescanFull)->Unit(benchmark::kMillisecond);

// Later expansions read only descriptors they have not seen before.
void BM_RescanIncremental(benchmark::State& state) {
  auto counters = CountersOnTree();
  Expand(*counters);
  for (auto _ : state) benchmark::DoNotOptimize(Expand(*counters));
}
BENCHMARK(BM_RescanIncremental)->Unit(benchmark::kMillisecond);

// One sample between rescans: a collection of the processor total and the
// GPU clients' 3D engines, and their values.
void BM_Sample(benchmark::State& state) {
  auto counters = CountersOnTree();
  PerfQueryHandle query{};
  counters->OpenQuery(&query);
  std::vector<PerfCounterHandle> handles(1);
  counters->AddEnglishCounter(query, kProcessorTotalPath, &handles[0]);
  std::u16string paths(Expand(*counters), u'\0');
  std::uint32_t length = static_cast<std::uint32_t>(paths.size());
  counters->ExpandWildCardPath(kGpuEngineWildcardPath, paths.data(), &length);
  for (std::size_t at = 0; at < paths.size() && paths[at] != u'\0';) {
    const std::size_t end = paths.find(u'\0', at);
    const std::u16string_view path(paths.data() + at, end - at);
    if (path.find(u"engtype_3D") != std::u16string_view::npos) {
      counters->AddEnglishCounter(query, path, &handles.emplace_back());
    }
    at = end + 1;
  }
  if (handles.size() != 1 + kGpuClients) state.SkipWithError("GPU clients not found");
  for (auto _ : state) {
    counters->CollectQueryData(query);
    for (const PerfCounterHandle handle : handles) {
      double value = 0.0;
      benchmark::DoNotOptimize(counters->GetFormattedDouble(handle, &value));
    }
  }
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMicrosecond);

// Every sample the poller takes, rescans included, over a whole cycle of
// rescans (incremental and full): the mean is the amortised cost per 100 ms.
void BM_SampleAmortised(benchmark::State& state) {
  PdhUtilizationSource source(CountersOnTree());
  UtilizationSample sample;
  for (auto _ : state) benchmark::DoNotOptimize(source.Sample(sample));
}
BENCHMARK(BM_SampleAmortised)
    ->Iterations(static_cast<benchmark::IterationCount>(
        (PdhUtilizationSource::kRefreshAfterSamples + 1) * 60 * 2))
    ->Unit(benchmark::kMicrosecond);

// What each routed enqueue pays to read the poller's latest sample, with
// readers on every benchmark thread and the poller publishing a reading
// every millisecond meanwhile.
class ConstantSource final : public IUtilizationSource {
 public:
  bool Sample(UtilizationSample& out) override {
    out.cpu_pct = 25.0;
    out.timestamp = std::chrono::steady_clock::now();
    out.valid = true;
    return true;
  }
};

void BM_Latest(benchmark::State& state) {
  static HwPoller poller(std::make_unique<ConstantSource>(), 1);  // stopped at exit
  if (state.thread_index() == 0) poller.Start();
  for (auto _ : state) benchmark::DoNotOptimize(poller.Latest());
}
BENCHMARK(BM_Latest)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
}  // namespace idlewick
