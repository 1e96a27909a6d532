// Linux counters: the processor total from the "cpu" line of /proc/stat,
// GPU engines from the DRM clients that drm_client_scanner.h finds in
// /proc/<pid>/fdinfo, each text read by procfs_text.h.
//
// Only the wildcard expansion walks the process tree, and only while a DRM
// render node exists; a filling call answers from the walk of the sizing
// call before it, so one expansion walks once. A counter remembers every
// fdinfo file its client was seen in and a collection reads just those, so
// a regular collection costs one pread of the /proc/stat that stays open
// plus one small read per engine counter.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hw/drm_client_scanner.h"
#include "hw/perf_counters.h"
#include "hw/procfs_files.h"
#include "hw/procfs_text.h"

namespace idlewick {
namespace {

using procfs::CpuTimes;
using procfs::EngineReading;

class ProcPerfCounters final : public PerfCounters {
 public:
  ProcPerfCounters(std::string proc_root, PerfClock clock, std::string dri_root)
      : proc_root_(proc_root),
        scanner_(std::move(proc_root), std::move(dri_root)),
        clock_(std::move(clock)) {
    if (!clock_) {
      clock_ = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      };
    }
  }

  ~ProcPerfCounters() override {
    if (stat_fd_ >= 0) ::close(stat_fd_);
  }

  ProcPerfCounters(const ProcPerfCounters&) = delete;
  ProcPerfCounters& operator=(const ProcPerfCounters&) = delete;

  PerfStatus OpenQuery(PerfQueryHandle* query) override {
    if (query == nullptr) return kPerfInvalidArgument;
    return Guarded([&] {
      const std::uint64_t id = next_id_++;
      queries_.emplace(id, Query{});
      *query = PerfQueryHandle{id};
      return kPerfSuccess;
    });
  }

  PerfStatus AddEnglishCounter(PerfQueryHandle query, std::u16string_view path,
                               PerfCounterHandle* counter) override {
    if (counter == nullptr) return kPerfInvalidArgument;
    return Guarded([&] {
      const auto q = queries_.find(static_cast<std::uint64_t>(query));
      if (q == queries_.end()) return kPerfInvalidHandle;
      Counter c;
      c.query = q->first;
      if (path == kProcessorTotalPath) {
        // Refuse the counter outright where the file is missing, rather
        // than hand out one that can never be collected.
        CpuTimes times{};
        if (!ReadCpuTimes(times)) return kPerfNoObject;
        c.processor = true;
      } else {
        const auto known = known_engines_.find(path);
        if (known == known_engines_.end()) return kPerfNoObject;
        c.engine = known->second;
      }
      const std::uint64_t id = next_id_++;
      q->second.counters.push_back(id);
      counters_.emplace(id, std::move(c));
      *counter = PerfCounterHandle{id};
      return kPerfSuccess;
    });
  }

  PerfStatus ExpandWildCardPath(std::u16string_view wildcard_path,
                                char16_t* buffer,
                                std::uint32_t* length) override {
    if (length == nullptr) return kPerfInvalidArgument;
    return Guarded([&] {
      if (wildcard_path != kGpuEngineWildcardPath) return kPerfNoObject;
      // A call with room for the list that follows a sizing call is the
      // second half of one expansion: it gets the list the sizing call
      // found, instead of walking every process again moments later.
      const bool sized = std::exchange(sized_, false);
      if (!sized || buffer == nullptr) {
        std::optional<DrmEngines> found = scanner_.Scan();
        if (!found) return kPerfNoObject;
        known_engines_ = std::move(*found);
      }
      std::size_t need = 1;  // the empty string that ends the list
      for (const auto& [path, instance] : known_engines_) need += path.size() + 1;
      if (need > UINT32_MAX) return kPerfMemoryAllocationFailure;
      if (buffer == nullptr || *length < need) {
        *length = static_cast<std::uint32_t>(need);
        sized_ = true;
        return kPerfMoreData;
      }
      char16_t* out = buffer;
      for (const auto& [path, instance] : known_engines_) {
        out = std::copy(path.begin(), path.end(), out);
        *out++ = u'\0';
      }
      *out = u'\0';
      *length = static_cast<std::uint32_t>(need);
      return kPerfSuccess;
    });
  }

  PerfStatus RemoveCounter(PerfCounterHandle counter) override {
    const auto c = counters_.find(static_cast<std::uint64_t>(counter));
    if (c == counters_.end()) return kPerfInvalidHandle;
    const auto q = queries_.find(c->second.query);
    if (q != queries_.end()) {
      auto& ids = q->second.counters;
      ids.erase(std::remove(ids.begin(), ids.end(), c->first), ids.end());
    }
    counters_.erase(c);
    return kPerfSuccess;
  }

  PerfStatus CollectQueryData(PerfQueryHandle query) override {
    return Guarded([&] {
      const auto q = queries_.find(static_cast<std::uint64_t>(query));
      if (q == queries_.end()) return kPerfInvalidHandle;
      if (q->second.counters.empty()) return kPerfNoData;
      std::optional<CpuTimes> cpu;
      for (const std::uint64_t id : q->second.counters) {
        if (counters_.at(id).processor) {
          cpu.emplace();
          if (!ReadCpuTimes(*cpu)) return kPerfNoData;
          break;
        }
      }
      const auto now_ns = static_cast<std::uint64_t>(clock_());
      for (const std::uint64_t id : q->second.counters) {
        Counter& c = counters_.at(id);
        if (c.processor) {
          UpdateProcessor(c, *cpu);
        } else {
          UpdateEngine(c, now_ns);
        }
      }
      return kPerfSuccess;
    });
  }

  PerfStatus GetFormattedDouble(PerfCounterHandle counter,
                                double* value) override {
    if (value == nullptr) return kPerfInvalidArgument;
    const auto c = counters_.find(static_cast<std::uint64_t>(counter));
    if (c == counters_.end()) return kPerfInvalidHandle;
    if (c->second.status == kPerfSuccess) *value = c->second.value;
    return c->second.status;
  }

  PerfStatus CloseQuery(PerfQueryHandle query) override {
    const auto q = queries_.find(static_cast<std::uint64_t>(query));
    if (q == queries_.end()) return kPerfInvalidHandle;
    for (const std::uint64_t id : q->second.counters) counters_.erase(id);
    queries_.erase(q);
    return kPerfSuccess;
  }

 private:
  struct Query {
    std::vector<std::uint64_t> counters;  // in the order they were added
  };

  struct Counter {
    std::uint64_t query = 0;
    bool processor = false;
    DrmEngineInstance engine;  // engine counters only
    // The reading the next value is measured from.
    std::optional<CpuTimes> cpu_baseline;
    std::optional<EngineReading> engine_baseline;
    // Outcome of the last collection.
    PerfStatus status = kPerfInvalidData;
    double value = 0.0;
  };

  template <typename Fn>
  static PerfStatus Guarded(Fn&& fn) noexcept {
    try {
      return fn();
    } catch (const std::bad_alloc&) {
      return kPerfMemoryAllocationFailure;
    }
  }

  bool ReadCpuTimes(CpuTimes& times) {
    // The file stays open between collections; a failed read reopens it once,
    // in case it was replaced.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (stat_fd_ < 0) {
        stat_fd_ = ::open((proc_root_ + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (stat_fd_ < 0) return false;
      }
      if (procfs::ReadFrom(stat_fd_, buffer_, /*first_line_only=*/true)) {
        return procfs::ParseCpuLine(buffer_, times);
      }
      ::close(stat_fd_);
      stat_fd_ = -1;
    }
    return false;
  }

  static void UpdateProcessor(Counter& c, const CpuTimes& now) {
    c.status = kPerfInvalidData;
    if (c.cpu_baseline) {
      if (const auto share = procfs::CpuBusyPercent(*c.cpu_baseline, now)) {
        c.value = *share;
        c.status = kPerfSuccess;
      }
    }
    c.cpu_baseline = now;
  }

  void UpdateEngine(Counter& c, std::uint64_t now_ns) {
    std::optional<EngineReading> reading;
    for (const std::string& path : c.engine.fdinfo_paths) {
      if (!procfs::ReadFile(path, buffer_)) continue;
      reading = procfs::ReadEngine(buffer_, c.engine.client, c.engine.engine, now_ns);
      if (reading) break;
    }
    if (!reading) {
      // The client has gone (or is hidden from us this time); keep the
      // baseline in case it shows up again.
      c.status = kPerfNoInstance;
      return;
    }
    c.status = kPerfInvalidData;
    const std::optional<EngineReading>& base = c.engine_baseline;
    if (!base || base->cycles != reading->cycles ||
        reading->total < base->total) {
      c.engine_baseline = reading;
      return;
    }
    // Busy figures may briefly step back; the larger earlier value stays
    // the baseline until they catch up.
    if (reading->busy < base->busy || reading->total == base->total) return;
    c.value = 100.0 * static_cast<double>(reading->busy - base->busy) /
              static_cast<double>(reading->total - base->total) /
              static_cast<double>(reading->capacity);
    c.status = kPerfSuccess;
    c.engine_baseline = reading;
  }

  const std::string proc_root_;  // declared before scanner_, built from the same
  DrmClientScanner scanner_;     // one scan per expansion that walks
  PerfClock clock_;
  int stat_fd_ = -1;  // <proc_root>/stat, kept open between collections
  std::uint64_t next_id_ = 1;  // handles are never reused; 0 is null
  std::unordered_map<std::uint64_t, Query> queries_;
  std::unordered_map<std::uint64_t, Counter> counters_;
  // Instances of the last expansion, by path; what AddEnglishCounter accepts.
  DrmEngines known_engines_;
  // The last expansion was a sizing call (it returned kPerfMoreData).
  bool sized_ = false;
  std::string buffer_;  // reused by every file read of a collection
};

}  // namespace

std::unique_ptr<PerfCounters> MakePlatformPerfCounters(std::string proc_root,
                                                       PerfClock clock,
                                                       std::string dri_root) {
  return std::make_unique<ProcPerfCounters>(
      std::move(proc_root), std::move(clock), std::move(dri_root));
}

}  // namespace idlewick
