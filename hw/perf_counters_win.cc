// Windows counters: the Performance Data Helper's live data, through its
// wide-character entry points. A thin layer: PDH's own handles and status
// codes pass through unchanged (the interface took its codes from PDH).
//
// PDH builds differ in what they offer. Some lack the GPU Engine object or
// wildcard expansion and answer with a status, which the source above treats
// as "no engines" (wine, for one, answers PDH_CSTATUS_NO_COUNTER or
// PDH_NOT_IMPLEMENTED). The layer calls nothing beyond the seven entries
// below; in particular not PdhGetFormattedCounterArrayW or PdhEnumObjectsW,
// which crash on some of those builds.
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max stay usable
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "hw/perf_counters.h"

namespace idlewick {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t),
              "PDH's wide strings are UTF-16");

// PDH_STATUS is a signed LONG while the codes are DWORD constants, some
// above LONG_MAX: compare them only as unsigned 32-bit values.
constexpr PerfStatus ToStatus(PDH_STATUS status) {
  return static_cast<PerfStatus>(static_cast<std::uint32_t>(status));
}

static_assert(ToStatus(ERROR_SUCCESS) == kPerfSuccess);
static_assert(static_cast<PerfStatus>(PDH_MORE_DATA) == kPerfMoreData);
static_assert(static_cast<PerfStatus>(PDH_CSTATUS_NO_INSTANCE) ==
              kPerfNoInstance);
static_assert(static_cast<PerfStatus>(PDH_NO_DATA) == kPerfNoData);
static_assert(static_cast<PerfStatus>(PDH_CSTATUS_NO_OBJECT) == kPerfNoObject);
static_assert(static_cast<PerfStatus>(PDH_MEMORY_ALLOCATION_FAILURE) ==
              kPerfMemoryAllocationFailure);
static_assert(static_cast<PerfStatus>(PDH_INVALID_HANDLE) ==
              kPerfInvalidHandle);
static_assert(static_cast<PerfStatus>(PDH_INVALID_ARGUMENT) ==
              kPerfInvalidArgument);
static_assert(static_cast<PerfStatus>(PDH_INVALID_DATA) == kPerfInvalidData);

PDH_HQUERY ToPdh(PerfQueryHandle query) {
  return reinterpret_cast<PDH_HQUERY>(static_cast<std::uintptr_t>(query));
}
PDH_HCOUNTER ToPdh(PerfCounterHandle counter) {
  return reinterpret_cast<PDH_HCOUNTER>(static_cast<std::uintptr_t>(counter));
}

// PDH takes NUL-terminated paths; a view need not be one.
std::wstring ToWide(std::u16string_view path) {
  return std::wstring(path.begin(), path.end());
}

class PdhPerfCounters final : public PerfCounters {
 public:
  PerfStatus OpenQuery(PerfQueryHandle* query) override {
    if (query == nullptr) return kPerfInvalidArgument;
    PDH_HQUERY handle = nullptr;
    const PerfStatus status = ToStatus(::PdhOpenQueryW(nullptr, 0, &handle));
    if (status == kPerfSuccess) {
      *query = PerfQueryHandle{reinterpret_cast<std::uintptr_t>(handle)};
    }
    return status;
  }

  PerfStatus AddEnglishCounter(PerfQueryHandle query, std::u16string_view path,
                               PerfCounterHandle* counter) override {
    if (counter == nullptr) return kPerfInvalidArgument;
    try {
      const std::wstring wide = ToWide(path);
      PDH_HCOUNTER handle = nullptr;
      const PerfStatus status = ToStatus(
          ::PdhAddEnglishCounterW(ToPdh(query), wide.c_str(), 0, &handle));
      if (status == kPerfSuccess) {
        *counter = PerfCounterHandle{reinterpret_cast<std::uintptr_t>(handle)};
      }
      return status;
    } catch (const std::bad_alloc&) {
      return kPerfMemoryAllocationFailure;
    }
  }

  PerfStatus ExpandWildCardPath(std::u16string_view wildcard_path,
                                char16_t* buffer,
                                std::uint32_t* length) override {
    if (length == nullptr) return kPerfInvalidArgument;
    try {
      const std::wstring wide = ToWide(wildcard_path);
      DWORD pdh_length = *length;
      const PerfStatus status = ToStatus(::PdhExpandWildCardPathW(
          nullptr, wide.c_str(), reinterpret_cast<wchar_t*>(buffer),
          &pdh_length, 0));
      // The length is only meaningful with these two answers; after any
      // other the caller's value stays as it was.
      if (status == kPerfSuccess || status == kPerfMoreData) {
        *length = pdh_length;
      }
      return status;
    } catch (const std::bad_alloc&) {
      return kPerfMemoryAllocationFailure;
    }
  }

  PerfStatus RemoveCounter(PerfCounterHandle counter) override {
    return ToStatus(::PdhRemoveCounter(ToPdh(counter)));
  }

  PerfStatus CollectQueryData(PerfQueryHandle query) override {
    return ToStatus(::PdhCollectQueryData(ToPdh(query)));
  }

  PerfStatus GetFormattedDouble(PerfCounterHandle counter,
                                double* value) override {
    if (value == nullptr) return kPerfInvalidArgument;
    PDH_FMT_COUNTERVALUE formatted{};
    const PerfStatus status = ToStatus(::PdhGetFormattedCounterValue(
        ToPdh(counter), PDH_FMT_DOUBLE, nullptr, &formatted));
    if (status == kPerfSuccess) *value = formatted.doubleValue;
    return status;
  }

  PerfStatus CloseQuery(PerfQueryHandle query) override {
    return ToStatus(::PdhCloseQuery(ToPdh(query)));
  }
};

}  // namespace

std::unique_ptr<PerfCounters> MakePlatformPerfCounters(std::string proc_root,
                                                       PerfClock clock,
                                                       std::string dri_root) {
  // PDH reads the live system and keeps its own time; the Linux layer's
  // roots and clock have no counterpart here.
  static_cast<void>(proc_root);
  static_cast<void>(clock);
  static_cast<void>(dri_root);
  return std::make_unique<PdhPerfCounters>();
}

}  // namespace idlewick
